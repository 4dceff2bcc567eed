// Soft line breaks for the popup's text views: where a text's long lines break
// at a given width, the display text with a line feed shown at each such
// break and U+FFFD in place of each character the editor cannot hold (those
// beyond U+FFFF, and NUL, which would end its text), and the mapping of
// offsets and edits between display and text. Texts are valid UTF-8; every
// offset handed over or returned lies on a character boundary.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wendlow::ui {

// The drawn width of each character: `table` indexed by code point, else
// `fallback`; both multiplied by `scale`. Characters beyond U+FFFF and NUL
// are drawn, and measured, as U+FFFD.
struct GlyphAdvance {
    std::span<const float> table;
    float fallback = 0.0f;
    float scale = 1.0f;
    float operator()(char32_t c) const {
        if (c > 0xFFFF || c == 0) c = 0xFFFD;
        return (c < table.size() ? table[c] : fallback) * scale;
    }
};

// The byte offsets of `text` before which its lines break when drawn `width`
// wide, in increasing order. A line breaks at the last place that fits: after
// blanks, or next to a CJK character (not before closing or after opening
// punctuation); a word wider than the whole line is cut between characters.
// Trailing blanks of a line do not count towards its width; every line keeps
// at least one character; nothing breaks next to a line feed. An infinite
// width breaks nothing.
std::vector<size_t> wrap_points(std::string_view text, float width, const GlyphAdvance& advance);

// Which of the two display offsets of a text offset at a soft break is meant:
// the end of the upper line or the start of the lower one.
enum class BreakSide { end_of_line, start_of_line };

// The bytes that stand on display for a character the editor cannot hold: U+FFFD.
inline constexpr std::string_view SUBSTITUTE = "\xEF\xBF\xBD";

// Where a text and its display differ: a soft line feed before each offset of
// `breaks`, SUBSTITUTE for the four bytes of each character beyond U+FFFF
// that starts at an offset of `wide`, and for each NUL at an offset of `nul`
// (all offsets of the text, increasing).
struct DisplayMarks {
    std::span<const size_t> breaks;
    std::span<const size_t> wide;
    std::span<const size_t> nul;
};

// A text as a wrapped view shows it: `display` is the text with a line feed
// inserted before each offset of `breaks`, and each character beyond U+FFFF
// (starting at an offset of `wide`) and each NUL (at an offset of `nul`)
// shown as SUBSTITUTE.
struct WrappedLayout {
    std::string display;
    std::vector<size_t> breaks;
    std::vector<size_t> wide;
    std::vector<size_t> nul;

    DisplayMarks marks() const { return {breaks, wide, nul}; }

    // Lays `text` out for `width`.
    static WrappedLayout of(std::string_view text, float width, const GlyphAdvance& advance);

    // The display offset of a text offset.
    size_t to_display(size_t offset, BreakSide side = BreakSide::start_of_line) const;
    // The text offset of a display offset (both sides of a soft break give
    // the text offset of the break; an offset inside a substitute gives the
    // start of its character).
    size_t to_text(size_t display_offset) const;
    // The display offset `display_offset` holds a soft line feed.
    bool is_soft_break(size_t display_offset) const;
    // The part of `text` (the text laid out) that display[begin, end) shows:
    // without soft line feeds, with the characters the substitutes stand for.
    std::string_view text_of(std::string_view text, size_t begin, size_t end) const;

    // What changes when text[from, from + removed) of the laid-out text is
    // replaced by `inserted` bytes, `text` being the whole new text: only the
    // lines around the change are laid out again.
    struct Change {
        size_t begin = 0, end = 0;  // display[begin, end) becomes `replacement`
        std::string replacement;
        std::vector<size_t> breaks;  // all breaks of the new text
        std::vector<size_t> wide;    // all characters beyond U+FFFF of the new text
        std::vector<size_t> nul;     // all NULs of the new text
        DisplayMarks marks() const { return {breaks, wide, nul}; }
    };
    // Fills `change`, reusing its buffers.
    void change_for(std::string_view text, size_t from, size_t removed, size_t inserted, float width,
                    const GlyphAdvance& advance, Change& change) const;
    void apply(const Change& change);
};

