#include "desktop/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

extern char** environ;

namespace wendlow::desktop {

// ---- Fd ---------------------------------------------------------------------

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

int Fd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

// ---- ExitStatus -------------------------------------------------------------

std::string ExitStatus::describe() const {
    if (exited()) return fmt::format("exit status: {}", code);
    const char* name = sigabbrev_np(signal);
    if (name) return fmt::format("signal: {} (SIG{})", signal, name);
    return fmt::format("signal: {}", signal);
}

std::string describe_size(std::size_t bytes) {
    constexpr std::size_t KiB = 1024;
    constexpr std::size_t MiB = 1024 * KiB;
    if (bytes >= MiB && bytes % MiB == 0) return fmt::format("{} MiB", bytes / MiB);
    if (bytes >= KiB && bytes % KiB == 0) return fmt::format("{} KiB", bytes / KiB);
    return fmt::format("{} {}", bytes, bytes == 1 ? "byte" : "bytes");
}

std::string describe_duration(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
    return fmt::format("{} ms", limit.count());
}

namespace {

using Clock = std::chrono::steady_clock;

ExitStatus status_from_wait(int st) {
    ExitStatus s;
    if (WIFEXITED(st)) {
        s.code = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        s.signal = WTERMSIG(st);
    }
    return s;
}

std::string tool_name(const std::string& program) {
    auto slash = program.rfind('/');
    return slash == std::string::npos ? program : program.substr(slash + 1);
}


// Whether the unreaped child `pid` ends within `timeout_ms` (-1: no limit),
// watched through its pidfd when there is one, else checked every 10 ms.
// The child is not reaped.
Result<bool> ends_within(pid_t pid, int pidfd, int timeout_ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    auto left = [&] {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
        return static_cast<int>(std::max<decltype(ms)>(ms, 0));
    };
    while (true) {
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            int r = ::poll(&p, 1, left());
            if (r > 0) return true;
            if (r == 0) return false;
            if (errno != EINTR) return fail(Error::from_errno(errno));
            continue;
        }
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) != 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno(errno));
        }
        if (info.si_pid != 0) return true;
        if (left() == 0) return false;
        std::this_thread::sleep_for(
            std::min(std::chrono::milliseconds(10), std::chrono::milliseconds(left())));
    }
}

}  // namespace

// ---- Child ------------------------------------------------------------------

