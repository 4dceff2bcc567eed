// Window placement: the script file and the qdbus6 calls against a fake
// qdbus6, and the KWin script's behaviour under node with a fake workspace.
#include "desktop/placement.hpp"

#include <gtest/gtest.h>

#include "desktop/fake_desktop.hpp"

namespace wendlow::test {
namespace {

// The KWin service name, the first argument of every qdbus6 call this fixture expects.
const std::string kService = "org.kde.KWin";
const std::string kPath = "/Scripting";

// Adds to the desktop fixture the script's path inside private_dir() and the qdbus6 argument lists
// that one placement run must produce.
class Placement : public FakeDesktop {
protected:
    fs::path script_path() const { return private_dir() / "wdl-move.js"; }
    std::vector<std::vector<std::string>> expected_calls() const {
        // Each list is the qdbus6 argv after the program name: service, object path, method, then
        // that method's own arguments. The order is unload, load from the written file, then
        // start.
        return {{kService, kPath, "org.kde.kwin.Scripting.unloadScript", "wdl-move"},
                {kService, kPath, "org.kde.kwin.Scripting.loadScript", script_path().string(), "wdl-move"},
                {kService, kPath, "org.kde.kwin.Scripting.start"}};
    }
    // Keeps only the arguments of each recorded call, so the result compares directly with
    // expected_calls().
    std::vector<std::vector<std::string>> call_args() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& c : calls()) out.push_back(c.args);
        return out;
    }
};

TEST_F(Placement, ScriptBeginsWithALineFeed) {
    ASSERT_FALSE(desktop::placement_script().empty());
    EXPECT_EQ(desktop::placement_script().front(), '\n');
}

TEST_F(Placement, WritesTheScriptOverAnOldOneAndMakesTheThreeCallsInOrder) {
    install({"qdbus6"});
    fs::create_directories(private_dir());
    // Mode 0700 replaces whatever the umask gave, so the old oversized file is the only thing that
    // differs from a first run.
    fs::permissions(private_dir(), fs::perms::owner_all, fs::perm_options::replace);
    write_file(script_path(), std::string(100000, 'x'));  // longer than the script: must be cut
    desktop::place_window_at_cursor();
    EXPECT_EQ(read_file(script_path()), desktop::placement_script());
    EXPECT_EQ(call_args(), expected_calls());
    auto got = calls();
    ASSERT_EQ(got.size(), 3u);
    // The second call is loadScript, and its record under "script" must equal the script text
    // exactly.
    EXPECT_EQ(got[1].record("script"), std::string(desktop::placement_script()));
    // Each call's descriptors 0 to 2 must be exactly this process's own, so every call inherits
    // the test's standard streams.
    for (const auto& c : got) EXPECT_EQ(c.fds, (std::vector<std::string>{own_fd(0), own_fd(1), own_fd(2)}));
}

TEST_F(Placement, FailingCallsDoNotStopTheNextOnes) {
    install({"qdbus6"});
    ::setenv("FAKE_QDBUS_EXIT", "2", 1);
    // Every qdbus6 call exits with status 2 here, yet all three must still be made, in order.
    desktop::place_window_at_cursor();
    EXPECT_EQ(call_args(), expected_calls());
}

TEST_F(Placement, WithoutQdbus6OnlyTheFileIsWritten) {
    // qdbus6 is not installed here, so no call can be recorded, but the script file is still
    // written in full.
    desktop::place_window_at_cursor();
    EXPECT_EQ(read_file(script_path()), desktop::placement_script());
}

TEST_F(Placement, UnsafeFolderSkipsTheRun) {
    install({"qdbus6"});
    const fs::path planted = tmp() / "planted";
    fs::create_directory(planted);
    fs::permissions(planted, fs::perms::owner_all, fs::perm_options::replace);
    // private_dir() is a symbolic link to a folder of mode 0700. The link alone must stop the run:
    // no call is made and nothing is written through it.
    fs::create_directory_symlink(planted, private_dir());
    desktop::place_window_at_cursor();
    EXPECT_TRUE(calls().empty());
    EXPECT_FALSE(fs::exists(planted / "wdl-move.js"));
}

TEST_F(Placement, UnwritableScriptSkipsTheRun) {
    install({"qdbus6"});
    fs::create_directories(script_path());  // a folder where the file should be
    fs::permissions(private_dir(), fs::perms::owner_all, fs::perm_options::replace);
    desktop::place_window_at_cursor();
    // The script cannot be written over a folder, so no call is made.
    EXPECT_TRUE(calls().empty());
}

TEST_F(Placement, RetryRunsThePlacementTwice) {
    install({"qdbus6"});
    desktop::placement_retry();
    auto twice = expected_calls();
    auto once = expected_calls();
    // A retry expects the same three calls twice in a row, six argument lists in all.
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(call_args(), twice);
}

TEST(PlacementScript, BehavesAsSpecifiedUnderNode) {
    if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
    TempDir dir;
    write_file(dir / "wdl-move.js", std::string(desktop::placement_script()));
    // The check script receives the written file's path and must both exit with 0 and print its
    // summary line.
    auto r = run("/usr/bin/node", {"node", std::string(WENDLOW_TEST_DIR) + "/desktop/kwin_script_check.js",
                                   (dir / "wdl-move.js").string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("all cases passed"), std::string::npos) << r.out << r.err;
}

}  // namespace
}  // namespace wendlow::test
