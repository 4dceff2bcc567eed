// The LibreTranslate provider: its request body and the reading of its replies.
#include <gtest/gtest.h>

#include "support/fake_services.hpp"
#include "support/http_server.hpp"
#include "support/tcp_server.hpp"
#include "translate/engine.hpp"

namespace wendlow::translate {
namespace {

// Keys come out in sorted order with two-space indenting, and quotes inside q are escaped. Both
// tags are cut to their primary subtag. api_key appears whenever the key is non-empty, even when
// it is a single space.
TEST(LibreRequestBody, ApiKeyOnlyWhenNotEmptyAndPrimarySubtags) {
    EXPECT_EQ(libre_request_body("", "Hi \"you\"", "zh-CN", "en-US"),
              "{\n"
              "  \"format\": \"text\",\n"
              "  \"q\": \"Hi \\\"you\\\"\",\n"
              "  \"source\": \"zh\",\n"
              "  \"target\": \"en\"\n"
              "}");
    EXPECT_EQ(libre_request_body(" ", "x", "de", "fr"),
              "{\n"
              "  \"api_key\": \" \",\n"
              "  \"format\": \"text\",\n"
              "  \"q\": \"x\",\n"
              "  \"source\": \"de\",\n"
              "  \"target\": \"fr\"\n"
              "}");
}

// Success needs translatedText to be a string, and it is returned untrimmed. Other keys, such as
// detectedLanguage, are ignored. Any other valid JSON becomes "LibreTranslate error: " plus the
// value written again compactly with its keys sorted, as in {"b":true,"translatedText":null}.
// Non-JSON, or a JSON value followed by more data, becomes a reading failure.
TEST(ReadLibreReply, Table) {
    struct Case {
        const char* body;
        bool ok;
        std::string expected;
    };
    const Case cases[] = {
        {R"({"translatedText":"  Hallo Welt \n"})", true, "  Hallo Welt \n"},
        {R"({"translatedText":""})", true, ""},
        {"\t{\"translatedText\":\"x\",\"detectedLanguage\":{\"language\":\"en\"}}\n", true, "x"},
        {R"({"error":"Invalid API key"})", false, R"(LibreTranslate error: {"error":"Invalid API key"})"},
        {R"({"translatedText":null, "b": true})", false,
         R"(LibreTranslate error: {"b":true,"translatedText":null})"},
        {R"(["translatedText"])", false, R"(LibreTranslate error: ["translatedText"])"},
        {R"({"translatedText":["a"]})", false, R"(LibreTranslate error: {"translatedText":["a"]})"},
        {"Internal Server Error", false, "reading LibreTranslate response"},
        {R"({"translatedText":"a"}x)", false, "reading LibreTranslate response"},
    };
    // ASSERT on has_value ends the test at the first mismatch, before *r or error() is read on the
    // wrong alternative.
    for (const auto& c : cases) {
        auto r = read_libre_reply(c.body);
        ASSERT_EQ(r.has_value(), c.ok) << c.body;
        if (c.ok)
            EXPECT_EQ(*r, c.expected) << c.body;
        else
            EXPECT_EQ(r.error().display(), c.expected) << c.body;
    }
}

using test::CannedReply;
using test::HttpServer;

// The trailing "//" on libre_url checks that joining the base URL and the path still yields the
// target "/translate". zh-CN and en-US make the cut to primary subtags show in the request body.
config::Config libre_config(const std::string& base_url) {
    config::Config cfg;
    cfg.provider = "libre";
    cfg.source_lang = "zh-CN";
    cfg.target_lang = "en-US";
    cfg.libre_url = base_url + "//";
    return cfg;
}

// The key travels in the JSON body, not in an Authorization header. The text is sent as "你好",
// without the surrounding blanks and newline. Content-Length matches the body exactly.
TEST(LibreTranslate, SendsTheExactRequest) {
    HttpServer server;
    server.set_handler(test::libre_handler());
    auto cfg = libre_config(server.base_url());
    cfg.libre_key = "key 1";
    auto r = translate(cfg, "  \u4F60\u597D\n");
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(*r, (TranslationOutcome{"zh>en:\u4F60\u597D", std::nullopt}));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/translate");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_FALSE(requests[0].has_header("Authorization"));
    EXPECT_EQ(requests[0].header("Content-Length"), std::to_string(requests[0].body.size()));
    EXPECT_EQ(requests[0].body,
              "{\n"
              "  \"api_key\": \"key 1\",\n"
              "  \"format\": \"text\",\n"
              "  \"q\": \"\u4F60\u597D\",\n"
              "  \"source\": \"zh\",\n"
              "  \"target\": \"en\"\n"
              "}");
}

// The HTTP status plays no part: every body is read the same way. A JSON error body on 403 becomes
// a LibreTranslate error carrying that JSON. A plain-text 500 is a reading failure. The 200 result
// keeps its blanks and newline.
TEST(LibreTranslate, RepliesOfEveryStatusAreRead) {
    struct Case {
        int status;
        std::string body;
        bool ok;
        std::string expected;
    };
    const Case cases[] = {
        {200, R"({"translatedText":" Hi \n"})", true, " Hi \n"},
        {403, R"({"error":"Visit https://portal.libretranslate.com to get an API key"})", false,
         R"(LibreTranslate error: {"error":"Visit https://portal.libretranslate.com to get an API key"})"},
        {500, "Internal Server Error", false, "reading LibreTranslate response"},
    };
    for (const auto& c : cases) {
        HttpServer server;
        server.push_reply(CannedReply{.status = c.status, .body = c.body});
        auto r = translate(libre_config(server.base_url()), "Hello");
        ASSERT_EQ(r.has_value(), c.ok) << c.body;
        if (c.ok)
            EXPECT_EQ(r->text, c.expected);
        else
            EXPECT_EQ(r.error().display(), c.expected);
    }
}

// A closed port gives "LibreTranslate request failed" with the transport cause beneath it. An 11
// MiB body passes the 10 MiB limit and is reported as a reading failure.
TEST(LibreTranslate, FailuresToReachOrReadTheService) {
    test::ClosedPort closed;
    auto cfg = libre_config(closed.base_url());
    auto r = translate(cfg, "Hello");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "LibreTranslate request failed");
    EXPECT_GE(r.error().chain().size(), 2u);

    HttpServer server;
    server.push_reply(CannedReply{.body = "{\"translatedText\":\"", .stream_bytes = 11 * 1024 * 1024});
    auto big = translate(libre_config(server.base_url()), "Hello");
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().display(), "reading LibreTranslate response");
}

}  // namespace
}  // namespace wendlow::translate
