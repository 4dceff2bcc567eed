// The private buses of the tests: nothing installed on the machine can be
// activated on them, a service folder of the test's own can, and what a bus
// has started ends with it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "support/dbus.hpp"
#include "support/processes.hpp"
#include "support/run.hpp"

namespace wendlow::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The session services installed in the folders a stock session bus reads.
std::set<std::string> installed_session_services() {
    std::vector<fs::path> roots;
    const char* home = std::getenv("HOME");
    const char* data_home = std::getenv("XDG_DATA_HOME");
    if (data_home && *data_home)
        roots.emplace_back(data_home);
    else if (home && *home)
        roots.push_back(fs::path(home) / ".local/share");
    const char* data_dirs = std::getenv("XDG_DATA_DIRS");
    std::string dirs = data_dirs && *data_dirs ? data_dirs : "/usr/local/share:/usr/share";
    for (size_t start = 0; start <= dirs.size();) {
        size_t colon = dirs.find(':', start);
        if (colon == std::string::npos) colon = dirs.size();
        if (colon > start) roots.emplace_back(dirs.substr(start, colon - start));
        start = colon + 1;
    }
    std::set<std::string> names;
    for (const auto& root : roots) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(root / "dbus-1/services", ec)) {
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);)
                if (line.starts_with("Name=")) names.insert(line.substr(5));
        }
    }
    return names;
}

class Bus {
public:
    explicit Bus(const PrivateBus& bus)
        : connection_(sdbus::createSessionBusConnectionWithAddress(bus.address())),
          proxy_(sdbus::createProxy(*connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus")) {}

    std::vector<std::string> activatable() {
        std::vector<std::string> names;
        proxy_->callMethod("ListActivatableNames").onInterface("org.freedesktop.DBus").storeResultsTo(names);
        return names;
    }
    // The error name of StartServiceByName(name), "" when it succeeds.
    std::string start(const std::string& name) {
        try {
            uint32_t reply = 0;
            proxy_->callMethod("StartServiceByName")
                .onInterface("org.freedesktop.DBus")
                .withArguments(name, uint32_t{0})
                .storeResultsTo(reply);
            return "";
        } catch (const sdbus::Error& e) {
            return e.getName();
        }
    }
    // The error name of a call to `name` (which asks the bus to activate it), "" when it succeeds.
    std::string ping(const std::string& name) {
        try {
            auto peer = sdbus::createProxy(*connection_, name, "/");
            peer->callMethod("Ping").onInterface("org.freedesktop.DBus.Peer");
            return "";
        } catch (const sdbus::Error& e) {
            return e.getName();
        }
    }

private:
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IProxy> proxy_;
};

TEST(PrivateBus, ActivatesNothingThatIsInstalled) {
    auto installed = installed_session_services();
    PrivateBus bus;
    Bus client(bus);
    EXPECT_THAT(client.activatable(), testing::ElementsAre("org.freedesktop.DBus"));
    // The portal is installed as an activatable service on a desktop that has
    // one (and started the KDE back-end and more when a bus activated it).
    installed.insert("org.freedesktop.portal.Desktop");
    for (const auto& name : installed) {
        EXPECT_EQ(client.start(name), "org.freedesktop.DBus.Error.ServiceUnknown") << name;
        EXPECT_EQ(client.ping(name), "org.freedesktop.DBus.Error.ServiceUnknown") << name;
    }
    EXPECT_THAT(descendants(bus.pid()), testing::IsEmpty());
    EXPECT_THAT(processes_with_environment("DBUS_STARTER_ADDRESS=" + bus.address()), testing::IsEmpty());
}

TEST(PrivateBus, ActivatesFromTheTestsServiceFolderAndEndsWhatItStarted) {
    TempDir dir;
    write_file(dir / "service.py",
               "import dbus, dbus.mainloop.glib\n"
               "from gi.repository import GLib\n"
               "dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)\n"
               "bus = dbus.SessionBus()\n"
               "bus.set_exit_on_disconnect(False)\n"  // outlives the bus unless it is ended
               "bus.request_name('org.wendlow.test.Activated')\n"
               "GLib.MainLoop().run()\n");
    write_file(dir / "services/org.wendlow.test.Activated.service",
               "[D-BUS Service]\nName=org.wendlow.test.Activated\nExec=" + std::string(SYSTEM_PYTHON) + " " +
                   (dir / "service.py").string() + "\n");
    PrivateBus bus(dir / "services");
    Bus client(bus);
    EXPECT_THAT(client.activatable(),
                testing::UnorderedElementsAre("org.freedesktop.DBus", "org.wendlow.test.Activated"));
    ASSERT_EQ(client.start("org.wendlow.test.Activated"), "");
    EXPECT_TRUE(bus.name_has_owner("org.wendlow.test.Activated"));
    // Started by a helper of the bus that then ends: not a child of the bus.
    auto started = processes_with_environment("DBUS_STARTER_ADDRESS=" + bus.address());
    ASSERT_EQ(started.size(), 1u);
    EXPECT_THAT(started[0].command, testing::HasSubstr("service.py"));

    bus.stop();
    EXPECT_NE(::kill(started[0].pid, 0), 0) << "the activated service outlived its bus";
}

}  // namespace
}  // namespace wendlow::test
