#include "ui/wrapped_view.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "text.hpp"

// The editor is kept in step with the wrapped layout by changing the active
// ImGui editor's own buffers in place, as Dear ImGui 1.86 lays them out.
static_assert(IMGUI_VERSION_NUM == 18600,
              "the wrapped editor relies on ImGuiInputTextState of Dear ImGui 1.86");

namespace wendlow::ui {

namespace {

constexpr size_t UNDO_STEPS = 500;
constexpr size_t UNDO_BYTES = 16u << 20;
// Texts from this size on are handed to ImGui as the lines in sight when they can.
constexpr size_t IN_SIGHT_MIN_BYTES = 64u << 10;

bool is_blank_before(const std::string& text, size_t offset) {
    if (offset == 0) return true;
    char c = text[offset - 1];
    if (c == ' ' || c == '\t') return true;
    return offset >= 3 && text.compare(offset - 3, 3, "\u3000") == 0;
}

size_t char_start(const std::string& text, size_t offset) {
    offset = std::min(offset, text.size());
    while (offset > 0 && offset < text.size() && is_utf8_continuation(text[offset])) --offset;
    return offset;
}

// Characters in valid UTF-8 (ImGui's editor holds nothing else).
size_t count_chars(const char* begin, const char* end) {
    size_t n = 0;
    for (const char* p = begin; p < end; ++p) n += (static_cast<unsigned char>(*p) & 0xC0) != 0x80;
    return n;
}

// The characters of `bytes` as ImGui's editor holds them (those beyond
// U+FFFF as U+FFFD); returns how many.
size_t to_wide(std::string_view bytes, std::vector<unsigned short>& out) {
    out.resize(bytes.size() + 1);
    size_t n = 0;
    for (size_t i = 0; i < bytes.size();) {
        auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            out[n++] = b;
            ++i;
            continue;
        }
        unsigned int c = 0;
        int length = ImTextCharFromUtf8(&c, bytes.data() + i, bytes.data() + bytes.size());
        out[n++] = static_cast<unsigned short>(c <= 0xFFFF ? c : 0xFFFD);
        i += static_cast<size_t>(std::max(length, 1));
    }
    return n;
}

bool key_pressed(ImGuiKey key) {
    return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key));
}

// A paste: the clipboard's text, and the part of the display, [begin, end),
// that it replaces.
struct Paste {
    std::string text;
    size_t begin = 0, end = 0;
};

// The text of a paste: the clipboard's, with CR LF as LF (the editor's
// lines end in LF) and any invalid UTF-8 as U+FFFD; into one line, without
// the characters below U+0020, which a one-line editor refuses.
std::string pasted_text(std::string_view clipboard, bool one_line) {
    std::string text = utf8_lossy(clipboard);
    size_t out = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        bool line_end = text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
        bool control = one_line && static_cast<unsigned char>(text[i]) < 0x20;
        if (!line_end && !control) text[out++] = text[i];
    }
    text.resize(out);
    return text;
}

// The change of the text that a paste stands for, when the editor's text is
// `layout`'s display with the pasted part alone changed, else none.
std::optional<TextEdit> paste_edit(const WrappedLayout& layout, const Paste& paste, std::string_view edited) {
    std::string_view shown = layout.display;
    if (paste.begin > paste.end || paste.end > shown.size()) return std::nullopt;
    size_t after = shown.size() - paste.end;
    if (edited.size() < paste.begin + after ||
        edited.compare(0, paste.begin, shown.substr(0, paste.begin)) != 0 ||
        edited.compare(edited.size() - after, after, shown.substr(paste.end)) != 0)
        return std::nullopt;
    TextEdit edit;
    edit.from = layout.to_text(paste.begin);
    edit.removed = layout.to_text(paste.end) - edit.from;
    edit.inserted = paste.text;
    edit.cursor = edit.from + edit.inserted.size();
    edit.display_begin = paste.begin;
    edit.display_end = paste.end;
    return edit;
}

