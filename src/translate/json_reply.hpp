// Small helpers shared by the reply readers: parsing a reply body as one JSON
// document and looking up a JSON pointer without exceptions.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "error.hpp"

namespace wendlow::translate {

// The deepest nesting of arrays and objects that a reply may hold.
inline constexpr size_t JSON_DEPTH_LIMIT = 128;

// The body parsed as one JSON document (white space around it allowed), or
// the JSON reader's error as one message. Deeper nesting than
// JSON_DEPTH_LIMIT is refused.
Result<nlohmann::json> parse_json(std::string_view body);

// The value at an RFC 6901 pointer, or nullptr when the pointer names nothing.
const nlohmann::json* find_pointer(const nlohmann::json& doc, std::string_view pointer);

// The document in the compact layout; invalid UTF-8 is written as U+FFFD.
std::string compact_json(const nlohmann::json& doc);

}  // namespace wendlow::translate
