// wendlow: the command-line tree, configuration loading, dispatch of the one
// action of this run, and the error report with the exit status.
#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <new>
#include <string>
#include <variant>
#include <vector>

#include "cli.hpp"
#include "config.hpp"
#include "desktop/capture.hpp"
#include "desktop/notify.hpp"
#include "desktop/process.hpp"
#include "diagnostics.hpp"
#include "error.hpp"
#include "module.hpp"
#include "secrets.hpp"
#include "translate/engine.hpp"
#include "ui/popup.hpp"

using namespace wendlow;

namespace {

// The popup's GUI libraries live in a module of their own, loaded here.
Status run_popup_action(config::Config&& cfg, std::string initial_text, bool auto_translate, bool auto_copy) {
    TRY(void* entry, load_module_entry(ui::POPUP_MODULE, ui::POPUP_ENTRY));
    ui::PopupArgs args;
    args.config = std::move(cfg);
    args.initial_text = std::move(initial_text);
    args.auto_translate = auto_translate;
    args.auto_copy = auto_copy;
    Status result;
    reinterpret_cast<ui::PopupEntry>(entry)(&result, &args);
    return result;
}

// Nothing selected is no error: the popup opens empty.
Status run_selection(config::Config&& cfg) {
    auto text = desktop::read_selection();
    return run_popup_action(std::move(cfg), text ? std::move(*text) : std::string(), true, true);
}

// A failed capture is shown as a notification and is not an error of the run.
Status run_ocr(config::Config&& cfg) {
    auto text = desktop::ocr_region(cfg.ocr_langs);
    if (!text) {
        desktop::notify("Wendlow — OCR", mask_secrets(text.error().display(), secrets_of(cfg)));
        return {};
    }
    return run_popup_action(std::move(cfg), std::move(*text), true, true);
}

// What a command exists to print: a line that cannot be written in full
// fails the command (a pipe without a reader too: EPIPE, not SIGPIPE).
Status print_result(std::string_view text) {
    std::string line = fmt::format("{}\n", text);
    return with_context(desktop::write_all(STDOUT_FILENO, line), "writing standard output");
}

Status run_text(const config::Config& cfg, const std::vector<std::string>& words) {
    std::string text;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i > 0) text += ' ';
        text += words[i];
    }
    TRY(translate::TranslationOutcome outcome, translate::translate(cfg, text));
    if (outcome.warning)
        print_diagnostic(mask_secrets(fmt::format("Warning: {}", *outcome.warning), secrets_of(cfg)));
    return print_result(outcome.text);
}

// The daemon's D-Bus libraries live in a module of their own, loaded here.
Status run_daemon_action() {
    TRY(void* entry, load_module_entry("wendlow-daemon.so", "wendlow_daemon_entry"));
    Status result;
    reinterpret_cast<void (*)(Status*)>(entry)(&result);
    return result;
}

Status run_config_path() {
    TRY(auto path, config::config_path());
    return print_result(config::display_path(path));
}

// `secrets` receives those of the loaded configuration, for the report.
Status run(const cli::Cli& args, Secrets& secrets) {
    TRY(config::Config cfg, config::Config::load());
    secrets = secrets_of(cfg);
    return std::visit(
        [&](const auto& cmd) -> Status {
            using C = std::decay_t<decltype(cmd)>;
            if constexpr (std::is_same_v<C, cli::Popup>)
                return run_popup_action(std::move(cfg), "", false, false);
            else if constexpr (std::is_same_v<C, cli::Selection>)
                return run_selection(std::move(cfg));
            else if constexpr (std::is_same_v<C, cli::Ocr>)
                return run_ocr(std::move(cfg));
            else if constexpr (std::is_same_v<C, cli::Text>)
                return run_text(cfg, cmd.text);
            else if constexpr (std::is_same_v<C, cli::Daemon>)
                return run_daemon_action();
            else
                return run_config_path();
        },
        args.command.value_or(cli::Command{cli::Popup{}}));
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything is opened: nothing may take the place of a standard
    // stream that was closed at start.
    reserve_standard_streams();
    // The modules turn their failures into error values; an allocation that
    // fails on the way nonetheless ends the run with the usual report.
    try {
        auto parsed = cli::parse(argc, argv);
        if (auto* exit_code = std::get_if<int>(&parsed)) return *exit_code;
        Secrets secrets;
        auto result = run(std::get<cli::Cli>(parsed), secrets);
        std::fflush(stdout);
        if (!result) {
            std::string report = mask_secrets(result.error().report(), secrets);
            if (report.ends_with('\n')) report.pop_back();
            print_diagnostic(report);
            return 1;
        }
        return 0;
    } catch (const std::bad_alloc&) {
        std::fflush(stdout);
        print_diagnostic("Error: out of memory");
        return 1;
    }
}