// The editor's buffer holds, NUL-terminated, the number of bytes its
// callback data says.
bool editor_consistent(const ImGuiInputTextCallbackData& data, const ImGuiInputTextState& state) {
    if (data.Buf != state.TextA.Data || data.BufTextLen < 0 || data.BufTextLen >= state.TextA.Size ||
        state.CurLenW < 0 || state.CurLenW >= state.TextW.Size)
        return false;
    auto length = static_cast<size_t>(data.BufTextLen);
    return data.Buf[length] == '\0' && std::memchr(data.Buf, '\0', length) == nullptr;
}

// No input in this frame that could make an editor active, move its cursor
// or scroll it: no button, wheel, key or typed character.
bool input_is_still() {
    const ImGuiIO& io = ImGui::GetIO();
    for (bool down : io.MouseDown)
        if (down) return false;
    for (bool released : io.MouseReleased)
        if (released) return false;
    for (bool down : io.KeysDown)
        if (down) return false;
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    return io.MouseWheel == 0 && io.MouseWheelH == 0 && !io.KeyCtrl && !io.KeyShift && !io.KeyAlt &&
           !io.KeySuper && io.InputQueueCharacters.empty() && g.NavActivateId == 0 &&
           g.NavActivateInputId == 0;
}

// The offset in `text` where line `line` (counted from 0) starts, or the
// text's size when it has fewer lines.
size_t line_start(std::string_view text, size_t line) {
    size_t at = 0;
    for (; line > 0 && at < text.size(); --line) {
        const void* feed = std::memchr(text.data() + at, '\n', text.size() - at);
        if (!feed) return text.size();
        at = static_cast<size_t>(static_cast<const char*>(feed) - text.data()) + 1;
    }
    return line > 0 ? text.size() : at;
}

size_t count_line_feeds(std::string_view text) {
    size_t n = 0;
    for (size_t at = 0;; ++n, ++at) {
        const void* feed = std::memchr(text.data() + at, '\n', text.size() - at);
        if (!feed) return n;
        at = static_cast<size_t>(static_cast<const char*>(feed) - text.data());
    }
}

}  // namespace

size_t ViewGeometry::first_visible_line() const {
    if (line_height <= 0) return 0;
    return static_cast<size_t>(std::ceil(scroll_y / line_height));
}

size_t ViewGeometry::last_visible_line() const {
    if (line_height <= 0) return 0;
    float inner = bottom - top - 2 * padding_y;
    return static_cast<size_t>(std::max(0.0f, std::floor((scroll_y + inner) / line_height)));
}

// What one draw hands to the editor's callbacks, and what they leave for
// after it.
struct WrappedView::Frame {
    WrappedView* view;
    ImGuiID id = 0;
    bool line = false;                      // a one-line editor
    TypedText* typed = nullptr;             // what was typed for this frame
    const std::string* external = nullptr;  // the caller's new text, changed while the editor was active
    bool relayout = false;                  // the width or the font changed while it was active
    float wrap_width = 0;
    GlyphAdvance advance;
    // Left by the callback: the text's change, and how the layout changed.
    std::optional<TextEdit> edit;
    enum class Lines { kept, changed, new_layout } lines = Lines::kept;  // changed: in view.change_
    std::optional<WrappedLayout> layout;
    std::optional<Paste> paste;  // in this frame
    // What the editor inserted in this frame (typed, pasted or a line break),
    // and over which part of the display.
    std::optional<DisplayEdit::Insertion> insertion;
    // The clipboard functions of the window shell, restored after the draw.
    void (*set_clipboard)(void*, const char*) = nullptr;
    const char* (*get_clipboard)(void*) = nullptr;
    void* clipboard_data = nullptr;
};

bool WrappedView::edit(const char* id, const char* hint, std::string& text, float width, float height,
                       unsigned fonts, TypedText& typed) {
    return draw(id, hint, &text, text, width, height, fonts, Kind::wrapped, &typed);
}

bool WrappedView::edit_line(const char* id, const char* hint, std::string& text, bool masked,
                            TypedText& typed) {
    return draw(id, hint, &text, text, 0, 0, 0, masked ? Kind::masked_line : Kind::line, &typed);
}

void WrappedView::show(const char* id, const std::string& text, float width, float height, unsigned fonts) {
    draw(id, nullptr, nullptr, text, width, height, fonts, Kind::wrapped, nullptr);
}

