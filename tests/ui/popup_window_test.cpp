// The real popup window under an X server (the suite's Xvfb, else one of the
// test's own), driven with xdotool and checked with xprop; translations go to
// a local LibreTranslate server and copies to the fake wl-copy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "config.hpp"
#include "desktop/fake_desktop.hpp"
#include "desktop/process.hpp"
#include "support/http_server.hpp"
#include "support/peers.hpp"
#include "support/processes.hpp"

extern char** environ;

namespace wendlow::test {
namespace {

using namespace std::chrono_literals;

// Waits up to 60 s for `done`, looking every `every`; the generous limit
// keeps a loaded machine green.
template <class F>
bool eventually(F done, std::chrono::milliseconds every = 50ms) {
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(every);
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
        outlives_tests(child->pid());  // shared by every test of the program, ended at its exit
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

// In a build under AddressSanitizer: what the popup preloads so that Mesa's
// GL driver stays loaded until the process ends. Unloaded at exit, the memory
// it still holds is reported as leaks without a name; loaded, it is found
// reachable. The last library drops LD_PRELOAD from the popup's environment,
// so the tools it starts load none of it. Empty in other builds.
std::string sanitizer_preload() {
#if defined(__SANITIZE_ADDRESS__)
    const fs::path driver = "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so";
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        auto at = line.find('/');
        // The sanitizer's runtime has to come first.
        if (at != std::string::npos && line.find("/libasan.so", at) != std::string::npos &&
            fs::exists(driver))
            return line.substr(at) + ":" + driver.string() + ":" + WENDLOW_PRELOADED_ALONE;
    }
#endif
    return {};
}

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
        write_config(config());
    }
    // The configuration the popups of these tests start with.
    config::Config config() {
        config::Config cfg;
        cfg.provider = "libre";
        cfg.libre_url = server_.base_url();
        return cfg;
    }
    void TearDown() override {
        if (child_) {
            kill_tree(child_->pid());  // the popup and the tools it started
            (void)child_->wait();
        }
        // Nothing held down survives into the next test on the shared server.
        run("xdotool", {"xdotool", "keyup", "Escape", "Return", "ctrl"}, {{{"DISPLAY", display_}}});
        FakeDesktop::TearDown();
    }

