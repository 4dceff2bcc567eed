/*
 * Tests the HTTP client made by build_agent or HttpClient::create, covering query and body
 * encoding, connection reuse, the body limit, time-outs, the http/https-only rule and proxy
 * selection. Each test talks to a local fake server or proxy and checks both the client's Reply
 * and what the fake recorded. A failure before the reply head arrives gives no Reply at all. A
 * failure after the head gives a Reply with read_error set, whose readers then refuse. Proxy
 * variables are set through the fixture's env before client() is called, because a client reads
 * the environment once, when it is built.
 */
#include "translate/http.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/http_server.hpp"
#include "support/proxy_env.hpp"
#include "support/run.hpp"
#include "support/tcp_server.hpp"

namespace wendlow::translate {
namespace {

using namespace std::chrono_literals;
using test::CannedReply;
using test::HttpServer;

// Short time-outs, for the tests that wait for one to strike; every other
// test keeps the client's own, so that a busy machine cannot fail it.
constexpr Timeouts FAST{1500ms, 500ms};

// Holds the env guard and a local server for each test, so proxy variables and recorded requests
// start afresh in every test.
class HttpClientTest : public ::testing::Test {
protected:
    test::ProxyEnvGuard env;
    HttpServer server;

    // EXPECT rather than ASSERT reports a build failure here, because ASSERT cannot be used in a
    // function that returns a value. Default Timeouts{} keeps the client's own time-outs.
    HttpClient client(std::string_view proxy_url = "", Timeouts timeouts = {}) {
        auto c = build_agent(proxy_url, timeouts);
        EXPECT_TRUE(c) << (c ? "" : c.error().report());
        return std::move(*c);
    }
};

// Only ASCII letters, digits and !()*-._~ pass through. Every other byte becomes '%' plus two
// uppercase hex digits, including '+', '/', '?', NUL, 0xFF and each byte of a multi-byte UTF-8
// character. An empty input gives an empty output.
TEST(PercentEncode, KeepsUnreservedAndEncodesEverythingElse) {
    EXPECT_EQ(percent_encode("AZaz09!()*-._~"), "AZaz09!()*-._~");
    EXPECT_EQ(percent_encode("a b\nc|d&e=f+g/h?'"), "a%20b%0Ac%7Cd%26e%3Df%2Bg%2Fh%3F%27");
    EXPECT_EQ(percent_encode("中"), "%E4%B8%AD");
    EXPECT_EQ(percent_encode(std::string("\0\xFF", 2)), "%00%FF");
    EXPECT_EQ(percent_encode(""), "");
}

// Pairs keep their given order, and keys are encoded like values. An empty value still writes
// "key=". An empty list leaves the URL untouched. When the URL already has a query, the new pairs
// follow an '&' instead of a '?'.
TEST(AppendQuery, OrderKeptAndKeysEncoded) {
    EXPECT_EQ(append_query("http://h/get", {}), "http://h/get");
    EXPECT_EQ(append_query("http://h/get", {{"q", "a b"}, {"langpair", "en|zh-CN"}, {"k y", ""}}),
              "http://h/get?q=a%20b&langpair=en%7Czh-CN&k%20y=");
    EXPECT_EQ(append_query("http://h/get?x=1", {{"b", "2"}}), "http://h/get?x=1&b=2");
}

// An error status is still a successful request. The Reply carries the status, the content type
// and the whole body, with no read_error. Caller headers are passed through, and a GET gets no
// Content-Type.
TEST_F(HttpClientTest, GetSendsQueryAndDeliversErrorStatusWithBody) {
    server.push_reply({.status = 503, .content_type = "text/html", .body = "<h1>busy</h1>"});
    auto c = client();
    auto reply = c.get(server.base_url() + "/get", {{"q", "Hello world\n中"}, {"langpair", "en|zh-CN"}},
                       {{"X-Test", "1"}});
    ASSERT_TRUE(reply) << reply.error().report();
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(reply->content_type, "text/html");
    EXPECT_FALSE(reply->read_error);
    EXPECT_EQ(*reply->bytes(), "<h1>busy</h1>");
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, "/get");
    EXPECT_EQ(reqs[0].query, "q=Hello%20world%0A%E4%B8%AD&langpair=en%7Czh-CN");
    EXPECT_EQ(reqs[0].header("X-Test"), "1");
    EXPECT_FALSE(reqs[0].has_header("Content-Type"));
}

// One client sends five requests in a row. post adds no Content-Type and no Expect header, even
// for a large body. post_json adds "application/json; charset=utf-8" unless the caller gives a
// content-type header in any letter case. A GET after a POST sends no body. An empty body is still
// sent with Content-Length 0.
TEST_F(HttpClientTest, PostSendsBodyAndExactlyTheGivenHeaders) {
    const std::string body =
        std::string("{\"a\":\"\xE4\xB8\xAD\"}\r\n\0tail", 18) + std::string(3 << 20, 'z');
    server.set_default({.status = 200, .body = "ok"});
    auto c = client();
    auto plain = c.post(server.base_url() + "/p", {{"Authorization", "Bearer k"}}, body);
    ASSERT_TRUE(plain) << plain.error().report();
    auto json = c.post_json(server.base_url() + "/j", {}, "{}");
    ASSERT_TRUE(json);
    auto own = c.post_json(server.base_url() + "/o", {{"content-type", "application/json"}}, "{}");
    ASSERT_TRUE(own);
    auto get_after_post = c.get(server.base_url() + "/g");
    ASSERT_TRUE(get_after_post);
    auto empty = c.post(server.base_url() + "/e", {}, std::string_view());
    ASSERT_TRUE(empty);

    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].body, body);
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer k");
    EXPECT_FALSE(reqs[0].has_header("Content-Type"));
    EXPECT_FALSE(reqs[0].has_header("Expect"));
    EXPECT_EQ(reqs[1].header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(reqs[2].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[3].method, "GET");
    EXPECT_EQ(reqs[3].body, "");
    EXPECT_EQ(reqs[4].method, "POST");
    EXPECT_EQ(reqs[4].header("Content-Length"), "0");
}

