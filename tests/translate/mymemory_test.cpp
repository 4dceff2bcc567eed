/*
 * Tests the MyMemory provider at three levels. mymemory_status turns responseStatus into an int64.
 * mymemory_read_reply chooses between the translation and an error message. mymemory_translate
 * sends requests to a local server. Success is judged only by the status inside the JSON, never by
 * the HTTP status. Long text is cut into chunks that are sent one after another on one connection,
 * and the results are joined with spaces. The first failing chunk ends the translation.
 */
#include "translate/mymemory.hpp"

#include <gtest/gtest.h>

// GCC 12 warns wrongly on "literal" + std::string (its bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"

#include <string>

#include "support/http_server.hpp"
#include "support/proxy_env.hpp"
#include "support/tcp_server.hpp"

namespace wendlow::translate {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::CannedReply;

// Short time-outs, only for the tests that wait for one to strike.
constexpr Timeouts FAST{2000ms, 500ms};

// Builds a minimal compact reply with the number 200 as responseStatus and the given
// translatedText.
std::string ok_body(const std::string& text) {
    return json{{"responseData", {{"translatedText", text}}}, {"responseStatus", 200}}.dump();
}

// responseStatus is taken as an int64 only in two forms. One is a JSON integer within int64 range.
// The other is a string made of at most one '+' or '-' followed only by digits, still within
// range, so "0042" gives 42. Anything else gives 0: 9223372036854775808 (one past INT64_MAX),
// 200.0, 2e2, blanks around digits, null, true, arrays, objects, a missing key, or a reply that is
// not an object.
TEST(MyMemoryStatus, Rules) {
    struct Case {
        const char* reply;
        std::int64_t status;
    };
    const Case cases[] = {
        {R"({"responseStatus": 200})", 200},
        {R"({"responseStatus": -7})", -7},
        {R"({"responseStatus": 9223372036854775807})", INT64_MAX},
        {R"({"responseStatus": -9223372036854775808})", INT64_MIN},
        {R"({"responseStatus": 9223372036854775808})", 0},
        {R"({"responseStatus": 18446744073709551616})", 0},
        {R"({"responseStatus": 200.0})", 0},
        {R"({"responseStatus": 2e2})", 0},
        {R"({"responseStatus": "200"})", 200},
        {R"({"responseStatus": "+200"})", 200},
        {R"({"responseStatus": "-403"})", -403},
        {R"({"responseStatus": "0042"})", 42},
        {R"({"responseStatus": "-9223372036854775808"})", INT64_MIN},
        {R"({"responseStatus": "9223372036854775808"})", 0},
        {R"({"responseStatus": ""})", 0},
        {R"({"responseStatus": "+"})", 0},
        {R"({"responseStatus": "-"})", 0},
        {R"({"responseStatus": "+-1"})", 0},
        {R"({"responseStatus": " 200"})", 0},
        {R"({"responseStatus": "200 "})", 0},
        {R"({"responseStatus": "2x0"})", 0},
        {R"({"responseStatus": "200.0"})", 0},
        {R"({"responseStatus": null})", 0},
        {R"({"responseStatus": true})", 0},
        {R"({"responseStatus": [200]})", 0},
        {R"({"responseStatus": {"v": 200}})", 0},
        {R"({})", 0},
        {R"([{"responseStatus": 200}])", 0},
        {R"("200")", 0},
    };
    // Every reply in this table is valid JSON, so json::parse does not throw here.
    for (const auto& c : cases) EXPECT_EQ(mymemory_status(json::parse(c.reply)), c.status) << c.reply;
}

// A reply succeeds only when the status reads as 200 and translatedText is a non-empty string,
// blanks allowed and not trimmed. Otherwise the message is "MyMemory error (status): details".
// details is responseDetails when that is a string, even an empty one, and "unknown error" when it
// is not.
TEST(MyMemoryReadReply, SuccessAndErrorMessages) {
    struct Case {
        const char* reply;
        const char* result;  // the translation, or the error message
        bool ok;
    };
    const Case cases[] = {
        {R"({"responseStatus": 200, "responseData": {"translatedText": "你好"}})", "你好", true},
        {R"({"responseStatus": "+200", "responseData": {"translatedText": "  "}})", "  ", true},
        {R"({"responseStatus": " 200", "responseData": {"translatedText": "x"}, "responseDetails": "d"})",
         "MyMemory error (0): d", false},
        {R"({"responseStatus": 200.0, "responseData": {"translatedText": "x"}, "responseDetails": "d"})",
         "MyMemory error (0): d", false},
        {R"({"responseStatus": true, "responseData": {"translatedText": "x"}})",
         "MyMemory error (0): unknown error", false},
        {R"({"responseStatus": 403, "responseDetails": "INVALID LANGUAGE PAIR"})",
         "MyMemory error (403): INVALID LANGUAGE PAIR", false},
        {R"({"responseStatus": -1, "responseDetails": ""})", "MyMemory error (-1): ", false},
        {R"({})", "MyMemory error (0): unknown error", false},
        {R"({"responseStatus": 200, "responseData": {"translatedText": ""}, "responseDetails": "empty"})",
         "MyMemory error (200): empty", false},
        {R"({"responseStatus": 200, "responseData": {}})", "MyMemory error (200): unknown error", false},
        {R"({"responseStatus": 200, "responseData": {"translatedText": 5}})",
         "MyMemory error (200): unknown error", false},
        {R"({"responseStatus": 200, "responseData": ["x"]})", "MyMemory error (200): unknown error", false},
        {R"({"responseStatus": 429, "responseDetails": 12})", "MyMemory error (429): unknown error", false},
        {R"([1, 2])", "MyMemory error (0): unknown error", false},
    };
    for (const auto& c : cases) {
        auto r = mymemory_read_reply(json::parse(c.reply));
        ASSERT_EQ(r.has_value(), c.ok) << c.reply;
        if (c.ok) {
            EXPECT_EQ(*r, c.result) << c.reply;
        } else {
            // Comparing the whole chain shows these errors carry no cause beneath the message.
            EXPECT_EQ(r.error().chain(), std::vector<std::string>{c.result}) << c.reply;
        }
    }
}

// The fixed en to zh-CN pair keeps detection out of these tests, and the fixture's default
// time-outs are used.
class MyMemoryServerTest : public ::testing::Test {
protected:
    test::ProxyEnvGuard env;
    test::HttpServer server;
    config::Config config = [] {
        config::Config c;
        c.source_lang = "en";
        c.target_lang = "zh-CN";
        return c;
    }();

