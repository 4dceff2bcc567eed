// The command-line tree of `wendlow`: six subcommands, help and version.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace wendlow::cli {

inline constexpr const char* VERSION = "0.1.1";

struct Popup {};
struct Selection {};
struct Ocr {};
struct Text {
    std::vector<std::string> text;  // the words after `text`, in order
};
struct Daemon {};
struct ConfigPath {};

using Command = std::variant<Popup, Selection, Ocr, Text, Daemon, ConfigPath>;

struct Cli {
    std::optional<Command> command;  // absent behaves like Popup
};

// Parses the process arguments. Help and version output go to standard
// output, usage errors to standard error; in those cases the exit status to
// end with is returned instead of a Cli (0 for help and version, 2 for usage).
std::variant<Cli, int> parse(int argc, const char* const* argv);

// The help screen of the command, or of one subcommand by name.
std::string help_text(const std::string& subcommand = "");

}  // namespace wendlow::cli
