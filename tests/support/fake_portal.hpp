// Test helpers for the portal back-end: the fake GlobalShortcuts portal
// (fake_portal.py) on a private bus, driven and inspected from C++.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/dbus.hpp"
#include "support/run.hpp"

namespace wendlow::test {

// The fake portal owning org.freedesktop.portal.Desktop on `bus`, started with
// the script options `args` (see fake_portal.py); it records every call it
// receives in a file of its own temporary folder.
class FakePortal {
public:
    // Returns once this fake owns the name; with "--replace" in `args` it
    // takes the name over from the fake that owns it, which runs on without.
    FakePortal(const PrivateBus& bus, const std::vector<std::string>& args = {});
    // The fake portal as a service that `bus` starts on the first call to its
    // name: its service file is written into `service_dir`, a folder that
    // `bus` activates from, and nothing owns the name until then. A started
    // portal is ended at destruction, while the bus still runs.
    static std::unique_ptr<FakePortal> on_demand(const PrivateBus& bus,
                                                 const std::filesystem::path& service_dir,
                                                 const std::vector<std::string>& args = {});
    ~FakePortal();
    FakePortal(const FakePortal&) = delete;
    FakePortal& operator=(const FakePortal&) = delete;

    // Emits Activated(session, id, timestamp, {}) from the portal.
    void activate(const std::string& id) const;
    // Emits Activated naming another session handle.
    void activate_in_session(const std::string& session, const std::string& id) const;
    // Emits an Activated whose body is only the id.
    void activate_malformed(const std::string& id) const;
    // Emits a well-formed Activated from a connection that is not the portal.
    void activate_from_stranger(const std::string& id) const;
    // Sends a well-formed Activated from the portal's connection to the
    // caller of the last CreateSession alone, as xdg-desktop-portal does.
    void activate_unicast(const std::string& id) const;

    // Waits until some connection on the bus subscribes to the portal's
    // Activated signal (false when the time runs out).
    bool wait_for_activated_subscriber(std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;

    // The calls received so far, in order: {"method": …, "sender": …, "args": […], …}.
    std::vector<nlohmann::json> calls() const;
    // The received calls of one method.
    std::vector<nlohmann::json> calls_of(const std::string& method) const;

private:
    struct NotStarted {};
    FakePortal(NotStarted, const PrivateBus& bus);
    std::vector<std::string> script_args(const std::vector<std::string>& args) const;
    void control(const std::string& method, const std::vector<std::string>& args) const;

    std::string address_;
    // The unique name of the portal's connection (the one that owns or
    // owned the name), found when it owns the name or on the first control
    // call; the control calls go there.
    mutable std::string control_name_;
    bool on_demand_ = false;
    TempDir dir_;
    std::filesystem::path record_;
    std::unique_ptr<PythonService> service_;
};

// A connection of its own on the bus that owns no name, sending signals as
// any client of the bus can: broadcast, or unicast to one destination. Each
// send returns once the bus has passed the signal on.
class BusStranger {
public:
    explicit BusStranger(const PrivateBus& bus);
    ~BusStranger();
    BusStranger(const BusStranger&) = delete;
    BusStranger& operator=(const BusStranger&) = delete;

    std::string unique_name() const;
    // Activated(session, id, 1, {}) on the portal's path and interface, to
    // `destination` (empty: broadcast).
    void send_activated(const std::string& destination, const std::string& session,
                        const std::string& id) const;
    // Response(code, {}) of org.freedesktop.portal.Request on `path`, to
    // `destination` (empty: broadcast).
    void send_response(const std::string& destination, const std::string& path, uint32_t code) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Writes an executable shell script at `path` that stands in for a launched
// program instance: it appends "start <n>|<arguments>" to `record`, sleeps for
// WENDLOW_RECORDER_SLEEP seconds when that is set, then appends
// "end <arguments>" and exits 0.
void write_recorder(const std::filesystem::path& path, const std::filesystem::path& record);

// The lines of a file (none when it is missing).
std::vector<std::string> read_lines(const std::filesystem::path& path);

}  // namespace wendlow::test
