// The popup's two text views and its language bar, laid out by ImGui without
// a window: long lines wrap at the view's width, edits and copies reach the
// text without soft line breaks, and the bar fits the smallest window.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "text.hpp"
#include "ui/headless_imgui.hpp"

namespace wendlow::test {
namespace {

// About sixty words on one line, as a paragraph selected in a browser arrives.
const std::string PARAGRAPH =
    "The committee met on a grey morning to weigh the proposal for the new bridge across the river, "
    "and after a long debate about costs, traffic, the old ferry and the views from the hill, most of "
    "its members agreed that the town had waited long enough and that the work should begin before "
    "the winter rains returned to flood the lower meadows once again this year zebra";

std::vector<std::string> display_lines(const ui::WrappedView& view) {
    std::vector<std::string> out;
    const std::string& d = view.layout().display;
    size_t from = 0;
    for (size_t at; (at = d.find('\n', from)) != std::string::npos; from = at + 1)
        out.push_back(d.substr(from, at - from));
    out.push_back(d.substr(from));
    return out;
}

// The room a view's text has beside its padding and scroll bar.
float text_room(const ui::WrappedView& view) {
    const ImGuiStyle& style = ImGui::GetStyle();
    return view.geometry().right - view.geometry().left - 2 * style.FramePadding.x - style.ScrollbarSize;
}

// `text` as a view shows it, soft line feeds left out: U+FFFD for each
// character beyond U+FFFF and each NUL.
std::string substituted(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xF8) == 0xF0) {
            out += ui::SUBSTITUTE;
            i += 3;
        } else if (text[i] == '\0') {
            out += ui::SUBSTITUTE;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string without_soft_breaks(const ui::WrappedLayout& layout) {
    std::string out;
    for (size_t i = 0; i < layout.display.size(); ++i)
        if (!layout.is_soft_break(i)) out += layout.display[i];
    return out;
}

void expect_wrapped(const ui::WrappedView& view, const std::string& text, size_t min_lines) {
    auto lines = display_lines(view);
    EXPECT_GE(lines.size(), min_lines);
    EXPECT_EQ(view.text(), text);
    EXPECT_EQ(without_soft_breaks(view.layout()), substituted(text));
    for (const auto& line : lines) {
        // Trailing blanks are not drawn in the way of anything.
        std::string drawn = line.substr(0, line.find_last_not_of(' ') + 1);
        EXPECT_LE(ImGui::CalcTextSize(drawn.c_str()).x, text_room(view)) << drawn;
    }
}

class Views : public ::testing::Test {
protected:
    void SetUp() override {
        app.copy_text = [this](std::string_view t) -> Status {
            copied.emplace_back(t);
            return {};
        };
        app.translator = [](const config::Config&, std::string_view) -> Result<ui::TranslationOutcome> {
            return fail("no translation here");
        };
    }
    void frames(int n = 2) {
        for (int i = 0; i < n; ++i) im.frame(app);
    }
    // Clicks `line` (from 0) of a view, just left of its first character.
    void click_line(const ui::WrappedView& view, size_t line) {
        const auto& g = view.geometry();
        im.click(app, g.left + ImGui::GetStyle().FramePadding.x + 1,
                 g.top + g.padding_y + (static_cast<float>(line) + 0.5f) * g.line_height - g.scroll_y);
    }
    std::string clipboard() {
        const char* text = ImGui::GetClipboardText();
        return text ? text : "";
    }

    HeadlessImGui im{580, 560};
    ui::PopupApp app{config::Config{}, "", false};
    std::vector<std::string> copied;
};

TEST_F(Views, TheSourceEditorWrapsAndItsEditsReachTheTextAlone) {
    app.input = PARAGRAPH;
    frames();
    expect_wrapped(app.source_view, PARAGRAPH, 4);
    auto before = display_lines(app.source_view);

    // Backspace at the start of the second line deletes the blank before it.
    click_line(app.source_view, 1);
    im.press(app, ImGuiKey_Backspace);
    std::string expected = PARAGRAPH;
    size_t joint = before[0].size();
    expected.erase(joint - 1, 1);
    EXPECT_EQ(app.input, expected);
    expect_wrapped(app.source_view, expected, 4);

    // Typed text goes where the cursor is, in the text itself.
    im.type("X Y");
    frames();
    expected.insert(joint - 1, "X Y");
    EXPECT_EQ(app.input, expected);

    // A line break typed at the end of a line is the only one in the text.
    im.press(app, ImGuiKey_End);
    im.press(app, ImGuiKey_Enter);
    auto newlines = std::count(app.input.begin(), app.input.end(), '\n');
    EXPECT_EQ(newlines, 1);
    expected = app.input;

    // Copying the whole editor gives the text, without soft breaks.
    im.press(app, ImGuiKey_A, true);
    im.press(app, ImGuiKey_C, true);
    EXPECT_EQ(clipboard(), expected);
    EXPECT_EQ(app.input, expected);
}

TEST_F(Views, ResizingWrapsAgainAndLeavesTheTextAlone) {
    app.input = PARAGRAPH;
    app.output = PARAGRAPH;
    frames();
    size_t wide_source = display_lines(app.source_view).size();
    size_t wide_result = display_lines(app.result_view).size();
    click_line(app.source_view, 0);  // also while the editor has the focus
    im.resize(360, 300);
    frames();
    EXPECT_GT(display_lines(app.source_view).size(), wide_source);
    EXPECT_GT(display_lines(app.result_view).size(), wide_result);
    expect_wrapped(app.source_view, PARAGRAPH, 6);
    expect_wrapped(app.result_view, PARAGRAPH, 6);
    EXPECT_EQ(app.input, PARAGRAPH);
    EXPECT_EQ(app.output, PARAGRAPH);
    // Typing after the resize still lands in the text.
    im.type("Q");
    frames();
    EXPECT_EQ(app.input, "Q" + PARAGRAPH);
}

TEST_F(Views, TheResultViewWrapsAndCopiesTheTranslationExactly) {
    app.output = PARAGRAPH;
    frames();
    expect_wrapped(app.result_view, PARAGRAPH, 4);
    // The last word is on the last line, inside the view.
    auto lines = display_lines(app.result_view);
    EXPECT_TRUE(lines.back().ends_with("zebra"));
    EXPECT_LE(lines.size(), app.result_view.geometry().last_visible_line());

    // Selecting all in the view and copying gives the translation.
    click_line(app.result_view, 2);
    im.press(app, ImGuiKey_A, true);
    im.press(app, ImGuiKey_C, true);
    EXPECT_EQ(clipboard(), PARAGRAPH);
    // Typing into the view changes nothing.
    im.type("typed");
    frames();
    EXPECT_EQ(app.output, PARAGRAPH);
    // A new translation while the view has the focus: what is copied is the new one.
    app.output = "Another translation, " + PARAGRAPH;
    frames();
    click_line(app.result_view, 1);
    im.press(app, ImGuiKey_A, true);
    im.press(app, ImGuiKey_C, true);
    EXPECT_EQ(clipboard(), app.output);
    app.output = PARAGRAPH;
    frames();

    // "Copy result" copies it unchanged.
    const auto& g = app.source_view.geometry();
    im.click(app, g.left + 20, g.bottom + ImGui::GetStyle().ItemSpacing.y + ImGui::GetFrameHeight() / 2);
    EXPECT_TRUE(copied.empty()) << "the click was meant for Translate";
    float translate_width =
        ImGui::CalcTextSize("Translate  (Ctrl+Enter)").x + 2 * ImGui::GetStyle().FramePadding.x;
    im.click(app, g.left + translate_width + ImGui::GetStyle().ItemSpacing.x + 20,
             g.bottom + ImGui::GetStyle().ItemSpacing.y + ImGui::GetFrameHeight() / 2);
    EXPECT_EQ(copied, std::vector<std::string>{PARAGRAPH});
}

TEST_F(Views, CjkTextWrapsBetweenCharacters) {
    std::string text;
    for (int i = 0; i < 120; ++i) text += i % 10 == 9 ? "\u3002" : "\u7ffb\u8bd1\u6587";
    if (im.cover(text)) ++app.fonts_built;
    app.output = text;
    frames();
    expect_wrapped(app.result_view, text, 4);
    // Full lines: each holds all but at most two of the characters that fit.
    auto lines = display_lines(app.result_view);
    float glyph = ImGui::CalcTextSize("\u7ffb").x;
    for (size_t i = 0; i + 1 < lines.size(); ++i)
        EXPECT_GT(ImGui::CalcTextSize(lines[i].c_str()).x, text_room(app.result_view) - 3 * glyph) << i;
}

// ImGui's own copy of the text of its active editor.
std::string editor_text() {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    if (!g.ActiveId || g.InputTextState.ID != g.ActiveId) return "(no active editor)";
    const ImGuiInputTextState& state = g.InputTextState;
    std::string out(static_cast<size_t>(state.CurLenW) * 3 + 1, '\0');
    int n = ImTextStrToUtf8(out.data(), static_cast<int>(out.size()), state.TextW.Data,
                            state.TextW.Data + state.CurLenW);
    out.resize(static_cast<size_t>(n));
    EXPECT_EQ(state.CurLenA, n);
    return out;
}

TEST_F(Views, UndoAndRedoStepThroughTheEdits) {
    app.input = PARAGRAPH;
    frames();
    click_line(app.source_view, 1);
    std::string start = app.input;
    im.type("many words typed ");  // one step, as a paste is
    frames();
    std::string typed = app.input;
    ASSERT_NE(typed, start);
    im.press(app, ImGuiKey_Backspace);
    std::string deleted = app.input;
    im.press(app, ImGuiKey_Z, true);
    EXPECT_EQ(app.input, typed);
    im.press(app, ImGuiKey_Z, true);
    im.press(app, ImGuiKey_Z, true);
    im.press(app, ImGuiKey_Z, true);
    EXPECT_EQ(app.input, start);
    EXPECT_EQ(editor_text(), app.source_view.layout().display);
    im.press(app, ImGuiKey_Y, true);
    EXPECT_EQ(app.input, typed);
    im.press(app, ImGuiKey_Z, true, true);  // Ctrl+Shift+Z redoes too
    EXPECT_EQ(app.input, deleted);
    im.press(app, ImGuiKey_Y, true);
    EXPECT_EQ(app.input, deleted);
    EXPECT_EQ(editor_text(), app.source_view.layout().display);
}

// Keys and typing at random places of a mixed text: after every frame the
// text, the view's layout of it and ImGui's own copy agree, and typing adds
// exactly what was typed.
TEST_F(Views, RandomEditingKeepsTextLayoutAndEditorInStep) {
    std::string text;
    for (int i = 0; i < 8; ++i)
        text += PARAGRAPH.substr(0, 120) + " \u7ffb\u8bd1\U0001F600\u6587\u5b57\u3002\u6d4b\u8bd5" +
                (i % 3 ? " " : "\n");
    if (im.cover(text + "xyz\u4e2d")) ++app.fonts_built;
    app.input = text;
    frames();
    click_line(app.source_view, 3);
    unsigned seed = 7;
    auto next = [&](unsigned n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    const ImGuiKey moves[] = {ImGuiKey_LeftArrow, ImGuiKey_RightArrow, ImGuiKey_UpArrow,
                              ImGuiKey_DownArrow, ImGuiKey_Home,       ImGuiKey_End};
    const char* typed[] = {"x", " ", "\u4e2d", "yz ", "xyz xyz xyz xyz xyz xyz xyz xyz"};
    for (int step = 0; step < 400; ++step) {
        SCOPED_TRACE(step);
        std::string before = app.input;
        switch (next(10)) {
            case 0:
            case 1:
            case 2: {
                const char* t = typed[next(std::size(typed))];
                im.type(t);
                frames(1);
                EXPECT_EQ(app.input.size(), before.size() + std::strlen(t));
                break;
            }
            case 3:
                im.press(app, ImGuiKey_Backspace);
                break;
            case 4:
                im.press(app, ImGuiKey_Delete);
                break;
            case 5:
                im.press(app, ImGuiKey_Enter);
                break;
            case 6:
                im.press(app, ImGuiKey_Z, true);
                break;
            case 7:
                im.press(app, ImGuiKey_Y, true);
                break;
            case 8:
                im.resize(static_cast<float>(360 + next(400)), 560);
                frames(1);
                break;
            default:
                im.press(app, moves[next(std::size(moves))], false, next(3) == 0);
                break;
        }
        ASSERT_EQ(app.input, app.source_view.text());
        const ui::WrappedLayout& layout = app.source_view.layout();
        ASSERT_EQ(without_soft_breaks(layout), substituted(app.input));
        ASSERT_EQ(editor_text(), layout.display);
        if (step % 25 == 0) {
            // Laid out afresh, the text breaks where the changes left it.
            std::vector<size_t> kept = layout.breaks;
            ++app.fonts_built;
            frames(1);
            ASSERT_EQ(app.source_view.layout().breaks, kept);
        }
    }
}

// PARAGRAPH's words with characters beyond U+FFFF around them: some of
// them land at the ends and starts of the wrapped lines.
std::string with_emoji(const std::string& text) {
    std::string out;
    int word = 0;
    for (char c : text) {
        if (c == ' ') {
            ++word;
            if (word % 4 == 0) out += "\U0001F600";
            out += ' ';
            if (word % 5 == 0) out += "\U0001F44D\U0001F3FD";
            continue;
        }
        out += c;
    }
    return out + "\U0001F389";
}

std::string repeated(std::string_view unit, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += unit;
    return out;
}

// Clicking into a view, moving, selecting, resizing and new fonts change
// nothing of the text, whatever it holds.
TEST_F(Views, LookingAtATextNeverChangesIt) {
    const std::string texts[] = {
        PARAGRAPH,
        repeated("\u654f\u6377\u7684\u68d5\u8272\u72d0\u72f8\u8df3\u8fc7\u4e86\u61d2\u60f0\u7684\u72d7\uff0c",
                 12),
        with_emoji(PARAGRAPH),
        repeated("mixed \u6df7\u5408 \U0001F600text\U0001F601 \u00e9t\u00e9 ", 14),
        repeated("cafe\u0301 nai\u0308ve \u1100\u1161\u11a8 ", 20),
        repeated("tab\tseparated\twords\t", 12),
        repeated("blank     runs     at      wraps ", 10),
        "\U0001F600" + PARAGRAPH.substr(0, 200) + "\U0001F600",
        repeated(std::string("nul\0 \0\0after "), 30),
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        app.input = text;
        app.output = text;
        if (im.cover(text)) ++app.fonts_built;
        frames();
        auto unchanged = [&](const char* step) {
            EXPECT_EQ(app.input, text) << step;
            EXPECT_EQ(app.output, text) << step;
            EXPECT_EQ(without_soft_breaks(app.source_view.layout()), substituted(text)) << step;
            std::string editor = editor_text();
            EXPECT_TRUE(editor == "(no active editor)" || editor == app.source_view.layout().display ||
                        editor == app.result_view.layout().display)
                << step;
        };
        click_line(app.source_view, 1);
        unchanged("click");
        click_line(app.source_view, 0);
        unchanged("second click");
        for (ImGuiKey k : {ImGuiKey_DownArrow, ImGuiKey_End, ImGuiKey_RightArrow, ImGuiKey_LeftArrow,
                           ImGuiKey_Home, ImGuiKey_UpArrow, ImGuiKey_PageDown}) {
            im.press(app, k);
            unchanged("move");
            im.press(app, k, false, true);
            unchanged("select");
        }
        im.press(app, ImGuiKey_A, true);
        unchanged("select all");
        im.press(app, ImGuiKey_Z, true);  // nothing to undo
        unchanged("undo");
        im.resize(400, 560);
        frames();
        unchanged("resize");
        ++app.fonts_built;
        frames();
        unchanged("new fonts");
        im.resize(580, 560);
        click_line(app.result_view, 1);
        im.press(app, ImGuiKey_DownArrow, false, true);
        unchanged("the result view");
        click_line(app.source_view, 0);
        unchanged("back");
    }
}

TEST_F(Views, CharactersBeyondU_FFFFSurviveEditsElsewhereAndAreCopied) {
    const std::string text = with_emoji(PARAGRAPH);
    app.input = text;
    app.output = text;
    frames();
    click_line(app.source_view, 1);
    im.press(app, ImGuiKey_End, true);
    im.type("Z");
    frames();
    EXPECT_EQ(app.input, text + "Z");
    im.press(app, ImGuiKey_Home, true);
    im.type("Q");
    frames();
    EXPECT_EQ(app.input, "Q" + text + "Z");
    // Backspace after a substitute deletes the whole character.
    im.press(app, ImGuiKey_End, true);
    im.press(app, ImGuiKey_Backspace);
    im.press(app, ImGuiKey_Backspace);
    EXPECT_EQ(app.input, "Q" + text.substr(0, text.size() - 4));
    EXPECT_EQ(without_soft_breaks(app.source_view.layout()), substituted(app.input));

    // Copies of either view hold the text itself.
    std::string edited = app.input;
    im.press(app, ImGuiKey_A, true);
    im.press(app, ImGuiKey_C, true);
    EXPECT_EQ(clipboard(), edited);
    click_line(app.result_view, 2);
    im.press(app, ImGuiKey_A, true);
    im.press(app, ImGuiKey_C, true);
    EXPECT_EQ(clipboard(), text);
    // Part of a line, starting at a substitute.
    size_t first = app.result_view.layout().display.find(ui::SUBSTITUTE);
    ASSERT_NE(first, std::string::npos);
    im.press(app, ImGuiKey_Home, true);
    for (size_t i = 0; i < app.result_view.layout().display.substr(0, first).size(); ++i)
        im.press(app, ImGuiKey_RightArrow);  // ASCII up to there
    for (int i = 0; i < 3; ++i) im.press(app, ImGuiKey_RightArrow, false, true);
    im.press(app, ImGuiKey_C, true);
    size_t at = text.find("\U0001F600");
    EXPECT_EQ(clipboard(), text.substr(at, 6));
}

// A CJK paragraph whose first line ends in 号 and whose second starts with 巨:
// their UTF-8 forms share the first byte.
struct CjkBreak {
    std::string text, before, after;  // before: up to 号, after: from 阙 on
};

CjkBreak cjk_break(HeadlessImGui& im, ui::PopupApp& app) {
    const std::string filler = "\u5251";  // 剑
    std::string probe = repeated(filler, 200) + "\u53f7\u5de8\u9619";
    if (im.cover(probe)) ++app.fonts_built;
    app.input = repeated(filler, 200);
    im.frame(app);
    im.frame(app);
    size_t per_line = app.source_view.layout().breaks.at(0) / filler.size();
    CjkBreak c;
    c.before = repeated(filler, static_cast<int>(per_line) - 1);
    c.after = "\u9619" + repeated(filler, 100);
    c.text = c.before + "\u53f7\u5de8" + c.after;
    app.input = c.text;
    im.frame(app);
    im.frame(app);
    EXPECT_EQ(app.source_view.layout().breaks.at(0), c.before.size() + 3) << "号 does not end the first line";
    return c;
}

TEST_F(Views, EditsAtASoftBreakInCjkTextTakeWholeCharacters) {
    struct Case {
        const char* name;
        std::vector<ImGuiKey> keys;  // after Ctrl+Home
        const char* typed;
        std::string expected_middle;  // between `before` and `after`
    };
    const Case cases[] = {
        {"Backspace at the start of the second line",
         {ImGuiKey_DownArrow, ImGuiKey_Home, ImGuiKey_Backspace},
         "",
         "\u5de8"},
        {"Delete at the end of the first line", {ImGuiKey_End, ImGuiKey_Delete}, "", "\u53f7"},
        {"typing at the start of the second line",
         {ImGuiKey_DownArrow, ImGuiKey_Home},
         "\u4e2d",
         "\u53f7\u4e2d\u5de8"},
        {"typing at the end of the first line", {ImGuiKey_End}, "\u4e2d", "\u53f7\u4e2d\u5de8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CjkBreak b = cjk_break(im, app);
        if (im.cover("\u4e2d")) ++app.fonts_built;
        click_line(app.source_view, 0);
        im.press(app, ImGuiKey_Home, true);
        for (ImGuiKey k : c.keys) im.press(app, k);
        if (*c.typed) {
            im.type(c.typed);
            frames();
        }
        EXPECT_EQ(app.input, b.before + c.expected_middle + b.after);
        EXPECT_EQ(editor_text(), app.source_view.layout().display);
        im.press(app, ImGuiKey_Z, true);
        EXPECT_EQ(app.input, b.text) << "undo";
    }
}

// Select all, paste the text back and delete it all after the edit at the
// soft break: the editor's buffer grows and shrinks under the view.
TEST_F(Views, PastingOverAndDeletingEverythingAfterACjkEdit) {
    CjkBreak b = cjk_break(im, app);
    click_line(app.source_view, 0);
    im.press(app, ImGuiKey_Home, true);
    im.press(app, ImGuiKey_DownArrow);
    im.press(app, ImGuiKey_Home);
    im.press(app, ImGuiKey_Backspace);
    EXPECT_EQ(app.input, b.before + "\u5de8" + b.after);
    ImGui::SetClipboardText(b.text.c_str());
    im.press(app, ImGuiKey_A, true);
    im.press(app, ImGuiKey_V, true);
    EXPECT_EQ(app.input, b.text);
    im.press(app, ImGuiKey_A, true);
    im.press(app, ImGuiKey_Backspace);
    EXPECT_EQ(app.input, "");
    im.press(app, ImGuiKey_Z, true);
    EXPECT_EQ(app.input, b.text);
    EXPECT_EQ(editor_text(), app.source_view.layout().display);
}

TEST_F(Views, APasteReachesTheTextAsItWasOnTheClipboard) {
    frames();
    click_line(app.source_view, 0);
    ImGui::SetClipboardText("a\tb\U0001F600c");
    im.press(app, ImGuiKey_V, true);
    EXPECT_EQ(app.input, "a\tb\U0001F600c");
    EXPECT_EQ(app.source_view.layout().display, "a\tb\uFFFDc");
    // Over a selection, with CR LF line ends; a tab alone is pasted too.
    im.press(app, ImGuiKey_LeftArrow, false, true);
    ImGui::SetClipboardText("x\r\ny\U0001F601");
    im.press(app, ImGuiKey_V, true);
    EXPECT_EQ(app.input, "a\tb\U0001F600x\ny\U0001F601");
    ImGui::SetClipboardText("\t");
    im.press(app, ImGuiKey_V, true);
    EXPECT_EQ(app.input, "a\tb\U0001F600x\ny\U0001F601\t");
    EXPECT_EQ(editor_text(), app.source_view.layout().display);
    // Each paste is one step of the history.
    im.press(app, ImGuiKey_Z, true);
    im.press(app, ImGuiKey_Z, true);
    EXPECT_EQ(app.input, "a\tb\U0001F600c");
    im.press(app, ImGuiKey_A, true);
    im.press(app, ImGuiKey_C, true);
    EXPECT_EQ(clipboard(), "a\tb\U0001F600c");
}

TEST_F(Views, TypedCharactersBeyondU_FFFFReachTheText) {
    frames();
    click_line(app.source_view, 0);
    im.type(app, "a\U0001F600");
    im.type(app, "\uFFFD\U00020000b");  // U+FFFD typed as such, then two in one frame
    frames();
    EXPECT_EQ(app.input, "a\U0001F600\uFFFD\U00020000b");
    // Private-use characters, which ImGui drops when typed, are typed too.
    im.type(app, "\uE000");
    frames();
    im.type(app, "\uF8FFc\uE123");
    frames();
    EXPECT_EQ(app.input, "a\U0001F600\uFFFD\U00020000b\uE000\uF8FFc\uE123");
    for (int i = 0; i < 4; ++i) im.press(app, ImGuiKey_Backspace);
    EXPECT_EQ(app.input, "a\U0001F600\uFFFD\U00020000b");
    EXPECT_EQ(editor_text(), app.source_view.layout().display);
    im.press(app, ImGuiKey_LeftArrow);
    im.press(app, ImGuiKey_Backspace);
    im.type(app, "\U0001F601");
    frames();
    EXPECT_EQ(app.input, "a\U0001F600\uFFFD\U0001F601b");
}

// The language fields and the Settings fields, masked ones too, hold what
// they were given: loaded, typed or pasted, beyond U+FFFF and NUL too.
TEST_F(Views, OneLineFieldsKeepEveryCharacter) {
    const std::string loaded = std::string("p\0q \U0001F600 trailing quote\" \0", 26);
    struct Field {
        const char* name;
        std::string config::Config::*value;
        const ui::WrappedView& view;
    };
    const Field fields[] = {
        {"From", &config::Config::source_lang, app.source_lang_field},
        {"To", &config::Config::target_lang, app.target_lang_field},
        {"Proxy URL", &config::Config::proxy_url, app.settings_fields[0]},
        {"AI key", &config::Config::ai_key, app.settings_fields[3]},
        {"LibreTranslate key", &config::Config::libre_key, app.settings_fields[5]},
    };
    app.show_settings = true;
    for (const auto& f : fields) {
        SCOPED_TRACE(f.name);
        std::string& value = app.config.*f.value;
        value = loaded;
        frames();
        const auto& g = f.view.geometry();
        im.click(app, (g.left + g.right) / 2, (g.top + g.bottom) / 2);
        EXPECT_EQ(value, loaded) << "a click changed the field";
        im.press(app, ImGuiKey_End);
        im.type(app, "Z");
        frames();
        EXPECT_EQ(value, loaded + "Z");
        im.type(app, "\U00020000");
        frames();
        EXPECT_EQ(value, loaded + "Z\U00020000");
        // A paste comes without its line ends, which one line cannot hold.
        ImGui::SetClipboardText("e\U0001F600x\U0001D11Ey\r\n");
        im.press(app, ImGuiKey_V, true);
        EXPECT_EQ(value, loaded + "Z\U00020000e\U0001F600x\U0001D11Ey");
        im.press(app, ImGuiKey_Z, true);
        EXPECT_EQ(value, loaded + "Z\U00020000");
        EXPECT_EQ(editor_text(), f.view.layout().display);
        im.press(app, ImGuiKey_Enter);  // done with the field
    }
    EXPECT_TRUE(app.show_settings);
}

// Keys whose edits land between equal-looking substitutes: in every field
// each row gives what a plain editor gives. A row is typed text and key
// names, one per frame.
TEST_F(Views, EditsLandAtTheCursorBesideEqualLookingSubstitutes) {
    const std::string G = "\U0001F600", H = "\U0001F601", K = "\U00020000", R = "\uFFFD";
    struct Row {
        std::vector<std::string> keys;
        std::string expected;
    };
    const Row rows[] = {
        {{"a", G, "b", "Left", "Left", H}, "a" + H + G + "b"},
        {{G, "Home", K}, K + G},
        {{"a", G, "Left", R}, "a" + R + G},
        {{G, H, "Left", "BackSpace"}, H},
        {{G, H, "Home", "Delete"}, H},
        {{"a", G, "b", "Left", "Shift+Left", H}, "a" + H + "b"},
        {{"a", G, "b", "Shift+Left", "Shift+Left", H}, "a" + H},
    };
    const std::pair<const char*, ImGuiKey> key_names[] = {{"Left", ImGuiKey_LeftArrow},
                                                          {"Home", ImGuiKey_Home},
                                                          {"BackSpace", ImGuiKey_Backspace},
                                                          {"Delete", ImGuiKey_Delete}};
    auto press = [&](const std::string& name) {
        bool shift = name.starts_with("Shift+");
        std::string_view key = std::string_view(name).substr(shift ? 6 : 0);
        for (const auto& [n, k] : key_names)
            if (key == n) {
                im.press(app, k, false, shift);
                return;
            }
        im.type(app, name);
        frames();
    };
    struct Field {
        const char* name;
        std::string& value;
        const ui::WrappedView& view;
    };
    const Field fields[] = {
        {"source", app.input, app.source_view},
        {"From", app.config.source_lang, app.source_lang_field},
        {"To", app.config.target_lang, app.target_lang_field},
        {"Proxy URL", app.config.proxy_url, app.settings_fields[0]},
        {"AI model", app.config.ai_model, app.settings_fields[2]},
        {"AI key", app.config.ai_key, app.settings_fields[3]},
        {"LibreTranslate key", app.config.libre_key, app.settings_fields[5]},
    };
    app.show_settings = true;
    frames();
    for (const auto& f : fields) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(f.name) + ": " + row.expected);
            const auto& g = f.view.geometry();
            im.click(app, (g.left + g.right) / 2, g.top + g.padding_y + g.line_height / 2);
            im.press(app, ImGuiKey_A, true);
            im.press(app, ImGuiKey_Backspace);
            ASSERT_EQ(f.value, "");
            for (const auto& key : row.keys) press(key);
            EXPECT_EQ(f.value, row.expected);
            EXPECT_EQ(editor_text(), f.view.layout().display);
        }
    }
}

// Typing and a key in one frame, as keys pressed in quick succession come:
// the typing lands at the cursor, the key acts after it.
TEST_F(Views, TypingAndAKeyInOneFrameTakeTheirTurns) {
    const std::string G = "\U0001F600", H = "\U0001F601";
    struct Case {
        const char* name;
        ImGuiKey key;
        bool shift;
        std::string expected;  // after typing "Z" once more
    };
    const Case cases[] = {
        {"Left", ImGuiKey_LeftArrow, false, "a" + G + "Z" + H + G + "b"},
        {"Shift+Left, typed over", ImGuiKey_LeftArrow, true, "a" + G + "Z" + G + "b"},
        {"BackSpace", ImGuiKey_Backspace, false, "a" + G + "Z" + G + "b"},
        {"Delete", ImGuiKey_Delete, false, "a" + G + H + "Zb"},
    };
    frames();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        click_line(app.source_view, 0);
        im.press(app, ImGuiKey_A, true);
        im.type(app, "a" + G + G + "b");
        frames();
        im.press(app, ImGuiKey_LeftArrow);
        im.press(app, ImGuiKey_LeftArrow);
        im.type(app, H);
        im.key(c.key, false, c.shift);
        frames(1);
        im.release_modifiers();
        frames(1);
        im.type(app, "Z");
        frames();
        EXPECT_EQ(app.input, c.expected);
        EXPECT_EQ(editor_text(), app.source_view.layout().display);
    }
}

