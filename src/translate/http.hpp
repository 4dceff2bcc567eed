// The HTTP client of the translation providers: one libcurl easy handle per
// client (libcurl is loaded on first use), fixed time-outs, the proxy from
// `proxy_url` or the environment, and replies of every status with their body.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

namespace wendlow::translate {

// The most of a reply body that is read: 10 MiB.
inline constexpr std::size_t REPLY_BODY_LIMIT = 10 * 1024 * 1024;
// Limit on one request, from its start to the end of its reply body.
inline constexpr std::chrono::milliseconds REQUEST_TIMEOUT{40'000};
// Limit on establishing the connection.
inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{8'000};

struct Header {
    std::string name;
    std::string value;
};
using Headers = std::vector<Header>;
// Query parameters, appended to the URL in this order.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

// A reply that arrived: its status line and head were received. Reading the
// body may still have failed (a time-out, a broken connection, a body over
// the limit); then `read_error` holds that failure and `body` what came.
struct Reply {
    long status = 0;
    std::string content_type;  // the Content-Type header, empty when absent
    std::string body;
    std::optional<Error> read_error;

    // The body bytes, or the read failure.
    Result<std::string> bytes() const;
    // The body as text: the read failure, or "reply body is not valid UTF-8".
    Result<std::string> text() const;
    // The body as one JSON document (white space around it allowed): the read
    // failure, or the JSON reader's error.
    Result<nlohmann::json> json() const;
};

// What a client is built from. `build_agent` fills it from `proxy_url` and
// the environment; tests build clients with shorter time-outs from it.
struct ClientSettings {
    std::chrono::milliseconds request_timeout = REQUEST_TIMEOUT;
    std::chrono::milliseconds connect_timeout = CONNECT_TIMEOUT;
    std::size_t body_limit = REPLY_BODY_LIMIT;
    // Every request goes through this proxy URL; empty means direct.
    std::string proxy;
    // Hosts that bypass `proxy` (curl's NO_PROXY syntax); empty means none.
    std::string no_proxy;
};

// One HTTP client: one easy handle, whose connections are reused by every
// request of the client. Not for use by two threads at once.
class HttpClient {
public:
    // A client with exactly these settings. Fails only when libcurl cannot
    // be loaded ("loading libcurl: …") or a handle cannot be made.
    static Result<HttpClient> create(ClientSettings settings);

    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

    // A GET of `url` with `query` appended ("?k=v&k=v", each key and value
    // percent-encoded) and the given headers. An error is an error of the
    // request: the name, the connection, the proxy, TLS or a time-out failed
    // before the reply's head arrived. Any status comes back as a Reply.
    Result<Reply> get(std::string_view url, const QueryParams& query = {}, const Headers& headers = {});

    // A POST of `body`, sent whole with its length, with exactly the given
    // headers (no Content-Type unless one is given). Errors as for `get`.
    Result<Reply> post(std::string_view url, const Headers& headers, std::string_view body);

    // A POST as above that adds "Content-Type: application/json; charset=utf-8"
    // when `headers` hold no Content-Type (names compared case-insensitively).
    Result<Reply> post_json(std::string_view url, const Headers& headers, std::string_view body);

    const ClientSettings& settings() const { return settings_; }

private:
    struct Handle;
    HttpClient(ClientSettings settings, std::unique_ptr<Handle> handle);
    // A GET when `body` is empty, else a POST of it.
    Result<Reply> perform(const std::string& url, const Headers& headers,
                          std::optional<std::string_view> body);

    ClientSettings settings_;
    std::unique_ptr<Handle> handle_;
};

// Time-outs of a client built by `build_agent`.
struct Timeouts {
    std::chrono::milliseconds request = REQUEST_TIMEOUT;
    std::chrono::milliseconds connect = CONNECT_TIMEOUT;
};

// The client of one translation. `proxy_url` is the setting as stored: it is
// trimmed; when non-blank it must be a proxy URL (http, https, socks4,
// socks4a, socks5, socks5h) and serves every request, else the proxy
// environment (ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY,
// http_proxy: first usable wins; NO_PROXY, else no_proxy, exempts hosts) is
// read now. Fails with "invalid proxy_url '{}' (use http://host:port or
// socks5://host:port)", the trimmed value shown with its password masked
// (`redact_url`). Sends nothing.
Result<HttpClient> build_agent(std::string_view proxy_url);
// The same with other time-outs (tests).
Result<HttpClient> build_agent(std::string_view proxy_url, Timeouts timeouts);

// The settings `build_agent` would use, without making a client.
Result<ClientSettings> agent_settings(std::string_view proxy_url, Timeouts timeouts = {});

// Succeeds when `url` is to be requested over http or https, as libcurl
// reads it; else fails with "invalid {setting} '{url}' (use an http:// or
// https:// URL)", the URL's password masked. The client refuses every other
// scheme anyway; this names the setting before anything is tried.
Status check_service_url(std::string_view setting, std::string_view url);

// True when curl's URL parser accepts `url` and its scheme is one of the
// proxy schemes above (compared case-insensitively).
bool is_usable_proxy_url(std::string_view url);

// Percent-encodes UTF-8 bytes: letters, digits and !()*-._~ stay, every other
// byte becomes %XX with upper-case hex digits.
std::string percent_encode(std::string_view bytes);

// `url` followed by "?" and the encoded pairs joined by "&" ("&" instead of
// "?" when the URL already holds a query); `url` alone when `query` is empty.
std::string append_query(std::string_view url, const QueryParams& query);

}  // namespace wendlow::translate
