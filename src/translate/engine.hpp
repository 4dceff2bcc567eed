// The translation engine: `translate` picks the provider named by the
// configuration, and the chat-completion and LibreTranslate providers with
// their request bodies and reply readers live here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config.hpp"
#include "error.hpp"

namespace wendlow::translate {

inline constexpr double AI_TEMPERATURE = 0.3;
inline constexpr const char* AI_FALLBACK_WARNING = "AI key is empty; used MyMemory fallback.";
inline constexpr const char* AI_SYSTEM_PROMPT =
    "You are a professional translator. Translate the user's text from {} into {}. Preserve meaning, "
    "tone, terminology and formatting. Output ONLY the translation \u2014 no quotes, no explanations, "
    "no notes, no romanization.";

// What one translation yields: the text and, only for the keyless `ai`
// fallback, a warning for the user.
struct TranslationOutcome {
    std::string text;
    std::optional<std::string> warning;

    bool operator==(const TranslationOutcome&) const = default;
};

// Where the fixed-host services are reached. The defaults are the public
// services; tests point them at local servers.
struct Endpoints {
    std::string google;    // base of translate_a/single
    std::string mymemory;  // base of get

    static Endpoints defaults();
};

// Translates `text` with the provider of `cfg`. A blank text gives an empty
// outcome without looking at the provider or sending anything.
Result<TranslationOutcome> translate(const config::Config& cfg, std::string_view text);

// `translate` with the fixed-host services at `endpoints`.
Result<TranslationOutcome> translate_at(const config::Config& cfg, std::string_view text,
                                        const Endpoints& endpoints);

// The English name of a code's primary subtag; an unknown subtag names itself.
std::string lang_display_name(std::string_view code);

// The chat-completion request of the trimmed `text`: one POST, the reply's
// message content trimmed. A request that fails names its URL, the password
// masked (`redact_url`). An `ai_base_url` of a scheme other than http or
// https fails before anything is sent (`check_service_url`).
Result<std::string> ai_translate(const config::Config& cfg, std::string_view text);

// The LibreTranslate request of the trimmed `text`: one POST, the reply's
// `translatedText` as received. A `libre_url` of a scheme other than http or
// https fails before anything is sent.
Result<std::string> libre_translate(const config::Config& cfg, std::string_view text);

// `base` with every trailing "/" removed.
std::string_view strip_trailing_slashes(std::string_view base);

// The chat-completion body: pretty JSON, keys in ascending order.
std::string ai_request_body(std::string_view model, std::string_view system_prompt, std::string_view text);

// The LibreTranslate body; `api_key` only when `key` is not empty.
std::string libre_request_body(std::string_view key, std::string_view text, std::string_view source,
                               std::string_view target);

// Reads a chat-completion reply body (any status): the trimmed content, or
// the provider's error message, or the whole reply in compact JSON.
Result<std::string> read_ai_reply(std::string_view body);

// Reads a LibreTranslate reply body (any status): `translatedText` untrimmed.
Result<std::string> read_libre_reply(std::string_view body);

}  // namespace wendlow::translate
