// Children that write without end: every captured stream is read up to
// CHILD_OUTPUT_LIMIT, past which the child is killed and reaped and the read
// fails naming the tool and the limit. Checked from outside the reading
// process: the selection and OCR reads run in a forked child under an address
// space limit (RLIMIT_AS), and the built wendlow under `ulimit -v`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <thread>

#include "desktop/capture.hpp"
#include "desktop/fake_desktop.hpp"
#include "desktop/process.hpp"

namespace wendlow::test {
namespace {

using namespace std::chrono_literals;
using desktop::CHILD_OUTPUT_LIMIT;

constexpr size_t MiB = 1024 * 1024;
// What a bounded run may take beyond the address space it starts with: room
// for the capped output and its copies, far too little for an unbounded read
// (whose buffer would double past it within a second).
constexpr size_t HEADROOM = 160 * MiB;
// A run still going after this is a hang: it is killed and the test fails.
constexpr auto TIME_LIMIT = 30s;

const std::string WL_PASTE_CAP = "wl-paste wrote more than 10 MiB";
const std::string TESSERACT_CAP = "tesseract wrote more than 10 MiB";

// The address space of this process now, in bytes.
size_t address_space() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmSize:")) return std::stoul(line.substr(7)) * 1024;
    return 0;
}

struct BoundedRun {
    int status = -1;  // the raw wait status of the forked child; -1: not ended in time
    std::string out;  // what `body` returned, then "|children: none" or "|children: left"
    bool exited_zero() const { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
    std::string describe() const {
        if (status < 0) return "did not end in time";
        if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
        return "exit status " + std::to_string(WEXITSTATUS(status));
    }
};

// Runs `body` in a forked child of this process whose address space may grow
// by HEADROOM at most, and gives what it returned. The child then reports
// whether any process of its own (running or unreaped) is left.
BoundedRun run_bounded(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    const size_t limit = address_space() + HEADROOM;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        rlimit rl{limit, limit};
        if (::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(90);
        std::string out = body();
        int st;
        out += ::waitpid(-1, &st, WNOHANG) < 0 && errno == ECHILD ? "|children: none" : "|children: left";
        const char* p = out.data();
        size_t left = out.size();
        while (left > 0) {
            ssize_t w = ::write(fds[1], p, left);
            if (w <= 0) ::_exit(91);
            p += w;
            left -= static_cast<size_t>(w);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    BoundedRun run;
    auto deadline = start + TIME_LIMIT;
    char buf[4096];
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        run.out.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == 0) {
        // Still running after the time limit, or after closing its output.
        auto grace = std::chrono::steady_clock::now() + 2s;
        while (::waitpid(pid, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > grace) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &st, 0);
                return run;
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    run.status = st;
    return run;
}

std::string describe(const Result<std::string>& r) {
    if (r) return "text: " + *r;
    std::string out = "error:";
    for (const auto& m : r.error().chain()) out += " [" + m + "]";
    return out;
}

// True when no process with this pid exists any more.
bool gone(const std::string& pid_text) {
    pid_t pid = std::stoi(pid_text);
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// ---- the limit in `communicate` ---------------------------------------------

TEST(OutputLimit, IsTenMebibytesAndShowsAsSuch) {
    EXPECT_EQ(CHILD_OUTPUT_LIMIT, 10u * 1024 * 1024);
    EXPECT_EQ(desktop::describe_size(CHILD_OUTPUT_LIMIT), "10 MiB");
    EXPECT_EQ(desktop::describe_size(64 * 1024), "64 KiB");
    EXPECT_EQ(desktop::describe_size(1000), "1000 bytes");
    EXPECT_EQ(desktop::describe_size(1), "1 byte");
}

TEST(OutputLimit, ExactlyTheLimitIsReadWholeOneByteMoreKillsTheChild) {
    auto fits = desktop::run("head", {"-c", std::to_string(CHILD_OUTPUT_LIMIT), "/dev/zero"});
    ASSERT_TRUE(fits) << fits.error().report();
    EXPECT_TRUE(fits->status.success());
    EXPECT_EQ(fits->out.size(), CHILD_OUTPUT_LIMIT);

    auto over = desktop::run("head", {"-c", std::to_string(CHILD_OUTPUT_LIMIT + 1), "/dev/zero"});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().chain(), std::vector<std::string>{"head wrote more than 10 MiB"});

    desktop::RunOptions small;
    small.output_limit = 1000;
    auto tiny = desktop::run("/usr/bin/head", {"-c", "1001", "/dev/zero"}, small);
    ASSERT_FALSE(tiny);
    EXPECT_EQ(tiny.error().display(), "head wrote more than 1000 bytes");
}

// Endless output from a child that never ends: the cap ends a fast writer
// before its deadline, the deadline a slow one before the cap.
TEST(OutputLimit, AnEndlessWriterIsKilledAndReapedOnEitherStream) {
    struct Case {
        const char* script;
        std::string message;
    };
    const Case cases[] = {
        {"exec cat /dev/zero", "sh wrote more than 1 MiB"},
        {"exec cat /dev/zero >&2", "sh wrote more than 1 MiB on its standard error"},
        {"while :; do echo line; sleep 0.01; done", "sh did not finish within 700 ms"},
        {"while :; do echo line >&2; sleep 0.01; done", "sh did not finish within 700 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const auto start = std::chrono::steady_clock::now();
        auto child = desktop::spawn("sh", {"-c", c.script},
                                    {.in = desktop::Stream::null,
                                     .out = desktop::Stream::capture,
                                     .err = desktop::Stream::capture,
                                     .time_limit = 700ms});
        ASSERT_TRUE(child) << child.error().report();
        auto r = desktop::communicate(*child, {}, 1 * MiB);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().chain(), std::vector<std::string>{c.message});
        EXPECT_LT(std::chrono::steady_clock::now() - start, TIME_LIMIT);
        // Reaped already: try_wait gives the stored status, and the pid is free.
        auto status = child->try_wait();
        ASSERT_TRUE(status && *status);
        EXPECT_EQ((*status)->signal, SIGKILL);
        EXPECT_TRUE(gone(std::to_string(child->pid())));
    }
}

// ---- selection and OCR in a bounded process -----------------------------------

class EndlessTools : public FakeDesktop {
protected:
    // The pids the flooding fakes recorded, in call order.
    std::vector<std::string> flood_pids() const {
        std::vector<std::string> out;
        for (const auto& c : calls())
            if (auto pid = c.record("pid")) out.push_back(pid->substr(0, pid->find('\n')));
        return out;
    }
    void expect_floods_gone(size_t count) const {
        auto pids = flood_pids();
        EXPECT_EQ(pids.size(), count);
        for (const auto& pid : pids)
            EXPECT_TRUE(gone(pid)) << "the endless writer " << pid << " is still there";
    }
};

TEST_F(EndlessTools, WlPasteOutputIsCappedWithAMessageNamingToolAndLimit) {
    install({"wl-paste"});
    ::setenv("FAKE_WL_FLOOD", "primary", 1);
    auto run = run_bounded([] {
        auto r = desktop::run("wl-paste", {"--primary", "--no-newline"});
        return r ? std::string("read ") + std::to_string(r->out.size()) + " bytes"
                 : "error: " + r.error().display();
    });
    ASSERT_TRUE(run.exited_zero()) << run.describe();
    EXPECT_EQ(run.out, "error: " + WL_PASTE_CAP + "|children: none");
    expect_floods_gone(1);
}

TEST_F(EndlessTools, SelectionSkipsAnEndlessRowAndTriesTheNext) {
    struct Case {
        const char* name;
        std::vector<std::string> tools;
        std::map<std::string, std::string> env;
        std::string result;
        std::vector<std::string> called;
        size_t floods;
    };
    const std::string none = "error: [no text selected (PRIMARY selection and clipboard are empty)]";
    const std::vector<Case> cases = {
        {"endless PRIMARY, then the clipboard",
         {"wl-paste", "xclip"},
         {{"FAKE_WL_FLOOD", "primary"}, {"FAKE_WL_CLIPBOARD", "clip text"}},
         "text: clip text",
         {"wl-paste", "wl-paste"},
         1},
        {"endless Wayland selections, then xclip",
         {"wl-paste", "xclip"},
         {{"FAKE_WL_FLOOD", "both"}, {"FAKE_XCLIP_PRIMARY", "x11 text"}},
         "text: x11 text",
         {"wl-paste", "wl-paste", "xclip"},
         2},
        {"endless Wayland selections and nothing else",
         {"wl-paste"},
         {{"FAKE_WL_FLOOD", "both"}},
         none,
         {"wl-paste", "wl-paste"},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_over(c.tools, c.env);
        auto run = run_bounded([] { return describe(desktop::read_selection()); });
        ASSERT_TRUE(run.exited_zero()) << run.describe();
        EXPECT_EQ(run.out, c.result + "|children: none");
        EXPECT_EQ(tools_called(), c.called);
        expect_floods_gone(c.floods);
    }
}

TEST_F(EndlessTools, OcrFailsWithTheCapMessageOnEitherStream) {
    struct Case {
        const char* flood;
        std::string message;
    };
    const Case cases[] = {
        {"out", TESSERACT_CAP},
        {"err", TESSERACT_CAP + " on its standard error"},
    };
    install({"spectacle", "tesseract"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flood);
        fs::remove_all(log());
        fs::create_directories(log());
        ::setenv("FAKE_TESSERACT_FLOOD", c.flood, 1);
        auto run = run_bounded([] { return describe(desktop::ocr_region("eng")); });
        ASSERT_TRUE(run.exited_zero()) << run.describe();
        EXPECT_EQ(run.out, "error: [" + c.message + "]|children: none");
        EXPECT_EQ(tools_called(), (std::vector<std::string>{"spectacle", "tesseract"}));
        expect_floods_gone(1);
        EXPECT_FALSE(fs::exists(private_dir() / "wendlow-ocr.png")) << "the screenshot is removed as usual";
    }
}

// ---- the built wendlow under `ulimit -v` ----------------------------------------

// Runs the built wendlow with `args` through sh, whose `ulimit -v` bounds its
// address space to 160 MiB (the program itself needs well under 64 MiB).
RunResult run_wendlow_bounded(const TempDir& home, const std::vector<std::string>& args, RunOptions opts) {
    std::string line = "ulimit -v " + std::to_string(HEADROOM / 1024) + " && exec \"$0\"";
    for (size_t i = 0; i < args.size(); ++i) line += " \"$" + std::to_string(i + 1) + "\"";
    std::vector<std::string> argv{"/bin/sh", "-c", line, WENDLOW_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    opts.env["HOME"] = home.path().string();
    opts.env["XDG_CONFIG_HOME"] = (home / ".config").string();
    opts.timeout_seconds = std::chrono::duration_cast<std::chrono::seconds>(TIME_LIMIT).count();
    return run("/bin/sh", argv, opts);
}

TEST_F(EndlessTools, OcrCommandNotifiesTheCapAndExitsZero) {
    install({"spectacle", "tesseract", "notify-send"});
    ::setenv("FAKE_TESSERACT_FLOOD", "out", 1);
    TempDir home;
    auto r = run_wendlow_bounded(home, {"ocr"}, {});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    auto got = calls();
    ASSERT_EQ(tools_called(), (std::vector<std::string>{"spectacle", "tesseract", "notify-send"}));
    EXPECT_EQ(got.back().args, (std::vector<std::string>{"-a", "Wendlow", "-i", "accessories-dictionary",
                                                         "-t", "12000", "Wendlow — OCR", TESSERACT_CAP}));
    expect_floods_gone(1);
}

// Both Wayland rows write without end and there is no xclip: the selection
// is empty, so the popup opens, which fails at once without a display. The
// run ends with that ordinary report, not by a signal.
TEST_F(EndlessTools, SelectionCommandEndsNormallyAfterEndlessRows) {
    install({"wl-paste"});
    ::setenv("FAKE_WL_FLOOD", "both", 1);
    TempDir home;
    RunOptions opts;
    opts.env["DISPLAY"] = std::nullopt;
    opts.env["WAYLAND_DISPLAY"] = std::nullopt;
    auto r = run_wendlow_bounded(home, {"selection"}, opts);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Error: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("bad_alloc"), std::string::npos) << r.err;
    EXPECT_EQ(tools_called(), (std::vector<std::string>{"wl-paste", "wl-paste"}));
    expect_floods_gone(2);
}

}  // namespace
}  // namespace wendlow::test
