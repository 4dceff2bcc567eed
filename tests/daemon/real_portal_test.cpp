// `wendlow daemon` on the portal path against the real XDG desktop portal:
// the frontend (xdg-desktop-portal) with the KDE back-end
// (xdg-desktop-portal-kde) and kglobalaccel5 behind it, each started by the
// test on a private bus that activates nothing, with an X server of the
// test's own.
//
// What the peers need, as found on Debian 12 (frontend 1.16, back-end 5.27):
// - The back-end offers org.freedesktop.impl.portal.GlobalShortcuts only when
//   its own XDG_CURRENT_DESKTOP is KDE; otherwise the frontend's CreateSession
//   fails with response code 2. It is a Qt program: QT_QPA_PLATFORM=xcb on
//   the test's display.
// - The frontend reads the back-ends' .portal files from
//   XDG_DESKTOP_PORTAL_DIR: the test gives it a folder with only the
//   installed kde.portal, so no other installed back-end is considered, and
//   XDG_CURRENT_DESKTOP=KDE, which that file's UseIn= names. It reaches the
//   back-end by name, so the back-end owns its name before the frontend starts.
// - Neither the permission store nor the document portal (which would mount
//   a FUSE file system) is needed for GlobalShortcuts: the frontend starts
//   without them, and on this bus nothing can activate them.
// - The daemon itself runs with no XDG_CURRENT_DESKTOP, which selects the
//   portal path.
//
// Known peer behaviour of the 5.27 back-end: BindShortcuts answers code 0 and
// registers nothing with kglobalaccel (it asks the desktop to open the
// shortcut settings instead, through xdg-open, which the test stubs out); the
// shortcuts it does register come only from CreateSession's `shortcuts`
// option, which the daemon does not send. So no key press can be turned into
// an Activated here: the handshake, and that the daemon then listens, is what
// this test proves.
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <thread>

#include "support/peers.hpp"

namespace wendlow::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* INSTALLED_KDE_PORTAL = "/usr/share/xdg-desktop-portal/portals/kde.portal";

// Debian installs the back-end under the multiarch libexec folder
// (/usr/lib/x86_64-linux-gnu/libexec on amd64), other systems under /usr/libexec.
std::vector<std::string> back_end_candidates() {
    std::vector<std::string> out{"/usr/libexec/xdg-desktop-portal-kde"};
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib", ec))
        if (std::filesystem::exists(entry.path() / "libexec/xdg-desktop-portal-kde", ec))
            out.push_back((entry.path() / "libexec/xdg-desktop-portal-kde").string());
    return out;
}

class RealPortal : public ::testing::Test {
protected:
    void SetUp() override {
        if (desktop.x_failure()) WENDLOW_PEER_UNAVAILABLE(*desktop.x_failure());
        if (!std::filesystem::exists(INSTALLED_KDE_PORTAL))
            WENDLOW_PEER_UNAVAILABLE(std::string("the KDE back-end's ") + INSTALLED_KDE_PORTAL +
                                     " is not installed (package xdg-desktop-portal-kde)");
        auto portals = desktop.dir() / "portals";
        std::filesystem::create_directories(portals);
        std::filesystem::copy_file(INSTALLED_KDE_PORTAL, portals / "kde.portal");
        // What the back-end hands to xdg-open is recorded, never opened.
        desktop.stub_tool("xdg-open",
                          "printf '%s\\n' \"$*\" >> '" + (desktop.dir() / "xdg-open.log").string() + "'\n");

        auto kde = desktop.peer_env({{"XDG_CURRENT_DESKTOP", "KDE"}});
        auto why = desktop.start_peer("kglobalaccel5", {"/usr/bin/kglobalaccel5", "kglobalaccel5"}, {}, kde,
                                      "org.kde.kglobalaccel");
        if (why) WENDLOW_PEER_UNAVAILABLE(*why);
        why = desktop.start_peer("xdg-desktop-portal-kde", back_end_candidates(), {}, kde,
                                 "org.freedesktop.impl.portal.desktop.kde");
        if (why) WENDLOW_PEER_UNAVAILABLE(*why);
        if (auto why = start_frontend()) WENDLOW_PEER_UNAVAILABLE(*why);
    }

    std::optional<std::string> start_frontend() {
        auto frontend = desktop.peer_env({{"XDG_CURRENT_DESKTOP", "KDE"}});
        frontend["XDG_DESKTOP_PORTAL_DIR"] = (desktop.dir() / "portals").string();
        return desktop.start_peer("xdg-desktop-portal", {"/usr/libexec/xdg-desktop-portal"}, {"--verbose"},
                                  frontend, "org.freedesktop.portal.Desktop");
    }

    // The lines that a run which binds through the frontend prints.
    std::vector<std::string> progress() {
        return {
            "[daemon] using XDG GlobalShortcuts portal",
            "[daemon] connecting to GlobalShortcuts portal\u2026",
            "[daemon] portal ok (v" + std::to_string(frontend_version()) + "); creating session\u2026",
            "[daemon] session created; binding shortcuts\u2026",
            "wendlow daemon: shortcuts bound. Adjust keys in System Settings \u2192 Shortcuts. "
            "Listening\u2026",
        };
    }

