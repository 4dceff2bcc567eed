#include "ui/wrap.hpp"

#include <string.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

#include "text.hpp"

namespace wendlow::ui {

namespace {

constexpr size_t NONE = std::numeric_limits<size_t>::max();

// Character classes for line breaking.
enum : unsigned char { BLANK = 1, CJK = 2, NO_BREAK_BEFORE = 4, NO_BREAK_AFTER = 8 };

// Scripts written without spaces between words, where a line may break
// between any two characters.
bool is_cjk(char32_t c) {
    return (c >= 0x1100 && c <= 0x11FF) ||  // Hangul Jamo
           (c >= 0x2E80 && c <= 0x9FFF) ||  // radicals, CJK punctuation, kana, Bopomofo, ideographs
           (c >= 0xA000 && c <= 0xA4CF) ||  // Yi
           (c >= 0xAC00 && c <= 0xD7AF) ||  // Hangul syllables
           (c >= 0xF900 && c <= 0xFAFF) ||  // compatibility ideographs
           (c >= 0xFE30 && c <= 0xFE4F) ||  // CJK compatibility forms
           (c >= 0xFF00 && c <= 0xFFEF) ||  // half- and full-width forms
           (c >= 0x20000 && c <= 0x3FFFF);  // supplementary ideographs
}

// Punctuation that never starts a line.
bool no_break_before(char32_t c) {
    switch (c) {
        case U'\u3001':
        case U'\u3002':
        case U'\u3009':
        case U'\u300B':
        case U'\u300D':
        case U'\u300F':
        case U'\u3011':
        case U'\u3015':
        case U'\u3017':
        case U'\u3019':
        case U'\u301B':
        case U'\u30FC':
        case U'\uFF01':
        case U'\uFF09':
        case U'\uFF0C':
        case U'\uFF0E':
        case U'\uFF1A':
        case U'\uFF1B':
        case U'\uFF1F':
        case U'\uFF3D':
        case U'\uFF5D':
            return true;
        default:
            return false;
    }
}

// Punctuation that never ends a line.
bool no_break_after(char32_t c) {
    switch (c) {
        case U'\u3008':
        case U'\u300A':
        case U'\u300C':
        case U'\u300E':
        case U'\u3010':
        case U'\u3014':
        case U'\u3016':
        case U'\u3018':
        case U'\u301A':
        case U'\uFF08':
        case U'\uFF3B':
        case U'\uFF5B':
            return true;
        default:
            return false;
    }
}

constexpr auto ASCII_CLASSES = [] {
    std::array<unsigned char, 128> classes{};
    classes[' '] = classes['\t'] = BLANK;
    for (char c : std::string_view(",.;:!?)]}")) classes[static_cast<unsigned char>(c)] = NO_BREAK_BEFORE;
    for (char c : std::string_view("([{")) classes[static_cast<unsigned char>(c)] = NO_BREAK_AFTER;
    return classes;
}();

unsigned char classify(char32_t c) {
    if (c < 0x80) return ASCII_CLASSES[c];
    if (c >= 0x4E00 && c <= 0x9FFF) return CJK;  // ideographs, the most of CJK text
    if (c == U'\u3000') return BLANK;
    unsigned char k = is_cjk(c) ? CJK : 0;
    if (no_break_before(c)) k |= NO_BREAK_BEFORE;
    if (no_break_after(c)) k |= NO_BREAK_AFTER;
    return k;
}

// Lays lines out from a line start on. Widths are counted in 64ths of the
// font's own (unscaled) units, as integers: a long text is laid out fast.
class Wrapper {
public:
    Wrapper(std::string_view text, float width, const GlyphAdvance& advance)
        : text_(text), advance_(advance) {
        float scale = advance.scale > 0 ? advance.scale : 1.0f;
        // An infinite width never breaks a line.
        limit_ = std::isfinite(width) ? static_cast<int64_t>(std::floor(width / scale * UNITS))
                                      : std::numeric_limits<int64_t>::max();
        for (char32_t c = 0; c < ascii_.size(); ++c) ascii_[c] = fixed(c);
    }

