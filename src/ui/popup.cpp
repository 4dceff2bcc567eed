// The window shell of the popup: an SDL window with an OpenGL context, ImGui
// on top, and an event loop that draws only when something changed.
#include "ui/popup.hpp"

#include <SDL.h>
#include <SDL_opengl.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <bitset>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "desktop/placement.hpp"
#include "text.hpp"
#include "ui/shell.hpp"

namespace wendlow::ui {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int WINDOW_WIDTH = 580;
constexpr int WINDOW_HEIGHT = 560;
constexpr int MIN_WIDTH = 360;
constexpr int MIN_HEIGHT = 300;
// Frames drawn after input, so that ImGui settles (a click spans two frames,
// a new window is measured before it shows).
constexpr int FRAMES_AFTER_INPUT = 3;

// The GUI context of the SDL shell. Repaint requests from workers become SDL
// user events, which wake the loop blocked in SDL_WaitEvent.
class SdlGui final : public GuiContext {
public:
    explicit SdlGui(Uint32 wake_event) : wake_event_(wake_event) {}

    void request_repaint() override {
        std::lock_guard lock(mutex_);
        if (!alive_) return;
        SDL_Event event{};
        event.type = wake_event_;
        SDL_PushEvent(&event);
    }
    void request_repaint_after(std::chrono::nanoseconds delay) override {
        auto at = Clock::now() + delay;
        if (!repaint_at || at < *repaint_at) repaint_at = at;
    }
    bool escape_pressed() const override { return escape; }
    bool ctrl_enter_pressed() const override { return ctrl_enter; }
    void close_window() override { quit = true; }

    // Stops the wake-ups before SDL shuts down (workers may outlive the window).
    void detach() {
        std::lock_guard lock(mutex_);
        alive_ = false;
    }

    Uint32 wake_event_type() const { return wake_event_; }

    std::optional<Clock::time_point> repaint_at;
    bool escape = false;
    bool ctrl_enter = false;
    bool quit = false;

private:
    Uint32 wake_event_;
    std::mutex mutex_;
    bool alive_ = true;
};

bool is_enter(SDL_Keycode key) {
    return key == SDLK_RETURN || key == SDLK_KP_ENTER;
}

// Everything the loop needs, torn down in reverse order.
class Shell {
public:
    ~Shell() {
        if (gui_) gui_->detach();
        if (imgui_gl_) ImGui_ImplOpenGL3_Shutdown();
        if (imgui_sdl_) ImGui_ImplSDL2_Shutdown();
        if (ImGui::GetCurrentContext()) ImGui::DestroyContext();
        if (gl_) SDL_GL_DeleteContext(gl_);
        if (window_) SDL_DestroyWindow(window_);
        if (sdl_) SDL_Quit();
    }

    Status open() {
        // The window's class / app id: SDL takes them only from the environment.
        ::setenv("SDL_VIDEO_X11_WMCLASS", "wendlow", 1);
        ::setenv("SDL_VIDEO_WAYLAND_WMCLASS", "wendlow", 1);
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "wayland,x11");
        SDL_SetHint(SDL_HINT_APP_NAME, "Wendlow");
        // Ctrl+C and kill end the process as usual instead of closing the window.
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        // A popup is an ordinary window: keep the desktop's compositing.
        SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
        if (SDL_Init(SDL_INIT_VIDEO) != 0) return fail(map_gui_error(SDL_GetError()));
        sdl_ = true;
        Uint32 wake = SDL_RegisterEvents(1);
        if (wake == static_cast<Uint32>(-1)) return fail(map_gui_error(SDL_GetError()));
        gui_ = std::make_shared<SdlGui>(wake);

        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
        SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
        SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
        SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
        window_ = SDL_CreateWindow("Wendlow", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, WINDOW_WIDTH,
                                   WINDOW_HEIGHT,
                                   SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
        if (!window_) return fail(map_gui_error(SDL_GetError()));
        SDL_SetWindowMinimumSize(window_, MIN_WIDTH, MIN_HEIGHT);
        gl_ = SDL_GL_CreateContext(window_);
        if (!gl_) return fail(map_gui_error(SDL_GetError()));
        SDL_GL_MakeCurrent(window_, gl_);
        SDL_GL_SetSwapInterval(1);

        IMGUI_CHECKVERSION();
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;  // nothing of the window is kept between runs
        io.LogFilename = nullptr;
        io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
        io.ConfigInputTextCursorBlink = false;  // an idle window draws nothing
        ImGui::StyleColorsDark();
        imgui_sdl_ = ImGui_ImplSDL2_InitForOpenGL(window_, gl_);
        if (!imgui_sdl_) return fail(map_gui_error("cannot set up ImGui for the window"));
        imgui_gl_ = ImGui_ImplOpenGL3_Init("#version 130");
        if (!imgui_gl_) return fail(map_gui_error("cannot set up ImGui's OpenGL renderer"));
        return {};
    }