bool WrappedView::draw(const char* label, const char* hint, std::string* editable, const std::string& text,
                       float width, float height, unsigned fonts, Kind kind, TypedText* typed) {
    const ImGuiStyle& style = ImGui::GetStyle();
    ImFont* font = ImGui::GetFont();
    const bool line = kind != Kind::wrapped;
    // A one-line editor takes the next item's width and its own height.
    ImVec2 size =
        line ? ImVec2(0, 0) : ImGui::CalcItemSize(ImVec2(width, height), ImGui::CalcItemWidth(), height);

    Frame frame{this};
    frame.id = ImGui::GetID(label);
    frame.line = line;
    frame.typed = typed;
    // The text starts after the frame's padding; the scroll bar's room is kept
    // free whether or not it shows, and so is the cursor's. One line never breaks.
    frame.wrap_width = line ? std::numeric_limits<float>::infinity()
                            : std::max(1.0f, size.x - 2 * style.FramePadding.x - style.ScrollbarSize - 1.0f);
    frame.advance = GlyphAdvance{std::span<const float>(font->IndexAdvanceX.Data, font->IndexAdvanceX.Size),
                                 font->FallbackAdvanceX, ImGui::GetFontSize() / font->FontSize};
    LayoutKey key{frame.wrap_width, font, ImGui::GetFontSize(), fonts};

    bool active = editable && ImGui::GetActiveID() == frame.id;
    // Nothing of the view changes in this frame: the same text, layout and size.
    bool steady =
        !active && ImGui::GetActiveID() != frame.id && size.x == last_size_[0] && size.y == last_size_[1];
    last_size_ = {size.x, size.y};
    if (!active) {
        // Laid out again only when the text, the width or the font changed.
        bool changed = text != text_;
        steady = steady && !changed && key == key_;
        if (changed) {
            text_ = text;
            note_change(0, std::string::npos, text_.size());
            forget_history();
        }
        if (changed || key != key_) {
            layout_ = WrappedLayout::of(text_, frame.wrap_width, frame.advance);
            key_ = key;
        }
    } else {
        // ImGui holds the displayed text while its editor is active: the
        // callback brings it up to date.
        if (text != text_) frame.external = &text;
        frame.relayout = key != key_;
    }

    ImGuiIO& io = ImGui::GetIO();
    frame.set_clipboard = io.SetClipboardTextFn;
    frame.get_clipboard = io.GetClipboardTextFn;
    frame.clipboard_data = io.ClipboardUserData;
    io.SetClipboardTextFn = set_clipboard;
    io.GetClipboardTextFn = get_clipboard;
    io.ClipboardUserData = &frame;

    ImGuiInputTextFlags flags = 0;
    if (!line)
        flags |= ImGuiInputTextFlags_NoHorizontalScroll | static_cast<int>(ImGuiInputTextFlags_Multiline);
    if (kind == Kind::masked_line) flags |= ImGuiInputTextFlags_Password;
    // The editor's own undo would replay changes at places the soft breaks
    // have moved: the view keeps the history of the text instead. The
    // callback hears of every edit, also one that leaves the display as it
    // was, and of every character before it is inserted.
    flags |= editable ? ImGuiInputTextFlags_CallbackResize | ImGuiInputTextFlags_CallbackAlways |
                            ImGuiInputTextFlags_CallbackEdit | ImGuiInputTextFlags_CallbackCharFilter |
                            ImGuiInputTextFlags_NoUndoRedo
                      : ImGuiInputTextFlags_ReadOnly;
    // A long text that stays where it was, in a frame whose input cannot
    // start an edit or a scroll: ImGui, which reads its whole text in every
    // frame, is handed the lines in sight and empty lines for the others. It
    // draws the same picture.
    bool in_sight =
        steady && layout_.display.size() >= IN_SIGHT_MIN_BYTES && input_is_still() && update_in_sight();
    if (!in_sight) in_sight_.valid = false;
    if (in_sight)
        ImGui::InputTextEx(label, hint, in_sight_.text.data(), static_cast<int>(in_sight_.text.size()) + 1,
                           size,
                           ImGuiInputTextFlags_NoHorizontalScroll | ImGuiInputTextFlags_Multiline |
                               ImGuiInputTextFlags_ReadOnly);
    else
        ImGui::InputTextEx(label, hint, layout_.display.data(),
                           static_cast<int>(layout_.display.capacity()) + 1, size, flags, on_input, &frame);
    // Never an editor over those lines: it would take them for the text.
    if (in_sight && ImGui::GetActiveID() == frame.id) ImGui::ClearActiveID();

    io.SetClipboardTextFn = frame.set_clipboard;
    io.GetClipboardTextFn = frame.get_clipboard;
    io.ClipboardUserData = frame.clipboard_data;

    ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    float scroll = line || window->DC.ChildWindows.empty() ? 0.0f : window->DC.ChildWindows.back()->Scroll.y;
    geometry_ = ViewGeometry{min.x, min.y, max.x, max.y, scroll, ImGui::GetFontSize(), style.FramePadding.y};

    // ImGui has copied the new display text into layout_.display already.
    if (frame.lines == Frame::Lines::new_layout) {
        layout_ = std::move(*frame.layout);
        key_ = key;
    } else if (frame.lines == Frame::Lines::changed) {
        layout_.breaks.swap(change_.breaks);
        layout_.wide.swap(change_.wide);
        layout_.nul.swap(change_.nul);
    }
    if (!editable || !frame.edit) return false;
    if (editable->size() + frame.edit->inserted.size() == text_.size() + frame.edit->removed)
        frame.edit->apply_to(*editable);
    else
        *editable = text_;
    return true;
}