// The three GETs share one connection id, so the client keeps its connection open between
// requests.
TEST_F(HttpClientTest, OneClientReusesItsConnection) {
    server.set_default({.status = 200, .body = "x"});
    auto c = client();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.get(server.base_url() + "/r"));
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].connection(), reqs[1].connection());
    EXPECT_EQ(reqs[1].connection(), reqs[2].connection());
}

// The limit is inclusive: a body of exactly 1000 bytes is read whole. A 64 MiB stream still yields
// a Reply, because the head arrived, but with read_error set, and json() and text() both refuse
// it. Fewer than 32 MiB streamed shows the client stopped reading at the limit instead of
// downloading everything first.
TEST_F(HttpClientTest, BodyLimitIsEnforcedWhileReading) {
    auto settings = agent_settings("");
    ASSERT_TRUE(settings);
    settings->body_limit = 1000;
    auto c = HttpClient::create(*settings);
    ASSERT_TRUE(c);
    server.push_reply({.body = std::string(1000, 'a')});
    auto exact = c->get(server.base_url() + "/exact");
    ASSERT_TRUE(exact);
    EXPECT_TRUE(exact->bytes());
    EXPECT_EQ(exact->body.size(), 1000u);

    server.push_reply({.body = "0123456789", .stream_bytes = 64u << 20});
    auto over = c->get(server.base_url() + "/over");
    ASSERT_TRUE(over) << "the head arrived: an error of the read, not of the request";
    ASSERT_TRUE(over->read_error);
    EXPECT_EQ(over->read_error->display(), "reply body exceeds 1000 bytes");
    EXPECT_FALSE(over->json());
    EXPECT_FALSE(over->text());
    EXPECT_LT(server.streamed_bytes(), 32u << 20) << "the client stopped reading";
}

// json() accepts surrounding white space but not two values or non-JSON. text() and json() both
// refuse the bad body.
TEST_F(HttpClientTest, ReplyReaders) {
    Reply r{.status = 200, .body = " {\"a\": [1, \"中\"]}\n"};
    ASSERT_TRUE(r.json());
    EXPECT_EQ(r.json()->at("a").at(1), "中");
    EXPECT_TRUE(r.text());
    Reply bad{.status = 200, .body = "\"\xFF\""};
    EXPECT_FALSE(bad.text());
    EXPECT_FALSE(bad.json());
    EXPECT_FALSE((Reply{.body = "{} {}"}.json()));
    EXPECT_FALSE((Reply{.body = "<html>"}.json()));
}

