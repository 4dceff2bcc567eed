/*
 * Builds HTTP handlers that imitate translation services for the recording server. Each one reads
 * its request, either as a JSON body or as a raw query through query_value, and echoes the text
 * and language codes it got inside that service's reply shape. In the two JSON handlers, a parse
 * or lookup failure becomes a 400 reply carrying the parser's message.
 */
#include "support/fake_services.hpp"

#include <nlohmann/json.hpp>

namespace wendlow::test {

using nlohmann::json;

namespace {

// Serialises `doc` compactly with dump(); the content type and headers stay at CannedReply's
// defaults (application/json, none).
CannedReply json_reply(int status, const json& doc) {
    CannedReply r;
    r.status = status;
    r.body = doc.dump();
    return r;
}

// Gives the value 0–15 of one hex digit in either case, or -1 so the caller can reject the escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Decodes %XX escapes. A '%' not followed by two hex digits is copied as it is, so "a%2Gb" is
// unchanged while "a%20b" becomes "a b". A '+' is not turned into a space.
std::string percent_decode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

// Takes the '&'-separated pairs from left to right and returns the first whose raw name equals
// `key`. A pair without '=' gives "". The loop condition pos <= size lets a trailing empty pair be
// seen, after which pos passes the end. For example, "q=a%20b&tl=de" with key "q" gives "a b".
std::string query_value(const std::string& query, const std::string& key) {
    size_t pos = 0;
    while (pos <= query.size()) {
        size_t end = query.find('&', pos);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(pos, end - pos);
        const size_t eq = pair.find('=');
        if (pair.substr(0, eq) == key)
            return eq == std::string::npos ? "" : percent_decode(pair.substr(eq + 1));
        pos = end + 1;
    }
    return "";
}

HttpServer::Handler chat_completion_handler() {
    return [](const RecordedRequest& req) {
        try {
            const json body = json::parse(req.body);
            // Uses the second entry of messages. A missing field, a wrong type or a shorter array
            // throws json::exception, which leads to the 400 below.
            const std::string text = body.at("messages").at(1).at("content").get<std::string>();
            return json_reply(
                200, {{"id", "chatcmpl-1"},
                      {"object", "chat.completion"},
                      {"choices",
                       json::array({{{"index", 0},
                                     {"message", {{"role", "assistant"}, {"content", "  T(" + text + ")\n"}}},
                                     {"finish_reason", "stop"}}})}});
        } catch (const json::exception& e) {
            return json_reply(400, {{"error", {{"message", e.what()}, {"type", "invalid_request_error"}}}});
        }
    };
}

HttpServer::Handler libre_handler() {
    return [](const RecordedRequest& req) {
        try {
            const json body = json::parse(req.body);
            // All three fields must be strings; source "en", target "de" and q "hi" give
            // "en>de:hi".
            return json_reply(200, {{"translatedText", body.at("source").get<std::string>() + ">" +
                                                           body.at("target").get<std::string>() + ":" +
                                                           body.at("q").get<std::string>()}});
        } catch (const json::exception& e) {
            return json_reply(400, {{"error", e.what()}});
        }
    };
}

HttpServer::Handler google_handler() {
    return [](const RecordedRequest& req) {
        // Absent parameters yield "" rather than an error, so this handler always answers 200.
        const std::string q = query_value(req.query, "q");
        const std::string tl = query_value(req.query, "tl");
        return json_reply(
            200, json::array({json::array({json::array({tl + ":" + q, q, nullptr, nullptr, 10}), nullptr}),
                              nullptr, query_value(req.query, "sl")}));
    };
}

HttpServer::Handler mymemory_handler() {
    return [](const RecordedRequest& req) {
        const std::string q = query_value(req.query, "q");
        const std::string pair = query_value(req.query, "langpair");
        // The langpair is echoed after decoding; "en%7Cde" with q "hi" gives "en|de:hi".
        return json_reply(200, {{"responseData", {{"translatedText", pair + ":" + q}, {"match", 1}}},
                                {"responseDetails", ""},
                                {"responseStatus", 200}});
    };
}

}  // namespace wendlow::test
