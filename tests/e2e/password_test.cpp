// `wendlow text` as a whole process: a message that shows a URL from the
// configuration (or a proxy URL from the environment) shows it without the
// password of its user-info, while the requests still carry the credentials.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config.hpp"
#include "support/fake_services.hpp"
#include "support/http_server.hpp"
#include "support/run.hpp"
#include "support/tcp_server.hpp"

namespace wendlow::test {
namespace {

constexpr const char* PROXY_VARS[] = {"ALL_PROXY",  "all_proxy",  "HTTPS_PROXY", "https_proxy",
                                      "HTTP_PROXY", "http_proxy", "NO_PROXY",    "no_proxy"};

// A run of `wendlow text Hello` with `cfg`; the user's own proxy variables
// are replaced by `env`.
RunResult run_text(const config::Config& cfg, std::map<std::string, std::string> env = {},
                   std::vector<std::string> wrapper = {}) {
    TempDir home;
    write_file(home / ".config/wendlow/config.toml", cfg.serialize());
    RunOptions opts;
    for (const char* name : PROXY_VARS) opts.env[name] = std::nullopt;
    for (auto& [name, value] : env) opts.env[name] = value;
    opts.wrapper = std::move(wrapper);
    return run_wendlow(home, {"text", "Hello"}, opts);
}

config::Config ai_config() {
    config::Config cfg;
    cfg.provider = "ai";
    cfg.source_lang = "en";
    cfg.target_lang = "de";
    cfg.ai_key = "sk-Key4secret";
    return cfg;
}

struct Row {
    const char* name;
    std::string proxy_url;
    std::string ai_base_url;
    std::map<std::string, std::string> env;
    // The first line of the report, exactly.
    std::string shown;
    // Texts that must appear nowhere: the password in its written and its
    // decoded forms, and pieces of it that a cut in the wrong place would leave.
    std::vector<std::string> secrets;
    // Runs wendlow in a network namespace of its own (only a loopback that is
    // down): a name lookup fails there without a packet leaving the machine.
    bool own_network = false;
};

TEST(Passwords, NoMessageShowsThePasswordOfAConfiguredUrl) {
    ClosedPort closed;
    const std::string refused = "127.0.0.1:" + std::to_string(closed.port());
    const std::string invalid_proxy = "' (use http://host:port or socks5://host:port)";
    const Row rows[] = {
        {"proxy with an unsupported scheme",
         "ftp://user:Sc1secret@proxy.example:21",
         "",
         {},
         "Error: invalid proxy_url 'ftp://user:***@proxy.example:21" + invalid_proxy,
         {"Sc1secret"}},
        {"proxy with a bad port",
         "http://user:Pt2secret@proxy.example:99999",
         "",
         {},
         "Error: invalid proxy_url 'http://user:***@proxy.example:99999" + invalid_proxy,
         {"Pt2secret"}},
        {"proxy with a blank inside the password",
         "  http://user:Bl3 secret@proxy.example:8080 ",
         "",
         {},
         "Error: invalid proxy_url 'http://user:***@proxy.example:8080" + invalid_proxy,
         {"Bl3", "secret@"}},
        {"proxy with a slash inside the password",
         "http://user:Sl4/secret@proxy.example:8080",
         "",
         {},
         "Error: invalid proxy_url 'http://user:***@proxy.example:8080" + invalid_proxy,
         {"Sl4", "/secret"}},
        {"proxy without a scheme",
         "user:Ns5secret@proxy.example:99999",
         "",
         {},
         "Error: invalid proxy_url 'user:***@proxy.example:99999" + invalid_proxy,
         {"Ns5secret"}},
        {"proxy with a percent-encoded password",
         "http://user:P%40ct6secret@proxy.example:99999",
         "",
         {},
         "Error: invalid proxy_url 'http://user:***@proxy.example:99999" + invalid_proxy,
         {"P%40ct6secret", "P@ct6secret", "ct6secret"}},
        {"proxy with a user and no password",
         "http://justuser@proxy.example:99999",
         "",
         {},
         "Error: invalid proxy_url 'http://justuser@proxy.example:99999" + invalid_proxy,
         {}},
        {"AI service refusing the connection",
         "",
         "http://user:Rf7secret@" + refused + "/v1/",
         {},
         "Error: AI request to http://user:***@" + refused + "/v1/chat/completions failed",
         {"Rf7secret"}},
        {"AI service on an unknown host",
         "",
         "http://user:Uh8secret@translator.invalid/v1",
         {},
         "Error: AI request to http://user:***@translator.invalid/v1/chat/completions failed",
         {"Uh8secret"},
         true},
        {"AI service URL without user-info",
         "",
         "http://" + refused + "/v1",
         {},
         "Error: AI request to http://" + refused + "/v1/chat/completions failed",
         {}},
        {"environment proxies: one skipped, one refusing",
         "",
         "http://" + refused + "/v1",
         {{"ALL_PROXY", "ftp://user:Ev9secret@proxy.example:21"},
          {"HTTPS_PROXY", "http://user:Ev0secret@" + refused}},
         "Error: AI request to http://" + refused + "/v1/chat/completions failed",
         {"Ev9secret", "Ev0secret"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        config::Config cfg = ai_config();
        cfg.proxy_url = row.proxy_url;
        if (!row.ai_base_url.empty()) cfg.ai_base_url = row.ai_base_url;
        std::vector<std::string> wrapper;
        if (row.own_network) wrapper = {"unshare", "--map-root-user", "--net"};
        const RunResult r = run_text(cfg, row.env, wrapper);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), row.shown) << r.err;
        if (row.own_network) {
            EXPECT_NE(r.err.find("Could not resolve host: translator.invalid"), std::string::npos) << r.err;
        }
        std::vector<std::string> secrets = row.secrets;
        secrets.push_back("Key4secret");
        for (const std::string& secret : secrets) {
            EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
            EXPECT_EQ(r.err.find(secret), std::string::npos) << secret << " in\n" << r.err;
        }
    }
}

// The control: the credentials that the messages hide still go out with the
// requests, to a proxy and to a service.
TEST(Passwords, RequestsStillCarryTheCredentials) {
    HttpServer server;
    server.set_handler(chat_completion_handler());
    HttpProxy proxy;
    const std::string proxy_at = "@127.0.0.1:" + std::to_string(proxy.port());
    struct Case {
        std::string proxy_url;
        std::string expected;  // base64 of the decoded "user:password"
    };
    const Case cases[] = {
        {"http://user:Ctl9pass" + proxy_at, "Basic dXNlcjpDdGw5cGFzcw=="},  // user:Ctl9pass
        {"http://user:p%40Ctl8" + proxy_at, "Basic dXNlcjpwQEN0bDg="},      // user:p@Ctl8
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.proxy_url);
        config::Config cfg = ai_config();
        cfg.ai_base_url = server.base_url() + "/v1";
        cfg.proxy_url = c.proxy_url;
        const RunResult r = run_text(cfg);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "T(Hello)\n");
        ASSERT_FALSE(proxy.proxy_authorizations().empty());
        EXPECT_EQ(proxy.proxy_authorizations().back(), c.expected);
    }
    EXPECT_EQ(server.request_count(), 2u);

    HttpServer libre;
    libre.set_handler(libre_handler());
    config::Config cfg = ai_config();
    cfg.provider = "libre";
    cfg.libre_url = "http://libre:Lb7pass@127.0.0.1:" + std::to_string(libre.port());
    const RunResult r = run_text(cfg);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "en>de:Hello\n");
    ASSERT_EQ(libre.request_count(), 1u);
    EXPECT_EQ(libre.requests()[0].header("Authorization"), "Basic bGlicmU6TGI3cGFzcw==");  // libre:Lb7pass
}

}  // namespace
}  // namespace wendlow::test
