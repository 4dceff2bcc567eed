// The popup window's entry: `run_popup` opens the window, runs its event loop
// on the calling thread and returns when the window is closed. The executable
// reaches it through the module wendlow-popup.so (`wendlow_popup_entry`), so
// that only the popup commands load SDL, OpenGL and ImGui.
#pragma once

#include <string>

#include "config.hpp"
#include "error.hpp"

namespace wendlow::ui {

struct PopupApp;

// What the executable hands to the module's entry.
struct PopupArgs {
    config::Config config;
    std::string initial_text;
    bool auto_translate = false;
    bool auto_copy = false;
    // Called once after the first frame has been drawn (for measurements);
    // true closes the window.
    bool (*on_first_frame)(void* data) = nullptr;
    // Called after every drawn frame with the popup's state (for tests).
    void (*on_frame)(const PopupApp& app, void* data) = nullptr;
    void* hook_data = nullptr;
};

// The module entry's name and type.
inline constexpr const char* POPUP_MODULE = "wendlow-popup.so";
inline constexpr const char* POPUP_ENTRY = "wendlow_popup_entry";
using PopupEntry = void (*)(Status* result, PopupArgs* args);

// Opens the popup with `initial_text` in the source field; with
// `auto_translate` a non-blank text is translated at once, with `auto_copy`
// every finished translation is copied to the clipboard. Fails with
// "SDL error: …" when the window cannot be opened or run.
Status run_popup(config::Config config, std::string initial_text, bool auto_translate, bool auto_copy);

// `run_popup` with the measurement hook of `args`.
Status run_popup(PopupArgs args);

}  // namespace wendlow::ui
