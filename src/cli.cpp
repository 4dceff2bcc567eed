#include "cli.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "diagnostics.hpp"
#include "text.hpp"

namespace wendlow::cli {

namespace {

struct SubcommandInfo {
    const char* name;
    const char* about;
};

constexpr const char* ABOUT = "Native KDE/Wayland AI translator";
constexpr SubcommandInfo SUBCOMMANDS[] = {
    {"popup", "Open an empty popup to type text (default)"},
    {"selection", "Translate the current selection (PRIMARY), copy-free on KDE Wayland"},
    {"ocr", "Capture a screen region, OCR it, and translate"},
    {"text", "Translate a string and print to stdout (no GUI)"},
    {"daemon", "Run the background daemon that registers global hotkeys"},
    {"config-path", "Print the path of the config file"},
    {"help", "Print this message or the help of the given subcommand(s)"},
};

std::string usage_line(const std::string& sub) {
    if (sub.empty()) return "Usage: wendlow [COMMAND]";
    if (sub == "text") return "Usage: wendlow text [TEXT]...";
    if (sub == "help") return "Usage: wendlow help [COMMAND]...";
    return "Usage: wendlow " + sub;
}

int usage_error(const std::string& message, const std::string& sub) {
    print_diagnostic(
        fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.", message, usage_line(sub)));
    return 2;
}

const SubcommandInfo* find_subcommand(const std::string& name) {
    for (const auto& s : SUBCOMMANDS)
        if (name == s.name) return &s;
    return nullptr;
}

}  // namespace

std::string help_text(const std::string& sub) {
    if (sub.empty()) {
        std::string out = fmt::format("{}\n\n{}\n\nCommands:\n", ABOUT, usage_line(""));
        for (const auto& s : SUBCOMMANDS) out += fmt::format("  {:<13}{}\n", s.name, s.about);
        out += "\nOptions:\n  -h, --help     Print help\n  -V, --version  Print version\n";
        return out;
    }
    const SubcommandInfo* info = find_subcommand(sub);
    std::string out = fmt::format("{}\n\n{}\n\n", info ? info->about : "", usage_line(sub));
    if (sub == "text") out += "Arguments:\n  [TEXT]...\n\n";
    if (sub == "help") out += "Arguments:\n  [COMMAND]...  Print help for the subcommand(s)\n\n";
    out += "Options:\n  -h, --help  Print help\n";
    return out;
}

std::variant<Cli, int> parse(int argc, const char* const* argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        if (!is_valid_utf8(argv[i])) return usage_error("invalid UTF-8 was detected in one or more arguments", "");
        args.emplace_back(argv[i]);
    }
    // Everything after the first "--" is a word of `text`; CLI11 is given only
    // what stands before it.
    std::vector<std::string> after;
    bool saw_separator = false;
    if (auto it = std::find(args.begin(), args.end(), "--"); it != args.end()) {
        after.assign(it + 1, args.end());
        args.erase(it, args.end());
        saw_separator = true;
    }

    // No command takes options besides help and version, and none takes a
    // value: every other word that begins with a hyphen is an error (CLI11
    // would take "-5" as a word and "--help=0" as a flag).
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.size() < 2 || a[0] != '-') continue;
        if (a == "-h" || a == "--help" || a == "-V" || a == "--version") continue;
        std::string sub;
        for (size_t j = 0; j < i; ++j)
            if (find_subcommand(args[j])) {
                sub = args[j];
                break;
            }
        if (sub == "help") sub.clear();
        return usage_error(fmt::format("unexpected argument '{}' found", a), sub);
    }

    CLI::App app{ABOUT, "wendlow"};
    app.set_help_flag();
    app.require_subcommand(0, 1);
    bool want_help = false, want_version = false;
    app.add_flag("-h,--help", want_help);
    app.add_flag("-V,--version", want_version);

    std::vector<CLI::App*> subs;
    std::vector<char> sub_help(std::size(SUBCOMMANDS), 0);
    std::vector<std::string> words, help_topics;
    for (size_t i = 0; i < std::size(SUBCOMMANDS); ++i) {
        CLI::App* sub = app.add_subcommand(SUBCOMMANDS[i].name, SUBCOMMANDS[i].about);
        sub->set_help_flag();
        sub->add_flag_function("-h,--help", [&sub_help, i](std::int64_t) { sub_help[i] = 1; });
        if (std::strcmp(SUBCOMMANDS[i].name, "text") == 0) sub->add_option("text", words)->expected(0, -1);
        if (std::strcmp(SUBCOMMANDS[i].name, "help") == 0) sub->add_option("command", help_topics)->expected(0, -1);
        subs.push_back(sub);
    }

    std::string active;
    try {
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        for (auto* sub : subs)
            if (sub->parsed()) active = sub->get_name();
        if (active == "help") active.clear();
        return usage_error(e.what(), active);
    }
    for (size_t i = 0; i < subs.size(); ++i)
        if (subs[i]->parsed()) active = subs[i]->get_name();

    for (size_t i = 0; i < subs.size(); ++i) {
        if (sub_help[i]) {
            std::fputs(help_text(subs[i]->get_name()).c_str(), stdout);
            return 0;
        }
    }
    if (want_help) {
        std::fputs(help_text().c_str(), stdout);
        return 0;
    }
    if (want_version) {
        std::fputs(fmt::format("wendlow {}\n", VERSION).c_str(), stdout);
        return 0;
    }
    if (active == "help") {
        if (saw_separator) help_topics.insert(help_topics.end(), after.begin(), after.end());
        std::string topic;
        for (const auto& t : help_topics) {
            if (!find_subcommand(t)) return usage_error(fmt::format("unrecognized subcommand '{}'", t), "");
            topic = t;
            break;
        }
        std::fputs(help_text(topic).c_str(), stdout);
        return 0;
    }
    if (active != "text" && !after.empty())
        return usage_error(fmt::format("unexpected argument '{}' found", after.front()), active);

    Cli cli;
    if (active == "popup") cli.command = Popup{};
    else if (active == "selection") cli.command = Selection{};
    else if (active == "ocr") cli.command = Ocr{};
    else if (active == "daemon") cli.command = Daemon{};
    else if (active == "config-path") cli.command = ConfigPath{};
    else if (active == "text") {
        words.insert(words.end(), after.begin(), after.end());
        cli.command = Text{std::move(words)};
    }
    return cli;
}

}  // namespace wendlow::cli
