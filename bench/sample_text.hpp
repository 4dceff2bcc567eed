// Texts of a given size for the benchmarks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wendlow::bench {

// `unit` repeated up to `bytes`, cut back to a character boundary at or below it.
inline std::string repeated_text(std::string_view unit, std::size_t bytes) {
    std::string s;
    s.reserve(bytes + unit.size());
    while (s.size() < bytes) s += unit;
    std::size_t n = bytes;
    while (n > 0 && n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    s.resize(n);
    return s;
}

}  // namespace wendlow::bench