// Every vertex of the last frame's picture.
std::vector<ImDrawVert> picture() {
    std::vector<ImDrawVert> out;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int i = 0; data && i < data->CmdListsCount; ++i)
        out.insert(out.end(), data->CmdLists[i]->VtxBuffer.begin(), data->CmdLists[i]->VtxBuffer.end());
    return out;
}

bool same_picture(const std::vector<ImDrawVert>& a, const std::vector<ImDrawVert>& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
               return x.pos.x == y.pos.x && x.pos.y == y.pos.y && x.uv.x == y.uv.x && x.uv.y == y.uv.y &&
                      x.col == y.col;
           });
}

// Long texts that nothing moves are drawn from the lines in sight alone: the
// picture is the one the whole text gives, scrolled anywhere, and a click and
// typing afterwards edit the text itself.
TEST_F(Views, ALongTextLooksTheSameAndEditsTheSameWhenNothingMoves) {
    const std::string text = repeated(PARAGRAPH + " \u7ffb\u8bd1\u6587\u5b57\u3002 ", 300);
    ASSERT_GT(text.size(), 100000u);
    app.input = text;
    app.output = text;
    frames();
    for (float wheel : {0.0f, -40.0f, -400.0f}) {
        SCOPED_TRACE(wheel);
        const auto& g = app.result_view.geometry();
        im.mouse(g.left + 50, g.top + 50, false);
        ImGui::GetIO().MouseWheel = wheel;
        frames(1);
        ImGui::GetIO().MouseWheel = 0;
        // A modifier held: the whole text goes to ImGui.
        ImGui::GetIO().KeyShift = true;
        frames(1);
        auto whole = picture();
        ImGui::GetIO().KeyShift = false;
        frames(3);
        EXPECT_TRUE(same_picture(picture(), whole));
    }
    EXPECT_GT(app.result_view.geometry().scroll_y, 0.0f);

    // Into the source, which did not move: the typed character lands where
    // the click put the cursor, at the start of its second line.
    frames(3);
    size_t second_line = app.source_view.layout().breaks.at(0);
    click_line(app.source_view, 1);
    im.type("Q");
    frames();
    std::string expected = text;
    expected.insert(second_line, "Q");
    EXPECT_EQ(app.input, expected);
    EXPECT_EQ(editor_text(), app.source_view.layout().display);
    EXPECT_EQ(app.output, text);
}