// The length of the common start, or end, of the UTF-8 texts a and b, at
// most `limit` (which is at most the length of either), in whole characters:
// it never ends, or starts, inside a character of either.
size_t common_prefix(std::string_view a, std::string_view b, size_t limit);
size_t common_suffix(std::string_view a, std::string_view b, size_t limit);

// The display offset of a text offset, and back, for a layout's marks.
size_t display_offset(DisplayMarks marks, size_t offset, BreakSide side);
size_t text_offset(DisplayMarks marks, size_t display_offset);

// How a view's display text was changed in one frame by the editor widget:
// the new display text, the cursor in it after the change (and the other end
// of the selection, when one is left), whether the change came from Backspace
// or Delete with no selection, and what the editor inserted, when it did.
struct DisplayEdit {
    std::string_view edited;
    size_t cursor = 0;
    enum class Key { other, backspace, del } key = Key::other;
    std::optional<size_t> anchor;
    // The editor's insertions of one frame (typed characters, then a line
    // break or a paste) go one after another over its selection, or at its
    // cursor, display[from, to) as it was: `bytes` of display in all. A key
    // that moves or deletes may follow them.
    struct Insertion {
        size_t from = 0, to = 0, bytes = 0;
    };
    std::optional<Insertion> insertion;
};

// A change of the text: text[from, from + removed) becomes `inserted`, and
// the cursor goes to `cursor` of the new text, a selection from `anchor` to
// it when there is one. display[display_begin, display_end) is the part of
// the display that the editor changed.
struct TextEdit {
    size_t from = 0;
    size_t removed = 0;
    std::string inserted;
    size_t cursor = 0;
    size_t display_begin = 0, display_end = 0;
    std::optional<size_t> anchor;
    bool changes_nothing() const { return removed == 0 && inserted.empty(); }
    void apply_to(std::string& text) const { text.replace(from, removed, inserted); }
};

// The characters typed for the frame being built that an editor receives as
// SUBSTITUTE: ImGui holds characters in 16 bits, so it turns each one beyond
// U+FFFF into U+FFFD before an editor sees it, and it drops typed private-use
// characters (U+E000 to U+F8FF), which it is handed as U+FFFD instead. Kept
// here, in typing order, are those characters and each U+FFFD typed as such:
// one for each substitute that typing inserts.
class TypedText {
public:
    // Takes the text of one text-input event, UTF-8 (what is not valid
    // UTF-8 counts as U+FFFD, as ImGui takes it), and returns the text to
    // hand to ImGui for it: the same, with SUBSTITUTE for each private-use
    // character.
    std::string add(std::string_view utf8);
    // Puts back, in order, what the substitutes in `edit.inserted` stand for,
    // as long as typed characters are left; the cursor and anchor move with them.
    void restore(TextEdit& edit);
    // Forgets what was typed (when the frame ends).
    void clear();
    bool empty() const { return next_ == typed_.size(); }

private:
    std::vector<char32_t> typed_;
    size_t next_ = 0;  // the first character not yet put back
};

// The change of `text` that `edit` of `layout.display` (the display of
// `text`) stands for. The editor's change is placed by where it inserted and
// by its cursor: equal-looking substitutes never move it beside the cursor's
// character. Without an insertion it is one replacement that ends at the
// cursor. Only when the edited display fits neither is the smallest
// difference taken, starting no later than the insertion.
// Line feeds typed or pasted are kept, soft ones dropped; a substitute that
// the change does not touch keeps its character. Deleting only a soft line
// feed with Backspace or Delete deletes the character before or after it.
TextEdit apply_display_edit(std::string_view text, const WrappedLayout& layout, const DisplayEdit& edit);

}  // namespace wendlow::ui
