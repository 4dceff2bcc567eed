// The popup placed at the cursor by the real KWin:
// `kwin_wayland --virtual` on a private bus, the built `wendlow popup` as a
// native Wayland client of it, and `qdbus6` a shim to Debian 12's Qt 6 qdbus.
//
// The frame position is read with KWin scripts of the test's own that report
// through callDBus to a small bus service (support/kwin_report.py). An
// observer, started before the popup exists, reports the popup's window when
// it appears and every change of its frame. A `start` call of the scripting
// interface runs every loaded script that is not running yet, so one made
// between the popup's loadScript and start would run the popup's script
// early: the reporting script is loaded and started only once both placement
// runs have ended (the qdbus6 shim logs each call when it returns) and the
// frame has stayed still for a while.
//
// KWin 5.27 facts this relies on: without an input device the cursor stays at
// (639,399) on a 1280x800 virtual output; the scripting API has cursorPos and
// clientList() but neither windowList nor outputs nor screens, so the popup's
// script finds no screen rectangle and places the frame at p - (24,12)
// unclamped: (615,387).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "config.hpp"
#include "support/dbus.hpp"
#include "support/kwin.hpp"
#include "support/run.hpp"

namespace wendlow::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* QT6_QDBUS = "/usr/lib/qt6/bin/qdbus";
constexpr const char* REPORT_SERVICE = "org.wendlow.test.KWinReport";

// Reports every window of the popup's class that appears, then each change of
// its frame: "added X Y W H", "moved X Y W H". Plain ES5, as KWin 5 needs.
constexpr const char* OBSERVER_SCRIPT = R"JS(
(function () {
    function report(text) {
        callDBus("org.wendlow.test.KWinReport", "/", "org.wendlow.test.KWinReport", "Report", text);
    }
    function frame(w) {
        var g = w.frameGeometry;
        return g.x + " " + g.y + " " + g.width + " " + g.height;
    }
    workspace.clientAdded.connect(function (w) {
        if (String(w.resourceClass) !== "wendlow") return;
        report("added " + frame(w));
        w.frameGeometryChanged.connect(function () {
            report("moved " + frame(w));
        });
    });
    report("observing");
})();
)JS";

// Reports the cursor, every window ("window CLASS X Y W H") and "end".
constexpr const char* REPORTING_SCRIPT = R"JS(
(function () {
    function report(text) {
        callDBus("org.wendlow.test.KWinReport", "/", "org.wendlow.test.KWinReport", "Report", text);
    }
    var p = workspace.cursorPos;
    report("cursor " + p.x + " " + p.y);
    var windows = workspace.windowList ? workspace.windowList() : workspace.clientList();
    for (var i = 0; i < windows.length; i++) {
        var g = windows[i].frameGeometry;
        report("window " + String(windows[i].resourceClass) + " " + g.x + " " + g.y + " " + g.width + " " +
               g.height);
    }
    report("end");
})();
)JS";

struct Report {
    double time = 0;  // arrival, seconds since the epoch
    std::string text;
};

struct Frame {
    double x = 0, y = 0, width = 0, height = 0;
};

// "X Y W H" after a leading word ("added 615 387 580 560").
std::optional<Frame> frame_of(const std::string& text, size_t skip_words) {
    std::istringstream in(text);
    std::string word;
    for (size_t i = 0; i < skip_words; ++i) in >> word;
    Frame f;
    if (!(in >> f.x >> f.y >> f.width >> f.height)) return std::nullopt;
    return f;
}

// The complete lines ("TIME TEXT") of a log that another process appends to;
// a last line without its line feed is still being written.
std::vector<Report> timed_lines(const fs::path& path) {
    std::vector<Report> out;
    const std::string all = read_if_any(path);
    for (size_t start = 0, nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string line = all.substr(start, nl - start);
        const auto blank = line.find(' ');
        if (blank == std::string::npos) continue;
        char* end = nullptr;
        const double time = std::strtod(line.c_str(), &end);
        if (end != line.c_str() + blank) continue;
        out.push_back({time, line.substr(blank + 1)});
    }
    return out;
}

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 60s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

