#include "diagnostics.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "desktop/process.hpp"

namespace wendlow {

namespace {

// Writes the line and its line feed to standard error until done or failed.
void write_line(std::string_view line) noexcept {
    desktop::SigpipeGuard guard;
    char line_feed = '\n';
    iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {&line_feed, 1}};
    iovec* next = parts;
    int left = 2;
    if (next->iov_len == 0) {
        ++next;
        --left;
    }
    while (left > 0) {
        const ssize_t wrote = ::writev(STDERR_FILENO, next, left);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            // A stream made non-blocking by someone else: wait as a blocking
            // one would.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd p{STDERR_FILENO, POLLOUT, 0};
                if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
            }
            break;  // EIO, EPIPE, EBADF, ENOSPC…: the line is dropped
        }
        auto done = static_cast<size_t>(wrote);
        while (left > 0 && done >= next->iov_len) {
            done -= next->iov_len;
            ++next;
            --left;
        }
        if (left > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + done;
            next->iov_len -= done;
        }
    }
}

}  // namespace

void print_diagnostic(std::string_view line) noexcept {
    const int saved_errno = errno;
    write_line(line);
    errno = saved_errno;
}

void reserve_standard_streams() noexcept {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is `fd` itself, since it is closed.
        const int opened = ::open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY));
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

}  // namespace wendlow