bool WrappedView::update_in_sight() {
    const ViewGeometry& g = geometry_;
    float height = g.bottom - g.top;
    if (!(g.line_height > 0) || !std::isfinite(g.line_height) || !std::isfinite(g.scroll_y) ||
        !(height >= 0) || !std::isfinite(height) || height / g.line_height > 1e6f)
        return false;
    // Two lines more on either side than the view shows.
    float top = std::max(0.0f, std::floor(g.scroll_y / g.line_height) - 2);
    if (top > 1e9f) return false;
    auto first = static_cast<size_t>(top);
    size_t last = first + static_cast<size_t>(std::ceil(height / g.line_height)) + 4;
    if (in_sight_.valid && in_sight_.first == first && in_sight_.last == last) return true;
    std::string_view display = layout_.display;
    size_t begin = line_start(display, first), end = line_start(display, last);
    size_t before = count_line_feeds(display.substr(0, begin));
    size_t after = count_line_feeds(display.substr(end));
    in_sight_.text.assign(before, '\n');
    in_sight_.text.append(display.substr(begin, end - begin));
    in_sight_.text.append(after, '\n');
    in_sight_.first = first;
    in_sight_.last = last;
    in_sight_.valid = true;
    return true;
}

void WrappedView::note_change(size_t from, size_t removed, size_t inserted) {
    if (removed == std::string::npos) {  // a new text
        news_begin_ = 0;
        news_end_ = inserted;
        return;
    }
    if (news_begin_ == news_end_) {
        news_begin_ = from;
        news_end_ = from + inserted;
        return;
    }
    // The earlier news move with the text after the change.
    size_t end = news_end_ <= from             ? news_end_
                 : news_end_ >= from + removed ? news_end_ - removed + inserted
                                               : from + inserted;
    news_begin_ = std::min(news_begin_, from);
    news_end_ = std::min(std::max(end, from + inserted), text_.size());
}

std::string_view WrappedView::take_news() {
    std::string_view news = std::string_view(text_).substr(news_begin_, news_end_ - news_begin_);
    news_begin_ = news_end_ = 0;
    return news;
}

size_t WrappedView::Step::bytes() const {
    return sizeof(Step) + removed.capacity() + inserted.capacity();
}

void WrappedView::forget_history() {
    undo_.clear();
    redo_.clear();
    history_bytes_ = 0;
}

