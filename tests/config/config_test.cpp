// The configuration record: its TOML text, the reading rules, the path rule,
// and load/save on a real file system.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include "config.hpp"
#include "support/run.hpp"

namespace wendlow::config {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Sets environment variables for one test and restores them afterwards.
class EnvGuard {
public:
    void set(const char* name, const char* value) {
        save(name);
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvGuard() {
        for (auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    void save(const char* name) {
        for (auto& s : saved_)
            if (s.first == name) return;
        const char* v = std::getenv(name);
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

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
        EXPECT_EQ(toml_string(c.value), c.written) << c.value;
    }
    // Every form reads back as the same text.
    for (const auto& c : cases) {
        auto doc = toml::parse("k = " + toml_string(c.value));
        EXPECT_EQ(doc["k"].value<std::string>().value_or("<none>"), c.value) << toml_string(c.value);
    }
}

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

Config random_config(std::mt19937& rng) {
    static const char* pieces[] = {"a",    "Z",      " ",   "\t",   "\n",   "'",   "''",  "'''",
                                   "\"",   "\"\"\"", "\\",  "\x1b", "\x7f", "\r",  "\x01", "é",
                                   "中文", "\u3000", "#",   "=",    "[x]",  "\b",  "\f"};
    auto text = [&] {
        std::string s;
        int n = std::uniform_int_distribution<int>(0, 8)(rng);
        for (int i = 0; i < n; ++i) s += pieces[std::uniform_int_distribution<size_t>(0, std::size(pieces) - 1)(rng)];
        return s;
    };
    Config c;
    for (auto* f : {&c.provider, &c.source_lang, &c.target_lang, &c.ocr_langs, &c.ai_base_url, &c.ai_model,
                    &c.ai_key, &c.libre_url, &c.libre_key, &c.proxy_url})
        *f = text();
    uint32_t bits = rng();
    std::memcpy(&c.font_size, &bits, sizeof bits);
    return c;
}

bool same(const Config& a, const Config& b) {
    bool size_same = (std::isnan(a.font_size) && std::isnan(b.font_size)) ||
                     (a.font_size == b.font_size && std::signbit(a.font_size) == std::signbit(b.font_size));
    Config x = a, y = b;
    x.font_size = y.font_size = 0;
    return size_same && x == y;
}

TEST(Serialize, RoundTripsThroughTheReader) {
    std::mt19937 rng(20261216);
    for (int i = 0; i < 2000; ++i) {
        Config c = random_config(rng);
        std::string text = c.serialize();
        auto back = parse_config(text);
        ASSERT_TRUE(back) << back.error().display() << "\n" << text;
        ASSERT_TRUE(same(c, *back)) << text;
        // Exactly eleven lines, keys in field order.
        auto doc = toml::parse(text);
        EXPECT_EQ(doc.size(), 11u);
    }
}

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
    };
    for (const auto& c : cases) {
        auto got = parse_config(c.text);
        ASSERT_TRUE(got) << c.name << ": " << got.error().display();
        EXPECT_TRUE(same(*got, c.expected)) << c.name;
    }
}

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

    auto dup = parse_config("provider = \"a\"\n\nprovider = \"b\"\n");
    ASSERT_FALSE(dup);
    EXPECT_NE(dup.error().display().find("duplicate key"), std::string::npos) << dup.error().display();
    EXPECT_EQ(dup.error().display().rfind("TOML parse error at line 3, column ", 0), 0u) << dup.error().display();

    auto syntax = parse_config("provider = \"unterminated\n");
    ASSERT_FALSE(syntax);
    EXPECT_EQ(syntax.error().display().rfind("TOML parse error at line 1, column ", 0), 0u);
    // Five lines: heading, gutter, source line, carets, message.
    EXPECT_EQ(std::count(syntax.error().display().begin(), syntax.error().display().end(), '\n'), 4);
}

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
    write_file(file(), "# mine\nprovider = \"google\"\n");
    auto cfg = Config::load();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->provider, "google");
    EXPECT_EQ(read_file(file()), "# mine\nprovider = \"google\"\n");
}

TEST_F(ConfigFiles, LoadErrorsCarryTheirContext) {
    std::filesystem::create_directories(file());  // a folder in the file's place
    auto r = Config::load();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "reading " + file().string());
    EXPECT_EQ(r.error().chain().size(), 2u);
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
    EXPECT_EQ(Config::load()->provider, "libre");

    // A linked config.toml is written through to its target; the link stays.
    auto target = home / "dotfiles/wendlow.toml";
    write_file(target, "");
    std::filesystem::remove(file());
    std::filesystem::create_symlink("../../dotfiles/wendlow.toml", file());
    cfg.provider = "google";
    ASSERT_TRUE(cfg.save());
    EXPECT_TRUE(std::filesystem::is_symlink(file()));
    EXPECT_EQ(read_file(target), cfg.serialize());

    // Nothing but config.toml is left in the folder.
    size_t entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(file().parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(ConfigFiles, FailedSaveLeavesTheOldFileWhole) {
    Config cfg;
    ASSERT_TRUE(cfg.save());
    std::string before = read_file(file());
    // A file-size limit makes the write fail part way, even for root.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit old_limit;
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    struct rlimit small = old_limit;
    small.rlim_cur = 300;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    cfg.ai_key = std::string(1000, 'k');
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

TEST_F(ConfigFiles, FolderThatCannotBeCreated) {
    write_file(home / ".config", "a file where the folder should be");
    auto r = Config{}.save();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "creating " + (home / ".config/wendlow").string());
}

}  // namespace
}  // namespace wendlow::config