// A plain editor of code points: the model the views are held to.
class ModelEditor {
public:
    explicit ModelEditor(bool one_line) : one_line_(one_line) {}

    void reset(std::u32string text) {
        text_ = std::move(text);
        cursor_ = anchor_ = 0;
        undo_.clear();
        redo_.clear();
    }
    void place(size_t anchor, size_t cursor) {
        anchor_ = anchor;
        cursor_ = cursor;
    }
    const std::u32string& text() const { return text_; }
    size_t cursor() const { return cursor_; }
    size_t anchor() const { return anchor_; }

    // Typed characters: the editors take no control characters as typing
    // (a tab moves the focus, a line break comes from Enter).
    void type(std::u32string_view typed) {
        std::u32string kept;
        for (char32_t c : typed)
            if (c >= 0x20 && c != 0x7F) kept += c;
        if (!kept.empty()) replace(lo(), hi(), kept);
    }
    void enter() { replace(lo(), hi(), U"\n"); }
    // A paste takes CR LF as LF; one line takes no control characters.
    void paste(std::u32string_view clipboard) {
        std::u32string kept;
        for (size_t i = 0; i < clipboard.size(); ++i) {
            char32_t c = clipboard[i];
            if (c == U'\r' && i + 1 < clipboard.size() && clipboard[i + 1] == U'\n') continue;
            if (one_line_ && c < 0x20) continue;
            kept += c;
        }
        if (!kept.empty()) replace(lo(), hi(), kept);
    }
    void backspace() {
        if (lo() != hi())
            replace(lo(), hi(), U"");
        else if (cursor_ > 0)
            replace(cursor_ - 1, cursor_, U"");
    }
    void del() {
        if (lo() != hi())
            replace(lo(), hi(), U"");
        else if (cursor_ < text_.size())
            replace(cursor_, cursor_ + 1, U"");
    }
    void left(bool shift) {
        if (shift)
            cursor_ = cursor_ > 0 ? cursor_ - 1 : 0;
        else
            anchor_ = cursor_ = lo() != hi() ? lo() : (cursor_ > 0 ? cursor_ - 1 : 0);
    }
    void right(bool shift) {
        if (shift)
            cursor_ = std::min(cursor_ + 1, text_.size());
        else
            anchor_ = cursor_ = lo() != hi() ? hi() : std::min(cursor_ + 1, text_.size());
    }
    // Home and End go to the ends of the line, from the selection's start.
    void home(bool shift) {
        size_t from = shift ? cursor_ : lo();
        while (from > 0 && text_[from - 1] != U'\n') --from;
        cursor_ = from;
        if (!shift) anchor_ = cursor_;
    }
    void end(bool shift) {
        size_t from = shift ? cursor_ : lo();
        while (from < text_.size() && text_[from] != U'\n') ++from;
        cursor_ = from;
        if (!shift) anchor_ = cursor_;
    }
    void select_all() {
        anchor_ = 0;
        cursor_ = text_.size();
    }
    void undo() { step_history(undo_, redo_, true); }
    void redo() { step_history(redo_, undo_, false); }
    // The edits of one frame are one step of the history.
    void begin_frame() { in_frame_ = true; }
    void end_frame() {
        in_frame_ = false;
        if (pending_) record(std::move(*pending_));
        pending_.reset();
    }

private:
    struct Step {
        size_t from;
        std::u32string removed, inserted;
    };
    size_t lo() const { return std::min(anchor_, cursor_); }
    size_t hi() const { return std::max(anchor_, cursor_); }
    static size_t utf8_size(std::u32string_view s) {
        size_t n = 0;
        for (char32_t c : s) n += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        return n;
    }
    void replace(size_t from, size_t to, std::u32string inserted) {
        Step step{from, text_.substr(from, to - from), std::move(inserted)};
        text_.replace(from, to - from, step.inserted);
        anchor_ = cursor_ = from + step.inserted.size();
        if (!in_frame_) return record(std::move(step));
        if (!pending_) {
            pending_ = std::move(step);
            return;
        }
        // A deletion inside what the frame inserted, or right after it.
        Step& first = *pending_;
        size_t offset = step.from - first.from;
        size_t end = first.from + first.inserted.size();
        size_t beyond = step.from + step.removed.size() > end ? step.from + step.removed.size() - end : 0;
        first.removed += step.removed.substr(step.removed.size() - beyond);
        first.inserted = first.inserted.substr(0, offset) + step.inserted +
                         first.inserted.substr(std::min(first.inserted.size(), offset + step.removed.size()));
    }
    void record(Step step) {
        if (step.removed.empty() && step.inserted.empty()) return;
        redo_.clear();
        // Typing one word is one step of the history.
        if (!undo_.empty()) {
            Step& last = undo_.back();
            char32_t end = last.inserted.empty() ? 0 : last.inserted.back();
            if (step.removed.empty() && last.removed.empty() && utf8_size(step.inserted) <= 4 &&
                step.from == last.from + last.inserted.size() && !last.inserted.empty() && end != U' ' &&
                end != U'\t' && end != U'\u3000' && step.inserted != U"\n") {
                last.inserted += step.inserted;
                return;
            }
        }
        undo_.push_back(std::move(step));
        if (undo_.size() > 500) undo_.erase(undo_.begin());
    }
    void step_history(std::vector<Step>& from, std::vector<Step>& to, bool undo) {
        if (from.empty()) return;
        Step step = std::move(from.back());
        from.pop_back();
        const std::u32string& out = undo ? step.inserted : step.removed;
        const std::u32string& in = undo ? step.removed : step.inserted;
        text_.replace(step.from, out.size(), in);
        anchor_ = cursor_ = step.from + in.size();
        to.push_back(std::move(step));
    }