void WrappedView::remember(const TextEdit& change) {
    for (const Step& step : redo_) history_bytes_ -= step.bytes();
    redo_.clear();
    // Undone, the cursor goes after what comes back; redone, after what goes in.
    Step step{change.from, text_.substr(change.from, change.removed), change.inserted,
              change.from + change.removed, change.from + change.inserted.size()};
    // Typing one word is one step.
    bool typing = false;
    if (!undo_.empty()) {
        Step& last = undo_.back();
        typing = step.removed.empty() && last.removed.empty() && step.inserted.size() <= 4 &&
                 step.from == last.from + last.inserted.size() && !last.inserted.empty() &&
                 !is_blank_before(last.inserted, last.inserted.size()) && step.inserted != "\n";
        if (typing) {
            history_bytes_ -= last.bytes();
            last.inserted += step.inserted;
            last.cursor_after = step.cursor_after;
            history_bytes_ += last.bytes();
        }
    }
    if (!typing) {
        history_bytes_ += step.bytes();
        undo_.push_back(std::move(step));
    }
    // The oldest steps go first; the last one stays, however large.
    while (undo_.size() > UNDO_STEPS || (history_bytes_ > UNDO_BYTES && undo_.size() > 1)) {
        history_bytes_ -= undo_.front().bytes();
        undo_.pop_front();
    }
}

std::optional<TextEdit> WrappedView::take_history(bool undo) {
    auto& from = undo ? undo_ : redo_;
    auto& to = undo ? redo_ : undo_;
    if (from.empty()) return std::nullopt;
    Step step = std::move(from.back());
    from.pop_back();
    TextEdit change;
    change.from = step.from;
    change.removed = undo ? step.inserted.size() : step.removed.size();
    change.inserted = undo ? step.removed : step.inserted;
    change.cursor = undo ? step.cursor_before : step.cursor_after;
    change.display_begin = layout_.to_display(change.from);
    change.display_end = layout_.to_display(change.from + change.removed, BreakSide::end_of_line);
    to.push_back(std::move(step));
    return change;
}

