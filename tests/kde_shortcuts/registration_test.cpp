// The built wendlow registering its shortcuts with a fake kglobalaccel on a
// private bus. A fake busctl that ends at once lets each run finish right
// after the registration.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "kde_shortcuts/kde_session.hpp"

namespace wendlow::test {
namespace {

using nlohmann::json;

constexpr const char* DAEMON_LINE = "[daemon] KDE detected \u2014 using native KGlobalAccel shortcuts\n";
constexpr const char* LISTENING_LINE = "[kde] listening for global shortcut presses\u2026\n";
constexpr const char* MONITOR_EXITED = "Error: busctl monitor exited; restarting daemon\n";

const std::vector<std::string> SELECTION_ID{"io.github.wendlow.Wendlow", "translate_selection", "Wendlow",
                                            "Translate the selected text"};

class Registration : public ::testing::Test {
protected:
    void SetUp() override { session.fake_tool("busctl", "exit 0\n"); }

    RunResult run_daemon() {
        auto opts = session.options();
        opts.env["PATH"] = session.tools().string();
        return run_wendlow_daemon(opts);
    }
    RunResult run_wendlow_daemon(const RunOptions& opts) { return run(WENDLOW_BIN, {WENDLOW_BIN, "daemon"}, opts); }

    std::vector<std::vector<int>> requested_keys(const std::string& shortcut) {
        std::vector<std::vector<int>> keys;
        for (auto& call : session.calls("setShortcut"))
            if (call["action_id"][1] == shortcut) keys.push_back(call["keys"].get<std::vector<int>>());
        return keys;
    }

    KdeSession session;
};

TEST_F(Registration, FirstCandidatesGrantedThenListens) {
    session.start_kglobalaccel();
    auto r = run_daemon();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(DAEMON_LINE) +
                         "[kde] translate_selection -> Meta+E\n"
                         "[kde] translate_ocr -> Meta+R\n"
                         "[kde] translate_popup -> Meta+T\n" +
                         LISTENING_LINE + MONITOR_EXITED);
    EXPECT_EQ(r.out, "");

    auto calls = session.calls();
    ASSERT_EQ(calls.size(), 6u);
    std::vector<std::string> order;
    for (auto& c : calls) order.push_back(c["method"].get<std::string>() + " " + c["action_id"][1].get<std::string>());
    EXPECT_EQ(order, (std::vector<std::string>{"doRegister translate_selection", "setShortcut translate_selection",
                                               "doRegister translate_ocr", "setShortcut translate_ocr",
                                               "doRegister translate_popup", "setShortcut translate_popup"}));
    EXPECT_EQ(calls[0]["action_id"], json(SELECTION_ID));
    EXPECT_EQ(calls[1]["action_id"], json(SELECTION_ID));
    EXPECT_EQ(calls[1]["keys"], json({0x10000045}));
    EXPECT_EQ(calls[1]["flags"], 7);
    EXPECT_EQ(calls[4]["action_id"], json({"io.github.wendlow.Wendlow", "translate_popup", "Wendlow",
                                           "Open the translate popup"}));
}

// Every way an answer can fail to grant the requested key: the code only at a
// later position, another signature (also a longer one), an error reply, an
// empty list.
TEST_F(Registration, OnlyAFirstElementEqualToTheCodeGrants) {
    session.start_kglobalaccel({{"setShortcut",
                                 {{"268435525", {{"reply", "ai"}, {"values", {5, 0x10000045}}}},
                                  {"201326661", {{"reply", "au"}, {"values", {0x0C000045}}}},
                                  {"268435539", {{"reply", "aiu"}, {"values", {json::array({0x10000053}), 1}}}},
                                  {"201326675", {{"reply", "error"}}},
                                  {"268435538", {{"reply", "ai"}, {"values", json::array()}}},
                                  {"268435540", {{"reply", "i"}, {"values", 0x10000054}}},
                                  {"201326663", {{"reply", "ai"}, {"values", {0x0C000047, 0}}}}}}});
    auto r = run_daemon();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(DAEMON_LINE) +
                         "[kde] translate_selection -> NO FREE KEY (all candidates taken)\n"
                         "[kde] translate_ocr -> Ctrl+Alt+R\n"
                         "[kde] translate_popup -> Ctrl+Alt+G\n" +
                         LISTENING_LINE + MONITOR_EXITED);
    EXPECT_EQ(requested_keys("translate_selection"),
              (std::vector<std::vector<int>>{{0x10000045}, {0x0C000045}, {0x10000053}, {0x0C000053}}));
    EXPECT_EQ(requested_keys("translate_ocr"), (std::vector<std::vector<int>>{{0x10000052}, {0x0C000052}}));
    EXPECT_EQ(requested_keys("translate_popup"), (std::vector<std::vector<int>>{{0x10000054}, {0x0C000047}}));
}

