// Any bytes given to the configuration reader: it must answer with a record or
// an error, never crash or throw; a record it reads must write and read back.
// The nesting scanner must never count fewer levels than the TOML reader
// builds (an array of tables is two: the array and its last table), or a
// deep document would reach the reader's recursion.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config.hpp"
#include "support/toml_tree.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace wendlow::config;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto cfg = parse_config(text);
    if (cfg) {
        auto again = parse_config(cfg->serialize());
        if (!again) std::abort();
        if (again->provider != cfg->provider || again->ai_key != cfg->ai_key) std::abort();
    }
    // Within the limit the scan runs to the end and counts the deepest level,
    // which is the depth of the tree the reader builds or more.
    size_t counted = toml_depth(text);
    if (counted <= TOML_DEPTH_LIMIT) {
        try {
            auto doc = toml::parse(text);
            if (wendlow::test::toml_tree_depth(doc) > counted) std::abort();
        } catch (const toml::parse_error&) {
        }
    }
    return 0;
}