int WrappedView::on_input(ImGuiInputTextCallbackData* data) {
    auto* frame = static_cast<Frame*>(data->UserData);
    WrappedView& view = *frame->view;
    if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        view.layout_.display.resize(static_cast<size_t>(data->BufTextLen));
        data->Buf = view.layout_.display.data();
        return 0;
    }
    if (data->EventFlag == ImGuiInputTextFlags_CallbackCharFilter) {
        // The character is taken: the first of the frame goes over the
        // selection, or at the cursor, each other one after the one before.
        if (!frame->insertion) {
            ImGuiInputTextState* state = ImGui::GetInputTextState(frame->id);
            if (!state) return 0;
            int from = state->HasSelection() ? std::min(state->Stb.select_start, state->Stb.select_end)
                                             : state->Stb.cursor;
            int to = state->HasSelection() ? std::max(state->Stb.select_start, state->Stb.select_end) : from;
            from = std::clamp(from, 0, state->CurLenW);
            to = std::clamp(to, from, state->CurLenW);
            const ImWchar* w = state->TextW.Data;
            DisplayEdit::Insertion insertion;
            insertion.from = static_cast<size_t>(ImTextCountUtf8BytesFromStr(w, w + from));
            insertion.to =
                insertion.from + static_cast<size_t>(ImTextCountUtf8BytesFromStr(w + from, w + to));
            frame->insertion = insertion;
        }
        ImWchar c[2] = {data->EventChar, 0};
        frame->insertion->bytes += static_cast<size_t>(ImTextCountUtf8BytesFromStr(c, c + 1));
        return 0;
    }
    ImGuiInputTextState* state = ImGui::GetInputTextState(frame->id);
    if (!state) return 0;

    // The editor's text as it is now, in its own buffer: read here and never
    // kept beyond this call (the editor may grow or free that buffer).
    if (!editor_consistent(*data, *state)) {
        // Its bookkeeping does not match its buffer: show the text anew.
        view.reset_editor(*data, *state, view.layout_.display);
        view.had_selection_ = false;
        return 0;
    }
    std::string_view edited(data->Buf, static_cast<size_t>(data->BufTextLen));
    // Only an edit changes the editor's text; it may leave it as it was
    // (a substitute typed over a substitute).
    bool display_edited = data->EventFlag == ImGuiInputTextFlags_CallbackEdit;
    bool had_selection = view.had_selection_;
    view.had_selection_ = data->SelectionStart != data->SelectionEnd;
    ImGuiIO& io = ImGui::GetIO();
    bool undo = !display_edited && io.KeyCtrl && !io.KeyShift && key_pressed(ImGuiKey_Z);
    bool redo = !display_edited && io.KeyCtrl &&
                (key_pressed(ImGuiKey_Y) || (io.KeyShift && key_pressed(ImGuiKey_Z)));
    // A paste is taken from the clipboard's text, not from what the editor
    // made of it, when the editor changed nothing else.
    std::optional<TextEdit> pasted;
    if (frame->paste) pasted = paste_edit(view.layout_, *frame->paste, edited);
    if (!frame->external && !frame->relayout && !display_edited && !undo && !redo && !pasted) return 0;

    // The part of the editor's text to replace, edited[begin, end), and what goes there.
    size_t begin = 0, end = edited.size();
    std::string_view wanted;
    size_t cursor = view.layout_.to_text(static_cast<size_t>(data->CursorPos));
    size_t selection_start = view.layout_.to_text(static_cast<size_t>(data->SelectionStart));
    size_t selection_end = view.layout_.to_text(static_cast<size_t>(data->SelectionEnd));
    if (frame->external) {
        view.text_ = *frame->external;
        view.note_change(0, std::string::npos, view.text_.size());
        view.forget_history();
        cursor = selection_start = selection_end = char_start(view.text_, cursor);
        frame->lines = Frame::Lines::new_layout;
    } else if (display_edited || undo || redo || pasted) {
        std::optional<TextEdit> change;
        if (pasted) {
            change = std::move(pasted);
            if (!change->changes_nothing()) view.remember(*change);
        } else if (display_edited) {
            DisplayEdit edit{edited, static_cast<size_t>(data->CursorPos)};
            edit.insertion = frame->insertion;
            // A key after the edit in the same frame may have left a selection.
            if (data->SelectionStart != data->SelectionEnd)
                edit.anchor = static_cast<size_t>(
                    data->SelectionStart == data->CursorPos ? data->SelectionEnd : data->SelectionStart);
            if (!had_selection) {
                if (key_pressed(ImGuiKey_Backspace))
                    edit.key = DisplayEdit::Key::backspace;
                else if (key_pressed(ImGuiKey_Delete))
                    edit.key = DisplayEdit::Key::del;
            }
            change = apply_display_edit(view.text_, view.layout_, edit);
            if (frame->typed) frame->typed->restore(*change);
            if (!change->changes_nothing()) view.remember(*change);
        } else {
            change = view.take_history(undo);
            if (!change) return 0;
        }
        cursor = selection_start = selection_end = change->cursor;
        if (change->anchor) selection_start = *change->anchor;
        // `edited` is the display with [display_begin, display_end) replaced; its end is as shown.
        auto in_edited = [&](size_t display_end) {
            return display_end + edited.size() - view.layout_.display.size();
        };
        if (change->changes_nothing()) {
            // Put back the soft line feeds that went.
            begin = change->display_begin;
            end = in_edited(change->display_end);
            wanted = std::string_view(view.layout_.display).substr(begin, change->display_end - begin);
        } else {
            change->apply_to(view.text_);
            view.note_change(change->from, change->removed, change->inserted.size());
            frame->lines = Frame::Lines::new_layout;
            if (!frame->relayout) {
                view.layout_.change_for(view.text_, change->from, change->removed, change->inserted.size(),
                                        frame->wrap_width, frame->advance, view.change_);
                if (view.change_.begin <= change->display_begin && change->display_end <= view.change_.end) {
                    begin = view.change_.begin;
                    end = in_edited(view.change_.end);
                    wanted = view.change_.replacement;
                    frame->lines = Frame::Lines::changed;
                }
            }
            frame->edit = std::move(change);
        }
    } else {
        frame->lines = Frame::Lines::new_layout;  // a new width or font
    }
    if (frame->lines == Frame::Lines::new_layout) {
        frame->layout = WrappedLayout::of(view.text_, frame->wrap_width, frame->advance);
        begin = 0;
        end = edited.size();
        wanted = frame->layout->display;
    }
    DisplayMarks marks = frame->lines == Frame::Lines::new_layout ? frame->layout->marks()
                         : frame->lines == Frame::Lines::changed  ? view.change_.marks()
                                                                  : view.layout_.marks();
    // After a blank the cursor goes to the start of the next line, else it
    // stays at the end of the line where it was typed.
    auto place = [&](size_t offset) {
        BreakSide side =
            is_blank_before(view.text_, offset) ? BreakSide::start_of_line : BreakSide::end_of_line;
        return display_offset(marks, offset, side);
    };
    view.replace_in_editor(*data, *state, begin, end, wanted, place(cursor),
                           selection_start == cursor ? place(cursor) : place(selection_start),
                           selection_end == cursor ? place(cursor) : place(selection_end));
    view.had_selection_ = state->HasSelection();
    return 0;
}

