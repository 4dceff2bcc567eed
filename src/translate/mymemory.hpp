// The MyMemory provider: a whole translation in chunks of MYMEMORY_CHUNK_BYTES,
// one GET per chunk, success decided by the reply's own responseStatus.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "config.hpp"
#include "error.hpp"
#include "translate/http.hpp"

namespace wendlow::translate {

// The endpoint base of the service; requests go to MYMEMORY_BASE + "/get".
inline constexpr std::string_view MYMEMORY_BASE = "https://api.mymemory.translated.net";

// Translates `text` with a client of its own built from `config.proxy_url`.
Result<std::string> mymemory_translate(const config::Config& config, std::string_view text);
// The same against another endpoint base (tests point it at a local server).
Result<std::string> mymemory_translate(const config::Config& config, std::string_view text,
                                       std::string_view base, Timeouts timeouts = {});

// One request: `text` in `langpair` ("en|zh-CN").
Result<std::string> mymemory_request(HttpClient& client, std::string_view langpair, std::string_view text);
Result<std::string> mymemory_request(HttpClient& client, std::string_view langpair, std::string_view text,
                                     std::string_view base);

// The status number of a reply document by MyMemory's rules (0 when unreadable).
std::int64_t mymemory_status(const nlohmann::json& doc);

// The translation of a parsed reply document, or "MyMemory error ({}): {}".
Result<std::string> mymemory_read_reply(const nlohmann::json& doc);

}  // namespace wendlow::translate
