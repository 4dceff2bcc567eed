// The built binary driven from outside: command line, exit statuses and the
// first-run configuration file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/run.hpp"

namespace wendlow::test {
namespace {

TEST(Cli, FirstRunOfConfigPathWritesDefaultsAndPrintsPath) {
    TempDir home;
    auto r = run_wendlow(home, {"config-path"});
    auto path = home / ".config/wendlow/config.toml";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, path.string() + "\n");
    EXPECT_EQ(read_file(path),
              "provider = \"mymemory\"\n"
              "source_lang = \"auto\"\n"
              "target_lang = \"zh-CN\"\n"
              "ocr_langs = \"eng\"\n"
              "ai_base_url = \"https://api.deepseek.com/v1\"\n"
              "ai_model = \"deepseek-chat\"\n"
              "ai_key = \"\"\n"
              "libre_url = \"https://translate.fedilab.app\"\n"
              "libre_key = \"\"\n"
              "proxy_url = \"\"\n"
              "font_size = 16.0\n");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Cli, UnparsableConfigFailsEveryCommandWithReport) {
    TempDir home;
    auto path = home / ".config/wendlow/config.toml";
    write_file(path, "provider = \"ai\"\ntarget_lang = 5\n");
    auto r = run_wendlow(home, {"config-path"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: parsing " + path.string() +
                         "\n\nCaused by:\n"
                         "    TOML parse error at line 2, column 15\n"
                         "      |\n"
                         "    2 | target_lang = 5\n"
                         "      |               ^\n"
                         "    invalid type: integer `5`, expected a string\n");
}

TEST(Cli, ExitStatuses) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out_prefix;
    };
    const Case cases[] = {
        {{"--version"}, 0, "wendlow 0.1.1\n"},
        {{"-V"}, 0, "wendlow 0.1.1\n"},
        {{"--help"}, 0, "Native KDE/Wayland AI translator\n"},
        {{"help"}, 0, "Native KDE/Wayland AI translator\n"},
        {{"help", "text"}, 0, "Translate a string and print to stdout (no GUI)\n"},
        {{"text", "--help"}, 0, "Translate a string and print to stdout (no GUI)\n"},
        {{"nonsense"}, 2, ""},
        {{"text", "-x"}, 2, ""},
        {{"text", "-5"}, 2, ""},
        {{"text", "a", "-1.5"}, 2, ""},
        {{"--version=0", "config-path"}, 2, ""},
        {{"config-path", "--help=false"}, 2, ""},
        {{"popup", "ocr"}, 2, ""},
        {{"config-path", "extra"}, 2, ""},
        {{"config-path", "--", "x"}, 2, ""},
        {{"--", "text"}, 2, ""},
    };
    for (const auto& c : cases) {
        TempDir home;
        auto r = run_wendlow(home, c.args);
        std::string joined;
        for (auto& a : c.args) joined += a + " ";
        EXPECT_EQ(r.status, c.status) << joined << r.err;
        EXPECT_EQ(r.out.substr(0, c.out_prefix.size()), c.out_prefix) << joined;
        if (c.status == 2) {
            EXPECT_EQ(r.err.substr(0, 7), "error: ") << joined;
            EXPECT_NE(r.err.find("For more information, try '--help'."), std::string::npos) << joined;
        }
    }
}

// Runs wendlow with standard stream `fd` (1 or 2) made unwritable in one of
// three ways; SIGPIPE has its default action, as it has from a shell.
RunResult run_with_unwritable(const TempDir& home, int fd, const std::string& how,
                              const std::vector<std::string>& args) {
    static const char* const wrapper =
        "import os, signal, sys\n"
        "signal.signal(signal.SIGPIPE, signal.SIG_DFL)\n"
        "fd, how = int(sys.argv[1]), sys.argv[2]\n"
        "if how == 'closed':\n"
        "    os.close(fd)\n"
        "elif how == 'full':\n"
        "    os.dup2(os.open('/dev/full', os.O_WRONLY), fd)\n"
        "else:\n"
        "    r, w = os.pipe()\n"
        "    os.close(r)\n"
        "    os.dup2(w, fd)\n"
        "os.execv(sys.argv[3], sys.argv[3:])\n";
    RunOptions opts;
    opts.wrapper = {"/usr/bin/python3", "-c", wrapper, std::to_string(fd), how};
    return run_wendlow(home, args, opts);
}

// What a command exists to print fails it with status 1 when it cannot be
// written, however standard output is broken; a report that cannot be
// written still ends the run with status 1, killed by nothing.
TEST(Cli, UnwritableStandardStreams) {
    const std::pair<std::string, std::string> ways[] = {
        {"no-reader", "Broken pipe"}, {"full", "No space left on device"}, {"closed", "Bad file descriptor"}};
    for (const auto& [how, system_text] : ways) {
        SCOPED_TRACE(how);
        for (const auto& args : std::vector<std::vector<std::string>>{{"config-path"}, {"text"}}) {
            SCOPED_TRACE(args[0]);
            TempDir home;
            auto r = run_with_unwritable(home, 1, how, args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "Error: writing standard output\n\nCaused by:\n    " + system_text + "\n");
        }
        TempDir home;
        write_file(home / ".config/wendlow/config.toml", "provider = 1\n");
        auto r = run_with_unwritable(home, 2, how, {"config-path"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
    }
}

TEST(Cli, InvalidUtf8ArgumentIsAUsageError) {
    TempDir home;
    auto r = run_wendlow(home, {"text", "\xff\xfe"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
}

TEST(Cli, HelpListsCommandsInOrderThenHelpLast) {
    TempDir home;
    auto r = run_wendlow(home, {"--help"});
    std::vector<std::string> names{"popup", "selection", "ocr", "text", "daemon", "config-path", "help", "Options:"};
    size_t at = 0;
    for (const auto& n : names) {
        size_t found = r.out.find("\n  " + n, at);
        if (n == "Options:") found = r.out.find("\nOptions:", at);
        ASSERT_NE(found, std::string::npos) << n;
        at = found + 1;
    }
}

}  // namespace
}  // namespace wendlow::test