class KWinPlacement : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(QT6_QDBUS))
            GTEST_SKIP() << QT6_QDBUS << " is not installed (Debian package qdbus-qt6)";
        for (const char* d : {"bin", "home/.config/wendlow", "tmp"}) fs::create_directories(dir_ / d);
        bus_.emplace();
        reports_.emplace(*bus_, fs::path(WENDLOW_TEST_DIR) / "support/kwin_report.py",
                         std::vector<std::string>{(dir_ / "reports.txt").string()}, REPORT_SERVICE);
        auto started = KWin::start(*bus_, dir_.path());
        if (auto* why = std::get_if<std::string>(&started))
            GTEST_SKIP() << "KWin cannot start here: " << *why;
        kwin_ = std::move(std::get<std::unique_ptr<KWin>>(started));

        // The popup opens empty and translates nothing; every provider points
        // at a closed local port all the same.
        config::Config cfg;
        cfg.provider = "libre";
        cfg.libre_url = "http://127.0.0.1:9";
        cfg.ai_base_url = "http://127.0.0.1:9";
        cfg.proxy_url = "http://127.0.0.1:9";
        write_file(dir_ / "home/.config/wendlow/config.toml", cfg.serialize());

        write_file(dir_ / "observer.js", OBSERVER_SCRIPT);
        write_file(dir_ / "report.js", REPORTING_SCRIPT);
        kwin_->load_script(dir_ / "observer.js", "wendlow-test-observer");
        kwin_->start_scripts();
        ASSERT_TRUE(eventually([&] { return !reports_with("observing").empty(); })) << context();
    }

    void TearDown() override {
        popup_.reset();
        kwin_.reset();
        reports_.reset();
        bus_.reset();
        // Whatever the popup or KWin started carries the test folder in its
        // environment (XDG_RUNTIME_DIR, HOME, PATH): none may be left.
        auto left = processes_mentioning(dir_.path().string());
        std::string pids;
        for (pid_t p : left) {
            std::string cmdline = read_if_any("/proc/" + std::to_string(p) + "/cmdline");
            std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
            pids += "\n  " + std::to_string(p) + ": " + cmdline;
        }
        EXPECT_TRUE(left.empty()) << "processes left behind: " << pids;
    }

    // qdbus6 on the popup's PATH. `forward`: Debian 12's Qt 6 qdbus under the
    // name it lacks; else every call is rejected (exit status 1). Either way
    // each call adds "TIME STATUS ARGS" to calls.txt when it has ended.
    void install_qdbus6(bool forward) {
        std::string shim = R"SH(#!/bin/sh
CALL
status=$?
printf '%s %s %s\n' "$(date +%s.%N)" "$status" "$*" >> 'LOG'
exit $status
)SH";
        auto put = [&](const std::string& key, const std::string& value) {
            shim.replace(shim.find(key), key.size(), value);
        };
        put("CALL", forward ? std::string(QT6_QDBUS) + " \"$@\"" : "false");
        put("LOG", (dir_ / "calls.txt").string());
        write_file(dir_ / "bin/qdbus6", shim);
        ::chmod((dir_ / "bin/qdbus6").c_str(), 0755);
    }

    void launch_popup() {
        auto env = kwin_->client_env();
        env["PATH"] = (dir_ / "bin").string() + ":/usr/bin:/bin";
        env["HOME"] = (dir_ / "home").string();
        env["XDG_CONFIG_HOME"] = (dir_ / "home/.config").string();
        env["XDG_DATA_HOME"] = (dir_ / "home/.local/share").string();
        env["XDG_CACHE_HOME"] = (dir_ / "home/.cache").string();
        env["XDG_STATE_HOME"] = (dir_ / "home/.local/state").string();
        env["TMPDIR"] = (dir_ / "tmp").string();
        // SDL picks its own driver: the popup asks for "wayland,x11".
        for (const char* v : {"SDL_VIDEODRIVER", "SDL_VIDEO_DRIVER", "QT_QPA_PLATFORM", "ALL_PROXY",
                              "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"})
            env[v] = std::nullopt;
        popup_ = std::make_unique<GroupProcess>(std::vector<std::string>{WENDLOW_BIN, "popup"},
                                                environment_with(env), dir_ / "popup.log");
    }

    std::vector<Report> reports() const { return timed_lines(dir_ / "reports.txt"); }
    std::vector<Report> reports_with(const std::string& first_word) const {
        std::vector<Report> out;
        for (auto& r : reports())
            if (r.text == first_word || r.text.rfind(first_word + " ", 0) == 0) out.push_back(r);
        return out;
    }
    // The times at which the popup's `start` calls returned.
    std::vector<double> starts_ended() const {
        std::vector<double> out;
        for (const auto& call : timed_lines(dir_ / "calls.txt"))
            if (call.text.find("org.kde.kwin.Scripting.start") != std::string::npos) out.push_back(call.time);
        return out;
    }

    // Waits until the popup's window has appeared and both placement runs have
    // ended, then until its frame has stayed still for a second (the script of
    // a run is read and run by KWin after `start` has returned).
    void wait_for_placement() {
        ASSERT_TRUE(eventually([&] {
            if (popup_->exited()) return true;
            const bool there = !reports_with("added").empty();
            return there && starts_ended().size() >= 2;
        })) << "the popup's window did not appear or its placement did not run twice\n"
            << context();
        ASSERT_FALSE(popup_->exited()) << "the popup ended\n" << context();
        size_t seen = reports().size();
        auto still_since = std::chrono::steady_clock::now();
        ASSERT_TRUE(eventually(
            [&] {
                size_t now = reports().size();
                if (now != seen) {
                    seen = now;
                    still_since = std::chrono::steady_clock::now();
                }
                return std::chrono::steady_clock::now() - still_since > 1s;
            },
            20s))
            << "the frame kept changing\n"
            << context();
        ASSERT_FALSE(popup_->exited()) << "the popup ended\n" << context();
    }

    // Runs the reporting script once: the cursor and the popup's one frame.
    std::pair<std::optional<Frame>, Frame> cursor_and_frame() {
        const size_t before = reports().size();
        kwin_->load_script(dir_ / "report.js", "wendlow-test-report");
        kwin_->start_scripts();
        EXPECT_TRUE(eventually([&] { return reports_with("end").size() == 1; })) << context();
        auto all = reports();
        std::optional<Frame> cursor;
        std::vector<Frame> popups;
        for (size_t i = before; i < all.size(); ++i) {
            const std::string& t = all[i].text;
            if (t.rfind("cursor ", 0) == 0) {
                std::istringstream in(t.substr(7));
                Frame c;
                if (in >> c.x >> c.y) cursor = c;
            } else if (t.rfind("window wendlow ", 0) == 0) {
                if (auto f = frame_of(t, 2)) popups.push_back(*f);
            }
        }
        EXPECT_EQ(popups.size(), 1u) << "popup windows in KWin's list\n" << context();
        return {cursor, popups.empty() ? Frame{-1, -1, -1, -1} : popups.front()};
    }

    // Everything the peers said, for failure messages.
    std::string context() const {
        std::ostringstream out;
        out << "popup: " << (popup_ ? popup_->outcome() : "not started") << "; kwin: "
            << (kwin_ ? kwin_->describe() + " (" + kwin_->binary().string() + ")" : "not started") << "\n";
        out << "--- reports (arrival time, text)\n" << read_if_any(dir_ / "reports.txt");
        out << "--- qdbus6 calls (end time, status, arguments)\n" << read_if_any(dir_ / "calls.txt");
        out << "--- popup output\n" << read_if_any(dir_ / "popup.log");
        out << "--- kwin output\n" << (kwin_ ? kwin_->log() : std::string());
        return out.str();
    }

    TempDir dir_;
    std::optional<PrivateBus> bus_;
    std::optional<PythonService> reports_;
    std::unique_ptr<KWin> kwin_;
    std::unique_ptr<GroupProcess> popup_;
};

