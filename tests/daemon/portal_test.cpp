// The portal back-end in this process against the fake GlobalShortcuts portal
// on a private bus: the exchanges it sends, how it reads the answers, and the
// way each failure ends the run.
#include "daemon/portal.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "support/dbus.hpp"
#include "support/fake_portal.hpp"
#include "support/run.hpp"

using namespace wendlow;
using namespace std::chrono_literals;
using test::FakePortal;
using test::PrivateBus;
using testing::HasSubstr;

namespace {

constexpr const char* CONNECTING = "[daemon] connecting to GlobalShortcuts portal\u2026";
constexpr const char* CREATED = "[daemon] session created; binding shortcuts\u2026";
constexpr const char* BOUND =
    "wendlow daemon: shortcuts bound. Adjust keys in System Settings \u2192 Shortcuts. Listening\u2026";

std::string portal_ok(int version) {
    return "[daemon] portal ok (v" + std::to_string(version) + "); creating session\u2026";
}

bool is_path_element(const std::string& s) {
    return std::regex_match(s, std::regex("[A-Za-z0-9_]+"));
}

// One run of the back-end on a thread of its own, with standard error (the
// back-end's and its launched programs') going to a pipe read here.
class PortalRun {
public:
    PortalRun(std::optional<PrivateBus>& bus, std::filesystem::path program) : bus_(bus) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC)) throw std::runtime_error("pipe failed");
        read_fd_ = fds[0];
        saved_stderr_ = ::dup(2);
        ::dup2(fds[1], 2);
        ::close(fds[1]);
        thread_ = std::thread([this, program] {
            result_ = daemon::portal::run({.program = [program] { return program; }});
            done_ = true;
        });
    }

    ~PortalRun() {
        finish();
        ::close(read_fd_);
    }

    // Waits until standard error holds `text` (false when the time runs out).
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout = 15s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (output_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            pump(50);
        }
        return true;
    }

    // The run's result: waits up to 20 s for it to end by itself, then closes
    // the bus (which ends any run) and waits for it.
    const Status& finish() {
        if (thread_.joinable()) {
            auto deadline = std::chrono::steady_clock::now() + 20s;
            while (!done_ && std::chrono::steady_clock::now() < deadline) pump(50);
            if (!done_) bus_.reset();
            thread_.join();
            ::dup2(saved_stderr_, 2);
            ::close(saved_stderr_);
            while (pump(0)) {
            }
        }
        return *result_;
    }

    // Waits until standard error holds at least `count` lines.
    bool wait_for_lines(size_t count, std::chrono::milliseconds timeout = 15s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (lines().size() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            pump(50);
        }
        return true;
    }

    bool running() const { return !done_; }

    // Waits until the run listens for activations.
    bool wait_listening(const FakePortal& portal) {
        return wait_for(BOUND) && portal.wait_for_activated_subscriber();
    }

    // Closes the bus while the run listens.
    void close_bus() { bus_.reset(); }

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        size_t start = 0;
        for (size_t nl; (nl = output_.find('\n', start)) != std::string::npos; start = nl + 1)
            out.push_back(output_.substr(start, nl - start));
        return out;
    }

    // The lines after the four progress lines of a run that bound the shortcuts.
    std::vector<std::string> activation_lines() const {
        auto all = lines();
        return all.size() < 4 ? std::vector<std::string>{}
                              : std::vector<std::string>(all.begin() + 4, all.end());
    }

private:
    bool pump(int timeout_ms) {
        pollfd p{read_fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return false;
        char buf[4096];
        ssize_t n = ::read(read_fd_, buf, sizeof buf);
        if (n <= 0) return false;
        output_.append(buf, static_cast<size_t>(n));
        return true;
    }

    std::optional<PrivateBus>& bus_;
    int read_fd_ = -1;
    int saved_stderr_ = -1;
    std::string output_;
    std::thread thread_;
    std::atomic<bool> done_ = false;
    std::optional<Status> result_;
};

