// The press parser over fragments of busctl's plain monitor output.
#include <gtest/gtest.h>

#include "kde_shortcuts/kde.hpp"

namespace wendlow::kde {
namespace {

// One table row: a name that labels a failing row, the lines fed in order, and the ids they should
// yield.
struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> presses;  // the shortcut ids reported, in order
};

// A fresh parser per call keeps one case's state out of the next. Every id that feed returns is
// kept, an empty one included, as the adjacent-quotes case shows.
std::vector<std::string> presses_of(const std::vector<std::string>& lines) {
    PressParser parser;
    std::vector<std::string> out;
    for (const auto& line : lines)
        if (auto id = parser.feed(line)) out.push_back(*id);
    return out;
}

// The header of a globalShortcutPressed signal from our component's path. Per the cases, each such
// line starts a new signal and drops the strings gathered before it.
const std::string OPEN =
    "  Sender=:1.0  Path=/component/io_github_wendlow_Wendlow  Interface=org.kde.kglobalaccel.Component  "
    "Member=globalShortcutPressed";
// Our component name as busctl prints a STRING field. The match is case-sensitive, so the
// upper-case variant yields no press.
const std::string OURS = "          STRING \"io.github.wendlow.Wendlow\";";

TEST(PressParser, Fragments) {
    // A press needs OPEN, then our name, then the id. A line counts only if it holds STRING and
    // two quotes; its first quoted text is taken, even before STRING. After a complete signal,
    // lines are ignored until the next OPEN.
    const std::vector<Case> cases{
        {"a whole block as busctl prints it",
         {"Monitoring bus message stream.", "\xE2\x80\xA3 Type=signal  Endian=l  Flags=1  Version=1 Cookie=6", OPEN,
          "  UniqueName=:1.0", "  MESSAGE \"ssx\" {", OURS, "          STRING \"translate_ocr\";",
          "          INT64 1797406260965;", "  };", ""},
         {"translate_ocr"}},
        {"strings before any opening line", {OURS, "  STRING \"translate_ocr\";"}, {}},
        {"the opening line contributes nothing",
         {"Member=globalShortcutPressed STRING \"io.github.wendlow.Wendlow\"", "STRING \"translate_ocr\";"},
         {}},
        {"another component", {OPEN, "STRING \"org.kde.spectacle\";", "STRING \"translate_ocr\";"}, {}},
        {"our name in another case", {OPEN, "STRING \"IO.github.wendlow.Wendlow\";", "STRING \"translate_ocr\";"}, {}},
        {"a single quote adds nothing and keeps the signal open",
         {OPEN, "STRING \"io.github.wendlow.Wendlow", OURS, "STRING \"translate_popup\";"},
         {"translate_popup"}},
        {"adjacent quotes give an empty id", {OPEN, OURS, "STRING \"\";"}, {""}},
        {"a value with a quote inside is cut there", {OPEN, OURS, "STRING \"translate_\"ocr\";"}, {"translate_"}},
        {"the search starts at the line's beginning", {OPEN, OURS, "x=\"translate_ocr\" STRING \"other\""},
         {"translate_ocr"}},
        {"quoted text without STRING is skipped", {OPEN, "MESSAGE \"ssx\" {", OURS, "STRING \"translate_popup\";"},
         {"translate_popup"}},
        {"a new opening line empties the list",
         {OPEN, "STRING \"org.kde.spectacle\";", OPEN, OURS, "STRING \"translate_selection\";"},
         {"translate_selection"}},
        {"lines after a complete signal are ignored",
         {OPEN, OURS, "STRING \"translate_ocr\";", "STRING \"translate_popup\";", OURS, "STRING \"x\";"},
         {"translate_ocr"}},
        {"two presses", {OPEN, OURS, "STRING \"translate_ocr\";", OPEN, OURS, "STRING \"translate_ocr\";"},
         {"translate_ocr", "translate_ocr"}},
    };
    // The case name goes into the failure message, so a mismatch names its row.
    for (const auto& c : cases) EXPECT_EQ(presses_of(c.lines), c.presses) << c.name;
}

}  // namespace
}  // namespace wendlow::kde
