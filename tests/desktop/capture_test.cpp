// OCR capture and selection reading against fake desktop tools, and against
// the real tesseract and xclip.
#include "desktop/capture.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "desktop/fake_desktop.hpp"
#include "desktop/process.hpp"
#include "support/peers.hpp"
#include "support/processes.hpp"

namespace wendlow::test {
namespace {

using desktop::ocr_region;
using desktop::read_selection;

// One row of the OCR table: which tools exist, the environment that steers them, and the expected
// outcome. An empty chain means success, and then `text` is compared. `called` is the order in
// which the tools ran. `screenshot_left` is true only in the "tesseract missing" row, because that
// is the one run where a fresh image exists and is not consumed.
struct OcrCase {
    const char* name;
    std::vector<std::string> tools;
    std::map<std::string, std::string> env;
    std::vector<std::string> chain;   // expected error chain; empty: success
    std::string text;                 // expected text on success
    std::vector<std::string> called;  // tools called, in order
    bool screenshot_left = false;     // the screenshot is still there afterwards
};

// The two tools of a complete capture, in the order they run. Rows that expect a full run copy it
// into `both`.
const std::string kFull[] = {"spectacle", "tesseract"};

// Builds the table that EveryOutcome walks. The trailing screenshot_left flag defaults to false,
// so a row must name it only when the image should survive.
std::vector<OcrCase> ocr_cases() {
    std::vector<std::string> both(std::begin(kFull), std::end(kFull));
    // One message covers both tesseract output that is only whitespace and output that is empty.
    // So ideographic space (U+3000) and no-break space (U+00A0) count as blank here, not just
    // ASCII blanks.
    const std::string no_text =
        "OCR found no text in the captured region (try a clearer area or add a language pack)";
    // Worked rows: "\n\n  Hello\n\nworld \n\f\n" loses its leading breaks and spaces and its
    // trailing space, form feed and breaks, but keeps the empty line inside, giving
    // "Hello\n\nworld". The bytes 0xff and 0xfe each become one U+FFFD.
    return {
        {"spectacle missing",
         {"tesseract"},
         {},
         {"launching spectacle — is it installed?", std::strerror(ENOENT)},
         "",
         {}},
        {"capture cancelled",
         both,
         {{"FAKE_SPECTACLE_EXIT", "1"}},
         {"region capture was cancelled"},
         "",
         {"spectacle"}},
        {"capture killed by a signal",
         both,
         {{"FAKE_SPECTACLE_EXIT", "kill"}},
         {"region capture was cancelled"},
         "",
         {"spectacle"}},
        {"success without a file",
         both,
         {{"FAKE_SPECTACLE_WRITE", "0"}},
         {"no region was captured"},
         "",
         {"spectacle"}},
        {"tesseract missing",
         {"spectacle"},
         {},
         {"running tesseract — is it installed?", std::strerror(ENOENT)},
         "",
         {"spectacle"},
         true},
        {"tesseract fails",
         both,
         {{"FAKE_TESSERACT_EXIT", "1"}, {"FAKE_TESSERACT_ERR", "Failed loading language 'xx'\n"}},
         {"tesseract failed: Failed loading language 'xx'\n"},
         "",
         {"spectacle", "tesseract"}},
        {"only blank lines",
         both,
         {{"FAKE_TESSERACT_OUT", "\n  \n\t\n\u3000\u00a0\n"}},
         {no_text},
         "",
         {"spectacle", "tesseract"}},
        {"nothing at all", both, {}, {no_text}, "", {"spectacle", "tesseract"}},
        {"trimmed, inner breaks kept",
         both,
         {{"FAKE_TESSERACT_OUT", "\n\n  Hello\n\nworld \n\f\n"}},
         {},
         "Hello\n\nworld",
         {"spectacle", "tesseract"}},
        {"invalid UTF-8 replaced",
         both,
         {{"FAKE_TESSERACT_OUT", "caf\xff\xfe!\n"}},
         {},
         "caf\uFFFD\uFFFD!",
         {"spectacle", "tesseract"}},
    };
}

// Empty subclass, so the OCR tests get their own suite name while using FakeDesktop's tool
// installation and call recording.
class Ocr : public FakeDesktop {};

// Every row runs in one test. start_over is given the row's tools and environment first, so
// settings from one row do not carry into the next.
TEST_F(Ocr, EveryOutcome) {
    for (const auto& c : ocr_cases()) {
        SCOPED_TRACE(c.name);
        start_over(c.tools, c.env);
        // A stale image from an earlier run.
        fs::create_directories(private_dir());
        fs::permissions(private_dir(), fs::perms::owner_all, fs::perm_options::replace);
        const fs::path shot = private_dir() / "wendlow-ocr.png";
        // The stale file lets the spectacle call's "existed" record prove that the old image was
        // deleted before capture, and it makes the final exists check meaningful for rows that
        // fail early.
        write_file(shot, "stale image");

        // The blanks around the list are deliberate: they must reach tesseract untouched, as the
        // argument check below shows.
        auto r = ocr_region(" eng+deu ");
        if (c.chain.empty()) {
            ASSERT_TRUE(r) << r.error().report();
            EXPECT_EQ(*r, c.text);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().chain(), c.chain);
        }
        EXPECT_EQ(tools_called(), c.called);
        // The screenshot is gone after every row except the one where tesseract could not be
        // launched.
        EXPECT_EQ(fs::exists(shot), c.screenshot_left);

        auto got = calls();
        if (!got.empty()) {
            const auto& cap = got[0];
            // The first recorded call is always spectacle. It is told the exact output path and
            // inherits our stdin, stdout and stderr unchanged.
            EXPECT_EQ(cap.args, (std::vector<std::string>{"-r", "-b", "-n", "-o", shot.string()}));
            EXPECT_EQ(cap.record("existed"), "no\n") << "the stale screenshot was not removed first";
            EXPECT_EQ(cap.fds, (std::vector<std::string>{own_fd(0), own_fd(1), own_fd(2)}));
        }
        if (got.size() > 1) {
            const auto& rec = got[1];
            // The language list is one argument, blanks and all.
            EXPECT_EQ(rec.args, (std::vector<std::string>{shot.string(), "stdout", "-l", " eng+deu "}));
            // The second call is tesseract. It reads the image that spectacle wrote, not the stale
            // one seeded above.
            EXPECT_EQ(rec.record("image"), "fresh image\n");
            // tesseract gets no input, and its stdout and stderr are captured rather than shared
            // with ours. The captured stderr is what becomes the "tesseract failed: …" message.
            EXPECT_EQ(rec.fds[0], "/dev/null");
            EXPECT_NE(rec.fds[1], own_fd(1));
            EXPECT_NE(rec.fds[2], own_fd(2));
        }
    }
}

// With TMPDIR unset, the private folder is /tmp/wendlow-<euid>. Spectacle writes nothing, so the
// run stops after that one call and its last argument shows the path.
TEST_F(Ocr, ScreenshotIsInThePrivateFolderOfTmpWhenTmpdirIsUnset) {
    install({"spectacle"});
    ::setenv("FAKE_SPECTACLE_WRITE", "0", 1);
    ::unsetenv("TMPDIR");
    auto r = ocr_region("eng");
    ASSERT_FALSE(r);
    auto got = calls();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].args.back(), "/tmp/wendlow-" + std::to_string(::geteuid()) + "/wendlow-ocr.png");
}

