/*
 * UTF-8 and text helpers built on one decoder: decode_utf8 drives validation, lossy repair and
 * Unicode-aware trimming, and url_password finds the user-info password that redact_url masks.
 */
#include "text.hpp"

#include <algorithm>

namespace wendlow {

// Exactly the code points Unicode lists as White_Space.
bool is_white_space(char32_t c) {
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

// Returns -1 for any non-hex character, so callers test for >= 0.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes one character at pos into out and returns the bytes used; 0 only past the end, and
// invalid input yields U+FFFD.
size_t decode_utf8(std::string_view s, size_t pos, char32_t& out) {
    if (pos >= s.size()) return 0;
    auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    size_t need;
    char32_t cp;
    // Second-byte bounds, narrowed below to reject overlong forms, surrogates and values above
    // U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // A continuation byte, C0, C1 or F5 to FF cannot start a character and consumes one byte.
        out = 0xFFFD;
        return 1;
    }
    size_t i = 1;
    for (; i <= need; ++i) {
        if (pos + i >= s.size()) break;
        unsigned char b = byte(pos + i);
        if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Example: E2 82 41 stops at 41, so E2 82 becomes one U+FFFD and decoding resumes at 41.
    if (i <= need) {
        out = 0xFFFD;
        return i;  // the maximal prefix of a valid sequence
    }
    out = cp;
    return need + 1;
}

// Example: U+20AC encodes as E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool is_valid_utf8(std::string_view bytes) {
    size_t pos = 0;
    while (pos < bytes.size()) {
        unsigned char b = static_cast<unsigned char>(bytes[pos]);
        if (b < 0x80) {
            ++pos;
            continue;
        }
        char32_t c;
        size_t n = decode_utf8(bytes, pos, c);
        // An invalid sequence decodes as U+FFFD too; only the real one is 3 bytes EF BF BD.
        if (c == 0xFFFD && bytes.substr(pos, n) != "\xEF\xBF\xBD") return false;
        pos += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    // Each maximal invalid prefix becomes one U+FFFD; valid sequences, a real U+FFFD included, are
    // copied byte for byte.
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    size_t pos = 0;
    while (pos < bytes.size()) {
        char32_t c;
        size_t n = decode_utf8(bytes, pos, c);
        if (c == 0xFFFD)
            append_utf8(out, 0xFFFD);
        else
            out.append(bytes.substr(pos, n));
        pos += n;
    }
    return out;
}

// Whole characters are decoded at each end, so a multi-byte space like U+3000 is trimmed too.
std::string_view trim(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        char32_t c;
        size_t n = decode_utf8(text, begin, c);
        if (!is_white_space(c)) break;
        begin += n;
    }
    size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last character.
        size_t start = end - 1;
        while (start > begin && is_utf8_continuation(text[start]) && end - start < 4) --start;
        char32_t c;
        size_t n = decode_utf8(text, start, c);
        // A tail that is not one whole white-space character ends the trim.
        if (start + n != end || !is_white_space(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

// Only a colon after the scheme separator counts, so the scheme's own colon never starts a
// password.
std::optional<TextSpan> url_password(std::string_view url) {
    const size_t separator = url.find("://");
    const size_t start = separator == std::string_view::npos ? 0 : separator + 3;
    const size_t host_end = std::min(url.find_first_of("/?#", start), url.size());
    // The last @ before any path, query or fragment ends the user-info; failing that, the last @
    // anywhere, for passwords holding those characters.
    size_t at = url.substr(0, host_end).rfind('@');
    if (at == std::string_view::npos || at < start) at = url.rfind('@');
    if (at == std::string_view::npos || at < start) return std::nullopt;
    const size_t colon = url.substr(0, at).find(':', start);
    if (colon == std::string_view::npos) return std::nullopt;
    return TextSpan{colon + 1, at - colon - 1};
}

std::string redact_url(std::string_view url) {
    const auto password = url_password(url);
    if (!password) return std::string(url);
    std::string shown(url.substr(0, password->begin));
    shown += "***";
    shown += url.substr(password->begin + password->size);
    return shown;
}

}  // namespace wendlow
