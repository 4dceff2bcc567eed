// `wendlow daemon` on a desktop that is not KDE, against the fake
// GlobalShortcuts portal on a private bus.
//
// The daemon starts its own executable for each activation. To see those
// starts, each test runs a copy of the built binary from a folder of its own
// and, once the daemon listens (it has read its executable's path by then),
// puts a recorder script in the copy's place. A second recorder waits where a
// path read after the swap would point: the copy's path with " (deleted)".
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "desktop/process.hpp"
#include "support/dbus.hpp"
#include "support/fake_portal.hpp"
#include "support/processes.hpp"
#include "support/run.hpp"

extern char** environ;

using namespace wendlow;
using namespace std::chrono_literals;
using test::FakePortal;
using test::PrivateBus;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

const std::vector<std::string> PROGRESS = {
    "[daemon] using XDG GlobalShortcuts portal",
    "[daemon] connecting to GlobalShortcuts portal\u2026",
    "[daemon] portal ok (v1); creating session\u2026",
    "[daemon] session created; binding shortcuts\u2026",
    "wendlow daemon: shortcuts bound. Adjust keys in System Settings \u2192 Shortcuts. Listening\u2026",
};

std::map<std::string, std::optional<std::string>> daemon_env(const test::TempDir& home,
                                                             const PrivateBus& bus) {
    return {{"HOME", home.path().string()},
            {"XDG_CONFIG_HOME", (home / ".config").string()},
            {"XDG_CURRENT_DESKTOP", "GNOME"},
            {"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
}

// Pids of the finished, not yet reaped children of `parent`.
std::vector<int> zombie_children(int parent) {
    std::vector<int> out;
    for (const auto& p : test::children(parent))
        if (p.state == 'Z') out.push_back(p.pid);
    return out;
}

// A running `wendlow daemon` (a copy of the built binary in a folder of the
// test's own), its standard error read line by line.
class Daemon {
public:
    Daemon(const PrivateBus& bus, std::map<std::string, std::optional<std::string>> extra_env = {})
        : exe_(home_ / "bin/wendlow"), record_(home_ / "record") {
        std::filesystem::create_directories(home_ / "bin");
        std::filesystem::copy_file(WENDLOW_BIN, exe_);
        // The daemon's D-Bus code is a module loaded from beside the executable.
        std::filesystem::copy_file(std::filesystem::path(WENDLOW_BIN).parent_path() / "wendlow-daemon.so",
                                   home_ / "bin/wendlow-daemon.so");
        auto env = daemon_env(home_, bus);
        env.merge(extra_env);
        std::map<std::string, std::string> all;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            if (auto eq = kv.find('='); eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        for (const auto& [k, v] : env)
            if (v)
                all[k] = *v;
            else
                all.erase(k);
        std::vector<std::string> envp;
        for (const auto& [k, v] : all) envp.push_back(k + "=" + v);
        auto child = desktop::spawn(exe_.string(), {"daemon"},
                                    {.in = desktop::Stream::null, .err = desktop::Stream::pipe, .env = envp});
        if (!child) throw std::runtime_error(child.error().display());
        child_.emplace(std::move(*child));
        err_ = child_->take_stderr();
    }

    ~Daemon() {
        if (child_) {
            test::kill_tree(child_->pid());  // the daemon and the instances it launched
            (void)child_->wait();
        }
    }

    int pid() const { return child_->pid(); }

    // Waits until the daemon listens for activations.
    bool wait_listening(const FakePortal& portal) {
        return wait_for_line(PROGRESS.back()) && portal.wait_for_activated_subscriber();
    }

    // Puts the recorder where the daemon starts its executable.
    void record_launches() {
        auto fresh = exe_.string() + ".new";
        test::write_recorder(fresh, record_);
        std::filesystem::rename(fresh, exe_);
        test::write_recorder(exe_.string() + " (deleted)", record_);
    }

    // Makes every launch fail: nothing is left where the daemon starts its executable.
    void remove_executable() { std::filesystem::remove(exe_); }

    // Waits until standard error holds the line `line`.
    bool wait_for_line(const std::string& line, std::chrono::milliseconds timeout = 15s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto ls = lines();
            if (std::find(ls.begin(), ls.end(), line) != ls.end()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            read_some(50);
        }
    }

    // Waits until the recorder has written `count` lines; gives them.
    std::vector<std::string> wait_for_records(size_t count, std::chrono::milliseconds timeout = 15s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        auto records = test::read_lines(record_);
        while (records.size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            records = test::read_lines(record_);
        }
        return records;
    }

    // The exit status once the daemon has ended (nullopt when it has not in time).
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 15s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            read_some(20);
            auto status = child_->try_wait();
            if (status && *status) {
                while (read_some(0)) {
                }
                child_.reset();
                return (*status)->exited() ? (*status)->code : 128 + (*status)->signal;
            }
        }
        return std::nullopt;
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        size_t start = 0;
        for (size_t nl; (nl = err_text_.find('\n', start)) != std::string::npos; start = nl + 1)
            out.push_back(err_text_.substr(start, nl - start));
        return out;
    }

private:
    bool read_some(int timeout_ms) {
        pollfd p{err_.get(), POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return false;
        char buf[4096];
        ssize_t n = ::read(err_.get(), buf, sizeof buf);
        if (n <= 0) return false;
        err_text_.append(buf, static_cast<size_t>(n));
        return true;
    }

    test::TempDir home_;
    std::filesystem::path exe_;
    std::filesystem::path record_;
    std::optional<desktop::Child> child_;
    desktop::Fd err_;
    std::string err_text_;
};

std::multiset<std::string> starts(const std::vector<std::string>& records) {
    std::multiset<std::string> out;
    for (const auto& r : records)
        if (r.starts_with("start ")) out.insert(r);
    return out;
}

TEST(PortalDaemon, BindsThenLaunchesTheActionOfEachActivationUntilTheBusCloses) {
    std::optional<PrivateBus> bus(std::in_place);
    FakePortal portal(*bus);
    Daemon daemon(*bus);
    ASSERT_TRUE(daemon.wait_listening(portal)) << testing::PrintToString(daemon.lines());
    daemon.record_launches();

    for (const char* id : {"translate_selection", "translate_ocr", "translate_popup", "translate_something"})
        portal.activate(id);
    auto records = daemon.wait_for_records(8);
    EXPECT_EQ(starts(records), (std::multiset<std::string>{"start 1|selection", "start 1|ocr",
                                                           "start 1|popup", "start 1|popup"}));

    bus.reset();
    EXPECT_EQ(daemon.wait_exit(), 0);
    auto expected = PROGRESS;
    for (const char* line : {"[daemon] translate_selection -> selection", "[daemon] translate_ocr -> ocr",
                             "[daemon] translate_popup -> popup", "[daemon] translate_something -> popup"})
        expected.push_back(line);
    EXPECT_EQ(daemon.lines(), expected);
}

TEST(PortalDaemon, TwoActivationsInQuickSuccessionStartTwoInstancesAtOnce) {
    std::optional<PrivateBus> bus(std::in_place);
    FakePortal portal(*bus);
    Daemon daemon(*bus, {{"WENDLOW_RECORDER_SLEEP", "3"}});
    ASSERT_TRUE(daemon.wait_listening(portal));
    daemon.record_launches();

    portal.activate("translate_ocr");
    portal.activate("translate_selection");
    auto records = daemon.wait_for_records(2);
    // Both instances started before the first one ended (the two may write
    // their lines in either order; the daemon's lines show the launch order).
    EXPECT_EQ(std::multiset<std::string>(records.begin(), records.end()),
              (std::multiset<std::string>{"start 1|ocr", "start 1|selection"}));
    ASSERT_TRUE(daemon.wait_for_line("[daemon] translate_selection -> selection"));
    auto lines = daemon.lines();
    EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
              (std::vector<std::string>{"[daemon] translate_ocr -> ocr",
                                        "[daemon] translate_selection -> selection"}));
}

TEST(PortalDaemon, ReportsAFailedLaunchAndKeepsListening) {
    std::optional<PrivateBus> bus(std::in_place);
    FakePortal portal(*bus);
    Daemon daemon(*bus);
    ASSERT_TRUE(daemon.wait_listening(portal));
    daemon.remove_executable();

    portal.activate("translate_ocr");
    ASSERT_TRUE(daemon.wait_for_line("[daemon] failed to spawn action 'ocr': No such file or directory"))
        << testing::PrintToString(daemon.lines());
    portal.activate("translate_popup");
    ASSERT_TRUE(daemon.wait_for_line("[daemon] failed to spawn action 'popup': No such file or directory"));
    bus.reset();
    EXPECT_EQ(daemon.wait_exit(), 0);
    auto lines = daemon.lines();
    EXPECT_EQ(
        std::vector<std::string>(lines.begin() + 5, lines.end()),
        (std::vector<std::string>{"[daemon] translate_ocr -> ocr",
                                  "[daemon] failed to spawn action 'ocr': No such file or directory",
                                  "[daemon] translate_popup -> popup",
                                  "[daemon] failed to spawn action 'popup': No such file or directory"}));
}

TEST(PortalDaemon, LeavesNoFinishedInstanceUnreapedAfterManyPresses) {
    std::optional<PrivateBus> bus(std::in_place);
    FakePortal portal(*bus);
    Daemon daemon(*bus);
    ASSERT_TRUE(daemon.wait_listening(portal));
    daemon.record_launches();

    constexpr size_t PRESSES = 20;
    for (size_t i = 0; i < PRESSES; ++i) portal.activate(i % 2 ? "translate_ocr" : "translate_popup");
    ASSERT_EQ(daemon.wait_for_records(2 * PRESSES).size(), 2 * PRESSES);
    // Every instance has ended; give the daemon a moment to reap the last ones.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    auto zombies = zombie_children(daemon.pid());
    while (!zombies.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        zombies = zombie_children(daemon.pid());
    }
    EXPECT_THAT(zombies, testing::IsEmpty());
}

// Another connection forges the portal's signals, sent to the daemon alone:
// a refusal as the answer to each request before the portal's own, then
// activations while the daemon listens. The binding goes through as usual,
// the forged activations launch nothing and print nothing, and the portal's
// own activation still launches its action.
TEST(PortalDaemon, IgnoresThePortalsSignalsFromAnyOtherConnection) {
    std::optional<PrivateBus> bus(std::in_place);
    FakePortal portal(*bus, {"--impostor-response", "1", "--impostor-unicast"});
    Daemon daemon(*bus);
    ASSERT_TRUE(daemon.wait_listening(portal)) << testing::PrintToString(daemon.lines());
    daemon.record_launches();

    auto create = portal.calls_of("CreateSession");
    ASSERT_EQ(create.size(), 1u);
    const std::string daemon_name = create[0]["sender"];
    const std::string session = portal.calls_of("BindShortcuts").at(0)["args"][0];
    {
        test::BusStranger stranger(*bus);
        for (const char* id : {"translate_selection", "translate_popup"}) {
            stranger.send_activated(daemon_name, session, id);
            stranger.send_activated("", session, id);
        }
    }
    portal.activate("translate_ocr");
    daemon.wait_for_records(2);
    std::this_thread::sleep_for(300ms);  // room for a launch that should not come
    EXPECT_EQ(starts(daemon.wait_for_records(2)), (std::multiset<std::string>{"start 1|ocr"}));

    bus.reset();
    EXPECT_EQ(daemon.wait_exit(), 0);
    auto expected = PROGRESS;
    expected.push_back("[daemon] translate_ocr -> ocr");
    EXPECT_EQ(daemon.lines(), expected);
}

// The portal back-end starts nothing for its own use, and SIGTERM, SIGINT
// and SIGHUP end it as they would by default.
TEST(PortalDaemon, StartsNothingOfItsOwnAndEndsByEachEndingSignal) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sigabbrev_np(sig));
        PrivateBus bus;
        FakePortal portal(bus);
        Daemon daemon(bus);
        ASSERT_TRUE(daemon.wait_listening(portal)) << testing::PrintToString(daemon.lines());
        EXPECT_TRUE(test::children(daemon.pid()).empty());
        ASSERT_EQ(::kill(daemon.pid(), sig), 0);
        EXPECT_EQ(daemon.wait_exit(), 128 + sig);
        EXPECT_EQ(daemon.lines(), PROGRESS);
    }
}

