// The built binary given a config.toml that is not an ordinary small file:
// every form fails at once with exit status 1 and the usual report, and
// leaves the file (or link, FIFO, socket, folder) exactly as it was.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <sstream>

#include "config.hpp"
#include "support/run.hpp"

namespace wendlow::test {
namespace {

namespace fs = std::filesystem;

// Everything under `root`, not following links: kind, mode, inode, size,
// modification time, link target and the contents of regular files.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::function<void(const fs::path&)> walk = [&](const fs::path& dir) {
        for (const auto& entry : fs::directory_iterator(dir)) {
            const fs::path& p = entry.path();
            struct stat st;
            if (::lstat(p.c_str(), &st) != 0) throw std::runtime_error("lstat " + p.string());
            std::ostringstream s;
            s << std::oct << st.st_mode << std::dec << " ino " << st.st_ino << " size " << st.st_size
              << " mtime " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
            if (S_ISLNK(st.st_mode)) s << " -> " << fs::read_symlink(p).string();
            if (S_ISREG(st.st_mode)) s << " contents " << read_file(p);
            out[p.lexically_relative(root).string()] = s.str();
            if (S_ISDIR(st.st_mode)) walk(p);
        }
    };
    walk(root);
    return out;
}

std::string repeat(const std::string& piece, size_t n, const std::string& separator = "") {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) out += separator;
        out += piece;
    }
    return out;
}

// Pieces joined (GCC 12 warns wrongly on "literal" + std::string).
std::string cat(std::initializer_list<std::string_view> pieces) {
    std::string out;
    for (auto p : pieces) out += p;
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

void make_socket(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.native().size(), sizeof addr.sun_path) << "temporary folder path too long for a socket";
    std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    ::close(fd);  // the socket file stays; nobody listens on it
}

// The deepest document of the form `open` * n + `middle` + `close` * n that
// fits in the size limit (with a line feed after it): far deeper than any
// stack, and refused by the nesting check rather than the size check.
std::string deepest_fit(const std::string& head, const std::string& open, const std::string& middle = "",
                        const std::string& close = "", const std::string& separator = "") {
    const size_t n = (config::CONFIG_SIZE_LIMIT - head.size() - middle.size() - 1) /
                     (open.size() + close.size() + separator.size());
    return cat({head, repeat(open, n, separator), middle, repeat(close, n), "\n"});
}

// Headers [[k]], [[k.k]], ... up to `parts` parts: each part names the array
// of tables the header before made, two levels (the array and its last table).
std::string array_of_tables_chain(size_t parts) {
    std::string out;
    for (size_t n = 1; n <= parts; ++n) out += cat({"[[", repeat("k", n, "."), "]]\n"});
    return out;
}

