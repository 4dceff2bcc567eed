// The Google provider: one request on the wire and the reading of its replies.
#include "translate/google.hpp"

#include <gtest/gtest.h>

#include "support/fake_services.hpp"
#include "support/http_server.hpp"
#include "support/tcp_server.hpp"
#include "translate/http.hpp"

namespace wendlow::translate {
namespace {

// Each case runs one body through read_google_reply and expects either the joined text or the
// error's display. A good reply joins the first element of each entry in the first array whose own
// first element is a string, and skips any other entry: null, an empty array, [5,"x"], an object
// or a bare string. Surrounding ASCII blanks are allowed. Three failures stay apart: a body that
// is not exactly one JSON value, a value of the wrong shape, and a string that is not valid UTF-8.
TEST(ReadGoogleReply, Table) {
    struct Case {
        std::string body;
        bool ok;
        std::string expected;
    };
    const Case cases[] = {
        {R"([[["Hello ","Hallo ",null,null,10],["world","Welt",null,null,10]],null,"de"])", true,
         "Hello world"},
        {R"([[null,[],[5,"x"],["only",1],{"a":"b"},"str"]])", true, "only"},
        {R"([[]])", true, ""},
        {"[[[\"x\\n\"]]]\n", true, "x\n"},
        {" \t\r\n[[[\"a\"]]] \r\n", true, "a"},
        {R"([null])", false, "unexpected Google response shape"},
        {R"([])", false, "unexpected Google response shape"},
        {R"({"error":{"code":429}})", false, "unexpected Google response shape"},
        {R"("text")", false, "unexpected Google response shape"},
        {R"([[["a"]]] [1])", false, "parsing Google JSON"},
        {"<html><body>429 Too Many Requests</body></html>", false, "parsing Google JSON"},
        {"", false, "parsing Google JSON"},
        {"\xEF\xBB\xBF[[[\"x\"]]]", false, "parsing Google JSON"},  // a byte-order mark is no white space
        {"[[[\"a\xff\"]]]", false, "reading Google response"},
    };
    // ASSERT on has_value ends the test at the first case whose outcome differs. That way neither
    // *r nor error() is reached on the wrong alternative of the result.
    for (const auto& c : cases) {
        auto r = read_google_reply(c.body);
        ASSERT_EQ(r.has_value(), c.ok) << c.body;
        if (c.ok)
            EXPECT_EQ(*r, c.expected) << c.body;
        else
            EXPECT_EQ(r.error().display(), c.expected) << c.body;
    }
}

using test::CannedReply;
using test::HttpServer;

// The expected reply is "en:" followed by the input, byte for byte. The recorded target shows q
// comes last. It also shows that space, ampersand, the ideograph's three bytes and the newline are
// each percent-encoded, with %20 rather than '+' for the space.
TEST(GoogleTranslate, SendsTheExactRequest) {
    HttpServer server;
    server.set_handler(test::google_handler());
    auto client = build_agent("");
    ASSERT_TRUE(client) << client.error().report();
    auto r = google_translate_at(*client, server.base_url(), "zh-CN", "en", "a b&\u4E2D\n");
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(*r, "en:a b&\u4E2D\n");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target,
              "/translate_a/single?client=gtx&sl=zh-CN&tl=en&dt=t&q=a%20b%26%E4%B8%AD%0A");
    // A GET carries no body and no Content-Type, even though the text holds characters that need
    // encoding.
    EXPECT_EQ(requests[0].body, "");
    EXPECT_FALSE(requests[0].has_header("Content-Type"));
}

// The HTTP status is never checked. Whatever the status, the body is read as a Google reply, so an
// error page fails on JSON or on shape, and a 500 with a well-formed body still yields a
// translation.
TEST(GoogleTranslate, ErrorStatusesAreReadLikeReplies) {
    struct Case {
        int status;
        std::string body;
        std::string expected;
    };
    const Case cases[] = {
        {429, "<html><body>Too Many Requests</body></html>", "parsing Google JSON"},
        {503, R"({"error":{"code":503,"message":"unavailable"}})", "unexpected Google response shape"},
        {500, R"([[["still read"]]])", ""},
    };
    for (const auto& c : cases) {
        HttpServer server;
        // A fresh server per case makes the pushed reply the only one queued for the single
        // request.
        server.push_reply(CannedReply{.status = c.status, .body = c.body});
        auto client = build_agent("");
        ASSERT_TRUE(client);
        auto r = google_translate_at(*client, server.base_url(), "en", "de", "x");
        // An empty expected string marks the one case that must succeed.
        if (c.expected.empty()) {
            ASSERT_TRUE(r) << r.error().report();
            EXPECT_EQ(*r, "still read");
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), c.expected);
        }
    }
}

// Nothing listens on a closed port, so no reply arrives. The shown message names proxy_url, while
// the chain keeps the transport cause beneath it, giving at least two entries.
TEST(GoogleTranslate, NoReplyPointsAtProxyUrl) {
    test::ClosedPort closed;
    auto client = build_agent("");
    ASSERT_TRUE(client);
    auto r = google_translate_at(*client, closed.base_url(), "en", "de", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().display(),
        "Google translate request failed \u2014 it's blocked on this network. Set `proxy_url` in config "
        "(e.g. http://127.0.0.1:7890) to route through a VPN/proxy.");
    EXPECT_GE(r.error().chain().size(), 2u);
}

// 11 MiB streamed after an opening "[[[\"" is more than the 10 MiB body limit that build_agent
// sets. The read stops and shows as a reading failure, not as a JSON parse error.
TEST(GoogleTranslate, BodyOverTheLimitIsAReadFailure) {
    HttpServer server;
    server.push_reply(CannedReply{.body = "[[[\"", .stream_bytes = 11 * 1024 * 1024});
    auto client = build_agent("");
    ASSERT_TRUE(client);
    auto r = google_translate_at(*client, server.base_url(), "en", "de", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "reading Google response");
}

}  // namespace
}  // namespace wendlow::translate
