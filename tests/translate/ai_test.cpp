// The chat-completion provider: its request body and the reading of its replies.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <string>

#include "support/fake_services.hpp"
#include "support/http_server.hpp"
#include "support/tcp_server.hpp"
#include "translate/engine.hpp"

namespace wendlow::translate {
namespace {

// Keys come out sorted with two-space indentation: content before role inside each message, then
// messages, model, stream and temperature at the top. The model string is copied unchanged,
// leading blank and em dash included, while quotes, line feeds and tabs in the texts are escaped.
TEST(AiRequestBody, PrettyLayoutWithKeysInAscendingOrder) {
    EXPECT_EQ(ai_request_body(" gpt \u2014 x", "Sys \"q\"\n", "Hallo\twelt"),
              "{\n"
              "  \"messages\": [\n"
              "    {\n"
              "      \"content\": \"Sys \\\"q\\\"\\n\",\n"
              "      \"role\": \"system\"\n"
              "    },\n"
              "    {\n"
              "      \"content\": \"Hallo\\twelt\",\n"
              "      \"role\": \"user\"\n"
              "    }\n"
              "  ],\n"
              "  \"model\": \" gpt \u2014 x\",\n"
              "  \"stream\": false,\n"
              "  \"temperature\": 0.3\n"
              "}");
}

// The lone byte 0xFF is not valid UTF-8, so the body carries U+FFFD (bytes EF BF BD) between a and
// b instead of the raw byte or an error.
TEST(AiRequestBody, InvalidUtf8InTheTextIsSentAsReplacementCharacter) {
    const std::string body = ai_request_body("m", "s",
                                             "a\xff"
                                             "b");
    EXPECT_NE(body.find("\"content\": \"a\xEF\xBF\xBD"
                        "b\""),
              std::string::npos)
        << body;
}

TEST(LangDisplayName, NamesThePrimarySubtag) {
    // Only the part before a hyphen is looked up, and case matters. A known subtag gives its
    // English name; an unknown one such as pt in pt-BR is returned bare. Codes without a hyphen
    // that are not known (ZH, en_US, the empty string) come back whole, and auto names the source
    // language.
    const std::pair<const char*, const char*> cases[] = {
        {"en", "English"},
        {"de", "German"},
        {"zh-TW", "Chinese (Simplified)"},
        {"zh-CN", "Chinese (Simplified)"},
        {"pt-BR", "pt"},
        {"ZH", "ZH"},
        {"", ""},
        {"auto", "the source language"},
        {"ja", "Japanese"},
        {"ko", "Korean"},
        {"fr-CA", "French"},
        {"es", "Spanish"},
        {"ru", "Russian"},
        {"en_US", "en_US"},
    };
    for (const auto& [code, name] : cases) EXPECT_EQ(lang_display_name(code), name) << code;
}

// Only slashes are removed from the end: a blank stops the stripping, and a string of slashes
// alone becomes empty.
TEST(StripTrailingSlashes, RemovesEverySlashAndNothingElse) {
    EXPECT_EQ(strip_trailing_slashes("http://h/v1//"), "http://h/v1");
    EXPECT_EQ(strip_trailing_slashes("http://h/v1 "), "http://h/v1 ");
    EXPECT_EQ(strip_trailing_slashes("///"), "");
    EXPECT_EQ(strip_trailing_slashes("http://h/v1/ /"), "http://h/v1/ ");
}

// ok says whether read_ai_reply must succeed; expected is compared with the value on success and
// with the error's display otherwise.
struct ReplyCase {
    const char* body;
    bool ok;
    std::string expected;  // the translation, or the outermost message
};

// The first choice's content is trimmed of ASCII and Unicode blanks (U+3000, U+00A0), and a
// choices object keyed by "0" is read like an array. A string error message is reported when there
// is no string content. Any other JSON is echoed compactly with keys sorted, and text that is not
// exactly one JSON value is a read failure.
TEST(ReadAiReply, Table) {
    const ReplyCase cases[] = {
        {R"({"choices":[{"message":{"content":"  Hallo\n"}}]})", true, "Hallo"},
        {" \n{\"choices\":[{\"message\":{\"content\":\"\u3000x\u00a0\"}}]}\r\n ", true, "x"},
        {R"({"choices":[{"message":{"content":""}}]})", true, ""},
        {R"({"choices":[{"message":{"content":"a"}},{"message":{"content":"b"}}]})", true, "a"},
        {R"({"error":{"message":"Invalid API key","type":"auth"}})", false,
         "AI provider error: Invalid API key"},
        {R"({"choices":[{"message":{"content":null}}],"error":{"message":""}})", false,
         "AI provider error: "},
        {R"({"choices":[],"model":"m"})", false, R"(unexpected AI response: {"choices":[],"model":"m"})"},
        {R"({"z":1,  "a": [1, 2.5, "\u00e9"]})", false,
         "unexpected AI response: {\"a\":[1,2.5,\"\u00e9\"],\"z\":1}"},
        {R"({"choices":{"0":{"message":{"content":"k"}}}})", true, "k"},
        {R"({"choices":[{"message":{"content":5}}],"error":{"message":7}})", false,
         R"(unexpected AI response: {"choices":[{"message":{"content":5}}],"error":{"message":7}})"},
        {R"("just text")", false, R"(unexpected AI response: "just text")"},
        {"null", false, "unexpected AI response: null"},
        {"<html>502 Bad Gateway</html>", false, "reading AI response"},
        {"", false, "reading AI response"},
        {R"({"choices":[]} {})", false, "reading AI response"},
    };
    for (const auto& c : cases) {
        auto r = read_ai_reply(c.body);
        ASSERT_EQ(r.has_value(), c.ok) << c.body;
        if (c.ok)
            EXPECT_EQ(*r, c.expected) << c.body;
        else
            EXPECT_EQ(r.error().display(), c.expected) << c.body;
    }
}

// The two messages are the outer "reading AI response" and the parser's own non-empty description
// beneath it.
TEST(ReadAiReply, UnreadableBodyKeepsTheReadersErrorBeneath) {
    auto r = read_ai_reply("<html>");
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().chain().size(), 2u);
    EXPECT_FALSE(r.error().chain()[1].empty());
}

// 200,000 nested arrays exceed the reader's depth limit and fail as unreadable. 100 levels parse
// but hold no choices, so the whole body is echoed.
TEST(ReadAiReply, DeepNestingIsRefusedNotACrash) {
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    auto r = read_ai_reply(deep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "reading AI response");
    // Nesting within the limit is still an ordinary reply.
    const std::string shallow = std::string(100, '[') + std::string(100, ']');
    auto s = read_ai_reply(shallow);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().display(), "unexpected AI response: " + shallow);
}

