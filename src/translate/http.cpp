#include "translate/http.hpp"
#include "translate/json_reply.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "text.hpp"

namespace wendlow::translate {

namespace {

// The libcurl functions the client calls, resolved from libcurl.so.4 on first
// use so that commands without network traffic never load it.
struct CurlApi {
    CURLcode (*global_init)(long);
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    void (*easy_cleanup)(CURL*);
    const char* (*easy_strerror)(CURLcode);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
    CURLU* (*url)();
    CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
    CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int);
    void (*url_cleanup)(CURLU*);
    const char* (*url_strerror)(CURLUcode);
    void (*free)(void*);
};

template <class F>
bool resolve(void* lib, const char* name, F& slot, std::string& missing) {
    void* sym = dlsym(lib, name);
    if (!sym) {
        if (missing.empty()) missing = name;
        return false;
    }
    slot = reinterpret_cast<F>(sym);
    return true;
}

struct CurlLoad {
    CurlApi api{};
    std::string error;  // empty when loaded
};

const CurlLoad& load_curl() {
    static const CurlLoad loaded = [] {
        CurlLoad l;
        void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            const char* why = dlerror();
            l.error = why ? why : "dlopen failed";
            return l;
        }
        std::string missing;
        CurlApi& a = l.api;
        bool ok = resolve(lib, "curl_global_init", a.global_init, missing);
        ok &= resolve(lib, "curl_easy_init", a.easy_init, missing);
        ok &= resolve(lib, "curl_easy_setopt", a.easy_setopt, missing);
        ok &= resolve(lib, "curl_easy_perform", a.easy_perform, missing);
        ok &= resolve(lib, "curl_easy_getinfo", a.easy_getinfo, missing);
        ok &= resolve(lib, "curl_easy_cleanup", a.easy_cleanup, missing);
        ok &= resolve(lib, "curl_easy_strerror", a.easy_strerror, missing);
        ok &= resolve(lib, "curl_slist_append", a.slist_append, missing);
        ok &= resolve(lib, "curl_slist_free_all", a.slist_free_all, missing);
        ok &= resolve(lib, "curl_url", a.url, missing);
        ok &= resolve(lib, "curl_url_set", a.url_set, missing);
        ok &= resolve(lib, "curl_url_get", a.url_get, missing);
        ok &= resolve(lib, "curl_url_cleanup", a.url_cleanup, missing);
        ok &= resolve(lib, "curl_url_strerror", a.url_strerror, missing);
        ok &= resolve(lib, "curl_free", a.free, missing);
        if (!ok) {
            l.error = "symbol " + missing + " not found";
            return l;
        }
        // Runs once, before any handle exists, under the static's own lock.
        const CURLcode rc = a.global_init(CURL_GLOBAL_DEFAULT);
        if (rc != CURLE_OK) l.error = a.easy_strerror(rc);
        return l;
    }();
    return loaded;
}

Result<const CurlApi*> curl_api() {
    const CurlLoad& l = load_curl();
    if (!l.error.empty()) return fail("loading libcurl: " + l.error);
    return &l.api;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

constexpr std::string_view PROXY_SCHEMES[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};

// Checks a proxy URL with curl's parser; the error says why it was refused.
Status check_proxy_url(const CurlApi& api, const std::string& url) {
    CURLU* h = api.url();
    if (!h) return fail("out of memory");
    // Schemes unknown to curl's URL table (socks5 …) are allowed here and
    // checked against our own list; a URL without scheme is http, as for curl.
    CURLUcode rc =
        api.url_set(h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_DEFAULT_SCHEME);
    Status result;
    if (rc != CURLUE_OK) {
        result = fail(api.url_strerror(rc));
    } else {
        char* scheme = nullptr;
        char* host = nullptr;
        if (api.url_get(h, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme) {
            result = fail("no scheme");
        } else if (std::none_of(std::begin(PROXY_SCHEMES), std::end(PROXY_SCHEMES),
                                [&](std::string_view s) { return ascii_iequal(s, scheme); })) {
            result = fail(std::string("unsupported proxy scheme ") + scheme);
        } else if (api.url_get(h, CURLUPART_HOST, &host, 0) != CURLUE_OK || !host || !*host) {
            result = fail("no host");
        }
        if (scheme) api.free(scheme);
        if (host) api.free(host);
    }
    api.url_cleanup(h);
    return result;
}

std::string curl_message(const CurlApi& api, CURLcode rc, const char* errbuf) {
    if (errbuf && *errbuf) {
        std::string m = errbuf;
        while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.pop_back();
        return m;
    }
    return api.easy_strerror(rc);
}

}  // namespace

Status check_service_url(std::string_view setting, std::string_view url) {
    TRY(const CurlApi* api, curl_api());
    CURLU* h = api->url();
    if (!h) return fail("out of memory");
    // Read as the request will read it: a URL without a scheme gets the one
    // libcurl guesses from its host ("ftp.example.org" is ftp).
    const std::string text(url);
    bool web = true;
    if (api->url_set(h, CURLUPART_URL, text.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) ==
        CURLUE_OK) {
        char* scheme = nullptr;
        web = api->url_get(h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme &&
              (ascii_iequal(scheme, "http") || ascii_iequal(scheme, "https"));
        if (scheme) api->free(scheme);
    }
    // A URL that libcurl cannot read is left to the request, which fails on
    // it before connecting anywhere.
    api->url_cleanup(h);
    if (!web)
        return fail(
            fmt::format("invalid {} '{}' (use an http:// or https:// URL)", setting, redact_url(url)));
    return {};
}

bool is_usable_proxy_url(std::string_view url) {
    auto api = curl_api();
    if (!api) return false;
    return check_proxy_url(**api, std::string(url)).has_value();
}

std::string percent_encode(std::string_view bytes) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '!' || c == '(' || c == ')' || c == '*' || c == '-' || c == '.' || c == '_' ||
                          c == '~';
        if (keep) {
            out += ch;
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0x0F];
        }
    }
    return out;
}