    bool one_line_;
    bool in_frame_ = false;
    std::optional<Step> pending_;
    std::u32string text_;
    size_t cursor_ = 0, anchor_ = 0;
    std::vector<Step> undo_, redo_;
};

std::string to_utf8(std::u32string_view text) {
    std::string out;
    for (char32_t c : text) append_utf8(out, c);
    return out;
}

// The code point index of a byte offset of `text`.
size_t code_points_before(std::string_view text, size_t offset) {
    size_t n = 0;
    for (size_t i = 0; i < offset && i < text.size(); ++i) n += !is_utf8_continuation(text[i]);
    return n;
}

struct ModelField {
    const char* name;
    bool one_line;
    unsigned seed;
};

void PrintTo(const ModelField& field, std::ostream* out) {
    *out << field.name;
}

class EditingModel : public Views, public ::testing::WithParamInterface<ModelField> {};

// Random keys over characters that look alike on display, or that the
// editor cannot hold: after every step the field holds the model's text and
// its cursor and selection stand where the model's do.
TEST_P(EditingModel, TheFieldEditsAsAPlainEditorOfCodePoints) {
    const ModelField& param = GetParam();
    unsigned seed = param.seed;
    if (const char* env = std::getenv("WENDLOW_EDITING_SEED")) seed = static_cast<unsigned>(std::stoul(env));
    const bool one_line = param.one_line;
    // Wide enough that no line of the source wraps: a soft break is a cursor
    // stop of the editor's own, which other tests cover.
    im.resize(4000, 560);
    struct Target {
        std::string& value;
        const ui::WrappedView& view;
    };
    Target field = std::string_view(param.name) == "source" ? Target{app.input, app.source_view}
                   : std::string_view(param.name) == "From"
                       ? Target{app.config.source_lang, app.source_lang_field}
                       : Target{app.config.ai_key, app.settings_fields[3]};
    app.show_settings = true;
    const std::u32string alphabet = U"ab \U0001F600\U0001F601\U00020000\uFFFD\uE000\u0301\t\r\n";
    std::mt19937 random(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
    auto some = [&](size_t max_length, bool nul, bool line_feed) {
        std::u32string out;
        for (size_t n = 1 + pick(max_length); out.size() < n;) {
            char32_t c = nul && pick(8) == 0 ? U'\0' : alphabet[pick(alphabet.size())];
            if (c != U'\n' || line_feed) out += c;
        }
        return out;
    };
    ModelEditor model(one_line);
    std::vector<std::string> done;  // the steps so far, for the failure's report
    auto report = [&] {
        std::string out = "seed " + std::to_string(seed) + ", step " + std::to_string(done.size()) + ":";
        for (size_t i = done.size() > 12 ? done.size() - 12 : 0; i < done.size(); ++i) out += " " + done[i];
        return out;
    };
    // The field's selection, as code point indices of its text.
    auto selection = [&] {
        const ImGuiInputTextState& state = ImGui::GetCurrentContext()->InputTextState;
        auto at = [&](int chars) {
            size_t display =
                static_cast<size_t>(ImTextCountUtf8BytesFromStr(state.TextW.Data, state.TextW.Data + chars));
            return code_points_before(field.value, field.view.layout().to_text(display));
        };
        return std::pair{
            at(state.Stb.select_start == state.Stb.select_end ? state.Stb.cursor : state.Stb.select_start),
            at(state.Stb.cursor)};
    };
    auto active = [&] {
        ImGuiContext& g = *ImGui::GetCurrentContext();
        return g.ActiveId != 0 && g.InputTextState.ID == g.ActiveId;
    };
    // From outside, while the field is not active; a click changes nothing of it.
    auto load = [&] {
        im.click(app, 2, 2);
        std::u32string text = some(30, true, !one_line);
        field.value = to_utf8(text);
        if (text != model.text()) model.reset(text);  // the same text is no change, nor a new history
        frames();
        const auto& g = field.view.geometry();
        im.click(app, (g.left + g.right) / 2, g.top + g.padding_y + g.line_height / 2);
        ASSERT_TRUE(active()) << report();
        ASSERT_EQ(field.value, to_utf8(text)) << "a click changed the field; " << report();
        auto [anchor, cursor] = selection();
        model.place(anchor, cursor);
        done.push_back("load+click");
    };

    load();
    const int steps = 20000;
    for (int step = 0; step < steps && !HasFatalFailure(); ++step) {
        if (step % 500 == 499) load();
        // Texts longer than a line are cut back.
        size_t kinds = model.text().size() > 60 ? 4 : 17;
        switch (pick(kinds)) {
            case 0:
            case 1:
                model.backspace();
                im.press(app, ImGuiKey_Backspace);
                done.push_back("BackSpace");
                break;
            case 2:
                model.del();
                im.press(app, ImGuiKey_Delete);
                done.push_back("Delete");
                break;
            case 3: {
                bool shift = pick(2) == 0;
                model.left(shift);
                im.press(app, ImGuiKey_LeftArrow, false, shift);
                done.push_back(shift ? "Shift+Left" : "Left");
                break;
            }
            case 4:
            case 5:
            case 6: {
                std::u32string typed = some(pick(4) == 0 ? 3 : 1, false, false);
                model.type(typed);
                im.type(app, to_utf8(typed));
                frames(1);
                done.push_back("type(" + to_utf8(typed) + ")");
                break;
            }
            case 7: {
                std::u32string clipboard = some(4, false, true);
                ImGui::SetClipboardText(to_utf8(clipboard).c_str());
                model.paste(clipboard);
                im.press(app, ImGuiKey_V, true);
                done.push_back("paste(" + to_utf8(clipboard) + ")");
                break;
            }
            case 8: {
                bool shift = pick(2) == 0;
                model.right(shift);
                im.press(app, ImGuiKey_RightArrow, false, shift);
                done.push_back(shift ? "Shift+Right" : "Right");
                break;
            }
            case 9: {
                bool shift = pick(2) == 0, home = pick(2) == 0;
                home ? model.home(shift) : model.end(shift);
                im.press(app, home ? ImGuiKey_Home : ImGuiKey_End, false, shift);
                done.push_back(std::string(shift ? "Shift+" : "") + (home ? "Home" : "End"));
                break;
            }
            case 10: {
                // Word moves: ImGui's word boundaries are its own (and a masked
                // field has none), so the model takes the cursor the field reports.
                bool shift = pick(2) == 0, left = pick(2) == 0;
                im.press(app, left ? ImGuiKey_LeftArrow : ImGuiKey_RightArrow, true, shift);
                auto [anchor, cursor] = selection();
                model.place(anchor, cursor);
                done.push_back(std::string("Ctrl+") + (shift ? "Shift+" : "") + (left ? "Left" : "Right"));
                break;
            }
            case 11:
                model.select_all();
                im.press(app, ImGuiKey_A, true);
                done.push_back("Ctrl+A");
                break;
            case 12:
            case 13:
                model.undo();
                im.press(app, ImGuiKey_Z, true);
                done.push_back("Ctrl+Z");
                break;
            case 14:
                model.redo();
                im.press(app, ImGuiKey_Y, true);
                done.push_back("Ctrl+Y");
                break;
            case 15: {
                // Typing and a key in one frame, as quick typing brings them.
                std::u32string typed = some(2, false, false);
                const std::pair<const char*, ImGuiKey> keys[] = {
                    {"Left", ImGuiKey_LeftArrow},      {"Right", ImGuiKey_RightArrow},
                    {"Home", ImGuiKey_Home},           {"End", ImGuiKey_End},
                    {"BackSpace", ImGuiKey_Backspace}, {"Delete", ImGuiKey_Delete}};
                auto [name, key] = keys[pick(std::size(keys))];
                bool shift = key != ImGuiKey_Backspace && key != ImGuiKey_Delete && pick(2) == 0;
                model.begin_frame();
                model.type(typed);
                switch (key) {
                    case ImGuiKey_LeftArrow:
                        model.left(shift);
                        break;
                    case ImGuiKey_RightArrow:
                        model.right(shift);
                        break;
                    case ImGuiKey_Home:
                        model.home(shift);
                        break;
                    case ImGuiKey_End:
                        model.end(shift);
                        break;
                    case ImGuiKey_Backspace:
                        model.backspace();
                        break;
                    default:
                        model.del();
                        break;
                }
                model.end_frame();
                im.type(app, to_utf8(typed));
                im.key(key, false, shift);
                frames(1);
                im.release_modifiers();
                frames(1);
                done.push_back("type(" + to_utf8(typed) + ")+" + (shift ? "Shift+" : "") + name);
                break;
            }
            default:
                if (one_line) continue;  // Enter leaves a one-line field
                model.enter();
                im.press(app, ImGuiKey_Enter);
                done.push_back("Enter");
                break;
        }
        ASSERT_TRUE(active()) << report();
        ASSERT_EQ(field.value, to_utf8(model.text())) << report();
        ASSERT_EQ(selection(), std::pair(model.anchor(), model.cursor())) << "selection; " << report();
        ASSERT_EQ(editor_text(), field.view.layout().display) << report();
        ASSERT_TRUE(field.view.layout().breaks.empty()) << report();
    }
}

INSTANTIATE_TEST_SUITE_P(Fields, EditingModel,
                         ::testing::Values(ModelField{"source", false, 1}, ModelField{"From", true, 2},
                                           ModelField{"AIKey", true, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LanguageBar, EveryControlFitsTheSmallestWindow) {
    HeadlessImGui im(360, 300);
    ui::PopupApp app(config::Config{}, "", false);
    im.frame(app);
    im.frame(app);
    const ui::BarLayout& bar = app.bar;
    const ui::ItemRect* order[] = {&bar.from_label, &bar.source_lang, &bar.to_label, &bar.target_lang,
                                   &bar.swap,       &bar.separator,   &bar.provider, &bar.settings};
    float inner_right = 360 - ImGui::GetStyle().WindowPadding.x;
    float left = 0;
    for (const auto* r : order) {
        EXPECT_GE(r->left, left);  // in order, none over another
        EXPECT_LE(r->right, inner_right);
        left = r->right;
    }
    // The fields still show a code such as "zh-CN"; the combo shows the
    // widest provider beside its arrow.
    const ImGuiStyle& style = ImGui::GetStyle();
    EXPECT_GE(bar.source_lang.right - bar.source_lang.left,
              ImGui::CalcTextSize("zh-CN").x + 2 * style.FramePadding.x);
    EXPECT_GE(bar.provider.right - bar.provider.left,
              ImGui::CalcTextSize("mymemory").x + style.FramePadding.x + ImGui::GetFrameHeight());

    // The gear opens and closes the Settings window.
    float x = (bar.settings.left + bar.settings.right) / 2, y = (bar.settings.top + bar.settings.bottom) / 2;
    im.click(app, x, y);
    EXPECT_TRUE(app.show_settings);
    im.click(app, x, y);
    EXPECT_FALSE(app.show_settings);

    // In the window it opens at, the bar keeps its preferred widths.
    im.resize(580, 560);
    im.frame(app);
    EXPECT_EQ(bar.source_lang.right - bar.source_lang.left, 56.0f);
    EXPECT_EQ(bar.provider.right - bar.provider.left, 110.0f);
}

}  // namespace
}  // namespace wendlow::test
