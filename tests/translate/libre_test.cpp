// The LibreTranslate provider: its request body and the reading of its replies.
#include <gtest/gtest.h>

#include "translate/engine.hpp"

namespace wendlow::translate {
namespace {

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
        {R"({"translatedText":null, "b": true})", false, R"(LibreTranslate error: {"b":true,"translatedText":null})"},
        {R"(["translatedText"])", false, R"(LibreTranslate error: ["translatedText"])"},
        {R"({"translatedText":["a"]})", false, R"(LibreTranslate error: {"translatedText":["a"]})"},
        {"Internal Server Error", false, "reading LibreTranslate response"},
        {R"({"translatedText":"a"}x)", false, "reading LibreTranslate response"},
    };
    for (const auto& c : cases) {
        auto r = read_libre_reply(c.body);
        ASSERT_EQ(r.has_value(), c.ok) << c.body;
        if (c.ok)
            EXPECT_EQ(*r, c.expected) << c.body;
        else
            EXPECT_EQ(r.error().display(), c.expected) << c.body;
    }
}

}  // namespace
}  // namespace wendlow::translate
