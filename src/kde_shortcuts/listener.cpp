#include <fmt/format.h>

#include <csignal>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "daemon/daemon.hpp"
#include "desktop/process.hpp"
#include "diagnostics.hpp"
#include "kde_shortcuts/kde.hpp"
#include "text.hpp"

namespace wendlow::kde {

namespace {

// The next line of the monitor's output: valid UTF-8, without its line feed
// or a carriage return before it.
Result<std::optional<std::string>> next_line(desktop::LineReader& reader) {
    TRY(std::optional<std::string> line, reader.next());
    if (!line) return line;
    if (!is_valid_utf8(*line)) return fail("stream did not contain valid UTF-8");
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return line;
}

// Waits for one launched instance to end and releases it.
void reap_child(daemon::ActionChild child) {
    child.wait();
}

void launch(const std::filesystem::path& program, const std::string& shortcut) {
    auto action = daemon::action_for_shortcut(shortcut);
    print_diagnostic(fmt::format("[kde] pressed {} -> spawning {}", shortcut, action));
    auto child = daemon::spawn_action(program, action);
    if (!child) {
        print_diagnostic(fmt::format("[kde] failed to spawn {}: {}", action, child.error().display()));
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

void ListenerStop::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    if (monitor_) (void)monitor_->kill(SIGTERM);
}

void ListenerStop::stop_and_reap() {
    std::unique_lock lock(mutex_);
    stopped_ = true;
    // A monitor being started is attached (or given up) within its start.
    changed_.wait(lock, [&] { return monitor_ || !starting_; });
    if (!monitor_) return;
    // Held meanwhile, the lock keeps the listener from releasing the monitor.
    (void)monitor_->kill(SIGKILL);
    (void)monitor_->wait();
}

ListenerStop::Starting::Starting(ListenerStop* stop) : stop_(stop) {
    if (!stop_) return;
    std::lock_guard lock(stop_->mutex_);
    stop_->starting_ = true;
}

void ListenerStop::Starting::attach(desktop::Child& monitor) {
    if (!stop_) return;
    {
        std::lock_guard lock(stop_->mutex_);
        stop_->monitor_ = &monitor;
        if (stop_->stopped_) (void)monitor.kill(SIGTERM);
    }
    stop_->changed_.notify_all();
}

ListenerStop::Starting::~Starting() {
    if (!stop_) return;
    {
        std::lock_guard lock(stop_->mutex_);
        stop_->monitor_ = nullptr;
        stop_->starting_ = false;
    }
    stop_->changed_.notify_all();
}

Status listen_busctl(ListenerStop* stop) {
    // Declared before `starting`, so that the monitor is released only after
    // it can no longer be stopped.
    std::optional<desktop::Child> monitor;
    ListenerStop::Starting starting(stop);
    {
        // The monitor ends with this thread, and so with the program however
        // it ends: this thread lives until the monitor is no longer read.
        auto child = desktop::spawn("busctl", busctl_arguments(),
                                    {.in = desktop::Stream::inherit,
                                     .out = desktop::Stream::pipe,
                                     .err = desktop::Stream::null,
                                     .parent_death_signal = SIGKILL});
        if (!child) return fail(std::move(child.error()).context("spawn busctl monitor"));
        monitor.emplace(std::move(*child));
    }
    desktop::Fd out = monitor->take_stdout();
    if (!out) return fail("busctl stdout");
    starting.attach(*monitor);
    const auto program = daemon::self_exe();

    desktop::LineReader reader(out.get());
    PressParser parser;
    while (true) {
        auto line = next_line(reader);
        if (!line) return fail(std::move(line.error()).context("read busctl output"));
        if (!*line) break;
        if (auto shortcut = parser.feed(**line)) launch(program, *shortcut);
    }
    out.reset();
    (void)monitor->wait();
    return fail("busctl monitor exited; restarting daemon");
}

}  // namespace wendlow::kde
