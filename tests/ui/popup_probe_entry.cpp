// The popup module of the window tests: the popup itself, which after every
// frame also writes what it shows to the file named by WENDLOW_POPUP_STATE
// (JSON, replaced whole, only when something changed), so that a test can
// read the status row, the lines of the two views, where the widgets are,
// which one is active and where its cursor stands, and which keys are down.
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "ui/popup.hpp"
#include "ui/popup_app.hpp"

namespace {

using nlohmann::json;
using wendlow::ui::ItemRect;
using wendlow::ui::WrappedView;

json rect(const ItemRect& r) {
    return json::array({r.left, r.top, r.right, r.bottom});
}

json rect(const wendlow::ui::ViewGeometry& g) {
    return json::array({g.left, g.top, g.right, g.bottom});
}

json view(const WrappedView& v) {
    json lines = json::array();
    const std::string& d = v.layout().display;
    size_t from = 0;
    for (size_t at; (at = d.find('\n', from)) != std::string::npos; from = at + 1)
        lines.push_back(d.substr(from, at - from));
    lines.push_back(d.substr(from));
    const auto& g = v.geometry();
    return {{"lines", lines},
            {"rect", rect(g)},
            {"first_visible_line", g.first_visible_line()},
            {"last_visible_line", g.last_visible_line()}};
}

// How many keys ImGui saw down as the last frame started (a frame made
// again for new glyphs too).
int keys_down = 0;

void count_keys_down(ImGuiContext* context, ImGuiContextHook*) {
    int down = 0;
    for (bool key : context->IO.KeysDown) down += key ? 1 : 0;
    keys_down = down;
}

// The active editor's length, cursor and selection, in characters (no text:
// a key field is masked), or null when no editor is active.
json active_editor() {
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    const ImGuiInputTextState& s = g.InputTextState;
    if (g.ActiveId == 0 || s.ID != g.ActiveId) return nullptr;
    return {{"chars", s.CurLenW},
            {"cursor", s.Stb.cursor},
            {"selection", {s.Stb.select_start, s.Stb.select_end}}};
}

void report(const wendlow::ui::PopupApp& app, void* data) {
    auto* last = static_cast<std::string*>(data);
    const char* path = std::getenv("WENDLOW_POPUP_STATE");
    if (!path) return;
    static bool counting = false;
    if (!counting) {
        ImGuiContextHook hook;
        hook.Type = ImGuiContextHookType_NewFramePost;
        hook.Callback = count_keys_down;
        ImGui::AddContextHook(ImGui::GetCurrentContext(), &hook);
        counting = true;
    }
    const auto& b = app.bar;
    ImVec2 size = ImGui::GetIO().DisplaySize;
    // Where the Settings fields were drawn last (their texts stay unreported).
    json settings_fields = json::array();
    for (const auto& field : app.settings_fields) settings_fields.push_back(rect(field.geometry()));
    json state = {
        {"status", app.status},
        {"input", app.input},
        {"output", app.output},
        {"pending", app.pending.has_value()},
        {"show_settings", app.show_settings},
        // The widget that takes the keys (an editor once clicked), 0 for none.
        {"active_id", ImGui::GetActiveID()},
        {"editor", active_editor()},
        {"keys_down", keys_down},
        {"window", json::array({size.x, size.y})},
        {"bar",
         {{"from_label", rect(b.from_label)},
          {"source_lang", rect(b.source_lang)},
          {"to_label", rect(b.to_label)},
          {"target_lang", rect(b.target_lang)},
          {"swap", rect(b.swap)},
          {"separator", rect(b.separator)},
          {"provider", rect(b.provider)},
          {"settings", rect(b.settings)}}},
        {"copy_button", rect(app.copy_button)},
        {"settings_window", rect(app.settings_window)},
        {"settings_fields", settings_fields},
        {"save_button", rect(app.save_button)},
        {"source", view(app.source_view)},
        {"result", view(app.result_view)},
    };
    std::string text = state.dump();
    if (text == *last) return;
    *last = text;
    std::string temporary = std::string(path) + ".new";
    if (FILE* f = std::fopen(temporary.c_str(), "w")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        std::rename(temporary.c_str(), path);
    }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void wendlow_popup_entry(wendlow::Status* result,
                                                                           wendlow::ui::PopupArgs* args) {
    static std::string last;
    args->on_frame = report;
    args->hook_data = &last;
    *result = wendlow::ui::run_popup(std::move(*args));
}
