// The selection and the clipboard as a native Wayland client of the real
// KWin (`kwin_wayland --virtual`), through the real wl-paste and wl-copy of
// wl-clipboard. KWin 5.27 offers no primary selection to them, so the
// PRIMARY row fails at once and the clipboard row is the one that reads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "desktop/capture.hpp"
#include "desktop/clipboard.hpp"
#include "desktop/process.hpp"
#include "support/dbus.hpp"
#include "support/kwin.hpp"
#include "support/peers.hpp"
#include "support/processes.hpp"
#include "support/run.hpp"

namespace wendlow::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* WL_PASTE = "/usr/bin/wl-paste";
constexpr const char* WL_COPY = "/usr/bin/wl-copy";

class KWinClipboard : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(WL_PASTE) || !fs::exists(WL_COPY))
            WENDLOW_PEER_UNAVAILABLE("wl-paste or wl-copy is not installed (Debian package wl-clipboard)");
        bus_.emplace();
        auto started = KWin::start(*bus_, dir_.path());
        if (auto* why = std::get_if<std::string>(&started))
            WENDLOW_PEER_UNAVAILABLE("KWin cannot start: " + *why);
        kwin_ = std::move(std::get<std::unique_ptr<KWin>>(started));
        // This process becomes a client of KWin only: the tools it starts
        // inherit its environment.
        for (const auto& [name, value] : kwin_->client_env()) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    void TearDown() override {
        if (owner_) {
            ::kill(owner_->pid(), SIGCONT);
            owner_.reset();
        }
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        kwin_.reset();
        bus_.reset();
    }

    // `wl-copy --foreground TEXT`, once the clipboard serves its text.
    void own_clipboard(const std::string& text) {
        owner_ = std::make_unique<GroupProcess>(std::vector<std::string>{WL_COPY, "--foreground", text},
                                                environment_with({}), dir_ / "owner.log");
        ASSERT_TRUE(clipboard_is(text)) << "wl-copy did not take the clipboard: " << owner_->outcome() << "\n"
                                        << owner_->log_tail();
    }
    // Whether wl-paste reads `text` from the clipboard within a minute.
    bool clipboard_is(const std::string& text) {
        for (auto end = Clock::now() + 60s; Clock::now() < end; std::this_thread::sleep_for(50ms)) {
            auto r = desktop::run(WL_PASTE, {"--no-newline"}, {.time_limit = desktop::TOOL_TIME_LIMIT});
            if (r && r->out == text) return true;
        }
        return false;
    }

    // The readers still running below this process.
    std::vector<std::string> readers_left() const {
        std::vector<std::string> out;
        for (const auto& p : descendants(::getpid()))
            if (p.command.starts_with("wl-paste") || p.command == "cat")
                out.push_back(std::to_string(p.pid) + " " + p.command);
        return out;
    }

    TempDir dir_;
    std::optional<PrivateBus> bus_;
    std::unique_ptr<KWin> kwin_;
    std::unique_ptr<GroupProcess> owner_;
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(KWinClipboard, ALiveOwnersTextComesThroughTheRealWlPaste) {
    ASSERT_NO_FATAL_FAILURE(own_clipboard("served by a live owner \u00e9"));
    auto r = desktop::read_selection();
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(*r, "served by a live owner \u00e9");
}

// The owner stopped: wl-paste (and the `cat` it starts to read the owner's
// data) would wait for ever; the row ends at the limit with both.
TEST_F(KWinClipboard, AStoppedOwnerCostsTheTimeLimitAndLeavesNoReader) {
    ASSERT_NO_FATAL_FAILURE(own_clipboard("never sent"));
    ASSERT_EQ(::kill(owner_->pid(), SIGSTOP), 0);
    const auto start = Clock::now();
    auto r = desktop::read_selection();
    const auto took = Clock::now() - start;
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error().display(), "no text selected (PRIMARY selection and clipboard are empty)");
    EXPECT_GE(took, desktop::TOOL_TIME_LIMIT);
    // At most the two Wayland rows hang.
    EXPECT_LT(took, 2 * desktop::TOOL_TIME_LIMIT + 5s);
    EXPECT_EQ(readers_left(), std::vector<std::string>{});
}

// The real wl-copy forks its clipboard server and exits at once: the copy
// succeeds, the server serves it afterwards, and it is not ended.
TEST_F(KWinClipboard, TheRealWlCopyIsNeverCutShort) {
    auto copied = desktop::copy_to_clipboard("copied \u00fcber wl-copy");
    ASSERT_TRUE(copied) << copied.error().report();
    EXPECT_TRUE(clipboard_is("copied \u00fcber wl-copy"));
    auto r = desktop::read_selection();
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(*r, "copied \u00fcber wl-copy");
    // The server, adopted by this test program once its parent exited.
    std::vector<pid_t> servers;
    for (const auto& p : children(::getpid()))
        if (p.command.starts_with("wl-copy") && p.state != 'Z') servers.push_back(p.pid);
    EXPECT_EQ(servers.size(), 1u);
    for (pid_t pid : servers) kill_tree(pid);
}

}  // namespace
}  // namespace wendlow::test
