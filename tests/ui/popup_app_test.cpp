// The popup's logic without a window: the reply channel, polling with its
// status texts and auto-copy, the translation worker, and the rules of the
// swap, start, provider and Save widgets.
#include "ui/popup_app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "desktop/fake_desktop.hpp"
#include "support/run.hpp"

namespace wendlow::ui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class FakeGui : public GuiContext {
public:
    void request_repaint() override {
        std::lock_guard lock(mutex);
        ++repaints;
        changed.notify_all();
    }
    void request_repaint_after(std::chrono::nanoseconds d) override { delayed.push_back(d); }
    bool escape_pressed() const override { return false; }
    bool ctrl_enter_pressed() const override { return false; }
    void close_window() override {}

    // Waits until `n` immediate repaints were asked for.
    bool wait_repaints(int n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return repaints >= n; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    int repaints = 0;
    std::vector<std::chrono::nanoseconds> delayed;
};

TEST(Channel, MessageBeforeClosedAndSendFailsWithoutReceiver) {
    auto [tx, rx] = make_channel<int>();
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
    EXPECT_TRUE(tx.send(7));
    { auto drop = std::move(tx); }  // the sender goes away after sending
    auto got = rx.try_recv();
    ASSERT_EQ(got.status, RecvStatus::Message);
    EXPECT_EQ(*got.message, 7);
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);

    auto [tx2, rx2] = make_channel<int>();
    { auto drop = std::move(rx2); }
    EXPECT_FALSE(tx2.send(1));
}

// A popup whose translations wait for the test's go and whose clipboard
// writes are recorded.
struct Popup {
    PopupApp app{config::Config{}, "", false};
    std::shared_ptr<FakeGui> gui = std::make_shared<FakeGui>();
    std::vector<std::string> copied;
    std::vector<std::string> translated;           // the texts handed to the engine
    std::map<std::string, std::string> providers;  // text -> the provider of its translation's config
    std::mutex mutex;

    Popup() {
        app.copy_text = [this](std::string_view t) -> Status {
            copied.emplace_back(t);
            return fail("no wl-copy here");  // a failed copy changes nothing
        };
    }
    void answer(std::function<Result<TranslationOutcome>(std::string_view)> f) {
        app.translator = [this, f](const config::Config& cfg, std::string_view text) {
            {
                std::lock_guard lock(mutex);
                translated.emplace_back(text);
                providers[std::string(text)] = cfg.provider;
            }
            return f(text);
        };
    }
    // Polls until the reply has been collected.
    void collect() {
        for (int i = 0; i < 3000 && app.pending; ++i) {
            poll_reply(app, *gui);
            if (app.pending) std::this_thread::sleep_for(10ms);
        }
        ASSERT_FALSE(app.pending) << "no reply arrived";
    }
};

TEST(PollReply, StatusAndCopyForEachOutcome) {
    struct Case {
        bool auto_copy;
        Result<TranslationOutcome> result;
        std::string status;
        std::string output;
        bool copied;
    };
    const Case cases[] = {
        {true, TranslationOutcome{"hallo", std::nullopt}, "Copy failed: no wl-copy here", "hallo", true},
        {true, TranslationOutcome{"hallo", "w!"}, "Warning: w! Copy failed: no wl-copy here", "hallo", true},
        {true, TranslationOutcome{"", "w!"}, "Warning: w!", "", false},
        {true, TranslationOutcome{"", std::nullopt}, "", "", false},
        {false, TranslationOutcome{"hallo", std::nullopt}, "", "hallo", false},
        {false, TranslationOutcome{"hallo", "w!"}, "Warning: w!", "hallo", false},
        {true, fail(Error::msg("connection refused").context("LibreTranslate request failed")),
         "Error: LibreTranslate request failed", "", false},
    };
    for (const auto& c : cases) {
        Popup p;
        p.app.auto_copy = c.auto_copy;
        p.app.input = " some text ";
        p.app.output = "old";
        auto result = c.result;
        p.answer([result](std::string_view) { return result; });
        start_translation(p.app, p.gui);
        EXPECT_EQ(p.app.status, "Translating\u2026");
        EXPECT_EQ(p.app.output, "");
        p.collect();
        EXPECT_EQ(p.app.status, c.status);
        EXPECT_EQ(p.app.output, c.output);
        EXPECT_EQ(p.copied.size(), c.copied ? 1u : 0u) << c.status;
        if (c.copied) {
            EXPECT_EQ(p.copied[0], c.output);
        }
        EXPECT_TRUE(p.gui->wait_repaints(1));
        ASSERT_EQ(p.translated.size(), 1u);
        EXPECT_EQ(p.translated[0], " some text ");  // untrimmed: the engine trims
    }
}

