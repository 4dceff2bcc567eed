// An ImGui context without a window, for laying the popup out in tests and
// measurements: frames are built but never drawn, input is fed by hand, and
// the font atlas is built, and built again for new characters, the way the
// popup does it.
#pragma once

#include <imgui.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "ui/fonts.hpp"
#include "ui/popup_app.hpp"

namespace wendlow::test {

// A GUI context that records nothing and asks for nothing.
class QuietGui : public ui::GuiContext {
public:
    void request_repaint() override {}
    void request_repaint_after(std::chrono::nanoseconds) override {}
    bool escape_pressed() const override { return false; }
    bool ctrl_enter_pressed() const override { return false; }
    void close_window() override {}
};

class HeadlessImGui {
public:
    explicit HeadlessImGui(float width, float height, float text_size = ui::TextStyles{}.body) {
        context_ = ImGui::CreateContext();
        ImGui::SetCurrentContext(context_);
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.LogFilename = nullptr;
        io.DisplaySize = ImVec2(width, height);
        io.DeltaTime = 1.0f / 60.0f;
        io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
        io.ConfigInputTextCursorBlink = false;
        for (int key = 0; key < ImGuiKey_COUNT; ++key) io.KeyMap[key] = key;
        ImGui::StyleColorsDark();
        ui::FontDefinitions defs = ui::FontDefinitions::defaults();
        if (auto cjk = ui::read_first_font(ui::CJK_FONT_FILES)) ui::add_cjk_fallback(defs, std::move(*cjk));
        fonts_ = std::make_unique<ui::PopupFonts>(std::move(defs), text_size);
        fonts_->build(*io.Fonts);
    }
    ~HeadlessImGui() { ImGui::DestroyContext(context_); }
    HeadlessImGui(const HeadlessImGui&) = delete;
    HeadlessImGui& operator=(const HeadlessImGui&) = delete;

    void resize(float width, float height) { ImGui::GetIO().DisplaySize = ImVec2(width, height); }

    // Adds the characters of `text` to the atlas, as the popup does for the
    // texts it shows; true when the atlas was rebuilt.
    bool cover(std::string_view text) {
        if (!fonts_->coverage().add_text(text)) return false;
        fonts_->build(*ImGui::GetIO().Fonts);
        return true;
    }

    // One frame around `body`; the keys and clicks fed before it are released after.
    void frame(const std::function<void()>& body) {
        ImGui::SetCurrentContext(context_);
        ImGui::NewFrame();
        body();
        ImGui::Render();
        ImGuiIO& io = ImGui::GetIO();
        for (bool& down : io.KeysDown) down = false;
    }
    // One frame of `app` as the popup makes it: a frame that showed
    // characters the atlas lacked is ended undrawn, the atlas built again and
    // the frame made anew.
    void frame(ui::PopupApp& app) {
        ImGui::SetCurrentContext(context_);
        if (glyphs_app_ != &app) {
            glyphs_.emplace(fonts_->coverage(), app);
            glyphs_app_ = &app;
        }
        ImGui::NewFrame();
        while (ui::popup_frame(app, *glyphs_, gui_)) {
            ImGui::EndFrame();
            fonts_->build(*ImGui::GetIO().Fonts);
            ++app.fonts_built;
            ++rebuilds_;
            ImGui::NewFrame();
        }
        ImGui::Render();
        ImGuiIO& io = ImGui::GetIO();
        for (bool& down : io.KeysDown) down = false;
    }
    // How often frame(app) built the atlas again.
    int rebuilds() const { return rebuilds_; }

    // Feeding input for the next frame.
    void mouse(float x, float y, bool down) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = ImVec2(x, y);
        io.MouseDown[0] = down;
    }
    void key(ImGuiKey key, bool ctrl = false, bool shift = false) {
        ImGuiIO& io = ImGui::GetIO();
        io.KeysDown[key] = true;
        io.KeyCtrl = ctrl;
        io.KeyShift = shift;
    }
    void type(const char* utf8) { ImGui::GetIO().AddInputCharactersUTF8(utf8); }
    // Typing as the window shell hands it on: also what ImGui's 16-bit
    // characters lose, for `app`'s editors.
    void type(ui::PopupApp& app, const std::string& utf8) { type(app.typed.add(utf8).c_str()); }
    void release_modifiers() {
        ImGuiIO& io = ImGui::GetIO();
        io.KeyCtrl = io.KeyShift = false;
    }

    // A click at (x, y) of `app`'s window: press in one frame, release in the next.
    void click(ui::PopupApp& app, float x, float y) {
        mouse(x, y, true);
        frame(app);
        mouse(x, y, false);
        frame(app);
    }
    // A key pressed in one frame and released in the next.
    void press(ui::PopupApp& app, ImGuiKey k, bool ctrl = false, bool shift = false) {
        key(k, ctrl, shift);
        frame(app);
        release_modifiers();
        frame(app);
    }

    std::shared_ptr<ui::GuiContext> gui() const { return gui_; }

private:
    ImGuiContext* context_ = nullptr;
    std::unique_ptr<ui::PopupFonts> fonts_;
    std::optional<ui::ShownGlyphs> glyphs_;
    const ui::PopupApp* glyphs_app_ = nullptr;
    int rebuilds_ = 0;
    std::shared_ptr<ui::GuiContext> gui_ = std::make_shared<QuietGui>();
};

}  // namespace wendlow::test
