// An ImGui context without a window, for laying the popup out in tests and
// measurements: frames are built but never drawn, input is fed by hand, and
// the font atlas is built the way the popup builds it.
#pragma once

#include <imgui.h>

#include <chrono>
#include <functional>
#include <memory>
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
    HeadlessImGui(float width, float height) {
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
        fonts_ = std::make_unique<ui::PopupFonts>(std::move(defs), ui::TextStyles{}.body);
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
    void frame(ui::PopupApp& app) {
        frame([&] { app.ui(gui_); });
    }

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
    void type(ui::PopupApp& app, const std::string& utf8) {
        app.typed.add(utf8);
        type(utf8.c_str());
    }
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
    std::shared_ptr<ui::GuiContext> gui_ = std::make_shared<QuietGui>();
};

}  // namespace wendlow::test
