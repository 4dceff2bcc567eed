// `wendlow text` as a whole process: the words joined, the translation on
// standard output, warnings and errors on standard error, against local
// chat-completion and LibreTranslate servers configured in config.toml.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config.hpp"
#include "support/fake_services.hpp"
#include "support/http_server.hpp"
#include "support/run.hpp"
#include "support/tcp_server.hpp"

namespace wendlow::test {
namespace {

// Serializes the whole config and writes it as the config.toml under the test's own home, which
// the run is configured from.
void write_config(const TempDir& home, const config::Config& cfg) {
    write_file(home / ".config/wendlow/config.toml", cfg.serialize());
}

// The user's own proxy variables must not send loopback traffic elsewhere.
RunResult run_text(const TempDir& home, std::vector<std::string> words) {
    RunOptions opts;
    for (const char* name :
         {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"})
        opts.env[name] = std::nullopt;
    // The words follow the subcommand, so {"Hello"} runs as `wendlow text Hello`; the proxy
    // variables above are given no value so the child keeps requests to the loopback server on
    // this machine.
    words.insert(words.begin(), "text");
    return run_wendlow(home, words, opts);
}

// One server stands behind both providers, so whichever `provider` names is sent there. The "/v1/"
// base makes a chat request land on "/v1/chat/completions", and "sk-secret" is the key later
// looked for in headers and error output.
config::Config configured(const std::string& provider, const HttpServer& server) {
    config::Config cfg;
    cfg.provider = provider;
    cfg.source_lang = "en";
    cfg.target_lang = "de";
    cfg.ai_base_url = server.base_url() + "/v1/";
    cfg.ai_key = "sk-secret";
    cfg.libre_url = server.base_url();
    return cfg;
}

TEST(TextCommand, TranslatesThroughTheChatCompletionServer) {
    HttpServer server;
    server.set_handler(chat_completion_handler());
    TempDir home;
    write_config(home, configured("ai", server));
    // Traced through the expected output: the words are joined by single spaces, "big  world"
    // keeps its inner double space, "--" is dropped, and "-x" after it is taken as text, giving
    // "Hello big  world -x".
    auto r = run_text(home, {"Hello", "big  world", "--", "-x"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "T(Hello big  world -x)\n");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/chat/completions");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-secret");
}

TEST(TextCommand, TranslatesThroughTheLibreTranslateServer) {
    HttpServer server;
    server.set_handler(libre_handler());
    TempDir home;
    write_config(home, configured("libre", server));
    auto r = run_text(home, {"Guten", "Tag"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The "en>de:" prefix carries the source and target languages from the config, so the expected
    // output shows they reached the request.
    EXPECT_EQ(r.out, "en>de:Guten Tag\n");
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/translate");
}

TEST(TextCommand, ProviderErrorsAreReportedWithNothingOnStandardOutput) {
    HttpServer server;
    // No handler is set; the one queued 401 reply answers the single request, and its JSON message
    // is what the error line quotes.
    server.push_reply(CannedReply{.status = 401, .body = R"({"error":{"message":"Invalid API key"}})"});
    TempDir home;
    write_config(home, configured("ai", server));
    auto r = run_text(home, {"Hello"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: AI provider error: Invalid API key\n");
    // The key must not leak into the report of a failed request.
    EXPECT_EQ(r.err.find("sk-secret"), std::string::npos);
}

TEST(TextCommand, UnknownProviderFails) {
    HttpServer server;
    TempDir home;
    // "deepl" is rejected before any request is made, as the zero request count below checks.
    write_config(home, configured("deepl", server));
    auto r = run_text(home, {"Hello"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: unknown provider 'deepl'\n");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(TextCommand, BlankTextPrintsAnEmptyLineAndSendsNothing) {
    HttpServer server;
    server.set_handler(chat_completion_handler());
    TempDir home;
    write_config(home, configured("ai", server));
    // Both no words at all and words of only whitespace count as blank text.
    for (const auto& words : std::vector<std::vector<std::string>>{{}, {" ", "\t\n"}}) {
        auto r = run_text(home, words);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "\n");
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(server.request_count(), 0u);
}

// The keyless `ai` provider falls back to MyMemory, a fixed public host. A
// dead proxy on the loopback keeps the request on this machine; the failure
// is reported under the fallback sentence.
TEST(TextCommand, KeylessAiFallsBackToMyMemory) {
    ClosedPort closed;
    const std::string dead_proxy = closed.base_url();
    HttpServer server;
    TempDir home;
    auto cfg = configured("ai", server);
    // A key of only spaces counts as empty and triggers the fallback.
    cfg.ai_key = "  ";
    cfg.proxy_url = dead_proxy;
    write_config(home, cfg);
    auto r = run_text(home, {"Hello"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // rfind from position 0 returning 0 is a starts-with check.
    EXPECT_EQ(r.err.rfind("Error: AI key is empty; used MyMemory fallback.\n\nCaused by:\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("MyMemory request failed (check network)"), std::string::npos) << r.err;
    // The fallback never contacts the configured AI server.
    EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace wendlow::test
