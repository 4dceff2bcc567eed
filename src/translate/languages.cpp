/*
 * Picks the language pair of one translation. `resolve_langs` takes the stored target (or "en"),
 * detects the source from the text when the setting is blank or "auto", and then compares primary
 * subtags so that source and target differ. `detect_language` scans the UTF-8 bytes once, counting
 * ASCII letters and three-byte characters in the Hangul, kana and CJK ideograph ranges, and
 * decides by a fixed order.
 */
#include "translate/languages.hpp"

#include "text.hpp"

namespace wendlow::translate {

std::string_view primary_subtag(std::string_view code) {
    return code.substr(0, code.find('-'));
}

std::string detect_language(std::string_view text) {
    std::size_t cjk = 0, kana = 0, hangul = 0, latin = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            // ASCII letters: fold case by setting bit 5.
            latin += static_cast<unsigned char>((b | 0x20) - 'a') < 26;
            ++i;
            continue;
        }
        // Every counted non-ASCII character is a three-byte sequence (E3–ED lead).
        if ((b & 0xF0) == 0xE0 && i + 2 < n && (p[i + 1] & 0xC0) == 0x80 && (p[i + 2] & 0xC0) == 0x80) {
            const char32_t c =
                (char32_t(b & 0x0F) << 12) | (char32_t(p[i + 1] & 0x3F) << 6) | char32_t(p[i + 2] & 0x3F);
            if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
                if (c >= 0x4E00 && c <= 0x9FFF)
                    ++cjk;
                else if (c >= 0x3040 && c <= 0x30FF)
                    ++kana;
                else if (c >= 0xAC00 && c <= 0xD7AF)
                    ++hangul;
                i += 3;
                continue;
            }
        }
        char32_t ignored;
        i += decode_utf8(text, i, ignored);
    }
    // The order matters: Hangul wins ties with ideographs, any kana means Japanese (kanji fall in
    // the CJK range), and ideographs count only against enough Latin. For example, 3 ideographs
    // and 10 letters give "en", since 10 > 9.
    if (hangul > 0 && hangul >= cjk) return "ko";
    if (kana > 0) return "ja";
    if (cjk > 0 && latin <= 3 * cjk) return "zh-CN";
    return "en";
}

namespace {

bool is_auto(std::string_view v) {
    if (v.size() != 4) return false;
    constexpr std::string_view word = "auto";
    for (std::size_t i = 0; i < 4; ++i) {
        char c = v[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return true;
}

}  // namespace

LangPair resolve_langs(const config::Config& config, std::string_view text) {
    LangPair pair;
    pair.target = is_blank(config.target_lang) ? std::string("en") : config.target_lang;
    const std::string_view source = trim(config.source_lang);
    pair.source = (source.empty() || is_auto(source)) ? detect_language(text) : config.source_lang;
    // Source "en-GB" with target "en-US" share "en", so the target becomes "zh-CN"; source "zh-TW"
    // with target "zh" gives "en".
    if (primary_subtag(pair.source) == primary_subtag(pair.target))
        pair.target = primary_subtag(pair.source) == "en" ? "zh-CN" : "en";
    return pair;
}

}  // namespace wendlow::translate
