// The clipboard write and the notification against fake desktop tools.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include "desktop/clipboard.hpp"
#include "desktop/fake_desktop.hpp"
#include "desktop/notify.hpp"
#include "desktop/process.hpp"
#include "support/processes.hpp"

namespace wendlow::test {
namespace {

class Clipboard : public FakeDesktop {};

TEST_F(Clipboard, HandsTheExactBytesToWlCopy) {
    install({"wl-copy"});
    const std::string text = "  h\u00e9llo\nworld\n\n";
    auto r = desktop::copy_to_clipboard(text);
    ASSERT_TRUE(r) << r.error().report();
    auto got = calls();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].args.empty());
    EXPECT_EQ(got[0].record("stdin"), text);
    EXPECT_TRUE(got[0].fds[0].starts_with("pipe:"));
    EXPECT_EQ(got[0].fds[1], own_fd(1));
    EXPECT_EQ(got[0].fds[2], own_fd(2));
}

// A wl-copy that took the text and then failed, as it does outside Wayland.
TEST_F(Clipboard, WlCopyEndingUnsuccessfullyIsAFailure) {
    install({"wl-copy"});
    ::setenv("FAKE_WL_COPY_EXIT", "1", 1);
    auto r = desktop::copy_to_clipboard("x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), std::vector<std::string>{"wl-copy exited with status 1"});
    EXPECT_EQ(calls().at(0).record("stdin"), "x");

    // One that dies of a signal after reading.
    fs::remove(bin() / "wl-copy");
    write_file(bin() / "wl-copy", "#!/bin/sh\nexport PATH=/usr/bin:/bin\ncat >/dev/null\nkill -TERM $$\n");
    fs::permissions(bin() / "wl-copy", fs::perms::owner_all);
    r = desktop::copy_to_clipboard("y");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), std::vector<std::string>{"wl-copy was killed by signal 15"});
}

TEST_F(Clipboard, MissingWlCopy) {
    auto r = desktop::copy_to_clipboard("x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"spawning wl-copy", std::strerror(ENOENT)}));
}

TEST_F(Clipboard, WlCopyThatStopsReadingGivesTheSystemErrorAlone) {
    install({"wl-copy"});
    ::setenv("FAKE_WL_COPY_CLOSE", "1", 1);
    // Far more than a pipe holds, so the write meets the closed reader.
    auto r = desktop::copy_to_clipboard(std::string(4 << 20, 'z'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), std::vector<std::string>{std::strerror(EPIPE)});
}

// A wl-copy that never ends, having read the text or not: ended at the
// limit, with the limit named.
TEST_F(Clipboard, WlCopyThatNeverEndsIsEndedAtTheLimit) {
    struct Case {
        const char* hang;
        std::string text;
    };
    const Case cases[] = {
        {"1", "a short text"}, {"unread", std::string(4 << 20, 'u')},  // far more than a pipe holds
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hang);
        start_over({"wl-copy"}, {{"FAKE_WL_COPY_HANG", c.hang}});
        const auto start = std::chrono::steady_clock::now();
        auto r = desktop::copy_to_clipboard(c.text);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().chain(), std::vector<std::string>{"wl-copy did not finish within 2 s"});
        EXPECT_GE(took, desktop::TOOL_TIME_LIMIT);
        EXPECT_LT(took, desktop::TOOL_TIME_LIMIT + std::chrono::seconds(5));
        auto pid = calls().at(0).record("pid");
        ASSERT_TRUE(pid);
        EXPECT_FALSE(read_process(std::stoi(*pid))) << "the stand-in is still there, or not reaped";
    }
}

// As the real wl-copy does, the first process exits at once and leaves its
// clipboard server running with our standard output and error.
TEST_F(Clipboard, TheServerLeftBehindIsNotWaitedForNorEnded) {
    install({"wl-copy"});
    ::setenv("FAKE_WL_COPY_SERVE", "1", 1);
    auto r = desktop::copy_to_clipboard("served");
    ASSERT_TRUE(r) << r.error().report();
    auto got = calls();
    EXPECT_EQ(got.at(0).record("stdin"), "served");
    auto server = got.at(0).record("server");
    ASSERT_TRUE(server);
    const pid_t pid = std::stoi(*server);
    auto info = read_process(pid);
    EXPECT_TRUE(info && info->state != 'Z') << "the server was ended";
    kill_tree(pid);
}

class Notify : public FakeDesktop {};

TEST_F(Notify, CommandLineAndInheritedStreams) {
    install({"notify-send"});
    ::setenv("FAKE_NOTIFY_EXIT", "1", 1);  // ignored
    desktop::notify("Wendlow — OCR", "-body that looks like an option");
    auto got = calls();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].args,
              (std::vector<std::string>{"-a", "Wendlow", "-i", "accessories-dictionary", "-t", "12000",
                                        "Wendlow — OCR", "-body that looks like an option"}));
    EXPECT_EQ(got[0].fds, (std::vector<std::string>{own_fd(0), own_fd(1), own_fd(2)}));
}

TEST_F(Notify, WithoutNotifySendReturnsSilently) {
    testing::internal::CaptureStderr();
    desktop::notify("summary", "body");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace wendlow::test
