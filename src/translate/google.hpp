// One request to Google's public translate endpoint and the rules by which
// its reply is read.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"
#include "translate/http.hpp"

namespace wendlow::translate {

inline constexpr const char* GOOGLE_BASE_URL = "https://translate.googleapis.com";

// The outermost message when Google gives no reply at all.
inline constexpr const char* GOOGLE_NO_REPLY =
    "Google translate request failed \u2014 it's blocked on this network. Set `proxy_url` in config "
    "(e.g. http://127.0.0.1:7890) to route through a VPN/proxy.";

// Translates one chunk: a GET of translate_a/single with client, sl, tl, dt
// and q, the codes in their full form; the segments' strings joined as given.
Result<std::string> google_translate(HttpClient& client, std::string_view source, std::string_view target,
                                     std::string_view text);

// google_translate against the endpoint base `base`.
Result<std::string> google_translate_at(HttpClient& client, std::string_view base, std::string_view source,
                                        std::string_view target, std::string_view text);

// Reads a reply body (any status): valid UTF-8, one JSON document, an array
// whose first element is the segment list.
Result<std::string> read_google_reply(std::string_view body);

}  // namespace wendlow::translate
