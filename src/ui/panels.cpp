// The drawing of the popup: the per-frame operation of PopupApp with its
// three panels and the Settings window. The rules behind the widgets live in
// popup_app.cpp; this file only lays the widgets out and forwards clicks.
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <cfloat>
#include <cmath>

#include "ui/popup_app.hpp"

namespace wendlow::ui {

namespace {

constexpr float SOURCE_MAX_HEIGHT = 130.0f;
constexpr float LANGUAGE_FIELD_WIDTH = 56.0f;
constexpr float PROVIDER_COMBO_WIDTH = 110.0f;
constexpr float SETTINGS_MIN_WIDTH = 420.0f;
constexpr float SETTINGS_FIELD_WIDTH = 300.0f;

constexpr const char* SOURCE_HINT = "Type text, or trigger from selection / OCR\u2026";
constexpr const char* PROXY_HINT = "http://127.0.0.1:7890 \u00b7 socks5://\u2026 \u00b7 blank = direct";
constexpr const char* AI_KEY_HINT = "sk-\u2026  (enables provider = ai)";

int resize_string(ImGuiInputTextCallbackData* data) {
    if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        auto* str = static_cast<std::string*>(data->UserData);
        str->resize(static_cast<size_t>(data->BufTextLen));
        data->Buf = str->data();
    }
    return 0;
}

// A multi-line editor over `text` with a hint shown while it is empty.
bool multiline_editor(const char* id, const char* hint, std::string& text, ImVec2 size,
                      ImGuiInputTextFlags flags) {
    flags |= ImGuiInputTextFlags_CallbackResize | static_cast<int>(ImGuiInputTextFlags_Multiline);
    return ImGui::InputTextEx(id, hint, text.data(), static_cast<int>(text.capacity()) + 1, size, flags,
                              resize_string, &text);
}

void tooltip(const char* text) {
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", text);
}

void provider_menu(std::string& provider) {
    for (std::string_view entry : PROVIDERS) {
        std::string label(entry);
        if (ImGui::Selectable(label.c_str(), provider == entry)) choose_provider(provider, entry);
    }
}

void language_bar(config::Config& cfg, bool& show_settings) {
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("From");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(LANGUAGE_FIELD_WIDTH);
    ImGui::InputText("##source_lang", &cfg.source_lang);
    ImGui::SameLine();
    ImGui::TextUnformatted("\u2192  To");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(LANGUAGE_FIELD_WIDTH);
    ImGui::InputText("##target_lang", &cfg.target_lang);
    ImGui::SameLine();
    bool swap = ImGui::Button("\u21c4");
    tooltip("Swap languages");
    if (swap) swap_languages(cfg);
    ImGui::SameLine();
    ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
    ImGui::SameLine();
    ImGui::SetNextItemWidth(PROVIDER_COMBO_WIDTH);
    if (ImGui::BeginCombo("##provider", cfg.provider.c_str())) {
        provider_menu(cfg.provider);
        ImGui::EndCombo();
    }
    ImGui::SameLine();
    if (ImGui::Button("\u2699")) show_settings = !show_settings;
    tooltip("Settings (proxy, AI key, endpoints)");
}

void top_panel(config::Config& cfg, bool& show_settings) {
    ImGui::Dummy(ImVec2(0, 4 - ImGui::GetStyle().ItemSpacing.y));
    language_bar(cfg, show_settings);
}

// A turning arc, one text line high.
void spinner() {
    float size = ImGui::GetTextLineHeight();
    ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(size, size));
    float radius = size * 0.5f - 1.5f;
    ImVec2 centre(pos.x + size * 0.5f, pos.y + size * 0.5f);
    float start = static_cast<float>(ImGui::GetTime()) * 6.0f;
    auto* draw = ImGui::GetWindowDrawList();
    draw->PathArcTo(centre, radius, start, start + IM_PI * 1.5f, 24);
    draw->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, 2.0f);
}

void status_row(const PopupApp& app) {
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
    if (ImGui::Button("Copy result") && !app.output.empty()) (void)app.copy_text(app.output);
    return translate;
}

void output_view(const PopupApp& app) {
    // A fresh copy each frame: nothing typed here reaches `output`.
    std::string copy = app.output;
    float min_height = ImGui::GetTextLineHeight() * 4 + ImGui::GetStyle().FramePadding.y * 2;
    float height = std::max(ImGui::GetContentRegionAvail().y, min_height);
    multiline_editor("##result", nullptr, copy, ImVec2(-FLT_MIN, height), ImGuiInputTextFlags_ReadOnly);
}

void central_panel(PopupApp& app, const std::shared_ptr<GuiContext>& gui) {
    ImGui::TextUnformatted("Source text:");
    float min_height = ImGui::GetTextLineHeight() * 3 + ImGui::GetStyle().FramePadding.y * 2;
    float height = std::min(SOURCE_MAX_HEIGHT, std::max(min_height, ImGui::GetContentRegionAvail().y));
    multiline_editor("##source", SOURCE_HINT, app.input, ImVec2(-FLT_MIN, height), 0);
    bool editor_focused = ImGui::IsItemActive();
    bool clicked = action_buttons(app);
    if (start_rule(editor_focused, editor_focused && gui->ctrl_enter_pressed(), clicked))
        start_translation(app, gui);
    ImGui::Separator();
    ImGui::TextUnformatted("Translation:");
    output_view(app);
}

