/*
 * Tests the language helpers. primary_subtag cuts a tag at its first hyphen. detect_language picks
 * a language from counts of characters in certain Unicode blocks. resolve_langs combines the
 * configured source and target with detection and flips the target when both sides share a primary
 * subtag. Each case carries a label or its inputs in the failure message, so a table failure names
 * its case.
 */
#include "translate/languages.hpp"

#include <gtest/gtest.h>

#include <string>

namespace wendlow::translate {
namespace {

// Returns n copies of s joined together, or an empty string when n is zero or negative.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Only a hyphen ends the primary subtag, so an underscore stays inside it. Letter case is kept. A
// leading hyphen gives an empty subtag.
TEST(PrimarySubtag, CutsAtFirstHyphenOnly) {
    EXPECT_EQ(primary_subtag("zh-CN"), "zh");
    EXPECT_EQ(primary_subtag("zh-Hant-TW"), "zh");
    EXPECT_EQ(primary_subtag("en"), "en");
    EXPECT_EQ(primary_subtag(""), "");
    EXPECT_EQ(primary_subtag("-x"), "");
    EXPECT_EQ(primary_subtag("pt_BR"), "pt_BR");
    EXPECT_EQ(primary_subtag("EN-us"), "EN");
}

struct DetectCase {
    const char* name;
    std::string text;
    const char* expected;
};

// Rules shown by the table: empty text gives en, and any kana gives ja. Hangul beats ideographs on
// a tie (two each gives ko), but one Hangul against two ideographs gives zh-CN. Latin letters do
// not outweigh Hangul, as the case with fifty Latin letters shows. Two ideographs with six Latin
// letters still give zh-CN, but seven give en. Only U+4E00 to U+9FFF count as ideographs.
// Half-width katakana, jamo, Cyrillic and accented Latin count toward nothing. Invalid bytes and a
// cut-off final sequence are skipped.
TEST(DetectLanguage, Table) {
    const DetectCase cases[] = {
        {"empty", "", "en"},
        {"english", "Hello, world.", "en"},
        {"chinese", "你好世界", "zh-CN"},
        {"japanese kana", "こんにちは", "ja"},
        {"korean", "안녕하세요", "ko"},
        {"two hangul two ideographs is korean", "안녕你好", "ko"},
        {"one hangul two ideographs is chinese", "안你好", "zh-CN"},
        {"one kana among ideographs is japanese", "你好世界中国人の", "ja"},
        {"katakana middle dot is kana", "约翰・史密斯", "ja"},
        {"two ideographs six letters", "你好abcdef", "zh-CN"},
        {"two ideographs seven letters", "你好abcdefg", "en"},
        {"digits and punctuation", "12345 !?., 67", "en"},
        {"cyrillic", "Привет мир", "en"},
        {"latin diacritics only", "éèàçüöñ", "en"},
        {"halfwidth katakana counts nowhere", "ｱｲｳｴｵ", "en"},
        {"hangul jamo counts nowhere", "ᄀᄁᄂㄱㄴ", "en"},
        {"ideograph outside the block", "\xF0\xA0\x80\x80", "en"},  // U+20000
        {"block edges", "\xE4\xB8\x80\xE9\xBF\xBF", "zh-CN"},       // U+4E00, U+9FFF
        {"hangul above block end", "\xED\x9E\xB0", "en"},           // U+D7B0
        {"kana edges", "\xE3\x81\x80", "ja"},                       // U+3040
        {"invalid utf-8 ignored", "\xFF\xE4\xB8\x80\xE4\xB8", "zh-CN"},
        {"hangul tie with many latin", "가你" + repeat("a", 50), "ko"},
    };
    // EXPECT, not ASSERT, so every failing case is reported, each tagged with its name.
    for (const auto& c : cases) EXPECT_EQ(detect_language(c.text), c.expected) << c.name;
}

struct ResolveCase {
    const char* source_lang;
    const char* target_lang;
    std::string text;
    LangPair expected;
};

TEST(ResolveLangs, Table) {
    const ResolveCase cases[] = {
        // Detection: auto in any case, with blanks, or a blank source.
        {"auto", "zh-CN", "你好", {"zh-CN", "en"}},
        {"AuTo", "zh-CN", "Hello", {"en", "zh-CN"}},
        {"  auto\t", "zh-CN", "こんにちは", {"ja", "zh-CN"}},
        {"\u3000auto\u00A0", "de", "Hello", {"en", "de"}},
        {"", "de", "안녕", {"ko", "de"}},
        {" \u2028 ", "de", "안녕", {"ko", "de"}},
        {"auto-detect", "de", "Hello", {"auto-detect", "de"}},
        // Values kept as stored, blanks included.
        {" de ", "fr", "Hello", {" de ", "fr"}},
        {"fr", " de ", "Hello", {"fr", " de "}},
        // Blank target.
        {"de", "", "Hallo", {"de", "en"}},
        {"auto", " \u3000", "Hello", {"en", "zh-CN"}},
        // The flip.
        {"en", "en", "x", {"en", "zh-CN"}},
        {"en-US", "en-GB", "x", {"en-US", "zh-CN"}},
        {"zh-TW", "zh-CN", "x", {"zh-TW", "en"}},
        {"de", "de", "x", {"de", "en"}},
        {"EN", "en", "x", {"EN", "en"}},
        {"en", "en_US", "x", {"en", "en_US"}},
    };
    for (const auto& c : cases) {
        // A fresh Config per case means only the two language fields differ between cases.
        config::Config cfg;
        cfg.source_lang = c.source_lang;
        cfg.target_lang = c.target_lang;
        EXPECT_EQ(resolve_langs(cfg, c.text), c.expected)
            << "source '" << c.source_lang << "' target '" << c.target_lang << "'";
    }
}

// With the default config, Chinese text comes out as zh-CN to en, while English and Japanese keep
// zh-CN as the target.
TEST(ResolveLangs, FirstRunDefaults) {
    const config::Config cfg = config::Config::defaults();
    EXPECT_EQ(resolve_langs(cfg, "这是中文"), (LangPair{"zh-CN", "en"}));
    EXPECT_EQ(resolve_langs(cfg, "This is English"), (LangPair{"en", "zh-CN"}));
    EXPECT_EQ(resolve_langs(cfg, "これは日本語です"), (LangPair{"ja", "zh-CN"}));
}

}  // namespace
}  // namespace wendlow::translate
