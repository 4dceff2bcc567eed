// `wendlow daemon` under KDE against the real kglobalaccel5: the daemon (the
// recording stand-in, which runs the real daemon but only records the
// instances it launches) registers its three shortcuts with the real service,
// and real key presses typed into an X server of the test's own reach the
// service's key grabs and come back to the daemon as globalShortcutPressed.
//
// Each test has its own Xvfb (started with -displayfd, without -noreset): on
// a -noreset server that earlier clients had used, such as the suite's shared
// one, real presses reached no kglobalaccel5 grab. kglobalaccel5 runs with
// QT_QPA_PLATFORM=xcb on that display, a private bus that activates nothing,
// and a fresh HOME/XDG_CONFIG_HOME, so it reads no kglobalshortcutsrc and
// every key is free.
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <thread>

#include "kde_shortcuts/kde.hpp"
#include "support/peers.hpp"
#include "support/processes.hpp"

namespace wendlow::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* COMPONENT_PATH = "/component/io_github_wendlow_Wendlow";

// The keys the daemon asks for first (Qt key codes: Meta 0x10000000 | the letter).
struct Granted {
    const char* id;
    const char* label;
    int32_t key;
    const char* xdotool_key;
    const char* action;
};
constexpr Granted FIRST_KEYS[] = {
    {"translate_selection", "Meta+E", 0x10000045, "super+e", "selection"},
    {"translate_ocr", "Meta+R", 0x10000052, "super+r", "ocr"},
    {"translate_popup", "Meta+T", 0x10000054, "super+t", "popup"},
};

// One entry of kglobalaccel's a(ssssssaiai): action id, action name,
// component id, component name, context id, context name, keys, default keys.
using ShortcutInfo = sdbus::Struct<std::string, std::string, std::string, std::string, std::string,
                                   std::string, std::vector<int32_t>, std::vector<int32_t>>;

class RealKGlobalAccel : public ::testing::Test {
protected:
    void SetUp() override {
        if (desktop.x_failure()) WENDLOW_PEER_UNAVAILABLE(*desktop.x_failure());
        if (!find_program({"xdotool"}))
            WENDLOW_PEER_UNAVAILABLE("xdotool is not installed (package xdotool)");
        if (auto why = start_kglobalaccel()) WENDLOW_PEER_UNAVAILABLE(*why);
    }

    std::optional<std::string> start_kglobalaccel() {
        return desktop.start_peer("kglobalaccel5", {"/usr/bin/kglobalaccel5", "kglobalaccel5"}, {},
                                  desktop.peer_env({{"XDG_CURRENT_DESKTOP", "KDE"}}), "org.kde.kglobalaccel");
    }

    // Starts the daemon and waits for its "listening" line.
    void start_daemon() {
        auto env = desktop.peer_env({{"XDG_CURRENT_DESKTOP", "KDE"}, {"WENDLOW_RECORD", record().string()}});
        daemon = &desktop.start("daemon", {WENDLOW_RECORDING_BIN, "daemon"}, env);
        ASSERT_TRUE(wait_for_line("[kde] listening for global shortcut presses\u2026"))
            << "status " << (daemon->exit_status() ? std::to_string(*daemon->exit_status()) : "running")
            << "\n"
            << daemon->log_tail();
    }

