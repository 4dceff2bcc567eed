// Run-time loaded parts of the program: a command whose libraries are heavy
// (the D-Bus stack of the daemon) loads them only when it runs.
#pragma once

#include <string>

#include "error.hpp"

namespace wendlow {

// Loads the module `file` (e.g. "wendlow-daemon.so") from the folder of the
// running executable, else from the installed module folder, and returns the
// address of its entry `symbol`. The module stays loaded for the process.
Result<void*> load_module_entry(const std::string& file, const char* symbol);

}  // namespace wendlow
