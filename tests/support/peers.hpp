// Test helpers for the real desktop peers (kglobalaccel5, the XDG desktop
// portal frontend and its KDE back-end): each started in a process group of
// its own and ended with its whole group, an X server of the test's own, and
// a clean environment that points every peer at the test's bus, display and
// folders only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/dbus.hpp"
#include "support/run.hpp"

namespace wendlow::test {

using Env = std::map<std::string, std::optional<std::string>>;

// The first of `candidates` that is an executable file; a candidate without a
// slash is looked up in PATH.
std::optional<std::filesystem::path> find_program(const std::vector<std::string>& candidates);

// Whether this run is CI's (CI=true), where every peer is installed: a peer
// that cannot start is then a failure, not a reason to skip.
bool on_ci();

// Ends the test because a peer cannot start on this machine: a skip that
// names the reason, except on CI, which has every peer, where it fails.
#define WENDLOW_PEER_UNAVAILABLE(reason)                                                   \
    do {                                                                                   \
        if (::wendlow::test::on_ci()) FAIL() << "a peer cannot start on CI: " << (reason); \
        GTEST_SKIP() << (reason);                                                          \
    } while (0)

// A program started in a process group of its own, its standard output and
// error appended to `log`, standard input /dev/null. It dies with the thread
// that started it (PR_SET_PDEATHSIG), so a killed test leaves it behind no
// longer than itself. `stop` (and the destructor) ends the whole group:
// SIGTERM, SIGKILL after a grace period, then reaps what is ours.
class GroupProcess {
public:
    // `env` is the whole environment (variables with nullopt are left out).
    // `pass_fd`, when given, becomes descriptor 3 of the child.
    GroupProcess(std::vector<std::string> argv, const Env& env, std::filesystem::path log, int pass_fd = -1);
    // The same with the environment as "NAME=value" entries.
    GroupProcess(std::vector<std::string> argv, const std::vector<std::string>& env,
                 std::filesystem::path log);
    ~GroupProcess();
    GroupProcess(const GroupProcess&) = delete;
    GroupProcess& operator=(const GroupProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& name() const { return name_; }
    const std::filesystem::path& log() const { return log_; }
    // The exit status once the leader has ended (128 + signal for a signal),
    // else nullopt. Does not reap it, so the group stays the test's to end.
    std::optional<int> exit_status() const;
    bool exited() const { return exit_status().has_value(); }
    // "exit status N" or "signal N (name)" once the leader has ended, else "running".
    std::string outcome() const;
    // Waits up to `timeout` for the leader to end.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    // The log's last `lines` lines.
    std::string log_tail(size_t lines = 20) const;
    // Ends the group now; gives the pids (with their names) of group members
    // that were still there after SIGKILL and the wait, which should be none.
    std::vector<std::string> stop();

private:
    std::string name_;
    pid_t pid_ = -1;
    std::filesystem::path log_;
    mutable std::optional<int> status_;
};

// An X server of the test's own: Xvfb on a display it picks (-displayfd).
// By default without -noreset, so it resets when its last client leaves;
// `Reset::never` keeps it as it is (keymap, settings) and never drops a
// client that is connecting while the one before it leaves.
class OwnXserver {
public:
    enum class Reset { when_idle, never };
    explicit OwnXserver(const std::filesystem::path& log, Reset reset = Reset::when_idle);
    // Why the server could not be started, or nullopt when it runs.
    const std::optional<std::string>& failure() const { return failure_; }
    // ":N".
    const std::string& display() const { return display_; }
    std::vector<std::string> stop() { return process_ ? process_->stop() : std::vector<std::string>{}; }

private:
    std::optional<std::string> failure_;
    std::string display_;
    std::unique_ptr<GroupProcess> process_;
};

// A desktop for the real peers: a folder with a fresh home, configuration,
// data, cache and runtime folder, an X server and a private bus of its own.
// Each peer started through it gets a clean environment (see peer_env). At
// destruction every process it started is ended, in the reverse order of
// their start, then the bus and the X server; any process of the group left
// over after that is a test failure.
class PeerDesktop {
public:
    PeerDesktop();
    ~PeerDesktop();
    PeerDesktop(const PeerDesktop&) = delete;
    PeerDesktop& operator=(const PeerDesktop&) = delete;

    // Why the X server could not be started, or nullopt.
    const std::optional<std::string>& x_failure() const { return x_.failure(); }
    const std::string& display() const { return x_.display(); }
    const PrivateBus& bus() const { return *bus_; }
    // Stops the bus now (its clients see it go).
    void stop_bus() { bus_->stop(); }
    const TempDir& dir() const { return dir_; }

    // The environment of a peer: PATH (with the stub folder first), LANG, the
    // test's HOME and XDG folders, the display, QT_QPA_PLATFORM=xcb, the
    // private session bus, a system bus address that leads nowhere, and
    // `extra` on top. Nothing else of this process's environment.
    Env peer_env(const Env& extra = {}) const;

    // Puts an executable shell script into the stub folder that is first on
    // every peer's PATH.
    void stub_tool(const std::string& name, const std::string& script) const;

    // Starts the peer `program` (the first of the candidate paths that is
    // installed) with `args` and `env`, and waits until it owns `bus_name`.
    // Gives nullopt when it does; the reason when the peer cannot start on
    // this machine (not installed, or it exited before owning the name).
    // Throws when it runs but does not own the name in time.
    std::optional<std::string> start_peer(const std::string& label,
                                          const std::vector<std::string>& candidates,
                                          const std::vector<std::string>& args, const Env& env,
                                          const std::string& bus_name,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(60));

    // Starts any program as a process of this desktop (ended with the others).
    GroupProcess& start(const std::string& label, const std::vector<std::string>& argv, const Env& env);

    // The process last started under `label` (throws when there is none).
    GroupProcess& process(const std::string& label);

    // Ends the process last started under `label` with its whole group (as
    // `GroupProcess::stop` does), and waits until the bus has seen `bus_name` lose its owner
    // (throws when it has not in time). A later start_peer under the same
    // label starts a new process.
    void stop_peer(const std::string& label, const std::string& bus_name);

    // Runs a short tool (xdotool, busctl…) with the peer environment and
    // `extra`, and gives its result.
    RunResult tool(const std::vector<std::string>& argv, const Env& extra = {}) const;

private:
    std::set<pid_t> children_before_;
    TempDir dir_;
    OwnXserver x_;
    std::unique_ptr<PrivateBus> bus_;
    std::vector<std::pair<std::string, std::unique_ptr<GroupProcess>>> processes_;
};

// The name on the bus of the connection that process `pid` holds, or nullopt.
std::optional<std::string> connection_of_pid(const PrivateBus& bus, pid_t pid);

// The match rules of the connection `name`, through dbus-daemon's statistics
// interface.
std::vector<std::string> match_rules_of(const PrivateBus& bus, const std::string& name);

// Lines of a file (none when it is missing), each without its line end.
std::vector<std::string> file_lines(const std::filesystem::path& path);

}  // namespace wendlow::test
