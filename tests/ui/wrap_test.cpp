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
    EXPECT_EQ(layout.text_of(text, 0, layout.display.size()), text);
    EXPECT_EQ(layout.text_of(text, 2, 7), "a bb");
    EXPECT_EQ(layout.text_of(text, 4, 5), "");
}

// The display with its soft line feeds left out.
std::string without_soft_breaks(const WrappedLayout& layout) {
    std::string out;
    for (size_t i = 0; i < layout.display.size(); ++i)
        if (!layout.is_soft_break(i)) out += layout.display[i];
    return out;
}

// Characters beyond U+FFFF and NULs show as one U+FFFD each, which maps back
// to the character's four bytes or the NUL, next to soft breaks as anywhere else.
TEST(WrappedLayout, CharactersBeyondTheEditorsRangeShowAsOneSubstituteEach) {
    Widths w;
    struct Case {
        const char* name;
        std::string text;
        float width;
        std::string display;
    };
    const Case cases[] = {
        {"at the start of the text", "\U0001F600aa bbb", 4, "\uFFFDaa \nbbb"},
        {"at the end of a line", "aa\U0001F600 bbb", 4, "aa\uFFFD \nbbb"},
        {"at the start of a line", "aaa \U0001F600bb", 4, "aaa \n\uFFFDbb"},
        {"on both sides of a soft break", "aaa\U0001F600\U0001F601bbb", 4, "aaa\uFFFD\n\uFFFDbbb"},
        {"cut inside a word", "ab\U0001F600\U0001F601\U0001F602cd", 3, "ab\uFFFD\n\uFFFD\uFFFDc\nd"},
        {"at the end of the text", "aaa bb\U0001F600", 4, "aaa \nbb\uFFFD"},
        {"beside CJK", "\u4e2d\U00020000\u6587", 3, "\u4e2d\uFFFD\n\u6587"},
        {"a U+FFFD of the text stays one", "a\uFFFDb\U0001F600", 9, "a\uFFFDb\uFFFD"},
        {"NULs among characters beyond U+FFFF", std::string("\0a\U0001F600\0\0b\0", 10), 9,
         "\uFFFDa\uFFFD\uFFFD\uFFFDb\uFFFD"},
        {"NULs at a soft break", std::string("aaa\0\0bbb", 8), 4, "aaa\uFFFD\n\uFFFDbbb"},
        {"NULs past the first eight bytes", std::string("abcdefghij\0k", 12), 99, "abcdefghij\uFFFDk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WrappedLayout layout = WrappedLayout::of(c.text, c.width, w.advance());
        EXPECT_EQ(layout.display, c.display);
        EXPECT_EQ(layout.text_of(c.text, 0, layout.display.size()), c.text);
        std::string substituted;
        for (size_t i = 0; i < c.text.size(); ++i) {
            if ((static_cast<unsigned char>(c.text[i]) & 0xF8) == 0xF0) {
                substituted += SUBSTITUTE;
                EXPECT_TRUE(std::binary_search(layout.wide.begin(), layout.wide.end(), i));
                i += 3;
            } else if (c.text[i] == '\0') {
                substituted += SUBSTITUTE;
                EXPECT_TRUE(std::binary_search(layout.nul.begin(), layout.nul.end(), i));
            } else {
                substituted += c.text[i];
            }
        }
        EXPECT_EQ(without_soft_breaks(layout), substituted);
        // Every character boundary maps to the display and back; no offset
        // inside a character does.
        for (size_t offset = 0; offset <= c.text.size(); ++offset) {
            if (offset < c.text.size() && (static_cast<unsigned char>(c.text[offset]) & 0xC0) == 0x80)
                continue;
            SCOPED_TRACE(offset);
            for (BreakSide side : {BreakSide::end_of_line, BreakSide::start_of_line}) {
                size_t d = layout.to_display(offset, side);
                EXPECT_EQ(layout.to_text(d), offset);
                ASSERT_LE(d, layout.display.size());
                EXPECT_TRUE(d == layout.display.size() ||
                            (static_cast<unsigned char>(layout.display[d]) & 0xC0) != 0x80);
            }
        }
        for (size_t d = 0; d <= layout.display.size(); ++d) {
            if (d < layout.display.size() && (static_cast<unsigned char>(layout.display[d]) & 0xC0) == 0x80)
                continue;
            size_t offset = layout.to_text(d);
            EXPECT_TRUE(offset == c.text.size() ||
                        (static_cast<unsigned char>(c.text[offset]) & 0xC0) != 0x80)
                << d;
        }
    }
}

TEST(CommonPrefixAndSuffix, EndOnCharacterBoundaries) {
    struct Case {
        std::string a, b;
        size_t prefix, suffix;
    };
    const Case cases[] = {
        {"x\u53f7y", "x\u5de8y", 1, 1},          // \u53f7 E5 8F B7 and \u5de8 E5 B7 A8 share the first byte
        {"\u5251\u53f7", "\u5251\u5de8", 3, 0},  // ... at the end
        {"\u53f7\u5de8", "\u5de8\u5de8", 0, 3},  // ... at the start
        {"a\u00e9b", "a\u00e7b", 1, 1},          // two-byte neighbours: C3 A9 and C3 A7
        {"\u00e9", "\u0129", 0, 0},              // C3 A9 and C4 A9 share their last byte
        {"\u4e2d\u00b7", "\u4e2d\u53f7", 3, 0},  // C2 B7 and E5 8F B7 end alike
        {"\U0001F600", "\U0001F601", 0, 0},      // four bytes, three alike
        {"\uFFFD\u4e2d", "\uFFFD\u4e2d", 6, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " / " + c.b);
        size_t limit = std::min(c.a.size(), c.b.size());
        EXPECT_EQ(common_prefix(c.a, c.b, limit), c.prefix);
        EXPECT_EQ(common_suffix(c.a, c.b, limit), c.suffix);
    }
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

// Edits next to characters beyond U+FFFF and between characters whose UTF-8
// forms share bytes: the change is found in whole characters, and every
// character it does not touch stays as it was.
TEST(ApplyDisplayEdit, EditsKeepWholeCharactersAndTheCharactersBehindSubstitutes) {
    using K = DisplayEdit::Key;
    struct Case {
        EditCase edit;
        float width;
    };
    const std::string E1 = "\U0001F600", E2 = "\U0001F601", R = "\uFFFD";
    // "aaa" E1 E2 "bbb" at width 4 shows as "aaa" R "\n" R "bbb".
    const std::string two = "aaa" + E1 + E2 + "bbb";
    // "剑号巨阙" at width 4 shows as "剑号\n巨阙"; 号 (E5 8F B7) and 巨 (E5 B7 A8) share their first byte.
    const std::string cjk = "\u5251\u53f7\u5de8\u9619";
    const Case cases[] = {
        {{"Backspace over a substitute", "a" + E1 + "b", "ab", 1, K::backspace, "ab", 1}, 9},
        {{"typing at the start of the line after a substitute", two, "aaa" + R + "\nX" + R + "bbb", 8,
          K::other, "aaa" + E1 + "X" + E2 + "bbb", 8},
         4},
        {{"typing at the end of a line that ends in a substitute", two, "aaa" + R + "X\n" + R + "bbb", 7,
          K::other, "aaa" + E1 + "X" + E2 + "bbb", 8},
         4},
        {{"Backspace at the start of a line, a substitute before", two, "aaa" + R + R + "bbb", 6,
          K::backspace, "aaa" + E2 + "bbb", 3},
         4},
        {{"Delete at the end of a line, a substitute after", two, "aaa" + R + R + "bbb", 6, K::del,
          "aaa" + E1 + "bbb", 7},
         4},
        {{"replacing a selection over a substitute", "ab" + E1 + "cd", "aXd", 2, K::other, "aXd", 2}, 9},
        {{"replacing a selection over substitutes and a soft break", two, "aaZbb", 3, K::other, "aaZbb", 3},
         4},
        {{"typing U+FFFD after a substitute", "a" + E1, "a" + R + R, 7, K::other, "a" + E1 + R, 8}, 9},
        {{"Backspace between CJK characters sharing a byte", cjk, "\u5251\u5de8\u9619", 3, K::backspace,
          "\u5251\u5de8\u9619", 3},
         20},
        {{"replacing a CJK character by one sharing its first byte", cjk, "\u5251\u5de8\u5de8\u9619", 6,
          K::other, "\u5251\u5de8\u5de8\u9619", 6},
         20},
        {{"Backspace at a soft break in CJK", cjk, cjk, 6, K::backspace, "\u5251\u5de8\u9619", 3}, 4},
        {{"Delete at a soft break in CJK", cjk, cjk, 6, K::del, "\u5251\u53f7\u9619", 6}, 4},
        {{"typing at the start of a CJK line", cjk, "\u5251\u53f7\n\u4e2d\u5de8\u9619", 10, K::other,
          "\u5251\u53f7\u4e2d\u5de8\u9619", 9},
         4},
        {{"two-byte neighbours", "a\u00e9b", "a\u00e7b", 3, K::other, "a\u00e7b", 3}, 9},
    };
    Widths w;
    for (const auto& [c, width] : cases) {
        SCOPED_TRACE(c.name);
        WrappedLayout layout = WrappedLayout::of(c.text, width, w.advance());
        TextEdit got = apply_display_edit(c.text, layout, DisplayEdit{c.edited, c.cursor, c.key});
        std::string text = c.text;
        got.apply_to(text);
        EXPECT_EQ(text, c.result);
        EXPECT_EQ(got.cursor, c.result_cursor);
    }
}

// What typing inserts as substitutes becomes the characters typed, in order;
// substitutes the typing did not make stay as the edit has them.
TEST(TypedText, SubstitutesOfTypedCharactersBecomeThoseCharacters) {
    using K = DisplayEdit::Key;
    const std::string E1 = "\U0001F600", E2 = "\U00020000", R = "\uFFFD";
    struct Case {
        std::vector<std::string> typed;  // the text of each text-input event
        EditCase edit;
        float width;
    };
    // "a" E1 "b" at width 9 shows as "a" R "b"; "aaa bbb" at width 4 as "aaa \nbbb".
    const Case cases[] = {
        {{"a", E1, "b"}, {"one typed between letters", "", "a" + R + "b", 5, K::other, "a" + E1 + "b", 6}, 9},
        {{E1 + R + E2},
         {"two in one event, and U+FFFD typed as such", "xy", "x" + R + R + R + "y", 10, K::other,
          "x" + E1 + R + E2 + "y", 12},
         9},
        {{E2}, {"after a substitute of the text", "a" + E1, "a" + R + R, 7, K::other, "a" + E1 + E2, 9}, 9},
        {{E1}, {"over a selection", "abc", R + "c", 3, K::other, E1 + "c", 4}, 9},
        {{E1}, {"at a soft break", "aaa bbb", "aaa " + R + "\nbbb", 7, K::other, "aaa " + E1 + "bbb", 8}, 4},
        {{E2}, {"more substitutes than typed", "", R + R, 6, K::other, E2 + R, 7}, 9},
        {{"z", "\u00e9"}, {"nothing beyond U+FFFF typed", "", "z\u00e9", 3, K::other, "z\u00e9", 3}, 9},
    };
    Widths w;
    for (const auto& [typed_events, c, width] : cases) {
        SCOPED_TRACE(c.name);
        TypedText typed;
        for (const auto& t : typed_events) typed.add(t);
        WrappedLayout layout = WrappedLayout::of(c.text, width, w.advance());
        TextEdit got = apply_display_edit(c.text, layout, DisplayEdit{c.edited, c.cursor, c.key});
        typed.restore(got);
        std::string text = c.text;
        got.apply_to(text);
        EXPECT_EQ(text, c.result);
        EXPECT_EQ(got.cursor, c.result_cursor);
        EXPECT_TRUE(typed.empty());
    }
    // Each character is put back once; clearing forgets the rest.
    TypedText typed;
    typed.add(E1 + E2);
    TextEdit first{0, 0, R, 3};
    typed.restore(first);
    EXPECT_EQ(first.inserted, E1);
    EXPECT_EQ(first.cursor, 4u);
    typed.clear();
    TextEdit second{0, 0, R, 3};
    typed.restore(second);
    EXPECT_EQ(second.inserted, R);
}

// Laying out only the lines around a change gives the layout of the whole
// new text, for changes anywhere in texts of words, CJK runs and line feeds.
TEST(WrappedLayout, ChangesLayOutOnlyWhatMovesAndMatchAWholeLayout) {
    Widths w;
    const std::string pieces[] = {
        "word ", "longerword ", "a ",         "\u4e2d\u6587",      "\u3002", "\n", "  ",
        "x",     "\u300c",      "\U0001F600", std::string(1, '\0')};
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
        ASSERT_EQ(layout.wide, whole.wide) << "round " << round;
        ASSERT_EQ(layout.nul, whole.nul) << "round " << round;
    }
}

}  // namespace
}  // namespace wendlow::ui
