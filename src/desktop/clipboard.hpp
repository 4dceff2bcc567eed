// Writing text to the Wayland clipboard through wl-copy.
#pragma once

#include <string_view>

#include "error.hpp"

namespace wendlow::desktop {

// Hands `text` (its bytes, nothing added) to wl-copy and waits for it to
// exit, TOOL_TIME_LIMIT at most for both. Fails when wl-copy cannot take the
// text, ends unsuccessfully ("wl-copy exited with status N", "wl-copy was
// killed by signal N") or is ended at the limit ("wl-copy did not finish
// within 2 s"); there is no X11 fallback.
Status copy_to_clipboard(std::string_view text);

}  // namespace wendlow::desktop
