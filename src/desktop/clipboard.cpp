#include "desktop/clipboard.hpp"

#include <fmt/format.h>

#include "desktop/process.hpp"

namespace wendlow::desktop {

Status copy_to_clipboard(std::string_view text) {
    SpawnOptions opts;
    opts.in = Stream::pipe;
    // The whole of taking the text and exiting; the clipboard server that a
    // working wl-copy forks and leaves behind is neither waited for nor ended.
    opts.time_limit = TOOL_TIME_LIMIT;
    auto child = spawn("wl-copy", {}, opts);
    if (!child) return fail(std::move(child.error()).context("spawning wl-copy"));
    if (child->stdin_fd() < 0) return fail("wl-copy stdin");
    // On a failed write the child is left to itself, not waited for; one that
    // has not taken the text by the deadline is ended.
    TRY_STATUS(child->write_input(text));
    TRY(ExitStatus status, child->wait());
    if (!status.exited()) return fail(fmt::format("wl-copy was killed by signal {}", status.signal));
    if (status.code != 0) return fail(fmt::format("wl-copy exited with status {}", status.code));
    return {};
}

}  // namespace wendlow::desktop