std::string append_query(std::string_view url, const QueryParams& query) {
    std::string out(url);
    if (query.empty()) return out;
    char sep = url.find('?') == std::string_view::npos ? '?' : '&';
    for (const auto& [key, value] : query) {
        out += sep;
        out += percent_encode(key);
        out += '=';
        out += percent_encode(value);
        sep = '&';
    }
    return out;
}

Result<ClientSettings> agent_settings(std::string_view proxy_url, Timeouts timeouts) {
    TRY(const CurlApi* api, curl_api());
    ClientSettings s;
    s.request_timeout = timeouts.request;
    s.connect_timeout = timeouts.connect;
    const std::string p(trim(proxy_url));
    if (!p.empty()) {
        if (auto ok = check_proxy_url(*api, p); !ok)
            return fail(std::move(ok.error())
                            .context("invalid proxy_url '" + redact_url(p) +
                                     "' (use http://host:port or socks5://host:port)"));
        s.proxy = p;  // NO_PROXY does not apply to a configured proxy
        return s;
    }
    for (const char* var :
         {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
        const char* v = std::getenv(var);
        if (!v || !*v) continue;
        if (!check_proxy_url(*api, v)) continue;  // unusable values are skipped silently
        s.proxy = v;
        const char* no = std::getenv("NO_PROXY");
        if (!no) no = std::getenv("no_proxy");
        s.no_proxy = no ? no : "";
        break;
    }
    return s;
}

Result<HttpClient> build_agent(std::string_view proxy_url) {
    return build_agent(proxy_url, Timeouts{});
}

Result<HttpClient> build_agent(std::string_view proxy_url, Timeouts timeouts) {
    TRY(ClientSettings s, agent_settings(proxy_url, timeouts));
    return HttpClient::create(std::move(s));
}

// ---- the client ------------------------------------------------------------

struct HttpClient::Handle {
    const CurlApi* api = nullptr;
    CURL* curl = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};

    // State of the exchange in progress, seen by the callbacks.
    std::size_t limit = REPLY_BODY_LIMIT;
    std::string body;
    std::string content_type;
    long head_status = 0;
    bool head_done = false;
    bool overflow = false;

    ~Handle() {
        if (curl) api->easy_cleanup(curl);
    }

    void reset_exchange() {
        body.clear();
        content_type.clear();
        head_status = 0;
        head_done = false;
        overflow = false;
        errbuf[0] = '\0';
    }

    static size_t on_body(char* data, size_t size, size_t count, void* user) {
        auto* h = static_cast<Handle*>(user);
        const size_t n = size * count;
        h->head_done = true;
        if (n > h->limit - h->body.size()) {
            h->overflow = true;
            return 0;  // CURL_WRITEFUNC_ERROR: stops the transfer
        }
        h->body.append(data, n);
        return n;
    }

    // Called once per header line of the reply (CONNECT replies suppressed).
    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        auto* h = static_cast<Handle*>(user);
        const size_t n = size * count;
        std::string_view line(data, n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.starts_with("HTTP/")) {
            // A new status line: an interim (1xx) block may come before the real one.
            h->content_type.clear();
            h->head_status = 0;
            const auto sp = line.find(' ');
            if (sp != std::string_view::npos) {
                long code = 0;
                for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
                    code = code * 10 + (line[i] - '0');
                h->head_status = code;
            }
        } else if (line.empty()) {
            if (h->head_status >= 200) h->head_done = true;
        } else {
            const auto colon = line.find(':');
            if (colon != std::string_view::npos && ascii_iequal(line.substr(0, colon), "content-type"))
                h->content_type = std::string(trim(line.substr(colon + 1)));
        }
        return n;
    }
};

