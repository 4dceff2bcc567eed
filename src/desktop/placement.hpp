// Placing the popup at the mouse cursor: a KWin script, loaded and run
// through qdbus6, moves every window of class "wendlow" next to the cursor.
#pragma once

#include <string_view>

namespace wendlow::desktop {

// The script file's name inside the private temporary folder, and the name
// it is loaded under in KWin.
inline constexpr std::string_view PLACEMENT_SCRIPT_NAME = "wdl-move.js";
inline constexpr std::string_view PLACEMENT_SCRIPT_ID = "wdl-move";

// The KWin script text (works with KWin 5.27 and 6).
std::string_view placement_script();

// Writes the script and has KWin unload, load and start it. Never fails:
// without a usable private folder nothing runs; qdbus6 failures are ignored.
void place_window_at_cursor();

// The body of the placement thread: runs the placement after 350 ms and
// again 400 ms after the first run has finished.
void placement_retry();

}  // namespace wendlow::desktop