TEST_F(Registration, AllCandidatesRefusedUsesLastOfEachList) {
    json refuse = json::object();
    for (int key : {0x10000045, 0x0C000045, 0x10000053, 0x0C000053, 0x10000052, 0x0C000052, 0x1200004F,
                    0x10000054, 0x0C000047, 0x12000054})
        refuse[std::to_string(key)] = {{"reply", "error"}};
    session.start_kglobalaccel({{"setShortcut", refuse}});
    auto r = run_daemon();
    EXPECT_EQ(r.err, std::string(DAEMON_LINE) +
                         "[kde] translate_selection -> NO FREE KEY (all candidates taken)\n"
                         "[kde] translate_ocr -> Ctrl+Alt+O\n"
                         "[kde] translate_popup -> Ctrl+Alt+T\n" +
                         LISTENING_LINE + MONITOR_EXITED);
    EXPECT_EQ(requested_keys("translate_popup"),
              (std::vector<std::vector<int>>{{0x10000054}, {0x0C000047}, {0x12000054}, {0x0C000054}}));
}

// A refusal and a reply that carries a value both end the run at the second
// shortcut; the first stays registered and nothing more is asked.
TEST_F(Registration, DoRegisterFailingForSecondShortcutEndsTheRun) {
    for (const std::string kind : {"error", "value"}) {
        SCOPED_TRACE(kind);
        std::filesystem::remove(session.log_path());
        session.service.reset();
        session.start_kglobalaccel({{"doRegister", {{"translate_ocr", kind}}}});
        auto r = run_daemon();
        EXPECT_EQ(r.status, 1);
        std::string cause = kind == "error" ? "    org.kde.kglobalaccel.NoSuchShortcut: registration refused\n"
                                            : "    the reply carries values where none were expected\n";
        EXPECT_EQ(r.err, std::string(DAEMON_LINE) + "[kde] translate_selection -> Meta+E\n" +
                             "Error: doRegister translate_ocr\n\nCaused by:\n" + cause);
        auto calls = session.calls();
        ASSERT_EQ(calls.size(), 3u);
        EXPECT_EQ(calls[2]["method"], "doRegister");
        EXPECT_EQ(calls[2]["action_id"][1], "translate_ocr");
    }
}

TEST_F(Registration, NoSessionBus) {
    auto opts = session.options();
    opts.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (session.dir / "no-bus").string();
    auto r = run_wendlow_daemon(opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with(std::string(DAEMON_LINE) + "Error: connect to session bus\n\nCaused by:\n    "))
        << r.err;
}

TEST_F(Registration, BusctlMissing) {
    session.start_kglobalaccel();
    std::filesystem::remove(session.tools() / "busctl");
    auto r = run_daemon();
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.ends_with(std::string(LISTENING_LINE) +
                                "Error: spawn busctl monitor\n\nCaused by:\n    No such file or directory\n"))
        << r.err;
}

// The monitor's output: read to its end (also a last line without a line
// feed), or cut short by bytes that are not UTF-8. Its standard error is not
// shown.
TEST_F(Registration, MonitorOutputEnds) {
    session.start_kglobalaccel();
    struct Case {
        std::string script;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{
             {"echo 'Failed to connect to bus' >&2; exit 1\n", MONITOR_EXITED},
             {"printf 'Monitoring\\n\\377\\n'; exec sleep 5\n",
              "Error: read busctl output\n\nCaused by:\n    stream did not contain valid UTF-8\n"},
             {"printf 'Member=globalShortcutPressed\\n  STRING \"x\";\\n  STRING \"y\";'\n", MONITOR_EXITED}}) {
        SCOPED_TRACE(c.script);
        session.fake_tool("busctl", c.script);
        auto r = run_daemon();
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.ends_with(std::string(LISTENING_LINE) + c.error)) << r.err;
    }
}

