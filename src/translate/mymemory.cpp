/*
 * Translates through MyMemory. `mymemory_translate` builds one client from `proxy_url`, resolves
 * the pair into "source|target", and passes `translate_chunked` a callback that sends each chunk
 * as one GET of base + "/get" with `q` and `langpair`. Each reply is parsed as JSON and judged by
 * `mymemory_read_reply`, which accepts only a responseStatus of 200 with a non-empty
 * translatedText. In every other case it fails with the status and responseDetails. The status is
 * read whether it comes as a number or as a numeric string.
 */
#include "translate/mymemory.hpp"

#include <charconv>

#include "translate/chunking.hpp"
#include "translate/languages.hpp"

namespace wendlow::translate {

namespace {

// "+123", "-5", "200": an optional sign and one or more digits, within int64.
std::int64_t status_from_string(std::string_view s) {
    // The shape is checked before parsing, so "", "+", "12a" or " 7" all give 0.
    std::string_view digits = s;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) return 0;
    for (const char c : digits)
        if (c < '0' || c > '9') return 0;
    // from_chars takes a minus sign but not a plus sign.
    const std::string_view number = s.front() == '+' ? digits : s;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // A value beyond int64 makes from_chars report an error, which also gives 0, so 0 stands for
    // any unreadable status.
    if (ec != std::errc() || end != number.data() + number.size()) return 0;
    return value;
}

}  // namespace

std::int64_t mymemory_status(const nlohmann::json& doc) {
    if (!doc.is_object()) return 0;
    const auto it = doc.find("responseStatus");
    if (it == doc.end()) return 0;
    const nlohmann::json& v = *it;
    switch (v.type()) {
        case nlohmann::json::value_t::number_integer:
            return v.get<std::int64_t>();
        case nlohmann::json::value_t::number_unsigned: {
            const auto u = v.get<std::uint64_t>();
            // Values above INT64_MAX give 0 rather than wrapping to a negative status.
            return u <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(u) : 0;
        }
        case nlohmann::json::value_t::string:
            return status_from_string(v.get_ref<const std::string&>());
        default:
            return 0;  // fractions, exponents, null, booleans, arrays, objects
    }
}

Result<std::string> mymemory_read_reply(const nlohmann::json& doc) {
    const std::int64_t status = mymemory_status(doc);
    // The JSON pointer /responseData/translatedText, looked up without throwing.
    const std::string* translated = nullptr;
    if (doc.is_object()) {
        const auto data = doc.find("responseData");
        if (data != doc.end() && data->is_object()) {
            const auto text = data->find("translatedText");
            if (text != data->end() && text->is_string()) translated = &text->get_ref<const std::string&>();
        }
    }
    // A 200 with an empty or missing translatedText is still an error.
    if (status == 200 && translated && !translated->empty()) return *translated;
    std::string details = "unknown error";
    if (doc.is_object()) {
        const auto d = doc.find("responseDetails");
        if (d != doc.end() && d->is_string()) details = d->get<std::string>();
    }
    // With no readable status and no responseDetails this reads "MyMemory error (0): unknown
    // error".
    return fail("MyMemory error (" + std::to_string(status) + "): " + details);
}

Result<std::string> mymemory_request(HttpClient& client, std::string_view langpair, std::string_view text) {
    return mymemory_request(client, langpair, text, MYMEMORY_BASE);
}

Result<std::string> mymemory_request(HttpClient& client, std::string_view langpair, std::string_view text,
                                     std::string_view base) {
    const std::string url = std::string(base) + "/get";
    auto reply = client.get(url, {{"q", std::string(text)}, {"langpair", std::string(langpair)}});
    // Only transport failures end here; a reply with any HTTP status goes on to be parsed and
    // judged by its own responseStatus.
    if (!reply) return fail(std::move(reply.error()).context("MyMemory request failed (check network)"));
    auto doc = reply->json();
    if (!doc) return fail(std::move(doc.error()).context("reading MyMemory response"));
    return mymemory_read_reply(*doc);
}

Result<std::string> mymemory_translate(const config::Config& config, std::string_view text) {
    return mymemory_translate(config, text, MYMEMORY_BASE);
}

Result<std::string> mymemory_translate(const config::Config& config, std::string_view text,
                                       std::string_view base, Timeouts timeouts) {
    // The client is built before anything else, so an invalid `proxy_url` fails before any request
    // is sent. All chunks share this client and its reused connections.
    TRY(HttpClient client, build_agent(config.proxy_url, timeouts));
    const LangPair pair = resolve_langs(config, text);
    const std::string langpair = pair.source + "|" + pair.target;
    // The pair is resolved once from the whole text, so every chunk uses the same langpair even
    // when detection on that chunk alone would differ.
    return translate_chunked(text, MYMEMORY_CHUNK_BYTES, [&](const std::string& chunk) {
        return mymemory_request(client, langpair, chunk, base);
    });
}

}  // namespace wendlow::translate
