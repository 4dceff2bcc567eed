// The drawing of the popup: the per-frame operation of PopupApp with its
// three panels and the Settings window. The rules behind the widgets live in
// popup_app.cpp; this file only lays the widgets out and forwards clicks.
#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>
#include <cmath>
#include <iterator>

#include "ui/popup_app.hpp"

namespace wendlow::ui {

namespace {

// Caps the source editor's height so that the translation keeps the rest of the panel.
constexpr float SOURCE_MAX_HEIGHT = 130.0f;
// The language bar's preferred widths; in a narrow window the combo gives up
// its spare room first, then the two language fields share the shortfall,
// down to a width that still shows a code such as "zh-CN".
constexpr float LANGUAGE_FIELD_WIDTH = 56.0f;
constexpr float LANGUAGE_FIELD_MIN_WIDTH = 40.0f;
constexpr float PROVIDER_COMBO_WIDTH = 110.0f;
constexpr float SETTINGS_MIN_WIDTH = 420.0f;
constexpr float SETTINGS_FIELD_WIDTH = 300.0f;

// The hints' characters beyond ASCII (U+00B7, U+2026) are in GlyphCoverage's base set.
constexpr const char* SOURCE_HINT = "Type text, or trigger from selection / OCR\u2026";
constexpr const char* PROXY_HINT = "http://127.0.0.1:7890 \u00b7 socks5://\u2026 \u00b7 blank = direct";
constexpr const char* AI_KEY_HINT = "sk-\u2026  (enables provider = ai)";

// The screen rectangle of the last submitted item, so each call must come directly after the item
// it measures.
ItemRect item_rect() {
    ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    return {min.x, min.y, max.x, max.y};
}

// Applies to the last submitted item, so it must follow the widget it describes.
void tooltip(const char* text) {
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", text);
}

void provider_menu(std::string& provider) {
    for (std::string_view entry : PROVIDERS) {
        // Copied into a std::string because Selectable needs a NUL-terminated label, which a
        // string_view need not provide.
        std::string label(entry);
        if (ImGui::Selectable(label.c_str(), provider == entry)) choose_provider(provider, entry);
    }
}

struct BarWidths {
    float field;
    float combo;
};

// Widths that keep the whole bar inside the room left in the row.
BarWidths bar_widths(const char* from, const char* to, const char* swap, const char* settings) {
    const ImGuiStyle& style = ImGui::GetStyle();
    auto button = [&](const char* text) { return ImGui::CalcTextSize(text).x + 2 * style.FramePadding.x; };
    // Covers the two labels, both buttons with their frame padding, 1 px for the separator, and
    // the 7 gaps between the bar's eight items.
    float fixed = ImGui::CalcTextSize(from).x + ImGui::CalcTextSize(to).x + button(swap) + 1.0f +
                  button(settings) + 7 * style.ItemSpacing.x;
    float widest = 0;
    for (std::string_view entry : PROVIDERS)
        widest = std::max(widest, ImGui::CalcTextSize(entry.data(), entry.data() + entry.size()).x);
    // The preview text, its left padding and the arrow, which is one frame high.
    float combo_min = std::min(PROVIDER_COMBO_WIDTH, widest + style.FramePadding.x + ImGui::GetFrameHeight());
    float shortfall =
        fixed + 2 * LANGUAGE_FIELD_WIDTH + PROVIDER_COMBO_WIDTH - ImGui::GetContentRegionAvail().x;
    BarWidths widths{LANGUAGE_FIELD_WIDTH, PROVIDER_COMBO_WIDTH};
    if (shortfall <= 0) return widths;
    float from_combo = std::min(shortfall, PROVIDER_COMBO_WIDTH - combo_min);
    widths.combo -= from_combo;
    // For example, with a shortfall of 72 and combo_min 90, the combo gives up 20 and each field
    // would shrink by 26 to 30, so it stops at 40; the bar can then be wider than the row.
    widths.field = std::max(LANGUAGE_FIELD_MIN_WIDTH, LANGUAGE_FIELD_WIDTH - (shortfall - from_combo) / 2);
    return widths;
}

void language_bar(PopupApp& app) {
    config::Config& cfg = app.config;
    BarLayout& bar = app.bar;
    const char* to = "\u2192  To";
    const char* swap_text = "\u21c4";
    const char* settings_text = "\u2699";
    BarWidths widths = bar_widths("From", to, swap_text, settings_text);
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("From");
    // Each rectangle is stored in app.bar right after its item, while that item is still the last
    // one.
    bar.from_label = item_rect();
    ImGui::SameLine();
    ImGui::SetNextItemWidth(widths.field);
    app.source_lang_field.edit_line("##source_lang", nullptr, cfg.source_lang, false, app.typed);
    bar.source_lang = item_rect();
    ImGui::SameLine();
    ImGui::TextUnformatted(to);
    bar.to_label = item_rect();
    ImGui::SameLine();
    ImGui::SetNextItemWidth(widths.field);
    app.target_lang_field.edit_line("##target_lang", nullptr, cfg.target_lang, false, app.typed);
    bar.target_lang = item_rect();
    ImGui::SameLine();
    bool swap = ImGui::Button(swap_text);
    bar.swap = item_rect();
    tooltip("Swap languages");
    // Swapped after the fields have drawn, so they show the new languages from the next frame on.
    if (swap) swap_languages(cfg);
    ImGui::SameLine();
    ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
    bar.separator = item_rect();
    ImGui::SameLine();
    ImGui::SetNextItemWidth(widths.combo);
    bool listed = ImGui::BeginCombo("##provider", cfg.provider.c_str());
    // Read before the popup's entries are submitted, since they would otherwise become the last
    // item.
    bar.provider = item_rect();
    if (listed) {
        provider_menu(cfg.provider);
        ImGui::EndCombo();
    }
    ImGui::SameLine();
    if (ImGui::Button(settings_text)) app.show_settings = !app.show_settings;
    bar.settings = item_rect();
    tooltip("Settings (proxy, AI key, endpoints)");
}

void top_panel(PopupApp& app) {
    // Together with the item spacing added after it, this leaves a 4 px margin above the bar.
    ImGui::Dummy(ImVec2(0, 4 - ImGui::GetStyle().ItemSpacing.y));
    language_bar(app);
}

// A turning arc, one text line high.
void spinner() {
    float size = ImGui::GetTextLineHeight();
    ImVec2 pos = ImGui::GetCursorScreenPos();
    // Reserves the square in the layout; the arc is then drawn into it at the cursor position
    // saved before.
    ImGui::Dummy(ImVec2(size, size));
    float radius = size * 0.5f - 1.5f;
    ImVec2 centre(pos.x + size * 0.5f, pos.y + size * 0.5f);
    float start = static_cast<float>(ImGui::GetTime()) * 6.0f;
    auto* draw = ImGui::GetWindowDrawList();
    // A three-quarter arc whose starting angle turns by 6 radians per second.
    draw->PathArcTo(centre, radius, start, start + IM_PI * 1.5f, 24);
    draw->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, 2.0f);
}

void status_row(const PopupApp& app) {
    // The spinner sits on the same line as the status text, and only while a reply is pending.
    if (app.pending) {
        spinner();
        ImGui::SameLine();
    }
    std::string status = app.status;
    ImGui::TextUnformatted(status.c_str());
}

void bottom_panel(const PopupApp& app) {
    status_row(app);
}

bool action_buttons(PopupApp& app) {
    bool translate = ImGui::Button("Translate  (Ctrl+Enter)");
    ImGui::SameLine();
    bool copy = ImGui::Button("Copy result");
    app.copy_button = item_rect();
    // Copy is handled here and does nothing when the output is empty; the Translate click is
    // returned so the caller can combine it with Ctrl+Enter.
    if (copy && !app.output.empty()) (void)app.copy_text(app.output);
    return translate;
}

void output_view(PopupApp& app) {
    // Read-only: nothing typed here reaches `output`.
    float min_height = ImGui::GetTextLineHeight() * 4 + ImGui::GetStyle().FramePadding.y * 2;
    // Fills the rest of the panel but keeps at least four lines; fonts_built lets the view lay its
    // text out again after an atlas rebuild.
    float height = std::max(ImGui::GetContentRegionAvail().y, min_height);
    app.result_view.show("##result", app.output, -FLT_MIN, height, app.fonts_built);
}

void central_panel(PopupApp& app, const std::shared_ptr<GuiContext>& gui) {
    ImGui::TextUnformatted("Source text:");
    float min_height = ImGui::GetTextLineHeight() * 3 + ImGui::GetStyle().FramePadding.y * 2;
    // For example, 300 px of room gives 130, and less room than three lines still gives three
    // lines.
    float height = std::min(SOURCE_MAX_HEIGHT, std::max(min_height, ImGui::GetContentRegionAvail().y));
    app.source_view.edit("##source", SOURCE_HINT, app.input, -FLT_MIN, height, app.fonts_built, app.typed);
    // Queried before the buttons are submitted, while the editor is still the last item.
    bool editor_focused = ImGui::IsItemActive();
    bool clicked = action_buttons(app);
    // Ctrl+Enter counts only while the source editor is focused.
    if (start_rule(editor_focused, editor_focused && gui->ctrl_enter_pressed(), clicked))
        start_translation(app, gui);
    ImGui::Separator();
    ImGui::TextUnformatted("Translation:");
    output_view(app);
}

struct SettingsRow {
    const char* label;
    const char* id;
    // A pointer to a Config member, so that one loop can edit every setting.
    std::string config::Config::*field;
    bool masked;
    const char* hint;
};

void settings_grid(PopupApp& app) {
    config::Config& cfg = app.config;
    // rows[i] is edited through app.settings_fields[i], so the order of the rows decides which
    // field state each setting uses.
    const SettingsRow rows[] = {
        {"Proxy URL", "##proxy_url", &config::Config::proxy_url, false, PROXY_HINT},
        {"AI base URL", "##ai_base_url", &config::Config::ai_base_url, false, config::DEFAULT_AI_BASE_URL},
        {"AI model", "##ai_model", &config::Config::ai_model, false, config::DEFAULT_AI_MODEL},
        {"AI key", "##ai_key", &config::Config::ai_key, true, AI_KEY_HINT},
        {"LibreTranslate URL", "##libre_url", &config::Config::libre_url, false, config::DEFAULT_LIBRE_URL},
        {"LibreTranslate key", "##libre_key", &config::Config::libre_key, true, "optional"},
    };
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(4, 3));  // 8 between columns, 6 between rows
    // Fixed-fit sizing makes the label column as wide as its longest label.
    if (ImGui::BeginTable("settings_grid", 2, ImGuiTableFlags_SizingFixedFit)) {
        for (size_t i = 0; i < std::size(rows); ++i) {
            const SettingsRow& row = rows[i];
            ImGui::TableNextRow();
            ImGui::TableSetColumnIndex(0);
            ImGui::AlignTextToFramePadding();
            ImGui::TextUnformatted(row.label);
            ImGui::TableSetColumnIndex(1);
            ImGui::SetNextItemWidth(SETTINGS_FIELD_WIDTH);
            app.settings_fields[i].edit_line(row.id, row.hint, cfg.*row.field, row.masked, app.typed);
        }
        ImGui::EndTable();
    }
    // Popped outside the if, so the push and pop stay balanced when the table is not shown.
    ImGui::PopStyleVar();
}

