#include "ui/fonts.hpp"

#include <fcntl.h>
#include <imgui.h>
#include <stb_truetype.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "text.hpp"

namespace wendlow::ui {

namespace fs = std::filesystem;

float text_scale(float font_size) {
    float scale = font_size * TEXT_SCALE_PER_POINT;
    if (std::isnan(scale) || scale < MIN_TEXT_SCALE) return MIN_TEXT_SCALE;
    return scale;
}

float scaled_text_size(float size, float scale) {
    return std::max(size * scale, MIN_TEXT_SIZE);
}

TextStyles scale_text_styles(TextStyles s, float scale) {
    for (float* size : {&s.small, &s.body, &s.monospace, &s.button, &s.heading})
        *size = scaled_text_size(*size, scale);
    return s;
}

namespace {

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
    defs.font_data["default"] = FontFile{};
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
    defs.proportional.push_back("cjk");
    defs.monospace.push_back("cjk");
}

GlyphCoverage::GlyphCoverage() : seen_(0x10000, false) {
    for (char32_t c = 0x20; c <= 0x7E; ++c) add(c);
    for (char32_t c = 0xA0; c <= 0xFF; ++c) add(c);
    for (char32_t c : UI_SYMBOLS) add(c);
}

bool GlyphCoverage::add(char32_t c) {
    // The atlas holds 16-bit characters only; the rest show as a box.
    if (c < 0x20 || c >= seen_.size() || seen_[c]) return false;
    seen_[c] = true;
    return true;
}

bool GlyphCoverage::add_text(std::string_view text) {
    bool added = false;
    for (size_t pos = 0; pos < text.size();) {
        unsigned char b = static_cast<unsigned char>(text[pos]);
        if (b < 0x80) {  // the common case, without decoding
            added |= add(b);
            ++pos;
            continue;
        }
        char32_t c;
        pos += decode_utf8(text, pos, c);
        added |= add(c);
    }
    return added;
}

std::vector<unsigned short> GlyphCoverage::ranges() const {
    std::vector<unsigned short> out;
    for (size_t c = 1; c < seen_.size(); ++c) {
        if (!seen_[c]) continue;
        size_t end = c;
        while (end + 1 < seen_.size() && seen_[end + 1]) ++end;
        out.push_back(static_cast<unsigned short>(c));
        out.push_back(static_cast<unsigned short>(end));
        c = end;
    }
    out.push_back(0);
    return out;
}

namespace {

// ImGui aborts on font data it cannot read, so a file is checked first.
bool font_parses(const std::vector<unsigned char>& bytes) {
    if (bytes.size() < 12) return false;
    int offset = stbtt_GetFontOffsetForIndex(bytes.data(), 0);
    if (offset < 0 || static_cast<size_t>(offset) >= bytes.size()) return false;
    stbtt_fontinfo info;
    return stbtt_InitFont(&info, bytes.data(), offset) != 0;
}

// Adds the fonts of `family` to the cleared atlas; false when none could be added.
bool add_family(ImFontAtlas& atlas, const FontDefinitions& defs, const std::vector<std::string>& family,
                float size, const unsigned short* ranges) {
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
            atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()), size, &cfg, ranges);
        }
        first = false;
    }
    return !first;
}

}  // namespace

void PopupFonts::build(ImFontAtlas& atlas) {
    ranges_ = coverage_.ranges();
    atlas.Clear();
    if (add_family(atlas, defs_, defs_.proportional, body_size_, ranges_.data()) && atlas.Build()) return;
    // A font file that does not parse: leave the fallback out, then any file.
    std::vector<std::string> without_cjk;
    for (const auto& name : defs_.proportional)
        if (name != "cjk") without_cjk.push_back(name);
    atlas.Clear();
    if (add_family(atlas, defs_, without_cjk, body_size_, ranges_.data()) && atlas.Build()) {
        defs_.proportional = std::move(without_cjk);
        return;
    }
    atlas.Clear();
    ImFontConfig cfg;
    cfg.SizePixels = body_size_;
    atlas.AddFontDefault(&cfg);
    atlas.Build();
    defs_.proportional = {"default"};
    defs_.font_data["default"] = FontFile{};
}

}  // namespace wendlow::ui