    // Starts the popup and waits until its window shows it: by default until
    // the window's picture is not all one colour, else until `shown` holds.
    void launch(const std::string& action, std::map<std::string, std::string> extra = {},
                const char* program = WENDLOW_BIN, std::function<bool()> shown = nullptr) {
        std::map<std::string, std::string> vars;
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            auto eq = entry.find('=');
            if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        vars.erase("WAYLAND_DISPLAY");
        vars["DISPLAY"] = display_;
        if (std::string preload = sanitizer_preload(); !preload.empty()) vars["LD_PRELOAD"] = preload;
        vars["HOME"] = home_.path().string();
        vars["XDG_CONFIG_HOME"] = (home_.path() / "cfg").string();
        vars["XDG_RUNTIME_DIR"] = (home_.path() / "run").string();
        for (auto& [k, v] : extra) vars[k] = v;
        std::vector<std::string> env;
        for (auto& [k, v] : vars) env.push_back(k + "=" + v);
        auto child = desktop::spawn(
            program, {action}, {desktop::Stream::null, desktop::Stream::null, desktop::Stream::inherit, env});
        ASSERT_TRUE(child) << child.error().display();
        child_.emplace(std::move(*child));
        ASSERT_TRUE(eventually([&] {
            auto ids = tool_output(
                {"xdotool", "search", "--pid", std::to_string(child_->pid()), "--name", "^Wendlow$"});
            if (ids.empty()) return false;
            window_ = ids.substr(0, ids.find('\n'));
            return tool_output({"xdotool", "getwindowname", window_}) == "Wendlow\n" &&
                   (shown ? shown() : drawn());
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

    // The reporting popup in `selection` mode with "Guten Tag" selected and
    // the wl-copy stand-in that `copy_env` sets up: its state once the
    // translation has arrived and the auto-copy has been tried.
    void auto_copy(std::map<std::string, std::string> copy_env, nlohmann::json& state) {
        copy_env["FAKE_WL_PRIMARY"] = "Guten Tag";
        ASSERT_NO_FATAL_FAILURE(launch_reporting("selection", copy_env));
        state = state_when(
            [](const nlohmann::json& s) { return !s["pending"].get<bool>() && s["output"] != ""; });
        EXPECT_EQ(state["output"], "T(Guten Tag)");
        EXPECT_EQ(copies(), std::vector<std::string>{"T(Guten Tag)"});  // it was tried
    }
    // A record of the one wl-copy call (the placement's qdbus6 calls may come after it).
    std::optional<std::string> wl_copy_record(const std::string& ext) {
        for (const auto& c : calls())
            if (c.tool == "wl-copy") return c.record(ext);
        return std::nullopt;
    }
    void escape_ends_the_popup() {
        key("Escape");
        auto status = exited_within_a_minute();
        ASSERT_TRUE(status) << "Escape did not end the popup";
        EXPECT_TRUE(status->success()) << status->describe();
    }

    void write_config(const config::Config& cfg) {
        write_file(home_.path() / "cfg/wendlow/config.toml", cfg.serialize());
    }

    // The popup of the test build, which reports its state after every frame.
    void launch_reporting(const std::string& action, std::map<std::string, std::string> extra = {},
                          std::function<bool()> shown = nullptr) {
        extra["WENDLOW_POPUP_STATE"] = state_file().string();
        launch(action, std::move(extra), WENDLOW_PROBE_BIN, std::move(shown));
    }
    fs::path state_file() const { return home_.path() / "state.json"; }
    // The X clipboard's text once it is `expected`, else as it last was.
    std::string clipboard_when(const std::string& expected) {
        std::string text;
        eventually([&] {
            text = run("xclip", {"xclip", "-o", "-selection", "clipboard"}, {{{"DISPLAY", display_}}, "", 20})
                       .out;
            return text == expected;
        });
        return text;
    }
    // What the popup showed in its last frame (null before its first).
    nlohmann::json state() {
        if (!fs::exists(state_file())) return nullptr;
        return nlohmann::json::parse(read_file(state_file()), nullptr, false);
    }
    // Waits until the reported state satisfies `done`, and returns it.
    template <class F>
    nlohmann::json state_when(F done) {
        nlohmann::json s;
        eventually([&] {
            s = state();
            return s.is_object() && done(s);
        });
        return s;
    }
    // The rows of text drawn inside a view's frame, in the window's picture:
    // bands of pixel rows that hold text-bright pixels.
    int text_rows_in(const nlohmann::json& view) {
        auto r = view["rect"];
        int left = static_cast<int>(r[0].get<float>()) + 4, top = static_cast<int>(r[1].get<float>()) + 2;
        int width = static_cast<int>(r[2].get<float>()) - left - 18,
            height = static_cast<int>(r[3].get<float>()) - top - 2;
        std::string crop = std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(left) +
                           "+" + std::to_string(top);
        fs::path shot = home_.path() / "view.png";
        run("import",
            {"import", "-display", display_, "-window", window_, "-crop", crop, "+repage", shot.string()});
        // Pixels as bright as text, then whether a row has any.
        auto out = run("convert", {"convert", shot.string(), "-colorspace", "Gray", "-threshold", "50%",
                                   "-scale", "1x" + std::to_string(height) + "!", "-depth", "8", "txt:-"})
                       .out;
        std::vector<int> rows;
        for (size_t at = 0; (at = out.find("gray(", at)) != std::string::npos; at += 5)
            rows.push_back(std::atoi(out.c_str() + at + 5));
        // A row without such pixels inside a line (under a lone descender)
        // does not end it; two do.
        int bands = 0, empty = 2;
        for (int v : rows) {
            if (v > 0 && empty >= 2) ++bands;
            empty = v > 0 ? 0 : empty + 1;
        }
        return bands;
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
    ASSERT_NO_FATAL_FAILURE(launch_reporting("popup"));
    focus();
    click_at(200, 100);  // into the source editor
    xdotool({"type", "--window", window_, "--delay", "30", "hello"});
    key("ctrl+Return");
    ASSERT_TRUE(eventually([&] { return translated_texts().size() == 1; }));
    xdotool({"type", "--window", window_, "--delay", "30", " world"});
    key("ctrl+Return");
    ASSERT_TRUE(eventually([&] { return translated_texts().size() == 2; }));
    EXPECT_EQ(translated_texts(), (std::vector<std::string>{"hello", "hello world"}));
    // "Copy result" hands the arrived translation to wl-copy.
    auto s = state_when([](const nlohmann::json& s) { return s["output"] == "T(hello world)"; });
    EXPECT_EQ(s["input"], "hello world");
    auto button = s["copy_button"];
    click_at(static_cast<int>((button[0].get<float>() + button[2].get<float>()) / 2),
             static_cast<int>((button[1].get<float>() + button[3].get<float>()) / 2));
    EXPECT_TRUE(eventually([&] { return copies() == std::vector<std::string>{"T(hello world)"}; }));
}

TEST_F(PopupWindow, AFailedCopyIsReportedAsFailed) {
    nlohmann::json s;
    ASSERT_NO_FATAL_FAILURE(auto_copy({{"FAKE_WL_COPY_EXIT", "1"}}, s));
    EXPECT_EQ(s["status"], "Copy failed: wl-copy exited with status 1");
}

TEST_F(PopupWindow, TheStatusLineShowsAProxyUrlWithoutItsPassword) {
    config::Config cfg;
    cfg.provider = "libre";
    cfg.libre_url = server_.base_url();
    cfg.proxy_url = "http://user:Pp1secret@proxy.example:99999";
    write_file(home_.path() / "cfg/wendlow/config.toml", cfg.serialize());
    ASSERT_NO_FATAL_FAILURE(launch_reporting("selection", {{"FAKE_WL_PRIMARY", "Guten Tag"}}));
    auto s = state_when(
        [](const nlohmann::json& s) { return s["status"].get<std::string>().starts_with("Error"); });
    EXPECT_EQ(s["status"],
              "Error: invalid proxy_url 'http://user:***@proxy.example:99999' (use http://host:port or "
              "socks5://host:port)");
    EXPECT_EQ(server_.request_count(), 0u);
}

// The auto-copy holds up its frame only until wl-copy's time limit: a
// wl-copy that never exits is reported, and the popup answers Escape after.
TEST_F(PopupWindow, AWlCopyThatNeverExitsIsReportedAndThePopupStaysResponsive) {
    nlohmann::json s;
    ASSERT_NO_FATAL_FAILURE(auto_copy({{"FAKE_WL_COPY_HANG", "1"}}, s));
    EXPECT_EQ(s["status"], "Copy failed: wl-copy did not finish within 2 s");
    auto pid = wl_copy_record("pid");
    ASSERT_TRUE(pid);
    EXPECT_FALSE(read_process(std::stoi(*pid))) << "the popup left wl-copy running or unreaped";
    escape_ends_the_popup();
}

// The control: a wl-copy that exits at once and leaves its clipboard server
// running, as the real one does, is a copy made; the server is left alone.
TEST_F(PopupWindow, AWlCopyThatExitsAtOnceLeavingItsServerIsACopyMade) {
    nlohmann::json s;
    ASSERT_NO_FATAL_FAILURE(auto_copy({{"FAKE_WL_COPY_SERVE", "1"}}, s));
    EXPECT_EQ(s["status"], "Copied to clipboard");
    auto server = wl_copy_record("server");
    ASSERT_TRUE(server);
    const pid_t pid = std::stoi(*server);
    escape_ends_the_popup();
    auto info = read_process(pid);
    EXPECT_TRUE(info && info->state != 'Z') << "the clipboard server was ended";
    kill_tree(pid);
}

TEST_F(PopupWindow, AtTheSmallestSizeTheGearOpensTheSettings) {
    ASSERT_NO_FATAL_FAILURE(launch_reporting("popup"));
    xdotool({"windowsize", "--sync", window_, "360", "300"});
    auto s = state_when([](const nlohmann::json& s) {
        return s["window"] == nlohmann::json::array({360, 300});
    });
    ASSERT_EQ(s["window"], nlohmann::json::array({360, 300})) << "the window was not made smaller";
    // Every control of the bar lies inside the window, in order.
    float left = 0;
    for (const char* name : {"from_label", "source_lang", "to_label", "target_lang", "swap", "separator",
                             "provider", "settings"}) {
        auto r = s["bar"][name];
        EXPECT_GE(r[0].get<float>(), left) << name;
        EXPECT_LE(r[2].get<float>(), 360.0f - 8) << name;
        left = r[2].get<float>();
    }
    auto gear = s["bar"]["settings"];
    int x = static_cast<int>((gear[0].get<float>() + gear[2].get<float>()) / 2);
    int y = static_cast<int>((gear[1].get<float>() + gear[3].get<float>()) / 2);
    focus();
    hover(x, y);
    auto before = settled_picture();
    xdotool({"click", "1"});
    s = state_when([](const nlohmann::json& s) { return s["show_settings"].get<bool>(); });
    EXPECT_TRUE(s["show_settings"].get<bool>()) << "the gear did not open the Settings window";
    EXPECT_TRUE(eventually([&] { return picture() != before; }));
}

TEST_F(PopupWindow, ALongParagraphWrapsInBothViewsAndIsCopiedUnchanged) {
    const std::string paragraph =
        "The committee met on a grey morning to weigh the proposal for the new bridge across the river, and "
        "after a long debate about costs, traffic, the old ferry and the views from the hill, most of its "
        "members agreed that the town had waited long enough and that the work should begin before the "
        "winter "
        "rains returned to flood the lower meadows once again this year zebra";
    const std::string translation = "T(" + paragraph + ")";
    ASSERT_NO_FATAL_FAILURE(launch_reporting("selection", {{"FAKE_WL_PRIMARY", paragraph}}));
    auto s = state_when([&](const nlohmann::json& s) { return s["output"] == translation; });
    ASSERT_EQ(s["output"], translation);
    for (const char* name : {"source", "result"}) {
        SCOPED_TRACE(name);
        const auto& v = s[name];
        size_t lines = v["lines"].size();
        EXPECT_GE(lines, 3u);
        // The last word is on the last line, and that line is inside the view.
        std::string last = v["lines"].back();
        EXPECT_TRUE(last.find("zebra") != std::string::npos) << last;
        EXPECT_LE(v["first_visible_line"].get<size_t>(), 0u);
        EXPECT_GE(v["last_visible_line"].get<size_t>(), lines);
        // The window shows as many rows of text as there are lines.
        EXPECT_EQ(text_rows_in(v), static_cast<int>(lines));
    }
    EXPECT_EQ(s["input"], paragraph);  // no soft break reached the text

    // "Copy result" hands the translation over unchanged (after the auto-copy).
    ASSERT_TRUE(eventually([&] { return copies().size() == 1; }));
    auto button = s["copy_button"];
    focus();
    click_at(static_cast<int>((button[0].get<float>() + button[2].get<float>()) / 2),
             static_cast<int>((button[1].get<float>() + button[3].get<float>()) / 2));
    std::vector<std::string> twice{translation, translation};
    EXPECT_TRUE(eventually([&] { return copies() == twice; })) << copies().size();
}

TEST_F(PopupWindow, CharactersBeyondU_FFFFReachTheRequestAndTheClipboardUnchanged) {
    const std::string text =
        "a\U0001F600b and a longer line of words \U0001F44D\U0001F3FD that wraps in the source editor, "
        "with more words \U0001F389 after the emoji so that some of them land at the soft breaks \U0001F600 "
        "of the view\U0001F601";
    ASSERT_NO_FATAL_FAILURE(launch_reporting("selection", {{"FAKE_WL_PRIMARY", text}}));
    auto s = state_when([&](const nlohmann::json& s) { return s["output"] == "T(" + text + ")"; });
    ASSERT_GE(s["source"]["lines"].size(), 2u);
    auto r = s["source"]["rect"];
    focus();
    click_at(static_cast<int>(r[0].get<float>()) + 30, static_cast<int>(r[1].get<float>()) + 10);
    key("ctrl+Return");
    ASSERT_TRUE(eventually([&] { return translated_texts().size() == 2; }));
    EXPECT_EQ(translated_texts(), (std::vector<std::string>{text, text}));
    key("ctrl+a");
    key("ctrl+c");
    EXPECT_EQ(clipboard_when(text), text);
    EXPECT_EQ(state()["input"], text);
}

// Keys that come in one batch, as they do while the popup is busy: pressed
// while it was stopped, they all arrive when it goes on. Whichever of C and
// Ctrl is let go first (fingers often lift Ctrl first), the press of C is
// taken with Ctrl down and the text is copied.
TEST_F(PopupWindow, CtrlCInOneBatchCopiesWhicheverKeyIsReleasedFirst) {
    ASSERT_NO_FATAL_FAILURE(launch_reporting("selection", {{"FAKE_WL_PRIMARY", "copy me"}}));
    auto s = state_when([](const nlohmann::json& s) { return s["output"] == "T(copy me)"; });
    auto r = s["source"]["rect"];
    focus();
    click_at(static_cast<int>(r[0].get<float>()) + 30, static_cast<int>(r[1].get<float>()) + 10);
    struct Case {
        const char* name;
        const char* typed;  // makes this case's text differ from the last one's copy
        std::vector<std::string> releases;
    };
    const Case cases[] = {
        {"C released first", "1", {"c", "ctrl"}},
        {"Ctrl released first", "2", {"ctrl", "c"}},
    };
    std::string text = "copy me";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        key("ctrl+End");
        key(c.typed);
        text += c.typed;
        ASSERT_TRUE(eventually([&] { return state()["input"] == text; })) << state()["input"];
        key("ctrl+a");
        focus();
        xdotool({"keydown", "ctrl"});
        std::this_thread::sleep_for(300ms);  // Ctrl alone in a batch of its own
        ASSERT_TRUE(child_->kill(SIGSTOP));
        xdotool({"keydown", "c"});
        for (const auto& k : c.releases) xdotool({"keyup", k});
        ASSERT_TRUE(child_->kill(SIGCONT));
        EXPECT_EQ(clipboard_when(text), text);
    }
}

// Every soft break of this text lies between 号 (E5 8F B7) and 巨 (E5 B7 A8),
// whose UTF-8 forms share their first byte.
TEST_F(PopupWindow, BackspaceAtASoftBreakInCjkTextDeletesTheCharacterBefore) {
    std::string text;
    for (int i = 0; i < 60; ++i) text += "\u53f7\u5de8";
    ASSERT_NO_FATAL_FAILURE(launch_reporting("selection", {{"FAKE_WL_PRIMARY", text}}));
    auto s = state_when([&](const nlohmann::json& s) { return s["output"] == "T(" + text + ")"; });
    ASSERT_GE(s["source"]["lines"].size(), 2u);
    size_t first_line = s["source"]["lines"][0].get<std::string>().size();
    auto r = s["source"]["rect"];
    focus();
    click_at(static_cast<int>(r[0].get<float>()) + 30, static_cast<int>(r[1].get<float>()) + 10);
    for (const char* k : {"ctrl+Home", "Down", "Home", "BackSpace"}) key(k);
    std::string expected = text;
    expected.erase(first_line - 3, 3);
    s = state_when([&](const nlohmann::json& s) { return s["input"] != text; });
    EXPECT_EQ(s["input"], expected);
    key("ctrl+Return");
    ASSERT_TRUE(eventually([&] { return translated_texts().size() == 2; }));
    EXPECT_EQ(translated_texts().back(), expected);
}

// The popup on an X server of the test's own, so that what these tests
// change there (a spare keycode that types U+1F600, the clipboard) changes
// nothing for the other tests on the suite's shared server.
class PopupOnItsOwnServer : public PopupWindow {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(PopupWindow::SetUp());
        ASSERT_FALSE(x_.failure()) << *x_.failure();
        display_ = x_.display();
        ::setenv("DISPLAY", display_.c_str(), 1);
    }

    // Spare keycodes type U+1F600, U+1F601, U+20000, U+FFFD and U+E000 from
    // now on, so that `xdotool key U1F600` and the others press a key of the
    // keymap; and no key repeats, however late its release comes on a busy
    // machine.
    void map_wide_key() {
        auto r = run("xmodmap",
                     {"xmodmap", "-e", "keycode 200 = U1F600", "-e", "keycode 201 = U1F601", "-e",
                      "keycode 202 = U20000", "-e", "keycode 203 = UFFFD", "-e", "keycode 204 = UE000"},
                     {{{"DISPLAY", display_}}});
        ASSERT_EQ(r.status, 0) << r.err;
        r = run("xset", {"xset", "r", "off"}, {{{"DISPLAY", display_}}});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // Types each of `keys` into the active editor once the one before has
    // been taken: the editor's length, cursor or selection has changed and
    // a frame has seen every key up again. (ImGui reads which keys are down
    // once a frame: a key pressed again in the frame that sees its release
    // would go unseen.)
    void keys(const std::vector<std::string>& keys) {
        for (const auto& k : keys) {
            auto before = state()["editor"];
            ASSERT_TRUE(before.is_object()) << "no active editor for " << k;
            key(k);
            nlohmann::json now;
            bool taken = eventually(
                [&] {
                    auto s = state();
                    now = s["editor"];
                    return now.is_object() && now != before && s["keys_down"] == 0;
                },
                5ms);
            ASSERT_TRUE(taken) << k << " changed nothing in the editor: " << now.dump();
        }
    }
    // Empties the active editor, then types `row` into it.
    void type_row(const std::vector<std::string>& row) {
        key("ctrl+a");
        key("BackSpace");
        ASSERT_TRUE(eventually([&] {
            auto s = state();
            return s["editor"].is_object() && s["editor"]["chars"] == 0 && s["keys_down"] == 0;
        })) << "the editor was not emptied";
        keys(row);
    }

    fs::path config_file() const { return home_.path() / "cfg/wendlow/config.toml"; }
    config::Config base_config() const {
        config::Config cfg;
        cfg.provider = "libre";
        cfg.libre_url = server_.base_url();
        return cfg;
    }

    // Clicks the middle of a rectangle of the reported state.
    void click_rect(const nlohmann::json& r) {
        click_at(static_cast<int>((r[0].get<float>() + r[2].get<float>()) / 2),
                 static_cast<int>((r[1].get<float>() + r[3].get<float>()) / 2));
    }
    // Clicks into the editor at `r` (a rectangle of the reported state, or a
    // point) and waits until the popup has taken the click, so that no key
    // typed next goes to the editor that was active before.
    void click_into(const nlohmann::json& r) {
        auto before = state()["active_id"];
        if (r.size() == 2)
            click_at(r[0].get<int>(), r[1].get<int>());
        else
            click_rect(r);
        auto taken = [&] {
            auto now = state()["active_id"];
            return now.is_number() && now != 0 && now != before;
        };
        ASSERT_TRUE(eventually(taken)) << "the click did not make the editor active";
    }
    // Opens the Settings window with the gear; gives the state once the
    // window stands in the middle of the popup, its layout done.
    nlohmann::json open_settings() {
        auto s = state_when([](const nlohmann::json& s) { return !s["show_settings"].get<bool>(); });
        focus();
        click_rect(s["bar"]["settings"]);
        auto settled = [](const nlohmann::json& s) {
            if (!s["show_settings"].get<bool>()) return false;
            auto w = s["settings_window"];
            auto size = s["window"];
            float x = (w[0].get<float>() + w[2].get<float>()) / 2,
                  y = (w[1].get<float>() + w[3].get<float>()) / 2;
            return w[2].get<float>() - w[0].get<float>() >= 420 &&
                   std::abs(x - size[0].get<float>() / 2) < 1 && std::abs(y - size[1].get<float>() / 2) < 1;
        };
        s = state_when(settled);
        EXPECT_TRUE(settled(s)) << "the Settings window did not open: " << s.dump();
        return s;
    }
    // Clicks "Save" and gives the status row once the window has closed.
    std::string save(const nlohmann::json& settings) {
        click_rect(settings["save_button"]);
        return state_when([](const nlohmann::json& s) { return !s["show_settings"].get<bool>(); })["status"];
    }
    // The file as the program reads it.
    config::Config saved_config() {
        auto cfg = config::parse_config(read_file(config_file()));
        EXPECT_TRUE(cfg) << cfg.error().report();
        return cfg.value_or(config::Config{});
    }
    // `wendlow config-path` with the popup's environment: it loads the file first.
    int config_path_status() {
        auto r =
            run(WENDLOW_BIN, {WENDLOW_BIN, "config-path"},
                {{{"HOME", home_.path().string()}, {"XDG_CONFIG_HOME", (home_.path() / "cfg").string()}}});
        EXPECT_EQ(r.err, "");
        return r.status;
    }
    // `text` on the server's clipboard, served by xclip until the test ends.
    void offer_clipboard(const std::string& text) {
        fs::path file = home_.path() / "clip.txt";
        write_file(file, text);
        clipboard_owner_.reset();
        clipboard_owner_ = std::make_unique<GroupProcess>(
            std::vector<std::string>{"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-i",
                                     file.string()},
            Env{{"DISPLAY", display_}, {"PATH", "/usr/bin:/bin"}}, home_.path() / "xclip.log");
        ASSERT_EQ(clipboard_when(text), text) << "xclip does not serve the clipboard";
    }

    TempDir x_folder_;
    // Never reset: the tests' short-lived clients (xdotool, xmodmap) come and
    // go while the popup connects, and a reset as the last of them leaves
    // would drop the popup's connection.
    OwnXserver x_{x_folder_ / "xvfb.log", OwnXserver::Reset::never};
    std::unique_ptr<GroupProcess> clipboard_owner_;
};

const std::string WIDE = "\U0001F600";

TEST_F(PopupOnItsOwnServer, ACharacterBeyondU_FFFFTypedInTheEditorReachesTheRequest) {
    ASSERT_NO_FATAL_FAILURE(launch_reporting("popup"));
    ASSERT_NO_FATAL_FAILURE(map_wide_key());
    focus();
    click_at(200, 100);  // into the source editor
    for (const char* k : {"a", "U1F600", "b"}) key(k);
    key("ctrl+Return");
    ASSERT_TRUE(eventually([&] { return translated_texts().size() == 1; }));
    EXPECT_EQ(translated_texts(), std::vector<std::string>{"a" + WIDE + "b"});
    EXPECT_EQ(state()["input"], "a" + WIDE + "b");
}

TEST_F(PopupOnItsOwnServer, ACharacterBeyondU_FFFFTypedInASettingsFieldIsSavedExactly) {
    ASSERT_NO_FATAL_FAILURE(launch_reporting("popup"));
    ASSERT_NO_FATAL_FAILURE(map_wide_key());
    auto settings = open_settings();
    click_rect(settings["settings_fields"][0]);  // Proxy URL
    for (const char* k : {"a", "U1F600", "b"}) key(k);
    EXPECT_EQ(save(settings), "Settings saved");
    config::Config expected = base_config();
    expected.proxy_url = "a" + WIDE + "b";
    EXPECT_EQ(read_file(config_file()), expected.serialize());
}

TEST_F(PopupOnItsOwnServer, AFieldLoadedWithACharacterBeyondU_FFFFAndEditedAtItsEndIsSavedExactly) {
    config::Config loaded = base_config();
    loaded.proxy_url = "trailing quote\" " + WIDE;
    write_file(config_file(), loaded.serialize());
    ASSERT_NO_FATAL_FAILURE(launch_reporting("popup"));
    auto settings = open_settings();
    click_rect(settings["settings_fields"][0]);
    key("End");
    key("Z");
    EXPECT_EQ(save(settings), "Settings saved");
    std::string file = read_file(config_file());
    EXPECT_EQ(file.find('\0'), std::string::npos);
    config::Config expected = loaded;
    expected.proxy_url += "Z";
    EXPECT_EQ(file, expected.serialize());
}

// Keys typed into an emptied field, and the text that a plain editor of
// characters makes of them: every edit lands at the cursor, whichever
// characters stand next to it (those beyond U+FFFF and U+FFFD look alike
// to the editor underneath).
struct KeyRow {
    std::vector<std::string> keys;
    std::string text;
};

const std::string GRIN = "\U0001F601";
const KeyRow KEY_ROWS[] = {
    {{"a", "U1F600", "b", "Left", "Left", "U1F601"}, "a" + GRIN + WIDE + "b"},
    {{"U1F600", "Home", "U20000"}, "\U00020000" + WIDE},
    {{"a", "U1F600", "Left", "UFFFD"}, "a\uFFFD" + WIDE},
    {{"U1F600", "U1F601", "Left", "BackSpace"}, GRIN},
    {{"U1F600", "U1F601", "Home", "Delete"}, GRIN},
    {{"a", "U1F600", "b", "Left", "shift+Left", "U1F601"}, "a" + GRIN + "b"},
    {{"a", "U1F600", "b", "shift+Left", "shift+Left", "U1F601"}, "a" + GRIN},
    {{"a", "UE000", "b"}, "a\uE000b"},  // a private-use character
};

std::string keys_of(const KeyRow& row) {
    std::string out;
    for (const auto& k : row.keys) out += (out.empty() ? "" : " ") + k;
    return out;
}

TEST_F(PopupOnItsOwnServer, EditsInTheEditorLandAtTheCursorWhateverTheNeighbours) {
    ASSERT_NO_FATAL_FAILURE(launch_reporting("popup"));
    ASSERT_NO_FATAL_FAILURE(map_wide_key());
    focus();
    ASSERT_NO_FATAL_FAILURE(click_into({200, 100}));  // the source editor
    size_t sent = 0;
    for (const auto& row : KEY_ROWS) {
        SCOPED_TRACE(keys_of(row));
        ASSERT_NO_FATAL_FAILURE(type_row(row.keys));
        key("ctrl+Return");
        ASSERT_TRUE(eventually([&] { return translated_texts().size() == sent + 1; }));
        ++sent;
        EXPECT_EQ(translated_texts().back(), row.text);
    }
}

// Each row typed into the language bar's two fields, a plain and a masked
// Settings field, then saved: the file holds the row's text in all four.
TEST_F(PopupOnItsOwnServer, EditsInOneLineFieldsLandAtTheCursorWhateverTheNeighbours) {
    ASSERT_NO_FATAL_FAILURE(launch_reporting("popup"));
    ASSERT_NO_FATAL_FAILURE(map_wide_key());
    struct Field {
        const char* name;
        std::string config::Config::*value;
        std::function<nlohmann::json(const nlohmann::json&)> rect;
    };
    const Field fields[] = {
        {"From", &config::Config::source_lang, [](const auto& s) { return s["bar"]["source_lang"]; }},
        {"To", &config::Config::target_lang, [](const auto& s) { return s["bar"]["target_lang"]; }},
        {"AI model", &config::Config::ai_model, [](const auto& s) { return s["settings_fields"][2]; }},
        {"AI key", &config::Config::ai_key, [](const auto& s) { return s["settings_fields"][3]; }},
    };
    for (const auto& row : KEY_ROWS) {
        SCOPED_TRACE(keys_of(row));
        auto settings = open_settings();
        for (const auto& field : fields) {
            ASSERT_NO_FATAL_FAILURE(click_into(field.rect(settings)));
            ASSERT_NO_FATAL_FAILURE(type_row(row.keys));
        }
        ASSERT_EQ(save(settings), "Settings saved");
        auto saved = saved_config();
        for (const auto& field : fields) EXPECT_EQ(saved.*field.value, row.text) << field.name;
    }
}

// Keys that come in one batch, as they do while the popup is busy: a key
// pressed again right after its release is pressed twice, as the rows above
// need when Left follows Left.
TEST_F(PopupOnItsOwnServer, AKeyPressedTwiceInOneBatchCountsTwice) {
    ASSERT_NO_FATAL_FAILURE(launch_reporting("popup"));
    ASSERT_NO_FATAL_FAILURE(map_wide_key());
    focus();
    ASSERT_NO_FATAL_FAILURE(click_into({200, 100}));
    ASSERT_NO_FATAL_FAILURE(keys({"a", "U1F600", "b"}));
    ASSERT_TRUE(child_->kill(SIGSTOP));
    xdotool({"key", "Left", "Left", "shift+Left", "x"});
    ASSERT_TRUE(child_->kill(SIGCONT));
    key("ctrl+Return");
    ASSERT_TRUE(eventually([&] { return translated_texts().size() == 1; }));
    EXPECT_EQ(translated_texts().back(), "x" + WIDE + "b");
}

// NUL, which the file may hold, keeps its place in a field like any other
// character: a click into the field changes nothing, an edit after it keeps it.
TEST_F(PopupOnItsOwnServer, AValueHoldingNulSurvivesAClickAndSave) {
    config::Config loaded = base_config();
    using namespace std::string_literals;
    loaded.proxy_url = "p\0q-after-nul"s;
    loaded.ai_key = "k\0ey"s;
    write_file(config_file(), loaded.serialize());
    ASSERT_NE(read_file(config_file()).find(R"(proxy_url = "p\u0000q-after-nul")"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(launch_reporting("popup"));
    auto settings = open_settings();
    ASSERT_NO_FATAL_FAILURE(click_into(settings["settings_fields"][0]));  // Proxy URL
    ASSERT_NO_FATAL_FAILURE(click_into(settings["settings_fields"][3]));  // AI key, masked
    EXPECT_EQ(save(settings), "Settings saved");
    EXPECT_EQ(read_file(config_file()), loaded.serialize());

    settings = open_settings();
    ASSERT_NO_FATAL_FAILURE(click_into(settings["settings_fields"][0]));
    key("End");  // where the click may have put the cursor already
    ASSERT_NO_FATAL_FAILURE(keys({"Z"}));
    EXPECT_EQ(save(settings), "Settings saved");
    loaded.proxy_url += "Z";
    EXPECT_EQ(read_file(config_file()), loaded.serialize());
}

// A key pasted into the masked field that would make the file larger than
// the reader takes is not saved: the file stays as it was and the program
// still starts. The control: a long key that fits is saved and read back.
TEST_F(PopupOnItsOwnServer, APasteThatWouldPassTheFilesBoundIsNotSaved) {
    ASSERT_NO_FATAL_FAILURE(launch_reporting("popup"));
    const std::string before = read_file(config_file());
    ASSERT_NO_FATAL_FAILURE(offer_clipboard(std::string(40'000, 'k')));
    auto settings = open_settings();
    click_rect(settings["settings_fields"][3]);  // AI key
    key("ctrl+v");
    EXPECT_EQ(save(settings), "Save failed: larger than the limit of 32 KiB (32768 bytes)");
    EXPECT_EQ(read_file(config_file()), before);
    EXPECT_EQ(config_path_status(), 0);

    const std::string fits(30'000, 'k');
    ASSERT_NO_FATAL_FAILURE(offer_clipboard(fits));
    settings = open_settings();
    click_rect(settings["settings_fields"][3]);
    key("ctrl+a");  // the long key is still there: pasted over
    key("ctrl+v");
    EXPECT_EQ(save(settings), "Settings saved");
    EXPECT_EQ(saved_config().ai_key, fits);
    EXPECT_EQ(config_path_status(), 0);
}

// The peak memory of a popup with the text size of the file's font_size,
// once its window shows its first frames.
class FontSizes : public PopupWindow {
protected:
    long peak_with_font_size(float font_size) {
        auto cfg = config();
        cfg.font_size = font_size;
        write_config(cfg);
        fs::remove(state_file());
        // At the largest sizes the window shows a part of one letter, or
        // only the background: the popup's report says a frame was drawn.
        launch_reporting("popup", {}, [&] { return state().is_object(); });
        if (HasFatalFailure()) return 0;
        // A few frames more, as after the pointer moved over the window.
        hover(200, 200);
        hover(300, 300);
        auto peak = peak_memory_kb(child_->pid());
        EXPECT_TRUE(peak) << "the popup is gone";
        escape_ends_the_popup();
        child_.reset();
        return peak.value_or(0);
    }
};

// No value of font_size ends the popup by a signal or makes it take memory
// without bound: the glyphs are rasterised at a bounded size and drawn larger.
TEST_F(FontSizes, AnyFontSizeOpensThePopupInBoundedMemory) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    const std::pair<const char*, float> sizes[] = {
        {"1.0e12", 1.0e12f},
        {"3.0e38", 3.0e38f},
        {"inf", inf},
        {"-inf", -inf},
        {"nan", std::numeric_limits<float>::quiet_NaN()},
        {"4000", 4000.0f},
    };
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's own memory (shadow, quarantine) comes on top of the
    // popup's: each size is held to the default size's peak, with room for
    // the atlas of the largest glyphs.
    const long limit = peak_with_font_size(16.0f) + 64 * 1024;
    ASSERT_FALSE(HasFailure());
#else
    const long limit = 256 * 1024;
#endif
    for (const auto& [name, size] : sizes) {
        SCOPED_TRACE(name);
        long peak = peak_with_font_size(size);
        if (HasFatalFailure()) return;
        EXPECT_LE(peak, limit) << "KiB at most";
    }
}

}  // namespace
}  // namespace wendlow::test