// ---- failures of the request and of the read ---------------------------------

TEST_F(HttpClientTest, RefusedConnectionIsAnErrorOfTheRequest) {
    // The search for "onnect" matches the word whether it starts with a capital letter or not. A
    // refused connect gives no Reply.
    test::ClosedPort closed;
    auto c = client();
    auto reply = c.get(closed.base_url() + "/get");
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.error().display().find("onnect"), std::string::npos) << reply.error().display();
}

// The peer reads but never answers, so the whole-exchange time-out ends the wait. With FAST, that
// is at least 1500 ms less 100 ms of timer slack, so at least 1400 ms.
TEST_F(HttpClientTest, ServerThatNeverAnswersTimesOutAsAnErrorOfTheRequest) {
    test::TcpServer silent(test::read_until_closed);
    auto c = client("", FAST);
    const auto start = std::chrono::steady_clock::now();
    auto reply = c.get("http://127.0.0.1:" + std::to_string(silent.port()) + "/get");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.error().display().find("timed out"), std::string::npos) << reply.error().display();
    EXPECT_GE(took, FAST.request - 100ms);
}

// A listener that never accepts is caught by the shorter connect time-out (500 ms in FAST). So the
// call ends before the 1500 ms request time-out.
TEST_F(HttpClientTest, ListenerThatNeverAcceptsHitsTheConnectTimeout) {
    test::StalledListener stalled;
    auto c = client("", FAST);
    const auto start = std::chrono::steady_clock::now();
    auto reply = c.get("http://127.0.0.1:" + std::to_string(stalled.port()) + "/get");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.error().display().find("onnect"), std::string::npos) << reply.error().display();
    EXPECT_LT(took, FAST.request) << "the connect time-out, not the whole-exchange one, ended it";
}

// The head and part of a 100-byte body arrive, then the peer waits without closing. The time-out
// now strikes during the read, so the status is kept and the failure lands in read_error.
TEST_F(HttpClientTest, StallWhileReadingTheBodyIsAnErrorOfTheRead) {
    test::TcpServer half([](int fd) {
        std::string rest;
        test::read_http_head(fd, rest);
        test::write_all(
            fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"par");
        test::read_until_closed(fd);
    });
    auto c = client("", FAST);
    auto reply = c.get("http://127.0.0.1:" + std::to_string(half.port()) + "/get");
    ASSERT_TRUE(reply) << reply.error().report();
    EXPECT_EQ(reply->status, 200);
    ASSERT_TRUE(reply->read_error);
    EXPECT_NE(reply->read_error->display().find("timed out"), std::string::npos)
        << reply->read_error->display();
    EXPECT_FALSE(reply->json());
}

// The handler returns after 5 of the 100 declared bytes. The 500 status is still delivered, and
// the short body becomes read_error.
TEST_F(HttpClientTest, ConnectionClosedInsideTheBodyIsAnErrorOfTheRead) {
    test::TcpServer cut([](int fd) {
        std::string rest;
        test::read_http_head(fd, rest);
        test::write_all(fd, "HTTP/1.1 500 Oops\r\nContent-Length: 100\r\n\r\nshort");
    });
    auto c = client();
    auto reply = c.get("http://127.0.0.1:" + std::to_string(cut.port()) + "/get");
    ASSERT_TRUE(reply) << reply.error().report();
    EXPECT_EQ(reply->status, 500);
    EXPECT_TRUE(reply->read_error);
}

// ---- build_agent and the proxy rules ---------------------------------------------

