// The KDE back-end of the shortcut daemon: registration with kglobalaccel over
// the session bus, and the press listener that watches the bus through busctl.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace wendlow::kde {

// The component name under which the shortcuts are registered; a press counts
// as ours only when its component is exactly this.
inline constexpr std::string_view APP_ID = "io.github.wendlow.Wendlow";

// Registers the three shortcuts with kglobalaccel, then runs the press listener
// on a thread of its own until it ends. Never succeeds.
Status run_kde_shortcuts();

// Watches the session bus through `busctl monitor` and starts the program for
// each press of one of our shortcuts. Blocks; returns only with an error.
Status listen_busctl();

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
