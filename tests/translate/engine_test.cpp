// The engine's entry: blank texts, provider names, the four paths with their
// order of steps, and the failures that pass through unchanged.
#include "translate/engine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_services.hpp"
#include "support/http_server.hpp"

namespace wendlow::translate {
namespace {

using test::CannedReply;
using test::HttpServer;

// Every provider pointed at one local server that records what reaches it.
struct Services {
    HttpServer server;
    // Initialised after server because members are built in declaration order, so
    // server.base_url() is ready.
    Endpoints endpoints{.google = server.base_url(), .mymemory = server.base_url()};

    // Points the AI and LibreTranslate URLs at the same server; the key "sk" is non-blank, so the
    // AI path is taken rather than the fallback.
    config::Config config(const std::string& provider) const {
        config::Config cfg;
        cfg.provider = provider;
        cfg.source_lang = "en";
        cfg.target_lang = "de";
        cfg.ai_base_url = server.base_url();
        cfg.ai_key = "sk";
        cfg.libre_url = server.base_url();
        return cfg;
    }
};

// The blank text includes U+3000, U+00A0 and CR. An empty outcome with no request is expected even
// for an unknown provider, an empty key or an unusable proxy, so blankness is checked before any
// of these.
TEST(Translate, BlankTextSendsNothingWhateverTheProvider) {
    Services s;
    for (const char* provider : {"ai", "libre", "google", "mymemory", "no such provider"}) {
        auto cfg = s.config(provider);
        cfg.ai_key = "";
        cfg.proxy_url = "not a proxy";
        auto r = translate_at(cfg, " \n\t\u3000\u00a0\r\n", s.endpoints);
        ASSERT_TRUE(r) << provider << ": " << r.error().report();
        EXPECT_EQ(*r, TranslationOutcome{}) << provider;
    }
    EXPECT_EQ(s.server.request_count(), 0u);
}

// No case folding and no trimming: each variant fails with a single-message chain naming the
// provider as given.
TEST(Translate, ProviderNamesAreComparedExactly) {
    Services s;
    for (const char* provider : {"AI", " ai", "ai ", "Google", "", "deepl"}) {
        auto r = translate_at(s.config(provider), "Hello", s.endpoints);
        ASSERT_FALSE(r) << provider;
        EXPECT_EQ(r.error().chain(),
                  std::vector<std::string>{"unknown provider '" + std::string(provider) + "'"});
    }
    EXPECT_EQ(s.server.request_count(), 0u);
}

TEST(Translate, EachProviderReachesItsService) {
    Services s;
    // Routes each path to the fake service of that provider, and anything else gets a 404.
    s.server.set_handler([](const test::RecordedRequest& req) {
        if (req.path == "/chat/completions") return test::chat_completion_handler()(req);
        if (req.path == "/translate") return test::libre_handler()(req);
        if (req.path == "/translate_a/single") return test::google_handler()(req);
        if (req.path == "/get") return test::mymemory_handler()(req);
        return CannedReply{.status = 404};
    });
    struct Case {
        const char* provider;
        std::string path;
        std::string text;
    };
    const Case cases[] = {
        {"ai", "/chat/completions", "T(Hello)"},
        {"libre", "/translate", "en>de:Hello"},
        {"google", "/translate_a/single", "de:Hello"},
        {"mymemory", "/get", "en|de:Hello"},
    };
    for (const auto& c : cases) {
        const size_t before = s.server.request_count();
        // "\nHello  " is trimmed to "Hello" on every path, as each fake's echo of the text shows.
        auto r = translate_at(s.config(c.provider), "\nHello  ", s.endpoints);
        ASSERT_TRUE(r) << c.provider << ": " << r.error().report();
        EXPECT_EQ(*r, (TranslationOutcome{c.text, std::nullopt})) << c.provider;
        ASSERT_EQ(s.server.request_count(), before + 1) << c.provider;
        EXPECT_EQ(s.server.requests().back().path, c.path);
    }
}

// The message quotes the proxy URL trimmed, so the blanks and tab are gone. On the fallback path
// the AI warning comes first and the proxy error beneath it.
TEST(Translate, InvalidProxyStopsEveryPathBeforeAnyRequest) {
    Services s;
    s.server.set_handler(test::mymemory_handler());
    const std::string invalid =
        "invalid proxy_url 'no proxy here' (use http://host:port or socks5://host:port)";
    for (const char* provider : {"ai", "libre", "google", "mymemory"}) {
        auto cfg = s.config(provider);
        cfg.proxy_url = "  no proxy here \t";
        auto r = translate_at(cfg, "Hello", s.endpoints);
        ASSERT_FALSE(r) << provider;
        EXPECT_EQ(r.error().display(), invalid) << provider;
    }
    auto fallback = s.config("ai");
    fallback.ai_key = " ";
    fallback.proxy_url = "no proxy here";
    auto r = translate_at(fallback, "Hello", s.endpoints);
    ASSERT_FALSE(r);
    ASSERT_GE(r.error().chain().size(), 2u);
    EXPECT_EQ(r.error().chain()[0], AI_FALLBACK_WARNING);
    EXPECT_EQ(r.error().chain()[1], invalid);
    EXPECT_EQ(s.server.request_count(), 0u);
}

// The full codes zh-CN and en-US reach the service unchanged. The three chunks come back joined by
// blanks and travel over one connection.
TEST(Translate, GoogleSendsChunksInOrderOnOneClientWithFullCodes) {
    Services s;
    s.server.set_handler(test::google_handler());
    auto cfg = s.config("google");
    cfg.source_lang = "zh-CN";
    cfg.target_lang = "en-US";
    // 3,200 bytes without a sentence end: chunks of 1500, 1500 and 200 bytes.
    const std::string text = std::string(1500, 'a') + std::string(1500, 'b') + std::string(200, 'c');
    auto r = translate_at(cfg, text, s.endpoints);
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(r->text, "en-US:" + std::string(1500, 'a') + " en-US:" + std::string(1500, 'b') +
                           " en-US:" + std::string(200, 'c'));
    const auto requests = s.server.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& req : requests) {
        EXPECT_EQ(test::query_value(req.query, "sl"), "zh-CN");
        EXPECT_EQ(test::query_value(req.query, "tl"), "en-US");
        EXPECT_EQ(req.connection(), requests[0].connection()) << "one client serves every chunk";
    }
    EXPECT_EQ(test::query_value(requests[2].query, "q"), std::string(200, 'c'));
}

// The second reply is an HTML 429 page, so its chunk fails as unreadable JSON and the third chunk
// is never requested.
TEST(Translate, GoogleStopsAtTheFirstFailingChunk) {
    Services s;
    s.server.push_reply(CannedReply{.body = R"([[["one"]]])"});
    s.server.push_reply(
        CannedReply{.status = 429, .content_type = "text/html", .body = "<html>slow down</html>"});
    s.server.set_handler(test::google_handler());
    const std::string text = std::string(1500, 'a') + std::string(1500, 'b') + std::string(200, 'c');
    auto r = translate_at(s.config("google"), text, s.endpoints);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "parsing Google JSON");
    EXPECT_EQ(s.server.request_count(), 2u);
}

}  // namespace
}  // namespace wendlow::translate