    // Sends the text to the local server. The recorded path is /get, so the service path is added
    // after this base URL.
    Result<std::string> translate(std::string_view text) {
        return mymemory_translate(config, text, server.base_url());
    }
};

TEST_F(MyMemoryServerTest, SendsTheExactQuery) {
    server.push_reply({.body = ok_body("你好，世界\n")});
    auto out = translate("Hello world\n中");
    ASSERT_TRUE(out) << out.error().report();
    EXPECT_EQ(*out, "你好，世界\n") << "one chunk: returned exactly";
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, "/get");
    EXPECT_EQ(reqs[0].query, "q=Hello%20world%0A%E4%B8%AD&langpair=en%7Czh-CN");
    EXPECT_EQ(reqs[0].body, "");
}

// Default config with Chinese text: the source is detected as zh-CN and the target flips to en,
// with the '|' in langpair sent as %7C.
TEST_F(MyMemoryServerTest, DetectedSourceAndFlipInTheLangpair) {
    config = config::Config::defaults();
    server.set_default({.body = ok_body("hi")});
    ASSERT_TRUE(translate("你好"));
    EXPECT_EQ(server.requests().at(0).query, "q=%E4%BD%A0%E5%A5%BD&langpair=zh-CN%7Cen");
}

// A 500 with a good body succeeds. A 200 whose JSON status is the string "403" fails with that
// status. An HTML 502 fails to parse and gives a reading error with the parser's cause beneath it.
TEST_F(MyMemoryServerTest, HttpStatusPlaysNoPart) {
    server.push_reply({.status = 500, .body = ok_body("fine")});
    auto ok = translate("x");
    ASSERT_TRUE(ok) << ok.error().report();
    EXPECT_EQ(*ok, "fine");

    server.push_reply({.status = 200, .body = R"({"responseStatus": "403", "responseDetails": "QUOTA"})"});
    auto quota = translate("x");
    ASSERT_FALSE(quota);
    EXPECT_EQ(quota.error().chain(), std::vector<std::string>{"MyMemory error (403): QUOTA"});

    server.push_reply(
        {.status = 502, .content_type = "text/html", .body = "<html><body>Bad gateway</body></html>"});
    auto html = translate("x");
    ASSERT_FALSE(html);
    EXPECT_EQ(html.error().display(), "reading MyMemory response");
    EXPECT_EQ(html.error().chain().size(), 2u);
}

// Invalid UTF-8 inside a string, a second value after the first, and a leading byte-order mark all
// fail as reading errors. ASCII blanks before and after the value are accepted.
TEST_F(MyMemoryServerTest, InvalidUtf8AndTrailingDataFailReading) {
    server.push_reply(
        {.body = "{\"responseStatus\":200,\"responseData\":{\"translatedText\":\"\xC3\x28\"}}"});
    auto bad = translate("x");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "reading MyMemory response");
    server.push_reply({.body = ok_body("a") + " {}"});
    auto two = translate("x");
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().display(), "reading MyMemory response");
    server.push_reply({.body = "\r\n\t " + ok_body("a") + "\n "});
    EXPECT_TRUE(translate("x"));
    server.push_reply({.body = "\xEF\xBB\xBF" + ok_body("a")});
    auto bom = translate("x");
    ASSERT_FALSE(bom);
    EXPECT_EQ(bom.error().display(), "reading MyMemory response");
}