struct Child::State {
    pid_t pid = -1;
    std::string program;
    std::mutex mutex;  // guards reaped/status and the pipe ends
    bool reaped = false;
    ExitStatus status;
    Fd in, out, err;
    // With a time limit: the limit, the deadline, and a pidfd to wait on
    // (none where the system has no pidfd_open).
    std::optional<std::chrono::milliseconds> time_limit;
    Clock::time_point deadline;
    Fd pidfd;
    bool timed_out = false;
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

pid_t Child::pid() const {
    return state_->pid;
}

const std::string& Child::program() const {
    return state_->program;
}

int Child::stdin_fd() const {
    std::lock_guard lock(state_->mutex);
    return state_->in.get();
}
int Child::stdout_fd() const {
    std::lock_guard lock(state_->mutex);
    return state_->out.get();
}
int Child::stderr_fd() const {
    std::lock_guard lock(state_->mutex);
    return state_->err.get();
}
Fd Child::take_stdin() {
    std::lock_guard lock(state_->mutex);
    return std::move(state_->in);
}
Fd Child::take_stdout() {
    std::lock_guard lock(state_->mutex);
    return std::move(state_->out);
}
Fd Child::take_stderr() {
    std::lock_guard lock(state_->mutex);
    return std::move(state_->err);
}
void Child::close_stdin() {
    std::lock_guard lock(state_->mutex);
    state_->in.reset();
}

Result<ExitStatus> Child::wait() {
    State& s = *state_;
    {
        std::lock_guard lock(s.mutex);
        if (s.reaped) return s.status;
        s.in.reset();
    }
    if (s.time_limit) {
        auto ended = ends_within(s.pid, s.pidfd.get(), poll_timeout());
        if (!ended)
            return fail(std::move(ended.error()).context(fmt::format("waiting for process {}", s.pid)));
        if (!*ended) return fail(time_out());
    }
    return reap();
}

Result<ExitStatus> Child::reap() {
    State& s = *state_;
    // Block until the child has ended without reaping it, so that a kill from
    // another thread can never hit a reused pid.
    siginfo_t info;
    while (true) {
        std::memset(&info, 0, sizeof info);
        if (::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOWAIT) == 0) break;
        if (errno == EINTR) continue;
        int e = errno;
        std::lock_guard lock(s.mutex);
        if (s.reaped) return s.status;
        return fail(Error::from_errno(e).context(fmt::format("waiting for process {}", s.pid)));
    }
    std::lock_guard lock(s.mutex);
    if (s.reaped) return s.status;
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(s.pid, &st, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return fail(Error::from_errno(errno).context(fmt::format("waiting for process {}", s.pid)));
    s.reaped = true;
    s.status = status_from_wait(st);
    return s.status;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    if (s.reaped) return std::optional<ExitStatus>(s.status);
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(s.pid, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return fail(Error::from_errno(errno).context(fmt::format("waiting for process {}", s.pid)));
    if (r == 0) return std::optional<ExitStatus>();
    s.reaped = true;
    s.status = status_from_wait(st);
    return std::optional<ExitStatus>(s.status);
}

Status Child::kill(int sig) {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    if (s.reaped) return {};
    if (::kill(s.pid, sig) != 0) {
        return fail(Error::from_errno(errno).context(fmt::format("signalling process {}", s.pid)));
    }
    return {};
}

int Child::poll_timeout() const {
    const State& s = *state_;
    if (!s.time_limit) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(s.deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

Error Child::time_out() {
    State& s = *state_;
    {
        std::lock_guard lock(s.mutex);
        if (!s.reaped) {
            // With a time limit the child leads its own group: what it
            // started goes with it.
            ::kill(s.time_limit ? -s.pid : s.pid, SIGKILL);
            s.timed_out = true;
        }
    }
    (void)reap();
    return Error::msg(fmt::format("{} did not finish within {}", tool_name(s.program),
                                  describe_duration(s.time_limit.value_or(std::chrono::milliseconds(0)))));
}

bool Child::timed_out() const {
    std::lock_guard lock(state_->mutex);
    return state_->timed_out;
}

Status Child::write_input(std::string_view data) {
    const int fd = stdin_fd();
    if (fd < 0) return fail(Error::from_errno(EBADF));
    SigpipeGuard guard;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    while (!data.empty()) {
        pollfd p{fd, POLLOUT, 0};
        int r = ::poll(&p, 1, poll_timeout());
        if (r == 0) return fail(time_out());
        if (r < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno(errno));
        }
        ssize_t w = ::write(fd, data.data(), data.size());
        if (w < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return fail(Error::from_errno(errno));
        }
        data.remove_prefix(static_cast<size_t>(w));
    }
    return {};
}

// ---- spawn ------------------------------------------------------------------

namespace {

// What one standard stream of the child is made: left as it is, /dev/null, or
// the child's end of a pipe.
struct StreamPlan {
    int target = -1;
    Stream mode = Stream::inherit;
    int fd = -1;  // the child's end of the pipe
};

// Makes the pipe of child stream `target` when `mode` asks for one: this
// process's end goes to `parent_end`, the child's to `child_end` (closed by
// the caller after the start). Returns 0 or an errno value.
int plan_stream(StreamPlan& plan, int target, Stream mode, Fd& parent_end, Fd& child_end) {
    plan = {target, mode, -1};
    if (mode != Stream::pipe && mode != Stream::capture) return 0;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return errno;
    Fd read_end(p[0]), write_end(p[1]);
    if (target == 0) {
        parent_end = std::move(write_end);
        child_end = std::move(read_end);
    } else {
        parent_end = std::move(read_end);
        child_end = std::move(write_end);
    }
    plan.fd = child_end.get();
    return 0;
}

int null_flags(int target) {
    return target == 0 ? O_RDONLY : O_WRONLY;
}

// posix_spawn attributes and file actions, destroyed with the object.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool actions_ok = false;
    bool attr_ok = false;
    ~SpawnSetup() {
        if (actions_ok) posix_spawn_file_actions_destroy(&actions);
        if (attr_ok) posix_spawnattr_destroy(&attr);
    }
};

// Starts the child with posix_spawnp; returns 0 or an errno value.
int start_with_posix_spawn(pid_t& pid, const std::string& program, const StreamPlan (&streams)[3],
                           bool own_group, char* const* argv, char* const* env) {
    SpawnSetup setup;
    int rc = posix_spawn_file_actions_init(&setup.actions);
    if (rc != 0) return rc;
    setup.actions_ok = true;
    rc = posix_spawnattr_init(&setup.attr);
    if (rc != 0) return rc;
    setup.attr_ok = true;

    // The child starts with no blocked signals and the default SIGPIPE action,
    // whatever this process (or the calling thread) has set.
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&setup.attr, &empty);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) {
        posix_spawnattr_setpgroup(&setup.attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&setup.attr, flags);

    for (const auto& s : streams) {
        if (s.mode == Stream::null)
            rc = posix_spawn_file_actions_addopen(&setup.actions, s.target, "/dev/null", null_flags(s.target),
                                                  0);
        else if (s.fd >= 0)
            rc = posix_spawn_file_actions_adddup2(&setup.actions, s.fd, s.target);
        if (rc != 0) return rc;
    }
    return posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv, env);
}

// The files execvp would try for `program`, in its order: the program itself
// when it names a path, else the program in each folder of PATH (an empty
// entry is the working folder).
std::vector<std::string> exec_candidates(const std::string& program) {
    if (program.find('/') != std::string::npos) return {program};
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/bin:/usr/bin";
    std::vector<std::string> out;
    while (true) {
        auto colon = dirs.find(':');
        auto dir = dirs.substr(0, colon);
        out.push_back(dir.empty() ? program : fmt::format("{}/{}", dir, program));
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return out;
}

// What the forked child needs, all prepared before the fork.
struct ForkedStart {
    pid_t parent = -1;
    int death_signal = 0;
    bool own_group = false;
    const StreamPlan* streams = nullptr;
    const std::vector<const char*>* candidates = nullptr;
    char* const* argv = nullptr;
    char* const* env = nullptr;
    int report_fd = -1;  // gets the errno value of a failed start
};

// The forked child up to its exec. Only async-signal-safe calls: this
// process may have had other threads at the fork.
[[noreturn]] void run_forked_child(const ForkedStart& start) {
    int error = 0;
    if (start.death_signal != 0) {
        if (::prctl(PR_SET_PDEATHSIG, start.death_signal) != 0) {
            error = errno;
            goto report;
        }
        // The starter ended before the signal was armed: nobody needs the child.
        if (::getppid() != start.parent) ::_exit(127);
    }
    // Every signal gets its default action: handlers of this process do not
    // run in the child, and a signal this process was started with ignored
    // (SIGTERM by some launchers) must still end the child when it is sent.
    // All signals are blocked until then.
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction action;
        if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &action) != 0) continue;
        if (action.sa_handler != SIG_DFL) {
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            ::sigaction(sig, &dfl, nullptr);
        }
    }
    if (start.own_group && ::setpgid(0, 0) != 0) {
        error = errno;
        goto report;
    }
    for (int i = 0; i < 3; ++i) {
        const StreamPlan& s = start.streams[i];
        if (s.mode == Stream::null) {
            int fd = ::open("/dev/null", null_flags(s.target));
            if (fd < 0 || (fd != s.target && ::dup2(fd, s.target) < 0)) {
                error = errno;
                goto report;
            }
            if (fd != s.target) ::close(fd);
        } else if (s.fd >= 0) {
            // dup2 onto itself would keep close-on-exec.
            int done = s.fd == s.target ? ::fcntl(s.fd, F_SETFD, 0) : ::dup2(s.fd, s.target);
            if (done < 0) {
                error = errno;
                goto report;
            }
        }
    }
    {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
    }
    // As execvp: a missing file or folder tries the next place; a file found
    // but refused is remembered; any other failure ends the search.
    error = ENOENT;
    {
        bool refused = false;
        for (const char* candidate : *start.candidates) {
            ::execve(candidate, start.argv, start.env);
            error = errno;
            if (error == EACCES) {
                refused = true;
                continue;
            }
            if (error == ENOENT || error == ENOTDIR || error == ESTALE || error == ENODEV ||
                error == ETIMEDOUT)
                continue;
            refused = false;
            break;
        }
        if (refused) error = EACCES;
    }
