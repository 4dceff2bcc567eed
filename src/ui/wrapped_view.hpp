// Text views over ImGui's editor that keep the text exactly: multi-line
// views whose long lines wrap at the view's width, and one-line fields. The
// editor is drawn over the display text (soft line breaks, a substitute for
// each character beyond U+FFFF), and what the user types, pastes, deletes or
// copies there is carried back to the text itself, so that no soft line
// break or substitute ever reaches the text or the clipboard.
#pragma once

#include <array>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/wrap.hpp"

struct ImGuiInputTextCallbackData;
struct ImGuiInputTextState;

namespace wendlow::ui {

// Where a view was drawn in its last frame, in screen points.
struct ViewGeometry {
    float left = 0, top = 0, right = 0, bottom = 0;  // the frame
    float scroll_y = 0;                              // of the lines inside
    float line_height = 0;
    float padding_y = 0;  // between the frame and the first line
    // The lines [first, last) that are wholly inside the frame.
    size_t first_visible_line() const;
    size_t last_visible_line() const;
};

class WrappedView {
public:
    // An editor of `text`, `width` by `height` points, with `hint` shown
    // while the text is empty. True when the text changed. `fonts` counts
    // the rebuilds of the font atlas: a new value lays the text out anew.
    // `typed` is what was typed for this frame.
    bool edit(const char* id, const char* hint, std::string& text, float width, float height, unsigned fonts,
              TypedText& typed);
    // A one-line editor of `text`, as wide as the next item, with `hint`
    // shown while the text is empty; `masked` draws one bullet for each
    // character and never copies. A paste is taken without its control
    // characters, as a one-line editor takes it. True when the text changed.
    bool edit_line(const char* id, const char* hint, std::string& text, bool masked, TypedText& typed);
    // A read-only view of `text`: the cursor can be placed and text selected
    // and copied, nothing typed reaches `text`.
    void show(const char* id, const std::string& text, float width, float height, unsigned fonts);

    // The layout drawn in the last frame.
    const WrappedLayout& layout() const { return layout_; }
    const ViewGeometry& geometry() const { return geometry_; }
    // The text laid out (the view's own copy).
    const std::string& text() const { return text_; }
    // The part of text() that came in since the last call: all of a new
    // text, or what edits inserted (a span around them). Valid until the
    // next draw.
    std::string_view take_news();

private:
    struct Frame;
    struct LayoutKey {
        float width = -1;
        const void* font = nullptr;
        float font_size = 0;
        unsigned fonts = 0;
        bool operator==(const LayoutKey&) const = default;
    };
    enum class Kind { wrapped, line, masked_line };
    bool draw(const char* id, const char* hint, std::string* editable, const std::string& text, float width,
              float height, unsigned fonts, Kind kind, TypedText* typed);
    static int on_input(ImGuiInputTextCallbackData* data);
    // Replaces edited[begin, end) of the active editor by `wanted` and puts
    // its cursor and selection at the given display offsets.
    void replace_in_editor(ImGuiInputTextCallbackData& data, ImGuiInputTextState& state, size_t begin,
                           size_t end, std::string_view wanted, size_t cursor, size_t selection_start,
                           size_t selection_end);
    // Makes `display` the active editor's whole text, its cursor kept where it can be.
    void reset_editor(ImGuiInputTextCallbackData& data, ImGuiInputTextState& state, std::string_view display);
    // The history of the edited text, for Ctrl+Z and Ctrl+Y.
    void remember(const TextEdit& change);
    void forget_history();
    std::optional<TextEdit> take_history(bool undo);
    // The text of a copy of display[from, from + length) that ImGui hands to
    // the clipboard, when it is that part of the display.
    std::string copied_text(unsigned id, const char* copied) const;
    static void set_clipboard(void* scope, const char* text);
    static const char* get_clipboard(void* scope);

    // Brings in_sight_ up to date for the lines that the last frame showed;
    // false when they cannot be told.
    bool update_in_sight();
    // The text changed: text_[from, from + removed) became `inserted` bytes.
    void note_change(size_t from, size_t removed, size_t inserted);

    std::string text_;
    size_t news_begin_ = 0, news_end_ = 0;  // text_[begin, end) came in since take_news
    WrappedLayout layout_;
    WrappedLayout::Change change_;  // of the last edit, its buffers kept for the next
    LayoutKey key_;
    bool had_selection_ = false;
    struct Step {
        size_t from;
        std::string removed, inserted;
        size_t cursor_before, cursor_after;
        size_t bytes() const;  // of memory it holds
    };
    // Steps are never moved within a history: a string assigned over
    // another would keep the larger buffer, out of the count.
    std::deque<Step> undo_, redo_;
    size_t history_bytes_ = 0;          // of undo_ and redo_
    std::vector<unsigned short> wide_;  // ImGui's characters of a replacement
    ViewGeometry geometry_;
    std::array<float, 2> last_size_{-1, -1};  // of the last frame, in points
    // The display with its lines [first, last) kept and the others empty.
    struct InSight {
        std::string text;
        size_t first = 0, last = 0;
        bool valid = false;
    } in_sight_;
};

}  // namespace wendlow::ui
