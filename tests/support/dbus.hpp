// Test helpers for D-Bus: a private session bus per test or fixture, and fake
// services written in python3-dbus running on it.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace wendlow::test {

// The interpreter that has python3-dbus and python3-gi; `python3` on PATH may
// be another one.
inline constexpr const char* SYSTEM_PYTHON = "/usr/bin/python3";

// The configuration of every private test bus (support/bus.conf): a session
// bus that activates services only from `service_dir` when one is given, never
// from the machine's service folders, so nothing installed is started by a test.
std::string private_bus_config(const std::optional<std::filesystem::path>& service_dir = std::nullopt);

// A private `dbus-daemon` with the configuration above, started by the
// constructor (throws when it cannot be) and stopped at destruction.
class PrivateBus {
public:
    explicit PrivateBus(const std::optional<std::filesystem::path>& service_dir = std::nullopt);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // The bus address, as DBUS_SESSION_BUS_ADDRESS takes it.
    const std::string& address() const { return address_; }
    // DBUS_SESSION_BUS_ADDRESS set to this bus, for RunOptions::env.
    std::map<std::string, std::optional<std::string>> env() const;
    // Whether some connection owns `name` on this bus right now.
    bool name_has_owner(const std::string& name) const;
    pid_t pid() const { return pid_; }
    // Stops the bus now (the destructor then does nothing).
    void stop();

private:
    pid_t pid_ = -1;
    std::string address_;
    std::filesystem::path config_dir_;
};

// A python script started with SYSTEM_PYTHON on `bus` (DBUS_SESSION_BUS_ADDRESS
// set, standard error inherited). The constructor returns once `bus_name` is
// owned and throws when the script exits first or the time runs out; the
// destructor stops the script.
class PythonService {
public:
    PythonService(const PrivateBus& bus, const std::filesystem::path& script,
                  const std::vector<std::string>& args, const std::string& bus_name,
                  std::chrono::milliseconds timeout = std::chrono::seconds(15));
    ~PythonService();
    PythonService(const PythonService&) = delete;
    PythonService& operator=(const PythonService&) = delete;

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// This process's environment with `changes` applied (nullopt removes a
// variable), as "NAME=value" entries.
std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes);

// Starts `argv` in the background with `env` on top of this process's
// environment; standard input is /dev/null, standard output and error go to
// `output` (appended) when it is given, else they are inherited. Throws when
// the program cannot be started.
pid_t spawn_background(const std::vector<std::string>& argv,
                       const std::map<std::string, std::optional<std::string>>& env,
                       const std::optional<std::filesystem::path>& output = std::nullopt);
// Sends SIGTERM (SIGKILL after a grace period) and reaps `pid`.
void stop_process(pid_t pid);

}  // namespace wendlow::test