// The auto-copy through the real clipboard writer and a wl-copy that works,
// fails, is missing or is killed: the status line says which, and the
// result view holds the translation in every case.
class AutoCopy : public test::FakeDesktop {
protected:
    // A wl-copy that reads the text and then is killed.
    void install_killed_wl_copy() {
        test::write_file(bin() / "wl-copy",
                         "#!/bin/sh\nexport PATH=/usr/bin:/bin\ncat >/dev/null\nkill -KILL $$\n");
        fs::permissions(bin() / "wl-copy", fs::perms::owner_all);
    }
};

TEST_F(AutoCopy, TheStatusSaysWhetherTheCopyWorked) {
    enum class Tool { works, exits_1, missing, killed };
    struct Case {
        Tool tool;
        std::optional<std::string> warning;
        std::string status;
    };
    const Case cases[] = {
        {Tool::works, std::nullopt, "Copied to clipboard"},
        {Tool::works, "w!", "Warning: w! Copied to clipboard."},
        {Tool::exits_1, std::nullopt, "Copy failed: wl-copy exited with status 1"},
        {Tool::exits_1, "w!", "Warning: w! Copy failed: wl-copy exited with status 1"},
        {Tool::missing, std::nullopt, "Copy failed: spawning wl-copy"},
        {Tool::missing, "w!", "Warning: w! Copy failed: spawning wl-copy"},
        {Tool::killed, std::nullopt, "Copy failed: wl-copy was killed by signal 9"},
        {Tool::killed, "w!", "Warning: w! Copy failed: wl-copy was killed by signal 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        fs::remove(bin() / "wl-copy");
        ::unsetenv("FAKE_WL_COPY_EXIT");
        if (c.tool == Tool::works || c.tool == Tool::exits_1) install({"wl-copy"});
        if (c.tool == Tool::exits_1) ::setenv("FAKE_WL_COPY_EXIT", "1", 1);
        if (c.tool == Tool::killed) install_killed_wl_copy();

        PopupApp app{config::Config{}, "Guten Tag", true};
        auto gui = std::make_shared<FakeGui>();
        std::optional<std::string> warning = c.warning;
        app.translator = [warning](const config::Config&, std::string_view) -> Result<TranslationOutcome> {
            return TranslationOutcome{"Good day", warning};
        };
        start_translation(app, gui);
        for (int i = 0; i < 3000 && app.pending; ++i) {
            poll_reply(app, *gui);
            if (app.pending) std::this_thread::sleep_for(10ms);
        }
        ASSERT_FALSE(app.pending);
        EXPECT_EQ(app.status, c.status);
        EXPECT_EQ(app.output, "Good day");
        EXPECT_TRUE(gui->wait_repaints(1));  // the worker is done with the GUI
    }
}

TEST(PollReply, AwaitedReplyAsksForARepaintIn60ms) {
    Popup p;
    std::mutex gate;
    gate.lock();
    p.app.input = "x";
    p.answer([&](std::string_view) -> Result<TranslationOutcome> {
        std::lock_guard wait(gate);
        return TranslationOutcome{"y", std::nullopt};
    });
    start_translation(p.app, p.gui);
    poll_reply(p.app, *p.gui);
    ASSERT_TRUE(p.app.pending);
    ASSERT_EQ(p.gui->delayed.size(), 1u);
    EXPECT_EQ(p.gui->delayed[0], 60ms);
    gate.unlock();
    p.collect();
    EXPECT_EQ(p.app.output, "y");
    // Idle: no further repaints are asked for.
    auto asked = p.gui->delayed.size();
    poll_reply(p.app, *p.gui);
    EXPECT_EQ(p.gui->delayed.size(), asked);
}

TEST(PollReply, ClosedChannelEndsWaitingAndKeepsTexts) {
    PopupApp app{config::Config{}, "", false};
    FakeGui gui;
    auto [tx, rx] = make_channel<TranslationReply>();
    app.pending.emplace(std::move(rx));
    app.status = TRANSLATING_STATUS;
    { auto drop = std::move(tx); }
    poll_reply(app, gui);
    EXPECT_FALSE(app.pending);
    EXPECT_EQ(app.status, TRANSLATING_STATUS);
}

TEST(StartTranslation, BlankTextChangesNothing) {
    Popup p;
    p.answer([](std::string_view) {
        return Result<TranslationOutcome>(TranslationOutcome{"x", std::nullopt});
    });
    p.app.input = " \n\t\u3000";
    p.app.status = "Copied to clipboard";
    p.app.output = "previous";
    start_translation(p.app, p.gui);
    EXPECT_FALSE(p.app.pending);
    EXPECT_EQ(p.app.status, "Copied to clipboard");
    EXPECT_EQ(p.app.output, "previous");
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(p.translated.empty());
}

TEST(StartTranslation, OnlyTheNewestReplyIsShownAndEachUsesItsOwnConfig) {
    Popup p;
    std::mutex first_gate;
    first_gate.lock();
    p.answer([&](std::string_view text) -> Result<TranslationOutcome> {
        if (text == "first") std::lock_guard wait(first_gate);
        return TranslationOutcome{std::string(text) + "!", std::nullopt};
    });
    p.app.input = "first";
    start_translation(p.app, p.gui);
    p.app.config.provider = "libre";  // an edit during a running translation
    p.app.input = "second";
    start_translation(p.app, p.gui);
    p.collect();
    EXPECT_EQ(p.app.output, "second!");
    first_gate.unlock();  // the first one ends later; its reply is dropped
    EXPECT_TRUE(p.gui->wait_repaints(2));
    poll_reply(p.app, *p.gui);
    EXPECT_EQ(p.app.output, "second!");
    // The two workers run side by side and may reach the engine in either
    // order: what matters is the config each one took when it started.
    std::lock_guard lock(p.mutex);
    EXPECT_EQ(p.providers, (std::map<std::string, std::string>{{"first", "mymemory"}, {"second", "libre"}}));
}

// An error the service echoed the key in shows neither the key the request
// used nor the one the Settings window holds now; the rest of it stays.
TEST(PollReply, ErrorStatusShowsNoKeyOfTheRequestOrOfTheSettingsNow) {
    Popup p;
    std::mutex gate;
    gate.lock();
    p.answer([&](std::string_view) -> Result<TranslationOutcome> {
        std::lock_guard wait(gate);
        return fail("AI provider error: keys sk-Used1secret and sk-Typed2secret refused for k");
    });
    p.app.config.ai_key = "sk-Used1secret";
    p.app.input = "text";
    start_translation(p.app, p.gui);
    p.app.config.ai_key = "sk-Typed2secret";  // edited while the request runs
    p.app.config.libre_key = "k";
    gate.unlock();
    p.collect();
    EXPECT_EQ(p.app.status, "Error: AI provider error: keys *** and *** refused for ***");
}

TEST(Rules, SwapLanguages) {
    struct Case {
        std::string source, target, new_source, new_target;
    };
    const Case cases[] = {
        {"auto", "zh-CN", "zh-CN", "auto"},
        {"en", "", "auto", "en"},
        {"", "", "auto", ""},
        {"de", "  ", "  ", "de"},
    };
    for (const auto& c : cases) {
        config::Config cfg;
        cfg.source_lang = c.source;
        cfg.target_lang = c.target;
        swap_languages(cfg);
        EXPECT_EQ(cfg.source_lang, c.new_source);
        EXPECT_EQ(cfg.target_lang, c.new_target);
    }
}

TEST(Rules, StartRule) {
    EXPECT_TRUE(start_rule(true, true, false));
    EXPECT_TRUE(start_rule(true, false, true));
    EXPECT_TRUE(start_rule(true, true, true));
    EXPECT_TRUE(start_rule(false, false, true));
    EXPECT_FALSE(start_rule(false, true, false));  // Ctrl+Enter outside the editor
    EXPECT_FALSE(start_rule(true, false, false));
}

TEST(Rules, ChooseProvider) {
    std::string provider = "Libre";
    choose_provider(provider, "libre");
    EXPECT_EQ(provider, "libre");
    choose_provider(provider, "libre");
    EXPECT_EQ(provider, "libre");
}

class SaveSettings : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("XDG_CONFIG_HOME");
        if (old) saved_ = old;
        ::setenv("XDG_CONFIG_HOME", home_.path().c_str(), 1);
    }
    void TearDown() override {
        if (saved_)
            ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
    }
    test::TempDir home_;
    std::optional<std::string> saved_;
};

TEST_F(SaveSettings, WritesTheWholeConfigAndClosesTheWindow) {
    config::Config cfg;
    cfg.ai_key = "sk-test";
    cfg.provider = "libre";
    std::string status;
    bool show = true;
    save_settings(cfg, status, show);
    EXPECT_EQ(status, "Settings saved");
    EXPECT_FALSE(show);
    auto text = test::read_file(home_.path() / "wendlow" / "config.toml");
    EXPECT_NE(text.find("ai_key = \"sk-test\""), std::string::npos);
    EXPECT_NE(text.find("provider = \"libre\""), std::string::npos);
}

TEST_F(SaveSettings, FailureShowsTheOutermostMessageAndClosesTheWindow) {
    // A file where the configuration folder should be.
    test::write_file(home_.path() / "wendlow", "not a folder");
    config::Config cfg;
    std::string status;
    bool show = true;
    save_settings(cfg, status, show);
    EXPECT_FALSE(show);
    ASSERT_TRUE(status.starts_with("Save failed: ")) << status;
    auto saved = cfg.save();
    ASSERT_FALSE(saved);
    EXPECT_EQ(status, "Save failed: " + saved.error().display());
}

}  // namespace
}  // namespace wendlow::ui
