// The KDE back-end of the shortcut daemon: registration with kglobalaccel over
// the session bus, and the press listener that watches the bus through busctl.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace wendlow::desktop {
class Child;
}

namespace wendlow::kde {

// The component name under which the shortcuts are registered; a press counts
// as ours only when its component is exactly this.
inline constexpr std::string_view APP_ID = "io.github.wendlow.Wendlow";

// Registers the three shortcuts with kglobalaccel, then runs the press listener
// on a thread of its own until it ends. Registers them again, in the same way,
// whenever kglobalaccel's name gets a new owner; waits while it has none.
// Never succeeds: ends with the listener's error or a registration's.
Status run_kde_shortcuts();

// Lets another thread end a running listener: `stop` ends its bus monitor,
// and the listener then returns as when the monitor's output ends. A stop
// that comes before the monitor has started ends it as soon as it starts.
class ListenerStop {
public:
    void stop();
    // Stops as `stop` does, killing the monitor at once, and returns once the
    // monitor that runs or is being started has ended and been reaped (at
    // once when there is none).
    void stop_and_reap();

private:
    friend Status listen_busctl(ListenerStop*);
    // Made before the listener starts its monitor and ended after the
    // monitor has been released; the monitor is stoppable from `attach` on.
    class Starting {
    public:
        explicit Starting(ListenerStop* stop);
        ~Starting();
        Starting(const Starting&) = delete;
        Starting& operator=(const Starting&) = delete;
        void attach(desktop::Child& monitor);

    private:
        ListenerStop* stop_;
    };
    std::mutex mutex_;
    std::condition_variable changed_;
    desktop::Child* monitor_ = nullptr;
    bool starting_ = false;
    bool stopped_ = false;
};

// Watches the session bus through `busctl monitor` and starts the program for
// each press of one of our shortcuts. Blocks; returns only with an error.
Status listen_busctl(ListenerStop* stop = nullptr);

// The arguments of the bus monitor: only globalShortcutPressed signals sent by
// the owner of org.kde.kglobalaccel.
std::vector<std::string> busctl_arguments();

// Picks presses out of busctl's plain monitor output, one line at a time.
class PressParser {
public:
    // Takes one line without its line end. When the line completes a signal
    // whose component is APP_ID, returns the shortcut id it names.
    std::optional<std::string> feed(std::string_view line);

private:
    std::vector<std::string> signal_strings_;
    bool in_signal_ = false;
};

}  // namespace wendlow::kde
