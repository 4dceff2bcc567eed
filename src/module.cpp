/*
 * Opens a run-time module found beside the executable or in the module folder set at build time,
 * and returns one exported symbol's address, or an error naming each path tried.
 */
#include "module.hpp"

#include <dlfcn.h>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "text.hpp"

namespace wendlow {

namespace fs = std::filesystem;

Result<void*> load_module_entry(const std::string& file, const char* symbol) {
    std::vector<fs::path> candidates;
    std::error_code ec;
    // Without a readable executable path, only the build-time folder is tried, when there is one.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) candidates.push_back(exe.parent_path() / file);
#ifdef WENDLOW_MODULE_DIR
    candidates.push_back(fs::path(WENDLOW_MODULE_DIR) / file);
#endif
    std::string why = "not found";
    for (const auto& path : candidates) {
        // A missing file moves on to the next candidate; one that exists but fails to load ends
        // the search.
        if (!fs::exists(path, ec)) continue;
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* e = ::dlerror();
            why = e ? e : "dlopen failed";
            break;
        }
        ::dlerror();
        void* entry = ::dlsym(handle, symbol);
        if (!entry) {
            const char* e = ::dlerror();
            why = e ? e : fmt::format("no entry {}", symbol);
            break;
        }
        return entry;
    }
    std::string where;
    for (const auto& p : candidates) where += (where.empty() ? "" : ", ") + utf8_lossy(p.native());
    return fail(Error::msg(utf8_lossy(why)).context(fmt::format("loading {} ({})", file, where)));
}

}  // namespace wendlow
