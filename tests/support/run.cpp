/*
 * Creates and removes private temporary folders, runs programs as child processes with a merged
 * environment and captured output, and reads back files and record lines for tests. run copies
 * this process's environment, applies the caller's changes, and spawns the program with its three
 * standard streams connected to pipes. One poll loop then feeds stdin and drains stdout and
 * stderr, and kills the whole process tree once the timeout passes. After that it reaps the child
 * and turns its wait status into a single number. run_wendlow only prepares HOME, XDG_CONFIG_HOME
 * and the wrapper words before calling run.
 */
#include "support/run.hpp"

#include "support/processes.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

// Declared here by hand because no included header has to declare it; run copies this process's
// environment from it.
extern char** environ;

namespace wendlow::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // mkdtemp replaces the six X's in place, so the buffer is passed by data() and the finished
    // name is read back from tmpl.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/wendlow-t.XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Owner rights are added first so that folders a test made unreadable or unwritable can still
    // be emptied; errors go into ec, so the destructor never throws.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

RunResult run(const std::string& program, const std::vector<std::string>& args, const RunOptions& opts) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // A duplicate name in environ keeps its last value; then opts.env overrides it. For example
    // {"HOME": "/t", "X": nullopt} sets HOME and drops X.
    for (const auto& [k, v] : opts.env) {
        if (v)
            env[k] = *v;
        else
            env.erase(k);
    }
    // env_strings and arg_copy own the characters that envp and argv point into, and must outlive
    // posix_spawnp; the copy gives non-const buffers.
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_copy = args;
    for (auto& s : arg_copy) argv.push_back(s.data());
    argv.push_back(nullptr);

    int in[2], out[2], err[2];
    // Every pipe end is close-on-exec; dup2 in the child clears that flag only on descriptors 0, 1
    // and 2, so those are the only pipe ends the program keeps.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    pid_t pid;
    // rc is an error number, not errno; posix_spawnp searches PATH, and args[0] becomes the
    // child's argv[0].
    int rc = ::posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    RunResult result;
    // The child's ends were closed just above so that out and err reach end of file once the
    // child, and whatever it started, close them. A spawn failure returns status 127 with the
    // reason in err instead of throwing.
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        result.status = 127;
        result.err = std::string("spawn failed: ") + std::strerror(rc);
        return result;
    }
    // Feed stdin and drain both outputs without blocking on any one of them.
    ::signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    int in_fd = in[1];
    // Empty input is closed at once so the child sees end of file. Otherwise the pipe is
    // non-blocking, so a write returns a short count instead of stalling the loop while the
    // outputs fill up; with SIGPIPE ignored, a child that stops reading makes the write fail.
    if (opts.stdin_data.empty()) {
        ::close(in_fd);
        in_fd = -1;
    } else {
        ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts.timeout_seconds);
    bool out_open = true, err_open = true, killed = false;
    // The loop ends only when both outputs have closed, so output written after a kill is still
    // collected.
    while (out_open || err_open) {
        pollfd fds[3];
        int n = 0;
        if (out_open) fds[n++] = {out[0], POLLIN, 0};
        if (err_open) fds[n++] = {err[0], POLLIN, 0};
        if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
        // The 100 ms timeout lets the deadline be checked even when the child is silent.
        int ready = ::poll(fds, n, 100);
        if (std::chrono::steady_clock::now() > deadline && !killed) {
            kill_tree(pid);  // also what it started, which may hold the pipes open
            killed = true;
        }
        // Both 0 (timeout) and -1 (such as EINTR) just poll again.
        if (ready <= 0) continue;
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == in_fd) {
                ssize_t w = ::write(in_fd, opts.stdin_data.data() + written, opts.stdin_data.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                // A failed write or a fully sent input closes stdin, which gives the child end of
                // file.
                if (w < 0 || written == opts.stdin_data.size()) {
                    ::close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            char buf[65536];
            ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
            std::string& sink = fds[i].fd == out[0] ? result.out : result.err;
            if (r > 0) {
                sink.append(buf, static_cast<size_t>(r));
            } else if (r == 0 || errno != EINTR) {
                if (fds[i].fd == out[0]) out_open = false;
                else err_open = false;
            }
        }
    }
    if (in_fd >= 0) ::close(in_fd);
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    // kill_tree leaves the root unreaped, so it is always waited for here.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // For example, exit(3) gives 3 and death by SIGKILL (9) gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

RunResult run_wendlow(const TempDir& home, const std::vector<std::string>& args, RunOptions opts) {
    // try_emplace keeps any HOME or XDG_CONFIG_HOME the caller put in opts.env; opts is a copy, so
    // the caller's options are not changed.
    opts.env.try_emplace("HOME", home.path().string());
    opts.env.try_emplace("XDG_CONFIG_HOME", (home.path() / ".config").string());
    // With wrapper {"unshare", "-n"} and args {"x"} this runs unshare with argv {"unshare", "-n",
    // WENDLOW_BIN, "x"}; with no wrapper, WENDLOW_BIN itself is the program.
    std::vector<std::string> full = opts.wrapper;
    full.push_back(WENDLOW_BIN);
    full.insert(full.end(), args.begin(), args.end());
    return run(full[0], full, opts);
}

std::vector<std::string> recorded_launches(const fs::path& record) {
    std::vector<std::string> out;
    std::ifstream in(record);
    // A missing file fails to open and yields an empty list. For example, "12.5 1 show" gives
    // "show", and "12.5 2 a b" gives "argc=2 a b".
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string time, count, rest;
        words >> time >> count;
        std::getline(words, rest);
        out.push_back(count == "1" ? rest.substr(1) : "argc=" + count + rest);
    }
    return out;
}

std::optional<std::string> read_first_line(int fd, std::chrono::milliseconds timeout) {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The loop stops at a line feed, the deadline, end of file or a read error; anything read past
    // the first line feed is discarded.
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[512];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    auto nl = text.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    return text.substr(0, nl);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    // Binary mode keeps every byte, line ends and NULs included.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& data) {
    // Missing parent folders are created first; trunc replaces any earlier content.
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace wendlow::test
