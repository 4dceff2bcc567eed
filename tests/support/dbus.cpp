#include "support/dbus.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include "support/run.hpp"

extern char** environ;

namespace wendlow::test {

std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : changes) {
        if (v) env[k] = *v;
        else env.erase(k);
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

namespace {

pid_t spawn_with(const std::vector<std::string>& argv,
                 const std::map<std::string, std::optional<std::string>>& env, int extra_fd_src,
                 int extra_fd_dst, const std::optional<std::filesystem::path>& output = std::nullopt) {
    auto env_strings = environment_with(env);
    std::vector<char*> envp, args;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& s : argv_copy) args.push_back(s.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (extra_fd_src >= 0) posix_spawn_file_actions_adddup2(&fa, extra_fd_src, extra_fd_dst);
    if (output) {
        posix_spawn_file_actions_addopen(&fa, 1, output->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

}  // namespace

pid_t spawn_background(const std::vector<std::string>& argv,
                       const std::map<std::string, std::optional<std::string>>& env,
                       const std::optional<std::filesystem::path>& output) {
    return spawn_with(argv, env, -1, -1, output);
}

void stop_process(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 300; ++i) {
        int status;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

std::string private_bus_config(const std::optional<std::filesystem::path>& service_dir) {
    const std::string path = std::string(WENDLOW_TEST_DIR) + "/support/bus.conf";
    std::ifstream in(path);
    std::string conf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto end = conf.rfind("</busconfig>");
    if (!in || end == std::string::npos) throw std::runtime_error("cannot read " + path);
    if (service_dir) conf.insert(end, "  <servicedir>" + service_dir->string() + "</servicedir>\n");
    return conf;
}

PrivateBus::PrivateBus(const std::optional<std::filesystem::path>& service_dir) {
    char dir_template[] = "/tmp/wendlow-bus.XXXXXX";
    if (!::mkdtemp(dir_template)) throw std::runtime_error("cannot create the bus folder");
    config_dir_ = dir_template;
    auto config = config_dir_ / "bus.conf";
    {
        std::ofstream out(config);
        out << private_bus_config(service_dir);
        if (!out.flush()) throw std::runtime_error("cannot write " + config.string());
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    try {
        pid_ = spawn_with({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile",
                           "--print-address=3"},
                          {}, fds[1], 3);
    } catch (...) {
        ::close(fds[0]);
        ::close(fds[1]);
        stop();
        throw;
    }
    ::close(fds[1]);
    // The address is the first line the daemon prints.
    auto line = read_first_line(fds[0], std::chrono::seconds(15));
    ::close(fds[0]);
    if (!line || line->empty()) {
        stop();
        throw std::runtime_error("dbus-daemon printed no address");
    }
    address_ = *line;
}

PrivateBus::~PrivateBus() { stop(); }

void PrivateBus::stop() {
    stop_process(pid_);
    pid_ = -1;
    if (!config_dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(config_dir_, ec);
        config_dir_.clear();
    }
}

std::map<std::string, std::optional<std::string>> PrivateBus::env() const {
    return {{"DBUS_SESSION_BUS_ADDRESS", address_}};
}

bool PrivateBus::name_has_owner(const std::string& name) const {
    try {
        auto connection = sdbus::createSessionBusConnectionWithAddress(address_);
        auto proxy = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        bool owned = false;
        proxy->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withArguments(name).storeResultsTo(owned);
        return owned;
    } catch (const sdbus::Error&) {
        return false;
    }
}

PythonService::PythonService(const PrivateBus& bus, const std::filesystem::path& script,
                             const std::vector<std::string>& args, const std::string& bus_name,
                             std::chrono::milliseconds timeout) {
    std::vector<std::string> argv{SYSTEM_PYTHON, script.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = spawn_background(argv, bus.env());
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!bus.name_has_owner(bus_name)) {
        int status;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error(script.string() + " exited before owning " + bus_name);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            stop_process(pid_);
            pid_ = -1;
            throw std::runtime_error(script.string() + " did not own " + bus_name + " in time");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

PythonService::~PythonService() { stop_process(pid_); }

}  // namespace wendlow::test