void WrappedView::replace_in_editor(ImGuiInputTextCallbackData& data, ImGuiInputTextState& state,
                                    size_t begin, size_t end, std::string_view wanted, size_t cursor,
                                    size_t selection_start, size_t selection_end) {
    // Only the part that differs is replaced.
    std::string_view now(data.Buf + begin, end - begin);
    size_t limit = std::min(now.size(), wanted.size());
    size_t same_start = common_prefix(now, wanted, limit);
    size_t same_end = common_suffix(now, wanted, limit - same_start);
    bool unchanged = same_start + same_end == now.size() && now.size() == wanted.size();
    size_t at = begin + same_start;
    size_t old_length = now.size() - same_start - same_end;
    std::string_view bytes = wanted.substr(same_start, wanted.size() - same_start - same_end);

    // Where `at` is in characters, counted from the cursor that ImGui knows in both units.
    size_t known_bytes = static_cast<size_t>(data.CursorPos),
           known_chars = static_cast<size_t>(state.Stb.cursor);
    size_t at_chars = at >= known_bytes ? known_chars + count_chars(data.Buf + known_bytes, data.Buf + at)
                                        : known_chars - count_chars(data.Buf + at, data.Buf + known_bytes);
    if (!unchanged) {
        // ImGui would read its whole text again after a change made through
        // the callback's own calls: both of its buffers are changed in place.
        size_t old_chars = count_chars(data.Buf + at, data.Buf + at + old_length);
        size_t length = static_cast<size_t>(data.BufTextLen) - old_length + bytes.size();
        if (length + 1 > static_cast<size_t>(state.TextA.Size)) {
            state.TextA.resize(static_cast<int>(length + std::max<size_t>(length / 2, 256) + 1));
            data.Buf = state.TextA.Data;
        }
        if (length + 1 > static_cast<size_t>(data.BufSize))
            data.BufSize = state.BufCapacityA = state.TextA.Size;
        std::memmove(data.Buf + at + bytes.size(), data.Buf + at + old_length,
                     static_cast<size_t>(data.BufTextLen) - at - old_length + 1);
        std::memcpy(data.Buf + at, bytes.data(), bytes.size());
        data.BufTextLen = static_cast<int>(length);
        state.CurLenA = data.BufTextLen;

        size_t new_chars = to_wide(bytes, wide_);
        size_t chars = static_cast<size_t>(state.CurLenW) - old_chars + new_chars;
        if (chars + 1 > static_cast<size_t>(state.TextW.Size))
            state.TextW.resize(static_cast<int>(chars + chars / 2 + 1));
        ImWchar* w = state.TextW.Data;
        std::memmove(w + at_chars + new_chars, w + at_chars + old_chars,
                     (static_cast<size_t>(state.CurLenW) - at_chars - old_chars + 1) * sizeof(ImWchar));
        std::memcpy(w + at_chars, wide_.data(), new_chars * sizeof(ImWchar));
        state.CurLenW = static_cast<int>(chars);
    }
    // The cursor and the selection, in characters, counted from `at`.
    auto chars_of = [&](size_t offset) {
        return static_cast<int>(offset >= at ? at_chars + count_chars(data.Buf + at, data.Buf + offset)
                                             : at_chars - count_chars(data.Buf + offset, data.Buf + at));
    };
    int new_cursor = chars_of(cursor);
    int new_start = selection_start == cursor ? new_cursor : chars_of(selection_start);
    int new_end = selection_end == cursor ? new_cursor : chars_of(selection_end);
    if (unchanged && new_cursor == state.Stb.cursor && new_start == state.Stb.select_start &&
        new_end == state.Stb.select_end)
        return;
    state.Stb.cursor = new_cursor;
    state.Stb.select_start = new_start;
    state.Stb.select_end = new_end;
    state.Stb.has_preferred_x = 0;
    state.CursorFollow = true;
    state.CursorAnimReset();
}