TEST_F(Ocr, UnsafePrivateFolderFailsBeforeAnyTool) {
    install({"spectacle", "tesseract"});
    fs::create_directories(private_dir());
    // owner_all | others_all gives mode 0707, which the error message reports back in octal.
    fs::permissions(private_dir(), fs::perms::owner_all | fs::perms::others_all, fs::perm_options::replace);
    auto r = ocr_region("eng");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "refusing to use the temporary folder " + private_dir().string() +
                                       ": it is open to other users (mode 0707)");
    // The folder check comes before any tool is launched, so nothing is recorded.
    EXPECT_TRUE(calls().empty());
}

// ---- selection ----------------------------------------------------------------

struct SelectionCase {
    const char* name;
    std::vector<std::string> tools;
    std::map<std::string, std::string> env;
    std::optional<std::string> text;  // nullopt: the "no text selected" failure
    // Tools in the order they ran; with `text` empty the expected error is the fixed "no text
    // selected" message.
    std::vector<std::string> called;
};

// Empty subclass giving the selection tests their own suite name.
class Selection : public FakeDesktop {};

// Sources are tried in this order: Wayland PRIMARY, Wayland clipboard, then X11 PRIMARY through
// xclip. A source that fails or yields only whitespace passes to the next. Text that is accepted
// comes back untrimmed, so " word\n" is returned as is.
TEST_F(Selection, EveryRowAndFallback) {
    const std::vector<std::string> all = {"wl-paste", "xclip"};
    // The call list when every source is tried: wl-paste for PRIMARY, wl-paste for the clipboard,
    // then xclip.
    const std::vector<std::string> wl3 = {"wl-paste", "wl-paste", "xclip"};
    std::vector<SelectionCase> cases = {
        {"primary with a trailing break", all, {{"FAKE_WL_PRIMARY", " word\n"}}, " word\n", {"wl-paste"}},
        {"blank primary falls through to the clipboard",
         all,
         {{"FAKE_WL_PRIMARY", " \n\t\u3000\n"}, {"FAKE_WL_CLIPBOARD", "clip text"}},
         "clip text",
         {"wl-paste", "wl-paste"}},
        {"empty primary (status 1) falls through",
         all,
         {{"FAKE_WL_CLIPBOARD", "from clipboard"}},
         "from clipboard",
         {"wl-paste", "wl-paste"}},
        {"X11 without wl-paste uses xclip",
         {"xclip"},
         {{"FAKE_XCLIP_PRIMARY", "x11 text"}},
         "x11 text",
         {"xclip"}},
        {"blank Wayland texts then xclip",
         all,
         {{"FAKE_WL_PRIMARY", "\n"}, {"FAKE_WL_CLIPBOARD", ""}, {"FAKE_XCLIP_PRIMARY", "last"}},
         "last",
         wl3},
        {"invalid UTF-8 replaced", all, {{"FAKE_WL_PRIMARY", "a\xc3(b"}}, "a\uFFFD(b", {"wl-paste"}},
        {"nothing anywhere", all, {}, std::nullopt, wl3},
        {"blank everywhere",
         all,
         {{"FAKE_WL_PRIMARY", " "}, {"FAKE_WL_CLIPBOARD", "\n"}, {"FAKE_XCLIP_PRIMARY", "\t"}},
         std::nullopt,
         wl3},
        {"no tools at all", {}, {}, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_over(c.tools, c.env);
        auto r = read_selection();
        if (c.text) {
            ASSERT_TRUE(r) << r.error().report();
            EXPECT_EQ(*r, *c.text);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().chain(), std::vector<std::string>{
                                             "no text selected (PRIMARY selection and clipboard are empty)"});
        }
        auto got = calls();
        EXPECT_EQ(tools_called(), c.called);
        // Expected argument lists, indexed by source in the order they are tried.
        const std::vector<std::vector<std::string>> rows = {
            {"--primary", "--no-newline"}, {"--no-newline"}, {"-selection", "primary", "-o"}};
        for (const auto& call : got) {
            // Every reader gets /dev/null as stdin, and its stderr is captured, whichever source
            // it reads.
            EXPECT_EQ(call.fds[0], "/dev/null");
            EXPECT_NE(call.fds[2], own_fd(2)) << "a tool's complaints must not reach our stderr";
            if (call.tool == "xclip") {
                EXPECT_EQ(call.args, rows[2]);
            }
        }
        // Only when wl-paste ran first must it have asked for PRIMARY; the X11-only row starts
        // with xclip instead.
        if (got.size() >= 1 && got[0].tool == "wl-paste") {
            EXPECT_EQ(got[0].args, rows[0]);
        }
        // A second wl-paste call must be the clipboard read.
        if (got.size() >= 2 && got[1].tool == "wl-paste") {
            EXPECT_EQ(got[1].args, rows[1]);
        }
    }
}

