// The slowest configuration files the reader accepts: parse_config on
// documents of up to CONFIG_SIZE_LIMIT bytes built in the shapes that make
// toml++ 3.3 search its lists of tables over and over (it keeps every table
// made by a dotted key, every implicit table and every array of tables in
// lists it searches from the front), beside the same lines in the order that
// costs least. Each document is checked to load before it is timed. Sizes:
// a quarter, a half and all of the limit, to show the square growth, and
// CONFIG_BENCH_BYTES when set (e.g. 1048576: 1 MiB takes most of a minute).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "config.hpp"

namespace {

using wendlow::config::CONFIG_SIZE_LIMIT;
using wendlow::config::parse_config;
using wendlow::config::TOML_DEPTH_LIMIT;

std::string chain(std::string_view head, size_t parts) {
    std::string out(head);
    for (size_t i = 1; i < parts; ++i) out += ".a";
    return out;
}

// Lines made by `line` (given 0, 1, ...) appended to `out` while it stays
// within `bytes`.
template <class Line>
void append_while(std::string& out, size_t bytes, Line line) {
    for (size_t i = 0;; ++i) {
        std::string next = line(i);
        if (out.size() + next.size() > bytes) return;
        out += next;
    }
}

// Chains of dotted keys as deep as allowed, then keys that walk the chain
// made last, each part of which toml++ finds at the end of its list of
// dotted-key tables.
std::string dotted_walk_newest(size_t bytes) {
    const size_t parts = TOML_DEPTH_LIMIT - 2;  // the walking keys add one part
    std::string out;
    append_while(out, bytes / 2,
                 [&](size_t i) { return fmt::format("{} = 1\n", chain(fmt::format("b{}", i), parts)); });
    append_while(out, bytes, [&](size_t j) { return fmt::format("{}.v{} = 1\n", chain("z", parts), j); });
    return out;
}

// The same lines with the walked chain made first: the cheap order.
std::string dotted_walk_oldest(size_t bytes) {
    const size_t parts = TOML_DEPTH_LIMIT - 2;
    std::string out;
    append_while(out, bytes / 2, [&](size_t j) { return fmt::format("{}.v{} = 1\n", chain("z", parts), j); });
    append_while(out, bytes,
                 [&](size_t i) { return fmt::format("{} = 1\n", chain(fmt::format("b{}", i), parts)); });
    return out;
}

// Dotted-key chains, then a table header whose implicit parents are walked by
// dotted keys: each part is looked for in the whole list of dotted-key
// tables before it is found among the implicit ones.
std::string dotted_then_implicit(size_t bytes) {
    const size_t parts = TOML_DEPTH_LIMIT - 3;
    std::string out;
    append_while(out, bytes / 2,
                 [&](size_t i) { return fmt::format("{} = 1\n", chain(fmt::format("b{}", i), parts + 1)); });
    out += fmt::format("[q.{}.t]\n[q]\n", chain("z", parts));
    append_while(out, bytes, [&](size_t j) { return fmt::format("{}.v{} = 1\n", chain("z", parts), j); });
    return out;
}

// Arrays of tables: many short ones, then a chain of them made last, then
// headers that walk that chain (each part of which is an array of tables,
// looked for in the list of them, and adds two levels).
std::string array_headers_walk_newest(size_t bytes) {
    const size_t parts = TOML_DEPTH_LIMIT / 2 - 1;
    std::string tail;
    for (size_t k = 1; k <= parts; ++k) tail += fmt::format("[[{}]]\n", chain("z", k));
    std::string out;
    append_while(out, (bytes - tail.size()) / 2, [](size_t i) { return fmt::format("[[b{}]]\n", i); });
    out += tail;
    append_while(out, bytes, [&](size_t j) { return fmt::format("[{}.v{}]\n", chain("z", parts), j); });
    return out;
}

using Shape = std::string (*)(size_t);

void run(benchmark::State& state, Shape shape) {
    const std::string text = shape(static_cast<size_t>(state.range(0)));
    auto loaded = parse_config(text);
    if (!loaded || text.size() > static_cast<size_t>(state.range(0))) {
        std::fprintf(stderr, "the document of %zu bytes does not load: %s\n", text.size(),
                     loaded ? "too large" : loaded.error().display().c_str());
        std::abort();
    }
    for (auto _ : state) {
        auto cfg = parse_config(text);
        benchmark::DoNotOptimize(cfg);
    }
    state.counters["bytes"] = static_cast<double>(text.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void register_all() {
    const std::pair<const char*, Shape> shapes[] = {
        {"dotted_walk_newest", dotted_walk_newest},
        {"dotted_walk_oldest", dotted_walk_oldest},
        {"dotted_then_implicit", dotted_then_implicit},
        {"array_headers_walk_newest", array_headers_walk_newest},
    };
    for (auto [name, shape] : shapes) {
        auto* b = benchmark::RegisterBenchmark(name, run, shape);
        b->Unit(benchmark::kMillisecond);
        for (size_t bytes = CONFIG_SIZE_LIMIT / 4; bytes <= CONFIG_SIZE_LIMIT; bytes *= 2)
            b->Arg(static_cast<int64_t>(bytes));
        if (const char* extra = std::getenv("CONFIG_BENCH_BYTES")) b->Arg(std::atoll(extra));
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
