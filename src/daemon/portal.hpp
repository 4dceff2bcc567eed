// The XDG GlobalShortcuts portal back-end of the daemon: its bus names, the
// request and session paths, handle tokens and the run with a chosen program.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace wendlow::daemon::portal {

inline constexpr std::string_view PORTAL_DESTINATION = "org.freedesktop.portal.Desktop";
inline constexpr std::string_view PORTAL_PATH = "/org/freedesktop/portal/desktop";
inline constexpr std::string_view GLOBAL_SHORTCUTS_INTERFACE = "org.freedesktop.portal.GlobalShortcuts";
inline constexpr std::string_view REQUEST_INTERFACE = "org.freedesktop.portal.Request";
inline constexpr std::string_view REQUEST_BASE = "/org/freedesktop/portal/desktop/request";
inline constexpr std::string_view SESSION_BASE = "/org/freedesktop/portal/desktop/session";

// A fresh token from the system's random source: "wendlow_" and 32 hex
// digits, valid as one element of an object path.
Result<std::string> make_handle_token();

// `base`, "/", the unique bus name without its ":" and with every "." made
// "_", "/", `token`: where the portal puts the request or session object.
std::string handle_path(std::string_view base, std::string_view unique_name, std::string_view token);

// True when a failed read of the interface's `version` says that the portal
// has no GlobalShortcuts interface at all, or that no portal answers on the bus.
bool means_portal_unavailable(std::string_view error_name, std::string_view error_message);

// What a run needs from outside; the defaults are the daemon's own.
struct RunOptions {
    // The program started for each activation, resolved once after binding.
    std::function<std::filesystem::path()> program;
};

// The whole back-end: binds the three shortcuts and starts `program` with
// the action word of each activation until the bus connection ends (success).
Status run(const RunOptions& options);

}  // namespace wendlow::daemon::portal
