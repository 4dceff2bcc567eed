// Stand-in for the XDG portal back-end until it is part of this build.
#include "daemon/daemon.hpp"

namespace wendlow::daemon {

Status run_portal_shortcuts() {
    return fail("the XDG GlobalShortcuts portal back-end is not part of this build yet");
}

}  // namespace wendlow::daemon
