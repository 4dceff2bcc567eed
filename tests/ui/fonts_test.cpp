// Text scale, font files and the glyph set of the popup's atlas.
#include "ui/fonts.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "support/run.hpp"
#include "text.hpp"
#include "ui/headless_imgui.hpp"

namespace wendlow::ui {
namespace {

TEST(TextScale, FromFontSize) {
    struct Case {
        float font_size, scale;
    };
    const Case cases[] = {{16, 1.0f},
                          {24, 1.5f},
                          {8, 0.5f},
                          {4, 0.5f},
                          {-3, 0.5f},
                          {40, 2.5f},
                          {std::numeric_limits<float>::quiet_NaN(), 0.5f}};
    for (const auto& c : cases) EXPECT_FLOAT_EQ(text_scale(c.font_size), c.scale) << c.font_size;
}

TEST(TextScale, StylesKeepAtLeastNine) {
    // The 12 * 0.5 = 6 case is raised to the floor of 9, while 20 * 0.5 = 10 is already above it
    // and stays unchanged.
    EXPECT_FLOAT_EQ(scaled_text_size(12, 0.5f), 9.0f);
    EXPECT_FLOAT_EQ(scaled_text_size(20, 0.5f), 10.0f);
    TextStyles at_one = scale_text_styles(TextStyles{}, 1.0f);
    EXPECT_FLOAT_EQ(at_one.body, TextStyles{}.body);
    // At scale 1 each style keeps its default size, except that a small size below 9 is raised to
    // 9.
    EXPECT_FLOAT_EQ(at_one.small, std::max(TextStyles{}.small, 9.0f));
    TextStyles big = scale_text_styles(TextStyles{}, text_scale(24));
    EXPECT_FLOAT_EQ(big.body, TextStyles{}.body * 1.5f);
    EXPECT_FLOAT_EQ(big.heading, TextStyles{}.heading * 1.5f);
}

TEST(FontFiles, FirstReadableFileWins) {
    test::TempDir dir;
    // None of the three paths exists yet. Only the third is written, so it is the first readable
    // file in the list.
    std::filesystem::path files[] = {dir / "one.ttc", dir / "two.ttf", dir / "three.ttc"};
    test::write_file(files[2], "third");
    auto found = read_first_font(files);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, files[2]);
    EXPECT_EQ(std::string(found->bytes->begin(), found->bytes->end()), "third");

    test::write_file(files[0], "first");
    // A directory at the second path cannot be read as a file. With the first file now written,
    // the earliest readable path wins.
    std::filesystem::create_directory(files[1]);  // unreadable as a file
    found = read_first_font(files);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, files[0]);

    // A missing path and a directory leave nothing readable, so the result is empty.
    std::filesystem::path none[] = {dir / "missing", files[1]};
    EXPECT_FALSE(read_first_font(none));
}

TEST(FontFiles, CjkGoesLastInBothFamilies) {
    FontDefinitions defs = FontDefinitions::defaults();
    auto proportional = defs.proportional;
    // The data is three zero bytes. This test only checks the family lists and the font_data key,
    // not whether the bytes are a font.
    add_cjk_fallback(defs, FontFile{"/x.ttc", std::make_shared<std::vector<unsigned char>>(3, 0)});
    EXPECT_EQ(defs.proportional.back(), "cjk");
    EXPECT_EQ(defs.monospace.back(), "cjk");
    EXPECT_EQ(defs.proportional.size(), proportional.size() + 1);
    EXPECT_TRUE(defs.font_data.contains("cjk"));
}

