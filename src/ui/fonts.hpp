// The popup's fonts: the text scale taken from `font_size`, the font families
// with the CJK fallback, and an atlas that holds only the glyphs of the text
// actually shown, rebuilt when new characters appear. The atlas's glyphs are
// rasterised at a bounded size; larger text is drawn scaled up from them.
#pragma once

#include <array>
#include <cstdint>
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

// The largest size, in pixels, that the atlas's glyphs are rasterised at.
inline constexpr float MAX_GLYPH_PIXELS = 64.0f;
// The most texture pixels that the atlas's glyphs may take, as estimated
// before it is built; more glyphs are rasterised smaller.
inline constexpr double MAX_ATLAS_PIXELS = 8.0 * 1024 * 1024;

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
// Characters beyond U+FFFF and control characters are never held.
class GlyphCoverage {
public:
    GlyphCoverage();
    // Adds the characters of `text`; true when one of them was new.
    bool add_text(std::string_view text);
    bool contains(char32_t c) const { return c < LIMIT && (seen_[c / 64] >> (c % 64) & 1) != 0; }
    // How many characters the set holds.
    size_t size() const { return size_; }
    // Sorted inclusive ranges, ended by 0, for ImFontAtlas.
    std::vector<unsigned short> ranges() const;

private:
    static constexpr char32_t LIMIT = 0x10000;
    bool add(char32_t c);
    std::array<std::uint64_t, LIMIT / 64> seen_{};
    size_t size_ = 0;
};

// The size, in pixels, that `glyphs` glyphs of text drawn `text_size` pixels
// high are rasterised at: `text_size` itself up to MAX_GLYPH_PIXELS, and less
// when so many glyphs would pass MAX_ATLAS_PIXELS; always at least 1.
float glyph_pixel_size(float text_size, size_t glyphs);

// The atlas of one popup: the proportional family for the characters of
// `coverage`, drawn at the body size.
class PopupFonts {
public:
    PopupFonts(FontDefinitions defs, float body_size) : defs_(std::move(defs)), body_size_(body_size) {}
    GlyphCoverage& coverage() { return coverage_; }
    float body_size() const { return body_size_; }
    // Clears `atlas` and adds the fonts with the covered glyphs, rasterised
    // at glyph_pixel_size of the body size; builds it. Its font draws at the
    // body size whatever size its glyphs have.
    void build(ImFontAtlas& atlas);

private:
    FontDefinitions defs_;
    float body_size_;
    GlyphCoverage coverage_;
    std::vector<unsigned short> ranges_;  // kept alive for the atlas
};

}  // namespace wendlow::ui