    void run(PopupLaunch launch, const PopupArgs& hooks) {
        auto created = create_app(std::move(launch), gui_);
        app_ = std::move(created.app);
        fonts_ = std::move(created.fonts);
        glyphs_.emplace(fonts_->coverage(), *app_);
        rebuild_fonts();

        int frames_left = FRAMES_AFTER_INPUT;
        bool first = true;
        while (!gui_->quit) {
            SDL_Event event;
            batch_ = {};
            if (held_) {
                // A key event that its batch could not take: it comes after
                // the frame that saw the others.
                batch_.take(*held_);
                frames_left = std::max(frames_left, handle(*held_));
                held_.reset();
            }
            if (frames_left == 0) {
                int timeout = -1;
                if (gui_->repaint_at) {
                    auto left =
                        std::chrono::ceil<std::chrono::milliseconds>(*gui_->repaint_at - Clock::now());
                    timeout = static_cast<int>(std::max<long long>(left.count(), 0));
                }
                int got = timeout < 0 ? SDL_WaitEvent(&event) : SDL_WaitEventTimeout(&event, timeout);
                if (got) {
                    batch_.take(event);
                    frames_left = std::max(frames_left, handle(event));
                }
            }
            while (SDL_PollEvent(&event)) {
                if (!batch_.takes(event)) {
                    held_ = event;
                    break;
                }
                batch_.take(event);
                frames_left = std::max(frames_left, handle(event));
            }
            if (gui_->quit) break;
            if (gui_->repaint_at && Clock::now() >= *gui_->repaint_at) {
                gui_->repaint_at.reset();
                frames_left = std::max(frames_left, 1);
            }
            if (frames_left == 0) continue;
            --frames_left;
            if (draw_frame()) {  // dropped for new glyphs: draw again at once
                frames_left = std::max(frames_left, 1);
                continue;
            }
            if (hooks.on_frame) hooks.on_frame(*app_, hooks.hook_data);
            if (first) {
                first = false;
                // The placement looks for the window, so its clock starts
                // once the window has been shown.
                std::thread(desktop::placement_retry).detach();
                if (hooks.on_first_frame && hooks.on_first_frame(hooks.hook_data)) gui_->quit = true;
            }
        }
    }

private:
    // Returns how many frames the event asks for.
    int handle(const SDL_Event& event) {
        if (event.type == gui_->wake_event_type()) return 1;
        if (event.type == SDL_KEYDOWN || event.type == SDL_KEYUP) key_mods_ = event.key.keysym.mod;
        if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_FOCUS_GAINED)
            key_mods_ = SDL_GetModState();
        switch (event.type) {
            case SDL_QUIT:
                gui_->quit = true;
                return 0;
            case SDL_WINDOWEVENT:
                if (event.window.event == SDL_WINDOWEVENT_CLOSE) {
                    gui_->quit = true;
                    return 0;
                }
                break;
            case SDL_KEYDOWN:
                // Escape and Ctrl+Enter are the popup's own keys: ImGui never
                // sees them, so an editor neither reverts nor loses its focus.
                if (event.key.keysym.sym == SDLK_ESCAPE) {
                    gui_->escape = true;
                    return FRAMES_AFTER_INPUT;
                }
                if (is_enter(event.key.keysym.sym) && (event.key.keysym.mod & KMOD_CTRL)) {
                    gui_->ctrl_enter = true;
                    return FRAMES_AFTER_INPUT;
                }
                break;
            case SDL_TEXTINPUT:
                // ImGui takes the text in 16-bit characters and drops some:
                // the editors take what that loses from here.
                ImGui::GetIO().AddInputCharactersUTF8(app_->typed.add(event.text.text).c_str());
                return FRAMES_AFTER_INPUT;
            default:
                break;
        }
        ImGui_ImplSDL2_ProcessEvent(&event);
        return FRAMES_AFTER_INPUT;
    }

    void rebuild_fonts() {
        ImGuiIO& io = ImGui::GetIO();
        fonts_->build(*io.Fonts);
        ++app_->fonts_built;  // the views lay their texts out again with the new glyphs
        if (renderer_ready_) {
            ImGui_ImplOpenGL3_DestroyFontsTexture();
            ImGui_ImplOpenGL3_CreateFontsTexture();
        } else {
            // Made here rather than in the first frame, which would make the
            // texture again, from an atlas built anew once its pixels are gone.
            renderer_ready_ = ImGui_ImplOpenGL3_CreateDeviceObjects();
        }
        io.Fonts->ClearTexData();  // the texture holds the glyphs now
    }

