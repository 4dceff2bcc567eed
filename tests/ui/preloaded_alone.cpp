// Preloaded last into the popup that a sanitizer build's window tests start:
// by the time it is loaded, LD_PRELOAD has done its work in this process, so
// it is dropped from the environment and the programs the popup starts (the
// fake desktop tools, each a shell running several commands) load nothing
// extra. Loading the sanitizer runtime and Mesa's driver into each of them
// costs a large part of a second per command and pushed the fake tools past
// the popup's time limit for desktop tools.
#include <cstdlib>

namespace {

[[gnu::constructor]] void forget_preload() {
    ::unsetenv("LD_PRELOAD");
}

}  // namespace