    // Starts the daemon on the portal path.
    GroupProcess& start_daemon() {
        auto env = desktop.peer_env({{"XDG_CURRENT_DESKTOP", std::nullopt},
                                     {"WENDLOW_RECORD", (desktop.dir() / "launches").string()}});
        return desktop.start("daemon", {WENDLOW_RECORDING_BIN, "daemon"}, env);
    }

    // Waits until `daemon` has printed `count` lines, or ended; gives its lines.
    std::vector<std::string> wait_for_lines(const GroupProcess& daemon, size_t count) {
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (file_lines(daemon.log()).size() < count && !daemon.exited() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        return file_lines(daemon.log());
    }

    // Whether `daemon` is subscribed to Activated and holds a session at the frontend.
    void expect_listening(const GroupProcess& daemon) {
        auto name = connection_of_pid(desktop.bus(), daemon.pid());
        ASSERT_TRUE(name) << "the daemon holds no connection to the bus";
        bool subscribed = false;
        for (const auto& rule : match_rules_of(desktop.bus(), *name))
            subscribed |=
                rule.find("member='Activated'") != std::string::npos &&
                rule.find("interface='org.freedesktop.portal.GlobalShortcuts'") != std::string::npos;
        EXPECT_TRUE(subscribed) << "no match rule for Activated";
        std::string sender = name->substr(1);
        std::replace(sender.begin(), sender.end(), '.', '_');
        EXPECT_NE(frontend_nodes("/org/freedesktop/portal/desktop/session/" + sender).find("<node name=\""),
                  std::string::npos)
            << "the frontend holds no session of the daemon";
    }

    // The GlobalShortcuts version that the frontend reports.
    uint32_t frontend_version() {
        auto connection = sdbus::createSessionBusConnectionWithAddress(desktop.bus().address());
        auto portal = sdbus::createProxy(*connection, "org.freedesktop.portal.Desktop",
                                         "/org/freedesktop/portal/desktop");
        sdbus::Variant version =
            portal->getProperty("version").onInterface("org.freedesktop.portal.GlobalShortcuts");
        return version.get<uint32_t>();
    }

    // The child nodes of `path` at the frontend, from its introspection data.
    std::string frontend_nodes(const std::string& path) {
        auto connection = sdbus::createSessionBusConnectionWithAddress(desktop.bus().address());
        auto object = sdbus::createProxy(*connection, "org.freedesktop.portal.Desktop", path);
        std::string xml;
        object->callMethod("Introspect")
            .onInterface("org.freedesktop.DBus.Introspectable")
            .storeResultsTo(xml);
        return xml;
    }

    std::string peer_logs() {
        std::string out;
        for (const char* label : {"xdg-desktop-portal", "xdg-desktop-portal-kde", "kglobalaccel5"})
            out += std::string("--- ") + label + ":\n" + desktop.process(label).log_tail(30);
        return out;
    }

    PeerDesktop desktop;
};

TEST_F(RealPortal, BindsThroughTheFrontendAndTheKdeBackEndThenListensUntilTheBusGoes) {
    const auto expected = progress();
    auto& daemon = start_daemon();
    ASSERT_EQ(wait_for_lines(daemon, expected.size()), expected) << daemon.log_tail() << peer_logs();

    // Still listening afterwards: the daemon runs on, says nothing more, is
    // subscribed to the portal's Activated signal, and its session is open at
    // the frontend.
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(daemon.exit_status()) << daemon.log_tail();
    EXPECT_EQ(file_lines(daemon.log()), expected);
    expect_listening(daemon);

    // The bus goes: the stream of activations ends, and the daemon exits 0
    // without a further line.
    desktop.stop_bus();
    EXPECT_EQ(daemon.wait_exit(60s), 0) << daemon.log_tail();
    EXPECT_EQ(file_lines(daemon.log()), expected);
    EXPECT_TRUE(file_lines(desktop.dir() / "launches").empty());
}

// The frontend ends and starts again: its sessions went with the old process,
// so the daemon binds again through the new one, printing the back-end's
// progress lines (all but the line of the back-end choice) once more, and
// listens on.
TEST_F(RealPortal, BindsAgainWhenTheFrontendRestarts) {
    auto expected = progress();
    auto& daemon = start_daemon();
    ASSERT_EQ(wait_for_lines(daemon, expected.size()), expected) << daemon.log_tail() << peer_logs();

    desktop.stop_peer("xdg-desktop-portal", "org.freedesktop.portal.Desktop");
    ASSERT_EQ(start_frontend(), std::nullopt);
    auto again = progress();
    expected.insert(expected.end(), again.begin() + 1, again.end());
    ASSERT_EQ(wait_for_lines(daemon, expected.size()), expected) << daemon.log_tail() << peer_logs();

    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(daemon.exit_status()) << daemon.log_tail();
    EXPECT_EQ(file_lines(daemon.log()), expected);
    expect_listening(daemon);
}

}  // namespace
}  // namespace wendlow::test