// ---- the real tools -----------------------------------------------------------

class RealTools : public FakeDesktop {};

// Uses the real tesseract on an image made with ImageMagick: 72-point DejaVu Sans on a 1400x220
// white canvas. FAKE_SPECTACLE_IMAGE makes the fake spectacle deliver that image.
TEST_F(RealTools, TesseractRecognisesRenderedEnglish) {
    if (!fs::exists("/usr/bin/tesseract") || !fs::exists("/usr/bin/convert")) {
        GTEST_SKIP() << "tesseract or ImageMagick is not installed";
    }
    const fs::path image = tmp() / "text.png";
    auto made = desktop::run("/usr/bin/convert",
                             {"-size", "1400x220", "xc:white", "-font",
                              "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "-pointsize", "72", "-fill",
                              "black", "-annotate", "+40+140", "The quick brown fox", image.string()});
    ASSERT_TRUE(made) << made.error().report();
    // run succeeding only means convert was launched; its exit status is checked separately.
    ASSERT_TRUE(made->status.success()) << made->err;

    install({"spectacle"});
    install_real("/usr/bin/tesseract");
    ::setenv("FAKE_SPECTACLE_IMAGE", image.c_str(), 1);
    auto r = ocr_region("eng");
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(*r, "The quick brown fox");
    // Success also removes the screenshot.
    EXPECT_FALSE(fs::exists(private_dir() / "wendlow-ocr.png"));

    // A language without data: tesseract's own complaint comes back whole.
    auto bad = ocr_region("zzz");
    ASSERT_FALSE(bad);
    // The exact wording depends on the installed tesseract, so only the prefix and the presence of
    // text after it are checked.
    EXPECT_TRUE(bad.error().display().starts_with("tesseract failed: ")) << bad.error().display();
    EXPECT_GT(bad.error().display().size(), std::string("tesseract failed: ").size());
}