// The client speaks http and https only, whoever hands it a URL: another
// scheme is refused before a file is read or a connection made.
TEST_F(HttpClientTest, OnlyHttpAndHttpsAreSpoken) {
    test::TempDir dir;
    test::write_file(dir / "reply", "FILE BODY");
    test::TcpServer listener([](int) {});
    const std::string at = "127.0.0.1:" + std::to_string(listener.port());
    auto c = client();
    for (const std::string& url : {"file://" + (dir / "reply").string(), "dict://" + at + "/d:x",
                                   "gopher://" + at + "/1", "mqtt://" + at + "/topic"}) {
        auto reply = c.get(url);
        ASSERT_FALSE(reply) << url << " gave " << reply->body;
        EXPECT_NE(reply.error().display().find("not supported or disabled"), std::string::npos)
            << reply.error().display();
    }
    // No connection was accepted, so each refusal happened before any connect.
    EXPECT_EQ(listener.accepted(), 0u);

    // A refused scheme leaves the client usable for http.
    server.push_reply({.body = "ok"});
    auto web = c.get(server.base_url() + "/get");
    ASSERT_TRUE(web) << web.error().report();
    EXPECT_EQ(*web->bytes(), "ok");
}

// With an empty proxy_url, build_agent sets 40 s for the whole exchange, 8 s to connect and a 10
// MiB body limit.
TEST_F(HttpClientTest, BuildAgentSetsTheTimeOuts) {
    auto c = build_agent("");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->settings().request_timeout, 40s);
    EXPECT_EQ(c->settings().connect_timeout, 8s);
    EXPECT_EQ(c->settings().body_limit, 10u * 1024 * 1024);
    EXPECT_EQ(c->settings().proxy, "");
}

// Blanks, including the ideographic space, are trimmed before the value is shown in the message.
// An unsupported scheme, a port above 65535 and a URL with no host are each refused. The chain has
// two entries: the message above the parser's own reason.
TEST_F(HttpClientTest, InvalidProxyUrlFailsWithTheTrimmedValue) {
    const char* bad[] = {"  not a proxy  ", "\u3000ftp://127.0.0.1:21 ", "http://127.0.0.1:99999", "http://"};
    const char* shown[] = {"not a proxy", "ftp://127.0.0.1:21", "http://127.0.0.1:99999", "http://"};
    for (std::size_t i = 0; i < std::size(bad); ++i) {
        auto c = build_agent(bad[i]);
        ASSERT_FALSE(c) << bad[i];
        EXPECT_EQ(c.error().display(), std::string("invalid proxy_url '") + shown[i] +
                                           "' (use http://host:port or socks5://host:port)");
        EXPECT_EQ(c.error().chain().size(), 2u) << "the parser's reason stays beneath";
    }
}

// Schemes are matched in any letter case. http, https, socks5, socks5h and socks4a are all taken,
// and so are credentials and a bare host:port without a scheme.
TEST_F(HttpClientTest, AcceptedProxyUrls) {
    for (const char* ok : {"http://127.0.0.1:3128", "socks5://127.0.0.1:1080", "SOCKS5H://proxy.example:1",
                           "https://u:p@proxy.example:443", "socks4a://h:1", "127.0.0.1:3128"})
        EXPECT_TRUE(is_usable_proxy_url(ok)) << ok;
}

// settings().proxy stores the trimmed URL, and the SOCKS proxy records exactly one target: the
// server's own address and port.
TEST_F(HttpClientTest, ProxyUrlWithBlanksGoesThroughSocks5) {
    test::Socks5Proxy socks;
    server.set_default({.body = "via socks"});
    auto c = client("  " + socks.url() + " \t");
    EXPECT_EQ(c.settings().proxy, socks.url());
    auto reply = c.get(server.base_url() + "/get", {{"q", "x"}});
    ASSERT_TRUE(reply) << reply.error().report();
    EXPECT_EQ(reply->body, "via socks");
    EXPECT_EQ(socks.targets(), (std::vector<std::string>{"127.0.0.1:" + std::to_string(server.port())}));
}

TEST_F(HttpClientTest, ProxyUrlGoesThroughHttpProxyEvenForNoProxyHosts) {
    test::HttpProxy proxy;
    test::Socks5Proxy env_proxy;
    env.set("ALL_PROXY", env_proxy.url());
    env.set("NO_PROXY", "127.0.0.1,localhost");
    server.set_default({.body = "via http proxy"});
    auto c = client(proxy.url());
    auto reply = c.get(server.base_url() + "/get", {{"q", "a b"}});
    ASSERT_TRUE(reply) << reply.error().report();
    EXPECT_EQ(reply->body, "via http proxy");
    EXPECT_EQ(proxy.uses(), 1u);
    EXPECT_EQ(env_proxy.uses(), 0u);
    ASSERT_EQ(proxy.request_lines().size(), 1u);
    EXPECT_EQ(proxy.request_lines()[0], "GET " + server.base_url() + "/get?q=a%20b HTTP/1.1");
}

