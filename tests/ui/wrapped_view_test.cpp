// The popup's two text views and its language bar, laid out by ImGui without
// a window: long lines wrap at the view's width, edits and copies reach the
// text without soft line breaks, and the bar fits the smallest window.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstring>
#include <string>
#include <vector>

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

void expect_wrapped(const ui::WrappedView& view, const std::string& text, size_t min_lines) {
    auto lines = display_lines(view);
    EXPECT_GE(lines.size(), min_lines);
    EXPECT_EQ(view.layout().text_of(0, view.layout().display.size()), text);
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
        text +=
            PARAGRAPH.substr(0, 120) + " \u7ffb\u8bd1\u6587\u5b57\u3002\u6d4b\u8bd5" + (i % 3 ? " " : "\n");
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
        ASSERT_EQ(layout.text_of(0, layout.display.size()), app.input);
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
