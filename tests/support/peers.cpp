/*
 * Starts programs each in a process group of its own, with output appended to a log, and ends them
 * with their whole group; on top of that it builds a desktop of an Xvfb server, a private bus and
 * a temporary folder for the real peers, and queries dbus-daemon about connections. PeerDesktop
 * owns a TempDir, an OwnXserver and a PrivateBus, and keeps every GroupProcess it starts in
 * processes_, in start order, for its destructor to end in reverse. GroupProcess::exit_status
 * never reaps the group leader, so its pid keeps naming the group until stop has signalled every
 * member. The process table from processes.hpp is used to find group members and this process's
 * children.
 */
#include "support/peers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/processes.hpp"

// Only `tool` uses this, to walk the current environment and blank every variable the peer
// environment does not set.
extern char** environ;

namespace wendlow::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A regular file that the real user may execute; the error_code overloads make a missing or
// unreadable path plain false instead of throwing.
bool is_executable_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// Scans the whole process table, zombies included; PeerDesktop snapshots this at construction so
// that its destructor only sweeps children it acquired later.
std::set<pid_t> children_of_self() {
    std::set<pid_t> out;
    for (const auto& p : process_table())
        if (p.ppid == ::getpid()) out.insert(p.pid);
    return out;
}

// Gives "PID (command line)", with "?" when the process was gone before /proc could be read.
std::string describe(pid_t pid) {
    auto info = read_process(pid);
    return std::to_string(pid) + " (" + (info ? info->command : "?") + ")";
}

// The members of process group `pgid` that still run (a zombie has ended).
std::vector<pid_t> running_group_members(pid_t pgid) {
    std::vector<pid_t> out;
    for (const auto& p : process_table())
        if (p.pgid == pgid && p.state != 'Z') out.push_back(p.pid);
    return out;
}

}  // namespace

// Candidates are tried in order. One with a slash is checked as it stands and never searched for
// in PATH; one without is tried in each PATH folder in turn, empty PATH entries skipped. For
// {"Xvfb", "/usr/bin/Xvfb"}, the first executable "Xvfb" found along PATH wins, and
// "/usr/bin/Xvfb" is only the fallback.
std::optional<fs::path> find_program(const std::vector<std::string>& candidates) {
    for (const auto& c : candidates) {
        if (c.find('/') != std::string::npos) {
            if (is_executable_file(c)) return fs::path(c);
            continue;
        }
        const char* path = std::getenv("PATH");
        std::istringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
        for (std::string dir; std::getline(dirs, dir, ':');)
            if (!dir.empty() && is_executable_file(fs::path(dir) / c)) return fs::path(dir) / c;
    }
    return std::nullopt;
}

// Only the exact value "true" counts; "1", "yes" or "TRUE" do not.
bool on_ci() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