TEST(GlyphCoverage, GrowsOnlyWithNewCharacters) {
    GlyphCoverage cover;
    EXPECT_TRUE(cover.contains(U'a'));
    EXPECT_TRUE(cover.contains(U'\u2192'));
    // add_text returns true only when the text holds a character not yet covered. ASCII and é are
    // covered from the start.
    EXPECT_FALSE(cover.add_text("plain ASCII text \u00e9"));
    EXPECT_TRUE(cover.add_text("\u4f60\u597d"));
    EXPECT_TRUE(cover.contains(U'\u4f60'));
    EXPECT_FALSE(cover.add_text("\u597d\u4f60"));
    EXPECT_FALSE(cover.add_text("\xff\xfe"));    // invalid bytes count as U+FFFD, already there
    EXPECT_FALSE(cover.add_text("\U0001F600"));  // beyond 16 bits: not in the atlas
    auto ranges = cover.ranges();
    // The ranges are flat pairs with a trailing 0, as ImGui's glyph ranges are. The first pair is
    // printable ASCII, 0x20 to 0x7E.
    ASSERT_GE(ranges.size(), 3u);
    EXPECT_EQ(ranges.back(), 0);
    EXPECT_EQ(ranges[0], 0x20);
    EXPECT_EQ(ranges[1], 0x7E);

    // A new character anywhere in a run of ASCII is found.
    for (size_t at = 0; at < 20; ++at) {
        // Each pass uses a new coverage so the Cyrillic letter is new every time. It sits after 0
        // to 19 ASCII bytes, so it is found at any byte offset.
        GlyphCoverage fresh;
        std::string text = std::string(at, 'a') + "\u0416" + std::string(20, 'b');
        EXPECT_TRUE(fresh.add_text(text)) << at;
        EXPECT_TRUE(fresh.contains(U'\u0416')) << at;
    }
}