// A private Xvfb for xclip. The selections belong to the X server, so a test
// that owns PRIMARY on the suite's shared display would race every other such
// test that ctest runs at the same time: each owner takes the selection from
// the other, and a reader can use up another test's one-shot owner.
class XDisplay {
public:
    // server_ logs into folder_. This works only because folder_ is declared before server_, and
    // members are built in declaration order. DISPLAY is switched only if the server started.
    XDisplay() : server_(folder_ / "xvfb.log") {
        if (const char* d = std::getenv("DISPLAY")) before_ = d;
        if (!server_.failure()) ::setenv("DISPLAY", server_.display().c_str(), 1);
    }
    // Puts back the DISPLAY seen at construction, or removes it if there was none, so later tests
    // see the environment unchanged.
    ~XDisplay() {
        if (before_)
            ::setenv("DISPLAY", before_->c_str(), 1);
        else
            ::unsetenv("DISPLAY");
    }
    const std::optional<std::string>& failure() const { return server_.failure(); }

private:
    // Keep this member above server_; see the constructor.
    TempDir folder_;
    OwnXserver server_;
    std::optional<std::string> before_;
};

TEST_F(RealTools, XclipReadsThePrimarySelection) {
    if (!fs::exists("/usr/bin/xclip")) GTEST_SKIP() << "xclip is not installed";
    XDisplay display;
    ASSERT_FALSE(display.failure()) << *display.failure();

    // xclip -i stays in the background owning PRIMARY until it has served one request.
    desktop::RunOptions set;
    // A non-ASCII character and a trailing break check that the bytes pass through unchanged.
    set.input = "selected on X11 \u00e9\n";
    set.out = desktop::Stream::null;
    set.err = desktop::Stream::null;
    auto owner = desktop::run("/usr/bin/xclip", {"-loops", "1", "-selection", "primary", "-i"}, set);
    ASSERT_TRUE(owner) << owner.error().report();
    // run returning with success means xclip has read its input and gone to the background holding
    // PRIMARY.
    ASSERT_TRUE(owner->status.success());

    install_real("/usr/bin/xclip");  // and no wl-paste: an X11 session
    auto r = read_selection();
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(*r, "selected on X11 \u00e9\n");
}

