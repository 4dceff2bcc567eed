/*
 * Reads font files into shared byte buffers, builds the proportional and monospace font lists
 * (DejaVu when present, else ImGui's embedded font, with an optional "cjk" fallback), and keeps a
 * bitset of the 16-bit characters the popup has shown. PopupFonts::build turns that set into ImGui
 * range pairs and picks a raster size with glyph_pixel_size so the estimated atlas stays under
 * MAX_ATLAS_PIXELS. It then scales the first font back up to the body size. The atlas keeps
 * pointers to both the range vector and the font bytes, so both must live as long as it does. A
 * failed build falls back to the family without "cjk", then to ImGui's embedded font alone.
 */
#include "ui/fonts.hpp"

#include <fcntl.h>
#include <imgui.h>
#include <stb_truetype.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "text.hpp"

namespace wendlow::ui {

namespace fs = std::filesystem;

float text_scale(float font_size) {
    // 16 points give 1.0 and 4 give 0.25, raised to 0.5; NaN needs its own test because every
    // comparison with it is false.
    float scale = font_size * TEXT_SCALE_PER_POINT;
    if (std::isnan(scale) || scale < MIN_TEXT_SCALE) return MIN_TEXT_SCALE;
    return scale;
}

float scaled_text_size(float size, float scale) {
    // For example, 10 at scale 0.5 gives 5, raised to 9.
    return std::max(size * scale, MIN_TEXT_SIZE);
}

TextStyles scale_text_styles(TextStyles s, float scale) {
    // The pointers reach into the copy `s`, so the caller's styles are left as they were.
    for (float* size : {&s.small, &s.body, &s.monospace, &s.button, &s.heading})
        *size = scaled_text_size(*size, scale);
    return s;
}

namespace {

// Reads in 64 KiB chunks until read returns 0, retrying reads cut short by a signal; a failed open
// or read gives null, while an empty file gives an empty non-null buffer.
std::shared_ptr<const std::vector<unsigned char>> read_whole(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    auto bytes = std::make_shared<std::vector<unsigned char>>();
    unsigned char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return nullptr;
        }
        if (n == 0) break;
        bytes->insert(bytes->end(), buf, buf + n);
    }
    ::close(fd);
    return bytes;
}

// The characters that the popup's own texts use beyond Latin-1.
constexpr char32_t UI_SYMBOLS[] = {U'\u2014', U'\u2022', U'\u2026', U'\u2192',
                                   U'\u21C4', U'\u2699', U'\uFFFD'};

}  // namespace

std::optional<FontFile> read_first_font(std::span<const fs::path> candidates) {
    for (const auto& path : candidates)
        if (auto bytes = read_whole(path)) return FontFile{path, std::move(bytes)};
    return std::nullopt;
}

FontDefinitions FontDefinitions::defaults() {
    FontDefinitions defs;
    // An entry without bytes stands for ImGui's embedded font, so "default" is always a name that
    // a family can fall back to.
    defs.font_data["default"] = FontFile{};
    // Only reading is checked here; whether the bytes parse as a font is checked when the atlas is
    // built.
    auto family = [&](const char* name, const char* file) {
        if (auto bytes = read_whole(file)) {
            defs.font_data[name] = FontFile{file, std::move(bytes)};
            return std::vector<std::string>{name};
        }
        return std::vector<std::string>{"default"};
    };
    defs.proportional = family("dejavu-sans", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    defs.monospace = family("dejavu-sans-mono", "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf");
    return defs;
}

void add_cjk_fallback(FontDefinitions& defs, FontFile cjk) {
    defs.font_data["cjk"] = std::move(cjk);
    // Appended last, it is merged after the family's own font and so supplies only the glyphs that
    // font lacks.
    defs.proportional.push_back("cjk");
    defs.monospace.push_back("cjk");
}

GlyphCoverage::GlyphCoverage() {
    for (char32_t c = 0x20; c <= 0x7E; ++c) add(c);
    for (char32_t c = 0xA0; c <= 0xFF; ++c) add(c);
    for (char32_t c : UI_SYMBOLS) add(c);
}

bool GlyphCoverage::add(char32_t c) {
    // The atlas holds 16-bit characters only; the rest show as a box.
    if (c < 0x20 || c >= LIMIT || contains(c)) return false;
    // U+2014 (8212), for example, sets bit 20 of word 128.
    seen_[c / 64] |= std::uint64_t{1} << (c % 64);
    ++size_;
    return true;
}

bool GlyphCoverage::add_text(std::string_view text) {
    bool added = false;
    const char* data = text.data();
    const size_t n = text.size();
    for (size_t pos = 0; pos < n;) {
        // Printable ASCII is always held: skipped eight bytes at a time
        // while no byte is 0x7F or above.
        constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
        while (pos + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, data + pos, 8);
            // Adding 1 sets a byte's high bit when the byte is 0x7F, and bytes of 0x80 and above
            // have it already, so any such byte stops the skip; control bytes are skipped too,
            // which is harmless because add rejects them.
            if (((word | (word + ones)) & highs) != 0) break;
            pos += 8;
        }
        // Fewer than eight bytes remain here, or a word held a byte of 0x7F or more; those are
        // handled one at a time.
        if (pos >= n) break;
        unsigned char b = static_cast<unsigned char>(data[pos]);
        if (b < 0x7F) {
            ++pos;
            continue;
        }
        char32_t c = b;
        // 0x7F is passed to add as itself; a lead byte of 0x80 or more is decoded by decode_utf8,
        // whose return value moves pos past the sequence.
        if (b < 0x80)
            ++pos;
        else
            pos += decode_utf8(text, pos, c);
        added |= add(c);
    }
    return added;
}

