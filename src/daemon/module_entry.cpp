// The entry of wendlow-daemon.so: the executable loads this module only for
// the `daemon` command, so no other command pays for the D-Bus libraries.
#include "daemon/daemon.hpp"

extern "C" __attribute__((visibility("default"))) void wendlow_daemon_entry(wendlow::Status* result) {
    *result = wendlow::daemon::run_daemon();
}