using test::CannedReply;
using test::HttpServer;

// The base URL ends in two slashes and the key and model carry blanks, so the tests can see that
// slashes are stripped, the key is trimmed and the model is sent as given.
config::Config ai_config(const std::string& base_url) {
    config::Config cfg;
    cfg.provider = "ai";
    cfg.source_lang = "en";
    cfg.target_lang = "de";
    cfg.ai_base_url = base_url + "/v1//";
    cfg.ai_key = "  sk-test \t";
    cfg.ai_model = " model-x ";
    return cfg;
}

// The text is trimmed before sending ("  Hello\n" becomes "Hello"), the key goes out as "Bearer
// sk-test", and the prompt names both languages by display name; the body must equal
// ai_request_body for the untrimmed model.
TEST(AiTranslate, SendsTheExactRequest) {
    HttpServer server;
    server.set_handler(test::chat_completion_handler());
    auto r = translate(ai_config(server.base_url()), "  Hello\n");
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(*r, (TranslationOutcome{"T(Hello)", std::nullopt}));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& req = requests[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/v1/chat/completions");
    EXPECT_EQ(req.header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    // Content-Type must appear exactly once, whatever the case of its name.
    EXPECT_EQ(std::count_if(req.headers.begin(), req.headers.end(),
                            [](const auto& h) { return strcasecmp(h.first.c_str(), "content-type") == 0; }),
              1);
    EXPECT_EQ(req.header("Content-Length"), std::to_string(req.body.size()));
    const std::string prompt =
        "You are a professional translator. Translate the user's text from English into German. Preserve "
        "meaning, tone, terminology and formatting. Output ONLY the translation \u2014 no quotes, no "
        "explanations, no notes, no romanization.";
    EXPECT_EQ(req.body, ai_request_body(" model-x ", prompt, "Hello"));
}

// The HTTP status is not what decides: a 500 with a usable choice still succeeds, and a 401 is
// reported through its JSON error message.
TEST(AiTranslate, RepliesOfEveryStatusAreRead) {
    struct Case {
        int status;
        std::string body;
        bool ok;
        std::string expected;
    };
    const Case cases[] = {
        {401, R"({"error":{"message":"Incorrect API key provided","code":"invalid_api_key"}})", false,
         "AI provider error: Incorrect API key provided"},
        {500, R"({"choices":[{"message":{"content":" ok \n"}}]})", true, "ok"},
        {200, R"({"choices":[]})", false, R"(unexpected AI response: {"choices":[]})"},
        {502, "<html><body>Bad Gateway</body></html>", false, "reading AI response"},
    };
    for (const auto& c : cases) {
        HttpServer server;
        server.push_reply(CannedReply{.status = c.status, .body = c.body});
        auto r = translate(ai_config(server.base_url()), "Hello");
        ASSERT_EQ(r.has_value(), c.ok) << c.body;
        if (c.ok)
            EXPECT_EQ(r->text, c.expected);
        else
            EXPECT_EQ(r.error().display(), c.expected);
    }
}

TEST(AiTranslate, BodyOverTheLimitIsAReadFailure) {
    HttpServer server;
    // The reply opens an array that never closes and streams about 11 MiB, more than the client
    // reads; the failure keeps its cause beneath the display message.
    server.push_reply(CannedReply{.body = "[1,", .stream_bytes = 11 * 1024 * 1024});
    auto r = translate(ai_config(server.base_url()), "Hello");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "reading AI response");
    EXPECT_GE(r.error().chain().size(), 2u);
}

// A refused connection is reported with the stripped base URL plus /chat/completions, and no
// message in the chain may contain the API key.
TEST(AiTranslate, NoReplyNamesTheUrl) {
    test::ClosedPort closed;
    auto cfg = ai_config(closed.base_url());
    auto r = translate(cfg, "Hello");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), fmt::format("AI request to {}/chat/completions failed",
                                               strip_trailing_slashes(cfg.ai_base_url)));
    EXPECT_GE(r.error().chain().size(), 2u);
    for (const auto& m : r.error().chain()) EXPECT_EQ(m.find("sk-test"), std::string::npos) << m;
}

