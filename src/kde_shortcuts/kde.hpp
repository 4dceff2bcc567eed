// The KDE back-end of the shortcut daemon: registration with kglobalaccel over
// the session bus, and the press listener that watches the bus through busctl.
#pragma once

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

private:
    friend Status listen_busctl(ListenerStop*);
    // Makes the listener's running monitor stoppable while it lives.
    class Attach {
    public:
        Attach(ListenerStop* stop, desktop::Child& monitor);
        ~Attach();
        Attach(const Attach&) = delete;
        Attach& operator=(const Attach&) = delete;

    private:
        ListenerStop* stop_;
    };
    std::mutex mutex_;
    desktop::Child* monitor_ = nullptr;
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