HttpClient::HttpClient(ClientSettings settings, std::unique_ptr<Handle> handle)
    : settings_(std::move(settings)), handle_(std::move(handle)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> HttpClient::create(ClientSettings settings) {
    TRY(const CurlApi* api, curl_api());
    auto h = std::make_unique<Handle>();
    h->api = api;
    h->curl = api->easy_init();
    if (!h->curl) return fail("cannot create a libcurl handle");
    h->limit = settings.body_limit;
    CURL* c = h->curl;
    api->easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    api->easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    api->easy_setopt(c, CURLOPT_ERRORBUFFER, h->errbuf);
    api->easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.request_timeout.count()));
    api->easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    // An explicit proxy ("" = none) and exclusion list keep curl from reading
    // the environment itself: the choice was made by agent_settings.
    api->easy_setopt(c, CURLOPT_PROXY, settings.proxy.c_str());
    api->easy_setopt(c, CURLOPT_NOPROXY, settings.no_proxy.c_str());
    // Only http and https are ever spoken, for a request and for any
    // redirect (none is followed): a service URL of another scheme (file,
    // dict, gopher, mqtt …) is refused before anything is read or sent.
    // libcurl before 7.85 knows only the bitmask options.
    if (api->easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK ||
        api->easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") != CURLE_OK) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        const long web = CURLPROTO_HTTP | CURLPROTO_HTTPS;
        if (api->easy_setopt(c, CURLOPT_PROTOCOLS, web) != CURLE_OK ||
            api->easy_setopt(c, CURLOPT_REDIR_PROTOCOLS, web) != CURLE_OK)
            return fail("cannot restrict libcurl to http and https");
#pragma GCC diagnostic pop
    }
    api->easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    api->easy_setopt(c, CURLOPT_WRITEFUNCTION, &Handle::on_body);
    api->easy_setopt(c, CURLOPT_WRITEDATA, h.get());
    api->easy_setopt(c, CURLOPT_HEADERFUNCTION, &Handle::on_header);
    api->easy_setopt(c, CURLOPT_HEADERDATA, h.get());
    return HttpClient(std::move(settings), std::move(h));
}

Result<Reply> HttpClient::perform(const std::string& url, const Headers& headers,
                                  std::optional<std::string_view> body) {
    if (!handle_) return fail("HTTP client was moved from");
    Handle& h = *handle_;
    const CurlApi& api = *h.api;
    CURL* c = h.curl;
    h.reset_exchange();

    curl_slist* list = nullptr;
    bool has_content_type = false;
    for (const Header& hd : headers) {
        has_content_type |= ascii_iequal(hd.name, "content-type");
        const std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
        list = api.slist_append(list, line.c_str());
    }
    if (body) {
        // No form content type of curl's own, and no 100-continue round trip.
        if (!has_content_type) list = api.slist_append(list, "Content-Type:");
        list = api.slist_append(list, "Expect:");
    }

    api.easy_setopt(c, CURLOPT_URL, url.c_str());
    if (body) {
        api.easy_setopt(c, CURLOPT_POST, 1L);
        api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        // Never a null pointer: curl would then read the body from stdin.
        api.easy_setopt(c, CURLOPT_POSTFIELDS, body->empty() ? "" : body->data());
    } else {
        api.easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    api.easy_setopt(c, CURLOPT_HTTPHEADER, list);
    const CURLcode rc = api.easy_perform(c);
    api.easy_setopt(c, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    if (body) api.easy_setopt(c, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
    api.slist_free_all(list);

    if (rc != CURLE_OK && !h.head_done) return fail(curl_message(api, rc, h.errbuf));

    Reply reply;
    long status = 0;
    api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    reply.status = status ? status : h.head_status;
    reply.content_type = std::move(h.content_type);
    reply.body = std::move(h.body);
    if (h.overflow)
        reply.read_error = Error::msg("reply body exceeds " + std::to_string(h.limit) + " bytes");
    else if (rc != CURLE_OK)
        reply.read_error = Error::msg(curl_message(api, rc, h.errbuf));
    return reply;
}

Result<Reply> HttpClient::get(std::string_view url, const QueryParams& query, const Headers& headers) {
    return perform(append_query(url, query), headers, std::nullopt);
}

Result<Reply> HttpClient::post(std::string_view url, const Headers& headers, std::string_view body) {
    return perform(std::string(url), headers, body);
}

Result<Reply> HttpClient::post_json(std::string_view url, const Headers& headers, std::string_view body) {
    for (const Header& hd : headers)
        if (ascii_iequal(hd.name, "content-type")) return post(url, headers, body);
    Headers with = headers;
    with.push_back({"Content-Type", "application/json; charset=utf-8"});
    return post(url, with, body);
}

// ---- reading replies ---------------------------------------------------------

Result<std::string> Reply::bytes() const {
    if (read_error) return fail(*read_error);
    return body;
}

Result<std::string> Reply::text() const {
    if (read_error) return fail(*read_error);
    if (!is_valid_utf8(body)) return fail("reply body is not valid UTF-8");
    return body;
}

Result<nlohmann::json> Reply::json() const {
    if (read_error) return fail(*read_error);
    return parse_json(body);
}

}  // namespace wendlow::translate