// A trailing blank is not stripped, so the URL keeps it and the request fails before any byte
// reaches the server.
TEST(AiTranslate, BaseUrlEndingInABlankKeepsIt) {
    HttpServer server;
    server.set_handler(test::chat_completion_handler());
    auto cfg = ai_config(server.base_url());
    cfg.ai_base_url = server.base_url() + "/v1 ";
    auto r = translate(cfg, "Hello");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              fmt::format("AI request to {}/v1 /chat/completions failed", server.base_url()));
    EXPECT_EQ(server.request_count(), 0u);
}

// A key of only blanks (ideographic space and tab included) skips the chat service and asks
// MyMemory with the trimmed text; langpair en|de is percent-encoded as en%7Cde, and the outcome
// carries AI_FALLBACK_WARNING.
TEST(AiTranslate, BlankKeyFallsBackToMyMemoryWithAWarning) {
    HttpServer chat, mymemory;
    chat.set_handler(test::chat_completion_handler());
    mymemory.set_handler(test::mymemory_handler());
    auto cfg = ai_config(chat.base_url());
    cfg.ai_key = " \u3000\t";
    const Endpoints endpoints{.google = "http://127.0.0.1:9", .mymemory = mymemory.base_url()};
    auto r = translate_at(cfg, " Hello ", endpoints);
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(*r, (TranslationOutcome{"en|de:Hello", std::string(AI_FALLBACK_WARNING)}));
    EXPECT_EQ(chat.request_count(), 0u);
    ASSERT_EQ(mymemory.request_count(), 1u);
    EXPECT_EQ(mymemory.requests()[0].target, "/get?q=Hello&langpair=en%7Cde");

    // A failing fallback is reported under the warning's sentence.
    mymemory.push_reply(CannedReply{.body = R"({"responseStatus":403,"responseDetails":"QUOTA EXCEEDED"})"});
    // The queued reply reports status 403 inside its JSON body; the chain puts the warning first
    // and MyMemory's error second.
    auto failed = translate_at(cfg, "Hello", endpoints);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain(),
              (std::vector<std::string>{AI_FALLBACK_WARNING, "MyMemory error (403): QUOTA EXCEEDED"}));
}

}  // namespace
}  // namespace wendlow::translate