    // Waits until the daemon's bus monitor watches: the monitor joins the bus
    // some time after the listening line. Then clears the record.
    void warm_up() {
        // Until a first launch shows that it watches, let the service itself
        // report presses (its invokeShortcut emits globalShortcutPressed as a key
        // press would); no real key press is spent or repeated for this.
        auto component = kglobalaccel(COMPONENT_PATH);
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (launches().empty() && std::chrono::steady_clock::now() < deadline) {
            component->callMethod("invokeShortcut")
                .onInterface("org.kde.kglobalaccel.Component")
                .withArguments(std::string("translate_popup"));
            wait_for_launches(1, 200ms);
        }
        ASSERT_FALSE(launches().empty()) << daemon->log_tail();
        // Warm-up presses still on their way land before the real ones start.
        size_t settled = 0;
        auto stable_since = std::chrono::steady_clock::now();
        for (deadline = std::chrono::steady_clock::now() + 30s;
             std::chrono::steady_clock::now() < deadline;) {
            size_t pressed = 0;
            for (const auto& l : daemon_lines())
                pressed += l == "[kde] pressed translate_popup -> spawning popup";
            size_t launched = launches().size();
            if (pressed != launched || launched != settled) {
                settled = launched;
                stable_since = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - stable_since > 1s) {
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        for (const auto& l : launches()) ASSERT_EQ(l, "popup");
        std::filesystem::remove(record());
    }

    // Types one real key press into the X server and waits for its launch.
    void press(const Granted& key, size_t launches_before) {
        auto typed = desktop.tool({"xdotool", "key", key.xdotool_key});
        ASSERT_EQ(typed.status, 0) << typed.err;
        ASSERT_TRUE(wait_for_launches(launches_before + 1))
            << key.xdotool_key << " launched nothing; daemon:\n"
            << daemon->log_tail() << "kglobalaccel5:\n"
            << desktop.process("kglobalaccel5").log_tail();
    }

    std::filesystem::path record() const { return desktop.dir() / "launches"; }

    // The action word of every launched instance, in the order of the record.
    std::vector<std::string> launches() const { return recorded_launches(record()); }
    bool wait_for_launches(size_t n, std::chrono::milliseconds limit = 30s) const {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (launches().size() < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    std::vector<std::string> daemon_lines() const { return file_lines(daemon->log()); }
    bool wait_for_line(const std::string& line, std::chrono::milliseconds limit = 60s) const {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto lines = daemon_lines();
            if (std::find(lines.begin(), lines.end(), line) != lines.end()) return true;
            if (daemon->exit_status() || std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
    }

    std::unique_ptr<sdbus::IProxy> kglobalaccel(const std::string& path) {
        if (!connection) connection = sdbus::createSessionBusConnectionWithAddress(desktop.bus().address());
        return sdbus::createProxy(*connection, "org.kde.kglobalaccel", path);
    }

    PeerDesktop desktop;
    GroupProcess* daemon = nullptr;
    std::unique_ptr<sdbus::IConnection> connection;
};

TEST_F(RealKGlobalAccel, RegistersTheThreeShortcutsWithTheirFirstKeys) {
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    EXPECT_EQ(daemon_lines(), (std::vector<std::string>{
                                  "[daemon] KDE detected \u2014 using native KGlobalAccel shortcuts",
                                  "[kde] translate_selection -> Meta+E",
                                  "[kde] translate_ocr -> Meta+R",
                                  "[kde] translate_popup -> Meta+T",
                                  "[kde] listening for global shortcut presses\u2026",
                              }));

    // The service's own view: each first key belongs to our component's shortcut.
    auto service = kglobalaccel("/kglobalaccel");
    for (const auto& g : FIRST_KEYS) {
        std::vector<ShortcutInfo> infos;
        service->callMethod("getGlobalShortcutsByKey")
            .onInterface("org.kde.KGlobalAccel")
            .withArguments(g.key)
            .storeResultsTo(infos);
        ASSERT_EQ(infos.size(), 1u) << g.label;
        EXPECT_EQ(infos[0].get<0>(), g.id);
        EXPECT_EQ(infos[0].get<2>(), std::string(kde::APP_ID));
        EXPECT_EQ(infos[0].get<3>(), "Wendlow");
        EXPECT_EQ(infos[0].get<6>(), std::vector<int32_t>{g.key}) << g.label;
    }
    // The component holds exactly these three, each with its description.
    std::vector<ShortcutInfo> all;
    kglobalaccel(COMPONENT_PATH)
        ->callMethod("allShortcutInfos")
        .onInterface("org.kde.kglobalaccel.Component")
        .storeResultsTo(all);
    std::map<std::string, std::pair<std::string, std::vector<int32_t>>> got;
    for (const auto& info : all) got[info.get<0>()] = {info.get<1>(), info.get<6>()};
    EXPECT_EQ(got, (std::map<std::string, std::pair<std::string, std::vector<int32_t>>>{
                       {"translate_selection", {"Translate the selected text", {0x10000045}}},
                       {"translate_ocr", {"Capture a screen region, OCR and translate", {0x10000052}}},
                       {"translate_popup", {"Open the translate popup", {0x10000054}}},
                   }));
}

TEST_F(RealKGlobalAccel, RealKeyPressesLaunchTheirActionsUntilTheBusGoes) {
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    ASSERT_NO_FATAL_FAILURE(warm_up());
    const size_t warm_up_lines = daemon_lines().size();

    // One real key press per shortcut, typed into the X server; each must
    // arrive: nothing is pressed twice.
    std::vector<std::string> expected_lines;
    std::vector<std::string> expected_launches;
    for (const auto& g : FIRST_KEYS) {
        ASSERT_NO_FATAL_FAILURE(press(g, expected_launches.size()));
        expected_launches.push_back(g.action);
        expected_lines.push_back(std::string("[kde] pressed ") + g.id + " -> spawning " + g.action);
    }
    EXPECT_EQ(launches(), expected_launches);
    auto lines = daemon_lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(warm_up_lines), lines.end()),
              expected_lines);

    // The bus goes: busctl's monitor ends, and with it the daemon, status 1.
    connection.reset();
    desktop.stop_bus();
    EXPECT_EQ(daemon->wait_exit(60s), 1) << daemon->log_tail();
    lines = daemon_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Error: busctl monitor exited; restarting daemon") << daemon->log_tail();
}

// kglobalaccel5 ends and a new one starts, as when it crashes or the session
// restarts it. The new one loads our shortcuts from its file as not present:
// only the daemon's new registration makes it grab their keys, and the
// listener that has run all along hears its presses.
TEST_F(RealKGlobalAccel, RegistersAgainWhenTheServiceRestartsAndRealPressesLaunchAgain) {
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    ASSERT_NO_FATAL_FAILURE(warm_up());
    const size_t warm_up_lines = daemon_lines().size();
    const auto& selection = FIRST_KEYS[0];
    ASSERT_NO_FATAL_FAILURE(press(selection, 0));

    // The old instance is gone, its key grabs with it, before the new one
    // starts: of two instances on one X server only the first one's grab
    // would get the press.
    connection.reset();
    desktop.stop_peer("kglobalaccel5", "org.kde.kglobalaccel");
    ASSERT_EQ(start_kglobalaccel(), std::nullopt);
    const std::vector<std::string> registration = {
        "[kde] translate_selection -> Meta+E",
        "[kde] translate_ocr -> Meta+R",
        "[kde] translate_popup -> Meta+T",
    };
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (daemon_lines().size() < warm_up_lines + 1 + registration.size() && !daemon->exited() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_NO_FATAL_FAILURE(press(selection, 1));
    ASSERT_NO_FATAL_FAILURE(press(FIRST_KEYS[1], 2));

    auto lines = daemon_lines();
    std::vector<std::string> expected{"[kde] pressed translate_selection -> spawning selection"};
    expected.insert(expected.end(), registration.begin(), registration.end());
    expected.push_back("[kde] pressed translate_selection -> spawning selection");
    expected.push_back("[kde] pressed translate_ocr -> spawning ocr");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(warm_up_lines), lines.end()),
              expected);
    EXPECT_EQ(launches(), (std::vector<std::string>{"selection", "selection", "ocr"}));
    // The registration lines of the start, once, before the warm-up.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 4), registration);

    // The daemon runs on, and every instance it launched has been reaped.
    EXPECT_FALSE(daemon->exited()) << daemon->log_tail();
    deadline = std::chrono::steady_clock::now() + 30s;
    auto unreaped = [&] {
        size_t n = 0;
        for (const auto& p : children(daemon->pid())) n += p.state == 'Z' || !p.command.starts_with("busctl");
        return n;
    };
    while (unreaped() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(unreaped(), 0u);
}

}  // namespace
}  // namespace wendlow::test
