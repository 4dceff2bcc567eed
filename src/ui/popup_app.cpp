/*
 * Holds the popup's logic that needs no drawing: it builds the state wired to the engine and
 * clipboard, follows the characters its texts need for the font atlas, and runs the translation
 * round trip. `start_translation` stores a channel's receiver in `pending` and hands the sender to
 * a detached worker, which sends one reply and asks for a repaint. `poll_reply`, run each frame,
 * turns that reply into `output` and `status`. `ShownGlyphs` keeps copies of the status and
 * settings, so each update passes only changed text to the glyph set.
 */
#include "ui/popup_app.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "desktop/clipboard.hpp"
#include "secrets.hpp"
#include "text.hpp"
#include "ui/wrap.hpp"

namespace wendlow::ui {

// `translator` and `copy_text` are public std::function members, so they can be reassigned after
// construction.
PopupApp::PopupApp(config::Config cfg, std::string initial_text, bool copy)
    : config(std::move(cfg)),
      input(std::move(initial_text)),
      auto_copy(copy),
      translator(translate::translate),
      copy_text(desktop::copy_to_clipboard) {}

ShownGlyphs::ShownGlyphs(GlyphCoverage& coverage, const PopupApp& app) : coverage_(coverage) {
    coverage_.add_text(app.input);
    coverage_.add_text(app.output);
    follow(status_, app.status);
    for (size_t i = 0; i < SHOWN_SETTINGS.size(); ++i) follow(settings_[i], app.config.*SHOWN_SETTINGS[i]);
}

// Example: "aa" to "aaa" gives limit 2 and prefix 2, so the suffix limit is 0 and just "a" is
// added; capping the suffix at `limit - same_start` keeps the two ends from overlapping.
bool ShownGlyphs::follow(std::string& last, const std::string& now) {
    if (now == last) return false;
    size_t limit = std::min(last.size(), now.size());
    size_t same_start = common_prefix(last, now, limit);
    size_t same_end = common_suffix(last, now, limit - same_start);
    bool added =
        coverage_.add_text(std::string_view(now).substr(same_start, now.size() - same_start - same_end));
    last = now;
    return added;
}

bool ShownGlyphs::update(PopupApp& app) {
    // `|=` rather than `||`, so every view's news and every text is taken even after one reports a
    // new glyph.
    bool added = coverage_.add_text(app.source_view.take_news());
    added |= coverage_.add_text(app.result_view.take_news());
    added |= follow(status_, app.status);
    for (size_t i = 0; i < SHOWN_SETTINGS.size(); ++i)
        added |= follow(settings_[i], app.config.*SHOWN_SETTINGS[i]);
    return added;
}

bool popup_frame(PopupApp& app, ShownGlyphs& glyphs, const std::shared_ptr<GuiContext>& gui) {
    app.ui(gui);
    return glyphs.update(app);
}

void start_translation(PopupApp& app, const std::shared_ptr<GuiContext>& gui) {
    // A copy, so the worker owns its text while the editor keeps changing `input`.
    std::string text = app.input;
    if (is_blank(text)) return;
    auto [sender, receiver] = make_channel<TranslationReply>();
    // Replacing `pending` drops any earlier receiver, so a reply still on its way from an older
    // worker is discarded.
    app.pending.emplace(std::move(receiver));
    app.status = TRANSLATING_STATUS;
    app.output.clear();
    TranslationJob job{std::move(sender), app.config, std::move(text), gui, app.translator};
    // A thread that cannot start is an internal fault: std::thread throws and
    // the program ends.
    std::thread(translation_worker, std::move(job)).detach();
}

void translation_worker(TranslationJob job) {
    TranslationReply reply;
    {
        auto result = job.translator(job.config, job.text);
        if (result)
            reply = std::move(*result);
        else
            reply = ReplyError{mask_secrets(result.error().display(), secrets_of(job.config))};
    }
    job.reply_sender.send(std::move(reply));  // a dropped receiver drops the reply
    // The repaint wakes the event loop so the next frame's `poll_reply` sees the reply.
    if (job.gui) job.gui->request_repaint();
}

std::string outcome_status(const std::optional<std::string>& warning, const std::optional<Status>& copy) {
    // Example: warning "x" and a successful copy give "Warning: x Copied to clipboard."; no copy
    // and no warning give "".
    if (!copy) return warning ? fmt::format("Warning: {}", *warning) : std::string();
    if (*copy)
        return warning ? fmt::format("Warning: {} Copied to clipboard.", *warning) : "Copied to clipboard";
    const std::string& why = copy->error().display();
    return warning ? fmt::format("Warning: {} Copy failed: {}", *warning, why)
                   : fmt::format("Copy failed: {}", why);
}

void poll_reply(PopupApp& app, GuiContext& gui) {
    if (!app.pending) return;
    auto received = app.pending->try_recv();
    switch (received.status) {
        case RecvStatus::Empty:
            gui.request_repaint_after(PENDING_REPAINT_DELAY);
            return;
        case RecvStatus::Closed:
            // The sender went away without replying: polling stops and the status is left as it
            // was.
            app.pending.reset();
            return;
        case RecvStatus::Message:
            break;
    }
    if (auto* error = std::get_if<ReplyError>(&*received.message)) {
        app.status = mask_secrets(fmt::format("Error: {}", error->message), secrets_of(app.config));
    } else {
        auto& outcome = std::get<TranslationOutcome>(*received.message);
        std::optional<Status> copy;
        // An empty result is never copied, so `copy` stays absent and the status says nothing
        // about the clipboard.
        if (app.auto_copy && !outcome.text.empty()) copy = app.copy_text(outcome.text);
        app.status = outcome_status(outcome.warning, copy);
        app.output = std::move(outcome.text);
    }
    // Cleared so later frames stop polling this channel.
    app.pending.reset();
}

void swap_languages(config::Config& cfg) {
    std::swap(cfg.source_lang, cfg.target_lang);
    // Example: source "de", target "" becomes source "auto", target "de".
    if (cfg.source_lang.empty()) cfg.source_lang = "auto";
}

bool start_rule(bool editor_focused, bool ctrl_enter, bool translate_clicked) {
    return translate_clicked || (editor_focused && ctrl_enter);
}

void choose_provider(std::string& provider, std::string_view entry) {
    if (provider != entry) provider = entry;
}

void save_settings(config::Config& cfg, std::string& status, bool& show_settings) {
    auto saved = cfg.save();
    status = saved ? std::string("Settings saved")
                   : mask_secrets(fmt::format("Save failed: {}", saved.error().display()), secrets_of(cfg));
    // The window closes whether or not the save worked.
    show_settings = false;
}

}  // namespace wendlow::ui
