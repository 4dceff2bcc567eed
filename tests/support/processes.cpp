/*
 * Reads /proc to list processes, find the descendants of one, and end whole process trees, and
 * guards a test run so that what it starts does not outlive it. guard_processes makes this process
 * a subreaper, installs handlers for fatal signals and registers an exit hook. The handler kills
 * every descendant using only system calls and fixed static arrays; the exit hook stops each
 * child's tree with stop_tree. leftover_processes reports descendants not excused through
 * outlives_tests, and the set of excused pids is shared under a mutex.
 */
#include "support/processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace wendlow::test {

namespace {

using namespace std::chrono_literals;

// The pid, state, parent and, when asked, process group in the text of
// /proc/PID/stat ("pid (comm) S ppid pgrp …"; the command name may hold
// blanks and parentheses).
bool parse_stat(const char* text, size_t size, pid_t& pid, char& state, pid_t& ppid, pid_t* pgid = nullptr) {
    // The last ')' ends the command name, so in "42 (a) b) S 1 42" close sits after "b". State is
    // close[2] = 'S', ppid starts at close[4] = 1, and the group id after one more separator is
    // 42. At least ") S x" must follow.
    const char* close = nullptr;
    for (size_t i = 0; i < size; ++i)
        if (text[i] == ')') close = text + i;
    if (!close || close + 4 >= text + size) return false;
    pid = 0;
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p) pid = pid * 10 + (*p - '0');
    state = close[2];
    ppid = 0;
    const char* p = close + 4;
    for (; p < text + size && *p >= '0' && *p <= '9'; ++p) ppid = ppid * 10 + (*p - '0');
    if (pgid) {
        *pgid = 0;
        for (++p; p < text + size && *p >= '0' && *p <= '9'; ++p) *pgid = *pgid * 10 + (*p - '0');
    }
    // A text that does not begin with digits gives pid 0, which counts as a failure.
    return pid > 0;
}

// A whole file of /proc (nullopt when it cannot be read: the process is gone
// or not ours). Read with system calls: a vanishing process makes reads fail.
std::optional<std::string> read_proc_file(const std::string& path) {
    // Reads until end of file; a read that fails, as it can for a process that vanished meanwhile,
    // discards what was read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    if (n < 0) return std::nullopt;
    return text;
}

}  // namespace

// The "\n" prefix keeps the key from matching in the middle of a line. strtol skips the blanks
// after the 7 characters of "\nVmHWM:" and stops at " kB", so "\nVmHWM:\t  5120 kB" gives 5120.
std::optional<long> peak_memory_kb(pid_t pid) {
    auto status = read_proc_file("/proc/" + std::to_string(pid) + "/status");
    if (!status) return std::nullopt;
    size_t at = status->find("\nVmHWM:");
    if (at == std::string::npos) return std::nullopt;
    return std::strtol(status->c_str() + at + 7, nullptr, 10);
}

// The NULs that separate arguments become blanks and trailing ones are dropped. An empty command
// line, as for "5 (kworker/0:1) I 2 0", becomes the name from stat in brackets: "[kworker/0:1]".
std::optional<ProcessInfo> read_process(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    auto stat = read_proc_file(dir + "/stat");
    if (!stat) return std::nullopt;
    const std::string& text = *stat;
    ProcessInfo info;
    if (!parse_stat(text.data(), text.size(), info.pid, info.state, info.ppid, &info.pgid))
        return std::nullopt;
    std::string args = read_proc_file(dir + "/cmdline").value_or("");
    while (!args.empty() && args.back() == '\0') args.pop_back();
    for (char& c : args)
        if (c == '\0') c = ' ';
    if (args.empty()) {  // a kernel thread or a zombie: the command name
        size_t open = text.find('(');
        args.assign(1, '[');
        args.append(text, open + 1, text.rfind(')') - open - 1);
        args.push_back(']');
    }
    info.command = std::move(args);
    return info;
}

// Entries whose names are not numbers give atoi 0 and are skipped, as are processes that vanish
// before their stat is read; the table is not one atomic snapshot.
std::vector<ProcessInfo> process_table() {
    std::vector<ProcessInfo> out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    while (dirent* e = ::readdir(proc)) {
        pid_t pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        if (auto info = read_process(pid)) out.push_back(std::move(*info));
    }
    ::closedir(proc);
    return out;
}