struct SettingsRow {
    const char* label;
    const char* id;
    std::string config::Config::*field;
    bool masked;
    const char* hint;
};

void settings_grid(config::Config& cfg) {
    const SettingsRow rows[] = {
        {"Proxy URL", "##proxy_url", &config::Config::proxy_url, false, PROXY_HINT},
        {"AI base URL", "##ai_base_url", &config::Config::ai_base_url, false, config::DEFAULT_AI_BASE_URL},
        {"AI model", "##ai_model", &config::Config::ai_model, false, config::DEFAULT_AI_MODEL},
        {"AI key", "##ai_key", &config::Config::ai_key, true, AI_KEY_HINT},
        {"LibreTranslate URL", "##libre_url", &config::Config::libre_url, false, config::DEFAULT_LIBRE_URL},
        {"LibreTranslate key", "##libre_key", &config::Config::libre_key, true, "optional"},
    };
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(4, 3));  // 8 between columns, 6 between rows
    if (ImGui::BeginTable("settings_grid", 2, ImGuiTableFlags_SizingFixedFit)) {
        for (const auto& row : rows) {
            ImGui::TableNextRow();
            ImGui::TableSetColumnIndex(0);
            ImGui::AlignTextToFramePadding();
            ImGui::TextUnformatted(row.label);
            ImGui::TableSetColumnIndex(1);
            ImGui::SetNextItemWidth(SETTINGS_FIELD_WIDTH);
            ImGui::InputTextWithHint(row.id, row.hint, &(cfg.*row.field),
                                     row.masked ? ImGuiInputTextFlags_Password : 0);
        }
        ImGui::EndTable();
    }
    ImGui::PopStyleVar();
}

void settings_buttons(config::Config& cfg, std::string& status, bool& show_settings) {
    if (ImGui::Button("Save")) save_settings(cfg, status, show_settings);
    ImGui::SameLine();
    if (ImGui::Button("Close")) show_settings = false;
    ImGui::SameLine();
    ImGui::Dummy(ImVec2(8, 0));
    ImGui::SameLine();
    ImGui::TextDisabled("changes apply now \u00b7 Save writes config.toml");
}

void settings_window_body(config::Config& cfg, std::string& status, bool& show_settings) {
    ImGui::Dummy(ImVec2(SETTINGS_MIN_WIDTH, 0));
    settings_grid(cfg);
    ImGui::Dummy(ImVec2(0, 10));
    settings_buttons(cfg, status, show_settings);
}

constexpr ImGuiWindowFlags PANEL_FLAGS = ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;

}  // namespace

void PopupApp::ui(const std::shared_ptr<GuiContext>& gui) {
    poll_reply(*this, *gui);

    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->WorkPos);
    ImGui::SetNextWindowSize(viewport->WorkSize);
    ImGui::Begin("##popup", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus | PANEL_FLAGS);
    const ImGuiStyle& style = ImGui::GetStyle();
    float row = ImGui::GetFrameHeight();

    // Top panel.
    ImGui::BeginChild("top_panel", ImVec2(0, row + 8), false, PANEL_FLAGS);
    top_panel(config, show_settings);
    ImGui::EndChild();
    ImGui::Separator();

    // The bottom panel is laid out before the central one, which fills what
    // is left between the two.
    float central_top = ImGui::GetCursorPosY();
    float bottom_height = row;
    float central_height =
        std::max(ImGui::GetContentRegionAvail().y - bottom_height - 2 * style.ItemSpacing.y - 1, row);
    ImGui::SetCursorPosY(central_top + central_height + style.ItemSpacing.y);
    ImGui::Separator();
    ImGui::BeginChild("bottom_panel", ImVec2(0, bottom_height), false, PANEL_FLAGS);
    bottom_panel(*this);
    ImGui::EndChild();

    ImGui::SetCursorPosY(central_top);
    ImGui::BeginChild("central_panel", ImVec2(0, central_height), false, PANEL_FLAGS);
    central_panel(*this, gui);
    ImGui::EndChild();
    ImGui::End();

    if (show_settings) {
        bool open = true;
        ImGui::SetNextWindowPos(ImVec2(viewport->WorkPos.x + viewport->WorkSize.x * 0.5f,
                                       viewport->WorkPos.y + viewport->WorkSize.y * 0.5f),
                                ImGuiCond_Always, ImVec2(0.5f, 0.5f));
        if (ImGui::Begin("Settings", &open,
                         ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                             ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings))
            settings_window_body(config, status, show_settings);
        ImGui::End();
        if (!open) show_settings = false;
    }

    if (gui->escape_pressed()) {
        if (show_settings)
            show_settings = false;
        else
            gui->close_window();
    }
}

}  // namespace wendlow::ui
