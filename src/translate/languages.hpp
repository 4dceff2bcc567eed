// Language pair resolution: the effective source and target codes of one
// translation, with detection of the source from the text's script.
#pragma once

#include <string>
#include <string_view>

#include "config.hpp"

namespace wendlow::translate {

struct LangPair {
    std::string source;
    std::string target;

    bool operator==(const LangPair&) const = default;
};

// The part of `code` before its first "-" (the whole code when it has none).
std::string_view primary_subtag(std::string_view code);

// "ko", "ja", "zh-CN" or "en", from counts of Hangul syllables, kana, CJK
// unified ideographs and ASCII letters. One pass, no allocation but the result.
std::string detect_language(std::string_view text);

// The effective pair: target "en" when `target_lang` is blank, the source
// detected when `source_lang` is blank or "auto" (any case), and the target
// flipped to "zh-CN" (source "en…") or "en" when both name the same language.
// Values that are used are used untrimmed, exactly as stored.
LangPair resolve_langs(const config::Config& config, std::string_view text);

}  // namespace wendlow::translate
