// The real KWin for tests: `kwin_wayland --virtual` on a private bus with a
// private runtime folder, its scripting interface, and programs started in a
// process group of their own so that nothing they start outlives the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/dbus.hpp"
#include "support/peers.hpp"

namespace wendlow::test {

// The content of a file, or as much of it as could be read; never throws
// (a /proc file of a process that ends while it is read gives what was read).
std::string read_if_any(const std::filesystem::path& path);

// The pids of the live processes (zombies left out) whose command line or
// environment contains `marker`, this process excepted.
std::vector<pid_t> processes_mentioning(const std::string& marker);

// `kwin_wayland --virtual --socket NAME --width W --height H --no-lockscreen`
// on `bus`, with HOME, the XDG folders and a private XDG_RUNTIME_DIR (0700)
// inside `dir`, no DISPLAY, no WAYLAND_DISPLAY and no QT_QPA_PLATFORM. KWin
// starts no Xwayland without `--xwayland`. Stopped at destruction.
class KWin {
public:
    static constexpr const char* SOCKET = "wendlow-kwin";

    // The running KWin once its scripting interface answers, or the reason
    // why KWin cannot start on this machine: kwin_wayland is not installed,
    // or both it and a copy of it exit (or cannot be executed) at once. A
    // KWin that stays up without answering within `timeout` throws.
    static std::variant<std::unique_ptr<KWin>, std::string> start(
        const PrivateBus& bus, const std::filesystem::path& dir, int width = 1280, int height = 800,
        std::chrono::seconds timeout = std::chrono::seconds(60));
    ~KWin();

    // What a native Wayland client of this KWin needs: WAYLAND_DISPLAY,
    // XDG_RUNTIME_DIR and the bus; DISPLAY removed.
    std::map<std::string, std::optional<std::string>> client_env() const;
    const std::filesystem::path& runtime_dir() const { return runtime_dir_; }
    // The binary that runs: kwin_wayland itself or the copy.
    const std::filesystem::path& binary() const { return binary_; }
    // What KWin printed so far.
    std::string log() const;
    bool running() const { return process_ && !process_->exited(); }
    std::string describe() const { return process_ ? process_->outcome() : "not started"; }
    void stop();

    // org.kde.kwin.Scripting: loadScript(path, name) (the script's id), and start.
    int load_script(const std::filesystem::path& path, const std::string& name) const;
    void start_scripts() const;

private:
    KWin() = default;
    std::string bus_address_;
    std::filesystem::path runtime_dir_;
    std::filesystem::path log_;
    std::filesystem::path binary_;
    std::unique_ptr<GroupProcess> process_;
};

}  // namespace wendlow::test