// Ten blanks followed by 64 MiB: the body limit stops the client before 32 MiB have been streamed,
// and the failure shows as a reading error.
TEST_F(MyMemoryServerTest, OversizedBodyFailsWithoutBeingReadWhole) {
    server.push_reply({.body = "          ", .stream_bytes = 64u << 20});
    auto out = translate("x");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(), "reading MyMemory response");
    EXPECT_LT(server.streamed_bytes(), 32u << 20);
}

// 1000 bytes go out as chunks of 480, 480 and 40. The handler answers "T" plus the query's length,
// so each query is 2 + chunk + 20 bytes long. The result is therefore "T502 T502 T62", which shows
// the order of the chunks and the single spaces that join them.
TEST_F(MyMemoryServerTest, ThousandBytesAreThreeRequestsOnOneConnection) {
    server.set_handler([](const test::RecordedRequest& req) {
        return CannedReply{.body = ok_body("T" + std::to_string(req.query.size()))};
    });
    auto out = translate(std::string(1000, 'a'));
    ASSERT_TRUE(out) << out.error().report();
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    const std::string suffix = "&langpair=en%7Czh-CN";
    EXPECT_EQ(reqs[0].query, "q=" + std::string(480, 'a') + suffix);
    EXPECT_EQ(reqs[1].query, "q=" + std::string(480, 'a') + suffix);
    EXPECT_EQ(reqs[2].query, "q=" + std::string(40, 'a') + suffix);
    EXPECT_EQ(reqs[0].connection(), reqs[1].connection());
    EXPECT_EQ(reqs[1].connection(), reqs[2].connection());
    const std::string n1 = std::to_string(reqs[0].query.size()), n3 = std::to_string(reqs[2].query.size());
    EXPECT_EQ(*out, "T" + n1 + " T" + n1 + " T" + n3);
}

// The second chunk's error stops the loop, so the third request is never sent. The error is the
// second reply's message alone.
TEST_F(MyMemoryServerTest, SecondOfThreeFailingStopsTheTranslation) {
    server.push_reply({.body = ok_body("one")});
    server.push_reply({.body = R"({"responseStatus": 500, "responseDetails": "boom"})"});
    server.push_reply({.body = ok_body("three")});
    auto out = translate(std::string(1000, 'a'));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().chain(), std::vector<std::string>{"MyMemory error (500): boom"});
    EXPECT_EQ(server.request_count(), 2u);
}

// FAST keeps the wait short. The closed port's failure is wrapped under the network message,
// giving two chain entries.
TEST_F(MyMemoryServerTest, NetworkFailureIsWrapped) {
    test::ClosedPort closed;
    auto out = mymemory_translate(config, "x", closed.base_url(), FAST);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(), "MyMemory request failed (check network)");
    EXPECT_EQ(out.error().chain().size(), 2u);
}

// The head and part of a 500-byte body arrive, then the peer stalls. The read time-out is reported
// as a reading failure, not as a failure of the request.
TEST_F(MyMemoryServerTest, TimeOutWhileReadingIsAReadingFailure) {
    test::TcpServer half([](int fd) {
        std::string rest;
        test::read_http_head(fd, rest);
        test::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"responseStatus\":");
        test::read_until_closed(fd);
    });
    auto out = mymemory_translate(config, "x", "http://127.0.0.1:" + std::to_string(half.port()), FAST);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(), "reading MyMemory response");
}

// The message shows the trimmed value, and the bad proxy is refused before any request reaches the
// server.
TEST_F(MyMemoryServerTest, InvalidProxyUrlSendsNothing) {
    config.proxy_url = " no such proxy ";
    auto out = translate("hello");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(),
              "invalid proxy_url 'no such proxy' (use http://host:port or socks5://host:port)");
    EXPECT_EQ(server.request_count(), 0u);
}

// 600 bytes make two chunks, 480 and 120. The proxy counts two uses and the server two requests,
// so each chunk went through the configured proxy.
TEST_F(MyMemoryServerTest, ConfiguredProxyCarriesEveryChunk) {
    test::HttpProxy proxy;
    config.proxy_url = proxy.url();
    server.set_default({.body = ok_body("t")});
    auto out = translate(std::string(600, 'b'));
    ASSERT_TRUE(out) << out.error().report();
    EXPECT_EQ(proxy.uses(), 2u);
    EXPECT_EQ(server.request_count(), 2u);
}

}  // namespace
}  // namespace wendlow::translate
