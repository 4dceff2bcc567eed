// Throughput of the text passes of a translation: split_into_chunks and
// detect_language on English, Chinese and mixed text of 1 KB, 1 MB and 100 MB.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "sample_text.hpp"
#include "translate/chunking.hpp"
#include "translate/languages.hpp"

namespace {

using namespace wendlow::translate;

const std::string& sample(int kind, std::size_t bytes) {
    static std::map<std::pair<int, std::size_t>, std::string> cache;
    auto& s = cache[{kind, bytes}];
    if (!s.empty()) return s;
    static const char* units[] = {
        "The quick brown fox jumps over the lazy dog, again and again. ",
        "敏捷的棕色狐狸跳过了懒惰的狗，一次又一次。",
        "Mixed text 混合文本 with ひらがな and 한국어 words; 数字 123! ",
    };
    s = wendlow::bench::repeated_text(units[kind], bytes);
    return s;
}

void BM_split(benchmark::State& state) {
    const std::string& text =
        sample(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    for (auto _ : state) {
        auto chunks = split_into_chunks(text, GOOGLE_CHUNK_BYTES);
        benchmark::DoNotOptimize(chunks.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The same cut without copying: the chunks as views into the text.
void BM_split_views(benchmark::State& state) {
    const std::string& text =
        sample(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    for (auto _ : state) {
        auto chunks = split_into_chunk_views(text, GOOGLE_CHUNK_BYTES);
        benchmark::DoNotOptimize(chunks.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Reference: one plain copy of the text into fresh memory, the floor of any
// split that returns owned chunks.
void BM_copy_reference(benchmark::State& state) {
    const std::string& text = sample(0, static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::string copy(text);
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_split_no_sentence_end(benchmark::State& state) {
    const std::string text(static_cast<std::size_t>(state.range(0)), 'a');
    for (auto _ : state) {
        auto chunks = split_into_chunks(text, MYMEMORY_CHUNK_BYTES);
        benchmark::DoNotOptimize(chunks.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_detect(benchmark::State& state) {
    const std::string& text =
        sample(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    for (auto _ : state) benchmark::DoNotOptimize(detect_language(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void sizes(benchmark::internal::Benchmark* b) {
    for (int kind : {0, 1, 2})
        for (int64_t bytes : {int64_t(1) << 10, int64_t(1) << 20, int64_t(100) << 20}) b->Args({kind, bytes});
    b->ArgNames({"kind", "bytes"});
    b->Unit(benchmark::kMicrosecond);
}

}  // namespace

// kind: 0 English, 1 Chinese, 2 mixed.
BENCHMARK(BM_split)->Apply(sizes);
BENCHMARK(BM_split_views)->Apply(sizes);
BENCHMARK(BM_copy_reference)->Arg(1 << 20)->Arg(100 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_split_no_sentence_end)->Arg(1 << 20)->Arg(100 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_detect)->Apply(sizes);
BENCHMARK_MAIN();
