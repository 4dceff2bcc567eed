#include "daemon/ending_signals.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace wendlow::daemon {

namespace {

// The pipe from the handler to the watching thread: made once, open while the
// process lives (so that a handler never writes to a descriptor closed under
// it), closed on exec. A byte is a caught signal's number; 0 ends the watch.
struct WakePipe {
    int read_end = -1;
    int write_end = -1;
    int error = 0;
};

const WakePipe& wake_pipe() {
    static const WakePipe pipe = [] {
        WakePipe p;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            p.error = errno;
            return p;
        }
        // The handler never blocks: a full pipe already holds a signal to act on.
        ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
        p.read_end = fds[0];
        p.write_end = fds[1];
        return p;
    }();
    return pipe;
}

int wake_fd = -1;  // set before any handler is installed

void record_signal(int sig) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(sig);
    (void)!::write(wake_fd, &byte, 1);
    errno = saved;
}

// Ends the process by `sig` with its default action.
[[noreturn]] void end_by(int sig) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
    std::_Exit(128 + sig);  // not reached: the signal ends the process
}

}  // namespace

EndingSignals::EndingSignals(std::function<void()> before_end) : before_end_(std::move(before_end)) {}

Result<std::unique_ptr<EndingSignals>> EndingSignals::watch(std::function<void()> before_end) {
    const WakePipe& pipe = wake_pipe();
    if (pipe.error != 0) return fail(Error::from_errno(pipe.error).context("watching the ending signals"));
    wake_fd = pipe.write_end;
    std::unique_ptr<EndingSignals> watch(new EndingSignals(std::move(before_end)));
    try {
        watch->watcher_ = std::thread([w = watch.get()] { w->run(); });
    } catch (const std::system_error& e) {
        return fail(Error::msg(e.what()).context("watching the ending signals"));
    }
    struct sigaction action {};
    action.sa_handler = record_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (auto& c : watch->caught_) {
        if (::sigaction(c.signal, nullptr, &c.previous) != 0) continue;
        // An ignored signal stays ignored, as it would without the watch.
        if (c.previous.sa_handler == SIG_IGN) continue;
        c.installed = ::sigaction(c.signal, &action, nullptr) == 0;
    }
    return watch;
}

EndingSignals::~EndingSignals() {
    for (auto& c : caught_)
        if (c.installed) ::sigaction(c.signal, &c.previous, nullptr);
    // A watch whose thread could not be started has caught nothing.
    if (!watcher_.joinable()) return;
    // Behind any signal caught until now.
    const unsigned char stop = 0;
    while (::write(wake_pipe().write_end, &stop, 1) < 0 && errno == EINTR) {
    }
    watcher_.join();
}

void EndingSignals::run() {
    const int fd = wake_pipe().read_end;
    while (true) {
        unsigned char byte = 0;
        ssize_t got = ::read(fd, &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || byte == 0) return;
        try {
            before_end_();
        } catch (...) {
        }
        end_by(byte);
    }
}

}  // namespace wendlow::daemon
