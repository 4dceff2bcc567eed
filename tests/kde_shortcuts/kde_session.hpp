// A KDE-like session for the daemon tests: a private bus with the fake
// kglobalaccel on it, a temporary home, and a folder for fake tools.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/dbus.hpp"
#include "support/run.hpp"

namespace wendlow::test {

class KdeSession {
public:
    // Starts the fake kglobalaccel with `config` (see fake_kglobalaccel.py).
    void start_kglobalaccel(const nlohmann::json& config = nlohmann::json::object()) {
        write_file(dir / "kglobalaccel.json", config.dump());
        service.emplace(bus, std::string(WENDLOW_TEST_DIR) + "/kde_shortcuts/fake_kglobalaccel.py",
                        std::vector<std::string>{(dir / "kglobalaccel.json").string(), log_path().string()},
                        "org.kde.kglobalaccel");
    }

    // Ends the fake and waits until the bus has seen it go.
    void stop_kglobalaccel() {
        service.reset();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (bus.name_has_owner("org.kde.kglobalaccel")) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("org.kde.kglobalaccel still has an owner");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::filesystem::path log_path() const { return dir / "calls.jsonl"; }

    // Every call the fake has received so far, in order.
    std::vector<nlohmann::json> calls(const std::string& method = "") const {
        std::vector<nlohmann::json> out;
        std::ifstream in(log_path());
        for (std::string line; std::getline(in, line);) {
            auto entry = nlohmann::json::parse(line);
            if (method.empty() || entry["method"] == method) out.push_back(entry);
        }
        return out;
    }

    // Puts an executable shell script `name` into the fake tools folder.
    void fake_tool(const std::string& name, const std::string& script) {
        std::filesystem::create_directories(tools());
        write_file(tools() / name, "#!/bin/sh\n" + script);
        ::chmod((tools() / name).c_str(), 0755);
    }
    std::filesystem::path tools() const { return dir / "bin"; }

    // The daemon's environment: this bus, a KDE desktop, a fresh home.
    RunOptions options() const {
        RunOptions opts;
        opts.env = bus.env();
        opts.env["XDG_CURRENT_DESKTOP"] = "KDE";
        opts.env["HOME"] = (dir / "home").string();
        opts.env["XDG_CONFIG_HOME"] = (dir / "home/.config").string();
        opts.timeout_seconds = 30;
        return opts;
    }

    TempDir dir;
    PrivateBus bus;
    std::optional<PythonService> service;
};

}  // namespace wendlow::test
