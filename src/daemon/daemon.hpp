// The global-shortcut daemon: the choice of back-end, the three shortcuts both
// back-ends bind, and the start of one new program instance per press.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <string_view>

#include "error.hpp"

namespace wendlow::daemon {

// One global shortcut: its name at the desktop's shortcut service, the text
// shown for it, the action word a press starts, and the trigger proposed to the
// XDG portal.
struct Shortcut {
    std::string_view id;
    std::string_view description;
    std::string_view action;
    std::string_view preferred_trigger;
};

// The three shortcuts, in the order in which they are registered and bound.
inline constexpr std::array<Shortcut, 3> SHORTCUTS{{
    {"translate_selection", "Translate the selected text", "selection", "CTRL+ALT+S"},
    {"translate_ocr", "Capture a screen region, OCR and translate", "ocr", "CTRL+ALT+O"},
    {"translate_popup", "Open the translate popup", "popup", "CTRL+ALT+T"},
}};

// The action word for a reported shortcut id: exactly "translate_ocr" gives
// "ocr", exactly "translate_selection" gives "selection", anything else "popup".
std::string_view action_for_shortcut(std::string_view id);

// The running executable as the system reports it (/proc/self/exe, unchanged),
// or the bare name "wendlow" when that cannot be read.
std::filesystem::path self_exe();

// A started program instance. Destroying the handle releases it without
// waiting: the instance keeps running on its own.
class ActionChild {
public:
    struct Impl;
    explicit ActionChild(std::unique_ptr<Impl> impl);
    ActionChild(ActionChild&&) noexcept;
    ActionChild& operator=(ActionChild&&) noexcept;
    ~ActionChild();

    int pid() const;
    // Blocks until the instance has ended; a failed wait and the exit status
    // are ignored.
    void wait();

private:
    std::unique_ptr<Impl> impl_;
};

// Starts `program` with the single argument `action`, inheriting standard
// streams, environment and working folder, and returns at once. Fails with
// the system's error when the program cannot be started.
Result<ActionChild> spawn_action(const std::filesystem::path& program, std::string_view action);

// The `daemon` subcommand: "KDE" anywhere in the upper-cased
// XDG_CURRENT_DESKTOP selects the KDE back-end, anything else the XDG portal
// back-end; prints which one on standard error and returns its result unchanged.
Status run_daemon();

// The XDG GlobalShortcuts portal back-end: binds SHORTCUTS and starts an
// instance per activation. Succeeds when the stream of activations ends.
Status run_portal_shortcuts();

}  // namespace wendlow::daemon