// A proxy_url made only of blanks, including a no-break space, counts as unset. The lower-case
// https_proxy variable is then used.
TEST_F(HttpClientTest, BlankProxyUrlUsesTheEnvironment) {
    test::Socks5Proxy socks;
    env.set("https_proxy", socks.url());
    server.set_default({.body = "x"});
    auto c = client(" \u00A0 ");
    ASSERT_TRUE(c.get(server.base_url() + "/get"));
    EXPECT_EQ(socks.uses(), 1u);
}

// With both set, ALL_PROXY is taken and HTTPS_PROXY goes unused.
TEST_F(HttpClientTest, AllProxyBeatsHttpsProxy) {
    test::Socks5Proxy all;
    test::HttpProxy https;
    env.set("ALL_PROXY", all.url());
    env.set("HTTPS_PROXY", https.url());
    server.set_default({.body = "x"});
    auto c = client();
    ASSERT_TRUE(c.get(server.base_url() + "/get"));
    EXPECT_EQ(all.uses(), 1u);
    EXPECT_EQ(https.uses(), 0u);
}

// An empty ALL_PROXY, an unparsable HTTPS_PROXY and an ftp https_proxy are all skipped, so
// HTTP_PROXY is chosen and stored in settings().proxy.
TEST_F(HttpClientTest, UnusableVariablesAreSkipped) {
    test::HttpProxy http;
    env.set("ALL_PROXY", "");
    env.set("HTTPS_PROXY", "not a url at all");
    env.set("https_proxy", "ftp://127.0.0.1:21");
    env.set("HTTP_PROXY", http.url());
    server.set_default({.body = "x"});
    auto c = client();
    EXPECT_EQ(c.settings().proxy, http.url());
    ASSERT_TRUE(c.get(server.base_url() + "/get"));
    EXPECT_EQ(http.uses(), 1u);
}

// Each block builds its own client after the environment changes. Lower-case no_proxy exempts
// 127.0.0.1. Once NO_PROXY is also set, its list is the one used, and the server is no longer
// exempt.
TEST_F(HttpClientTest, NoProxyExemptsHostsFromTheEnvironmentProxy) {
    test::HttpProxy http;
    env.set("http_proxy", http.url());
    env.set("no_proxy", "127.0.0.1");
    server.set_default({.body = "x"});
    {
        auto c = client();
        ASSERT_TRUE(c.get(server.base_url() + "/get"));
        EXPECT_EQ(http.uses(), 0u) << "no_proxy applies";
    }
    env.set("NO_PROXY", "other.example");
    {
        auto c = client();
        ASSERT_TRUE(c.get(server.base_url() + "/get"));
        EXPECT_EQ(http.uses(), 1u) << "NO_PROXY, when set, replaces no_proxy";
    }
}

// direct was built before ALL_PROXY was set, so it still connects directly. Only a client built
// afterwards uses the proxy.
TEST_F(HttpClientTest, EnvironmentIsReadAnewForEveryClient) {
    test::Socks5Proxy socks;
    server.set_default({.body = "x"});
    auto direct = client();
    env.set("ALL_PROXY", socks.url());
    ASSERT_TRUE(direct.get(server.base_url() + "/get"));
    EXPECT_EQ(socks.uses(), 0u) << "a built client keeps its choice";
    auto proxied = client();
    ASSERT_TRUE(proxied.get(server.base_url() + "/get"));
    EXPECT_EQ(socks.uses(), 1u);
}

// With the configured proxy refusing connections, the request fails and nothing reaches the
// server.
TEST_F(HttpClientTest, UnreachableProxyIsAnErrorOfTheRequest) {
    test::ClosedPort closed;
    auto c = client("socks5://127.0.0.1:" + std::to_string(closed.port()));
    auto reply = c.get(server.base_url() + "/get");
    ASSERT_FALSE(reply);
    EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace wendlow::translate
