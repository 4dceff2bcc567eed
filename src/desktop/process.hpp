// Child processes: start a program with an argument list (never through a
// shell), choose what each of its standard streams is, wait for it or kill it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace wendlow::desktop {

// The most that is read of one captured stream of a child: 10 MiB, the same
// as an HTTP reply body. A child that writes more is killed.
inline constexpr std::size_t CHILD_OUTPUT_LIMIT = 10 * 1024 * 1024;

// "10 MiB", "64 KiB" or "100 bytes": a size as the limit messages show it.
std::string describe_size(std::size_t bytes);

// The time a desktop tool that no person interacts with has from its start to
// its end: each selection reader, and wl-copy taking the text and exiting.
inline constexpr std::chrono::milliseconds TOOL_TIME_LIMIT{2000};

// "2 s" or "500 ms": a time limit as the limit messages show it.
std::string describe_duration(std::chrono::milliseconds limit);

// An owned file descriptor, closed at destruction.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives up ownership: the caller closes the descriptor.
    int release();
    // Closes the descriptor now (a no-op when there is none).
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// What one standard stream of the child is connected to.
enum class Stream {
    inherit,  // the same stream as this process
    null,     // /dev/null
    pipe,     // a pipe whose other end the Child hands out
    capture,  // like pipe; `run` reads it (or, for stdin, writes the input) itself
};

// How a child ended.
struct ExitStatus {
    int code = 0;    // the exit status when the child exited normally
    int signal = 0;  // the terminating signal, or 0 when it exited
    bool exited() const { return signal == 0; }
    bool success() const { return signal == 0 && code == 0; }
    // "exit status: 1" or "signal: 9 (SIGKILL)".
    std::string describe() const;
};

struct SpawnOptions {
    Stream in = Stream::inherit;
    Stream out = Stream::inherit;
    Stream err = Stream::inherit;
    // The child's whole environment ("NAME=value" entries); absent: this process's.
    std::optional<std::vector<std::string>> env;
    // The most time the child has from its start to its end. Such a child
    // runs in a process group of its own (a terminal's interrupt key does not
    // reach it; its deadline ends it). When a blocking call on it (`wait`,
    // `write_input`, `communicate`) reaches the deadline before the child has
    // ended, that whole group is killed (SIGKILL), the child is reaped, and
    // the call fails with "{tool} did not finish within {limit}", {tool}
    // being the program's file name and {limit} as describe_duration gives
    // it, e.g. "wl-copy did not finish within 2 s". What the child started
    // and left running after it ended in time is never touched.
    std::optional<std::chrono::milliseconds> time_limit;
    // When nonzero: the signal the child gets once the thread that called
    // `spawn` ends, and so also once this process ends in any way (killed,
    // crashed). A child whose starter process is gone before that signal
    // is armed exits at once without running the program. Such a child
    // starts with every signal at its default action, whatever this process
    // ignores, and with none blocked.
    int parent_death_signal = 0;
};

// A started child. Movable; `wait`, `try_wait` and `kill` may be called from
// any thread, also at the same time on one Child (a kill never reaches a pid
// that was already reaped and reused). Destroying a Child closes its pipe
// ends but neither waits for nor kills the process, whatever its time limit.
class Child {
public:
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    ~Child();

    pid_t pid() const;
    // The program as `spawn` was given it.
    const std::string& program() const;

    // This process's ends of the pipes (-1 for a stream that is not a pipe).
    int stdin_fd() const;
    int stdout_fd() const;
    int stderr_fd() const;
    // Takes a pipe end out of the Child; the returned Fd owns it.
    Fd take_stdin();
    Fd take_stdout();
    Fd take_stderr();
    // Closes the stdin pipe so the child sees end of input.
    void close_stdin();

    // Waits for the child to end (closing the stdin pipe first) and reaps it.
    // Later calls return the same status. With a time limit, waits until the
    // deadline at most (see SpawnOptions::time_limit).
    Result<ExitStatus> wait();
    // The status when the child has ended (reaping it), else nullopt.
    Result<std::optional<ExitStatus>> try_wait();
    // Sends `sig` unless the child has already been reaped.
    Status kill(int sig = SIGKILL);

    // Writes all of `data` to the stdin pipe (blocking, until the deadline at
    // most), leaving the pipe open. A write failure is the system error alone
    // (EPIPE when the child closed its input; no SIGPIPE is raised), and the
    // child is then left as it is; no stdin pipe fails with EBADF.
    Status write_input(std::string_view data);

