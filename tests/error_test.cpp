// The error value: its chain, display form and report form.
#include <gtest/gtest.h>

#include <cerrno>

#include <fmt/format.h>

#include "error.hpp"

namespace wendlow {
namespace {

// Each chain is built by Error::msg on its first entry and one context() per later entry. The
// report puts the last message on the "Error:" line and the earlier ones under "Caused by", newest
// first, numbered only when there are two or more, with continuation lines indented to match.
TEST(Error, ReportForms) {
    struct Case {
        std::vector<std::string> chain;  // innermost first, as the wrapping happens
        std::string report;
    };
    const Case cases[] = {
        {{"no home dir"}, "Error: no home dir\n"},
        {{"Permission denied", "reading /x/config.toml"},
         "Error: reading /x/config.toml\n\nCaused by:\n    Permission denied\n"},
        {{"line one\nline two", "parsing /c"}, "Error: parsing /c\n\nCaused by:\n    line one\n    line two\n"},
        {{"root cause", "middle\nsecond line", "outer"},
         "Error: outer\n\nCaused by:\n    0: middle\n       second line\n    1: root cause\n"},
    };
    for (const auto& c : cases) {
        Error e = Error::msg(c.chain[0]);
        for (size_t i = 1; i < c.chain.size(); ++i) e = std::move(e).context(c.chain[i]);
        EXPECT_EQ(e.report(), c.report);
        EXPECT_EQ(e.display(), c.chain.back());
    }
}

TEST(Error, NumbersAreRightAlignedInFiveColumns) {
    Error e = Error::msg("c11");
    // Contexts c10 down to c0 wrap c11, so c0 is outermost and the causes c1 to c11 are numbered 0
    // to 10, right-aligned to five columns: "    0:" and "   10:".
    for (int i = 10; i >= 0; --i) e = std::move(e).context(fmt::format("c{}", i));
    std::string r = e.report();
    EXPECT_NE(r.find("\n    0: c1\n"), std::string::npos) << r;
    EXPECT_NE(r.find("\n   10: c11\n"), std::string::npos) << r;
}

Result<int> parse_positive(int v) {
    if (v <= 0) return fail("not positive");
    return v;
}

Result<int> doubled(int v) {
    // TRY binds x on success; on failure it returns the error with "doubling" added, and chain()
    // then lists the outermost message first.
    TRY(int x, with_context(parse_positive(v), "doubling"));
    return 2 * x;
}

TEST(Error, TryPassesTheWrappedErrorUpward) {
    EXPECT_EQ(*doubled(4), 8);
    auto r = doubled(-1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"doubling", "not positive"}));
    EXPECT_EQ(Error::from_errno(ENOENT).display(), "No such file or directory");
}

}  // namespace
}  // namespace wendlow
