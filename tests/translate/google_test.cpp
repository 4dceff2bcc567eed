// The Google provider: one request on the wire and the reading of its replies.
#include <gtest/gtest.h>

#include "translate/google.hpp"

namespace wendlow::translate {
namespace {

TEST(ReadGoogleReply, Table) {
    struct Case {
        std::string body;
        bool ok;
        std::string expected;
    };
    const Case cases[] = {
        {R"([[["Hello ","Hallo ",null,null,10],["world","Welt",null,null,10]],null,"de"])", true, "Hello world"},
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
        {"[[[\"a\xff\"]]]", false, "reading Google response"},
    };
    for (const auto& c : cases) {
        auto r = read_google_reply(c.body);
        ASSERT_EQ(r.has_value(), c.ok) << c.body;
        if (c.ok)
            EXPECT_EQ(*r, c.expected) << c.body;
        else
            EXPECT_EQ(r.error().display(), c.expected) << c.body;
    }
}

}  // namespace
}  // namespace wendlow::translate
