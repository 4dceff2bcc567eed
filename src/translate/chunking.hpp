// Cutting a text into chunks of at most a byte limit at sentence ends, and the
// loop that translates chunk by chunk and joins the results.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace wendlow::translate {

inline constexpr std::size_t GOOGLE_CHUNK_BYTES = 1500;
inline constexpr std::size_t MYMEMORY_CHUNK_BYTES = 480;

// The characters after which a text may be cut.
inline constexpr std::array<char32_t, 10> SENTENCE_ENDS = {
    U'\n', U'!', U'.', U';', U'?', U'\uFF01', U'\uFF1B', U'\uFF1F', U'\u3002', U'\u2026'};

// Chunks of at most `limit` UTF-8 bytes (a single character longer than the
// limit stands alone), never splitting a character; joined in order they give
// back `text` exactly. An empty text gives no chunks.
std::vector<std::string> split_into_chunks(std::string_view text, std::size_t limit);

// The same chunks as views into `text` (no copy; valid while `text` lives).
std::vector<std::string_view> split_into_chunk_views(std::string_view text, std::size_t limit);

// The request for one chunk: its translation or an error.
using ChunkRequest = std::function<Result<std::string>(const std::string& chunk)>;

// Translates `text` chunk by chunk, in order, on the calling thread. One chunk:
// the request's result unchanged. Several: blank chunks copied without a
// request, translations right-trimmed and joined by single blanks (none after
// a line feed or blank), the whole right-trimmed. The first failing request's
// error is returned unchanged and no later chunk is sent.
Result<std::string> translate_chunked(std::string_view text, std::size_t limit, const ChunkRequest& request);

}  // namespace wendlow::translate