TEST(HostileConfig, EachFormFailsAtOnceAndIsLeftAlone) {
    ASSERT_EQ(config::CONFIG_SIZE_LIMIT, 32768u);
    ASSERT_EQ(config::TOML_DEPTH_LIMIT, 128u);
    const std::string too_deep = "    TOML nested deeper than 128 levels";
    const std::string too_large = "larger than the limit of 32 KiB (32768 bytes)";
    struct Row {
        const char* name;
        std::function<void(const fs::path& file)> make;
        std::string first_line;         // "reading" or "parsing" and the path, or a whole first line
        std::vector<std::string> rest;  // the further lines, when checked whole; else the last line alone
    };
    auto contents = [](std::string text) { return [text](const fs::path& f) { write_file(f, text); }; };
    const std::vector<std::string> reading_rest = {"", "Caused by:"};
    auto cause = [&](const std::string& text) {
        std::vector<std::string> r = reading_rest;
        r.push_back("    " + text);
        return r;
    };
    // The report of a syntax error on the first line, at `column`.
    auto syntax_error = [&](size_t column, const std::string& line, const std::string& message) {
        std::vector<std::string> r = reading_rest;
        r.insert(r.end(), {"    TOML parse error at line 1, column " + std::to_string(column), "      |",
                           "    1 | " + line, "      |" + std::string(column, ' ') + "^", "    " + message});
        return r;
    };
    const std::string no_key =
        "Error while parsing key: expected bare key starting character or string delimiter, saw ";
    const std::string no_value = "Error while parsing value: could not determine value type";
    const Row rows[] = {
        {"FIFO with no writer", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, "reading",
         cause("not a regular file (a FIFO)")},
        {"socket", [](const fs::path& f) { make_socket(f); }, "reading",
         cause("not a regular file (a socket)")},
        {"folder",
         [](const fs::path& f) {
             fs::create_directories(f);
             write_file(f / "inside", "x");
         },
         "reading", cause("not a regular file (a folder)")},
        {"link to /dev/zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }, "reading",
         cause("not a regular file (a character device)")},
        {"limit + 1 bytes", contents(cat({"#", std::string(32767, 'x'), "\n"})), "reading", cause(too_large)},
        {"link to a file of limit + 1 bytes",
         [](const fs::path& f) {
             write_file(f.parent_path() / "big.toml", "#" + std::string(32767, 'x') + "\n");
             fs::create_symlink("big.toml", f);
         },
         "reading", cause(too_large)},
        {"deep dotted key", contents(deepest_fit("", "k", " = 1", "", ".")), "parsing", {too_deep}},
        {"deep table header", contents(deepest_fit("[", "k", "]", "", ".")), "parsing", {too_deep}},
        {"deep array-of-tables header",
         contents(deepest_fit("[[", "k", "]]", "", ".")),
         "parsing",
         {too_deep}},
        {"deep quoted dotted key", contents(deepest_fit("", "'k'", " = 1", "", ".")), "parsing", {too_deep}},
        {"deep arrays", contents(deepest_fit("a = ", "[", "", "]")), "parsing", {too_deep}},
        {"deep inline tables", contents(deepest_fit("a = ", "{b = ", "1", "}")), "parsing", {too_deep}},
        {"deep inline tables in arrays",
         contents(deepest_fit("a = ", "[{b = ", "1", "}]")),
         "parsing",
         {too_deep}},
        {"one level past the limit",
         contents(cat({"[", repeat("k", 128, "."), "]\nv = 1\n"})),
         "parsing",
         {too_deep}},
        {"arrays of tables one level past the limit",
         contents(array_of_tables_chain(64) + "v = 1\n"),
         "parsing",
         {too_deep}},
        {"arrays of tables far past the limit", contents(array_of_tables_chain(127)), "parsing", {too_deep}},
        {"lone bracket", contents("[\n"), "parsing", syntax_error(2, "[", no_key + "'\\n'")},
        {"lone double bracket", contents("[[\n"), "parsing", syntax_error(3, "[[", no_key + "'\\n'")},
        {"header of an equals sign", contents("[=]\n"), "parsing", syntax_error(2, "[=]", no_key + "'='")},
        {"header of a comment", contents("[ #]\n"), "parsing", syntax_error(3, "[ #]", no_key + "'#'")},
        {"array closed by a brace", contents("a = [}]\n"), "parsing", syntax_error(6, "a = [}]", no_value)},
        {"brace after an element", contents("a = [1,}]\n"), "parsing",
         syntax_error(8, "a = [1,}]", no_value)},
        {"element starting with U+2028", contents("a = [\u2028]\n"), "parsing",
         syntax_error(6, "a = [\u2028]", no_value)},
        {"element starting with U+0085", contents("a = [1, \u0085]\n"), "parsing",
         syntax_error(9, "a = [1, \u0085]", no_value)},
        {"symbolic-link loop",
         [](const fs::path& f) {
             fs::create_symlink("other.toml", f);
             fs::create_symlink("config.toml", f.parent_path() / "other.toml");
         },
         "Error: Too many levels of symbolic links",
         {}},
        {"link to itself",
         [](const fs::path& f) { fs::create_symlink("config.toml", f); },
         "Error: Too many levels of symbolic links",
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir home;
        const fs::path file = home / ".config/wendlow/config.toml";
        fs::create_directories(file.parent_path());
        row.make(file);
        if (::testing::Test::HasFatalFailure()) return;
        const auto before = snapshot(home.path());

        RunOptions opts;
        opts.timeout_seconds = 20;  // far beyond any real run; a hang is killed and shows as status 137
        auto r = run_wendlow(home, {"config-path"}, opts);

        EXPECT_EQ(r.status, 1) << r.err.substr(0, 2000);
        EXPECT_EQ(r.out, "");
        auto lines = lines_of(r.err);
        if (lines.empty()) {
            ADD_FAILURE() << "no report";
            continue;
        }
        std::string first = row.first_line;
        if (first == "reading" || first == "parsing") first = "Error: " + first + " " + file.string();
        EXPECT_EQ(lines[0], first);
        if (row.rest.size() == 1 && row.rest[0] == too_deep) {
            if (lines.size() < 8) {
                ADD_FAILURE() << r.err;
                continue;
            }
            EXPECT_EQ(lines[1], "");
            EXPECT_EQ(lines[2], "Caused by:");
            EXPECT_EQ(lines[3].rfind("    TOML parse error at line ", 0), 0u) << lines[3];
            EXPECT_EQ(lines.back(), too_deep);
        } else {
            EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), row.rest) << r.err;
        }
        EXPECT_EQ(snapshot(home.path()), before) << "something was written or replaced";
    }
}