// The launches seen by the recorder at `record` (its "start" lines) once it
// has written `count` lines, or when the time runs out.
std::multiset<std::string> launches_after(const std::filesystem::path& record, size_t count) {
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (test::read_lines(record).size() < count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    std::multiset<std::string> out;
    for (const auto& l : test::read_lines(record))
        if (l.starts_with("start ")) out.insert(l);
    return out;
}

TEST(PortalTokens, AreFreshObjectPathElements) {
    std::set<std::string> seen;
    for (int i = 0; i < 500; ++i) {
        auto token = daemon::portal::make_handle_token();
        ASSERT_TRUE(token) << token.error().display();
        EXPECT_TRUE(is_path_element(*token)) << *token;
        EXPECT_TRUE(seen.insert(*token).second) << "repeated token " << *token;
    }
}

TEST(PortalPaths, FollowTheRequestConvention) {
    using daemon::portal::handle_path;
    EXPECT_EQ(handle_path(daemon::portal::REQUEST_BASE, ":1.42", "tok"),
              "/org/freedesktop/portal/desktop/request/1_42/tok");
    EXPECT_EQ(handle_path(daemon::portal::SESSION_BASE, ":1.2.3", "s_1"),
              "/org/freedesktop/portal/desktop/session/1_2_3/s_1");
}

TEST(PortalVersionRead, OnlyMissingPortalOrInterfaceIsUnavailable) {
    struct Case {
        const char* name;
        const char* message;
        bool unavailable;
    };
    const Case cases[] = {
        {"org.freedesktop.DBus.Error.InvalidArgs",
         "No such interface \u201corg.freedesktop.portal.GlobalShortcuts\u201d", true},
        {"org.freedesktop.DBus.Error.InvalidArgs", "No such property \u201cversion\u201d", false},
        {"org.freedesktop.DBus.Error.ServiceUnknown", "The name is not activatable", true},
        {"org.freedesktop.DBus.Error.NameHasNoOwner", "", true},
        {"org.freedesktop.DBus.Error.UnknownMethod", "org.freedesktop.portal.GlobalShortcuts", false},
        {"org.freedesktop.DBus.Error.AccessDenied", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(daemon::portal::means_portal_unavailable(c.name, c.message), c.unavailable)
            << c.name << " / " << c.message;
}

TEST(PortalRunTest, BindsThreeShortcutsThroughTheRequestPattern) {
    std::optional<PrivateBus> bus(std::in_place);
    FakePortal portal(*bus, {"--version", "3"});
    PortalRun run(bus, "/nonexistent/wendlow");
    ASSERT_TRUE(run.wait_listening(portal));
    run.close_bus();
    ASSERT_TRUE(run.finish()) << run.finish().error().report();
    EXPECT_EQ(run.lines(), (std::vector<std::string>{CONNECTING, portal_ok(3), CREATED, BOUND}));

    auto get = portal.calls_of("Get");
    ASSERT_EQ(get.size(), 1u);
    EXPECT_EQ(get[0]["args"], nlohmann::json({"org.freedesktop.portal.GlobalShortcuts", "version"}));

    auto create = portal.calls_of("CreateSession");
    ASSERT_EQ(create.size(), 1u);
    const auto& create_options = create[0]["args"][0];
    EXPECT_EQ(create_options.size(), 2u);
    std::string create_token = create_options["handle_token"];
    std::string session_token = create_options["session_handle_token"];
    EXPECT_EQ(create[0]["option_types"],
              nlohmann::json({{"handle_token", "s"}, {"session_handle_token", "s"}}));

    auto bind = portal.calls_of("BindShortcuts");
    ASSERT_EQ(bind.size(), 1u);
    const auto& args = bind[0]["args"];
    EXPECT_EQ(args[0], daemon::portal::handle_path(daemon::portal::SESSION_BASE,
                                                   std::string(bind[0]["sender"]), session_token));
    EXPECT_EQ(args[1], nlohmann::json::parse(R"([
        ["translate_selection", {"description": "Translate the selected text", "preferred_trigger": "CTRL+ALT+S"}],
        ["translate_ocr", {"description": "Capture a screen region, OCR and translate", "preferred_trigger": "CTRL+ALT+O"}],
        ["translate_popup", {"description": "Open the translate popup", "preferred_trigger": "CTRL+ALT+T"}]
    ])"));
    for (const auto& types : bind[0]["shortcut_types"])
        EXPECT_EQ(types, nlohmann::json({{"description", "s"}, {"preferred_trigger", "s"}}));
    EXPECT_EQ(args[2], "");
    EXPECT_EQ(args[3].size(), 1u);
    std::string bind_token = args[3]["handle_token"];

    std::set<std::string> tokens{create_token, session_token, bind_token};
    EXPECT_EQ(tokens.size(), 3u);
    for (const auto& t : tokens) EXPECT_TRUE(is_path_element(t)) << t;
}

// Answers that differ from the usual ones but still lead to bound shortcuts.
TEST(PortalRunTest, BindsDespiteUnusualButValidAnswers) {
    struct Case {
        std::vector<std::string> args;
        int version;
    };
    const Case cases[] = {
        {{"--version", "2", "--response-timing", "after"}, 2},
        {{"--session-handle", "o"}, 1},
        // Another connection's Response on the request path is not the portal's
        // answer, broadcast or sent to the daemon alone, refusal or success
        // (an empty success would lack the session_handle).
        {{"--impostor-response", "1"}, 1},
        {{"--impostor-response", "1", "--impostor-unicast"}, 1},
        {{"--impostor-response", "0", "--impostor-unicast"}, 1},
        {{"--impostor-response", "2", "--impostor-unicast", "--response-timing", "after"}, 1},
        {{"--version-error", "org.freedesktop.DBus.Error.Failed", "--version-error-message", "broken"}, 1},
        {{"--version-error", "org.freedesktop.DBus.Error.InvalidArgs", "--version-error-message",
          "No such property \u201cversion\u201d"},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::optional<PrivateBus> bus(std::in_place);
        FakePortal portal(*bus, c.args);
        PortalRun run(bus, "/nonexistent/wendlow");
        EXPECT_TRUE(run.wait_listening(portal));
        run.close_bus();
        EXPECT_TRUE(run.finish());
        EXPECT_EQ(run.lines(), (std::vector<std::string>{CONNECTING, portal_ok(c.version), CREATED, BOUND}));
    }
}

TEST(PortalRunTest, EachFailureEndsTheRunWithItsContext) {
    struct Case {
        std::optional<std::vector<std::string>> portal_args;  // nullopt: no portal on the bus
        std::string context;
        std::string cause;
        size_t lines;  // progress lines printed before the end
    };
    const std::string unavailable = "GlobalShortcuts portal unavailable on this session";
    const Case cases[] = {
        {std::nullopt, unavailable, "org.freedesktop.DBus.Error.ServiceUnknown", 1},
        {{{"--version-error", "org.freedesktop.DBus.Error.InvalidArgs"}},
         unavailable,
         "org.freedesktop.DBus.Error.InvalidArgs",
         1},
        {{{"--create-response", "1"}}, "create_session failed", "cancelled (response code 1)", 2},
        {{{"--create-response", "2"}}, "create_session failed", "response code 2", 2},
        {{{"--session-handle", "omit"}}, "create_session failed", "no session_handle", 2},
        {{{"--session-handle", "wrong"}}, "create_session failed", "/session/other/elsewhere", 2},
        {{{"--malformed-response", "create"}}, "create_session failed", "undecodable Response", 2},
        {{{"--create-error", "org.freedesktop.DBus.Error.AccessDenied"}},
         "create_session failed",
         "org.freedesktop.DBus.Error.AccessDenied",
         2},
        {{{"--bind-response", "1"}}, "bind_shortcuts failed", "cancelled (response code 1)", 3},
        {{{"--bind-response", "2"}}, "bind_shortcuts failed", "response code 2", 3},
        {{{"--malformed-response", "bind"}}, "bind_shortcuts failed", "undecodable Response", 3},
        {{{"--bind-error", "org.freedesktop.DBus.Error.Failed"}},
         "bind_shortcuts failed",
         "BindShortcuts refused by the fake portal",
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.portal_args ? testing::PrintToString(*c.portal_args) : "no portal");
        std::optional<PrivateBus> bus(std::in_place);
        std::optional<FakePortal> portal;
        if (c.portal_args) portal.emplace(*bus, *c.portal_args);
        PortalRun run(bus, "/nonexistent/wendlow");
        const auto& result = run.finish();
        ASSERT_FALSE(result);
        const auto& chain = result.error().chain();
        EXPECT_EQ(chain.front(), c.context);
        ASSERT_GE(chain.size(), 2u);
        EXPECT_THAT(chain[1], HasSubstr(c.cause));
        auto lines = run.lines();
        EXPECT_EQ(lines.size(), c.lines) << testing::PrintToString(lines);
        if (!lines.empty()) {
            EXPECT_EQ(lines[0], CONNECTING);
        }
    }
}

// A run that listens for activations from the fake portal, with a recorder
// in place of the program it starts.
class PortalListening : public ::testing::Test {
protected:
    void SetUp() override {
        bus.emplace();
        portal.emplace(*bus);
        test::write_recorder(dir / "wendlow", record());
        run.emplace(bus, dir / "wendlow");
        ASSERT_TRUE(run->wait_listening(*portal));
    }

    std::filesystem::path record() const { return dir / "record"; }

    // Waits for the line of an activation of `id`, ends the run, and checks
    // that it printed `lines` and then that line alone, and that it launched
    // `action` and nothing else.
    void expect_sole_launch(const std::string& id, const std::string& action,
                            std::vector<std::string> lines) {
        const std::string line = "[daemon] " + id + " -> " + action;
        ASSERT_TRUE(run->wait_for(line + "\n")) << testing::PrintToString(run->lines());
        auto launched = launches_after(record(), 2);
        run->close_bus();
        ASSERT_TRUE(run->finish()) << run->finish().error().report();
        lines.push_back(line);
        EXPECT_EQ(run->lines(), lines);
        EXPECT_EQ(launched, std::multiset<std::string>{"start 1|" + action});
    }

    std::optional<PrivateBus> bus;
    std::optional<FakePortal> portal;
    test::TempDir dir;
    std::optional<PortalRun> run;
};

TEST_F(PortalListening, LaunchesOnlyForThePortalsWellFormedActivations) {
    portal->activate_malformed("translate_ocr");
    portal->activate_from_stranger("translate_ocr");
    portal->activate_in_session("/org/freedesktop/portal/desktop/session/1_99/elsewhere",
                                "translate_selection");
    portal->activate("");
    portal->activate("translate_popup");
    ASSERT_TRUE(run->wait_for("[daemon] translate_popup -> popup\n"));
    auto launched = launches_after(record(), 6);
    run->close_bus();
    ASSERT_TRUE(run->finish());

    EXPECT_EQ(run->activation_lines(),
              (std::vector<std::string>{"[daemon] translate_selection -> selection", "[daemon]  -> popup",
                                        "[daemon] translate_popup -> popup"}));
    EXPECT_EQ(launched, (std::multiset<std::string>{"start 1|selection", "start 1|popup", "start 1|popup"}));
}

// A second connection on the bus sends the daemon, to it alone and to
// everyone, the portal's signals: Activated for the session and Response on
// both request paths. None launches anything or prints a line; the portal's
// own activations, broadcast and unicast, still do.
TEST_F(PortalListening, DropsThePortalsSignalsFromAnyOtherConnection) {
    auto create = portal->calls_of("CreateSession");
    auto bind = portal->calls_of("BindShortcuts");
    ASSERT_EQ(create.size(), 1u);
    ASSERT_EQ(bind.size(), 1u);
    const std::string daemon_name = create[0]["sender"];
    const std::string session = bind[0]["args"][0];
    const std::vector<std::string> requests = {
        daemon::portal::handle_path(daemon::portal::REQUEST_BASE, daemon_name,
                                    std::string(create[0]["args"][0]["handle_token"])),
        daemon::portal::handle_path(daemon::portal::REQUEST_BASE, daemon_name,
                                    std::string(bind[0]["args"][3]["handle_token"]))};
    {
        test::BusStranger stranger(*bus);
        for (const std::string& destination : {daemon_name, std::string()}) {
            for (const char* id : {"translate_ocr", "translate_selection", "translate_popup"})
                stranger.send_activated(destination, session, id);
            for (const auto& path : requests) stranger.send_response(destination, path, 0);
        }
    }
    portal->activate_unicast("translate_selection");
    portal->activate("translate_ocr");
    ASSERT_TRUE(run->wait_for("[daemon] translate_ocr -> ocr\n"));
    auto launched = launches_after(record(), 4);
    run->close_bus();
    ASSERT_TRUE(run->finish());

    EXPECT_EQ(run->activation_lines(), (std::vector<std::string>{"[daemon] translate_selection -> selection",
                                                                 "[daemon] translate_ocr -> ocr"}));
    EXPECT_EQ(launched, (std::multiset<std::string>{"start 1|selection", "start 1|ocr"}));
}

// Another portal takes the name over while the run listens, as a restarted
// portal does: the run binds again through it, in a new session, and from
// then on takes only its activations for that session; the former owner's,
// broadcast or sent to the run alone, and the new owner's for the old
// session launch nothing.
TEST_F(PortalListening, BindsAgainThroughAPortalThatTakesTheNameOver) {
    const auto first_create = portal->calls_of("CreateSession").at(0);
    const auto first_bind = portal->calls_of("BindShortcuts").at(0);
    const std::string old_session = first_bind["args"][0];
    FakePortal successor(*bus, {"--replace", "--version", "2"});
    ASSERT_TRUE(run->wait_for_lines(8)) << testing::PrintToString(run->lines());

    auto create = successor.calls_of("CreateSession");
    auto bind = successor.calls_of("BindShortcuts");
    ASSERT_EQ(create.size(), 1u);
    ASSERT_EQ(bind.size(), 1u);
    EXPECT_EQ(successor.calls_of("Get").size(), 1u);
    const std::string new_session = bind[0]["args"][0];
    EXPECT_NE(new_session, old_session);
    EXPECT_EQ(new_session,
              daemon::portal::handle_path(daemon::portal::SESSION_BASE, std::string(bind[0]["sender"]),
                                          std::string(create[0]["args"][0]["session_handle_token"])));
    // The same shortcuts, with fresh tokens.
    EXPECT_EQ(bind[0]["args"][1], first_bind["args"][1]);
    std::set<std::string> tokens;
    for (const auto& c : {first_create, create[0]})
        for (const char* key : {"handle_token", "session_handle_token"}) tokens.insert(c["args"][0][key]);
    for (const auto& b : {first_bind, bind[0]}) tokens.insert(b["args"][3]["handle_token"]);
    EXPECT_EQ(tokens.size(), 6u);

    portal->activate("translate_ocr");
    portal->activate_unicast("translate_ocr");
    successor.activate_in_session(old_session, "translate_popup");
    successor.activate("translate_selection");
    expect_sole_launch("translate_selection", "selection",
                       {CONNECTING, portal_ok(1), CREATED, BOUND, CONNECTING, portal_ok(2), CREATED, BOUND});
}

// The portal ends and none is there for a while: the run waits without a
// word, then binds through the portal that comes.
TEST_F(PortalListening, WaitsForAPortalToComeBack) {
    portal.reset();
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(run->running());
    portal.emplace(*bus);
    ASSERT_TRUE(run->wait_for_lines(8)) << testing::PrintToString(run->lines());
    portal->activate("translate_ocr");
    expect_sole_launch("translate_ocr", "ocr",
                       {CONNECTING, portal_ok(1), CREATED, BOUND, CONNECTING, portal_ok(1), CREATED, BOUND});
}

// A new portal that refuses the binding ends the run as a refusal at start
// does.
TEST_F(PortalListening, ARefusalOfTheNewPortalEndsTheRun) {
    FakePortal successor(*bus, {"--replace", "--bind-response", "1"});
    const auto& result = run->finish();
    ASSERT_FALSE(result);
    EXPECT_EQ(
        result.error().chain(),
        (std::vector<std::string>{"bind_shortcuts failed", "the request was cancelled (response code 1)"}));
    EXPECT_EQ(run->lines(), (std::vector<std::string>{CONNECTING, portal_ok(1), CREATED, BOUND, CONNECTING,
                                                      portal_ok(1), CREATED}));
}

// The portal that is binding loses the name before it answers: the run does
// not wait for that answer, and binds through the portal that took the name.
TEST_F(PortalListening, ABindingCutShortByATakeOverIsMadeWithTheNextPortal) {
    FakePortal silent(*bus, {"--replace", "--silent-bind"});
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (silent.calls_of("BindShortcuts").empty()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << testing::PrintToString(run->lines());
        std::this_thread::sleep_for(10ms);
    }
    FakePortal next(*bus, {"--replace"});
    ASSERT_TRUE(run->wait_for_lines(11)) << testing::PrintToString(run->lines());
    next.activate("translate_popup");
    expect_sole_launch("translate_popup", "popup",
                       {CONNECTING, portal_ok(1), CREATED, BOUND, CONNECTING, portal_ok(1), CREATED,
                        CONNECTING, portal_ok(1), CREATED, BOUND});
    EXPECT_EQ(next.calls_of("BindShortcuts").size(), 1u);
}

// A portal that the bus starts on the first call to its name: nobody owns
// the name when the run asks for its owner, and the run learns the owner
// when the bus starts the portal.
TEST(PortalRunTest, LearnsTheOwnerOfAPortalThatTheBusStarts) {
    test::TempDir services;
    std::optional<PrivateBus> bus(std::in_place, services.path());
    auto portal = FakePortal::on_demand(*bus, services.path());
    ASSERT_FALSE(bus->name_has_owner("org.freedesktop.portal.Desktop"));
    test::TempDir dir;
    test::write_recorder(dir / "wendlow", dir / "record");
    PortalRun run(bus, dir / "wendlow");
    // Whatever happens, the started portal quits while the bus still runs.
    struct QuitFirst {
        std::unique_ptr<FakePortal>& portal;
        ~QuitFirst() { portal.reset(); }
    } quit_first{portal};
    ASSERT_TRUE(run.wait_listening(*portal));

    portal->activate_unicast("translate_ocr");
    portal->activate("translate_selection");
    ASSERT_TRUE(run.wait_for("[daemon] translate_selection -> selection\n"));
    auto launched = launches_after(dir / "record", 4);
    portal.reset();
    run.close_bus();
    ASSERT_TRUE(run.finish());

    EXPECT_EQ(run.activation_lines(),
              (std::vector<std::string>{"[daemon] translate_ocr -> ocr",
                                        "[daemon] translate_selection -> selection"}));
    EXPECT_EQ(launched, (std::multiset<std::string>{"start 1|ocr", "start 1|selection"}));
}

}  // namespace