report:
    while (::write(start.report_fd, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// Starts the child with fork and exec, arming `death_signal` in it before
// the exec; returns 0 or an errno value.
int start_with_fork(pid_t& pid, const std::string& program, const StreamPlan (&streams)[3], bool own_group,
                    int death_signal, char* const* argv, char* const* env) {
    if (program.empty()) return ENOENT;
    const auto candidate_paths = exec_candidates(program);
    std::vector<const char*> candidates;
    for (const auto& c : candidate_paths) candidates.push_back(c.c_str());

    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return errno;
    Fd report_read(p[0]), report_write(p[1]);
    // Kept clear of the standard streams the child sets up.
    if (report_write.get() <= 2) {
        int moved = ::fcntl(report_write.get(), F_DUPFD_CLOEXEC, 3);
        if (moved < 0) return errno;
        report_write.reset(moved);
    }
    ForkedStart start{::getpid(),  death_signal, own_group, streams,
                      &candidates, argv,         env,       report_write.get()};

    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    pid_t forked = ::fork();
    if (forked == 0) run_forked_child(start);
    const int fork_error = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    report_write.reset();
    if (forked < 0) return fork_error;

    int error = 0;
    ssize_t got;
    do {
        got = ::read(report_read.get(), &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof error)) {
        while (::waitpid(forked, nullptr, 0) < 0 && errno == EINTR) {
        }
        return error;
    }
    pid = forked;
    return 0;
}

}  // namespace

Result<Child> spawn(const std::string& program, const std::vector<std::string>& args, SpawnOptions opts) try {
    auto state = std::make_unique<Child::State>();
    state->program = program;
    StreamPlan streams[3];
    Fd child_in, child_out, child_err;
    int rc;
    if ((rc = plan_stream(streams[0], 0, opts.in, state->in, child_in)) != 0 ||
        (rc = plan_stream(streams[1], 1, opts.out, state->out, child_out)) != 0 ||
        (rc = plan_stream(streams[2], 2, opts.err, state->err, child_err)) != 0) {
        return fail(Error::from_errno(rc));
    }

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<char*> envp;
    char** env = environ;
    if (opts.env) {
        envp.reserve(opts.env->size() + 1);
        for (const auto& e : *opts.env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        env = envp.data();
    }

    // With a time limit the child leads a group of its own, so that a
    // deadline ends what the child started too.
    const bool own_group = opts.time_limit.has_value();
    pid_t pid = -1;
    rc = opts.parent_death_signal != 0
             ? start_with_fork(pid, program, streams, own_group, opts.parent_death_signal, argv.data(), env)
             : start_with_posix_spawn(pid, program, streams, own_group, argv.data(), env);
    if (rc != 0) return fail(Error::from_errno(rc));
    state->pid = pid;
    if (opts.time_limit) {
        state->time_limit = opts.time_limit;
        state->deadline = Clock::now() + *opts.time_limit;
        // Opened before anyone can reap the child, so it always refers to it.
        state->pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    }
    return Child(std::move(state));
} catch (const std::bad_alloc&) {
    // Nothing was started: the allocations all come before the start.
    return fail(Error::from_errno(ENOMEM));
}

// ---- run --------------------------------------------------------------------

namespace {

Stream as_capture(Stream s) {
    return s == Stream::pipe ? Stream::capture : s;
}

}  // namespace

Result<Output> run(const std::string& program, const std::vector<std::string>& args, RunOptions opts) {
    SpawnOptions so;
    so.in = opts.input ? Stream::pipe : as_capture(opts.in);
    so.out = as_capture(opts.out);
    so.err = as_capture(opts.err);
    so.env = std::move(opts.env);
    so.time_limit = opts.time_limit;
    TRY(Child child, spawn(program, args, std::move(so)));
    return communicate(child, opts.input ? std::string_view(*opts.input) : std::string_view(),
                       opts.output_limit);
}

namespace {

// Why communicate stopped reading before the end of the child's output.
enum class Stop { none, out_limit, err_limit, no_memory, deadline };

Result<Output> communicate_bounded(Child& child, std::string_view input, std::size_t output_limit) {
    // The messages are made before anything is read, so that running out of
    // memory while reading can still be reported as such.
    const std::string tool = tool_name(child.program());
    const std::string limit = describe_size(output_limit);
    Error out_limit = Error::msg(fmt::format("{} wrote more than {}", tool, limit));
    Error err_limit = Error::msg(fmt::format("{} wrote more than {} on its standard error", tool, limit));
    Error no_memory = Error::msg(fmt::format("out of memory reading the output of {}", tool));
    const std::string running = fmt::format("running {}", child.program());

    SigpipeGuard guard;
    Output output;
    Fd in = child.take_stdin();
    Fd out = child.take_stdout();
    Fd err = child.take_stderr();
    if (in) {
        int flags = ::fcntl(in.get(), F_GETFL);
        ::fcntl(in.get(), F_SETFL, flags | O_NONBLOCK);
        if (input.empty()) in.reset();
    }

    char buf[65536];
    std::optional<Error> io_error;
    Stop stop = Stop::none;
    try {
        while ((in || out || err) && stop == Stop::none) {
            pollfd fds[3];
            int n = 0;
            int in_i = -1, out_i = -1, err_i = -1;
            if (in) fds[in_i = n++] = {in.get(), POLLOUT, 0};
            if (out) fds[out_i = n++] = {out.get(), POLLIN, 0};
            if (err) fds[err_i = n++] = {err.get(), POLLIN, 0};
            int r = ::poll(fds, static_cast<nfds_t>(n), child.poll_timeout());
            if (r == 0) {
                stop = Stop::deadline;
                break;
            }
            if (r < 0) {
                if (errno == EINTR) continue;
                io_error = Error::from_errno(errno).context("waiting for the child's pipes");
                break;
            }
            if (in_i >= 0 && fds[in_i].revents) {
                ssize_t w = ::write(in.get(), input.data(), input.size());
                if (w > 0) {
                    input.remove_prefix(static_cast<size_t>(w));
                    if (input.empty()) in.reset();
                } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                    // EPIPE: the child closed its input; what it read is all it wanted.
                    if (errno != EPIPE)
                        io_error = Error::from_errno(errno).context("writing the child's input");
                    in.reset();
                }
            }
            auto drain = [&](int i, Fd& fd, std::string& into, Stop over) {
                if (i < 0 || !fds[i].revents || stop != Stop::none) return;
                ssize_t got = ::read(fd.get(), buf, sizeof buf);
                if (got > 0) {
                    if (static_cast<size_t>(got) > output_limit - into.size()) {
                        stop = over;
                        return;
                    }
                    into.append(buf, static_cast<size_t>(got));
                } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                    if (got < 0 && !io_error) {
                        io_error = Error::from_errno(errno).context("reading the child's output");
                    }
                    fd.reset();
                }
            };
            drain(out_i, out, output.out, Stop::out_limit);
            drain(err_i, err, output.err, Stop::err_limit);
        }
    } catch (const std::bad_alloc&) {
        stop = Stop::no_memory;
    }
    std::optional<Error> overdue;
    if (stop != Stop::none) {
        // What was read is dropped at once; the child, whose output is no
        // longer read, is ended before it is waited for.
        std::string().swap(output.out);
        std::string().swap(output.err);
        if (stop == Stop::deadline)
            overdue = child.time_out();
        else
            (void)child.kill(SIGKILL);
    }
    in.reset();
    out.reset();
    err.reset();
    auto status = child.wait();
    if (overdue) return fail(std::move(*overdue));
    switch (stop) {
        case Stop::out_limit:
            return fail(std::move(out_limit));
        case Stop::err_limit:
            return fail(std::move(err_limit));
        case Stop::no_memory:
            return fail(std::move(no_memory));
        case Stop::none:
        case Stop::deadline:
            break;
    }
    if (!status) {
        // Ended by the deadline while it was waited for: that message alone.
        if (child.timed_out()) return fail(std::move(status.error()));
        return fail(std::move(status.error()).context(running));
    }
    output.status = *status;
    if (io_error) return fail(std::move(*io_error).context(running));
    return output;
}

}  // namespace

