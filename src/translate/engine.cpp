#include "translate/engine.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "text.hpp"
#include "translate/chunking.hpp"
#include "translate/google.hpp"
#include "translate/http.hpp"
#include "translate/json_reply.hpp"
#include "translate/languages.hpp"
#include "translate/mymemory.hpp"

namespace wendlow::translate {

using nlohmann::json;

namespace {

// Pretty layout, two-blank indentation, no final newline; invalid UTF-8 in a
// value is written as U+FFFD rather than failing.
std::string pretty_json(const json& doc) {
    return doc.dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace

Endpoints Endpoints::defaults() {
    return Endpoints{GOOGLE_BASE_URL, std::string(MYMEMORY_BASE)};
}

Result<TranslationOutcome> translate(const config::Config& cfg, std::string_view text) {
    return translate_at(cfg, text, Endpoints::defaults());
}

Result<TranslationOutcome> translate_at(const config::Config& cfg, std::string_view text,
                                        const Endpoints& endpoints) {
    const std::string t(trim(text));
    if (t.empty()) return TranslationOutcome{};
    const std::string& provider = cfg.provider;
    if (provider == "ai") {
        if (is_blank(cfg.ai_key)) {
            auto fallback = mymemory_translate(cfg, t, endpoints.mymemory);
            if (!fallback) return fail(std::move(fallback.error()).context(AI_FALLBACK_WARNING));
            return TranslationOutcome{std::move(*fallback), AI_FALLBACK_WARNING};
        }
        TRY(std::string out, ai_translate(cfg, t));
        return TranslationOutcome{std::move(out), std::nullopt};
    }
    if (provider == "libre") {
        TRY(std::string out, libre_translate(cfg, t));
        return TranslationOutcome{std::move(out), std::nullopt};
    }
    if (provider == "google") {
        // The client comes first, so a bad proxy fails before anything else.
        TRY(HttpClient client, build_agent(cfg.proxy_url));
        const LangPair pair = resolve_langs(cfg, t);
        TRY(std::string out, translate_chunked(t, GOOGLE_CHUNK_BYTES, [&](const std::string& chunk) {
                return google_translate_at(client, endpoints.google, pair.source, pair.target, chunk);
            }));
        return TranslationOutcome{std::move(out), std::nullopt};
    }
    if (provider == "mymemory") {
        TRY(std::string out, mymemory_translate(cfg, t, endpoints.mymemory));
        return TranslationOutcome{std::move(out), std::nullopt};
    }
    return fail(fmt::format("unknown provider '{}'", provider));
}

Result<std::string> ai_translate(const config::Config& cfg, std::string_view text) {
    const LangPair pair = resolve_langs(cfg, text);
    const std::string prompt =
        fmt::format(AI_SYSTEM_PROMPT, lang_display_name(pair.source), lang_display_name(pair.target));
    const std::string url = fmt::format("{}/chat/completions", strip_trailing_slashes(cfg.ai_base_url));
    const std::string body = ai_request_body(cfg.ai_model, prompt, text);
    const Headers headers = {
        {"Authorization", fmt::format("Bearer {}", trim(cfg.ai_key))},
        {"Content-Type", "application/json"},
    };
    TRY(HttpClient client, build_agent(cfg.proxy_url));
    TRY_STATUS(check_service_url("ai_base_url", cfg.ai_base_url));
    auto reply = client.post(url, headers, body);
    if (!reply)
        return fail(
            std::move(reply.error()).context(fmt::format("AI request to {} failed", redact_url(url))));
    auto bytes = reply->bytes();
    if (!bytes) return fail(std::move(bytes.error()).context("reading AI response"));
    return read_ai_reply(*bytes);
}

Result<std::string> libre_translate(const config::Config& cfg, std::string_view text) {
    const std::string url = fmt::format("{}/translate", strip_trailing_slashes(cfg.libre_url));
    const LangPair pair = resolve_langs(cfg, text);
    const std::string body = libre_request_body(cfg.libre_key, text, pair.source, pair.target);
    TRY(HttpClient client, build_agent(cfg.proxy_url));
    TRY_STATUS(check_service_url("libre_url", cfg.libre_url));
    auto reply = client.post_json(url, {}, body);
    if (!reply) return fail(std::move(reply.error()).context("LibreTranslate request failed"));
    auto bytes = reply->bytes();
    if (!bytes) return fail(std::move(bytes.error()).context("reading LibreTranslate response"));
    return read_libre_reply(*bytes);
}

std::string lang_display_name(std::string_view code) {
    struct Name {
        std::string_view subtag;
        const char* name;
    };
    static constexpr Name NAMES[] = {
        {"auto", "the source language"},
        {"zh", "Chinese (Simplified)"},
        {"en", "English"},
        {"ja", "Japanese"},
        {"ko", "Korean"},
        {"fr", "French"},
        {"de", "German"},
        {"es", "Spanish"},
        {"ru", "Russian"},
    };
    const std::string_view subtag = primary_subtag(code);
    for (const auto& n : NAMES)
        if (n.subtag == subtag) return n.name;
    return std::string(subtag);
}

std::string_view strip_trailing_slashes(std::string_view base) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return base;
}

std::string ai_request_body(std::string_view model, std::string_view system_prompt, std::string_view text) {
    json body = json::object();
    body["messages"] = json::array({
        json{{"content", system_prompt}, {"role", "system"}},
        json{{"content", text}, {"role", "user"}},
    });
    body["model"] = model;
    body["stream"] = false;
    body["temperature"] = AI_TEMPERATURE;
    return pretty_json(body);
}

std::string libre_request_body(std::string_view key, std::string_view text, std::string_view source,
                               std::string_view target) {
    json body = json::object();
    if (!key.empty()) body["api_key"] = key;
    body["format"] = "text";
    body["q"] = text;
    body["source"] = primary_subtag(source);
    body["target"] = primary_subtag(target);
    return pretty_json(body);
}

Result<std::string> read_ai_reply(std::string_view body) {
    auto doc = parse_json(body);
    if (!doc) return fail(std::move(doc.error()).context("reading AI response"));
    if (const json* content = find_pointer(*doc, "/choices/0/message/content");
        content && content->is_string())
        return std::string(trim(content->get_ref<const std::string&>()));
    if (const json* message = find_pointer(*doc, "/error/message"); message && message->is_string())
        return fail(fmt::format("AI provider error: {}", message->get_ref<const std::string&>()));
    return fail(fmt::format("unexpected AI response: {}", compact_json(*doc)));
}

Result<std::string> read_libre_reply(std::string_view body) {
    auto doc = parse_json(body);
    if (!doc) return fail(std::move(doc.error()).context("reading LibreTranslate response"));
    if (doc->is_object()) {
        auto it = doc->find("translatedText");
        if (it != doc->end() && it->is_string()) return it->get<std::string>();
    }
    return fail(fmt::format("LibreTranslate error: {}", compact_json(*doc)));
}

}  // namespace wendlow::translate
