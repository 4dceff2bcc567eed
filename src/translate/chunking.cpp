#include "translate/chunking.hpp"

#include "text.hpp"

namespace wendlow::translate {

namespace {

// Byte classes for the piece scan: 1 an ASCII sentence end, 2 the lead byte of
// a three-byte sentence end (E2, E3, EF), 0 anything else.
constexpr std::array<unsigned char, 256> BYTE_CLASS = [] {
    std::array<unsigned char, 256> t{};
    for (const unsigned char c : {'\n', '!', '.', ';', '?'}) t[c] = 1;
    t[0xE2] = t[0xE3] = t[0xEF] = 2;
    return t;
}();

// True when the three bytes at `p` encode one of the non-ASCII sentence ends:
// U+2026 (E2 80 A6), U+3002 (E3 80 82), U+FF01, U+FF1B, U+FF1F (EF BC 81/9B/9F).
inline bool is_wide_sentence_end(const unsigned char* p) {
    switch (p[0]) {
        case 0xE2:
            return p[1] == 0x80 && p[2] == 0xA6;
        case 0xE3:
            return p[1] == 0x80 && p[2] == 0x82;
        case 0xEF:
            return p[1] == 0xBC && (p[2] == 0x81 || p[2] == 0x9B || p[2] == 0x9F);
        default:
            return false;
    }
}

// The end of the piece that starts at `start`: just past the next sentence
// end, or the end of the text. A sentence end is never found inside another
// character: the lead bytes it starts with are never continuation bytes.
inline std::size_t piece_end(const unsigned char* p, std::size_t start, std::size_t n) {
    std::size_t i = start;
    for (;;) {
        while (i < n && BYTE_CLASS[p[i]] == 0) ++i;
        if (i >= n) return n;
        if (BYTE_CLASS[p[i]] == 1) return i + 1;
        if (i + 2 < n && is_wide_sentence_end(p + i)) return i + 3;
        ++i;
    }
}

std::string_view trim_end(std::string_view s) {
    const std::string_view t = trim(s);
    if (t.empty()) return s.substr(0, 0);
    return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

}  // namespace

std::vector<std::string_view> split_into_chunk_views(std::string_view text, std::size_t limit) {
    std::vector<std::string_view> chunks;
    chunks.reserve(limit ? text.size() / limit + 1 : 1);
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    // The current chunk is always a run of consecutive pieces.
    std::size_t cur_start = 0, cur_len = 0;
    for (std::size_t start = 0; start < n;) {
        const std::size_t end = piece_end(p, start, n);
        const std::size_t len = end - start;
        if (len > limit) {
            if (cur_len > 0) chunks.push_back(text.substr(cur_start, cur_len));
            cur_len = 0;
            // Parts of at most `limit` bytes cut before a character that would
            // not fit; a part always takes at least one character.
            std::size_t part = start;
            while (part < end) {
                std::size_t cut = end;
                if (end - part > limit) {
                    cut = part + limit;
                    // Back to the lead byte of the character at the cut (at
                    // most three bytes back; stray continuation bytes are no
                    // character and are cut at the limit).
                    std::size_t back = 0;
                    while (back < 3 && cut - back > part && is_utf8_continuation(p[cut - back])) ++back;
                    if (!is_utf8_continuation(p[cut - back]) || cut - back == part) cut -= back;
                    if (cut == part) {
                        char32_t c;
                        cut = part + decode_utf8(text, part, c);
                    }
                }
                chunks.push_back(text.substr(part, cut - part));
                part = cut;
            }
        } else {
            if (cur_len + len > limit) {
                if (cur_len > 0) chunks.push_back(text.substr(cur_start, cur_len));
                cur_len = 0;
            }
            if (cur_len == 0) cur_start = start;
            cur_len += len;
        }
        start = end;
    }
    if (cur_len > 0) chunks.push_back(text.substr(cur_start, cur_len));
    return chunks;
}

std::vector<std::string> split_into_chunks(std::string_view text, std::size_t limit) {
    const std::vector<std::string_view> views = split_into_chunk_views(text, limit);
    return std::vector<std::string>(views.begin(), views.end());
}

Result<std::string> translate_chunked(std::string_view text, std::size_t limit, const ChunkRequest& request) {
    const std::vector<std::string_view> chunks = split_into_chunk_views(text, limit);
    if (chunks.size() <= 1) return request(std::string(text));
    std::string out;
    std::string chunk;
    for (const std::string_view view : chunks) {
        chunk.assign(view);
        if (is_blank(chunk)) {
            out += chunk;
            continue;
        }
        TRY(std::string translated, request(chunk));
        out += trim_end(translated);
        if (out.empty() || (out.back() != '\n' && out.back() != ' ')) out += ' ';
    }
    out.resize(trim_end(out).size());
    return out;
}

}  // namespace wendlow::translate
