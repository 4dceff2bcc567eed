#include "translate/chunking.hpp"

#include "text.hpp"

namespace wendlow::translate {

namespace {

// Length of the UTF-8 sequence at `i` as the shared decoder counts it.
inline std::size_t char_len(std::string_view text, std::size_t i, char32_t& c) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
        c = b;
        return 1;
    }
    return decode_utf8(text, i, c);
}

inline bool is_sentence_end(char32_t c) {
    switch (c) {
        case U'\n': case U'!': case U'.': case U';': case U'?':
        case U'\uFF01': case U'\uFF1B': case U'\uFF1F': case U'\u3002': case U'\u2026':
            return true;
        default:
            return false;
    }
}

// Ends of the pieces of `text`: each piece runs up to and including a
// sentence end, the last one to the end of the text.
template <class F>
void for_each_piece(std::string_view text, F&& emit) {
    std::size_t start = 0, i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            ++i;
            if (b == '\n' || b == '!' || b == '.' || b == ';' || b == '?') {
                emit(text.substr(start, i - start));
                start = i;
            }
            continue;
        }
        char32_t c;
        i += char_len(text, i, c);
        if (is_sentence_end(c)) {
            emit(text.substr(start, i - start));
            start = i;
        }
    }
    if (start < n) emit(text.substr(start));
}

std::string_view trim_end(std::string_view s) {
    const std::string_view t = trim(s);
    if (t.empty()) return s.substr(0, 0);
    return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

}  // namespace

std::vector<std::string> split_into_chunks(std::string_view text, std::size_t limit) {
    std::vector<std::string> chunks;
    // The current chunk is always a run of consecutive pieces, so it is kept
    // as a view into `text` and copied once when emitted.
    std::size_t cur_start = 0, cur_len = 0;
    auto emit_current = [&] {
        if (cur_len > 0) chunks.emplace_back(text.substr(cur_start, cur_len));
        cur_len = 0;
    };
    for_each_piece(text, [&](std::string_view piece) {
        const auto piece_start = static_cast<std::size_t>(piece.data() - text.data());
        if (piece.size() > limit) {
            emit_current();
            std::size_t part_start = 0, i = 0;
            while (i < piece.size()) {
                char32_t c;
                const std::size_t len = char_len(piece, i, c);
                if (i > part_start && i + len - part_start > limit) {
                    chunks.emplace_back(piece.substr(part_start, i - part_start));
                    part_start = i;
                }
                i += len;
            }
            chunks.emplace_back(piece.substr(part_start));
            return;
        }
        if (cur_len + piece.size() > limit) {
            emit_current();
        }
        if (cur_len == 0) cur_start = piece_start;
        cur_len += piece.size();
    });
    emit_current();
    return chunks;
}

Result<std::string> translate_chunked(std::string_view text, std::size_t limit,
                                      const ChunkRequest& request) {
    const std::vector<std::string> chunks = split_into_chunks(text, limit);
    if (chunks.size() <= 1) return request(std::string(text));
    std::string out;
    for (const std::string& chunk : chunks) {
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
