#include "config.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "text.hpp"

namespace wendlow::config {

namespace fs = std::filesystem;

std::string display_path(const fs::path& path) { return utf8_lossy(path.native()); }

// ---------------------------------------------------------------- paths

namespace {

Result<fs::path> home_dir() {
    const char* home = std::getenv("HOME");
    if (home && *home) return fs::path(home);
    errno = 0;
    if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return fs::path(pw->pw_dir);
    return fail("no home dir");
}

}  // namespace

Result<fs::path> config_dir() {
    TRY(fs::path home, home_dir());
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    fs::path base = (xdg && xdg[0] == '/') ? fs::path(xdg) : home / ".config";
    return base / "wendlow";
}

Result<fs::path> config_path() {
    TRY(fs::path dir, config_dir());
    return dir / "config.toml";
}

// ---------------------------------------------------------------- writing

std::string toml_string(std::string_view s) {
    bool control = false, backslash = false, newline = false, dquote = false, apos = false;
    size_t apos_run = 0, dquote_run = 0, run_a = 0, run_d = 0;
    for (unsigned char c : s) {
        if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) control = true;
        if (c == '\\') backslash = true;
        if (c == '\n') newline = true;
        if (c == '"') dquote = true;
        if (c == '\'') apos = true;
        run_a = c == '\'' ? run_a + 1 : 0;
        run_d = c == '"' ? run_d + 1 : 0;
        apos_run = std::max(apos_run, run_a);
        dquote_run = std::max(dquote_run, run_d);
    }

    auto escape = [](std::string& out, unsigned char c, bool multiline) {
        switch (c) {
        case '\b': out += "\\b"; return;
        case '\t': out += "\\t"; return;
        case '\f': out += "\\f"; return;
        case '\r': out += "\\r"; return;
        case '\\': out += "\\\\"; return;
        case '\n':
            out += multiline ? "\n" : "\\n";
            return;
        default:
            if (c < 0x20 || c == 0x7F)
                out += fmt::format("\\u{:04X}", c);
            else
                out += static_cast<char>(c);
        }
    };

    std::string out;
    out.reserve(s.size() + 8);
    if (!control && !backslash && !dquote && !newline) {
        out += '"';
        for (char c : s) {
            if (c == '\t')
                out += "\\t";
            else
                out += c;
        }
        out += '"';
    } else if (!control && !apos && !newline) {
        out += '\'';
        out += s;
        out += '\'';
    } else if (!control && !backslash && dquote_run < 3) {
        out += "\"\"\"";
        if (newline) out += '\n';
        for (char c : s) {
            if (c == '\t')
                out += "\\t";
            else
                out += c;
        }
        out += "\"\"\"";
    } else if (!control && apos_run < 3) {
        out += "'''";
        if (newline) out += '\n';
        out += s;
        out += "'''";
    } else if (newline) {
        out += "\"\"\"\n";
        size_t run = 0;
        for (unsigned char c : s) {
            if (c == '"') {
                ++run;
                out += (run % 3 == 0) ? "\\\"" : "\"";
                continue;
            }
            run = 0;
            escape(out, c, true);
        }
        out += "\"\"\"";
    } else {
        out += '"';
        for (unsigned char c : s) {
            if (c == '"')
                out += "\\\"";
            else
                escape(out, c, false);
        }
        out += '"';
    }
    return out;
}

namespace {

// The shortest round-trip digits of `v`, written out without an exponent.
template <class F>
std::string fixed_decimal(F v) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exp = std::stoi(std::string(sci.substr(e + 1)));
    // digits d0 d1 d2 … stand for d0.d1d2… × 10^exp
    int point = exp + 1;  // digits before the decimal point
    if (point <= 0) {
        out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
        out += digits + std::string(static_cast<size_t>(point) - digits.size(), '0') + ".0";
    } else {
        out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
    }
    return out;
}

}  // namespace

std::string toml_float(float v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    if (v == 0.0f) return std::signbit(v) ? "-0.0" : "0.0";
    return fixed_decimal(v);
}

