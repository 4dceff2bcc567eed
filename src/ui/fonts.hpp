// The popup's fonts: the text scale taken from `font_size`, the font families
// with the CJK fallback, and an atlas that holds only the glyphs of the text
// actually shown, rebuilt when new characters appear.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct ImFont;
struct ImFontAtlas;

namespace wendlow::ui {

inline constexpr float TEXT_SCALE_PER_POINT = 0.0625f;
inline constexpr float MIN_TEXT_SCALE = 0.5f;
inline constexpr float MIN_TEXT_SIZE = 9.0f;

// The scale of every text style: font_size / 16, at least 0.5 (also for NaN).
float text_scale(float font_size);

// A text style's size after scaling: at least 9.
float scaled_text_size(float size, float scale);

// The popup's named text styles, in pixels at scale 1.
struct TextStyles {
    float small = 10.0f;
    float body = 14.0f;
    float monospace = 13.0f;
    float button = 14.0f;
    float heading = 20.0f;
    bool operator==(const TextStyles&) const = default;
};

// Every style of `styles` scaled by `scale`.
TextStyles scale_text_styles(TextStyles styles, float scale);

// The CJK fallback fonts, tried in this order.
inline const std::filesystem::path CJK_FONT_FILES[] = {
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf",
    "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
};

struct FontFile {
    std::filesystem::path path;
    std::shared_ptr<const std::vector<unsigned char>> bytes;
};

// The first of `candidates` that can be read whole; later ones are not read.
std::optional<FontFile> read_first_font(std::span<const std::filesystem::path> candidates);

// Named font data and the two families' font lists, first font first; a
// later font serves only the characters that the earlier ones lack. Data
// without bytes stands for ImGui's embedded font.
struct FontDefinitions {
    std::map<std::string, FontFile> font_data;
    std::vector<std::string> proportional;
    std::vector<std::string> monospace;

    // DejaVu Sans (Mono) when installed, else ImGui's embedded font.
    static FontDefinitions defaults();
};

// Registers `cjk` as "cjk" and appends it to both families.
void add_cjk_fallback(FontDefinitions& defs, FontFile cjk);

// The set of characters the atlas must hold: a base set (Latin-1 and the
// popup's own symbols) plus every character of the texts shown so far.
class GlyphCoverage {
public:
    GlyphCoverage();
    // Adds the characters of `text`; true when one of them was new.
    bool add_text(std::string_view text);
    bool contains(char32_t c) const { return c < seen_.size() && seen_[c]; }
    // Sorted inclusive ranges, ended by 0, for ImFontAtlas.
    std::vector<unsigned short> ranges() const;

private:
    bool add(char32_t c);
    std::vector<bool> seen_;
};

// The atlas of one popup: the proportional family at the body size, for the
// characters of `coverage`.
class PopupFonts {
public:
    PopupFonts(FontDefinitions defs, float body_size) : defs_(std::move(defs)), body_size_(body_size) {}
    GlyphCoverage& coverage() { return coverage_; }
    float body_size() const { return body_size_; }
    // Clears `atlas` and adds the fonts with the covered glyphs; builds it.
    void build(ImFontAtlas& atlas);

private:
    FontDefinitions defs_;
    float body_size_;
    GlyphCoverage coverage_;
    std::vector<unsigned short> ranges_;  // kept alive for the atlas
};

}  // namespace wendlow::ui
