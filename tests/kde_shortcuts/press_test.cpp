// Presses end to end: the daemon (the recording stand-in, which runs the real
// daemon but only records the instances it launches) with the real busctl
// watching a private bus, and the fake kglobalaccel emitting the presses; and
// what the daemon does when that service ends and another one takes its name.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "kde_shortcuts/kde_session.hpp"
#include "support/processes.hpp"

namespace wendlow::test {
namespace {

constexpr const char* APP = "io.github.wendlow.Wendlow";
// The result lines of a registration with the fake, which grants every first key.
constexpr const char* REGISTRATION =
    "[kde] translate_selection -> Meta+E\n"
    "[kde] translate_ocr -> Meta+R\n"
    "[kde] translate_popup -> Meta+T\n";

class Presses : public ::testing::Test {
protected:
    void SetUp() override {
        session.start_kglobalaccel();
        start_daemon();
    }

    // Starts the daemon and returns once presses get through to it, with
    // the launches of the warm-up presses done and forgotten. A `shell_setup`
    // runs in the shell that then becomes the daemon (its standard output
    // and error go to daemon.err unless the setup says otherwise; say so
    // with `err_captured`).
    void start_daemon(const std::string& shell_setup = "", bool err_captured = true) {
        // The lines of earlier daemons stay in the file.
        const size_t pressed_before = count_lines(daemon_err(), "[kde] pressed warm_up");
        auto env = session.options().env;
        env["WENDLOW_RECORD"] = record().string();
        env["WENDLOW_HOLD"] = hold().string();
        std::vector<std::string> argv{WENDLOW_RECORDING_BIN, "daemon"};
        if (!shell_setup.empty())
            argv = {"/bin/sh", "-c", shell_setup + "\nexec \"$0\" daemon", WENDLOW_RECORDING_BIN};
        daemon_pid = spawn_background(argv, env, session.dir / "daemon.err");
        if (on_spawn) on_spawn();
        // busctl joins the bus some time after the listening line: press
        // until a first launch shows that presses get through.
        for (int i = 0; i < 100 && launches().empty(); ++i) {
            press(APP, "warm_up");
            wait_for_launches(1, std::chrono::milliseconds(100));
        }
        ASSERT_FALSE(launches().empty()) << daemon_err();
        // Warm-up presses still on their way must land before the test starts:
        // wait until every press the daemon logged has launched and nothing
        // has changed for a while.
        auto settled_at = std::chrono::steady_clock::now();
        size_t last = 0;
        for (int i = 0; i < 1000; ++i) {
            size_t launched = launches().size();
            size_t pressed =
                err_captured ? count_lines(daemon_err(), "[kde] pressed warm_up") - pressed_before : launched;
            if (pressed != launched || launched != last) {
                last = launched;
                settled_at = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - settled_at > std::chrono::seconds(1)) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        for (const auto& l : launches()) ASSERT_EQ(l, "popup");
        std::filesystem::remove(record());
        warm_up_lines = daemon_err();
    }
    void TearDown() override { stop_process(daemon_pid); }

    std::filesystem::path record() const { return session.dir / "launches"; }
    // While this file exists, launched instances stay until they are killed.
    std::filesystem::path hold() const { return session.dir / "hold"; }

    // The arguments of every launched instance ("1 ocr" style lines cut to the words).
    std::vector<std::string> launches() const { return recorded_launches(record()); }
    void wait_for_launches(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (launches().size() < n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    void press(const std::string& component, const std::string& shortcut) {
        auto r = run("busctl",
                     {"busctl", "--user", "call", "org.kde.kglobalaccel", "/test",
                      "org.wendlow.test.FakeKGlobalAccel", "Press", "ss", component, shortcut},
                     session.options());
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // Waits until the daemon's standard error after the warm-up holds `text`
    // `times` times (false when the time runs out).
    bool wait_for_err(const std::string& text, size_t times = 1) const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            auto err = daemon_err().substr(warm_up_lines.size());
            size_t found = 0;
            for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + text.size()))
                ++found;
            if (found >= times) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // The daemon's exit status once it has ended (reaping it), or nullopt
    // when it still runs after `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (::waitpid(daemon_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        daemon_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    bool daemon_runs() const {
        auto info = read_process(daemon_pid);
        return info && info->state != 'Z';
    }

    // The registration calls the fakes have received, in order.
    std::vector<nlohmann::json> registration_calls() const {
        auto calls = session.calls();
        std::erase_if(calls, [](const auto& c) { return c["method"] == "Press"; });
        return calls;
    }

    static size_t count_lines(const std::string& text, const std::string& prefix) {
        size_t n = 0;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (line.starts_with(prefix)) ++n;
        return n;
    }

    std::string daemon_err() const {
        std::error_code ec;
        return std::filesystem::exists(session.dir / "daemon.err") ? read_file(session.dir / "daemon.err")
                                                                   : "";
    }

    // Children of the daemon still running, other than its bus monitor.
    int running_instances() const {
        int running = 0;
        for (const auto& p : children(daemon_pid))
            if (p.state != 'Z' && !p.command.starts_with("busctl")) ++running;
        return running;
    }

    // The daemon's bus monitor (-1 when it has none running).
    pid_t monitor_pid() const {
        for (const auto& p : children(daemon_pid))
            if (p.state != 'Z' && p.command.starts_with("busctl")) return p.pid;
        return -1;
    }

    // Whether the bus monitor `pid` ends within a second of `since`: gone, or
    // ended and waiting to be reaped by this test program (which adopts the
    // orphans of its children).
    static bool monitor_ends_within_a_second(pid_t pid, std::chrono::steady_clock::time_point since) {
        auto runs = [pid] {
            auto p = read_process(pid);
            return p && p->state != 'Z' && p->command.starts_with("busctl");
        };
        while (runs() && std::chrono::steady_clock::now() < since + std::chrono::seconds(1))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return !runs();
    }

    // Sends `sig` to the daemon's pid alone: the daemon ends as that signal
    // ends a process, and its bus monitor within a second of it.
    void end_daemon_by(int sig) {
        const pid_t monitor = monitor_pid();
        ASSERT_GT(monitor, 0);
        ASSERT_EQ(::kill(daemon_pid, sig), 0);
        const auto sent = std::chrono::steady_clock::now();
        EXPECT_EQ(wait_exit(), 128 + sig) << daemon_err();
        EXPECT_TRUE(monitor_ends_within_a_second(monitor, sent));
    }

    // Children of the daemon that have ended but were not reaped.
    int zombie_children() const {
        int zombies = 0;
        for (const auto& p : children(daemon_pid))
            if (p.state == 'Z') ++zombies;
        return zombies;
    }

    KdeSession session;
    pid_t daemon_pid = -1;
    std::string warm_up_lines;
    // Run by start_daemon right after the daemon's process has been made.
    std::function<void()> on_spawn;
};

TEST_F(Presses, EachPressLaunchesItsActionAndIsReaped) {
    for (const char* id : {"translate_selection", "translate_ocr", "translate_popup", "unknown_id"})
        press(APP, id);
    wait_for_launches(4);
    auto got = launches();
    std::sort(got.begin(), got.end());  // instances start in order but may record out of order
    EXPECT_EQ(got, (std::vector<std::string>{"ocr", "popup", "popup", "selection"}));
    EXPECT_EQ(daemon_err().substr(warm_up_lines.size()),
              "[kde] pressed translate_selection -> spawning selection\n"
              "[kde] pressed translate_ocr -> spawning ocr\n"
              "[kde] pressed translate_popup -> spawning popup\n"
              "[kde] pressed unknown_id -> spawning popup\n");
    // Once every instance has ended, the daemon reaps them all.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((running_instances() > 0 || zombie_children() > 0) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(running_instances(), 0);
    EXPECT_EQ(zombie_children(), 0);
}

// Neither another component's press nor a signal forged by a process that
// does not own org.kde.kglobalaccel starts anything, whether it is broadcast
// or sent to one connection alone: to kglobalaccel's name and to every
// connection on the bus, the daemon's own among them (the bus shows a
// monitor unicast messages too, but the monitor's match rule names
// kglobalaccel as the sender). The genuine press after them is the only launch.
TEST_F(Presses, OtherComponentsAndForgedSignalsAreIgnored) {
    auto listed = run("busctl", {"busctl", "--user", "list", "--unique", "--no-legend"}, session.options());
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::vector<std::string> destinations{"", "org.kde.kglobalaccel"};  // "": broadcast
    bool daemon_listed = false;
    std::istringstream rows(listed.out);
    for (std::string row; std::getline(rows, row);) {
        std::istringstream words(row);
        std::string name;
        pid_t pid = 0;
        if (!(words >> name) || !name.starts_with(":")) continue;
        destinations.push_back(name);
        if (words >> pid && pid == daemon_pid) daemon_listed = true;
    }
    ASSERT_TRUE(daemon_listed) << listed.out;

    press("org.kde.spectacle", "translate_ocr");
    for (const auto& destination : destinations) {
        SCOPED_TRACE(destination);
        std::vector<std::string> args{"busctl", "--user", "emit"};
        if (!destination.empty()) args.push_back("--destination=" + destination);
        for (const char* arg : {"/component/io_github_wendlow_Wendlow", "org.kde.kglobalaccel.Component",
                                "globalShortcutPressed", "ssx", APP, "translate_ocr", "0"})
            args.push_back(arg);
        auto forged = run("busctl", args, session.options());
        ASSERT_EQ(forged.status, 0) << forged.err;
    }
    press(APP, "translate_selection");
    wait_for_launches(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(launches(), std::vector<std::string>{"selection"});
    EXPECT_EQ(daemon_err().substr(warm_up_lines.size()),
              "[kde] pressed translate_selection -> spawning selection\n");
}

// The monitor ending ends the daemon with status 1 and the listener's error,
// also while kglobalaccel's name has no owner.
TEST_F(Presses, MonitorEndingEndsTheDaemon) {
    session.stop_kglobalaccel();
    session.bus.stop();
    EXPECT_EQ(wait_exit(), 1) << daemon_err();
    EXPECT_TRUE(daemon_err().ends_with("\nError: busctl monitor exited; restarting daemon\n"))
        << daemon_err();
}

// However the daemon is ended through its pid alone, its bus monitor ends
// with it within a second. SIGTERM, SIGINT and SIGHUP still end the daemon
// as they would by default, with nothing printed.
TEST_F(Presses, EndingTheDaemonEndsItsMonitor) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
        SCOPED_TRACE(sigabbrev_np(sig));
        if (daemon_pid < 0) ASSERT_NO_FATAL_FAILURE(start_daemon());
        ASSERT_NO_FATAL_FAILURE(end_daemon_by(sig));
        EXPECT_EQ(daemon_err(), warm_up_lines);
    }
}

// Started and ended three times, the daemon leaves nothing running.
TEST_F(Presses, RestartsLeaveNothingRunning) {
    for (int round = 0; round < 3; ++round) {
        if (round > 0) ASSERT_NO_FATAL_FAILURE(start_daemon());
        ASSERT_NO_FATAL_FAILURE(end_daemon_by(SIGTERM));
    }
    // Nothing below this test program but the bus and the fake kglobalaccel
    // (the warm-up instances get a moment to end on their own).
    std::set<pid_t> session_processes{session.bus.pid(), session.service->pid()};
    for (pid_t root : {session.bus.pid(), session.service->pid()})
        for (const auto& p : descendants(root)) session_processes.insert(p.pid);
    auto left = [&] {
        std::vector<std::string> out;
        for (const auto& p : descendants(::getpid()))
            if (!session_processes.contains(p.pid)) out.push_back(p.command);
        return out;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!left().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(left(), std::vector<std::string>{});
}

// The instances presses have started are the user's windows: they keep
// running when the daemon is ended.
TEST_F(Presses, LaunchedInstancesOutliveTheDaemon) {
    write_file(hold(), "");
    press(APP, "translate_popup");
    wait_for_launches(1);
    ASSERT_EQ(launches(), std::vector<std::string>{"popup"});
    const std::string instance_command = std::string(WENDLOW_RECORDING_BIN) + " popup";
    pid_t instance = -1;
    for (const auto& p : children(daemon_pid))
        if (p.command == instance_command) instance = p.pid;
    ASSERT_GT(instance, 0);
    ASSERT_NO_FATAL_FAILURE(end_daemon_by(SIGTERM));
    auto info = read_process(instance);
    EXPECT_TRUE(info && info->state != 'Z' && info->command == instance_command) << "the instance has ended";
    stop_process(instance);
}

// kglobalaccel ends and stays away for a while: the daemon waits without a
// word, then registers with the new owner exactly as it did at start, and the
// running listener hears that owner's presses.
TEST_F(Presses, RegistersAgainOnceTheServiceIsBack) {
    const auto at_start = registration_calls();
    ASSERT_EQ(at_start.size(), 6u);
    session.stop_kglobalaccel();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_TRUE(daemon_runs()) << daemon_err();
    EXPECT_EQ(daemon_err(), warm_up_lines);

    session.start_kglobalaccel();
    ASSERT_TRUE(wait_for_err(REGISTRATION)) << daemon_err();
    auto calls = registration_calls();
    ASSERT_EQ(calls.size(), 12u);
    EXPECT_EQ(std::vector<nlohmann::json>(calls.begin() + 6, calls.end()), at_start);
    press(APP, "translate_ocr");
    wait_for_launches(1);
    EXPECT_EQ(launches(), std::vector<std::string>{"ocr"});
    EXPECT_EQ(daemon_err().substr(warm_up_lines.size()),
              std::string(REGISTRATION) + "[kde] pressed translate_ocr -> spawning ocr\n");
    EXPECT_TRUE(daemon_runs());
}

// A new owner that refuses the registration ends the daemon as a refusal at
// start does, status 1 (its bus monitor goes with it: the test fails on a
// process left behind).
TEST_F(Presses, ARegistrationRefusedAfterARestartEndsTheDaemon) {
    session.stop_kglobalaccel();
    session.start_kglobalaccel({{"doRegister", {{"translate_ocr", "error"}}}});
    EXPECT_EQ(wait_exit(), 1) << daemon_err();
    EXPECT_EQ(daemon_err().substr(warm_up_lines.size()),
              "[kde] translate_selection -> Meta+E\n"
              "Error: doRegister translate_ocr\n\nCaused by:\n"
              "    org.kde.kglobalaccel.NoSuchShortcut: registration refused\n");
}

// A new owner that ends in the middle of the registration, without answering:
// that is no refusal, and the daemon registers in full with the owner after it.
TEST_F(Presses, AServiceThatEndsDuringTheRegistrationIsFollowedByTheNext) {
    session.stop_kglobalaccel();
    session.start_kglobalaccel({{"doRegister", {{"translate_ocr", "hold"}}}});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (registration_calls().size() < 9) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << daemon_err();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // It ends while the daemon waits for its answer (so this call gets none).
    run("busctl",
        {"busctl", "--user", "call", "org.kde.kglobalaccel", "/test", "org.wendlow.test.FakeKGlobalAccel",
         "Exit"},
        session.options());
    session.stop_kglobalaccel();
    session.start_kglobalaccel();
    ASSERT_TRUE(wait_for_err(REGISTRATION)) << daemon_err();
    EXPECT_EQ(registration_calls().size(), 15u);
    press(APP, "translate_selection");
    wait_for_launches(1);
    EXPECT_EQ(launches(), std::vector<std::string>{"selection"});
    EXPECT_EQ(daemon_err().substr(warm_up_lines.size()),
              "[kde] translate_selection -> Meta+E\n" + std::string(REGISTRATION) +
                  "[kde] pressed translate_selection -> spawning selection\n");
    EXPECT_TRUE(daemon_runs());
}

// Daemons started in ways a launcher or a terminal may start them.
class UnusualStarts : public Presses {
protected:
    void SetUp() override { session.start_kglobalaccel(); }

    // Presses each of our shortcuts and expects one launch of each action.
    void expect_presses_launch() {
        for (const char* id : {"translate_selection", "translate_ocr", "translate_popup"}) press(APP, id);
        wait_for_launches(3);
        auto got = launches();
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (std::vector<std::string>{"ocr", "popup", "selection"}));
        EXPECT_TRUE(daemon_runs());
    }
};

// Started in a terminal that is then closed (`wendlow daemon & disown`):
// every line the daemon writes from then on fails with EIO, and it goes on
// launching an instance per press.
TEST_F(UnusualStarts, StandardErrorATerminalThatWentAway) {
    int master = -1, terminal = -1;
    ASSERT_EQ(::openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
    // The daemon holds the terminal only through its standard streams.
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(terminal, F_SETFD, FD_CLOEXEC);
    const std::string name = ::ttyname(terminal);
    on_spawn = [&] {
        // Closed once the daemon holds the terminal as its standard error.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::error_code ec;
        while (std::filesystem::read_symlink(fmt::format("/proc/{}/fd/2", daemon_pid), ec) != name &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ::close(master);
    };
    ASSERT_NO_FATAL_FAILURE(start_daemon("exec >" + name + " 2>&1", false));
    errno = 0;
    EXPECT_EQ(::write(terminal, "x", 1), -1);
    EXPECT_EQ(errno, EIO);
    ::close(terminal);
    expect_presses_launch();
}

// Started with standard error closed (`2>&-`): it registers and launches,
// and no descriptor it opened took the place of standard error.
TEST_F(UnusualStarts, StandardErrorClosed) {
    ASSERT_NO_FATAL_FAILURE(start_daemon("exec 2>&-", false));
    EXPECT_EQ(registration_calls().size(), 6u);
    EXPECT_EQ(std::filesystem::read_symlink(fmt::format("/proc/{}/fd/2", daemon_pid)), "/dev/null");
    expect_presses_launch();
}

// Started with SIGTERM ignored, as some launchers do: SIGTERM stays ignored,
// and a stop of the daemon from within (a registration refused after a
// restart of kglobalaccel) still ends its bus monitor, leaving nothing.
TEST_F(UnusualStarts, SigtermIgnored) {
    ASSERT_NO_FATAL_FAILURE(start_daemon("trap '' TERM"));
    const pid_t monitor = monitor_pid();
    ASSERT_GT(monitor, 0);
    ASSERT_EQ(::kill(daemon_pid, SIGTERM), 0);
    press(APP, "translate_ocr");
    wait_for_launches(1);
    EXPECT_EQ(launches(), std::vector<std::string>{"ocr"});
    EXPECT_TRUE(daemon_runs());

    session.stop_kglobalaccel();
    session.start_kglobalaccel({{"doRegister", {{"translate_selection", "error"}}}});
    EXPECT_EQ(wait_exit(), 1) << daemon_err();
    EXPECT_TRUE(monitor_ends_within_a_second(monitor, std::chrono::steady_clock::now()));
    EXPECT_TRUE(
        daemon_err().ends_with("Error: doRegister translate_selection\n\nCaused by:\n"
                               "    org.kde.kglobalaccel.NoSuchShortcut: registration refused\n"))
        << daemon_err();
}

}  // namespace
}  // namespace wendlow::test
