// The real popup window under an X server (the suite's Xvfb, else one of the
// test's own), driven with xdotool and checked with xprop; translations go to
// a local LibreTranslate server and copies to the fake wl-copy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "config.hpp"
#include "desktop/fake_desktop.hpp"
#include "desktop/process.hpp"
#include "support/http_server.hpp"

extern char** environ;

namespace wendlow::test {
namespace {

using namespace std::chrono_literals;

// Waits up to 60 s for `done`; the generous limit keeps a loaded machine green.
template <class F>
bool eventually(F done) {
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

// An X server for the whole test program when the environment has none.
class OwnXvfb {
public:
    static const std::string& display() {
        static OwnXvfb server;
        return server.display_;
    }

private:
    OwnXvfb() {
        if (const char* d = std::getenv("DISPLAY"); d && *d) {
            display_ = d;
            return;
        }
        auto child = desktop::spawn(
            "Xvfb", {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"},
            {desktop::Stream::null, desktop::Stream::pipe, desktop::Stream::null});
        if (!child) return;
        std::string number;
        char c;
        while (::read(child->stdout_fd(), &c, 1) == 1 && c != '\n') number += c;
        if (!number.empty()) display_ = ":" + number;
        xvfb_.emplace(std::move(*child));
    }
    ~OwnXvfb() {
        if (xvfb_) {
            (void)xvfb_->kill(SIGTERM);
            (void)xvfb_->wait();
        }
    }
    std::string display_;
    std::optional<desktop::Child> xvfb_;
};

std::string tool_output(const std::vector<std::string>& args) {
    auto r = run(args[0], args);
    return r.status == 0 ? r.out : std::string();
}

class PopupWindow : public FakeDesktop {
protected:
    void SetUp() override {
        FakeDesktop::SetUp();
        install({"wl-copy", "wl-paste", "qdbus6", "spectacle", "tesseract"});
        add_system_path();
        display_ = OwnXvfb::display();
        ASSERT_FALSE(display_.empty()) << "no X server";
        ::setenv("DISPLAY", display_.c_str(), 1);  // for xdotool, xprop and import
        server_.set_handler([](const RecordedRequest& req) {
            auto body = nlohmann::json::parse(req.body, nullptr, false);
            std::string q = body.is_object() && body.contains("q") ? body["q"].get<std::string>() : "";
            return CannedReply{200, "application/json",
                               nlohmann::json{{"translatedText", "T(" + q + ")"}}.dump()};
        });
        fs::create_directories(home_.path() / "cfg/wendlow");
        fs::create_directories(home_.path() / "run");
        fs::permissions(home_.path() / "run", fs::perms::owner_all);
        config::Config cfg;
        cfg.provider = "libre";
        cfg.libre_url = server_.base_url();
        write_file(home_.path() / "cfg/wendlow/config.toml", cfg.serialize());
    }
    void TearDown() override {
        if (child_) {
            (void)child_->kill(SIGKILL);
            (void)child_->wait();
        }
        // Nothing held down survives into the next test on the shared server.
        run("xdotool", {"xdotool", "keyup", "Escape", "Return", "ctrl"}, {{{"DISPLAY", display_}}});
        FakeDesktop::TearDown();
    }

    void launch(const std::string& action, std::map<std::string, std::string> extra = {}) {
        std::map<std::string, std::string> vars;
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            auto eq = entry.find('=');
            if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        vars.erase("WAYLAND_DISPLAY");
        vars["DISPLAY"] = display_;
        vars["HOME"] = home_.path().string();
        vars["XDG_CONFIG_HOME"] = (home_.path() / "cfg").string();
        vars["XDG_RUNTIME_DIR"] = (home_.path() / "run").string();
        for (auto& [k, v] : extra) vars[k] = v;
        std::vector<std::string> env;
        for (auto& [k, v] : vars) env.push_back(k + "=" + v);
        auto child =
            desktop::spawn(WENDLOW_BIN, {action},
                           {desktop::Stream::null, desktop::Stream::null, desktop::Stream::inherit, env});
        ASSERT_TRUE(child) << child.error().display();
        child_.emplace(std::move(*child));
        ASSERT_TRUE(eventually([&] {
            auto ids = tool_output(
                {"xdotool", "search", "--pid", std::to_string(child_->pid()), "--name", "^Wendlow$"});
            if (ids.empty()) return false;
            window_ = ids.substr(0, ids.find('\n'));
            return tool_output({"xdotool", "getwindowname", window_}) == "Wendlow\n" && drawn();
        })) << "no popup window";
    }

    // The window shows the popup (its first frame is not all one colour).
    bool drawn() {
        auto r =
            run("import", {"import", "-display", display_, "-window", window_, "-format", "%k", "info:"});
        return r.status == 0 && std::atoi(r.out.c_str()) > 3;
    }

    void xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        auto r = run("xdotool", args, {{{"DISPLAY", display_}}});
        std::string line;
        for (const auto& a : args) line += a + " ";
        std::string popup = "running";
        if (child_) {
            auto st = child_->try_wait();
            if (st && *st) popup = (*st)->describe();
        }
        ASSERT_EQ(r.status, 0) << line << r.err << "popup: " << popup;
    }
    // Types `k` into the popup through the X server's test extension: the
    // window gets the input focus, then the press and the release go to the
    // server, so a key that closes the window never stays held down.
    void key(const std::string& k) {
        focus();
        xdotool({"key", k});
    }
    void hover(int x, int y) {
        xdotool({"mousemove", "--window", window_, std::to_string(x), std::to_string(y)});
        std::this_thread::sleep_for(100ms);  // let the window see the pointer arrive first
    }
    void click_at(int x, int y) {
        hover(x, y);
        xdotool({"click", "1"});
    }
    // The window's picture once it has stopped changing (hover highlights drawn).
    std::string settled_picture() {
        std::string last = picture();
        for (int i = 0; i < 50; ++i) {
            std::this_thread::sleep_for(100ms);
            std::string now = picture();
            if (now == last) return now;
            last = now;
        }
        return last;
    }
    // A signature of the window's pixels.
    std::string picture() {
        return run("import", {"import", "-display", display_, "-window", window_, "-format", "%#", "info:"})
            .out;
    }
    void focus() { xdotool({"windowfocus", "--sync", window_}); }

    std::optional<desktop::ExitStatus> exited_within_a_minute() {
        std::optional<desktop::ExitStatus> status;
        eventually([&] {
            auto s = child_->try_wait();
            if (s && *s) status = **s;
            return status.has_value();
        });
        return status;
    }

    std::vector<std::string> translated_texts() {
        std::vector<std::string> out;
        for (const auto& r : server_.requests()) {
            auto body = nlohmann::json::parse(r.body, nullptr, false);
            if (body.is_object() && body.contains("q")) out.push_back(body["q"].get<std::string>());
        }
        return out;
    }
    std::vector<std::string> copies() {
        std::vector<std::string> out;
        for (const auto& c : calls())
            if (c.tool == "wl-copy") out.push_back(c.record("stdin").value_or(""));
        return out;
    }

    TempDir home_;
    HttpServer server_;
    std::string display_;
    std::string window_;
    std::optional<desktop::Child> child_;
};

TEST_F(PopupWindow, IdentitySizesAndEscape) {
    ASSERT_NO_FATAL_FAILURE(launch("popup"));
    auto props = run(
        "xprop", {"xprop", "-display", display_, "-id", window_, "WM_CLASS", "WM_NAME", "WM_NORMAL_HINTS"});
    EXPECT_NE(props.out.find("WM_CLASS(STRING) = \"wendlow\", \"wendlow\""), std::string::npos) << props.out;
    EXPECT_NE(props.out.find("WM_NAME(STRING) = \"Wendlow\""), std::string::npos) << props.out;
    EXPECT_NE(props.out.find("minimum size: 360 by 300"), std::string::npos) << props.out;
    auto geometry = run("xdotool", {"xdotool", "getwindowgeometry", window_}, {{{"DISPLAY", display_}}});
    EXPECT_NE(geometry.out.find("Geometry: 580x560"), std::string::npos) << geometry.out;

    // The gear opens the Settings window; Escape closes it and leaves the popup.
    focus();
    // The picture is taken with the pointer already over the gear, so that only
    // the opened Settings window can change it; Escape is sent after that.
    hover(378, 22);
    auto before = settled_picture();
    xdotool({"click", "1"});
    ASSERT_TRUE(eventually([&] { return picture() != before; })) << "the Settings window did not open";
    settled_picture();
    key("Escape");
    std::this_thread::sleep_for(300ms);
    auto still = child_->try_wait();
    ASSERT_TRUE(still);
    EXPECT_FALSE(*still) << "the first Escape closed the popup";
    key("Escape");
    auto status = exited_within_a_minute();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << status->describe();
    EXPECT_TRUE(translated_texts().empty());  // an empty popup translates nothing
}

struct Capture {
    std::string action;
    std::map<std::string, std::string> env;
    std::string text;
};

// Keeps test names readable: the action alone.
void PrintTo(const Capture& c, std::ostream* os) {
    *os << c.action;
}

class CapturedPopup : public PopupWindow, public ::testing::WithParamInterface<Capture> {};

TEST_P(CapturedPopup, TextIsTranslatedAtOnceAndCopied) {
    const Capture& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(launch(c.action, c.env));
    // wl-copy's record is complete once the text is in it.
    EXPECT_TRUE(eventually([&] { return copies() == std::vector<std::string>{"T(" + c.text + ")"}; }))
        << "nothing copied";
    EXPECT_EQ(translated_texts(), std::vector<std::string>{c.text});
    key("Escape");
    auto status = exited_within_a_minute();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
}

INSTANTIATE_TEST_SUITE_P(
    Actions, CapturedPopup,
    ::testing::Values(Capture{"selection", {{"FAKE_WL_PRIMARY", "Guten Tag"}}, "Guten Tag"},
                      Capture{
                          "ocr", {{"FAKE_TESSERACT_OUT", "Bonjour \u4f60\u597d"}}, "Bonjour \u4f60\u597d"}),
    [](const auto& info) { return info.param.action; });

TEST_F(PopupWindow, CtrlEnterInTheEditorTranslatesWithoutANewLine) {
    ASSERT_NO_FATAL_FAILURE(launch("popup"));
    focus();
    click_at(200, 100);  // into the source editor
    xdotool({"type", "--window", window_, "--delay", "30", "hello"});
    key("ctrl+Return");
    ASSERT_TRUE(eventually([&] { return translated_texts().size() == 1; }));
    xdotool({"type", "--window", window_, "--delay", "30", " world"});
    key("ctrl+Return");
    ASSERT_TRUE(eventually([&] { return translated_texts().size() == 2; }));
    EXPECT_EQ(translated_texts(), (std::vector<std::string>{"hello", "hello world"}));
    // "Copy result" hands the arrived translation to wl-copy (retried until
    // the reply has reached the window).
    EXPECT_TRUE(eventually([&] {
        click_at(200, 206);
        auto all = copies();
        return std::find(all.begin(), all.end(), "T(hello world)") != all.end();
    }));
}

}  // namespace
}  // namespace wendlow::test