    // Milliseconds left until the deadline, as poll() takes a timeout: -1
    // without a time limit, 0 once the deadline has passed.
    int poll_timeout() const;
    // Ends a child whose deadline has passed, as the blocking calls do: kills
    // its process group (without a time limit: the child alone) unless it was
    // reaped, reaps it, and gives the error "{tool} did not finish within {limit}".
    Error time_out();
    // Whether the child was ended by its deadline.
    bool timed_out() const;

private:
    struct State;
    // Waits without a time limit and reaps.
    Result<ExitStatus> reap();
    explicit Child(std::unique_ptr<State> state);
    friend Result<Child> spawn(const std::string&, const std::vector<std::string>&, SpawnOptions);
    std::unique_ptr<State> state_;
};

// Starts `program` (looked up in PATH when it has no slash) with the
// arguments `args` (argv[0] is `program`). A start failure (no such program,
// not executable…) is the system's error, as posix_spawnp reports it, with
// or without a parent-death signal. `Stream::capture` behaves as
// `Stream::pipe` here.
Result<Child> spawn(const std::string& program, const std::vector<std::string>& args, SpawnOptions opts = {});

struct RunOptions {
    // Written to the child's stdin, which is then closed. When absent, stdin is `in`.
    std::optional<std::string> input;
    Stream in = Stream::null;
    Stream out = Stream::capture;
    Stream err = Stream::capture;
    std::optional<std::vector<std::string>> env;
    // The most read of each captured stream (see `communicate`).
    std::size_t output_limit = CHILD_OUTPUT_LIMIT;
    // The child's time limit (see SpawnOptions::time_limit).
    std::optional<std::chrono::milliseconds> time_limit;
};

struct Output {
    ExitStatus status;
    std::string out;  // raw bytes of stdout (empty unless captured)
    std::string err;  // raw bytes of stderr (empty unless captured)
};

// Runs `program` to its end, feeding `input` and collecting captured output
// at the same time (no deadlock on large amounts either way). A child that
// stops reading its input early is not an error. A start failure is spawn's;
// every other failure is communicate's.
Result<Output> run(const std::string& program, const std::vector<std::string>& args, RunOptions opts = {});

// Feeds `input` to the child's stdin pipe (then closes it; a missing pipe is
// closed at once), reads its stdout and stderr pipes to their end at the same
// time, then waits for it. Pipes already taken out of the Child are left alone.
//
// At most `output_limit` bytes are read of each stream: a child that writes
// more is killed (SIGKILL) and reaped, and the call fails with
// "{tool} wrote more than {limit}" (for standard error: "… on its standard
// error"), {tool} being the program's file name and {limit} as describe_size
// gives it, e.g. "wl-paste wrote more than 10 MiB". Running out of memory
// while reading ends the child the same way and fails with
// "out of memory reading the output of {tool}". A child with a time limit
// that has not closed its pipes and ended by its deadline is ended as
// SpawnOptions::time_limit says, what was read is dropped, and the call
// fails with "{tool} did not finish within {limit}". Other failures (polling,
// reading, writing, waiting) carry the context "running {program}".
Result<Output> communicate(Child& child, std::string_view input = {},
                           std::size_t output_limit = CHILD_OUTPUT_LIMIT);

// Blocks SIGPIPE in the calling thread while it lives, so that writing to a
// pipe whose reader is gone yields EPIPE instead of ending this process; a
// SIGPIPE raised meanwhile is discarded at the end (one that was pending
// before is left as it was).
class SigpipeGuard {
public:
    SigpipeGuard() noexcept;
    ~SigpipeGuard();
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t pipe_set_, old_;
    bool was_pending_ = false;
};

// Writes all of `data` to `fd` (blocking). Writing to a pipe whose reader is
// gone fails with EPIPE instead of raising SIGPIPE in this process.
Status write_all(int fd, std::string_view data);

// Reads a descriptor line by line (blocking), 8192 bytes at a time. A read
// failure is the system error, without context.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    // The next line without its line feed; a last line without one is also
    // returned. nullopt at end of input.
    Result<std::optional<std::string>> next();

private:
    int fd_;
    std::string buffer_;
    size_t start_ = 0;
    bool eof_ = false;
};

}  // namespace wendlow::desktop