Result<Output> communicate(Child& child, std::string_view input, std::size_t output_limit) {
    try {
        return communicate_bounded(child, input, output_limit);
    } catch (const std::bad_alloc&) {
        // Memory ran out outside the reading itself (the messages, a context):
        // the pipes have been closed on the way out; the child is ended
        // unless it has been reaped already.
        (void)child.kill(SIGKILL);
        (void)child.wait();
        return fail(Error::from_errno(ENOMEM));
    }
}

SigpipeGuard::SigpipeGuard() noexcept {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_);
}

SigpipeGuard::~SigpipeGuard() {
    if (!was_pending_) {
        const timespec zero{0, 0};
        while (sigtimedwait(&pipe_set_, nullptr, &zero) == SIGPIPE) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

Status write_all(int fd, std::string_view data) {
    SigpipeGuard guard;
    while (!data.empty()) {
        ssize_t w = ::write(fd, data.data(), data.size());
        if (w < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno(errno));
        }
        data.remove_prefix(static_cast<size_t>(w));
    }
    return {};
}

// ---- LineReader -------------------------------------------------------------

Result<std::optional<std::string>> LineReader::next() {
    while (true) {
        size_t nl = buffer_.find('\n', start_);
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(start_, nl - start_);
            start_ = nl + 1;
            if (start_ > 65536 || start_ == buffer_.size()) {
                buffer_.erase(0, start_);
                start_ = 0;
            }
            return std::optional<std::string>(std::move(line));
        }
        if (eof_) {
            if (start_ < buffer_.size()) {
                std::string line = buffer_.substr(start_);
                buffer_.clear();
                start_ = 0;
                return std::optional<std::string>(std::move(line));
            }
            return std::optional<std::string>();
        }
        char buf[8192];
        ssize_t got = ::read(fd_, buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno(errno));
        }
        if (got == 0) {
            eof_ = true;
        } else {
            buffer_.append(buf, static_cast<size_t>(got));
        }
    }
}

}  // namespace wendlow::desktop