TEST(PortalDaemon, EndsWithStatus1WhenNoPortalIsOnTheBus) {
    PrivateBus bus;
    test::TempDir home;
    test::RunOptions opts;
    opts.env = daemon_env(home, bus);
    auto r = test::run_wendlow(home, {"daemon"}, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, StartsWith("[daemon] using XDG GlobalShortcuts portal\n"
                                  "[daemon] connecting to GlobalShortcuts portal\u2026\n"
                                  "Error: GlobalShortcuts portal unavailable on this session\n\n"
                                  "Caused by:\n    org.freedesktop.DBus.Error.ServiceUnknown"));
}

TEST(PortalDaemon, EndsWithStatus1WhenTheUserDeclinesTheBinding) {
    PrivateBus bus;
    FakePortal portal(bus, {"--bind-response", "1"});
    test::TempDir home;
    test::RunOptions opts;
    opts.env = daemon_env(home, bus);
    auto r = test::run_wendlow(home, {"daemon"}, opts);
    EXPECT_EQ(r.status, 1);
    std::string progress;
    for (size_t i = 0; i < 4; ++i) progress += PROGRESS[i] + "\n";
    EXPECT_THAT(r.err, StartsWith(progress + "Error: bind_shortcuts failed\n"));
    EXPECT_THAT(r.err, testing::Not(HasSubstr("shortcuts bound")));
}

}  // namespace
