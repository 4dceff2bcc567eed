#include "translate/google.hpp"

#include <nlohmann/json.hpp>

#include "text.hpp"
#include "translate/json_reply.hpp"

namespace wendlow::translate {

using nlohmann::json;

Result<std::string> google_translate(HttpClient& client, std::string_view source, std::string_view target,
                                     std::string_view text) {
    return google_translate_at(client, GOOGLE_BASE_URL, source, target, text);
}

Result<std::string> google_translate_at(HttpClient& client, std::string_view base, std::string_view source,
                                        std::string_view target, std::string_view text) {
    const QueryParams query = {
        {"client", "gtx"}, {"sl", std::string(source)}, {"tl", std::string(target)},
        {"dt", "t"},       {"q", std::string(text)},
    };
    auto reply = client.get(std::string(base) + "/translate_a/single", query);
    if (!reply) return fail(std::move(reply.error()).context(GOOGLE_NO_REPLY));
    auto body = reply->text();
    if (!body) return fail(std::move(body.error()).context("reading Google response"));
    return read_google_reply(*body);
}

Result<std::string> read_google_reply(std::string_view body) {
    if (!is_valid_utf8(body))
        return fail(Error::msg("reply body is not valid UTF-8").context("reading Google response"));
    auto doc = parse_json(body);
    if (!doc) return fail(std::move(doc.error()).context("parsing Google JSON"));
    if (!doc->is_array() || doc->empty() || !(*doc)[0].is_array())
        return fail("unexpected Google response shape");
    std::string out;
    for (const json& segment : (*doc)[0]) {
        if (segment.is_array() && !segment.empty() && segment[0].is_string())
            out += segment[0].get_ref<const std::string&>();
    }
    return out;
}

}  // namespace wendlow::translate