namespace {

// Every process below `root` in `table`, zombies included.
std::vector<ProcessInfo> tree_below(const std::vector<ProcessInfo>& table, pid_t root) {
    // Indexes the table by parent, then walks depth first with an explicit stack; the root itself
    // is not in the result.
    std::multimap<pid_t, const ProcessInfo*> children;
    for (const auto& p : table) children.emplace(p.ppid, &p);
    std::vector<ProcessInfo> out;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        pid_t parent = todo.back();
        todo.pop_back();
        auto [begin, end] = children.equal_range(parent);
        for (auto it = begin; it != end; ++it) {
            out.push_back(*it->second);
            todo.push_back(it->second->pid);
        }
    }
    return out;
}

bool is_gone(pid_t pid) {
    auto info = read_process(pid);
    return !info || info->state == 'Z' || info->state == 'X';
}

// Reaps `pid` when it is an ended child of this process; true when it is no
// longer running (reaped here, or gone).
bool reap_if_ended(pid_t pid) {
    int status;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    // ECHILD means the pid is not an unreaped child of this process, so /proc decides; another
    // parent's zombie counts as ended.
    return r < 0 && errno == ECHILD && is_gone(pid);
}

// Filled by outlives_tests, read by leftover_processes, possibly from different threads.
std::mutex allowed_mutex;
std::set<pid_t> allowed;

// ---- what a fatal signal does (async-signal-safe: system calls only) -------

constexpr int MAX_PROCESSES = 16384;
// Static, so the signal handler allocates nothing; processes beyond MAX_PROCESSES are left out of
// the scan.
pid_t signal_pids[MAX_PROCESSES];
pid_t signal_ppids[MAX_PROCESSES];
pid_t signal_tree[MAX_PROCESSES];

// The record layout that getdents64 fills in; d_reclen gives the distance to the next record.
struct LinuxDirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

// Uses raw getdents64 into a stack buffer instead of readdir, and builds each path by hand:
// "/proc/", the name (at most 44 characters), then "/stat" with its NUL (6 bytes). Only the first
// 1024 bytes of stat are read, which is enough for pid, state and ppid.
int scan_processes_for_signal() {
    int count = 0;
    int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return 0;
    char entries[8192];
    for (;;) {
        long n = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            auto* e = reinterpret_cast<LinuxDirent64*>(entries + off);
            off += e->d_reclen;
            // Once the arrays are full, entries are still stepped over so the loop reaches the end
            // of the directory.
            if (e->d_name[0] < '0' || e->d_name[0] > '9' || count == MAX_PROCESSES) continue;
            char path[64] = "/proc/";
            size_t len = 6;
            for (const char* c = e->d_name; *c && len < 50; ++c) path[len++] = *c;
            std::memcpy(path + len, "/stat", 6);
            int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            char text[1024];
            ssize_t got = ::read(fd, text, sizeof text);
            ::close(fd);
            pid_t pid, ppid;
            char state;
            if (got > 0 && parse_stat(text, static_cast<size_t>(got), pid, state, ppid)) {
                signal_pids[count] = pid;
                signal_ppids[count] = ppid;
                ++count;
            }
        }
    }
    ::close(dir);
    return count;
}

// signal_tree grows while it is walked: each entry's children are appended, giving every
// descendant breadth first. Entry 0 is this process and is not killed. The disposition is then
// reset and the signal raised again, so the process still ends by the signal it received.
void kill_descendants_on_signal(int sig) {
    int count = scan_processes_for_signal();
    int tree = 0;
    signal_tree[tree++] = ::getpid();
    for (int done = 0; done < tree; ++done)
        for (int i = 0; i < count && tree < MAX_PROCESSES; ++i)
            if (signal_ppids[i] == signal_tree[done]) signal_tree[tree++] = signal_pids[i];
    for (int i = 1; i < tree; ++i) ::kill(signal_tree[i], SIGKILL);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// descendants() leaves zombies out, so only running children get stop_tree with 1 s of grace; the
// final loop reaps without blocking.
void end_everything_at_exit() {
    for (const auto& p : descendants(::getpid()))
        if (p.ppid == ::getpid()) stop_tree(p.pid, 1s);
    // Orphans that ended meanwhile.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

}  // namespace

// The same tree without zombies ('Z') and dead ('X') entries.
std::vector<ProcessInfo> descendants(pid_t root) {
    std::vector<ProcessInfo> out;
    for (auto& p : tree_below(process_table(), root))
        if (p.state != 'Z' && p.state != 'X') out.push_back(std::move(p));
    return out;
}

// Direct children only, zombies included.
std::vector<ProcessInfo> children(pid_t parent) {
    std::vector<ProcessInfo> out;
    for (auto& p : process_table())
        if (p.ppid == parent) out.push_back(std::move(p));
    return out;
}

// Compares whole entries, so "X=1" does not match "X=10". Processes whose environ cannot be read,
// such as other users', are skipped.
std::vector<ProcessInfo> processes_with_environment(const std::string& entry) {
    std::vector<ProcessInfo> out;
    for (auto& p : process_table()) {
        if (p.state == 'Z' || p.state == 'X') continue;
        auto env = read_proc_file("/proc/" + std::to_string(p.pid) + "/environ");
        if (!env) continue;
        for (size_t start = 0; start < env->size();) {
            size_t end = env->find('\0', start);
            if (end == std::string::npos) end = env->size();
            if (env->compare(start, end - start, entry) == 0) {
                out.push_back(std::move(p));
                break;
            }
            start = end + 1;
        }
    }
    return out;
}

// SIGSTOP first, so no member can fork faster than the scans find it. Scans repeat until one adds
// no pid, and then all get SIGKILL, which also ends stopped processes. The root is not waited for
// here; the others are reaped or seen gone for up to 10 s.
void kill_tree(pid_t root) {
    if (root <= 0) return;
    // Stop the whole tree, as long as the tree still grows, then kill it.
    std::set<pid_t> tree{root};
    ::kill(root, SIGSTOP);
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& p : tree_below(process_table(), root))
            if (tree.insert(p.pid).second) {
                ::kill(p.pid, SIGSTOP);
                grew = true;
            }
    }
    for (pid_t pid : tree) ::kill(pid, SIGKILL);
    tree.erase(root);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!tree.empty() && std::chrono::steady_clock::now() < deadline) {
        std::erase_if(tree, reap_if_ended);
        if (!tree.empty()) std::this_thread::sleep_for(5ms);
    }
}

