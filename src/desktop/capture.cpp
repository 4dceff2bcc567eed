#include "desktop/capture.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "desktop/process.hpp"
#include "desktop/temp_folder.hpp"
#include "text.hpp"

namespace wendlow::desktop {

// Allocation failures end the operation with an error value, never with an
// exception: the output read from a tool is large at most by the limit of
// `communicate`, but memory may be short all the same.
Result<std::string> ocr_region(std::string langs) try {
    TRY(auto folder, private_temp_folder());
    const std::string shot = (folder / SCREENSHOT_NAME).string();

    // A stale image from an earlier run must never be recognised.
    ::unlink(shot.c_str());

    auto capture = spawn("spectacle", {"-r", "-b", "-n", "-o", shot});
    if (!capture) return fail(std::move(capture.error()).context("launching spectacle — is it installed?"));
    TRY(ExitStatus captured, capture->wait());
    if (!captured.success()) return fail("region capture was cancelled");

    struct stat st;
    if (::stat(shot.c_str(), &st) != 0) return fail("no region was captured");

    SpawnOptions opts;
    opts.in = Stream::null;
    opts.out = Stream::capture;
    opts.err = Stream::capture;
    auto recognition = spawn("tesseract", {shot, "stdout", "-l", std::move(langs)}, opts);
    if (!recognition) {
        return fail(std::move(recognition.error()).context("running tesseract — is it installed?"));
    }
    // A failure here is communicate's own, naming tesseract: "running
    // tesseract" and its cause, or "tesseract wrote more than 10 MiB".
    auto output = communicate(*recognition);
    ::unlink(shot.c_str());
    if (!output) return fail(std::move(output.error()));

    if (!output->status.success()) return fail(fmt::format("tesseract failed: {}", utf8_lossy(output->err)));
    std::string text = utf8_lossy(output->out);
    std::string_view trimmed = trim(text);
    if (trimmed.empty()) {
        return fail("OCR found no text in the captured region (try a clearer area or add a language pack)");
    }
    return std::string(trimmed);
} catch (const std::bad_alloc&) {
    return fail("out of memory while recognising the captured region");
}

const std::vector<SelectionCommand>& selection_commands() {
    static const std::vector<SelectionCommand> table = {
        {"wl-paste", {"--primary", "--no-newline"}},
        {"wl-paste", {"--no-newline"}},
        {"xclip", {"-selection", "primary", "-o"}},
    };
    return table;
}

Result<std::string> read_selection() {
    for (const auto& row : selection_commands()) {
        // A row that runs out of memory fails like any other: the next is tried.
        try {
            std::vector<std::string> args(row.args.begin(), row.args.end());
            // stdin null, output captured up to CHILD_OUTPUT_LIMIT, and
            // TOOL_TIME_LIMIT from start to end: a tool that writes more or
            // takes longer is killed and its row fails.
            RunOptions opts;
            opts.time_limit = TOOL_TIME_LIMIT;
            auto r = run(std::string(row.program), args, std::move(opts));
            if (!r || !r->status.success()) continue;
            std::string text = utf8_lossy(r->out);
            if (is_blank(text)) continue;
            return text;
        } catch (const std::bad_alloc&) {
            continue;
        }
    }
    return fail("no text selected (PRIMARY selection and clipboard are empty)");
}

}  // namespace wendlow::desktop
