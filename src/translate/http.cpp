#include "translate/http.hpp"

namespace wendlow::translate {

struct HttpClient::Handle {};

HttpClient::HttpClient(ClientSettings settings, std::unique_ptr<Handle> handle)
    : settings_(std::move(settings)), handle_(std::move(handle)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> HttpClient::create(ClientSettings settings) {
    return HttpClient(std::move(settings), std::make_unique<Handle>());
}

Result<Reply> HttpClient::perform(std::string_view, const std::string&, const Headers&,
                                  std::optional<std::string_view>) {
    return fail("HTTP client not built yet");
}

Result<Reply> HttpClient::get(std::string_view url, const QueryParams& query, const Headers& headers) {
    return perform("GET", append_query(url, query), headers, std::nullopt);
}
Result<Reply> HttpClient::post(std::string_view url, const Headers& headers, std::string_view body) {
    return perform("POST", std::string(url), headers, body);
}
Result<Reply> HttpClient::post_json(std::string_view url, const Headers& headers, std::string_view body) {
    return post(url, headers, body);
}

Result<std::string> Reply::bytes() const {
    if (read_error) return fail(*read_error);
    return body;
}
Result<std::string> Reply::text() const { return bytes(); }
Result<nlohmann::json> Reply::json() const { return fail("not built yet"); }

Result<ClientSettings> agent_settings(std::string_view, Timeouts timeouts) {
    ClientSettings s;
    s.request_timeout = timeouts.request;
    s.connect_timeout = timeouts.connect;
    return s;
}
Result<HttpClient> build_agent(std::string_view proxy_url) { return build_agent(proxy_url, Timeouts{}); }
Result<HttpClient> build_agent(std::string_view proxy_url, Timeouts timeouts) {
    TRY(ClientSettings s, agent_settings(proxy_url, timeouts));
    return HttpClient::create(std::move(s));
}
bool is_usable_proxy_url(std::string_view) { return false; }
std::string percent_encode(std::string_view bytes) { return std::string(bytes); }
std::string append_query(std::string_view url, const QueryParams&) { return std::string(url); }

}  // namespace wendlow::translate
