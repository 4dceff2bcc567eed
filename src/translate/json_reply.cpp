#include "translate/json_reply.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace wendlow::translate {

namespace {

// The deepest nesting of arrays and objects in `body`, counted outside strings.
size_t nesting_depth(std::string_view body) {
    size_t depth = 0, deepest = 0;
    bool in_string = false;
    for (size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

}  // namespace

Result<nlohmann::json> parse_json(std::string_view body) {
    // Writing a document back out recurses once per level, so a hostile reply
    // nested millions deep would exhaust the stack; such a reply is refused.
    if (nesting_depth(body) > JSON_DEPTH_LIMIT)
        return fail(fmt::format("JSON nested deeper than {} levels", JSON_DEPTH_LIMIT));
    // A reply is one JSON document with white space around it; the JSON
    // reader would skip a byte-order mark silently.
    if (body.starts_with("\xEF\xBB\xBF"))
        return fail("[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
                    "parsing value - unexpected byte-order mark");
    try {
        return nlohmann::json::parse(body.begin(), body.end());
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
}

const nlohmann::json* find_pointer(const nlohmann::json& doc, std::string_view pointer) {
    const nlohmann::json* node = &doc;
    while (!pointer.empty()) {
        // Each step is "/" and a token, with "~1" for "/" and "~0" for "~".
        if (pointer.front() != '/') return nullptr;
        pointer.remove_prefix(1);
        const size_t end = pointer.find('/');
        const size_t len = std::min(end, pointer.size());
        std::string token;
        for (size_t i = 0; i < len; ++i) {
            if (pointer[i] == '~' && i + 1 < len && (pointer[i + 1] == '0' || pointer[i + 1] == '1')) {
                token += pointer[i + 1] == '0' ? '~' : '/';
                ++i;
            } else {
                token += pointer[i];
            }
        }
        pointer.remove_prefix(len);
        if (node->is_object()) {
            auto it = node->find(token);
            if (it == node->end()) return nullptr;
            node = &*it;
        } else if (node->is_array()) {
            // An index is "0" or digits without a leading zero, inside the array.
            if (token.empty() || token.size() > 18 || (token.size() > 1 && token[0] == '0')) return nullptr;
            size_t index = 0;
            for (char c : token) {
                if (c < '0' || c > '9') return nullptr;
                index = index * 10 + static_cast<size_t>(c - '0');
            }
            if (index >= node->size()) return nullptr;
            node = &(*node)[index];
        } else {
            return nullptr;
        }
    }
    return node;
}

std::string compact_json(const nlohmann::json& doc) {
    try {
        return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const nlohmann::json::exception& e) {
        return e.what();
    }
}

}  // namespace wendlow::translate