std::vector<unsigned short> GlyphCoverage::ranges() const {
    std::vector<unsigned short> out;
    // The scan starts at 1 because a 0 would end the list early; the base set alone gives
    // [0x20,0x7E], [0xA0,0xFF], then one single-character pair per UI symbol.
    for (char32_t c = 1; c < LIMIT; ++c) {
        if (!contains(c)) continue;
        char32_t end = c;
        while (end + 1 < LIMIT && contains(end + 1)) ++end;
        out.push_back(static_cast<unsigned short>(c));
        out.push_back(static_cast<unsigned short>(end));
        c = end;
    }
    out.push_back(0);
    return out;
}

float glyph_pixel_size(float text_size, size_t glyphs) {
    float size = text_size < MAX_GLYPH_PIXELS ? text_size : MAX_GLYPH_PIXELS;  // also for inf and NaN
    // A glyph takes at most about its size squared, twice over for the
    // horizontal oversampling, and a pixel of padding on each side.
    auto pixels = [&](float s) { return static_cast<double>(glyphs) * (2.0 * s + 2) * (s + 2); };
    // For example, 20000 glyphs at 64 px estimate 171,600,000 pixels; the square root gives 14,
    // and the loop below steps down through 13 (8,400,000, still over) to 12 (7,280,000).
    if (pixels(size) > MAX_ATLAS_PIXELS)
        size =
            static_cast<float>(std::floor(std::sqrt(MAX_ATLAS_PIXELS / (2.0 * static_cast<double>(glyphs)))));
    while (size > 1 && pixels(size) > MAX_ATLAS_PIXELS) --size;
    return std::max(size, 1.0f);
}

namespace {

// ImGui aborts on font data it cannot read, so a file is checked first.
bool font_parses(const std::vector<unsigned char>& bytes) {
    // Anything shorter than 12 bytes is rejected without calling into stb_truetype.
    if (bytes.size() < 12) return false;
    // For a collection (.ttc) this is the offset of its first font; an offset outside the buffer
    // is rejected before InitFont reads there.
    int offset = stbtt_GetFontOffsetForIndex(bytes.data(), 0);
    if (offset < 0 || static_cast<size_t>(offset) >= bytes.size()) return false;
    stbtt_fontinfo info;
    return stbtt_InitFont(&info, bytes.data(), offset) != 0;
}

// Adds the fonts of `family` to the cleared atlas; false when none could be added.
bool add_family(ImFontAtlas& atlas, const FontDefinitions& defs, const std::vector<std::string>& family,
                float size, const unsigned short* ranges) {
    // The first font that is added is the base and later ones are merged into it; names missing
    // from font_data, and files that do not parse, are skipped, so the next font becomes the base.
    bool first = true;
    for (const auto& name : family) {
        auto it = defs.font_data.find(name);
        if (it == defs.font_data.end()) continue;
        ImFontConfig cfg;
        cfg.MergeMode = !first;
        cfg.SizePixels = size;
        cfg.FontNo = 0;
        cfg.GlyphRanges = ranges;
        cfg.FontDataOwnedByAtlas = false;  // the bytes outlive every rebuild
        cfg.OversampleH = 2;
        cfg.OversampleV = 1;
        if (!it->second.bytes) {
            atlas.AddFontDefault(&cfg);
        } else {
            auto& bytes = *it->second.bytes;
            if (!font_parses(bytes)) continue;
            // ImGui's API takes a non-const pointer; because the atlas does not own the data, it
            // neither frees nor keeps a copy of these bytes.
            atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()), size, &cfg, ranges);
        }
        first = false;
    }
    return !first;
}

}  // namespace

void PopupFonts::build(ImFontAtlas& atlas) {
    // Stored in the member because the atlas reads the ranges through this pointer when it builds.
    ranges_ = coverage_.ranges();
    const float pixels = glyph_pixel_size(body_size_, coverage_.size());
    auto built = [&] {
        if (!atlas.Build()) return false;
        // For example, a 14 px body rasterised at 12 px draws at a scale of about 1.17.
        atlas.Fonts[0]->Scale = body_size_ / pixels;
        return true;
    };
    atlas.Clear();
    if (add_family(atlas, defs_, defs_.proportional, pixels, ranges_.data()) && built()) return;
    // A font file that does not parse: leave the fallback out, then any file.
    std::vector<std::string> without_cjk;
    for (const auto& name : defs_.proportional)
        if (name != "cjk") without_cjk.push_back(name);
    atlas.Clear();
    if (add_family(atlas, defs_, without_cjk, pixels, ranges_.data()) && built()) {
        // The pruned list is kept, so later rebuilds skip the attempt that failed.
        defs_.proportional = std::move(without_cjk);
        return;
    }
    atlas.Clear();
    // The last resort is the embedded font without the coverage ranges; its build result is not
    // checked, and defs_ is reset so that later builds go straight to it.
    ImFontConfig cfg;
    cfg.SizePixels = pixels;
    atlas.AddFontDefault(&cfg);
    built();
    defs_.proportional = {"default"};
    defs_.font_data["default"] = FontFile{};
}

}  // namespace wendlow::ui