// A frozen X11 owner of PRIMARY: the real xclip, stopped with SIGSTOP once
// it owns the selection. Each row that hangs costs the time limit, the next
// row is tried, and no reader is left behind.
TEST_F(RealTools, AStoppedXclipOwnerCostsTheTimeLimitAndLeavesNoReader) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    if (!fs::exists("/usr/bin/xclip")) GTEST_SKIP() << "xclip is not installed";
    XDisplay display;
    ASSERT_FALSE(display.failure()) << *display.failure();

    const std::string text = "owned by a program that stops";
    // -quiet: the owner stays in the foreground, serving until it is ended.
    auto owner = desktop::spawn(
        "/usr/bin/xclip", {"-quiet", "-selection", "primary", "-i"},
        {.in = desktop::Stream::pipe, .out = desktop::Stream::null, .err = desktop::Stream::null});
    ASSERT_TRUE(owner) << owner.error().report();
    // Closing stdin after the text ends xclip's input, and only then does it take the selection.
    ASSERT_TRUE(owner->write_input(text));
    owner->close_stdin();
    // Ends the owner on every exit path, including a failed ASSERT. SIGCONT comes first because a
    // stopped process does not act on SIGTERM until it is continued. wait then reaps it.
    struct EndOwner {
        desktop::Child& child;
        ~EndOwner() {
            (void)child.kill(SIGCONT);
            (void)child.kill(SIGTERM);
            (void)child.wait();
        }
    } end_owner{*owner};
    bool owns = false;
    // Polls every 50 ms for up to 60 s, reading PRIMARY until it matches, since the owner takes
    // the selection at some point after spawn.
    for (auto end = Clock::now() + 60s; !owns && Clock::now() < end; std::this_thread::sleep_for(50ms)) {
        auto r = desktop::run("/usr/bin/xclip", {"-selection", "primary", "-o"},
                              {.time_limit = desktop::TOOL_TIME_LIMIT});
        owns = r && r->out == text;
    }
    ASSERT_TRUE(owns) << "xclip did not take the selection";

    install_real("/usr/bin/xclip");
    install({"wl-paste"});
    // In both cases two sources hang. Case one: both wl-paste reads freeze, then xclip returns the
    // text. Case two: the wl-paste PRIMARY read freezes, the clipboard is empty, and xclip then
    // waits on the stopped owner.
    struct Case {
        const char* name;
        bool stopped;      // the owner is stopped for the read
        const char* hang;  // FAKE_WL_HANG: the frozen Wayland selections
        size_t hanging;    // rows that take the whole limit
        std::optional<std::string> result;
    };
    const Case cases[] = {
        {"frozen Wayland selections, then the live owner", false, "both", 2, text},
        {"the owner stopped, after a frozen Wayland PRIMARY and an empty clipboard", true, "primary", 2,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh log folder keeps the call records of the previous case out of calls().
        fs::remove_all(log());
        fs::create_directories(log());
        ::setenv("FAKE_WL_HANG", c.hang, 1);
        if (c.stopped) {
            // The owner stays stopped from here until EndOwner continues it.
            ASSERT_TRUE(owner->kill(SIGSTOP));
        }
        const auto start = Clock::now();
        auto r = read_selection();
        const auto took = Clock::now() - start;
        if (c.result) {
            ASSERT_TRUE(r) << r.error().report();
            EXPECT_EQ(*r, *c.result);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), "no text selected (PRIMARY selection and clipboard are empty)");
        }
        // Each hanging source costs at least one time limit; the 5 s margin catches an extra wait
        // or a missing kill.
        EXPECT_GE(took, c.hanging * desktop::TOOL_TIME_LIMIT);
        EXPECT_LT(took, c.hanging * desktop::TOOL_TIME_LIMIT + 5s);
        // Only the wl-paste calls are recorded; the real xclip is checked through the process list
        // below.
        EXPECT_EQ(tools_called(), (std::vector<std::string>{"wl-paste", "wl-paste"}));
        // No reader is left: neither the frozen stand-ins nor xclip.
        for (const auto& call : calls())
            if (auto pid = call.record("pid")) {
                // Each recorded wl-paste call left its pid; no process may still exist under it.
                EXPECT_FALSE(read_process(std::stoi(*pid))) << "a frozen wl-paste is still there";
            }
        // The owner runs with -i, so only a leftover reader matches "-selection primary -o".
        for (const auto& p : descendants(::getpid()))
            EXPECT_EQ(p.command.find("-selection primary -o"), std::string::npos)
                << "xclip is still reading: " << p.pid << " " << p.state;
    }
}

}  // namespace
}  // namespace wendlow::test
