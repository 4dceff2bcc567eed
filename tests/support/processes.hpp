// The processes a test program has started: reading them from /proc, ending
// whole trees of them, and the guard that lets none outlive its test (the
// program reaps every orphan among its descendants and checks after each test).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace wendlow::test {

struct ProcessInfo {
    pid_t pid = -1;
    pid_t ppid = -1;
    pid_t pgid = -1;
    char state = '?';     // as in /proc/PID/stat: R, S, D, T, Z…
    std::string command;  // the command line, arguments separated by blanks
};

// `pid` as /proc shows it now, or nullopt once it is gone; never throws.
std::optional<ProcessInfo> read_process(pid_t pid);
// The most memory `pid` has held at once so far (VmHWM of /proc/PID/status),
// in KiB; nullopt once it is gone.
std::optional<long> peak_memory_kb(pid_t pid);
// Every process in /proc, zombies included.
std::vector<ProcessInfo> process_table();

// The running processes that descend from `root` (not `root` itself).
std::vector<ProcessInfo> descendants(pid_t root);

// The children of `parent`, also those that have ended and wait to be reaped
// (state 'Z').
std::vector<ProcessInfo> children(pid_t parent);

// The running processes (of any parent) whose environment holds `entry`
// ("NAME=value"), such as the services a bus has started.
std::vector<ProcessInfo> processes_with_environment(const std::string& entry);

// Kills `root` and everything that descends from it with SIGKILL (stopped
// first, so that none of them can start another one meanwhile). Reaps the
// descendants that are this process's children by now, but not `root`: its
// owner waits for it.
void kill_tree(pid_t root);

// Ends `root` and its descendants: SIGTERM to all of them, SIGKILL to what
// is left after `grace`, and reaps `root` and every one of them that is a
// child of this process.
void stop_tree(pid_t root, std::chrono::milliseconds grace = std::chrono::seconds(3));

// Makes this process the reaper of its orphaned descendants (so that no
// process it starts can leave it by losing its parent) and lets a fatal
// signal kill all its descendants before it ends this process. Called by the
// test programs' main before any test runs.
void guard_processes();

// Lets `pid` and its descendants outlive single tests (an X server shared by
// the whole program); they are ended when the program exits.
void outlives_tests(pid_t pid);

// The descendants still running that are not allowed to outlive a test,
// after giving them up to `grace` to end; reaps the orphans that ended.
std::vector<ProcessInfo> leftover_processes(std::chrono::milliseconds grace);

}  // namespace wendlow::test
