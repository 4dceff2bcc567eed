#include "secrets.hpp"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>

#include "config.hpp"
#include "text.hpp"

namespace wendlow {

namespace {

bool is_word_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c >= 0x80;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The text of a JSON string holding `value`, without its quotes, as the
// replies quoted in messages are written.
std::string json_escaped(std::string_view value) {
    std::string dumped =
        nlohmann::json(std::string(value)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return dumped.size() >= 2 ? dumped.substr(1, dumped.size() - 2) : std::string();
}

}  // namespace

void Secrets::add_one(std::string value) {
    if (value.empty()) return;
    if (std::find(values_.begin(), values_.end(), value) == values_.end())
        values_.push_back(std::move(value));
}

void Secrets::add(std::string_view value) {
    const std::string_view trimmed = trim(value);
    if (trimmed.empty()) return;
    add_one(std::string(trimmed));
    add_one(json_escaped(trimmed));
}

void Secrets::add_url_password(std::string_view url) {
    const auto password = url_password(url);
    if (!password) return;
    const std::string_view written = url.substr(password->begin, password->size);
    add(written);
    add(percent_decode(written));
}

void Secrets::merge(const Secrets& other) {
    for (const std::string& v : other.values_) add_one(v);
}

Secrets secrets_of(const config::Config& cfg) {
    Secrets s;
    s.add(cfg.ai_key);
    s.add(cfg.libre_key);
    s.add_url_password(trim(cfg.ai_base_url));
    s.add_url_password(trim(cfg.libre_url));
    s.add_url_password(trim(cfg.proxy_url));
    return s;
}

namespace {

std::string_view without_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        lines.push_back(without_cr(text.substr(start, nl - start)));
        start = nl + 1;
    }
    return lines;
}

std::string_view skip_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

// What follows "=" on a line that sets `ai_key` or `libre_key` (the key bare
// or quoted); none for any other line.
std::optional<std::string_view> key_value(std::string_view line) {
    std::string_view rest = skip_blanks(line);
    bool matched = false;
    for (std::string_view key : {"ai_key", "libre_key"}) {
        for (std::string_view quote : {"", "\"", "'"}) {
            const std::string written = std::string(quote) + std::string(key) + std::string(quote);
            if (!rest.starts_with(written)) continue;
            std::string_view after = rest.substr(written.size());
            // A bare key ends where the next character cannot continue it.
            if (quote.empty() && !after.empty() && (is_word_byte(after.front()) || after.front() == '-'))
                continue;
            rest = skip_blanks(after);
            matched = true;
            break;
        }
        if (matched) break;
    }
    if (!matched || rest.empty() || rest.front() != '=') return std::nullopt;
    return skip_blanks(rest.substr(1));
}

// The content of a one-line string that opens `value` with `quote`: up to
// its closing quote (a basic string's escaped characters skipped) or the end.
std::string_view one_line_content(std::string_view value, char quote) {
    for (size_t i = 1; i < value.size(); ++i) {
        if (quote == '"' && value[i] == '\\') {
            ++i;
            continue;
        }
        if (value[i] == quote) return value.substr(1, i - 1);
    }
    return value.substr(1);
}

// Adds the password of every "scheme://" URL of `line`: each runs to the
// next quote or the end of the line, and its user-info ends as
// `url_password` says, before the next URL.
void add_url_passwords(Secrets& secrets, std::string_view line) {
    size_t from = 0;
    while (true) {
        const size_t sep = line.find("://", from);
        if (sep == std::string_view::npos) return;
        size_t start = sep;
        while (start > 0) {
            const unsigned char c = static_cast<unsigned char>(line[start - 1]);
            if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.')) break;
            --start;
        }
        size_t end = line.find_first_of("\"'", sep);
        if (end == std::string_view::npos) end = line.size();
        secrets.add_url_password(line.substr(start, end - start));
        from = sep + 3;
    }
}

// A bare value that TOML reads as something other than a string (a number,
// date, boolean, array or inline table), which no key is written as.
bool is_toml_non_string(std::string_view v) {
    if (v.starts_with("true") || v.starts_with("false") || v.front() == '[' || v.front() == '{') return true;
    if (v.front() == '+' || v.front() == '-') v.remove_prefix(1);
    return !v.empty() &&
           ((v.front() >= '0' && v.front() <= '9') || v.starts_with("inf") || v.starts_with("nan"));
}

}  // namespace

Secrets secrets_in_config_text(std::string_view text) {
    Secrets secrets;
    const std::vector<std::string_view> lines = split_lines(text);
    for (size_t n = 0; n < lines.size(); ++n) {
        const std::string_view line = lines[n];
        add_url_passwords(secrets, line);
        const auto value = key_value(line);
        if (!value || value->empty()) continue;
        const std::string_view v = *value;
        if (v.starts_with("\"\"\"") || v.starts_with("'''")) {
            const std::string_view delimiter = v.substr(0, 3);
            std::string_view part = v.substr(3);
            // The lines of the string, until one holds its closing delimiter.
            for (size_t m = n;; part = lines[m]) {
                const size_t close = part.find(delimiter);
                secrets.add(part.substr(0, close));
                if (close != std::string_view::npos || ++m == lines.size()) break;
            }
        } else if (v.front() == '"' || v.front() == '\'') {
            secrets.add(one_line_content(v, v.front()));
        } else if (!is_toml_non_string(v)) {
            secrets.add(v);  // a key written without its quotes
        }
    }
    return secrets;
}

std::vector<SecretSpan> secret_spans(std::string_view text, const Secrets& secrets) {
    std::vector<SecretSpan> spans;
    for (const std::string& s : secrets.values()) {
        const bool anywhere = s.size() >= SECRET_ANYWHERE_BYTES;
        const bool word_front = is_word_byte(static_cast<unsigned char>(s.front()));
        const bool word_back = is_word_byte(static_cast<unsigned char>(s.back()));
        const size_t first = spans.size();
        for (size_t at = text.find(s); at != std::string_view::npos; at = text.find(s, at + 1)) {
            const size_t end = at + s.size();
            if (!anywhere) {
                if (word_front && at > 0 && is_word_byte(static_cast<unsigned char>(text[at - 1]))) continue;
                if (word_back && end < text.size() && is_word_byte(static_cast<unsigned char>(text[end])))
                    continue;
            }
            // Overlapping occurrences of one secret make one span, so a text
            // of repeats costs no more spans than it has disjoint pieces.
            if (spans.size() > first && at <= spans.back().end)
                spans.back().end = end;
            else
                spans.push_back({at, end});
        }
    }
    std::sort(spans.begin(), spans.end(),
              [](const SecretSpan& a, const SecretSpan& b) { return a.begin < b.begin; });
    std::vector<SecretSpan> joined;
    for (const SecretSpan& span : spans) {
        if (!joined.empty() && span.begin <= joined.back().end)
            joined.back().end = std::max(joined.back().end, span.end);
        else
            joined.push_back(span);
    }
    return joined;
}

std::string mask_spans(std::string_view text, const std::vector<SecretSpan>& spans) {
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    for (const SecretSpan& span : spans) {
        out.append(text.substr(at, span.begin - at));
        out += "***";
        at = span.end;
    }
    out.append(text.substr(at));
    return out;
}

std::string mask_secrets(std::string_view text, const Secrets& secrets) {
    if (secrets.empty()) return std::string(text);
    return mask_spans(text, secret_spans(text, secrets));
}

}  // namespace wendlow
