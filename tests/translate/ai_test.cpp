// The chat-completion provider: its request body and the reading of its replies.
#include <gtest/gtest.h>

#include <string>

#include "translate/engine.hpp"

namespace wendlow::translate {
namespace {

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

TEST(AiRequestBody, InvalidUtf8InTheTextIsSentAsReplacementCharacter) {
    const std::string body = ai_request_body("m", "s", "a\xff" "b");
    EXPECT_NE(body.find("\"content\": \"a\xEF\xBF\xBD" "b\""), std::string::npos) << body;
}

TEST(LangDisplayName, NamesThePrimarySubtag) {
    const std::pair<const char*, const char*> cases[] = {
        {"en", "English"},           {"de", "German"},   {"zh-TW", "Chinese (Simplified)"},
        {"zh-CN", "Chinese (Simplified)"}, {"pt-BR", "pt"}, {"ZH", "ZH"},
        {"", ""},                    {"auto", "the source language"}, {"ja", "Japanese"},
        {"ko", "Korean"},            {"fr-CA", "French"}, {"es", "Spanish"},
        {"ru", "Russian"},           {"en_US", "en_US"},
    };
    for (const auto& [code, name] : cases) EXPECT_EQ(lang_display_name(code), name) << code;
}

TEST(StripTrailingSlashes, RemovesEverySlashAndNothingElse) {
    EXPECT_EQ(strip_trailing_slashes("http://h/v1//"), "http://h/v1");
    EXPECT_EQ(strip_trailing_slashes("http://h/v1 "), "http://h/v1 ");
    EXPECT_EQ(strip_trailing_slashes("///"), "");
    EXPECT_EQ(strip_trailing_slashes("http://h/v1/ /"), "http://h/v1/ ");
}

struct ReplyCase {
    const char* body;
    bool ok;
    std::string expected;  // the translation, or the outermost message
};

TEST(ReadAiReply, Table) {
    const ReplyCase cases[] = {
        {R"({"choices":[{"message":{"content":"  Hallo\n"}}]})", true, "Hallo"},
        {" \n{\"choices\":[{\"message\":{\"content\":\"\u3000x\u00a0\"}}]}\r\n ", true, "x"},
        {R"({"choices":[{"message":{"content":""}}]})", true, ""},
        {R"({"choices":[{"message":{"content":"a"}},{"message":{"content":"b"}}]})", true, "a"},
        {R"({"error":{"message":"Invalid API key","type":"auth"}})", false, "AI provider error: Invalid API key"},
        {R"({"choices":[{"message":{"content":null}}],"error":{"message":""}})", false, "AI provider error: "},
        {R"({"choices":[],"model":"m"})", false, R"(unexpected AI response: {"choices":[],"model":"m"})"},
        {R"({"z":1,  "a": [1, 2.5, "\u00e9"]})", false, "unexpected AI response: {\"a\":[1,2.5,\"\u00e9\"],\"z\":1}"},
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

TEST(ReadAiReply, UnreadableBodyKeepsTheReadersErrorBeneath) {
    auto r = read_ai_reply("<html>");
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().chain().size(), 2u);
    EXPECT_FALSE(r.error().chain()[1].empty());
}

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

}  // namespace
}  // namespace wendlow::translate