// Sends SIGTERM to the root and its tree, and while the root is still unreaped, to what the tree
// starts meanwhile. Whatever still runs after `grace` is handed to kill_tree together with its
// subtree, then waited for up to 10 s.
void stop_tree(pid_t root, std::chrono::milliseconds grace) {
    if (root <= 0) return;
    std::set<pid_t> running;
    auto terminate_new = [&] {
        if (running.insert(root).second) ::kill(root, SIGTERM);
        for (const auto& p : tree_below(process_table(), root))
            if (running.insert(p.pid).second) ::kill(p.pid, SIGTERM);
    };
    terminate_new();
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (!running.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
        if (running.contains(root)) terminate_new();  // what the tree started meanwhile
        std::erase_if(running, reap_if_ended);
    }
    if (running.empty()) return;
    for (pid_t pid : running) kill_tree(pid);
    auto reap_deadline = std::chrono::steady_clock::now() + 10s;
    while (!running.empty() && std::chrono::steady_clock::now() < reap_deadline) {
        std::erase_if(running, reap_if_ended);
        if (!running.empty()) std::this_thread::sleep_for(5ms);
    }
}

void guard_processes() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    struct sigaction action {};
    action.sa_handler = kill_descendants_on_signal;
    sigemptyset(&action.sa_mask);
    // SA_RESETHAND makes the handler run once; a second such signal takes its default action at
    // once.
    action.sa_flags = SA_RESETHAND;
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL})
        ::sigaction(sig, &action, nullptr);
    // Runs only on normal exit; the signals above take the handler path instead.
    std::atexit(end_everything_at_exit);
}

// The pid and whatever is below it at each check are excused by leftover_processes.
void outlives_tests(pid_t pid) {
    std::lock_guard lock(allowed_mutex);
    allowed.insert(pid);
}

// Each round takes a fresh table and recomputes the excused trees. Zombie children of this process
// are reaped without blocking and not reported; other zombies are ignored. With a grace of 0 the
// function makes exactly one pass.
std::vector<ProcessInfo> leftover_processes(std::chrono::milliseconds grace) {
    const pid_t self = ::getpid();
    auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
        auto table = process_table();
        std::set<pid_t> excused;
        {
            std::lock_guard lock(allowed_mutex);
            for (pid_t pid : allowed) {
                excused.insert(pid);
                for (const auto& p : tree_below(table, pid)) excused.insert(p.pid);
            }
        }
        std::vector<ProcessInfo> left;
        for (auto& p : tree_below(table, self)) {
            if (excused.contains(p.pid)) continue;
            if (p.state == 'Z') {
                if (p.ppid == self) ::waitpid(p.pid, nullptr, WNOHANG);
            } else if (p.state != 'X') {
                left.push_back(std::move(p));
            }
        }
        if (left.empty() || std::chrono::steady_clock::now() >= deadline) return left;
        std::this_thread::sleep_for(20ms);
    }
}

}  // namespace wendlow::test