TEST(GlyphPixelSize, BoundedWhateverTheTextSize) {
    struct Case {
        float text_size;
        size_t glyphs;
        float pixels;
    };
    constexpr float inf = std::numeric_limits<float>::infinity();
    // With 250 glyphs the pixel size follows the text size up to 64 and is capped there. Huge and
    // infinite sizes also give 64.
    const Case cases[] = {
        {9.0f, 250, 9.0f},   {14.0f, 250, 14.0f},    {56.0f, 250, 56.0f}, {63.5f, 250, 63.5f},
        {70.0f, 250, 64.0f}, {8.75e11f, 250, 64.0f}, {inf, 250, 64.0f},
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(glyph_pixel_size(c.text_size, c.glyphs), c.pixels) << c.text_size;
    // The product below is a glyph cell of (2s+2) by (s+2) pixels times the glyph count, and it
    // must fit MAX_ATLAS_PIXELS. One glyph at s = 56 gives 114 * 58 = 6612.
    EXPECT_LT(glyph_pixel_size(14, 65536), 14.0f);  // every 16-bit character: smaller glyphs
    for (size_t glyphs : {1, 1000, 20000, 65536})
        EXPECT_LE(static_cast<double>(glyphs) * (2 * glyph_pixel_size(56, glyphs) + 2) *
                      (glyph_pixel_size(56, glyphs) + 2),
                  MAX_ATLAS_PIXELS)
            << glyphs;
}

// The atlas of a huge text size is small, and its font draws at that size.
TEST(PopupFonts, GlyphsOfAHugeTextSizeAreRasterisedSmallAndDrawnLarge) {
    ImGui::CreateContext();
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    // The sizes run from ordinary through huge to infinite. Each one rebuilds the same atlas.
    for (float body : {14.0f, 56.0f, 8.75e11f, std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(body);
        PopupFonts fonts(FontDefinitions::defaults(), body);
        fonts.build(atlas);
        ASSERT_TRUE(atlas.IsBuilt());
        ImFont* font = atlas.Fonts[0];
        // Glyphs are rasterised at most at MAX_GLYPH_PIXELS, and Scale makes up the rest so that
        // text draws at the body size.
        EXPECT_FLOAT_EQ(font->FontSize, std::min(body, MAX_GLYPH_PIXELS));
        EXPECT_FLOAT_EQ(font->FontSize * font->Scale, body);
        EXPECT_LE(atlas.TexWidth * atlas.TexHeight, 4096 * 4096);
    }
    ImGui::DestroyContext();
}

// A file that is no font never breaks the atlas: the fallback is left out.
TEST(PopupFonts, BrokenFallbackFileIsLeftOut) {
    ImGui::CreateContext();
    FontDefinitions defs = FontDefinitions::defaults();
    // 4096 bytes of value 7 are not a font file.
    add_cjk_fallback(defs, FontFile{"/x.ttc", std::make_shared<std::vector<unsigned char>>(4096, 7)});
    PopupFonts fonts(std::move(defs), 14.0f);
    // A CJK character makes the build want the broken fallback.
    fonts.coverage().add_text("\u4f60");
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    fonts.build(atlas);
    EXPECT_TRUE(atlas.IsBuilt());
    // Only the default font remains, and it still has its ASCII glyphs at the asked size.
    ASSERT_EQ(atlas.Fonts.Size, 1);
    EXPECT_NE(atlas.Fonts[0]->FindGlyphNoFallback(U'a'), nullptr);
    EXPECT_FLOAT_EQ(atlas.Fonts[0]->FontSize, 14.0f);
    ImGui::DestroyContext();
}

// The glyphs of the characters that `frame` drew: a quad of each shows its
// glyph from the atlas.
bool drawn_with_glyphs(std::string_view text) {
    ImFont* font = ImGui::GetIO().Fonts->Fonts[0];
    const ImDrawData* data = ImGui::GetDrawData();
    // decode_utf8 returns the bytes it used, which moves `at` on before any continue or return.
    for (size_t at = 0; at < text.size();) {
        char32_t c;
        at += decode_utf8(text, at, c);
        const ImFontGlyph* glyph = font->FindGlyphNoFallback(static_cast<ImWchar>(c));
        // FindGlyphNoFallback gives null for a character without a glyph of its own, so a missing
        // glyph fails the check.
        if (!glyph) return false;
        if (!glyph->Visible) continue;  // a blank
        bool drawn = false;
        // A quad drawn with this glyph has a vertex at the glyph's top-left texture corner. The
        // loop searches every vertex of every draw list for it.
        for (int i = 0; !drawn && data && i < data->CmdListsCount; ++i)
            for (const ImDrawVert& v : data->CmdLists[i]->VtxBuffer)
                if (v.uv.x == glyph->U0 && v.uv.y == glyph->V0) {
                    drawn = true;
                    break;
                }
        if (!drawn) return false;
    }
    return true;
}

// Characters that the atlas lacks are drawn with their glyphs in the first
// frame that shows them, wherever they appear.
TEST(ShownGlyphs, NewCharactersAreDrawnWithTheirGlyphs) {
    // The headless context adds a CJK fallback font when one of CJK_FONT_FILES can be read.
    test::HeadlessImGui im(580, 560);
    PopupApp app(config::Config{}, "", false);
    const std::string result = "\u03a9\u03bc\u03ad\u03b3\u03b1 \u6f22\u5b57";  // Ωμέγα 漢字
    // The translator answers at once with `result`, so no provider is contacted.
    app.translator = [&](const config::Config&, std::string_view) -> Result<TranslationOutcome> {
        return TranslationOutcome{result, std::nullopt};
    };
    im.frame(app);
    // This is the rebuild count before any new characters are shown.
    int rebuilds = im.rebuilds();

    // A result.
    app.input = "x";
    start_translation(app, im.gui());
    // Frames run until the result arrives or 30 seconds pass.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         app.output.empty() && std::chrono::steady_clock::now() < end;)
        im.frame(app);
    ASSERT_EQ(app.output, result);
    EXPECT_TRUE(drawn_with_glyphs(result));

    // Typed into the source.
    const auto& g = app.source_view.geometry();
    // The click lands inside the source view so that the typed text goes to it.
    im.click(app, g.left + 20, g.top + 10);
    im.type("\u0416\u8a9e");  // Ж語
    im.frame(app);
    EXPECT_EQ(app.input, "x\u0416\u8a9e");
    EXPECT_TRUE(drawn_with_glyphs("\u0416\u8a9e"));

    // The status row and a setting of the language bar.
    app.status = "\u0424\u0430\u0439\u043b";  // Файл
    app.config.target_lang = "\u65e5\u672c";  // 日本
    im.frame(app);
    EXPECT_TRUE(drawn_with_glyphs(app.status));
    EXPECT_TRUE(drawn_with_glyphs(app.config.target_lang));

    // Frames that show nothing new build nothing.
    int built = im.rebuilds();
    // Showing the new characters rebuilt the atlas at least once.
    EXPECT_GT(built, rebuilds);
    // The same texts bring no new characters, so no frame may rebuild.
    for (int i = 0; i < 5; ++i) im.frame(app);
    EXPECT_EQ(im.rebuilds(), built);
}

}  // namespace
}  // namespace wendlow::ui