TEST(HostileConfig, FileOfExactlyTheLimitIsRead) {
    TempDir home;
    const fs::path file = home / ".config/wendlow/config.toml";
    const std::string text = "provider = 'google'\n#" + std::string(32768 - 22, 'x') + "\n";
    ASSERT_EQ(text.size(), 32768u);
    write_file(file, text);
    auto r = run_wendlow(home, {"config-path"});
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
    EXPECT_EQ(r.out, file.string() + "\n");
    EXPECT_EQ(read_file(file), text);
}

TEST(HostileConfig, NestingOfExactlyTheLimitIsRead) {
    for (const std::string& nested :
         {cat({"[", repeat("k", 127, "."), "]\nv = 1\n"}), array_of_tables_chain(64)}) {
        TempDir home;
        const fs::path file = home / ".config/wendlow/config.toml";
        write_file(file, "provider = 'google'\n" + nested);
        auto r = run_wendlow(home, {"config-path"});
        EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
        EXPECT_EQ(r.out, file.string() + "\n");
    }
}

// A valid file of the largest size, of the tables that take most memory (a
// dotted key makes one for every two bytes), under address-space caps from
// too small to enough: the run ends with status 0, or 1 and the usual report
// naming the exhaustion, never by a signal or an uncaught exception.
TEST(HostileConfig, OutOfMemoryIsReportedNotFatal) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: no address-space cap fits it";
#endif
    TempDir home;
    const fs::path file = home / ".config/wendlow/config.toml";
    std::string text;
    for (int n = 0;; ++n) {
        std::string line =
            cat({"k", std::to_string(n), repeat(".a", config::TOML_DEPTH_LIMIT - 2), " = 1\n"});
        if (text.size() + line.size() > config::CONFIG_SIZE_LIMIT) break;
        text += line;
    }
    write_file(file, text);
    int out_of_memory = 0;
    for (int mib = 4; mib <= 48; ++mib) {
        SCOPED_TRACE(std::to_string(mib) + " MiB");
        RunOptions opts;
        opts.env["HOME"] = home.path().string();
        opts.env["XDG_CONFIG_HOME"] = (home.path() / ".config").string();
        auto r = run("prlimit", {"prlimit", "--as=" + std::to_string(mib << 20), WENDLOW_BIN, "config-path"},
                     opts);
        if (r.status == 127) continue;  // the cap is too small even to load the program's libraries
        ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.err;
        if (r.status == 1) {
            ++out_of_memory;
            auto lines = lines_of(r.err);
            ASSERT_FALSE(lines.empty());
            EXPECT_TRUE(lines[0] == "Error: reading " + file.string() ||
                        lines[0] == "Error: parsing " + file.string() || lines[0] == "Error: out of memory")
                << r.err;
            EXPECT_EQ(lines.back().substr(lines.back().find_first_not_of(' ')), "out of memory") << r.err;
        }
        EXPECT_EQ(read_file(file), text);
    }
    EXPECT_GT(out_of_memory, 0) << "no cap was small enough to matter";
}

}  // namespace
}  // namespace wendlow::test
