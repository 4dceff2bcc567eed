// The cost of one popup frame with long texts, laid out by ImGui without a
// window (drawing on the GPU is left out), each frame made as the popup
// makes it, glyph set and atlas included: an idle frame over a 1 MB source
// or result or both, a frame in which a character is typed into a 1 MB
// source, and a frame after the window was resized. Texts are one line each,
// as a selection from a browser arrives, in English and in Chinese.
#include <benchmark/benchmark.h>

#include <string>

#include "sample_text.hpp"
#include "ui/headless_imgui.hpp"

namespace {

using wendlow::test::HeadlessImGui;
using wendlow::ui::PopupApp;

std::string sample(int kind, std::size_t bytes) {
    static const char* units[] = {
        "The quick brown fox jumps over the lazy dog, again and again. ",
        "\u654f\u6377\u7684\u68d5\u8272\u72d0\u72f8\u8df3\u8fc7\u4e86\u61d2\u60f0\u7684\u72d7\uff0c"
        "\u4e00\u6b21\u53c8\u4e00\u6b21\u3002",
    };
    return wendlow::bench::repeated_text(units[kind], bytes);
}

enum Shown { in_source, in_result, in_both };

struct Popup {
    HeadlessImGui im{580, 560};
    PopupApp app{wendlow::config::Config{}, "", false};
    explicit Popup(const std::string& text, Shown shown) {
        if (shown != in_result) app.input = text;
        if (shown != in_source) app.output = text;
        for (int i = 0; i < 3; ++i) im.frame(app);
    }
};

// range(0): 0 English, 1 Chinese; range(1): the text is the source, the result or both.
void BM_idle_frame(benchmark::State& state) {
    Popup p(sample(static_cast<int>(state.range(0)), 1 << 20), static_cast<Shown>(state.range(1)));
    for (auto _ : state) p.im.frame(p.app);
}
BENCHMARK(BM_idle_frame)
    ->Args({0, in_source})
    ->Args({0, in_result})
    ->Args({0, in_both})
    ->Args({1, in_source})
    ->Args({1, in_result})
    ->Args({1, in_both})
    ->Unit(benchmark::kMicrosecond);

// A character typed into a 1 MB source, the editor active: range(1) 0 near
// its start, 1 at its end; range(2) 0 the result is empty, 1 it holds the text too.
void BM_typing_frame(benchmark::State& state) {
    Popup p(sample(static_cast<int>(state.range(0)), 1 << 20), state.range(2) ? in_both : in_source);
    p.im.click(p.app, 100, 80);
    if (state.range(1) == 1) p.im.press(p.app, ImGuiKey_End, true);
    // The editor's buffers grow with the first characters typed: not measured.
    for (int i = 0; i < 20; ++i) {
        p.im.type("x");
        p.im.frame(p.app);
    }
    for (auto _ : state) {
        p.im.type("x");
        p.im.frame(p.app);
    }
}
BENCHMARK(BM_typing_frame)
    ->Args({0, 0, 0})
    ->Args({0, 1, 0})
    ->Args({0, 0, 1})
    ->Args({0, 1, 1})
    ->Args({1, 0, 0})
    ->Args({1, 1, 0})
    ->Args({1, 0, 1})
    ->Args({1, 1, 1})
    ->Unit(benchmark::kMicrosecond);

// The window made wider and narrower again, every frame, with a 1 MB result.
void BM_resize_frame(benchmark::State& state) {
    Popup p(sample(static_cast<int>(state.range(0)), 1 << 20), in_result);
    bool wide = false;
    for (auto _ : state) {
        wide = !wide;
        p.im.resize(wide ? 600 : 580, 560);
        p.im.frame(p.app);
    }
}
BENCHMARK(BM_resize_frame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
