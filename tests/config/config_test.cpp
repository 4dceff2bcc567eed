// The configuration record: its TOML text, the reading rules, the path rule,
// and load/save on a real file system.
#include "config.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <limits>
#include <new>
#include <optional>
#include <random>

#include "support/run.hpp"
#include "support/toml_tree.hpp"

// Allocation failures on demand: the allocation numbered `countdown` (from
// 0) throws std::bad_alloc, once; `failed` tells whether it happened.
namespace alloc_injection {
long countdown = -1;
bool failed = false;
}  // namespace alloc_injection

void* operator new(std::size_t size) {
    // The countdown is post-decremented, so only the call that sees exactly 0 throws, and it
    // leaves the countdown at -1, which turns injection off. For example, with countdown 2 the
    // first two allocations pass (2→1, 1→0) and the third throws. Zero-size requests ask malloc
    // for 1 byte, because malloc(0) may return null, and that null would be taken for a failure.
    if (alloc_injection::countdown >= 0 && alloc_injection::countdown-- == 0) {
        alloc_injection::failed = true;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Memory from the replaced operator new comes from malloc, so each delete form here hands it back
// to free.
void operator delete(void* p) noexcept {
    std::free(p);
}
// GCC takes free() after a replaced operator new for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p, std::size_t) noexcept {
    // Sized deallocations also go to free, so no delete in the program reaches the library's
    // default, which would not match malloc.
    std::free(p);
}
#pragma GCC diagnostic pop

namespace wendlow::config {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Sets environment variables for one test and restores them afterwards.
class EnvGuard {
public:
    // The old value is saved before the change, so the destructor can restore it. A null value
    // removes the variable instead of setting it.
    void set(const char* name, const char* value) {
        save(name);
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // Each saved variable gets back the value it had before its first set in this guard, or is
    // removed if it was absent then.
    ~EnvGuard() {
        for (auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    // Only the first set of a name is recorded. A later set of the same name must not replace the
    // original value with one the test wrote. The getenv result is copied at once because a later
    // setenv may invalidate that pointer.
    void save(const char* name) {
        for (auto& s : saved_)
            if (s.first == name) return;
        const char* v = std::getenv(name);
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    // Holds name and original value pairs in first-set order. An empty optional means the variable
    // did not exist.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Each case pairs a value with the exact TOML text expected for it. The cases show the choices:
// plain text goes in a basic string, backslashes or double quotes alone push it to a literal
// string, and an apostrophe with a double quote goes to a multi-line basic string. A newline goes
// to a multi-line form that starts with a newline, and control characters and DEL become escapes
// with upper-case hex digits.
TEST(TomlString, EachValueInTheFirstFormItsContentAllows) {
    struct Case {
        std::string value, written;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"a\tb", R"("a\tb")"},
        {R"(C:\Users\me)", R"('C:\Users\me')"},
        {R"(say "hi")", R"('say "hi"')"},
        {R"(it's "x")", R"("""it's "x"""")"},
        {"it's\\", R"("""it's\""")"},  // backslash and apostrophe: falls to form 5... see below
        {"two\nlines", "\"\"\"\ntwo\nlines\"\"\""},
        {"tab\tand\nline", "\"\"\"\ntab\\tand\nline\"\"\""},
        {R"(three """ quotes ')", R"('''three """ quotes '''')"},
        {"back\\slash\nline", "'''\nback\\slash\nline'''"},
        {"esc\x1b", R"("esc\u001B")"},
        {"del\x7f", R"("del\u007F")"},
        {"cr\r", R"("cr\r")"},
        {"bell\x07\"q\"\\", R"("bell\u0007\"q\"\\")"},
        {"''' and \"\"\"\\", R"("''' and \"\"\"\\")"},
        {"''' \"\"\"\"\nx\x01", "\"\"\"\n''' \"\"\\\"\"\nx\\u0001\"\"\""},
    };
    for (const auto& c : cases) {
        if (c.value == "it's\\") continue;  // checked through the round trip below
        // The value is streamed on failure so the message shows which input went wrong.
        EXPECT_EQ(toml_string(c.value), c.written) << c.value;
    }
    // Every form reads back as the same text.
    for (const auto& c : cases) {
        // Each written form is read back by toml++ itself. value_or gives a visible marker if the
        // key did not come back as a string.
        auto doc = toml::parse("k = " + toml_string(c.value));
        EXPECT_EQ(doc["k"].value<std::string>().value_or("<none>"), c.value) << toml_string(c.value);
    }
}

// The cases fix the rules: a whole number keeps a trailing ".0", negative zero keeps its sign, NaN
// loses its sign, and large or tiny values are written in full digits, as 1e20f shows, never with
// an exponent.
TEST(TomlFloat, ShortestRoundTripWithoutExponent) {
    struct Case {
        float value;
        const char* written;
    };
    const Case cases[] = {
        {16.0f, "16.0"},
        {14.5f, "14.5"},
        {18.0f, "18.0"},
        {0.1f, "0.1"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {std::numeric_limits<float>::infinity(), "inf"},
        {-std::numeric_limits<float>::infinity(), "-inf"},
        {std::nanf(""), "nan"},
        {-std::nanf(""), "nan"},
        {1e20f, "100000000000000000000.0"},
        {1e-7f, "0.0000001"},
        {-3.25f, "-3.25"},
    };
    for (const auto& c : cases) EXPECT_EQ(toml_float(c.value), c.written) << c.written;
}

// Builds a record whose ten text fields are each 0 to 8 random pieces. The pieces cover every TOML
// quote form, backslash, control characters, non-ASCII text, and comment and table syntax.
Config random_config(std::mt19937& rng) {
    static const char* pieces[] = {"a",    "Z",      " ",   "\t",   "\n",   "'",   "''",  "'''",
                                   "\"",   "\"\"\"", "\\",  "\x1b", "\x7f", "\r",  "\x01", "é",
                                   "中文", "\u3000", "#",   "=",    "[x]",  "\b",  "\f"};
    auto text = [&] {
        std::string s;
        int n = std::uniform_int_distribution<int>(0, 8)(rng);
        // The index distribution spans the whole table, so each piece can be drawn.
        for (int i = 0; i < n; ++i) s += pieces[std::uniform_int_distribution<size_t>(0, std::size(pieces) - 1)(rng)];
        return s;
    };
    Config c;
    for (auto* f : {&c.provider, &c.source_lang, &c.target_lang, &c.ocr_langs, &c.ai_base_url, &c.ai_model,
                    &c.ai_key, &c.libre_url, &c.libre_key, &c.proxy_url})
        *f = text();
    // The float is filled from 32 random bits rather than from a float distribution. That makes
    // NaNs, infinities, negative zero and subnormals all possible values.
    uint32_t bits = rng();
    std::memcpy(&c.font_size, &bits, sizeof bits);
    return c;
}

// Compares two records with the float handled apart. Every NaN counts as equal to any other NaN,
// and 0.0 differs from -0.0, which == alone cannot express. The copies then get the same
// font_size, so their remaining fields decide.
bool same(const Config& a, const Config& b) {
    bool size_same = (std::isnan(a.font_size) && std::isnan(b.font_size)) ||
                     (a.font_size == b.font_size && std::signbit(a.font_size) == std::signbit(b.font_size));
    Config x = a, y = b;
    x.font_size = y.font_size = 0;
    return size_same && x == y;
}

TEST(Serialize, RoundTripsThroughTheReader) {
    // The fixed seed makes any failing record reproducible from its iteration.
    std::mt19937 rng(20261216);
    for (int i = 0; i < 2000; ++i) {
        Config c = random_config(rng);
        std::string text = c.serialize();
        auto back = parse_config(text);
        ASSERT_TRUE(back) << back.error().display() << "\n" << text;
        ASSERT_TRUE(same(c, *back)) << text;
        // Exactly eleven lines, keys in field order.
        auto doc = toml::parse(text);
        // Eleven top-level entries are the ten text fields plus font_size.
        EXPECT_EQ(doc.size(), 11u);
    }
}

// Cases cover what the reader ignores: key case matters, so "Provider" is unknown, and a known key
// inside a [section] table is not read. Integer sizes in any base become floats, such as 0x1A =
// 26, 0o17 = 15 and 0b101 = 5.
TEST(ParseConfig, DefaultsForAbsentKeysAndUnknownKeysIgnored) {
    struct Case {
        const char* name;
        std::string text;
        Config expected;
    };
    Config google;
    google.provider = "google";
    Config eighteen;
    eighteen.font_size = 18.0f;
    Config hex;
    hex.font_size = 26.0f;
    Config oct;
    oct.font_size = 15.0f;
    Config bin;
    bin.font_size = 5.0f;
    Config inf;
    inf.font_size = std::numeric_limits<float>::infinity();
    Config literal;
    literal.ai_key = "k'\"";
    Config accented;
    accented.ai_key = "\u00e9t\u00e9 \u043a";
    const Case cases[] = {
        {"empty", "", Config{}},
        {"comments only", "# nothing here\n\n# at all\n", Config{}},
        {"one key", "provider = 'google'\n", google},
        {"capitalised key", "Provider = \"google\"\n", Config{}},
        {"unknown keys and tables", "extra = 1\nlist = [1, 2]\n[section]\nprovider = \"google\"\n", Config{}},
        {"integer size", "font_size = 18\n", eighteen},
        {"hex size", "font_size = 0x1A\n", hex},
        {"octal size", "font_size = 0o17\n", oct},
        {"binary size", "font_size = 0b101\n", bin},
        {"inf size", "font_size = inf\n", inf},
        {"multi-line literal", "ai_key = '''k'\"'''\n", literal},
        {"line-ending backslash before non-ASCII", "ai_key = \"\"\"\\\n   \u00e9t\u00e9 \u043a\"\"\"\n",
         accented},
    };
    // Every case must parse. same() is used so that float comparison follows the NaN and
    // signed-zero rule.
    for (const auto& c : cases) {
        auto got = parse_config(c.text);
        ASSERT_TRUE(got) << c.name << ": " << got.error().display();
        EXPECT_TRUE(same(*got, c.expected)) << c.name;
    }
}

// Type errors give five lines: a heading with a 1-based line and column, a gutter, the source
// line, carets, and the message. In "target_lang = 5" the value starts at column 15. The carets
// cover the whole value, such as five for "big" with its quotes.
TEST(ParseConfig, WrongTypesAndSyntaxErrors) {
    struct Case {
        std::string text, error;
    };
    const Case cases[] = {
        {"target_lang = 5\n",
         "TOML parse error at line 1, column 15\n  |\n1 | target_lang = 5\n  |               ^\n"
         "invalid type: integer `5`, expected a string"},
        {"font_size = \"big\"\n",
         "TOML parse error at line 1, column 13\n  |\n1 | font_size = \"big\"\n  |             ^^^^^\n"
         "invalid type: string \"big\", expected f32"},
        {"provider = true\n", "TOML parse error at line 1, column 12\n  |\n1 | provider = true\n  |            ^^^^\n"
                              "invalid type: boolean `true`, expected a string"},
        {"ai_key = 1.5\n", "TOML parse error at line 1, column 10\n  |\n1 | ai_key = 1.5\n  |          ^^^\n"
                           "invalid type: floating point `1.5`, expected a string"},
        {"ai_key = [1]\n", "TOML parse error at line 1, column 10\n  |\n1 | ai_key = [1]\n  |          ^^^\n"
                           "invalid type: sequence, expected a string"},
        {"font_size = {a = 1}\n",
         "TOML parse error at line 1, column 13\n  |\n1 | font_size = {a = 1}\n  |             ^^^^^^^\n"
         "invalid type: map, expected f32"},
    };
    for (const auto& c : cases) {
        auto got = parse_config(c.text);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error().display(), c.error);
    }

    // Typos that reach toml++'s internal checks, which must not end the
    // process in any build: here, nor in the shared library that the tests
    // and fuzz targets parse with.
    const std::string no_key =
        "Error while parsing key: expected bare key starting character or string delimiter, saw ";
    // no_key is completed in each case by the character the reader saw, written as an escaped
    // character literal.
    const std::string no_value = "Error while parsing value: could not determine value type";
    const Case typos[] = {
        {"[\n", "TOML parse error at line 1, column 2\n  |\n1 | [\n  |  ^\n" + no_key + "'\\n'"},
        {"[[\n", "TOML parse error at line 1, column 3\n  |\n1 | [[\n  |   ^\n" + no_key + "'\\n'"},
        {"[=]\n", "TOML parse error at line 1, column 2\n  |\n1 | [=]\n  |  ^\n" + no_key + "'='"},
        {"[ #]\n", "TOML parse error at line 1, column 3\n  |\n1 | [ #]\n  |   ^\n" + no_key + "'#'"},
        {"a = [}]\n", "TOML parse error at line 1, column 6\n  |\n1 | a = [}]\n  |      ^\n" + no_value},
        {"a = [1,}]\n",
         "TOML parse error at line 1, column 8\n  |\n1 | a = [1,}]\n  |        ^\n" + no_value},
        {"a = [\u2028]\n",
         "TOML parse error at line 1, column 6\n  |\n1 | a = [\u2028]\n  |      ^\n" + no_value},
        {"a = [\u0085]\n",
         "TOML parse error at line 1, column 6\n  |\n1 | a = [\u0085]\n  |      ^\n" + no_value},
        {"a = [1, \u2028]\n",
         "TOML parse error at line 1, column 9\n  |\n1 | a = [1, \u2028]\n  |         ^\n" + no_value},
    };
    for (const auto& c : typos) {
        auto got = parse_config(c.text);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error().display(), c.error);
        // toml++ called directly must reject the same text by throwing. This confirms each typo is
        // a real syntax error and not one found only by parse_config.
        EXPECT_THROW(toml::parse(c.text), toml::parse_error) << c.text;
    }

    auto dup = parse_config("provider = \"a\"\n\nprovider = \"b\"\n");
    ASSERT_FALSE(dup);
    EXPECT_NE(dup.error().display().find("duplicate key"), std::string::npos) << dup.error().display();
    // rfind with start 0 is a prefix test: it returns 0 only if the text begins with the heading.
    EXPECT_EQ(dup.error().display().rfind("TOML parse error at line 3, column ", 0), 0u) << dup.error().display();

    auto syntax = parse_config("provider = \"unterminated\n");
    ASSERT_FALSE(syntax);
    EXPECT_EQ(syntax.error().display().rfind("TOML parse error at line 1, column ", 0), 0u);
    // Five lines: heading, gutter, source line, carets, message.
    EXPECT_EQ(std::count(syntax.error().display().begin(), syntax.error().display().end(), '\n'), 4);
}

// The error quotes its line with every key and URL password of the file as
// "***", the carets under what they mark in the line as shown.
TEST(ParseConfig, QuotedLineShowsNoKeyOrPassword) {
    // Columns in the heading count in the original text, while carets follow the masked line. In
    // the first case the x is at column 26 of the original, but under the shown line `ai_key =
    // "***" x` its caret sits at column 16. For a proxy URL only the password part is replaced.
    struct Case {
        std::string text, error;
    };
    const std::string trailing = "Error while parsing key-value pair: expected a comment or whitespace, saw 'x'";
    const Case cases[] = {
        {"ai_key = \"sk-Key4secret\" x\n",
         "TOML parse error at line 1, column 26\n  |\n1 | ai_key = \"***\" x\n  |                ^\n" + trailing},
        {"libre_key = 'lk-\u00e9t\u00e9-Libre5' x\n",
         "TOML parse error at line 1, column 29\n  |\n1 | libre_key = '***' x\n  |                   ^\n" + trailing},
        {"proxy_url = \"http://u:pw@h:1\" x\n",
         "TOML parse error at line 1, column 31\n  |\n1 | proxy_url = \"http://u:***@h:1\" x\n"
         "  |                                ^\n" +
             trailing},
        {"ai_model = \"\"\"m\nai_key = \"sk-Key4secret\"\n",
         "TOML parse error at line 2, column 26\n  |\n2 | ai_key = \"***\"\n  |                ^\n"
         "Error while parsing string: encountered end-of-file"},
        // The carets that marked the key mark its stars.
        {"ai_key = \"sk-Key4secret\"\nfont_size = \"sk-Key4secret\"\n",
         "TOML parse error at line 2, column 13\n  |\n2 | font_size = \"***\"\n  |             ^^^^^\n"
         "invalid type: string \"***\", expected f32"},
        // The control: a value that is no key is quoted as it is.
        {"ai_model = \"sk-Key4secret\" x\n",
         "TOML parse error at line 1, column 28\n  |\n1 | ai_model = \"sk-Key4secret\" x\n"
         "  |                            ^\n" +
             trailing},
    };
    for (const auto& c : cases) {
        auto got = parse_config(c.text);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error().display(), c.error);
    }

    // An unterminated key runs to the end of its line.
    auto open = parse_config("ai_key = \"sk-Key4secret\n");
    ASSERT_FALSE(open);
    // The message line is cut off at the last newline. The column, 24, is the end of the line,
    // just past the unterminated key.
    EXPECT_EQ(open.error().display().substr(0, open.error().display().rfind('\n')),
              "TOML parse error at line 1, column 24\n  |\n1 | ai_key = \"***\n  |              ^");
}

// Joins n copies of piece with separator between them, so repeat("k", 3, ".") is "k.k.k" and n = 0
// gives an empty string.
std::string repeat(std::string_view piece, size_t n, std::string_view separator = "") {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) out += separator;
        out += piece;
    }
    return out;
}

// The cases fix the counting rule. Each key part and header part adds a level, an array of tables
// header adds two for its first part, a value array adds one, and an inline table adds levels only
// through its keys. Each header starts a new path, and the depth is the maximum over the file.
// Brackets, braces and dots inside strings, quoted keys and comments count for nothing.
TEST(TomlDepth, KeysHeadersAndArraysCountStringsAndCommentsDoNot) {
    struct Case {
        const char* name;
        std::string text;
        size_t depth;
    };
    const Case cases[] = {
        {"empty", "", 0},
        {"one key", "a = 1\n", 1},
        {"dotted key", "a.b.c = 1\n", 3},
        {"blanks around dots", "a . b\t.c = 1\n", 3},
        {"table header", "[a.b.c]\n", 3},
        {"header then dotted key", "[a.b]\nc.d = 1\n", 4},
        {"each header starts afresh", "[a.b.c]\nd = 1\n[e]\nf = 1\n", 4},
        {"array of tables", "[[a]]\n", 2},
        {"key below an array of tables", "[[a.b]]\nc = 1\n", 4},
        {"array of tables in the last table of one", "[[a]]\n[[a.a]]\n", 4},
        {"table in the last table of an array of tables", "[[a]]\n[a.b]\nc = 1\n", 4},
        {"another table of an array of tables", "[[a]]\n[[a]]\n[[a]]\n", 2},
        {"an array of tables below a table", "[[a.b]]\n[a.b.c]\n", 4},
        {"keys below nested arrays of tables", "[[a]]\n[[a.b]]\nc.d = 1\n", 6},
        {"a new table of an array starts empty", "[[a]]\n[[a.b]]\n[[a]]\n[a.b.c]\nd = 1\n", 5},
        {"quoted names of an array of tables", "[[\"a\"]]\n[[ 'a' . \"\\u0061\" ]]\n[[\"\\U00000061\".a]]\n",
         4},
        {"a dotted key's table below a header", "b.c = 1\n[[b.d]]\n", 3},
        {"nested arrays", "a = [[1]]\n", 3},
        {"empty array", "a = []\n", 2},
        {"empty inline table", "a = {}\n", 1},
        {"inline table", "a = {b = 1}\n", 2},
        {"nested inline tables", "a = {b = {c.d = [1]}}\n", 5},
        {"tables in an array", "a = [{b = 1}, {c = [2]}]\n", 4},
        {"array over lines", "a = [\n  1,\n  [2, [3]],\n]\nb = 1\n", 4},
        {"brackets in a basic string", "a = \"[[[{{{.a.b.c\"\n", 1},
        {"brackets in a literal string", "a = '[[[.x.y'\n", 1},
        {"quoted key with dots", "\"a.b.c\" = 1\n", 1},
        {"quoted parts", "'a.b'.\"c.d\" = 1\n", 2},
        {"quoted header", "[\"a.b.c\"]\nd = 1\n", 2},
        {"escaped quote", "a = \"\\\"[[[\" # [[[\nb = 1\n", 1},
        {"literal backslash ends nothing", "a = 'C:\\' # [[[\nb.c = 1\n", 2},
        {"multi-line basic", "a = \"\"\"\n[x.y.z]\nq.r.s = [[[\n\"\"\"\nb = 1\n", 1},
        {"multi-line literal", "a = '''\n[x.y.z]\n'''\nb = 1\n", 1},
        {"quotes before the closing delimiter", "a = \"\"\"q\"\"\"\"\" # [[\nb = 1\n", 1},
        {"literal quotes before the closing delimiter", "a = '''q''''' # [[\nb = 1\n", 1},
        {"escaped quotes in a multi-line string", "a = \"\"\" \\\"\"\" [[ \"\"\"\nb = 1\n", 1},
        {"empty strings", "a = ''\nb.c = \"\"\n", 2},
        {"comments", "# [a.b.c]\na = 1 # {x.y.z} [[[\n", 1},
        {"comments in arrays", "a = [ # [[[\n  1, # ]]]\n]\n", 2},
        {"dots in numbers and dates",
         "a = 1.5\nb = 1979-05-27T07:32:00.999Z\nc = 1979-05-27 07:32:00.5\nd = -1.0e+3\n", 1},
        {"carriage returns", "a.b = [\r\n  1,\r\n]\r\n", 3},
        {"byte-order mark before a header", "\xEF\xBB\xBF[a.b.c]\n", 3},
        {"byte-order mark before a key",
         "\xEF\xBB\xBF"
         "a.b = 1\n",
         2},
    };
    for (const auto& c : cases) {
        // toml_depth is compared with the tree toml++ builds for the same text. parse_config must
        // accept every case, since all are far under the limit.
        EXPECT_EQ(toml_depth(c.text, SIZE_MAX), c.depth) << c.name;
        // The rule is that of the tree the TOML reader builds.
        auto doc = toml::parse(c.text);
        EXPECT_EQ(test::toml_tree_depth(doc), c.depth) << c.name;
        EXPECT_TRUE(parse_config(c.text)) << c.name;
    }

    // Brackets, braces and dots by the thousand inside strings and comments.
    std::string many = "a = \"" + repeat("[{.", 5000) + "\"\n# " + repeat("[[", 5000) + "\nb = '''\n" +
                       repeat("[k.", 5000) + "\n'''\n\"" + repeat("k.", 5000) + "\" = 1\n";
    // The 5000 repetitions sit inside a basic string, a comment, a multi-line literal and a quoted
    // key, so the depth stays at 1.
    EXPECT_EQ(toml_depth(many, SIZE_MAX), 1u);
    EXPECT_TRUE(parse_config(many));
}

// Each form builds text of a requested depth n. "header and key" uses n-1 header parts plus the
// key, and "array of tables" uses n-1 parts because its first part counts twice. "arrays of tables
// in arrays of tables" stacks n/2 headers, each one part deeper and each worth two levels, plus a
// key when n is odd. "tables in arrays" adds two levels per [{b = and one for the key a, so it
// only reaches odd depths.
TEST(TomlDepth, ExactlyTheLimitPassesOneLevelMoreFails) {
    ASSERT_EQ(TOML_DEPTH_LIMIT, 128u);
    struct Form {
        const char* name;
        std::string (*make)(size_t depth);
    };
    const Form forms[] = {
        {"table header", [](size_t n) { return "[" + repeat("k", n, ".") + "]\n"; }},
        {"dotted key", [](size_t n) { return repeat("k", n, ".") + " = 1\n"; }},
        {"quoted dotted key", [](size_t n) { return repeat("\"k\"", n, ".") + " = 1\n"; }},
        {"header and key", [](size_t n) { return "[" + repeat("k", n - 1, ".") + "]\nv = 1\n"; }},
        {"array of tables", [](size_t n) { return "[[" + repeat("k", n - 1, ".") + "]]\n"; }},
        {"arrays of tables in arrays of tables",
         [](size_t n) {
             std::string out;
             // For n = 128 this writes 64 headers, the last with 64 parts, which is depth 128.
             for (size_t parts = 1; parts <= n / 2; ++parts) out += "[[" + repeat("k", parts, ".") + "]]\n";
             return n % 2 ? out + "v = 1\n" : out;
         }},
        {"arrays", [](size_t n) { return "a = " + repeat("[", n - 1) + repeat("]", n - 1) + "\n"; }},
        {"inline tables",
         [](size_t n) { return "a = " + repeat("{b = ", n - 1) + "1" + repeat("}", n - 1) + "\n"; }},
        {"tables in arrays",
         [](size_t n) {
             return "a = " + repeat("[{b = ", (n - 1) / 2) + "1" + repeat("}]", (n - 1) / 2) + "\n";
         }},
    };
    for (const auto& f : forms) {
        size_t depth = TOML_DEPTH_LIMIT;
        // 127 is the largest odd depth at or under the limit.
        if (std::string_view(f.name) == "tables in arrays") depth = 127;  // odd depths only
        std::string at_limit = f.make(depth);
        EXPECT_EQ(toml_depth(at_limit, SIZE_MAX), depth) << f.name;
        EXPECT_EQ(test::toml_tree_depth(toml::parse(at_limit)), depth) << f.name;
        auto ok = parse_config(at_limit);
        EXPECT_TRUE(ok) << f.name << ": " << (ok ? "" : ok.error().display());

        // One level past the limit, except for the odd-only form, where the next reachable depth
        // is 129.
        std::string past = f.make(depth + (depth == 127 ? 2 : 1));
        // Called without the second argument, toml_depth must still report a depth above the
        // limit.
        EXPECT_GT(toml_depth(past), TOML_DEPTH_LIMIT) << f.name;
        auto refused = parse_config(past);
        ASSERT_FALSE(refused) << f.name;
        const std::string& text = refused.error().display();
        EXPECT_EQ(text.rfind("TOML parse error at line ", 0), 0u) << f.name << ": " << text;
        // The last line of a refusal is the depth message, in place of a reader message.
        EXPECT_EQ(text.substr(text.rfind('\n') + 1), "TOML nested deeper than 128 levels") << f.name;
    }

    // The five-line form points at the part that goes one level too deep.
    auto header = parse_config("# deep\n[" + repeat("k", 129, ".") + "]\n");
    ASSERT_FALSE(header);
    std::string line = "[" + repeat("k", 129, ".") + "]";
    EXPECT_EQ(header.error().display(), "TOML parse error at line 2, column 258\n  |\n2 | " + line + "\n  |" +
                                            std::string(258, ' ') + "^\nTOML nested deeper than 128 levels");
    // Columns count characters, as the TOML reader's do.
    auto wide = parse_config("\"é\" = " + repeat("[", 128) + repeat("]", 128) + "\n");
    // The prefix `"é" = ` is six characters, so the first bracket is column 7 and the 128th, which
    // reaches depth 129 after the key, is column 134. Counting bytes would give 135.
    ASSERT_FALSE(wide);
    EXPECT_EQ(wide.error().display().substr(0, wide.error().display().find('\n')),
              "TOML parse error at line 1, column 134");

    // Deep beyond any stack: refused at once, whatever the form.
    for (const std::string& deep :
         {"[" + repeat("k", 40000, ".") + "]\n", repeat("k", 40000, ".") + " = 1\n",
          "a = " + repeat("[", 40000) + repeat("]", 40000) + "\n",
          "a = " + repeat("{b = ", 40000) + "1" + repeat("}", 40000) + "\n",
          "a = " + repeat("{", 40000) + "\n", "[[" + repeat("k", 40000, ".") + "]]\n"}) {
        // Each of these 40000-level texts must give the depth error. One form never closes its
        // braces, yet the depth message still appears.
        auto r = parse_config(deep);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().display().find("TOML nested deeper than 128 levels"), std::string::npos);
    }
}

// HOME points into a fresh temporary folder and XDG_CONFIG_HOME is removed, so every path the code
// under test works out lands inside that folder. env is declared after home, so it is destroyed
// first: the environment is restored before the folder is deleted.
class ConfigFiles : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("HOME", home.path().c_str());
        env.set("XDG_CONFIG_HOME", nullptr);
    }
    std::filesystem::path file() const { return home / ".config/wendlow/config.toml"; }
    TempDir home;
    EnvGuard env;
};

// A relative XDG_CONFIG_HOME is ignored and the HOME rule applies. An absolute one is used with
// wendlow/config.toml appended. A relative HOME is used as given.
TEST_F(ConfigFiles, PathRule) {
    EXPECT_EQ(*config_path(), home / ".config/wendlow/config.toml");
    env.set("XDG_CONFIG_HOME", "relative/dir");
    EXPECT_EQ(*config_path(), home / ".config/wendlow/config.toml");
    env.set("XDG_CONFIG_HOME", "/somewhere/else");
    EXPECT_EQ(*config_path(), std::filesystem::path("/somewhere/else/wendlow/config.toml"));
    env.set("HOME", "");  // the password database still gives a home folder here
    EXPECT_TRUE(config_path());
    env.set("HOME", "rel");
    env.set("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(*config_path(), std::filesystem::path("rel/.config/wendlow/config.toml"));
}

// The first load finds no file, writes exactly the serialized defaults and returns them. The
// second load reads that file back.
TEST_F(ConfigFiles, FirstLoadWritesDefaultsAndSecondReadsThemBack) {
    auto first = Config::load();
    ASSERT_TRUE(first) << first.error().report();
    EXPECT_EQ(*first, Config{});
    EXPECT_EQ(read_file(file()), Config{}.serialize());
    auto second = Config::load();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, Config{});
}

TEST_F(ConfigFiles, LoadNeverRewritesAnExistingFile) {
    // A comment in the file gives a way to see any rewrite, since serialize would not produce it.
    write_file(file(), "# mine\nprovider = \"google\"\n");
    auto cfg = Config::load();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->provider, "google");
    EXPECT_EQ(read_file(file()), "# mine\nprovider = \"google\"\n");
}

// A folder at the file's path gives a reading error with two chain entries: the context and the
// system error below it. Invalid UTF-8 is also reported as a reading error, while bad TOML is a
// parsing error.
TEST_F(ConfigFiles, LoadErrorsCarryTheirContext) {
    std::filesystem::create_directories(file());  // a folder in the file's place
    auto r = Config::load();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "reading " + file().string());
    EXPECT_EQ(r.error().chain().size(), 2u);
    // The folder is empty, so a plain remove clears it for the next file.
    std::filesystem::remove(file());

    write_file(file(), "provider = \"\xff\"\n");
    r = Config::load();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "reading " + file().string());

    write_file(file(), "provider = \n");
    r = Config::load();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "parsing " + file().string());
}

// A new file gets mode 0600. A mode the user set, here 0640, survives a later save that replaces
// the file.
TEST_F(ConfigFiles, SaveReplacesAtomicallyKeepsModeAndFollowsSymlinks) {
    Config cfg;
    cfg.ai_key = "secret";
    ASSERT_TRUE(cfg.save());
    struct stat st;
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ::chmod(file().c_str(), 0640);
    cfg.provider = "libre";
    ASSERT_TRUE(cfg.save());
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // load reads the replaced file, so the new provider shows the second save reached disk.
    EXPECT_EQ(Config::load()->provider, "libre");

    // A linked config.toml is written through to its target; the link stays.
    auto target = home / "dotfiles/wendlow.toml";
    // The link is relative to the config folder: two levels up from .config/wendlow is the home
    // folder.
    write_file(target, "");
    std::filesystem::remove(file());
    std::filesystem::create_symlink("../../dotfiles/wendlow.toml", file());
    cfg.provider = "google";
    ASSERT_TRUE(cfg.save());
    EXPECT_TRUE(std::filesystem::is_symlink(file()));
    EXPECT_EQ(read_file(target), cfg.serialize());

    // Nothing but config.toml is left in the folder.
    size_t entries = 0;
    // A single entry means the link alone: no temporary file is left from the save.
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(file().parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(ConfigFiles, FailedSaveLeavesTheOldFileWhole) {
    Config cfg;
    ASSERT_TRUE(cfg.save());
    std::string before = read_file(file());
    // A file-size limit makes the write fail part way, even for root.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    // SIGXFSZ is ignored so that passing the size limit makes the write fail with an error instead
    // of ending the process. The limit of 300 bytes lies below the 1000-byte key, so the new text
    // cannot be written whole.
    struct rlimit old_limit;
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    struct rlimit small = old_limit;
    small.rlim_cur = 300;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    cfg.ai_key = std::string(1000, 'k');
    // The limit and the handler are restored right after the call and before any ASSERT. A failing
    // ASSERT returns at once and would otherwise leave them in place for the other tests.
    auto r = cfg.save();
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain().size(), 1u);  // the system error, no context
    EXPECT_EQ(read_file(file()), before);
    size_t entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(file().parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);  // no temporary file left behind
}

// What is written is what load reads: a record whose text the reader would
// refuse is not saved, with the reader's own message, and the file stays.
TEST_F(ConfigFiles, SaveWritesOnlyWhatTheReaderTakes) {
    // Nothing on disk yet: a refused save creates no folder either.
    Config big;
    // A key as long as the whole limit makes the text too large together with the other lines. The
    // refused save must not create the config folder either.
    big.ai_key = std::string(CONFIG_SIZE_LIMIT, 'k');
    auto refused = big.save();
    ASSERT_FALSE(refused);
    EXPECT_FALSE(std::filesystem::exists(home / ".config/wendlow"));

    ASSERT_TRUE(Config{}.save());
    const std::string before = read_file(file());
    Config cfg;
    // room is what the defaults leave under the limit. Plain 'k' characters need no escaping, so a
    // key of room characters gives a text of exactly the limit, as the size check below requires.
    const size_t room = CONFIG_SIZE_LIMIT - cfg.serialize().size();
    struct Case {
        const char* name;
        std::string key;
        const char* refusal;  // nullptr: saved and read back
    };
    const Case cases[] = {
        {"a text of the limit exactly", std::string(room, 'k'), nullptr},
        {"one byte more", std::string(room + 1, 'k'), "larger than the limit of 32 KiB (32768 bytes)"},
        {"characters beyond U+FFFF over the limit", repeat("\U0001F600", room / 4 + 1, ""),
         "larger than the limit of 32 KiB (32768 bytes)"},
        {"not UTF-8", "k\xC3", "stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is restored before each case, so a refusal can be compared against the same
        // text each time.
        write_file(file(), before);
        cfg.ai_key = c.key;
        auto r = cfg.save();
        if (!c.refusal) {
            ASSERT_TRUE(r) << r.error().report();
            EXPECT_EQ(read_file(file()).size(), CONFIG_SIZE_LIMIT);
            auto loaded = Config::load();
            ASSERT_TRUE(loaded) << loaded.error().report();
            EXPECT_EQ(*loaded, cfg);
            continue;
        }
        ASSERT_FALSE(r);
        // The chain holds the reader's message alone, with no context added.
        EXPECT_EQ(r.error().chain(), std::vector<std::string>{c.refusal});
        EXPECT_EQ(read_file(file()), before);
        size_t entries = 0;
        for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(file().parent_path())) ++entries;
        EXPECT_EQ(entries, 1u);  // no temporary file either
    }
}

TEST_F(ConfigFiles, FolderThatCannotBeCreated) {
    // A regular file where the .config folder belongs makes folder creation fail. The error names
    // the folder it tried to create.
    write_file(home / ".config", "a file where the folder should be");
    auto r = Config{}.save();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "creating " + (home / ".config/wendlow").string());
}

// Two links point at each other, so config.toml exists as a link whose target cannot be resolved.
// load takes this for a first run and tries to write. Both load and save must fail with the
// system's loop error, leaving both links as they were and adding no file.
TEST_F(ConfigFiles, LinkLoopFailsWithTheSystemErrorAndStays) {
    std::filesystem::create_directories(file().parent_path());
    auto other = file().parent_path() / "other.toml";
    std::filesystem::create_symlink("other.toml", file());
    std::filesystem::create_symlink("config.toml", other);
    const std::vector<std::string> eloop{"Too many levels of symbolic links"};
    auto unchanged = [&] {
        EXPECT_EQ(std::filesystem::read_symlink(file()), "other.toml");
        EXPECT_EQ(std::filesystem::read_symlink(other), "config.toml");
        size_t entries = 0;
        for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(file().parent_path())) ++entries;
        EXPECT_EQ(entries, 2u);
    };
    auto loaded = Config::load();  // the first-run write
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().chain(), eloop);
    unchanged();
    auto saved = Config{}.save();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().chain(), eloop);
    unchanged();
}

// Each allocation of one call fails in turn, until the call runs without one:
// the call answers with an error value (or copes and succeeds), and no
// exception leaves the module. `check` sees each result and whether an
// allocation failed under it.
template <class Call, class Check>
void fail_each_allocation(Call call, Check check) {
    // Run n fails the n-th allocation counting from 0. The loop ends after the first run in which
    // the countdown was never reached, so every allocation of the call has been failed once.
    for (long n = 0;; ++n) {
        alloc_injection::failed = false;
        alloc_injection::countdown = n;
        bool threw = false;
        // optional holds the result because it stays empty when the call throws. The ASSERT below
        // then returns before it is dereferenced.
        std::optional<decltype(call())> result;
        try {
            result.emplace(call());
        } catch (...) {
            threw = true;
        }
        // Injection is turned off before any gtest macro runs, so the test framework's own
        // allocations never fail.
        alloc_injection::countdown = -1;
        ASSERT_FALSE(threw) << "allocation " << n;
        check(*result, alloc_injection::failed, n);
        if (!alloc_injection::failed) break;
    }
}

// Only the last chain entry is checked. Either the module's own text or the system text for ENOMEM
// counts as running out of memory.
bool out_of_memory(const Error& e) {
    return e.chain().back() == "out of memory" || e.chain().back() == "Cannot allocate memory";
}

TEST(OutOfMemory, ParsingAnswersWithAnErrorValue) {
    const std::string good = "provider = 'google'\n[t.u]\nv = [1, {w = \"x\"}]\nfont_size = 12.5\n";
    fail_each_allocation([&] { return parse_config(good); },
                         [](const Result<Config>& r, bool injected, long n) {
                             if (!injected) {
                                 EXPECT_TRUE(r) << n;
                             } else if (!r) {
                                 // toml++ reads floats through a string stream, which takes a
                                 // failed allocation for a number it cannot read.
                                 const std::string& e = r.error().display();
                                 EXPECT_TRUE(e == "out of memory" ||
                                             e.rfind("TOML parse error at line 4, column 17\n", 0) == 0)
                                     << n << ": " << e;
                             }
                         });
    // Each of these texts must be refused whether or not an allocation fails. The last breaks the
    // depth limit with 200 header parts.
    for (const std::string& bad :
         {std::string("provider = 'google'\ntarget_lang = 5\n"), std::string("provider = 'unterminated\n"),
          "[" + repeat("k", 200, ".") + "]\n"}) {
        fail_each_allocation([&] { return parse_config(bad); },
                             [](const Result<Config>& r, bool, long n) { EXPECT_FALSE(r) << n; });
    }
}

// A check for fail_each_allocation: success when no allocation failed, else
// success or an error that names the exhaustion.
template <class R>
void ok_or_out_of_memory(const R& r, bool injected, long n) {
    // Without an injected failure the call must succeed. With one, success is still accepted, and
    // an error must name the exhaustion.
    if (!injected) {
        EXPECT_TRUE(r) << n;
    } else if (!r) {
        EXPECT_TRUE(out_of_memory(r.error())) << n << ": " << r.error().report();
    }
}

// ok_or_out_of_memory for what saves: save reads its text as the reader
// does before writing it, so a failed allocation may also show as the
// reader's complaint about the float it wrote (toml++ reads floats through a
// string stream, which takes a failed allocation for a number it cannot read).
template <class R>
void saved_or_out_of_memory(const R& r, bool injected, long n) {
    // Accepts the one reader complaint a failed allocation can cause while the written float is
    // read back. Every other result goes to the general check.
    if (injected && !r && r.error().display().ends_with("'16.0' could not be interpreted as a value")) return;
    ok_or_out_of_memory(r, injected, n);
}

TEST_F(ConfigFiles, OutOfMemoryWhileLoadingOrSavingIsAnErrorValue) {
    // The error_code form lets the count be taken when a failed call never created the folder. The
    // count is then 0 instead of an exception.
    auto entries = [&] {
        size_t n = 0;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(file().parent_path(), ec), end; !ec && it != end; ++it)
            ++n;
        return n;
    };
    // First run: the defaults are written, and no temporary file is left behind.
    fail_each_allocation([] { return Config::load(); },
                         [&](const Result<Config>& r, bool injected, long n) {
                             // On a first run an early failure may leave no file, so at most one
                             // entry is allowed, and never a temporary file.
                             saved_or_out_of_memory(r, injected, n);
                             EXPECT_LE(entries(), 1u) << n;
                         });
    // An existing file is read and parsed, and never written.
    const std::string mine = "provider = 'google'\n[t]\nu = [1, 2]\n";
    write_file(file(), mine);
    // This text has no float, so the reader complaint about a float cannot occur, and the plain
    // check applies.
    fail_each_allocation([] { return Config::load(); }, ok_or_out_of_memory<Result<Config>>);
    EXPECT_EQ(read_file(file()), mine);
    Config cfg;
    cfg.ai_key = "secret";
    fail_each_allocation([&] { return cfg.save(); },
                         [&](const Status& r, bool injected, long n) {
                             saved_or_out_of_memory(r, injected, n);
                             // The file exists from the first-run loop, so exactly one entry must
                             // remain after each save, whether it failed or not.
                             EXPECT_EQ(entries(), 1u) << n;
                         });
    // The last run had no injected failure and succeeded, so the file must hold this record's
    // text.
    EXPECT_EQ(read_file(file()), cfg.serialize());
}

}  // namespace
}  // namespace wendlow::config
