// The shortcut vocabulary, the program's own path, the start of one action
// instance, and the back-end choice of the built binary.
#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>
#include <thread>

#include "daemon/daemon.hpp"
#include "support/run.hpp"

namespace wendlow::test {
namespace {

TEST(Daemon, ShortcutTable) {
    std::vector<std::tuple<std::string_view, size_t, std::string_view>> rows;
    for (const auto& s : daemon::SHORTCUTS) rows.emplace_back(s.id, s.description.size(), s.action);
    EXPECT_EQ(rows, (decltype(rows){{"translate_selection", 27, "selection"},
                                    {"translate_ocr", 42, "ocr"},
                                    {"translate_popup", 24, "popup"}}));
}

TEST(Daemon, ActionForShortcut) {
    const std::vector<std::pair<std::string_view, std::string_view>> cases{
        {"translate_ocr", "ocr"},   {"translate_selection", "selection"}, {"translate_popup", "popup"},
        {"TRANSLATE_OCR", "popup"}, {"translate_ocr ", "popup"},          {" translate_selection", "popup"},
        {"", "popup"},              {"something_else", "popup"},
    };
    // Matching is exact and case-sensitive: any id that differs by case or surrounding space, is
    // empty, or is unknown gets "popup", as the last five cases show.
    for (auto [id, action] : cases) EXPECT_EQ(daemon::action_for_shortcut(id), action) << '"' << id << '"';
}

TEST(Daemon, SelfExeIsTheRunningExecutable) {
    // self_exe must return the same path that /proc/self/exe reports for the running test binary.
    EXPECT_EQ(daemon::self_exe(), std::filesystem::read_symlink("/proc/self/exe"));
}

// The script blocks until a sibling file named "prog.go" exists, which lets the test observe
// whether spawn_action returns before the child finishes.
TEST(Daemon, SpawnActionPassesOneArgumentAndReturnsAtOnce) {
    TempDir dir;
    auto script = dir / "prog";
    // The program waits (up to 30 s) for the test's go before it writes.
    write_file(script,
               "#!/bin/sh\n"
               "i=0; while [ ! -e \"$0.go\" ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i + 1)); done\n"
               "echo \"$# $1 $PWD\" > \"$0.out\"\n");
    ::chmod(script.c_str(), 0755);
    auto child = daemon::spawn_action(script, "ocr");
    ASSERT_TRUE(child) << child.error().display();
    // The script is still polling for prog.go at this point, so the absence of prog.out shows that
    // spawn_action returned without waiting for the child.
    EXPECT_FALSE(std::filesystem::exists(dir / "prog.out")) << "the launch waited for the program";
    write_file(dir / "prog.go", "");
    // Waiting here ensures that prog.out has been written and closed before it is read.
    child->wait();
    // "1 ocr <cwd>" means the child got exactly one argument, the action word, and runs in the
    // test's own working directory.
    EXPECT_EQ(read_file(dir / "prog.out"), "1 ocr " + std::filesystem::current_path().string() + "\n");
}

TEST(Daemon, SpawnActionReportsTheSystemError) {
    TempDir dir;
    auto child = daemon::spawn_action(dir / "missing", "popup");
    ASSERT_FALSE(child);
    // A failed launch comes back as an error value whose display text is the system's message for
    // the missing file.
    EXPECT_EQ(child.error().display(), "No such file or directory");
}

// The first line of `wendlow daemon` names the back-end; with no reachable bus
// either back-end then fails, exit status 1, and the other is never tried.
TEST(Daemon, BackEndChoice) {
    TempDir home;
    const std::string kde = "[daemon] KDE detected \u2014 using native KGlobalAccel shortcuts\n";
    const std::string portal = "[daemon] using XDG GlobalShortcuts portal\n";
    // The KDE back-end is expected for "kde" in any letter case, inside a colon list, or as part
    // of X-Kde-Plasma. An inserted non-ASCII byte sequence, another desktop, an empty value or an
    // unset variable selects the portal.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
        {"KDE", kde},       {"kde", kde},         {"ubuntu:KDE", kde}, {"X-Kde-Plasma", kde},
        {"GNOME", portal},  {"X-Cinnamon", portal}, {"", portal},    {std::nullopt, portal},
        {"kde\xff", portal}, {"K\xE2\x80\x8B" "DE", portal},
    };
    for (const auto& [desktop, line] : cases) {
        RunOptions opts;
        opts.env["XDG_CURRENT_DESKTOP"] = desktop;
        // The socket path inside the temporary home has no listener, so every bus connection
        // attempt fails.
        opts.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home / "no-bus").string();
        auto r = run_wendlow(home, {"daemon"}, opts);
        SCOPED_TRACE(desktop.value_or("(unset)"));
        EXPECT_EQ(r.status, 1);
        // The portal back-end says that it connects before it fails.
        const std::string next = line == portal ? "[daemon] connecting to GlobalShortcuts portal\u2026\n" : "";
        EXPECT_TRUE(r.err.starts_with(line + next + "Error: ")) << r.err;
        // No second "[daemon]" line may follow the back-end's lines, which proves the other
        // back-end was never tried after the failure.
        EXPECT_EQ(r.err.find("[daemon]", line.size() + next.size()), std::string::npos) << r.err;
        if (line == kde) {
            EXPECT_TRUE(r.err.starts_with(line + "Error: connect to session bus\n")) << r.err;
        } else {
            EXPECT_TRUE(r.err.starts_with(line + next + "Error: GlobalShortcuts portal unavailable on this session\n"))
                << r.err;
        }
    }
}

}  // namespace
}  // namespace wendlow::test
