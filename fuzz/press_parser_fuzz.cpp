// Feeds arbitrary monitor output, split at line feeds, through the press parser.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kde_shortcuts/kde.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    wendlow::kde::PressParser parser;
    while (!input.empty()) {
        auto nl = input.find('\n');
        auto line = input.substr(0, nl);
        if (auto id = parser.feed(line)) {
            // A reported id is always a piece of the line that completed it.
            if (line.find(*id) == std::string_view::npos) __builtin_trap();
        }
        if (nl == std::string_view::npos) break;
        input.remove_prefix(nl + 1);
    }
    return 0;
}