// Started with standard error closed, wendlow registers all three shortcuts
// as usual; its lines and its final report are lost, its status is not.
TEST_F(Registration, StandardErrorClosedAtStart) {
    session.start_kglobalaccel();
    auto opts = session.options();
    opts.env["PATH"] = session.tools().string();
    auto r = run("/bin/sh", {"/bin/sh", "-c", "exec \"$0\" daemon 2>&-", WENDLOW_BIN}, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(session.calls("doRegister").size(), 3u);
    EXPECT_EQ(session.calls("setShortcut").size(), 3u);
}

// A control group of the pids controller that holds at most `max` tasks
// (processes and threads). `dir` is empty when this machine has no pids
// controller that this process may use, and `why` says what was missing.
struct PidsGroup {
    explicit PidsGroup(int max) {
        namespace fs = std::filesystem;
        const std::string name = "wendlow-test-" + std::to_string(::getpid());
        std::error_code ec;
        auto controllers = [](const fs::path& root) {
            std::ifstream in(root / "cgroup.controllers");
            std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            return " " + all + " ";
        };
        for (const fs::path root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
            if (controllers(root).find(" pids") == std::string::npos) continue;
            if (!fs::create_directory(root / name, ec) && ec) continue;
            if (!fs::exists(root / name / "pids.max")) {
                std::ofstream(root / "cgroup.subtree_control") << "+pids";
            }
            if (fs::exists(root / name / "pids.max")) {
                dir = root / name;
                break;
            }
            fs::remove(root / name, ec);
        }
        const fs::path v1 = "/sys/fs/cgroup/pids";
        if (dir.empty() && fs::exists(v1 / "cgroup.procs") && fs::create_directory(v1 / name, ec))
            dir = v1 / name;
        if (dir.empty()) {
            why = "no writable pids controller under /sys/fs/cgroup (cgroup v2 or v1)";
            return;
        }
        std::ofstream limit(dir / "pids.max");
        limit << max << std::flush;
        if (!limit) {
            why = "cannot write " + (dir / "pids.max").string();
            release();
        }
    }
    ~PidsGroup() { release(); }
    PidsGroup(const PidsGroup&) = delete;
    PidsGroup& operator=(const PidsGroup&) = delete;

    // Removes the group once the processes in it have ended.
    void release() {
        if (dir.empty()) return;
        for (int i = 0; i < 500 && ::rmdir(dir.c_str()) != 0 && errno == EBUSY; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        dir.clear();
    }

    std::filesystem::path dir;
    std::string why;
};

// When a thread or a process that the daemon needs cannot be started, it
// ends with the report of what it was doing and the system's reason, status
// 1, never an abort. The group's limit counts the daemon's own thread, then
// the thread that serves the bus, the one that watches the ending signals,
// the listener's, and the bus monitor, in that order.
TEST_F(Registration, TaskLimits) {
    session.start_kglobalaccel();
    const std::string again = "\n\nCaused by:\n    Resource temporarily unavailable\n";
    const std::string registered = std::string(DAEMON_LINE) +
                                   "[kde] translate_selection -> Meta+E\n"
                                   "[kde] translate_ocr -> Meta+R\n"
                                   "[kde] translate_popup -> Meta+T\n" +
                                   LISTENING_LINE;
    const std::pair<int, std::string> cases[] = {
        {1, std::string(DAEMON_LINE) + "Error: connect to session bus" + again},
        {2, std::string(DAEMON_LINE) + "Error: watching the ending signals" + again},
        {3, registered + "Error: listener thread" + again},
        {4, registered + "Error: spawn busctl monitor" + again},
    };
    for (const auto& [limit, err] : cases) {
        SCOPED_TRACE(limit);
        PidsGroup group(limit);
        if (group.dir.empty()) GTEST_SKIP() << "cannot limit the daemon's tasks: " << group.why;
        auto opts = session.options();
        opts.env["PATH"] = session.tools().string() + ":/usr/bin:/bin";
        auto r = run("/bin/sh",
                     {"/bin/sh", "-c", "echo $$ > \"$1\" && exec \"$0\" daemon", WENDLOW_BIN,
                      (group.dir / "cgroup.procs").string()},
                     opts);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, err);
    }
}

}  // namespace
}  // namespace wendlow::test