    // Appends the breaks of the lines from `start` on to `out`. At every later
    // line start, `stop(pos, after_line_feed)` may end the work: then that
    // position is returned, else NONE at the end of the text.
    template <class Stop>
    size_t run(size_t start, std::vector<size_t>& out, Stop&& stop) const {
        size_t line_start = start;
        int64_t line_width = 0;  // of [line_start, pos), trailing blanks included
        size_t chance = NONE;    // the last place in the line where it may break
        int64_t width_before_chance = 0;
        unsigned char previous = 0;
        for (size_t pos = start; pos < text_.size();) {
            unsigned char byte = static_cast<unsigned char>(text_[pos]);
            char32_t c = byte;
            size_t length = byte < 0x80 ? 1 : decode_utf8(text_, pos, c);
            if (c == U'\n') {
                pos += 1;
                line_start = pos;
                line_width = 0;
                chance = NONE;
                previous = 0;
                if (stop(pos, true)) return pos;
                continue;
            }
            if (c == U'\r') {  // drawn as nothing
                pos += 1;
                continue;
            }
            unsigned char kind = classify(c);
            int64_t w = c < 0x80 ? ascii_[c] : fixed(c);
            if (!(kind & BLANK) && pos > line_start) {
                if ((previous & BLANK) || (((previous | kind) & CJK) && !(kind & NO_BREAK_BEFORE) &&
                                           !(previous & NO_BREAK_AFTER))) {
                    chance = pos;
                    width_before_chance = line_width;
                }
                if (line_width + w > limit_) {
                    if (chance != NONE) {
                        out.push_back(chance);
                        line_start = chance;
                        line_width -= width_before_chance;
                        chance = NONE;
                        if (stop(line_start, false)) return line_start;
                    }
                    if (pos > line_start && line_width + w > limit_) {  // a word wider than the line
                        out.push_back(pos);
                        line_start = pos;
                        line_width = 0;
                        if (stop(pos, false)) return pos;
                    }
                }
            }
            line_width += w;
            previous = kind;
            pos += length;
        }
        return NONE;
    }

private:
    static constexpr float UNITS = 64.0f;
    int32_t fixed(char32_t c) const {
        if (c > 0xFFFF || c == 0) c = 0xFFFD;
        float w = c < advance_.table.size() ? advance_.table[c] : advance_.fallback;
        return static_cast<int32_t>(w * UNITS + 0.5f);
    }
    std::string_view text_;
    const GlyphAdvance& advance_;
    int64_t limit_;
    std::array<int32_t, 128> ascii_;
};

}  // namespace

size_t common_prefix(std::string_view a, std::string_view b, size_t limit) {
    constexpr size_t BLOCK = 256;
    size_t i = 0;
    while (i + BLOCK <= limit && std::memcmp(a.data() + i, b.data() + i, BLOCK) == 0) i += BLOCK;
    while (i < limit && a[i] == b[i]) ++i;
    // a[0, i) and b[0, i) are the same bytes: back to where a character starts in both.
    while (i > 0 &&
           ((i < a.size() && is_utf8_continuation(a[i])) || (i < b.size() && is_utf8_continuation(b[i]))))
        --i;
    return i;
}

size_t common_suffix(std::string_view a, std::string_view b, size_t limit) {
    constexpr size_t BLOCK = 256;
    size_t i = 0;
    while (i + BLOCK <= limit &&
           std::memcmp(a.data() + a.size() - i - BLOCK, b.data() + b.size() - i - BLOCK, BLOCK) == 0)
        i += BLOCK;
    while (i < limit && a[a.size() - 1 - i] == b[b.size() - 1 - i]) ++i;
    // The common end starts with the same byte in both: on to where a character starts.
    while (i > 0 && is_utf8_continuation(a[a.size() - i])) --i;
    return i;
}

std::vector<size_t> wrap_points(std::string_view text, float width, const GlyphAdvance& advance) {
    std::vector<size_t> breaks;
    Wrapper(text, width, advance).run(0, breaks, [](size_t, bool) { return false; });
    return breaks;
}

size_t display_offset(DisplayMarks marks, size_t offset, BreakSide side) {
    auto at = std::lower_bound(marks.breaks.begin(), marks.breaks.end(), offset);
    size_t before = static_cast<size_t>(at - marks.breaks.begin());
    bool on_break = at != marks.breaks.end() && *at == offset;
    // Each substitute before the offset is one byte shorter than a character
    // beyond U+FFFF, two bytes longer than a NUL.
    size_t wide = static_cast<size_t>(std::lower_bound(marks.wide.begin(), marks.wide.end(), offset) -
                                      marks.wide.begin());
    size_t nul =
        static_cast<size_t>(std::lower_bound(marks.nul.begin(), marks.nul.end(), offset) - marks.nul.begin());
    return offset + before + (on_break && side == BreakSide::start_of_line ? 1 : 0) - wide + 2 * nul;
}

size_t text_offset(DisplayMarks marks, size_t display_offset) {
    if (marks.wide.empty() && marks.nul.empty()) {
        // Soft line feed k sits at display offset breaks[k] + k; count those before the offset.
        size_t lo = 0, hi = marks.breaks.size();
        while (lo < hi) {
            size_t mid = (lo + hi) / 2;
            if (marks.breaks[mid] + mid < display_offset)
                lo = mid + 1;
            else
                hi = mid;
        }
        return display_offset - lo;
    }
    // The display offset of a text offset grows with it: the last text
    // offset whose end-of-line display offset is not past the one given
    // (inside the substitute of a NUL, the NUL's offset).
    size_t lo = 0, hi = display_offset + marks.wide.size();
    while (lo < hi) {
        size_t mid = lo + (hi - lo + 1) / 2;
        if (wendlow::ui::display_offset(marks, mid, BreakSide::end_of_line) <= display_offset)
            lo = mid;
        else
            hi = mid - 1;
    }
    // Inside a character beyond U+FFFF: its start.
    auto after = std::upper_bound(marks.wide.begin(), marks.wide.end(), lo);
    if (after != marks.wide.begin() && lo < *(after - 1) + 4) lo = *(after - 1);
    return lo;
}

namespace {

// A character beyond U+FFFF starts at text[at] (`at` on a character boundary).
bool wide_at(std::string_view text, size_t at) {
    if ((static_cast<unsigned char>(text[at]) & 0xF8) != 0xF0) return false;
    char32_t c;
    return decode_utf8(text, at, c) == 4;
}

// Where the substitutes of a display go: the offsets of the characters
// beyond U+FFFF and of the NULs.
struct Substituted {
    std::vector<size_t>& wide;
    std::vector<size_t>& nul;
};

// Appends text[from, to) with SUBSTITUTE in place of each character beyond
// U+FFFF and each NUL, and the offsets of those characters to `marks`.
void append_substituted(std::string& out, Substituted marks, std::string_view text, size_t from, size_t to) {
    size_t run = from;
    for (size_t at = from; at < to; ++at) {
        // Eight bytes at a time past those that are neither NUL nor 0xF0 or
        // above, which most texts hold alone.
        while (at + 8 <= to) {
            uint64_t w;
            std::memcpy(&w, text.data() + at, 8);
            constexpr uint64_t LOW = 0x0101010101010101u, HIGH = 0x8080808080808080u;
            bool lead_of_four = (w & (w << 1) & (w << 2) & (w << 3) & HIGH) != 0;
            bool zero = ((w - LOW) & ~w & HIGH) != 0;
            if (lead_of_four || zero) break;
            at += 8;
        }
        if (at >= to) break;
        auto byte = static_cast<unsigned char>(text[at]);
        if (byte == 0) {
            out.append(text, run, at - run);
            out.append(SUBSTITUTE);
            marks.nul.push_back(at);
            run = at + 1;
            continue;
        }
        if (byte < 0xF0 || !wide_at(text, at)) continue;
        out.append(text, run, at - run);
        out.append(SUBSTITUTE);
        marks.wide.push_back(at);
        at += 3;
        run = at + 1;
    }
    out.append(text, run, to - run);
}

// Appends the display of text[from, to) with a line feed before each of
// `breaks` that lies in (from, to], and the offsets of its substituted
// characters to `marks`.
void append_display(std::string& out, Substituted marks, std::string_view text, size_t from, size_t to,
                    std::span<const size_t> breaks) {
    out.reserve(out.size() + to - from + breaks.size());
    for (size_t at : breaks) {
        if (at <= from) continue;
        if (at > to) break;
        append_substituted(out, marks, text, from, at);
        out.push_back('\n');
        from = at;
    }
    append_substituted(out, marks, text, from, to);
}

}  // namespace

WrappedLayout WrappedLayout::of(std::string_view text, float width, const GlyphAdvance& advance) {
    WrappedLayout layout;
    layout.breaks = wrap_points(text, width, advance);
    append_display(layout.display, {layout.wide, layout.nul}, text, 0, text.size(), layout.breaks);
    return layout;
}

size_t WrappedLayout::to_display(size_t offset, BreakSide side) const {
    return display_offset(marks(), offset, side);
}

size_t WrappedLayout::to_text(size_t display_offset) const {
    return text_offset(marks(), display_offset);
}

bool WrappedLayout::is_soft_break(size_t display_offset) const {
    size_t offset = to_text(display_offset);
    return std::binary_search(breaks.begin(), breaks.end(), offset) &&
           to_display(offset, BreakSide::end_of_line) == display_offset;
}

std::string_view WrappedLayout::text_of(std::string_view text, size_t begin, size_t end) const {
    end = std::min(end, display.size());
    if (begin >= end) return {};
    size_t from = std::min(to_text(begin), text.size());
    size_t to = std::min(to_text(end), text.size());
    return text.substr(from, to - from);
}

void WrappedLayout::change_for(std::string_view text, size_t from, size_t removed, size_t inserted,
                               float width, const GlyphAdvance& advance, Change& change) const {
    from = std::min(from, text.size());
    // Lines whose breaks the change may move: from two lines before the one
    // where it starts (a word cut at a line's end looks at the next line's
    // start), but not before the paragraph's start. The text before `from`
    // is the same in the old and the new text.
    auto upto = static_cast<size_t>(std::upper_bound(breaks.begin(), breaks.end(), from) - breaks.begin());
    size_t restart = upto >= 3 ? breaks[upto - 3] : 0;
    if (from > restart) {
        if (const void* line_feed = ::memrchr(text.data() + restart, '\n', from - restart))
            restart = static_cast<size_t>(static_cast<const char*>(line_feed) - text.data()) + 1;
    }

    // Lay out again until a line starts where one started before, in the
    // unchanged text after the change: from there on the old lines hold.
    change.breaks.assign(breaks.begin(), std::upper_bound(breaks.begin(), breaks.end(), restart));
    change.wide.assign(wide.begin(), std::lower_bound(wide.begin(), wide.end(), restart));
    change.nul.assign(nul.begin(), std::lower_bound(nul.begin(), nul.end(), restart));
    size_t kept = change.breaks.size();
    size_t unchanged = from + inserted;
    size_t sync =
        Wrapper(text, width, advance).run(restart, change.breaks, [&](size_t pos, bool after_line_feed) {
            if (after_line_feed) return pos > unchanged;
            return pos >= unchanged &&
                   std::binary_search(breaks.begin(), breaks.end(), pos - inserted + removed);
        });
    std::span<const size_t> middle(change.breaks.data() + kept, change.breaks.size() - kept);

    change.begin = to_display(restart);
    change.replacement.clear();
    if (sync == NONE) {
        change.end = display.size();
        append_display(change.replacement, {change.wide, change.nul}, text, restart, text.size(), middle);
    } else {
        size_t old_sync = sync - inserted + removed;
        change.end = to_display(old_sync);
        append_display(change.replacement, {change.wide, change.nul}, text, restart, sync, middle);
        for (auto at = std::upper_bound(breaks.begin(), breaks.end(), old_sync); at != breaks.end(); ++at)
            change.breaks.push_back(*at - removed + inserted);
        for (auto at = std::lower_bound(wide.begin(), wide.end(), old_sync); at != wide.end(); ++at)
            change.wide.push_back(*at - removed + inserted);
        for (auto at = std::lower_bound(nul.begin(), nul.end(), old_sync); at != nul.end(); ++at)
            change.nul.push_back(*at - removed + inserted);
    }
}

void WrappedLayout::apply(const Change& change) {
    display.replace(change.begin, change.end - change.begin, change.replacement);
    breaks = change.breaks;
    wide = change.wide;
    nul = change.nul;
}

namespace {

// The change from `shown` to `edited` as one replacement shown[a, n - b) ->
// edited[a, m - b), with a at most `prefix_limit` and m - b at least `end_at`.
struct Change {
    size_t a, b;
    bool operator==(const Change&) const = default;
};

Change find_change(std::string_view shown, std::string_view edited, size_t prefix_limit, size_t end_at) {
    size_t n = shown.size(), m = edited.size();
    size_t a = common_prefix(shown, edited, std::min({prefix_limit, n, m}));
    size_t suffix_limit = std::min(n, m) - a;
    if (end_at > a) suffix_limit = std::min(suffix_limit, m - std::min(m, end_at));
    return {a, common_suffix(shown, edited, suffix_limit)};
}

TextEdit splice(const WrappedLayout& layout, const DisplayEdit& edit, Change change) {
    size_t a = change.a, old_end = layout.display.size() - change.b, new_end = edit.edited.size() - change.b;
    TextEdit out;
    out.from = layout.to_text(a);
    size_t to = layout.to_text(old_end);
    out.removed = to - out.from;
    out.inserted = edit.edited.substr(a, new_end - a);
    out.display_begin = a;
    out.display_end = old_end;
    // An offset of the edited display in the new text.
    auto in_text = [&](size_t offset) {
        offset = std::min(offset, edit.edited.size());
        if (offset <= a) return layout.to_text(offset);
        if (offset <= new_end) return out.from + (offset - a);
        return layout.to_text(offset - new_end + old_end) - to + out.from + out.inserted.size();
    };
    out.cursor = in_text(edit.cursor);
    if (edit.anchor) out.anchor = in_text(*edit.anchor);
    return out;
}

// Whether `change` takes `shown` to `edited`: the parts around it are alike.
bool fits(std::string_view shown, std::string_view edited, Change change) {
    size_t n = shown.size(), m = edited.size();
    return change.a + change.b <= std::min(n, m) &&
           shown.compare(0, change.a, edited.substr(0, change.a)) == 0 &&
           shown.compare(n - change.b, change.b, edited.substr(m - change.b)) == 0;
}

// The change as an editor made it when it tells nothing of an insertion: one
// replacement that ends at the cursor, after which the display is as it was;
// none when the edited display is no such change.
std::optional<Change> change_at_cursor(std::string_view shown, const DisplayEdit& edit) {
    std::string_view edited = edit.edited;
    size_t n = shown.size(), m = edited.size(), cursor = std::min(edit.cursor, m);
    if (cursor + n < m) return std::nullopt;
    size_t after = m - cursor;  // what follows the cursor, as it followed the change
    if (shown.compare(n - after, after, edited.substr(cursor)) != 0) return std::nullopt;
    return Change{common_prefix(shown, edited, std::min(cursor, n - after)), after};
}

// The change as the editor made it with its insertion: display[from, to)
// replaced by what it inserted, and then a deletion at the cursor inside
// that or right after it, or none; none when the edited display is no such change.
std::optional<Change> change_after_insertion(std::string_view shown, const DisplayEdit& edit) {
    const DisplayEdit::Insertion& in = *edit.insertion;
    size_t n = shown.size(), m = edit.edited.size(), cursor = std::min(edit.cursor, m);
    if (in.from > in.to || in.to > n) return std::nullopt;
    size_t inserted_end = in.from + in.bytes;  // in the display after the insertion
    size_t after_insertion = n - (in.to - in.from) + in.bytes;
    if (m > after_insertion) return std::nullopt;
    size_t deleted = after_insertion - m;
    Change change{in.from, n - in.to};
    if (deleted > 0) {
        if (cursor >= in.from && cursor + deleted <= inserted_end) {
            // Inside what was inserted.
        } else if (cursor == inserted_end && in.to + deleted <= n) {
            change.b = n - in.to - deleted;  // what followed it
        } else {
            return std::nullopt;
        }
    }
    if (!fits(shown, edit.edited, change)) return std::nullopt;
    return change;
}

}  // namespace

std::string TypedText::add(std::string_view utf8) {
    std::string for_editor;
    for_editor.reserve(utf8.size());
    for (size_t at = 0; at < utf8.size();) {
        char32_t c;
        size_t length = decode_utf8(utf8, at, c);
        bool private_use = c >= 0xE000 && c <= 0xF8FF;
        if (c > 0xFFFF || c == 0xFFFD || private_use) typed_.push_back(c);
        if (private_use)
            for_editor += SUBSTITUTE;
        else
            for_editor.append(utf8, at, length);
        at += length;
    }
    return for_editor;
}

void TypedText::restore(TextEdit& edit) {
    if (empty()) return;
    std::string& inserted = edit.inserted;
    for (size_t at = 0; next_ < typed_.size() && (at = inserted.find(SUBSTITUTE, at)) != std::string::npos;) {
        std::string character;
        append_utf8(character, typed_[next_++]);
        // A cursor after the substitute stays after its character.
        if (edit.cursor >= edit.from + at + SUBSTITUTE.size())
            edit.cursor += character.size() - SUBSTITUTE.size();
        if (edit.anchor && *edit.anchor >= edit.from + at + SUBSTITUTE.size())
            *edit.anchor += character.size() - SUBSTITUTE.size();
        inserted.replace(at, SUBSTITUTE.size(), character);
        at += character.size();
    }
}

void TypedText::clear() {
    typed_.clear();
    next_ = 0;
}

TextEdit apply_display_edit(std::string_view text, const WrappedLayout& layout, const DisplayEdit& edit) {
    std::string_view shown = layout.display;
    std::string_view edited = edit.edited;
    size_t n = shown.size(), m = edited.size();

    // The change as the editor made it; failing that, the smallest
    // difference, from no later than where the editor inserted.
    std::optional<Change> placed =
        edit.insertion ? change_after_insertion(shown, edit) : change_at_cursor(shown, edit);
    Change change =
        placed ? *placed : find_change(shown, edited, edit.insertion ? edit.insertion->from : NONE, 0);
    size_t old_end = n - change.b, new_end = m - change.b;
    if (new_end == change.a && old_end > change.a && layout.to_text(change.a) == layout.to_text(old_end) &&
        edit.key != DisplayEdit::Key::other) {
        // Only soft line feeds went: the key meant the character next to them.
        TextEdit out;
        out.from = out.cursor = layout.to_text(change.a);
        out.display_begin = change.a;
        out.display_end = old_end;
        if (edit.key == DisplayEdit::Key::backspace && out.from > 0) {
            size_t start = out.from - 1;
            while (start > 0 && is_utf8_continuation(text[start])) --start;
            out.removed = out.from - start;
            out.from = out.cursor = start;
        } else if (edit.key == DisplayEdit::Key::del && out.from < text.size()) {
            char32_t c;
            out.removed = decode_utf8(text, out.from, c);
        }
        return out;
    }
    return splice(layout, edit, change);
}

}  // namespace wendlow::ui
