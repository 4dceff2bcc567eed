// What masking costs where a message is biggest: an error that quotes a whole
// reply of REPLY_BODY_LIMIT bytes ("unexpected AI response: {…}"), with the
// five secrets a configuration can hold, once without an occurrence, once
// with the key every kilobyte and once as a reply made of nothing but the
// key; and the TOML error of a config.toml of the largest size, whose text
// is searched for keys and passwords.
#include <benchmark/benchmark.h>

#include <string>

#include "config.hpp"
#include "secrets.hpp"
#include "translate/http.hpp"

namespace {

using wendlow::mask_secrets;
using wendlow::Secrets;

Secrets five_secrets() {
    wendlow::config::Config cfg;
    cfg.ai_key = "sk-proj-4f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c";
    cfg.libre_key = "0b1e7f0c-5d43-4a57-9b8e-3f2d1c0b9a87";
    cfg.ai_base_url = "https://user:ai-pass@api.example/v1";
    cfg.libre_url = "https://user:lt@libre.example";
    cfg.proxy_url = "http://me:proxy-pw@127.0.0.1:3128";
    return wendlow::secrets_of(cfg);
}

std::string reply_text(const std::string& piece) {
    std::string out;
    out.reserve(wendlow::translate::REPLY_BODY_LIMIT);
    while (out.size() + piece.size() <= wendlow::translate::REPLY_BODY_LIMIT) out += piece;
    return out;
}

void run(benchmark::State& state, const std::string& text) {
    const Secrets secrets = five_secrets();
    for (auto _ : state) benchmark::DoNotOptimize(mask_secrets(text, secrets));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_ReplyWithoutSecrets(benchmark::State& state) {
    run(state, reply_text(std::string(1023, 'x') + " "));
}
BENCHMARK(BM_ReplyWithoutSecrets)->Unit(benchmark::kMillisecond);

void BM_ReplyWithTheKeyEveryKilobyte(benchmark::State& state) {
    run(state, reply_text(std::string(980, 'x') + " sk-proj-4f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c "));
}
BENCHMARK(BM_ReplyWithTheKeyEveryKilobyte)->Unit(benchmark::kMillisecond);

void BM_ReplyOfNothingButTheKey(benchmark::State& state) {
    run(state, reply_text("sk-proj-4f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c"));
}
BENCHMARK(BM_ReplyOfNothingButTheKey)->Unit(benchmark::kMillisecond);

// A config.toml at the size limit, a URL with a password on every line,
// whose last line is a syntax error: the whole error, and the search of the
// text for its secrets alone (what the error costs beyond the parse).
std::string largest_bad_file() {
    std::string text;
    while (text.size() + 120 < wendlow::config::CONFIG_SIZE_LIMIT)
        text += "# http://user:pw@proxy.example:3128 ai_key = \"sk-proj-4f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c\"\n";
    return text + "ai_key = \"sk-proj-4f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c\" x\n";
}

void BM_TomlErrorOfTheLargestFile(benchmark::State& state) {
    const std::string text = largest_bad_file();
    for (auto _ : state) benchmark::DoNotOptimize(wendlow::config::parse_config(text));
}
BENCHMARK(BM_TomlErrorOfTheLargestFile)->Unit(benchmark::kMicrosecond);

void BM_SecretsOfTheLargestFile(benchmark::State& state) {
    const std::string text = largest_bad_file();
    for (auto _ : state) benchmark::DoNotOptimize(wendlow::secrets_in_config_text(text));
}
BENCHMARK(BM_SecretsOfTheLargestFile)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
