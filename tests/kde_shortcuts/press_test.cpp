// Presses end to end: the daemon (the recording stand-in, which runs the real
// daemon but only records the instances it launches) with the real busctl
// watching a private bus, and the fake kglobalaccel emitting the presses.
#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <thread>

#include "kde_shortcuts/kde_session.hpp"

namespace wendlow::test {
namespace {

constexpr const char* APP = "io.github.wendlow.Wendlow";

class Presses : public ::testing::Test {
protected:
    void SetUp() override {
        session.start_kglobalaccel();
        auto env = session.options().env;
        env["WENDLOW_RECORD"] = record().string();
        daemon_pid = spawn_background({WENDLOW_RECORDING_BIN, "daemon"}, env, session.dir / "daemon.err");
        // busctl joins the bus some time after the listening line: press
        // until a first launch shows that presses get through.
        for (int i = 0; i < 100 && launches().empty(); ++i) {
            press(APP, "warm_up");
            wait_for_launches(1, std::chrono::milliseconds(100));
        }
        ASSERT_FALSE(launches().empty()) << daemon_err();
        // Warm-up presses still on their way must land before the test starts:
        // wait until every press the daemon logged has launched and nothing
        // has changed for a while.
        auto settled_at = std::chrono::steady_clock::now();
        size_t last = 0;
        for (int i = 0; i < 1000; ++i) {
            size_t pressed = count_lines(daemon_err(), "[kde] pressed warm_up");
            size_t launched = launches().size();
            if (pressed != launched || launched != last) {
                last = launched;
                settled_at = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - settled_at > std::chrono::seconds(1)) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        for (const auto& l : launches()) ASSERT_EQ(l, "popup");
        std::filesystem::remove(record());
        warm_up_lines = daemon_err();
    }
    void TearDown() override { stop_process(daemon_pid); }

    std::filesystem::path record() const { return session.dir / "launches"; }

    // The arguments of every launched instance ("1 ocr" style lines cut to the words).
    std::vector<std::string> launches() const { return recorded_launches(record()); }
    void wait_for_launches(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (launches().size() < n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    void press(const std::string& component, const std::string& shortcut) {
        auto r = run("busctl", {"busctl", "--user", "call", "org.kde.kglobalaccel", "/test",
                                "org.wendlow.test.FakeKGlobalAccel", "Press", "ss", component, shortcut},
                     session.options());
        ASSERT_EQ(r.status, 0) << r.err;
    }

    static size_t count_lines(const std::string& text, const std::string& prefix) {
        size_t n = 0;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (line.starts_with(prefix)) ++n;
        return n;
    }

    std::string daemon_err() const {
        std::error_code ec;
        return std::filesystem::exists(session.dir / "daemon.err") ? read_file(session.dir / "daemon.err") : "";
    }

    // Children of the daemon that have ended but were not reaped.
    int zombie_children() const {
        int zombies = 0;
        DIR* proc = ::opendir("/proc");
        while (dirent* e = ::readdir(proc)) {
            std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
            std::string line;
            if (!std::getline(stat, line)) continue;
            auto close = line.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 2));
            char state;
            int ppid;
            rest >> state >> ppid;
            if (ppid == daemon_pid && state == 'Z') ++zombies;
        }
        ::closedir(proc);
        return zombies;
    }

    KdeSession session;
    pid_t daemon_pid = -1;
    std::string warm_up_lines;
};

TEST_F(Presses, EachPressLaunchesItsActionAndIsReaped) {
    for (const char* id : {"translate_selection", "translate_ocr", "translate_popup", "unknown_id"}) press(APP, id);
    wait_for_launches(4);
    auto got = launches();
    std::sort(got.begin(), got.end());  // instances start in order but may record out of order
    EXPECT_EQ(got, (std::vector<std::string>{"ocr", "popup", "popup", "selection"}));
    EXPECT_EQ(daemon_err().substr(warm_up_lines.size()),
              "[kde] pressed translate_selection -> spawning selection\n"
              "[kde] pressed translate_ocr -> spawning ocr\n"
              "[kde] pressed translate_popup -> spawning popup\n"
              "[kde] pressed unknown_id -> spawning popup\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(zombie_children(), 0);
}

// Neither another component's press nor a signal forged by a process that
// does not own org.kde.kglobalaccel starts anything, whether it is broadcast
// or sent to one connection alone: to kglobalaccel's name and to every
// connection on the bus, the daemon's own among them (the bus shows a
// monitor unicast messages too, but the monitor's match rule names
// kglobalaccel as the sender). The genuine press after them is the only launch.
TEST_F(Presses, OtherComponentsAndForgedSignalsAreIgnored) {
    auto listed = run("busctl", {"busctl", "--user", "list", "--unique", "--no-legend"}, session.options());
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::vector<std::string> destinations{"", "org.kde.kglobalaccel"};  // "": broadcast
    bool daemon_listed = false;
    std::istringstream rows(listed.out);
    for (std::string row; std::getline(rows, row);) {
        std::istringstream words(row);
        std::string name;
        pid_t pid = 0;
        if (!(words >> name) || !name.starts_with(":")) continue;
        destinations.push_back(name);
        if (words >> pid && pid == daemon_pid) daemon_listed = true;
    }
    ASSERT_TRUE(daemon_listed) << listed.out;

    press("org.kde.spectacle", "translate_ocr");
    for (const auto& destination : destinations) {
        SCOPED_TRACE(destination);
        std::vector<std::string> args{"busctl", "--user", "emit"};
        if (!destination.empty()) args.push_back("--destination=" + destination);
        for (const char* arg : {"/component/io_github_wendlow_Wendlow", "org.kde.kglobalaccel.Component",
                                "globalShortcutPressed", "ssx", APP, "translate_ocr", "0"})
            args.push_back(arg);
        auto forged = run("busctl", args, session.options());
        ASSERT_EQ(forged.status, 0) << forged.err;
    }
    press(APP, "translate_selection");
    wait_for_launches(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(launches(), std::vector<std::string>{"selection"});
    EXPECT_EQ(daemon_err().substr(warm_up_lines.size()), "[kde] pressed translate_selection -> spawning selection\n");
}

// The monitor ending ends the daemon with status 1 and the listener's error.
TEST_F(Presses, MonitorEndingEndsTheDaemon) {
    session.service.reset();
    session.bus.stop();
    int status = 0;
    for (int i = 0; i < 1000 && ::waitpid(daemon_pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status) << "\n" << daemon_err();
    EXPECT_EQ(WEXITSTATUS(status), 1);
    daemon_pid = -1;
    EXPECT_TRUE(daemon_err().ends_with("\nError: busctl monitor exited; restarting daemon\n")) << daemon_err();
}

}  // namespace
}  // namespace wendlow::test
