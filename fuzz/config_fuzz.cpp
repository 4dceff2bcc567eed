// Any bytes given to the configuration reader: it must answer with a record or
// an error, never crash or throw; a record it reads must write and read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto cfg = wendlow::config::parse_config(text);
    if (cfg) {
        auto again = wendlow::config::parse_config(cfg->serialize());
        if (!again) std::abort();
        if (again->provider != cfg->provider || again->ai_key != cfg->ai_key) std::abort();
    }
    return 0;
}
