// The temporary folder and the user's private folder inside it, where the
// screenshot and the placement script live.
#pragma once

#include <filesystem>

#include "error.hpp"

namespace wendlow::desktop {

// TMPDIR when it is set and not empty, else /tmp.
std::filesystem::path temp_folder();

// `wendlow-<uid>` inside the temporary folder, created with mode 0700 when it
// is missing. Fails when the path is anything but a real folder (a symbolic
// link is refused, not followed) owned by this user with no access for
// group or others, so no other user can plant or swap files in it.
Result<std::filesystem::path> private_temp_folder();

}  // namespace wendlow::desktop
