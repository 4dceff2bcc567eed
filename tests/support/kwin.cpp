/*
 * Starts a virtual kwin_wayland for tests on a private bus and drives its scripting interface over
 * that bus. start looks for the binary on PATH and then /usr/bin, gives it a private home and
 * runtime folder, and polls until it answers on the bus and its Wayland socket exists. If the
 * installed binary fails to start or exits at once, start tries again with a copy. client_env
 * gives the variables a client needs to reach this compositor. Separately, processes_mentioning
 * finds live processes by a marker in their command line or environment.
 */
#include "support/kwin.hpp"

#include "support/processes.hpp"

#include <fcntl.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace wendlow::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string tail(const std::string& text, size_t lines = 40) {
    size_t pos = text.size();
    for (size_t n = 0; n <= lines && pos > 0; ++n) {
        pos = text.rfind('\n', pos - 1);
        if (pos == std::string::npos) return text;
    }
    return text.substr(pos + 1);
}

// Searches the PATH entries in order, with /usr/bin added last, and skips empty entries. It only
// checks that the file is a regular file, not that it can be executed.
std::optional<fs::path> installed_kwin() {
    const char* path = std::getenv("PATH");
    std::string dirs = std::string(path ? path : "") + ":/usr/bin";
    std::istringstream in(dirs);
    for (std::string d; std::getline(in, d, ':');) {
        if (d.empty()) continue;
        fs::path candidate = fs::path(d) / "kwin_wayland";
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

// The connection is returned through `connection` because the proxy refers to it, so callers keep
// both alive together.
std::unique_ptr<sdbus::IProxy> scripting(const std::string& address,
                                         std::unique_ptr<sdbus::IConnection>& connection) {
    connection = sdbus::createSessionBusConnectionWithAddress(address);
    return sdbus::createProxy(*connection, "org.kde.KWin", "/Scripting");
}

}  // namespace

// Reads until read() returns 0, so /proc files that report a size of 0 are still read whole. A
// file that is missing or cannot be opened gives "".
std::string read_if_any(const fs::path& path) {
    std::string out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the end, or an error such as a process that has gone
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

// Skips this process and any zombie or dead entries. It then looks for the marker anywhere in the
// NUL-separated command line or environment. Entries whose files cannot be read give "" and so do
// not match.
std::vector<pid_t> processes_mentioning(const std::string& marker) {
    std::vector<pid_t> out;
    const pid_t self = ::getpid();
    for (const auto& p : process_table()) {
        const pid_t pid = p.pid;
        if (pid == self || p.state == 'Z' || p.state == 'X') continue;
        const std::string base = "/proc/" + std::to_string(pid);
        if (read_if_any(base + "/cmdline").find(marker) != std::string::npos ||
            read_if_any(base + "/environ").find(marker) != std::string::npos)
            out.push_back(pid);
    }
    return out;
}

std::variant<std::unique_ptr<KWin>, std::string> KWin::start(const PrivateBus& bus, const fs::path& dir,
                                                             int width, int height,
                                                             std::chrono::seconds timeout) {
    // When the binary is missing or cannot run, start returns a message instead of throwing. It
    // throws only when a started compositor times out.
    auto installed = installed_kwin();
    if (!installed) return std::string("kwin_wayland is not installed (Debian package kwin-wayland)");

    std::unique_ptr<KWin> kwin(new KWin());
    kwin->bus_address_ = bus.address();
    kwin->runtime_dir_ = dir / "kwin-run";
    kwin->log_ = dir / "kwin.log";
    const fs::path home = dir / "kwin-home";
    fs::create_directories(home);
    // Removes the display and platform variables this process inherited, and keeps the
    // compositor's home and XDG folders inside `dir`.
    const std::vector<std::string> env = environment_with({
        {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
        {"HOME", home.string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"XDG_DATA_HOME", (home / ".local/share").string()},
        {"XDG_CACHE_HOME", (home / ".cache").string()},
        {"XDG_STATE_HOME", (home / ".local/state").string()},
        {"XDG_RUNTIME_DIR", kwin->runtime_dir_.string()},
        {"DISPLAY", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"WAYLAND_SOCKET", std::nullopt},
        {"QT_QPA_PLATFORM", std::nullopt},
    });
    // Uses KWin's virtual backend at width × height, puts the Wayland socket named SOCKET in
    // runtime_dir_, and turns off the lock screen.
    const std::vector<std::string> args{"--virtual",
                                        "--socket",
                                        SOCKET,
                                        "--width",
                                        std::to_string(width),
                                        "--height",
                                        std::to_string(height),
                                        "--no-lockscreen"};

    // The installed binary first; where it cannot run (a container that
    // refuses its file capability), a copy without the capability. The copy
    // must keep the name kwin_wayland: KWin's Qt platform plugin refuses to
    // load into a program of another name.
    std::vector<std::string> failures;
    // Attempt 0 runs the installed binary and attempt 1 runs the copy. A failed copy ends the loop
    // and skips the second try.
    for (int attempt = 0; attempt < 2; ++attempt) {
        fs::path binary = *installed;
        if (attempt == 1) {
            fs::create_directories(dir / "kwin-bin");
            binary = dir / "kwin-bin/kwin_wayland";
            std::error_code ec;
            fs::copy_file(*installed, binary, fs::copy_options::overwrite_existing, ec);
            if (ec) {
                failures.push_back("cannot copy " + installed->string() + ": " + ec.message());
                break;
            }
            // Sets the copy's mode to 0750, so it is executable whatever copy_file kept.
            fs::permissions(binary, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                            fs::perm_options::replace);
        }
        std::error_code ec;
        // Recreates the runtime folder empty for each attempt, so a socket left from the first try
        // cannot pass the check below. The mode 0700 is what Wayland requires of XDG_RUNTIME_DIR.
        fs::remove_all(kwin->runtime_dir_, ec);
        fs::create_directories(kwin->runtime_dir_);
        fs::permissions(kwin->runtime_dir_, fs::perms::owner_all, fs::perm_options::replace);
        std::vector<std::string> argv{binary.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        { std::ofstream(kwin->log_, std::ios::app) << "=== " << binary.string() << "\n"; }
        try {
            // If construction fails, the error is recorded and the next attempt runs.
            kwin->process_ = std::make_unique<GroupProcess>(argv, env, kwin->log_);
        } catch (const std::runtime_error& e) {
            failures.push_back(e.what());
            continue;
        }
        kwin->binary_ = binary;
        for (auto end = std::chrono::steady_clock::now() + timeout;;) {
            // An early exit counts as this binary being unable to run; its process is stopped and
            // dropped before the next attempt.
            if (kwin->process_->exited()) {
                failures.push_back(binary.string() + " ended at once (" + kwin->process_->outcome() + ")");
                kwin->process_->stop();
                kwin->process_.reset();
                break;
            }
            // Opens a fresh connection for each probe. Any sdbus::Error, such as the name not yet
            // being owned, just leads to another poll after 50 ms.
            try {
                std::unique_ptr<sdbus::IConnection> connection;
                auto proxy = scripting(kwin->bus_address_, connection);
                bool loaded = true;
                // The boolean answer is ignored; any reply shows that the scripting interface is
                // up.
                proxy->callMethod("isScriptLoaded")
                    .onInterface("org.kde.kwin.Scripting")
                    .withArguments(std::string("wendlow-probe"))
                    .storeResultsTo(loaded);
                // Both conditions are needed: clients connect through the socket, while scripts
                // are loaded over the bus.
                if (fs::exists(kwin->runtime_dir_ / SOCKET)) return kwin;
            } catch (const sdbus::Error&) {
            }
            // A timeout throws at once rather than trying the copy, because this binary did start.
            if (std::chrono::steady_clock::now() > end)
                throw std::runtime_error(binary.string() +
                                         " did not answer on the bus in time; its output:\n" +
                                         tail(kwin->log()));
            std::this_thread::sleep_for(50ms);
        }
    }
    // Both tries failed, so their reasons are joined with the last lines of the shared log.
    std::string why;
    for (const auto& f : failures) why += f + "; ";
    return why + "its output:\n" + tail(kwin->log());
}

KWin::~KWin() {
    stop();
}

void KWin::stop() {
    if (process_) process_->stop();
}

// Points a client at this compositor and bus. Setting DISPLAY and WAYLAND_SOCKET to nullopt
// removes them, so an inherited X11 display or socket is not used instead.
std::map<std::string, std::optional<std::string>> KWin::client_env() const {
    return {{"WAYLAND_DISPLAY", std::string(SOCKET)},
            {"XDG_RUNTIME_DIR", runtime_dir_.string()},
            {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_SOCKET", std::nullopt}};
}

std::string KWin::log() const {
    return read_if_any(log_);
}

// Returns the id KWin's loadScript gives back; an error reply is thrown as sdbus::Error.
int KWin::load_script(const fs::path& path, const std::string& name) const {
    std::unique_ptr<sdbus::IConnection> connection;
    auto proxy = scripting(bus_address_, connection);
    int id = -1;
    proxy->callMethod("loadScript")
        .onInterface("org.kde.kwin.Scripting")
        .withArguments(path.string(), name)
        .storeResultsTo(id);
    return id;
}

void KWin::start_scripts() const {
    std::unique_ptr<sdbus::IConnection> connection;
    auto proxy = scripting(bus_address_, connection);
    // The call is sent when the temporary invoker is destroyed at the end of this statement, and
    // it waits for KWin's reply.
    proxy->callMethod("start").onInterface("org.kde.kwin.Scripting");
}

}  // namespace wendlow::test