    // Draws one frame; true when another is needed at once (the frame showed
    // characters the atlas lacked and was dropped).
    bool draw_frame() {
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplSDL2_NewFrame();
        // The backend reads the modifiers as SDL has them after its last
        // read of the window system, which may already hold their release:
        // the frame takes them as the last key event handled had them.
        ImGuiIO& input = ImGui::GetIO();
        input.KeyCtrl = (key_mods_ & KMOD_CTRL) != 0;
        input.KeyShift = (key_mods_ & KMOD_SHIFT) != 0;
        input.KeyAlt = (key_mods_ & KMOD_ALT) != 0;
        input.KeySuper = (key_mods_ & KMOD_GUI) != 0;
        ImGui::NewFrame();
        bool new_glyphs = popup_frame(*app_, *glyphs_, gui_);
        gui_->escape = false;
        gui_->ctrl_enter = false;
        if (new_glyphs) {
            ImGui::EndFrame();
            rebuild_fonts();
            return true;
        }
        ImGui::Render();
        ImGuiIO& io = ImGui::GetIO();
        glViewport(0, 0, static_cast<int>(io.DisplaySize.x * io.DisplayFramebufferScale.x),
                   static_cast<int>(io.DisplaySize.y * io.DisplayFramebufferScale.y));
        const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
        glClearColor(bg.x, bg.y, bg.z, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        SDL_GL_SwapWindow(window_);
        return false;
    }

    bool sdl_ = false;
    SDL_Window* window_ = nullptr;
    SDL_GLContext gl_ = nullptr;
    bool imgui_sdl_ = false;
    bool imgui_gl_ = false;
    bool renderer_ready_ = false;  // its shaders and font texture are made
    std::shared_ptr<SdlGui> gui_;
    std::unique_ptr<PopupApp> app_;
    std::unique_ptr<PopupFonts> fonts_;
    std::optional<ShownGlyphs> glyphs_;
    // The key events that one frame is handed. ImGui reads which keys are
    // down, and the modifiers, when its frame starts: a press followed in one
    // batch by the release of that key would go unseen, and by the release
    // of Ctrl (released first, as fingers often do) would be taken without
    // it; a key released and pressed again in one batch would be seen as
    // held down, its second press lost. So a batch ends before a release
    // that follows a press, and before a second event of one key: each frame
    // sees the keys as they were at each press.
    struct KeyBatch {
        bool pressed = false;                    // a key went down
        std::bitset<SDL_NUM_SCANCODES> changed;  // the keys that went up or down
        bool takes(const SDL_Event& event) const {
            if (event.type != SDL_KEYDOWN && event.type != SDL_KEYUP) return true;
            if (event.type == SDL_KEYUP && pressed) return false;
            const auto code = static_cast<size_t>(event.key.keysym.scancode);
            return code >= changed.size() || !changed[code];
        }
        void take(const SDL_Event& event) {
            if (event.type != SDL_KEYDOWN && event.type != SDL_KEYUP) return;
            if (event.type == SDL_KEYDOWN) pressed = true;
            const auto code = static_cast<size_t>(event.key.keysym.scancode);
            if (code < changed.size()) changed.set(code);
        }
    } batch_;
    std::optional<SDL_Event> held_;  // a key event kept for the next batch
    Uint16 key_mods_ = KMOD_NONE;    // as of the last key event handled
};

}  // namespace

std::string format_gui_error(const std::string& what) {
    return fmt::format("SDL error: {}", what);
}

Error map_gui_error(const std::string& what) {
    return Error::msg(format_gui_error(what));
}

CreatedApp create_app(PopupLaunch launch, const std::shared_ptr<GuiContext>& gui) {
    FontDefinitions defs = FontDefinitions::defaults();
    if (auto cjk = read_first_font(CJK_FONT_FILES)) add_cjk_fallback(defs, std::move(*cjk));
    TextStyles styles = scale_text_styles(TextStyles{}, text_scale(launch.config.font_size));
    // Every widget of the popup draws with the body style (buttons too: their
    // style has the same size), so the atlas holds that one size.
    auto fonts = std::make_unique<PopupFonts>(std::move(defs), styles.body);

    auto app = std::make_unique<PopupApp>(std::move(launch.config), std::move(launch.initial_text),
                                          launch.auto_copy);
    if (launch.auto_translate && !is_blank(app->input)) start_translation(*app, gui);
    return {std::move(app), std::move(fonts)};
}

Status run_popup(PopupArgs args) {
    Shell shell;
    TRY_STATUS(shell.open());
    shell.run(PopupLaunch{std::move(args.config), std::move(args.initial_text), args.auto_translate,
                          args.auto_copy},
              args);
    return {};
}

Status run_popup(config::Config config, std::string initial_text, bool auto_translate, bool auto_copy) {
    PopupArgs args;
    args.config = std::move(config);
    args.initial_text = std::move(initial_text);
    args.auto_translate = auto_translate;
    args.auto_copy = auto_copy;
    return run_popup(std::move(args));
}

}  // namespace wendlow::ui
