// The keys and URL passwords that no message may show, and the one rule that
// masks them as "***" wherever a message leaves the program.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace wendlow {

namespace config {
struct Config;
}

// A secret of at least this many bytes is masked wherever it occurs. A
// shorter one is masked only where it stands as a whole token: where the
// byte before it and the byte after it are not word bytes (ASCII letters,
// digits, "_", or bytes of non-ASCII characters), so that a key like "k"
// does not take the k out of every word. The check applies at an edge only
// when the secret's own byte at that edge is a word byte.
inline constexpr std::size_t SECRET_ANYWHERE_BYTES = 8;

// The texts to mask, each in the forms a message may carry it.
class Secrets {
public:
    // Adds `value` trimmed, and the escaped form a JSON string gives it when
    // that differs; a blank value adds nothing.
    void add(std::string_view value);
    // Adds the password of `url`'s user-info (`url_password`), as written and
    // percent-decoded; nothing when it has none.
    void add_url_password(std::string_view url);
    void merge(const Secrets& other);

    const std::vector<std::string>& values() const { return values_; }
    bool empty() const { return values_.empty(); }

private:
    void add_one(std::string value);
    std::vector<std::string> values_;
};

// The secrets of a configuration: the non-blank `ai_key` and `libre_key`,
// and the passwords of `ai_base_url`, `libre_url` and `proxy_url`.
Secrets secrets_of(const config::Config& cfg);

// The secrets a configuration text holds, read from the text alone (for a
// file that does not parse): in every line, the value that follows
// `ai_key =` or `libre_key =` (a string's content up to its closing quote or
// the end of the line, the lines of a multi-line string that the line opens,
// or the rest of the line for a bare value that is no TOML number, date,
// boolean, array or table), and the password of every URL
// ("scheme://…" up to a quote or the end of the line).
Secrets secrets_in_config_text(std::string_view text);

// Where secrets occur in `text`: byte ranges [begin, end), sorted, with
// overlapping and touching ranges joined.
struct SecretSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
};
std::vector<SecretSpan> secret_spans(std::string_view text, const Secrets& secrets);

// `text` with each span replaced by "***".
std::string mask_spans(std::string_view text, const std::vector<SecretSpan>& spans);

// `text` with every occurrence of a secret shown as "***" (by the rule of
// SECRET_ANYWHERE_BYTES); everything else stays as it is.
std::string mask_secrets(std::string_view text, const Secrets& secrets);

}  // namespace wendlow