std::string Config::serialize() const {
    std::string out;
    auto line = [&](const char* key, const std::string& value) {
        out += key;
        out += " = ";
        out += value;
        out += '\n';
    };
    line("provider", toml_string(provider));
    line("source_lang", toml_string(source_lang));
    line("target_lang", toml_string(target_lang));
    line("ocr_langs", toml_string(ocr_langs));
    line("ai_base_url", toml_string(ai_base_url));
    line("ai_model", toml_string(ai_model));
    line("ai_key", toml_string(ai_key));
    line("libre_url", toml_string(libre_url));
    line("libre_key", toml_string(libre_key));
    line("proxy_url", toml_string(proxy_url));
    line("font_size", toml_float(font_size));
    return out;
}

// ---------------------------------------------------------------- reading

namespace {

struct Position {
    size_t line = 0, column = 0, end_line = 0, end_column = 0;
};

// Lines without their terminators; `n` is 1-based.
std::string_view line_of(std::string_view text, size_t n) {
    size_t start = 0;
    for (size_t i = 1; i < n; ++i) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) return {};
        start = nl + 1;
    }
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? text.size() - start : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

size_t char_count(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string error_text(std::string_view doc, const Position& pos, const std::string& message) {
    std::string_view line = line_of(doc, pos.line);
    std::string number = std::to_string(pos.line);
    std::string gutter(number.size() + 1, ' ');
    size_t line_chars = char_count(line);
    size_t carets = 1;
    if (pos.end_line == pos.line && pos.end_column > pos.column) carets = pos.end_column - pos.column;
    else if (pos.end_line > pos.line && line_chars + 1 > pos.column) carets = line_chars + 1 - pos.column;
    if (pos.column + carets - 1 > line_chars) carets = line_chars + 1 > pos.column ? line_chars + 1 - pos.column : 1;
    if (carets == 0) carets = 1;
    return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}|{}{}\n{}", pos.line, pos.column,
                       gutter, number, line, gutter, std::string(pos.column, ' '), std::string(carets, '^'),
                       message);
}

Position position_of(const toml::source_region& r) {
    return Position{r.begin.line, r.begin.column, r.end.line, r.end.column};
}

// Rust-style debug quoting of a string, for "string {}" in type errors.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F)
                out += fmt::format("\\u{{{:x}}}", c);
            else
                out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string describe_double(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    return fixed_decimal(d);
}

std::string describe(const toml::node& node) {
    switch (node.type()) {
    case toml::node_type::string: return "string " + debug_quoted(node.as_string()->get());
    case toml::node_type::integer: return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
        return fmt::format("floating point `{}`", describe_double(node.as_floating_point()->get()));
    case toml::node_type::boolean: return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::array: return "sequence";
    default: return "map";  // tables, dates and times
    }
}

float to_f32(double d) {
    constexpr double max = std::numeric_limits<float>::max();
    // Halfway between FLT_MAX and the next power of two rounds to infinity.
    constexpr double overflow = 340282356779733661637539395458142568448.0;
    if (std::isnan(d) || std::isinf(d)) return static_cast<float>(d);
    if (std::fabs(d) >= overflow) return d > 0 ? std::numeric_limits<float>::infinity()
                                               : -std::numeric_limits<float>::infinity();
    if (std::fabs(d) > max) return d > 0 ? static_cast<float>(max) : -static_cast<float>(max);
    return static_cast<float>(d);
}

// toml++ calls a repeated key a redefinition; name it the way users search for.
std::string reword(std::string description) {
    static constexpr std::string_view marker = "cannot redefine existing ";
    size_t at = description.find(marker);
    if (at == std::string::npos) return description;
    size_t q1 = description.find('\'', at);
    size_t q2 = q1 == std::string::npos ? q1 : description.find('\'', q1 + 1);
    if (q2 == std::string::npos) return "duplicate key";
    return fmt::format("duplicate key `{}`", description.substr(q1 + 1, q2 - q1 - 1));
}

}  // namespace

