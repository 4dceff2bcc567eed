// Text scale, font files and the glyph set of the popup's atlas.
#include "ui/fonts.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cmath>
#include <limits>

#include "support/run.hpp"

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
    EXPECT_FLOAT_EQ(scaled_text_size(12, 0.5f), 9.0f);
    EXPECT_FLOAT_EQ(scaled_text_size(20, 0.5f), 10.0f);
    TextStyles at_one = scale_text_styles(TextStyles{}, 1.0f);
    EXPECT_FLOAT_EQ(at_one.body, TextStyles{}.body);
    EXPECT_FLOAT_EQ(at_one.small, std::max(TextStyles{}.small, 9.0f));
    TextStyles big = scale_text_styles(TextStyles{}, text_scale(24));
    EXPECT_FLOAT_EQ(big.body, TextStyles{}.body * 1.5f);
    EXPECT_FLOAT_EQ(big.heading, TextStyles{}.heading * 1.5f);
}

TEST(FontFiles, FirstReadableFileWins) {
    test::TempDir dir;
    std::filesystem::path files[] = {dir / "one.ttc", dir / "two.ttf", dir / "three.ttc"};
    test::write_file(files[2], "third");
    auto found = read_first_font(files);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, files[2]);
    EXPECT_EQ(std::string(found->bytes->begin(), found->bytes->end()), "third");

    test::write_file(files[0], "first");
    std::filesystem::create_directory(files[1]);  // unreadable as a file
    found = read_first_font(files);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, files[0]);

    std::filesystem::path none[] = {dir / "missing", files[1]};
    EXPECT_FALSE(read_first_font(none));
}

TEST(FontFiles, CjkGoesLastInBothFamilies) {
    FontDefinitions defs = FontDefinitions::defaults();
    auto proportional = defs.proportional;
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
    EXPECT_FALSE(cover.add_text("plain ASCII text \u00e9"));
    EXPECT_TRUE(cover.add_text("\u4f60\u597d"));
    EXPECT_TRUE(cover.contains(U'\u4f60'));
    EXPECT_FALSE(cover.add_text("\u597d\u4f60"));
    EXPECT_FALSE(cover.add_text("\xff\xfe"));    // invalid bytes count as U+FFFD, already there
    EXPECT_FALSE(cover.add_text("\U0001F600"));  // beyond 16 bits: not in the atlas
    auto ranges = cover.ranges();
    ASSERT_GE(ranges.size(), 3u);
    EXPECT_EQ(ranges.back(), 0);
    EXPECT_EQ(ranges[0], 0x20);
    EXPECT_EQ(ranges[1], 0x7E);
}

// A file that is no font never breaks the atlas: the fallback is left out.
TEST(PopupFonts, BrokenFallbackFileIsLeftOut) {
    ImGui::CreateContext();
    FontDefinitions defs = FontDefinitions::defaults();
    add_cjk_fallback(defs, FontFile{"/x.ttc", std::make_shared<std::vector<unsigned char>>(4096, 7)});
    PopupFonts fonts(std::move(defs), 14.0f);
    fonts.coverage().add_text("\u4f60");
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    fonts.build(atlas);
    EXPECT_TRUE(atlas.IsBuilt());
    ASSERT_EQ(atlas.Fonts.Size, 1);
    EXPECT_NE(atlas.Fonts[0]->FindGlyphNoFallback(U'a'), nullptr);
    EXPECT_FLOAT_EQ(atlas.Fonts[0]->FontSize, 14.0f);
    ImGui::DestroyContext();
}

}  // namespace
}  // namespace wendlow::ui