TEST_F(KWinPlacement, PutsThePopupsFrameAtTheCursorLessTheOffset) {
    install_qdbus6(true);
    launch_popup();
    wait_for_placement();
    auto [cursor, frame] = cursor_and_frame();
    ASSERT_TRUE(cursor) << context();
    // No input device: the cursor has stayed where KWin put it at start.
    EXPECT_EQ(cursor->x, 639);
    EXPECT_EQ(cursor->y, 399);
    // No output list on KWin 5.27: p - (24,12), not clamped to the screen.
    EXPECT_EQ(frame.x, cursor->x - 24) << context();
    EXPECT_EQ(frame.y, cursor->y - 12) << context();
    EXPECT_EQ(frame.x, 615);
    EXPECT_EQ(frame.y, 387);
    // The window kept its size.
    auto added = frame_of(reports_with("added").front().text, 1);
    ASSERT_TRUE(added);
    EXPECT_EQ(frame.width, added->width);
    EXPECT_EQ(frame.height, added->height);
    // KWin answered all six calls of the two runs.
    auto calls = timed_lines(dir_ / "calls.txt");
    EXPECT_EQ(calls.size(), 6u) << context();
    for (const auto& call : calls) EXPECT_EQ(call.text.substr(0, 2), "0 ") << call.text;
}

// The control: the same session with every qdbus6 call rejected leaves the
// window where KWin's own placement put it, which is not the cursor's spot.
TEST_F(KWinPlacement, RejectedCallsLeaveTheWindowWhereKWinPutIt) {
    install_qdbus6(false);
    launch_popup();
    wait_for_placement();
    auto [cursor, frame] = cursor_and_frame();
    ASSERT_TRUE(cursor) << context();
    auto added = frame_of(reports_with("added").front().text, 1);
    ASSERT_TRUE(added);
    EXPECT_EQ(frame.x, added->x) << context();
    EXPECT_EQ(frame.y, added->y) << context();
    EXPECT_FALSE(frame.x == cursor->x - 24 && frame.y == cursor->y - 12) << context();
    EXPECT_TRUE(reports_with("moved").empty()) << context();
}

}  // namespace
}  // namespace wendlow::test