Result<Config> parse_config(std::string_view text) {
    toml::table table;
    try {
        table = toml::parse(text);
    } catch (const toml::parse_error& e) {
        return fail(error_text(text, position_of(e.source()), reword(std::string(e.description()))));
    } catch (const std::exception& e) {
        return fail(e.what());
    }

    Config cfg;
    auto type_error = [&](const toml::node& node, const char* expected) {
        return Error::msg(error_text(text, position_of(node.source()),
                                     fmt::format("invalid type: {}, expected {}", describe(node), expected)));
    };
    struct Field {
        const char* key;
        std::string Config::*member;
    };
    static constexpr Field fields[] = {
        {"provider", &Config::provider},   {"source_lang", &Config::source_lang},
        {"target_lang", &Config::target_lang}, {"ocr_langs", &Config::ocr_langs},
        {"ai_base_url", &Config::ai_base_url}, {"ai_model", &Config::ai_model},
        {"ai_key", &Config::ai_key},       {"libre_url", &Config::libre_url},
        {"libre_key", &Config::libre_key}, {"proxy_url", &Config::proxy_url},
    };
    // Fields are checked in document order so the first bad value is reported.
    for (auto&& [key, node] : table) {
        std::string_view k = key.str();
        if (k == "font_size") {
            if (auto* f = node.as_floating_point())
                cfg.font_size = to_f32(f->get());
            else if (auto* i = node.as_integer())
                cfg.font_size = static_cast<float>(i->get());
            else
                return fail(type_error(node, "f32"));
            continue;
        }
        for (const Field& field : fields) {
            if (k != field.key) continue;
            auto* s = node.as_string();
            if (!s) return fail(type_error(node, "a string"));
            cfg.*field.member = s->get();
        }
    }
    return cfg;
}

// ---------------------------------------------------------------- files

namespace {

Result<std::string> read_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::from_errno(errno));
    std::string data;
    char buf[16384];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return fail(Error::from_errno(err));
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!is_valid_utf8(data)) return fail("stream did not contain valid UTF-8");
    return data;
}

// Follows symbolic links at `path` so that a linked config.toml is replaced at
// its target and the link itself survives.
fs::path write_target(fs::path path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::string link(4096, '\0');
        ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
        if (n < 0) return path;
        link.resize(static_cast<size_t>(n));
        fs::path next(link);
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return path;
}

Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno(errno));
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// Writes `text` to a temporary file beside `path` and renames it into place.
Status replace_file(const fs::path& path, const std::string& text) {
    fs::path target = write_target(path);
    mode_t mode = 0600;  // a new file holds API keys: owner only
    struct stat st;
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;

    fs::path dir = target.parent_path();
    std::string tmpl = (dir / ("." + target.filename().native() + ".tmp-XXXXXX")).native();
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return fail(Error::from_errno(errno));
    auto abandon = [&](int err) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        return fail(Error::from_errno(err));
    };
    if (::fchmod(fd, mode) != 0) return abandon(errno);
    if (auto w = write_all(fd, text); !w) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        return w;
    }
    if (::fsync(fd) != 0) return abandon(errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        return fail(Error::from_errno(err));
    }
    if (::rename(tmpl.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        return fail(Error::from_errno(err));
    }
    if (int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace

Status Config::save() const {
    TRY(fs::path dir, config_dir());
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(Error::msg(ec.message()).context(fmt::format("creating {}", display_path(dir))));
    std::string text = serialize();
    TRY(fs::path dir_again, config_dir());
    return replace_file(dir_again / "config.toml", text);
}

Result<Config> Config::load() {
    TRY(fs::path path, config_path());
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        Config cfg = defaults();
        TRY_STATUS(cfg.save());
        return cfg;
    }
    auto text = with_context(read_file(path), fmt::format("reading {}", display_path(path)));
    if (!text) return fail(std::move(text.error()));
    return with_context(parse_config(*text), fmt::format("parsing {}", display_path(path)));
}

}  // namespace wendlow::config
