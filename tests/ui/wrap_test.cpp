// Where long lines break, the display text with its soft line feeds, and how
// edits of the display text are carried back to the text.
#include "ui/wrap.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace wendlow::ui {
namespace {

// Every character one unit wide, CJK ones two, as on screen.
struct Widths {
    std::vector<float> table = std::vector<float>(0x10000, 1.0f);
    Widths() {
        for (char32_t c = 0x4E00; c <= 0x9FFF; ++c) table[c] = 2.0f;
        for (char32_t c = 0x3000; c <= 0x303F; ++c) table[c] = 2.0f;
        for (char32_t c = 0xFF00; c <= 0xFFEF; ++c) table[c] = 2.0f;
    }
    GlyphAdvance advance() const { return GlyphAdvance{table, 1.0f, 1.0f}; }
};

// The lines of a wrapped text as drawn.
std::vector<std::string> lines(std::string_view text, float width) {
    Widths w;
    WrappedLayout layout = WrappedLayout::of(text, width, w.advance());
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t at; (at = layout.display.find('\n', from)) != std::string::npos; from = at + 1)
        out.push_back(layout.display.substr(from, at - from));
    out.push_back(layout.display.substr(from));
    return out;
}

using Lines = std::vector<std::string>;

TEST(WrapPoints, BreakWhereTheLineIsFull) {
    struct Case {
        const char* text;
        float width;
        Lines lines;
    };
    const Case cases[] = {
        // After blanks; the blanks stay at the end of the upper line and do not count.
        {"aaa bbb ccc ddd", 7, {"aaa bbb ", "ccc ddd"}},
        {"aaaa    bbbb", 4, {"aaaa    ", "bbbb"}},
        {"one two", 20, {"one two"}},
        // A word longer than a line is cut between its characters.
        {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
        {"a abcdefghij", 4, {"a ", "abcd", "efgh", "ij"}},
        // CJK text breaks between any two characters, not before closing or
        // after opening punctuation.
        {"\u4e2d\u6587\u5b57\u7b26\u6d4b\u8bd5", 5, {"\u4e2d\u6587", "\u5b57\u7b26", "\u6d4b\u8bd5"}},
        {"\u4e2d\u6587\u3002\u5b57", 4, {"\u4e2d", "\u6587\u3002", "\u5b57"}},
        {"\u4e2d\u300c\u6587\u5b57", 4, {"\u4e2d", "\u300c\u6587", "\u5b57"}},
        {"hello \u4e16\u754c", 7, {"hello ", "\u4e16\u754c"}},
        {"ab\u4e16\u754c", 5, {"ab\u4e16", "\u754c"}},
        // Line feeds end lines of their own; nothing breaks next to them.
        {"aaaa\nbbbb\n\ncc dd", 4, {"aaaa", "bbbb", "", "cc ", "dd"}},
        // A character wider than the line keeps a line of its own.
        {"\u4e2d\u6587", 1, {"\u4e2d", "\u6587"}},
        {"", 5, {""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(lines(c.text, c.width), c.lines);
    }
}

TEST(WrappedLayout, OffsetsMapBothWays) {
    Widths w;
    const std::string text = "aaa bbb ccc\n\u4e2d\u6587\u5b57\u7b26 x";
    WrappedLayout layout = WrappedLayout::of(text, 5, w.advance());
    ASSERT_EQ(layout.display, "aaa \nbbb \nccc\n\u4e2d\u6587\n\u5b57\u7b26 \nx");
    EXPECT_EQ(layout.breaks, (std::vector<size_t>{4, 8, 18, 25}));
    for (size_t offset = 0; offset <= text.size(); ++offset) {
        SCOPED_TRACE(offset);
        size_t end = layout.to_display(offset, BreakSide::end_of_line);
        size_t start = layout.to_display(offset, BreakSide::start_of_line);
        EXPECT_EQ(layout.to_text(end), offset);
        EXPECT_EQ(layout.to_text(start), offset);
        bool on_break = std::find(layout.breaks.begin(), layout.breaks.end(), offset) != layout.breaks.end();
        EXPECT_EQ(start - end, on_break ? 1u : 0u);
        if (on_break) {
            EXPECT_TRUE(layout.is_soft_break(end));
        }
    }
    EXPECT_FALSE(layout.is_soft_break(13));  // the line feed of the text itself
    EXPECT_EQ(layout.text_of(0, layout.display.size()), text);
    EXPECT_EQ(layout.text_of(2, 7), "a bb");
    EXPECT_EQ(layout.text_of(4, 5), "");
}

// The text after an edit of its display, and where the cursor lands in it.
struct EditCase {
    const char* name;
    std::string text;
    std::string edited;  // the display after the edit
    size_t cursor;       // in `edited`
    DisplayEdit::Key key;
    std::string result;
    size_t result_cursor;
};

TEST(ApplyDisplayEdit, EditsReachTheTextWithoutSoftLineFeeds) {
    // "aaa bbb ccc" at width 7 shows as "aaa bbb \nccc"; "abcdefgh" at 4 as "abcd\nefgh".
    using K = DisplayEdit::Key;
    const EditCase cases[] = {
        {"typing in the upper line", "aaa bbb ccc", "aaXa bbb \nccc", 3, K::other, "aaXa bbb ccc", 3},
        {"typing in the lower line", "aaa bbb ccc", "aaa bbb \ncXcc", 11, K::other, "aaa bbb cXcc", 10},
        {"typing at the end of the upper line", "aaa bbb ccc", "aaa bbb X\nccc", 9, K::other, "aaa bbb Xccc",
         9},
        {"typing at the start of the lower line", "aaa bbb ccc", "aaa bbb \nXccc", 10, K::other,
         "aaa bbb Xccc", 9},
        {"Enter before a soft break", "abcdefgh", "abcd\n\nefgh", 5, K::other, "abcd\nefgh", 5},
        {"Enter after a soft break", "abcdefgh", "abcd\n\nefgh", 6, K::other, "abcd\nefgh", 5},
        {"pasting lines", "abcdefgh", "abcd\nx\ny\nefgh", 9, K::other, "abcdx\ny\nefgh", 8},
        {"Backspace at the start of a line", "abcdefgh", "abcdefgh", 4, K::backspace, "abcefgh", 3},
        {"Delete at the end of a line", "abcdefgh", "abcdefgh", 4, K::del, "abcdfgh", 4},
        {"Backspace over a CJK character", "\u4e2d\u6587\u5b57", "\u4e2d\u6587\u5b57", 6, K::backspace,
         "\u4e2d\u5b57", 3},
        {"cutting across a soft break", "aaa bbb ccc", "aaa bcc", 5, K::other, "aaa bcc", 5},
        {"a soft break alone, cut", "abcdefgh", "abcdefgh", 4, K::other, "abcdefgh", 4},
        {"replacing everything", "aaa bbb ccc", "z", 1, K::other, "z", 1},
        {"deleting everything", "aaa bbb ccc", "", 0, K::backspace, "", 0},
    };
    Widths w;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WrappedLayout layout =
            WrappedLayout::of(c.text, c.text.find(' ') != std::string::npos ? 7 : 4, w.advance());
        TextEdit got = apply_display_edit(c.text, layout, DisplayEdit{c.edited, c.cursor, c.key});
        std::string text = c.text;
        got.apply_to(text);
        EXPECT_EQ(text, c.result);
        EXPECT_EQ(got.cursor, c.result_cursor);
    }
}

// Laying out only the lines around a change gives the layout of the whole
// new text, for changes anywhere in texts of words, CJK runs and line feeds.
TEST(WrappedLayout, ChangesLayOutOnlyWhatMovesAndMatchAWholeLayout) {
    Widths w;
    const char* pieces[] = {"word ", "longerword ", "a ", "\u4e2d\u6587", "\u3002",
                            "\n",    "  ",          "x",  "\u300c"};
    unsigned seed = 12345;
    auto next = [&](unsigned n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    auto piece_text = [&](unsigned count) {
        std::string t;
        for (unsigned i = 0; i < count; ++i) t += pieces[next(std::size(pieces))];
        return t;
    };
    WrappedLayout::Change change;  // reused, as the views do
    for (int round = 0; round < 2000; ++round) {
        std::string text = piece_text(next(60));
        float width = static_cast<float>(3 + next(20));
        WrappedLayout layout = WrappedLayout::of(text, width, w.advance());
        // A replacement at a character boundary.
        size_t from = next(static_cast<unsigned>(text.size() + 1));
        while (from > 0 && from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80)
            --from;
        size_t to = from;
        for (unsigned skip = next(6); skip > 0 && to < text.size(); --skip) {
            ++to;
            while (to < text.size() && (static_cast<unsigned char>(text[to]) & 0xC0) == 0x80) ++to;
        }
        std::string inserted = piece_text(next(4));
        std::string changed = text;
        changed.replace(from, to - from, inserted);
        layout.change_for(changed, from, to - from, inserted.size(), width, w.advance(), change);
        WrappedLayout whole = WrappedLayout::of(changed, width, w.advance());
        layout.apply(change);
        ASSERT_EQ(layout.breaks, whole.breaks) << "round " << round << " width " << width << "\n"
                                               << text << "\n"
                                               << changed;
        ASSERT_EQ(layout.display, whole.display) << "round " << round;
    }
}

}  // namespace
}  // namespace wendlow::ui