void settings_buttons(PopupApp& app) {
    bool save = ImGui::Button("Save");
    app.save_button = item_rect();
    // Save gets status and show_settings by reference, so it can report its result and close the
    // window.
    if (save) save_settings(app.config, app.status, app.show_settings);
    ImGui::SameLine();
    // Close only hides the window; edits have already gone into the live config.
    if (ImGui::Button("Close")) app.show_settings = false;
    ImGui::SameLine();
    ImGui::Dummy(ImVec2(8, 0));
    ImGui::SameLine();
    ImGui::TextDisabled("changes apply now \u00b7 Save writes config.toml");
}

void settings_window_body(PopupApp& app) {
    // The window auto-resizes to its content, so this invisible item sets its minimum width.
    ImGui::Dummy(ImVec2(SETTINGS_MIN_WIDTH, 0));
    settings_grid(app);
    ImGui::Dummy(ImVec2(0, 10));
    settings_buttons(app);
}

// Panels neither show a scrollbar nor scroll with the wheel; each is sized to fit instead.
constexpr ImGuiWindowFlags PANEL_FLAGS = ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;

}  // namespace

void PopupApp::ui(const std::shared_ptr<GuiContext>& gui) {
    // Polled first, so that this frame already shows the latest reply.
    poll_reply(*this, *gui);

    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->WorkPos);
    ImGui::SetNextWindowSize(viewport->WorkSize);
    // Covers the whole work area; NoBringToFrontOnFocus keeps the Settings window above it when
    // the main window is clicked.
    ImGui::Begin("##popup", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus | PANEL_FLAGS);
    const ImGuiStyle& style = ImGui::GetStyle();
    float row = ImGui::GetFrameHeight();

    // Top panel.
    ImGui::BeginChild("top_panel", ImVec2(0, row + 8), false, PANEL_FLAGS);
    top_panel(*this);
    ImGui::EndChild();
    ImGui::Separator();

    // The bottom panel is laid out before the central one, which fills what
    // is left between the two.
    float central_top = ImGui::GetCursorPosY();
    float bottom_height = row;
    // For example, 500 px of room, a 20 px row and 4 px spacing give 500 - 20 - 8 - 1 = 471; the 1
    // is for the separator, and the result is at least one row.
    float central_height =
        std::max(ImGui::GetContentRegionAvail().y - bottom_height - 2 * style.ItemSpacing.y - 1, row);
    // The cursor jumps past the central area so that the bottom panel is placed at the window's
    // foot first.
    ImGui::SetCursorPosY(central_top + central_height + style.ItemSpacing.y);
    ImGui::Separator();
    ImGui::BeginChild("bottom_panel", ImVec2(0, bottom_height), false, PANEL_FLAGS);
    bottom_panel(*this);
    ImGui::EndChild();

    // Back to the top of the central area, which is drawn last into the height reserved for it.
    ImGui::SetCursorPosY(central_top);
    ImGui::BeginChild("central_panel", ImVec2(0, central_height), false, PANEL_FLAGS);
    central_panel(*this, gui);
    ImGui::EndChild();
    ImGui::End();

    if (show_settings) {
        bool open = true;
        // Centred on the work area each frame, with the pivot at the window's middle.
        ImGui::SetNextWindowPos(ImVec2(viewport->WorkPos.x + viewport->WorkSize.x * 0.5f,
                                       viewport->WorkPos.y + viewport->WorkSize.y * 0.5f),
                                ImGuiCond_Always, ImVec2(0.5f, 0.5f));
        if (ImGui::Begin("Settings", &open,
                         ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                             ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings)) {
            ImVec2 at = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
            // Stored before the body, so it holds the window's rectangle as it is at the start of
            // this frame.
            settings_window = {at.x, at.y, at.x + size.x, at.y + size.y};
            settings_window_body(*this);
        }
        ImGui::End();
        // The title bar's close button clears `open`.
        if (!open) show_settings = false;
    }

    // Escape closes the Settings window first; only when it is hidden does Escape close the popup.
    if (gui->escape_pressed()) {
        if (show_settings)
            show_settings = false;
        else
            gui->close_window();
    }
    // ImGui drops the frame's typed characters that no editor took.
    typed.clear();
}

}  // namespace wendlow::ui
