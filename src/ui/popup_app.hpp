// The popup's whole state (`PopupApp`), its per-frame operation, and the
// rules behind the widgets that can be checked without a window: reply
// polling with its status texts, the translation worker, the swap, start,
// provider and Save rules.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config.hpp"
#include "error.hpp"
#include "translate/engine.hpp"
#include "ui/channel.hpp"
#include "ui/fonts.hpp"
#include "ui/wrapped_view.hpp"

namespace wendlow::ui {

using translate::TranslationOutcome;

inline constexpr const char* TRANSLATING_STATUS = "Translating\u2026";
// How soon the popup looks again while a reply is awaited.
inline constexpr std::chrono::nanoseconds PENDING_REPAINT_DELAY{60'000'000};

// The one message of a reply channel: the outcome, or the display text of
// the engine's error, with the secrets of the request's configuration masked.
struct ReplyError {
    std::string message;
    bool operator==(const ReplyError&) const = default;
};
using TranslationReply = std::variant<TranslationOutcome, ReplyError>;

// The GUI context as the popup's logic sees it: repaint requests, this
// frame's keys and the window-close command.
class GuiContext {
public:
    virtual ~GuiContext() = default;
    // Draw a frame as soon as possible. Safe from any thread.
    virtual void request_repaint() = 0;
    // Draw a frame `delay` from now (GUI thread).
    virtual void request_repaint_after(std::chrono::nanoseconds delay) = 0;
    // Escape was pressed in this frame's input.
    virtual bool escape_pressed() const = 0;
    // At least one Enter press (auto-repeats included) arrived in this
    // frame's input with Ctrl held.
    virtual bool ctrl_enter_pressed() const = 0;
    // Ends the event loop once this frame is done.
    virtual void close_window() = 0;
};

// What a translation calls: the engine, or a stand-in in tests.
using Translator = std::function<Result<TranslationOutcome>(const config::Config&, std::string_view)>;
// What a clipboard copy calls: desktop::copy_to_clipboard, or a stand-in.
using ClipboardWriter = std::function<Status(std::string_view)>;

// A widget's place on screen in the last frame, in points.
struct ItemRect {
    float left = 0, top = 0, right = 0, bottom = 0;
};

// Where the widgets of the language bar were drawn in the last frame, left to right.
struct BarLayout {
    ItemRect from_label, source_lang, to_label, target_lang, swap, separator, provider, settings;
};

struct PopupApp {
    std::optional<Receiver<TranslationReply>> pending;
    config::Config config;
    std::string input;
    std::string output;
    std::string status;
    bool auto_copy = false;
    bool show_settings = false;

    Translator translator;
    ClipboardWriter copy_text;

    // The wrapped source editor and result view, with their layouts kept
    // between frames; `fonts_built` counts the rebuilds of the font atlas.
    WrappedView source_view;
    WrappedView result_view;
    unsigned fonts_built = 0;
    // The one-line fields: the language bar's two, and the Settings
    // window's six in its order (proxy, AI base URL, model and key,
    // LibreTranslate URL and key).
    WrappedView source_lang_field;
    WrappedView target_lang_field;
    std::array<WrappedView, 6> settings_fields;
    // What was typed for the frame being built (the window shell adds each
    // text-input event); forgotten when the frame ends.
    TypedText typed;
    BarLayout bar;
    ItemRect copy_button;
    ItemRect settings_window;  // as drawn last, with its "Save" button
    ItemRect save_button;

    // A popup with the engine and wl-copy behind it.
    PopupApp(config::Config cfg, std::string initial_text, bool auto_copy);

    // One frame: reply polling, the three panels, the Settings window, Escape.
    // Needs a current ImGui frame.
    void ui(const std::shared_ptr<GuiContext>& gui);
};

// The characters that the popup's texts bring in, for the font atlas: it
// follows the texts as they change and adds to a glyph set what each change
// brought in, reading only the changed part of a text.
class ShownGlyphs {
public:
    // Starts with every character of `app`'s texts.
    ShownGlyphs(GlyphCoverage& coverage, const PopupApp& app);
    // Adds the characters that `app`'s texts took in since the last call (the
    // views' news, a changed status or setting); true when one was new.
    bool update(PopupApp& app);

private:
    // The settings shown as text (the keys are shown masked).
    static constexpr std::array SHOWN_SETTINGS = {&config::Config::provider,    &config::Config::source_lang,
                                                  &config::Config::target_lang, &config::Config::ai_base_url,
                                                  &config::Config::ai_model,    &config::Config::libre_url,
                                                  &config::Config::proxy_url};
    // Adds what `now` has that `last` had not, and remembers it.
    bool follow(std::string& last, const std::string& now);

    GlyphCoverage& coverage_;
    std::string status_;
    std::array<std::string, SHOWN_SETTINGS.size()> settings_;
};

// The popup's part of one frame, inside a current ImGui frame: `app.ui`, then
// the characters its texts took in go to `glyphs`. True when one of them was
// new: the frame is then ended without being drawn, the atlas built again
// (with `app.fonts_built` counted up) and the frame made anew.
bool popup_frame(PopupApp& app, ShownGlyphs& glyphs, const std::shared_ptr<GuiContext>& gui);

// Everything a translation worker owns.
struct TranslationJob {
    Sender<TranslationReply> reply_sender;
    config::Config config;
    std::string text;
    std::shared_ptr<GuiContext> gui;
    Translator translator;
};

// Starts a translation of `app.input` on a detached thread, unless the input
// is blank: a fresh channel replaces `pending`, the status reads
// "Translating…" and the result is emptied.
void start_translation(PopupApp& app, const std::shared_ptr<GuiContext>& gui);

// The worker thread's body: translate, send one reply, ask for a repaint.
void translation_worker(TranslationJob job);

// Collects the awaited reply, if any, into `output` and `status` (copying
// the text first when `auto_copy` says so, and saying whether the copy
// worked); asks for a repaint in 60 ms while the reply is still out. An
// error shows no secret of the configuration as it is now either.
void poll_reply(PopupApp& app, GuiContext& gui);

// The status line for an arrived outcome: `copy` is the outcome of the
// clipboard copy, absent when none was made.
std::string outcome_status(const std::optional<std::string>& warning, const std::optional<Status>& copy);

// Exchanges the two language codes; an empty new source becomes "auto".
void swap_languages(config::Config& cfg);

// Whether a translation starts in this frame.
bool start_rule(bool editor_focused, bool ctrl_enter, bool translate_clicked);

// The four providers of the menu, in menu order.
inline constexpr std::string_view PROVIDERS[] = {"mymemory", "ai", "libre", "google"};

// A click on a provider entry: replaces `provider` only when it differs.
void choose_provider(std::string& provider, std::string_view entry);

// "Save": writes the whole live configuration, reports the outcome in the
// status line (no secret of `cfg` shown) and closes the Settings window.
void save_settings(config::Config& cfg, std::string& status, bool& show_settings);

}  // namespace wendlow::ui
