// The steps between the window and the popup's state: `create_app` prepares
// fonts and state once the window exists; `format_gui_error` words a failure
// of the window shell.
#pragma once

#include <memory>
#include <string>

#include "error.hpp"
#include "ui/fonts.hpp"
#include "ui/popup_app.hpp"

namespace wendlow::ui {

// What run_popup hands to the window-creation step.
struct PopupLaunch {
    config::Config config;
    std::string initial_text;
    bool auto_translate = false;
    bool auto_copy = false;
};

struct CreatedApp {
    std::unique_ptr<PopupApp> app;
    std::unique_ptr<PopupFonts> fonts;
};

// Needs a current ImGui context. Sets up the font families (with the first
// readable CJK fallback of CJK_FONT_FILES), the text size scaled by
// `font_size`, builds the PopupApp and, with `auto_translate` and a
// non-blank text, starts the first translation. The atlas is built later, by
// the shell, for the glyphs on screen.
CreatedApp create_app(PopupLaunch launch, const std::shared_ptr<GuiContext>& gui);

// "SDL error: " and the display text of the shell's failure.
std::string format_gui_error(const std::string& what);
Error map_gui_error(const std::string& what);

}  // namespace wendlow::ui