void WrappedView::reset_editor(ImGuiInputTextCallbackData& data, ImGuiInputTextState& state,
                               std::string_view display) {
    if (display.size() + 1 > static_cast<size_t>(state.TextA.Size))
        state.TextA.resize(static_cast<int>(display.size() + 1));
    data.Buf = state.TextA.Data;
    std::memcpy(data.Buf, display.data(), display.size());
    data.Buf[display.size()] = '\0';
    data.BufTextLen = state.CurLenA = static_cast<int>(display.size());
    if (display.size() + 1 > static_cast<size_t>(data.BufSize))
        data.BufSize = state.BufCapacityA = state.TextA.Size;
    size_t chars = to_wide(display, wide_);
    if (chars + 1 > static_cast<size_t>(state.TextW.Size)) state.TextW.resize(static_cast<int>(chars + 1));
    std::memcpy(state.TextW.Data, wide_.data(), chars * sizeof(ImWchar));
    state.TextW[static_cast<int>(chars)] = 0;
    state.CurLenW = static_cast<int>(chars);
    state.Stb.cursor = state.Stb.select_start = state.Stb.select_end =
        std::clamp(state.Stb.cursor, 0, state.CurLenW);
    state.Stb.has_preferred_x = 0;
    state.CursorAnimReset();
}

std::string WrappedView::copied_text(unsigned id, const char* copied) const {
    std::string_view text(copied);
    ImGuiInputTextState* state = ImGui::GetInputTextState(id);
    if (!state) return std::string(text);
    int from = state->HasSelection() ? std::min(state->Stb.select_start, state->Stb.select_end) : 0;
    size_t begin =
        static_cast<size_t>(ImTextCountUtf8BytesFromStr(state->TextW.Data, state->TextW.Data + from));
    // Only a copy of the text on display is mapped back.
    if (begin + text.size() > layout_.display.size() ||
        layout_.display.compare(begin, text.size(), text) != 0)
        return std::string(text);
    return std::string(layout_.text_of(text_, begin, begin + text.size()));
}

void WrappedView::set_clipboard(void* scope, const char* text) {
    auto* frame = static_cast<Frame*>(scope);
    if (!frame->set_clipboard) return;
    std::string copied = frame->view->copied_text(frame->id, text);
    frame->set_clipboard(frame->clipboard_data, copied.c_str());
}

const char* WrappedView::get_clipboard(void* scope) {
    auto* frame = static_cast<Frame*>(scope);
    const char* text = frame->get_clipboard ? frame->get_clipboard(frame->clipboard_data) : nullptr;
    // The editor asks only to paste, and pastes over its selection or at its cursor.
    ImGuiInputTextState* state = ImGui::GetInputTextState(frame->id);
    if (text && *text && state) {
        int from = state->HasSelection() ? std::min(state->Stb.select_start, state->Stb.select_end)
                                         : state->Stb.cursor;
        int to = state->HasSelection() ? std::max(state->Stb.select_start, state->Stb.select_end) : from;
        from = std::clamp(from, 0, state->CurLenW);
        to = std::clamp(to, from, state->CurLenW);
        const ImWchar* w = state->TextW.Data;
        Paste paste;
        paste.begin = static_cast<size_t>(ImTextCountUtf8BytesFromStr(w, w + from));
        paste.end = paste.begin + static_cast<size_t>(ImTextCountUtf8BytesFromStr(w + from, w + to));
        paste.text = pasted_text(text, frame->line);
        // Nothing a one-line editor takes: no paste, as the editor makes none.
        if (!paste.text.empty()) frame->paste = std::move(paste);
    }
    return text;
}

}  // namespace wendlow::ui
