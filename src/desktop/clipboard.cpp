#include "desktop/clipboard.hpp"

#include <fmt/format.h>

#include "desktop/process.hpp"

namespace wendlow::desktop {

Status copy_to_clipboard(std::string_view text) {
    SpawnOptions opts;
    opts.in = Stream::pipe;
    auto child = spawn("wl-copy", {}, opts);
    if (!child) return fail(std::move(child.error()).context("spawning wl-copy"));
    Fd in = child->take_stdin();
    if (!in) return fail("wl-copy stdin");
    // On a failed write the child is left to itself, not waited for.
    TRY_STATUS(write_all(in.get(), text));
    in.reset();
    TRY(ExitStatus status, child->wait());
    if (!status.exited()) return fail(fmt::format("wl-copy was killed by signal {}", status.signal));
    if (status.code != 0) return fail(fmt::format("wl-copy exited with status {}", status.code));
    return {};
}

}  // namespace wendlow::desktop
