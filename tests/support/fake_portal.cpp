#include "support/fake_portal.hpp"

#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>

#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

namespace wendlow::test {

namespace {

constexpr const char* CONTROL_PATH = "/org/wendlow/test";
constexpr const char* CONTROL_INTERFACE = "org.wendlow.test.PortalControl";

}  // namespace

FakePortal::FakePortal(NotStarted, const PrivateBus& bus)
    : address_(bus.address()), record_(dir_ / "calls.jsonl") {}

FakePortal::FakePortal(const PrivateBus& bus, const std::vector<std::string>& args)
    : FakePortal(NotStarted{}, bus) {
    service_ = std::make_unique<PythonService>(
        bus, std::filesystem::path(WENDLOW_TEST_DIR) / "support/fake_portal.py", script_args(args),
        "org.freedesktop.portal.Desktop");
    // The name may still be another fake's: wait until this one owns it.
    auto connection = sdbus::createSessionBusConnectionWithAddress(address_);
    auto driver = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
        try {
            std::string owner;
            driver->callMethod("GetNameOwner")
                .onInterface("org.freedesktop.DBus")
                .withArguments(std::string("org.freedesktop.portal.Desktop"))
                .storeResultsTo(owner);
            uint32_t pid = 0;
            driver->callMethod("GetConnectionUnixProcessID")
                .onInterface("org.freedesktop.DBus")
                .withArguments(owner)
                .storeResultsTo(pid);
            if (static_cast<pid_t>(pid) == service_->pid()) {
                control_name_ = owner;
                return;
            }
        } catch (const sdbus::Error&) {
            // Between two owners.
        }
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the fake portal did not take over org.freedesktop.portal.Desktop");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::unique_ptr<FakePortal> FakePortal::on_demand(const PrivateBus& bus,
                                                  const std::filesystem::path& service_dir,
                                                  const std::vector<std::string>& args) {
    std::unique_ptr<FakePortal> portal(new FakePortal(NotStarted{}, bus));
    portal->on_demand_ = true;
    std::string exec = fmt::format("{} {}/support/fake_portal.py", SYSTEM_PYTHON, WENDLOW_TEST_DIR);
    for (const auto& a : portal->script_args(args)) exec += " " + a;
    write_file(service_dir / "org.freedesktop.portal.Desktop.service",
               "[D-BUS Service]\nName=org.freedesktop.portal.Desktop\nExec=" + exec + "\n");
    return portal;
}

FakePortal::~FakePortal() {
    if (!on_demand_) return;
    // The bus's child: asked to quit, then given the time to leave the bus.
    try {
        control("Quit", {});
        auto connection = sdbus::createSessionBusConnectionWithAddress(address_);
        auto proxy = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        for (bool owned = true; owned && std::chrono::steady_clock::now() < deadline;) {
            proxy->callMethod("NameHasOwner")
                .onInterface("org.freedesktop.DBus")
                .withArguments(control_name_)
                .storeResultsTo(owned);
            if (owned) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    } catch (const sdbus::Error&) {
        // Never started, or the bus is gone (and the portal with it).
    }
}

std::vector<std::string> FakePortal::script_args(const std::vector<std::string>& args) const {
    std::vector<std::string> all{"--record", record_.string()};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

void FakePortal::control(const std::string& method, const std::vector<std::string>& args) const {
    auto connection = sdbus::createSessionBusConnectionWithAddress(address_);
    // The control calls go to the portal's connection by its unique name,
    // so that they still reach it once another fake has taken the name over.
    if (control_name_.empty()) {
        auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        bus->callMethod("GetNameOwner")
            .onInterface("org.freedesktop.DBus")
            .withArguments(std::string("org.freedesktop.portal.Desktop"))
            .storeResultsTo(control_name_);
    }
    auto proxy = sdbus::createProxy(*connection, control_name_, CONTROL_PATH);
    auto call = proxy->createMethodCall(CONTROL_INTERFACE, method);
    if (method == "ActivateInSession") {
        call << sdbus::ObjectPath(args.at(0)) << args.at(1);
    } else {
        for (const auto& a : args) call << a;
    }
    proxy->callMethod(call);
}

void FakePortal::activate(const std::string& id) const {
    control("Activate", {id});
}
void FakePortal::activate_in_session(const std::string& session, const std::string& id) const {
    control("ActivateInSession", {session, id});
}
void FakePortal::activate_malformed(const std::string& id) const {
    control("ActivateMalformed", {id});
}
void FakePortal::activate_from_stranger(const std::string& id) const {
    control("ActivateFromStranger", {id});
}

void FakePortal::activate_unicast(const std::string& id) const {
    control("ActivateUnicast", {id});
}

struct BusStranger::Impl {
    std::unique_ptr<sdbus::IConnection> connection;

    void send(sdbus::Signal& signal, const std::string& destination) const {
        if (!destination.empty()) signal.setDestination(destination);
        signal.send();
        // The bus handles one connection's messages in order: once it has
        // answered this call, it has passed the signal on.
        auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        std::string id;
        bus->callMethod("GetId").onInterface("org.freedesktop.DBus").storeResultsTo(id);
    }
};

BusStranger::BusStranger(const PrivateBus& bus) : impl_(std::make_unique<Impl>()) {
    impl_->connection = sdbus::createSessionBusConnectionWithAddress(bus.address());
}
BusStranger::~BusStranger() = default;

std::string BusStranger::unique_name() const {
    return impl_->connection->getUniqueName();
}

void BusStranger::send_activated(const std::string& destination, const std::string& session,
                                 const std::string& id) const {
    auto object = sdbus::createObject(*impl_->connection, "/org/freedesktop/portal/desktop");
    auto signal = object->createSignal("org.freedesktop.portal.GlobalShortcuts", "Activated");
    signal << sdbus::ObjectPath(session) << id << uint64_t{1} << std::map<std::string, sdbus::Variant>{};
    impl_->send(signal, destination);
}

void BusStranger::send_response(const std::string& destination, const std::string& path,
                                uint32_t code) const {
    auto object = sdbus::createObject(*impl_->connection, path);
    auto signal = object->createSignal("org.freedesktop.portal.Request", "Response");
    signal << code << std::map<std::string, sdbus::Variant>{};
    impl_->send(signal, destination);
}

bool FakePortal::wait_for_activated_subscriber(std::chrono::milliseconds timeout) const {
    auto connection = sdbus::createSessionBusConnectionWithAddress(address_);
    auto proxy = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // dbus-daemon's statistics interface lists every connection's match rules.
        std::map<std::string, std::vector<std::string>> rules;
        proxy->callMethod("GetAllMatchRules")
            .onInterface("org.freedesktop.DBus.Debug.Stats")
            .storeResultsTo(rules);
        for (const auto& [name, list] : rules)
            for (const auto& rule : list)
                if (rule.find("member='Activated'") != std::string::npos &&
                    rule.find("interface='org.freedesktop.portal.GlobalShortcuts'") != std::string::npos)
                    return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::vector<nlohmann::json> FakePortal::calls() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}

std::vector<nlohmann::json> FakePortal::calls_of(const std::string& method) const {
    std::vector<nlohmann::json> out;
    for (auto& c : calls())
        if (c.value("method", "") == method) out.push_back(c);
    return out;
}

void write_recorder(const std::filesystem::path& path, const std::filesystem::path& record) {
    write_file(path, fmt::format(
                         "#!/bin/sh\n"
                         "printf 'start %s|%s\\n' \"$#\" \"$*\" >> '{0}'\n"
                         "if [ -n \"$WENDLOW_RECORDER_SLEEP\" ]; then sleep \"$WENDLOW_RECORDER_SLEEP\"; fi\n"
                         "printf 'end %s\\n' \"$*\" >> '{0}'\n",
                         record.string()));
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

std::vector<std::string> read_lines(const std::filesystem::path& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace wendlow::test
