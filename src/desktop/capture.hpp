// Text capture from the desktop: a screen region through spectacle and
// tesseract, and the PRIMARY selection or clipboard through wl-paste / xclip.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace wendlow::desktop {

// The screenshot's file name inside the private temporary folder.
inline constexpr std::string_view SCREENSHOT_NAME = "wendlow-ocr.png";

// Lets the user draw a region, recognises its text with the languages
// `langs` (passed to tesseract as they are) and returns the text trimmed;
// never blank. The screenshot is removed before the capture and after the
// recognition; it stays only when tesseract cannot be started.
Result<std::string> ocr_region(std::string langs);

struct SelectionCommand {
    std::string_view program;
    std::vector<std::string_view> args;
};

// Where read_selection looks, in order: Wayland PRIMARY, Wayland clipboard,
// X11 PRIMARY.
const std::vector<SelectionCommand>& selection_commands();

// The first text that is not blank from the selection commands, returned
// with its own surrounding white space. Single commands fail silently; one
// that has not ended within TOOL_TIME_LIMIT fails as well, after it and what
// it started have been killed.
Result<std::string> read_selection();

}  // namespace wendlow::desktop
