// Writing text to the Wayland clipboard through wl-copy.
#pragma once

#include <string_view>

#include "error.hpp"

namespace wendlow::desktop {

// Hands `text` (its bytes, nothing added) to wl-copy and waits for it. Fails
// when wl-copy cannot take the text or ends unsuccessfully ("wl-copy exited
// with status N", "wl-copy was killed by signal N"); there is no X11 fallback.
Status copy_to_clipboard(std::string_view text);

}  // namespace wendlow::desktop