// execve is given args[0] as it stands, without any PATH search, so argv[0] must be a path to the
// program. The constructor returns only once the child has exec'd or has failed to. If exec fails,
// it throws after the child has been stopped and reaped.
GroupProcess::GroupProcess(std::vector<std::string> argv, const Env& env, fs::path log, int pass_fd)
    : log_(std::move(log)) {
    if (argv.empty()) throw std::invalid_argument("GroupProcess: no program");
    name_ = fs::path(argv[0]).filename().string();
    // Everything the child needs is made before the fork: after it, only
    // async-signal-safe calls.
    std::vector<std::string> env_strings;
    // Map order fixes the order of the entries; nullopt values never reach the child.
    for (const auto& [k, v] : env)
        if (v) env_strings.push_back(k + "=" + *v);
    // These hold pointers into env_strings and argv, so neither vector may change between here and
    // execve.
    std::vector<char*> envp, args;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);
    // Appending means that a restarted program with the same log keeps the earlier output above;
    // the 0600 mode only applies when the file is created.
    int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out < 0) throw std::runtime_error("cannot open " + log_.string() + ": " + std::strerror(errno));
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The status pipe is close-on-exec: a successful execve closes the child's write end, and the
    // parent reads end of file. A failed one writes errno into it first.
    int status_pipe[2];
    if (null < 0 || ::pipe2(status_pipe, O_CLOEXEC)) {
        ::close(out);
        if (null >= 0) ::close(null);
        throw std::runtime_error("cannot prepare " + name_);
    }
    // Taken before the fork so the child can tell whether this process died before
    // PR_SET_PDEATHSIG was in place.
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        ::close(out);
        ::close(null);
        ::close(status_pipe[0]);
        ::close(status_pipe[1]);
        throw std::runtime_error("cannot fork for " + name_ + ": " + std::strerror(err));
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died before the prctl would never send the death signal, so the child
        // gives up here instead of running unowned.
        if (::getppid() != parent) ::_exit(127);
        // Default signal handling in the child, whatever the test runner set.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(null, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        // When pass_fd is already 3, dup2 would do nothing and leave close-on-exec set, so the
        // flag is cleared by hand; otherwise dup2 makes a descriptor 3 without the flag.
        if (pass_fd >= 0) {
            if (pass_fd == 3) {
                int flags = ::fcntl(3, F_GETFD);
                ::fcntl(3, F_SETFD, flags & ~FD_CLOEXEC);
            } else if (::dup2(pass_fd, 3) < 0) {
                ::_exit(127);
            }
        }
        ::execve(args[0], args.data(), envp.data());
        // _exit rather than exit, so the forked copy runs none of the parent's atexit handlers and
        // flushes none of its stdio buffers.
        int err = errno;
        (void)!::write(status_pipe[1], &err, sizeof err);
        ::_exit(127);
    }
    ::setpgid(pid, pid);  // also here, so the group exists whichever runs first
    ::close(out);
    ::close(null);
    ::close(status_pipe[1]);
    // A full errno value means exec failed; zero bytes mean exec succeeded, or the child ended
    // without writing. The read is retried on EINTR.
    int err = 0;
    ssize_t n;
    while ((n = ::read(status_pipe[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    ::close(status_pipe[0]);
    // Set before stop so that stop can end and reap the child whose exec failed; the destructor
    // will not run for a constructor that throws.
    pid_ = pid;
    if (n == sizeof err) {
        stop();
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(err));
    }
}

namespace {

// Splits at the first '=', so "A=b=c" gives A = "b=c". Entries without '=' are dropped, and a
// later duplicate replaces an earlier one.
Env as_env(const std::vector<std::string>& entries) {
    Env env;
    for (const auto& e : entries) {
        auto eq = e.find('=');
        if (eq != std::string::npos) env[e.substr(0, eq)] = e.substr(eq + 1);
    }
    return env;
}

}  // namespace

// Without a descriptor to pass, so pass_fd stays -1.
GroupProcess::GroupProcess(std::vector<std::string> argv, const std::vector<std::string>& env, fs::path log)
    : GroupProcess(std::move(argv), as_env(env), std::move(log)) {}

// Decodes exit_status's encoding: 143 gives "signal 15 (Terminated)", 0 gives "exit status 0".
std::string GroupProcess::outcome() const {
    auto status = exit_status();
    if (!status) return "running";
    if (*status < 128) return "exit status " + std::to_string(*status);
    return "signal " + std::to_string(*status - 128) + " (" + ::strsignal(*status - 128) + ")";
}

// A destructor cannot throw, so survivors of the group become non-fatal test failures.
GroupProcess::~GroupProcess() {
    auto left = stop();
    for (const auto& l : left) ADD_FAILURE() << name_ << " left a process behind: " << l;
}

// The result is cached in the mutable status_. Later calls then skip waitid, and the status stays
// known after stop has set pid_ to -1. When the leader has not changed state, WNOHANG leaves info
// zeroed, hence the si_pid check. A signal death, dumped or not, becomes 128 + signal.
std::optional<int> GroupProcess::exit_status() const {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    siginfo_t info{};
    // WNOWAIT: the leader stays a zombie, so its pid (the group's id) cannot
    // be reused before `stop` has ended the group.
    if (::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid_)
        return std::nullopt;
    status_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    return status_;
}

// Polls every 10 ms, so the wait may run up to one sleep past the timeout; it reaps nothing.
std::optional<int> GroupProcess::wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto s = exit_status()) return s;
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

// Reads the whole log and keeps the last `lines` lines, each ending in "\n"; a shorter log is
// given whole, a missing one as an empty string.
std::string GroupProcess::log_tail(size_t lines) const {
    auto all = file_lines(log_);
    std::string out;
    for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += all[i] + "\n";
    return out;
}

// Calling stop a second time does nothing, because pid_ is -1 after the first call. First SIGTERM
// to the group and up to 3 s for the leader. Then SIGKILL to the group whatever happened, for
// members that ignored SIGTERM, and a blocking reap of the leader. Last, up to 5 s of sweeping for
// members that outlived it.
std::vector<std::string> GroupProcess::stop() {
    std::vector<std::string> left;
    if (pid_ <= 0) return left;
    const pid_t group = pid_;
    ::kill(-group, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (!exit_status() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // The leader is a zombie or still running; either way its pid names the
    // group until it is reaped, so this reaches only the group's members.
    ::kill(-group, SIGKILL);
    // Reaping the leader only after the group signals keeps its pid from being reused while it
    // still names the group.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    // Members that outlived the leader: ours to reap when they are our
    // children (the test is a subreaper), else init's. Wait until none runs.
    deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        // Reaps only group members that are this process's children; others are reaped by their
        // own parent or by init.
        while (::waitpid(-group, nullptr, WNOHANG) > 0) {
        }
        auto members = running_group_members(group);
        if (members.empty()) break;
        if (std::chrono::steady_clock::now() > deadline) {
            for (pid_t m : members) left.push_back(describe(m));
            break;
        }
        ::kill(-group, SIGKILL);
        std::this_thread::sleep_for(10ms);
    }
    return left;
}

// A missing Xvfb is a failure_ rather than an exception, so callers can skip. Xvfb gets the pipe's
// write end as descriptor 3 and "-displayfd 3", and only PATH in its environment.
OwnXserver::OwnXserver(const fs::path& log, Reset reset) {
    auto xvfb = find_program({"Xvfb", "/usr/bin/Xvfb"});
    if (!xvfb) {
        failure_ = "Xvfb is not installed (package xvfb)";
        return;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    Env env{{"PATH", "/usr/bin:/bin"}};
    // If GroupProcess throws (exec failed), both pipe ends are closed before the exception goes
    // on.
    try {
        std::vector<std::string> args{xvfb->string(), "-displayfd", "3",  "-screen", "0",
                                      "1280x800x24",  "-nolisten",  "tcp"};
        if (reset == Reset::never) args.push_back("-noreset");
        process_ = std::make_unique<GroupProcess>(args, env, log, fds[1]);
    } catch (...) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw;
    }
    ::close(fds[1]);
    // Xvfb writes the display number once it accepts clients.
    auto number = read_first_line(fds[0], 30s);
    ::close(fds[0]);
    // The parent's write end is closed above, so an Xvfb that exits without writing ends the read
    // early. If Xvfb exited, the reason becomes failure_; if it is still silent after 30 s, that
    // throws. Status and log tail are taken before stop ends the group.
    if (!number || number->empty()) {
        auto status = process_->exit_status();
        auto tail = process_->log_tail();
        process_->stop();
        process_.reset();
        if (!status) throw std::runtime_error("Xvfb gave no display number in time:\n" + tail);
        failure_ = "Xvfb exited with status " + std::to_string(*status) + " at start:\n" + tail;
        return;
    }
    // A first line of "1" gives ":1".
    display_ = ":" + *number;
}

// Members are built in declaration order: the children snapshot first, then dir_, which x_ already
// uses for its log. An X server that fails does not stop the bus from being made; x_failure
// reports it.
PeerDesktop::PeerDesktop() : children_before_(children_of_self()), x_(dir_ / "xvfb.log") {
    // Processes orphaned inside the test (a peer's own children) come back
    // to this process, which reaps them when it ends their group.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // The folders that peer_env points HOME, the XDG variables and PATH's stub entry at.
    for (const char* d : {"home", "home/.config", "home/.local/share", "home/.cache", "runtime", "stubs"})
        fs::create_directories(dir_ / d);
    fs::permissions(dir_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    bus_ = std::make_unique<PrivateBus>();
}

// The peers are ended first, while the bus and the X server they use are still there. A child that
// is already a zombie is only reaped. One that still runs is reported and killed, and the blocking
// waitpid after SIGKILL reaps it.
PeerDesktop::~PeerDesktop() {
    std::vector<std::string> left;
    // The reverse order of their start: the daemon before the peers it talks
    // to, the portal frontend before its back-end.
    for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) {
        for (auto& l : it->second->stop()) left.push_back(it->first + ": " + l);
        it->second.reset();
    }
    processes_.clear();
    bus_.reset();
    for (auto& l : x_.stop()) left.push_back("Xvfb: " + l);
    // Processes that left their group (Qt's detached starts call setsid) come
    // to this process when their parent ends: one that has finished is only
    // reaped, one still running is left over, and ended here.
    for (pid_t pid : children_of_self()) {
        if (children_before_.contains(pid)) continue;
        if (auto info = read_process(pid); info && info->state != 'Z') left.push_back(describe(pid));
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    for (const auto& l : left) ADD_FAILURE() << "process left behind: " << l;
}

// Starts from nothing, so no variable of this process leaks in. An empty PATH or LANG counts as
// unset. `extra` replaces entries, and since GroupProcess skips nullopt values, {"DISPLAY",
// nullopt} removes the display from the peer.
Env PeerDesktop::peer_env(const Env& extra) const {
    const char* path = std::getenv("PATH");
    const char* lang = std::getenv("LANG");
    Env env{
        {"PATH", (dir_ / "stubs").string() + ":" + (path && *path ? path : "/usr/local/bin:/usr/bin:/bin")},
        {"LANG", lang && *lang ? lang : "C.UTF-8"},
        {"HOME", (dir_ / "home").string()},
        {"XDG_CONFIG_HOME", (dir_ / "home/.config").string()},
        {"XDG_DATA_HOME", (dir_ / "home/.local/share").string()},
        {"XDG_CACHE_HOME", (dir_ / "home/.cache").string()},
        {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
        {"DISPLAY", x_.display()},
        {"QT_QPA_PLATFORM", "xcb"},
        {"DBUS_SESSION_BUS_ADDRESS", bus_->address()},
        // Peers that look at the system bus (the portal frontend does, for
        // RealtimeKit and others) find none rather than the machine's.
        {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_ / "no-system-bus").string()},
    };
    for (const auto& [k, v] : extra) env[k] = v;
    return env;
}

// The script is written after a "#!/bin/sh" line and made rwx for the owner only.
void PeerDesktop::stub_tool(const std::string& name, const std::string& script) const {
    auto path = dir_ / "stubs" / name;
    write_file(path, "#!/bin/sh\n" + script);
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
}

// Two kinds of failure are kept apart: not installed, or exited before owning the name, come back
// as a reason to skip, while a peer that stays up without the name throws. The exit check comes
// before the deadline check, so a peer that exits late still counts as unavailable. A peer that
// exited stays in processes_ for the destructor. Candidates {"a", "/usr/bin/a"} give "looked for
// a, /usr/bin/a".
std::optional<std::string> PeerDesktop::start_peer(const std::string& label,
                                                   const std::vector<std::string>& candidates,
                                                   const std::vector<std::string>& args, const Env& env,
                                                   const std::string& bus_name,
                                                   std::chrono::milliseconds timeout) {
    auto program = find_program(candidates);
    if (!program) {
        std::string where;
        for (const auto& c : candidates) where += (where.empty() ? "" : ", ") + c;
        return label + " is not installed (looked for " + where + ")";
    }
    std::vector<std::string> argv{program->string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto& p = start(label, argv, env);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!bus_->name_has_owner(bus_name)) {
        if (auto status = p.exit_status())
            return label + " (" + program->string() + ") exited with status " + std::to_string(*status) +
                   " before owning " + bus_name + "; its output:\n" + p.log_tail();
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error(label + " (" + program->string() + ") runs but did not own " + bus_name +
                                     " in time; its output:\n" + p.log_tail());
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

// The log is LABEL.log in the desktop folder, appended to, so a restart under the same label adds
// to the same log. The reference stays valid while the entry exists, since the GroupProcess lives
// on the heap even when the vector grows.
GroupProcess& PeerDesktop::start(const std::string& label, const std::vector<std::string>& argv,
                                 const Env& env) {
    auto log = dir_ / (label + ".log");
    processes_.emplace_back(label, std::make_unique<GroupProcess>(argv, env, log));
    return *processes_.back().second;
}

// Searched from the back, so the latest start under a repeated label wins.
GroupProcess& PeerDesktop::process(const std::string& label) {
    for (auto it = processes_.rbegin(); it != processes_.rend(); ++it)
        if (it->first == label) return *it->second;
    throw std::runtime_error("no process " + label);
}

// std::next(it).base() is the forward iterator of the element `it` points at. Erasing destroys the
// GroupProcess, whose own stop then does nothing. Survivors are reported as test failures, but a
// bus name that keeps its owner for 30 s throws.
void PeerDesktop::stop_peer(const std::string& label, const std::string& bus_name) {
    for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) {
        if (it->first != label) continue;
        for (const auto& l : it->second->stop()) ADD_FAILURE() << label << " left a process behind: " << l;
        processes_.erase(std::next(it).base());
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (bus_->name_has_owner(bus_name)) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error(bus_name + " kept its owner after " + label + " ended");
            std::this_thread::sleep_for(10ms);
        }
        return;
    }
    throw std::runtime_error("no process " + label);
}

// Every current variable is first set to nullopt and then overlaid with the peer environment, so
// the tool sees only the peer environment. argv must not be empty; argv[0] is the program.
RunResult PeerDesktop::tool(const std::vector<std::string>& argv, const Env& extra) const {
    RunOptions opts;
    // run() puts opts.env on top of this process's environment: clear what
    // the peer environment does not name.
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        if (auto eq = kv.find('='); eq != std::string::npos) opts.env[kv.substr(0, eq)] = std::nullopt;
    }
    for (const auto& [k, v] : peer_env(extra)) opts.env[k] = v;
    opts.timeout_seconds = 60;
    return run(argv[0], argv, opts);
}

// Opens a fresh connection for each call and asks dbus-daemon for the pid of every unique (":")
// name in turn, giving the first that matches. The helper's own connection is among them, with
// this process's pid.
std::optional<std::string> connection_of_pid(const PrivateBus& bus, pid_t pid) {
    auto connection = sdbus::createSessionBusConnectionWithAddress(bus.address());
    auto proxy = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    std::vector<std::string> names;
    proxy->callMethod("ListNames").onInterface("org.freedesktop.DBus").storeResultsTo(names);
    for (const auto& name : names) {
        if (!name.starts_with(':')) continue;
        try {
            uint32_t owner = 0;
            proxy->callMethod("GetConnectionUnixProcessID")
                .onInterface("org.freedesktop.DBus")
                .withArguments(name)
                .storeResultsTo(owner);
            if (static_cast<pid_t>(owner) == pid) return name;
        } catch (const sdbus::Error&) {
            // The connection left meanwhile.
        }
    }
    return std::nullopt;
}

// dbus-daemon answers with every connection's rules keyed by name; a name that is not a key gives
// an empty list. Errors from the call, such as the interface being unavailable, are passed on as
// sdbus::Error.
std::vector<std::string> match_rules_of(const PrivateBus& bus, const std::string& name) {
    auto connection = sdbus::createSessionBusConnectionWithAddress(bus.address());
    auto proxy = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    std::map<std::string, std::vector<std::string>> rules;
    proxy->callMethod("GetAllMatchRules")
        .onInterface("org.freedesktop.DBus.Debug.Stats")
        .storeResultsTo(rules);
    auto it = rules.find(name);
    return it == rules.end() ? std::vector<std::string>{} : it->second;
}

// A missing file fails to open and gives no lines; a last line without a line end is still
// included, and a trailing '\r' is cut so CRLF files read the same.
std::vector<std::string> file_lines(const fs::path& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
    }
    return out;
}

}  // namespace wendlow::test
