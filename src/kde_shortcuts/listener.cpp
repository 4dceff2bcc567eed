#include <cerrno>
#include <cstring>
#include <cstdio>
#include <thread>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>

#include "daemon/daemon.hpp"
#include "desktop/process.hpp"
#include "kde_shortcuts/kde.hpp"
#include "text.hpp"

namespace wendlow::kde {

namespace {

// Lines of one pipe, read through a buffer of 8192 bytes. A line must be valid
// UTF-8; its line feed, and a carriage return before it, are removed.
class MonitorReader {
public:
    explicit MonitorReader(desktop::Fd fd) : fd_(std::move(fd)) {}

    Result<std::optional<std::string>> next() {
        std::string line;
        bool any = false;
        while (true) {
            if (pos_ == len_) {
                if (eof_) break;
                ssize_t got = ::read(fd_.get(), buffer_, sizeof buffer_);
                if (got < 0) {
                    if (errno == EINTR) continue;
                    return fail(Error::from_errno(errno));
                }
                if (got == 0) {
                    eof_ = true;
                    break;
                }
                pos_ = 0;
                len_ = static_cast<size_t>(got);
            }
            any = true;
            const char* start = buffer_ + pos_;
            const void* nl = std::memchr(start, '\n', len_ - pos_);
            if (!nl) {
                line.append(start, len_ - pos_);
                pos_ = len_;
                continue;
            }
            size_t n = static_cast<const char*>(nl) - start;
            line.append(start, n);
            pos_ += n + 1;
            return finish(std::move(line));
        }
        if (!any) return std::optional<std::string>();
        return finish(std::move(line));
    }

    void close() { fd_.reset(); }

private:
    static Result<std::optional<std::string>> finish(std::string line) {
        if (!is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return std::optional<std::string>(std::move(line));
    }

    desktop::Fd fd_;
    char buffer_[8192];
    size_t pos_ = 0;
    size_t len_ = 0;
    bool eof_ = false;
};

// Waits for one launched instance to end and releases it.
void reap_child(daemon::ActionChild child) { child.wait(); }

void launch(const std::filesystem::path& program, const std::string& shortcut) {
    auto action = daemon::action_for_shortcut(shortcut);
    fmt::print(stderr, "[kde] pressed {} -> spawning {}\n", shortcut, action);
    auto child = daemon::spawn_action(program, action);
    if (!child) {
        fmt::print(stderr, "[kde] failed to spawn {}: {}\n", action, child.error().display());
        return;
    }
    // A thread that cannot be started is an internal fault of the listener.
    std::thread(reap_child, std::move(*child)).detach();
}

}  // namespace

std::vector<std::string> busctl_arguments() {
    return {"--user", "monitor", "--match",
            "type='signal',sender='org.kde.kglobalaccel',interface='org.kde.kglobalaccel.Component',"
            "member='globalShortcutPressed'"};
}

std::optional<std::string> PressParser::feed(std::string_view line) {
    if (line.find("globalShortcutPressed") != std::string_view::npos) {
        signal_strings_.clear();
        in_signal_ = true;
        return std::nullopt;
    }
    if (!in_signal_) return std::nullopt;
    if (line.find("STRING") != std::string_view::npos) {
        auto open = line.find('"');
        if (open != std::string_view::npos) {
            auto close = line.find('"', open + 1);
            if (close != std::string_view::npos)
                signal_strings_.emplace_back(line.substr(open + 1, close - open - 1));
        }
    }
    if (signal_strings_.size() < 2) return std::nullopt;
    in_signal_ = false;
    if (signal_strings_[0] != APP_ID) return std::nullopt;
    return signal_strings_[1];
}

Status listen_busctl() {
    auto child = desktop::spawn("busctl", busctl_arguments(),
                                {.in = desktop::Stream::inherit, .out = desktop::Stream::pipe,
                                 .err = desktop::Stream::null});
    if (!child) return fail(std::move(child.error()).context("spawn busctl monitor"));
    desktop::Fd out = child->take_stdout();
    if (!out) return fail("busctl stdout");
    const auto program = daemon::self_exe();

    MonitorReader reader(std::move(out));
    PressParser parser;
    while (true) {
        auto line = reader.next();
        if (!line) return fail(std::move(line.error()).context("read busctl output"));
        if (!*line) break;
        if (auto shortcut = parser.feed(**line)) launch(program, *shortcut);
    }
    reader.close();
    (void)child->wait();
    return fail("busctl monitor exited; restarting daemon");
}

}  // namespace wendlow::kde
