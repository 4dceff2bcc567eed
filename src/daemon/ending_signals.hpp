// The signals that end the daemon (SIGTERM, SIGINT, SIGHUP): they still end
// it as they would by default, once what it started for its own use has ended.
#pragma once

#include <signal.h>

#include <functional>
#include <memory>
#include <thread>

#include "error.hpp"

namespace wendlow::daemon {

// While a watch lives, SIGTERM, SIGINT and SIGHUP are caught (each one this
// process does not ignore). The first of them runs `before_end` on the
// watch's own thread; then the signal's default action is restored and the
// signal is raised again, so the process ends as that signal would have
// ended it. Destroying the watch puts the previous actions back; when a
// signal was caught before that, it ends the process as above and the
// destructor does not return. One watch at a time.
class EndingSignals {
public:
    static Result<std::unique_ptr<EndingSignals>> watch(std::function<void()> before_end);
    ~EndingSignals();
    EndingSignals(const EndingSignals&) = delete;
    EndingSignals& operator=(const EndingSignals&) = delete;

private:
    explicit EndingSignals(std::function<void()> before_end);
    void run();

    std::function<void()> before_end_;
    std::thread watcher_;
    struct Caught {
        int signal;
        bool installed = false;
        struct sigaction previous {};
    };
    Caught caught_[3] = {{SIGTERM}, {SIGINT}, {SIGHUP}};
};

}  // namespace wendlow::daemon
