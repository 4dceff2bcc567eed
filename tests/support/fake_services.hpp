// Handlers that make the recording HTTP server speak one translation
// service's protocol: each answers from the request it got, so a test can
// see which text and languages reached the service.
#pragma once

#include <string>

#include "support/http_server.hpp"

namespace wendlow::test {

// Chat completions: content "  T(<user message>)\n" (blanks to be trimmed).
HttpServer::Handler chat_completion_handler();
// LibreTranslate: translatedText "<source>><target>:<q>".
HttpServer::Handler libre_handler();
// Google translate_a/single: one segment "<tl>:<q>", then a null segment.
HttpServer::Handler google_handler();
// MyMemory get: translatedText "<langpair>:<q>", responseStatus 200.
HttpServer::Handler mymemory_handler();

// The value of `key` in a raw query string, percent-decoded ("" when absent).
std::string query_value(const std::string& query, const std::string& key);

}  // namespace wendlow::test
