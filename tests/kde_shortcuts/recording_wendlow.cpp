// A stand-in for wendlow in the daemon tests: `daemon` runs the real daemon;
// any other run only appends one line to the file named by WENDLOW_RECORD:
// its CLOCK_MONOTONIC start time in nanoseconds, its argument count and its
// arguments, separated by blanks; when the file named by WENDLOW_HOLD exists,
// it then stays until a signal ends it, as a window the user keeps open does.
// Like the real binary it loads the daemon's D-Bus code from its module, so
// its start-up costs what wendlow's does.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "diagnostics.hpp"
#include "error.hpp"

int main(int argc, char** argv) {
    // As wendlow's main does first.
    wendlow::reserve_standard_streams();
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (argc == 2 && std::strcmp(argv[1], "daemon") == 0) {
        void* module = ::dlopen(WENDLOW_DAEMON_MODULE, RTLD_NOW | RTLD_LOCAL);
        void* entry = module ? ::dlsym(module, "wendlow_daemon_entry") : nullptr;
        if (!entry) {
            std::fprintf(stderr, "Error: loading %s: %s\n", WENDLOW_DAEMON_MODULE, ::dlerror());
            return 1;
        }
        wendlow::Status result;
        reinterpret_cast<void (*)(wendlow::Status*)>(entry)(&result);
        if (!result) {
            std::string report = result.error().report();
            report.pop_back();
            wendlow::print_diagnostic(report);
            return 1;
        }
        return 0;
    }
    std::string line =
        std::to_string(now.tv_sec * 1000000000LL + now.tv_nsec) + " " + std::to_string(argc - 1);
    for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
    line += "\n";
    const char* record = std::getenv("WENDLOW_RECORD");
    if (!record) return 2;
    int fd = ::open(record, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return 3;
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    const char* hold = std::getenv("WENDLOW_HOLD");
    if (ok && hold && ::access(hold, F_OK) == 0)
        while (true) ::pause();
    return ok ? 0 : 4;
}
