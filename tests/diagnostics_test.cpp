// The best-effort line writer of standard error, and the stand-ins for
// standard streams closed at start.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <string>
#include <thread>

#include "diagnostics.hpp"

namespace wendlow {
namespace {

// Runs `body` in a forked child and gives its wait status; the child exits
// with 0 once `body` returns.
int in_child(const std::function<void()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        body();
        ::_exit(0);
    }
    int status = -1;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Reads `fd` to its end.
std::string read_all(int fd) {
    std::string text;
    char buf[4096];
    ssize_t got;
    while ((got = ::read(fd, buf, sizeof buf)) > 0 || (got < 0 && errno == EINTR))
        if (got > 0) text.append(buf, static_cast<size_t>(got));
    return text;
}

// Each line arrives whole with its line feed, also through a pipe far
// smaller than the line (writes come back partial) and a non-blocking one
// (writes fail with EAGAIN until the reader has made room).
TEST(Diagnostics, LinesArriveWhole) {
    const std::string long_line(300000, 'x');
    for (bool non_blocking : {false, true}) {
        SCOPED_TRACE(non_blocking ? "non-blocking" : "blocking");
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        ::fcntl(p[1], F_SETPIPE_SZ, 4096);
        if (non_blocking) ::fcntl(p[1], F_SETFL, O_NONBLOCK);
        std::string got;
        std::thread reader([&] { got = read_all(p[0]); });
        int status = in_child([&] {
            ::dup2(p[1], STDERR_FILENO);
            print_diagnostic("[kde] translate_ocr -> Meta+R");
            print_diagnostic("Error: outer\n\nCaused by:\n    inner");
            print_diagnostic("");
            print_diagnostic(long_line);
        });
        ::close(p[1]);
        reader.join();
        ::close(p[0]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(got, "[kde] translate_ocr -> Meta+R\nError: outer\n\nCaused by:\n    inner\n\n" +
                           long_line + "\n");
    }
}

// Standard error that cannot be written: each line is dropped, the writer
// returns, and the process goes on (a pipe without a reader raises no
// SIGPIPE, and leaves none pending). errno is as it was.
TEST(Diagnostics, AnUnwritableStreamDropsTheLine) {
    struct Case {
        const char* name;
        std::function<void()> make_stderr;
    };
    const Case cases[] = {
        {"pipe without a reader",
         [] {
             int p[2];
             if (::pipe(p) != 0) ::_exit(10);
             ::close(p[0]);
             ::dup2(p[1], STDERR_FILENO);
         }},
        {"/dev/full (ENOSPC)", [] { ::dup2(::open("/dev/full", O_WRONLY), STDERR_FILENO); }},
        {"closed (EBADF)", [] { ::close(STDERR_FILENO); }},
        {"terminal whose master is closed (EIO)",
         [] {
             int master = -1, slave = -1;
             if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) ::_exit(10);
             ::close(master);
             ::dup2(slave, STDERR_FILENO);
             if (::write(STDERR_FILENO, "x", 1) != -1 || errno != EIO) ::_exit(11);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int status = in_child([&] {
            c.make_stderr();
            errno = EINTR;
            for (int i = 0; i < 3; ++i) print_diagnostic("[kde] pressed translate_ocr -> spawning ocr");
            if (errno != EINTR) ::_exit(12);
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE)) ::_exit(13);
        });
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (WIFSIGNALED(status) ? std::string("killed by ") + sigabbrev_np(WTERMSIG(status))
                                    : "exit status " + std::to_string(WEXITSTATUS(status)));
    }
}

// A standard stream closed at start is held by a stand-in: the next
// descriptor opened is not 0, 1 or 2, and the stand-in fails as the closed
// stream did; streams that are open are left alone.
TEST(Diagnostics, ClosedStandardStreamsAreHeld) {
    int status = in_child([] {
        int p[2];
        if (::pipe(p) != 0) ::_exit(10);
        ::dup2(p[1], STDOUT_FILENO);
        ::close(STDIN_FILENO);
        ::close(STDERR_FILENO);
        reserve_standard_streams();
        const int next = ::open("/dev/null", O_RDONLY);
        if (next <= 2) ::_exit(11);
        char byte;
        if (::read(STDIN_FILENO, &byte, 1) != -1 || errno != EBADF) ::_exit(12);
        if (::write(STDERR_FILENO, "x", 1) != -1 || errno != EBADF) ::_exit(13);
        if (::write(STDOUT_FILENO, "out", 3) != 3) ::_exit(14);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace wendlow
