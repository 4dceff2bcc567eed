// `wendlow text` as a whole process: no message shows a configured key or
// the password of a URL (from the configuration or a proxy variable), not
// even where a service echoes it or config.toml fails to parse, while the
// requests still carry the credentials; service URLs of other schemes than
// http and https are refused before any connection; the settings folder is
// made private.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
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

// A run of `wendlow text Hello` with `toml` as config.toml; the user's own
// proxy variables are replaced by `env`.
RunResult run_text_with(const std::string& toml, std::map<std::string, std::string> env = {},
                        std::vector<std::string> wrapper = {}) {
    TempDir home;
    write_file(home / ".config/wendlow/config.toml", toml);
    RunOptions opts;
    for (const char* name : PROXY_VARS) opts.env[name] = std::nullopt;
    for (auto& [name, value] : env) opts.env[name] = value;
    opts.wrapper = std::move(wrapper);
    return run_wendlow(home, {"text", "Hello"}, opts);
}

RunResult run_text(const config::Config& cfg, std::map<std::string, std::string> env = {},
                   std::vector<std::string> wrapper = {}) {
    return run_text_with(cfg.serialize(), std::move(env), std::move(wrapper));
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

// A service that echoes the key (or a URL's password) it was sent: the
// report shows "***" in its place and the service's words around it, and the
// request itself carried the real key.
TEST(Secrets, NoMessageShowsWhatAServiceEchoes) {
    HttpServer server;
    const std::string at_server = "127.0.0.1:" + std::to_string(server.port());
    auto reply = [](int status, std::string body) {
        CannedReply r;
        r.status = status;
        r.body = std::move(body);
        return r;
    };
    struct Row {
        const char* name;
        std::string provider;  // "ai" or "libre"
        std::string key;       // its ai_key or libre_key
        std::string service;   // its ai_base_url or libre_url
        CannedReply reply;
        std::string first;  // the report's first line
        std::string also;   // a further part of the report, when not empty
        std::vector<std::string> hidden;
    };
    const std::string ai_at = "http://" + at_server + "/v1";
    const std::string libre_at = "http://" + at_server;
    const Row rows[] = {
        {"AI 401 with the key in /error/message", "ai", "sk-Key4secret", ai_at,
         reply(401, R"({"error":{"message":"Incorrect API key provided: sk-Key4secret","type":"auth"}})"),
         "Error: AI provider error: Incorrect API key provided: ***", "", {"Key4secret"}},
        {"AI reply of another shape", "ai", "sk-Key4secret", ai_at,
         reply(401, R"({"detail":"bad bearer token sk-Key4secret"})"),
         R"(Error: unexpected AI response: {"detail":"bad bearer token ***"})", "", {"Key4secret"}},
        {"LibreTranslate error", "libre", "lk-Libre5secret", libre_at,
         reply(403, R"({"error":"Invalid API key lk-Libre5secret"})"),
         R"(Error: LibreTranslate error: {"error":"Invalid API key ***"})", "", {"Libre5secret"}},
        {"truncated AI reply, quoted by the JSON reader", "ai", "sk-Key4secret", ai_at,
         reply(401, R"({"error":{"message":"Incorrect API key provided: sk-Key4secret)"),
         "Error: reading AI response", "last read: '\"Incorrect API key provided: ***'", {"Key4secret"}},
        {"LibreTranslate echoing its URL's password", "libre", "", "http://libre:Pw6secret@" + at_server,
         reply(401, R"({"error":"no user libre:Pw6secret"})"),
         R"(Error: LibreTranslate error: {"error":"no user libre:***"})", "", {"Pw6secret"}},
        {"a short key is masked where it stands as a word", "ai", "k", ai_at,
         reply(401, R"({"error":{"message":"key k is not valid"}})"),
         "Error: AI provider error: key *** is not valid", "", {" k "}},
        {"control: a message without a secret", "ai", "sk-Key4secret", ai_at,
         reply(429, R"({"error":{"message":"Rate limit reached for requests"}})"),
         "Error: AI provider error: Rate limit reached for requests", "", {"Key4secret"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        config::Config cfg = ai_config();
        cfg.provider = row.provider;
        if (row.provider == "ai") {
            cfg.ai_key = row.key;
            cfg.ai_base_url = row.service;
        } else {
            cfg.libre_key = row.key;
            cfg.libre_url = row.service;
        }
        server.push_reply(row.reply);
        const size_t before = server.request_count();
        const RunResult r = run_text(cfg);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), row.first) << r.err;
        if (!row.also.empty()) {
            EXPECT_NE(r.err.find(row.also), std::string::npos) << r.err;
        }
        for (const std::string& secret : row.hidden) {
            EXPECT_EQ(r.err.find(secret), std::string::npos) << secret << " in\n" << r.err;
        }
        // The request authenticated with the real key.
        ASSERT_EQ(server.request_count(), before + 1);
        const RecordedRequest sent = server.requests().back();
        if (row.provider == "ai") {
            EXPECT_EQ(sent.header("Authorization"), "Bearer " + row.key);
        } else if (!row.key.empty()) {
            EXPECT_NE(sent.body.find("\"api_key\": \"" + row.key + "\""), std::string::npos) << sent.body;
        } else {
            EXPECT_EQ(sent.header("Authorization"), "Basic bGlicmU6UHc2c2VjcmV0");  // libre:Pw6secret
        }
    }
}

// A config.toml that does not parse: its error quotes the line without the
// keys and URL passwords the file holds, the carets under the same place.
TEST(Secrets, TomlErrorQuotesItsLineWithoutKeysOrPasswords) {
    struct Row {
        const char* name;
        std::string toml;
        std::string quoted;  // the quoted line and its carets, as the report indents them
        std::vector<std::string> hidden;
    };
    const Row rows[] = {
        {"the key's line", "ai_key = \"sk-Key4secret\" x\n",
         "    1 | ai_key = \"***\" x\n      |                ^\n", {"Key4secret"}},
        {"an unterminated key", "ai_key = \"sk-Key4secret\n", "    1 | ai_key = \"***\n      |              ^\n",
         {"Key4secret"}},
        {"a proxy URL's password", "proxy_url = \"http://u:pw@h:1\" x\n",
         "    1 | proxy_url = \"http://u:***@h:1\" x\n      |                                ^\n", {"u:pw@"}},
        {"the error on the line after the mistake", "ai_model = \"\"\"m\nai_key = \"sk-Key4secret\"\n",
         "    2 | ai_key = \"***\"\n      |                ^\n", {"Key4secret"}},
        {"control: a line without a secret", "ai_model = \"deepseek-chat\" x\n",
         "    1 | ai_model = \"deepseek-chat\" x\n      |                            ^\n", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const RunResult r = run_text_with(row.toml);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("Error: parsing ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("\nCaused by:\n    TOML parse error at line "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(row.quoted), std::string::npos) << r.err;
        for (const std::string& secret : row.hidden) {
            EXPECT_EQ(r.err.find(secret), std::string::npos) << secret << " in\n" << r.err;
        }
    }
}

// ai_base_url and libre_url are requested over http and https only: any
// other scheme fails, naming the setting, before a connection is made.
TEST(Secrets, ServiceUrlsOfOtherSchemesAreRefusedBeforeAnyConnection) {
    TempDir files;
    write_file(files / "svc/chat/completions", R"({"choices":[{"message":{"content":"FROM FILE"}}]})");
    write_file(files / "svc/translate", R"({"translatedText":"FROM FILE"})");
    const std::string file_url = "file://" + (files / "svc").string();
    TcpServer listener([](int) {});  // closes each connection at once
    const std::string at_listener = "127.0.0.1:" + std::to_string(listener.port());
    const std::string accepts = "' (use an http:// or https:// URL)";
    struct Row {
        const char* name;
        std::string provider;
        std::string url;
        std::string first;
        size_t connections;
    };
    const Row rows[] = {
        {"AI over file://", "ai", file_url, "Error: invalid ai_base_url '" + file_url + accepts, 0},
        {"AI over gopher://", "ai", "gopher://" + at_listener + "/1",
         "Error: invalid ai_base_url 'gopher://" + at_listener + "/1" + accepts, 0},
        {"AI without a scheme, which curl takes for ftp", "ai", "ftp.example.org/v1",
         "Error: invalid ai_base_url 'ftp.example.org/v1" + accepts, 0},
        {"LibreTranslate over file://", "libre", file_url, "Error: invalid libre_url '" + file_url + accepts, 0},
        {"LibreTranslate over mqtt://, with a password", "libre", "mqtt://u:Mq7secret@" + at_listener + "/topic",
         "Error: invalid libre_url 'mqtt://u:***@" + at_listener + "/topic" + accepts, 0},
        {"control: AI over http:// reaches the listener", "ai", "http://" + at_listener + "/v1",
         "Error: AI request to http://" + at_listener + "/v1/chat/completions failed", 1},
        {"control: LibreTranslate over HTTP:// too", "libre", "HTTP://" + at_listener,
         "Error: LibreTranslate request failed", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        config::Config cfg = ai_config();
        cfg.provider = row.provider;
        (row.provider == "ai" ? cfg.ai_base_url : cfg.libre_url) = row.url;
        const size_t before = listener.accepted();
        const RunResult r = run_text(cfg);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), row.first) << r.err;
        EXPECT_EQ(r.err.find("FROM FILE"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Mq7secret"), std::string::npos) << r.err;
        EXPECT_EQ(listener.accepted() - before, row.connections);
    }
}

// The first run makes the settings folder, and the folders above it that it
// has to make, private to the user whatever the umask; a folder that was
// there keeps its mode.
TEST(Secrets, FirstRunMakesThePrivateSettingsFolder) {
    namespace fs = std::filesystem;
    auto mode_of = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    };
    for (mode_t umask_value : {mode_t{000}, mode_t{022}}) {
        SCOPED_TRACE(umask_value);
        TempDir home;
        fs::create_directories(home / "existing");
        fs::permissions(home / "existing", fs::perms(0755));
        const fs::path base = home / "existing/made/config";
        RunOptions opts;
        opts.env["XDG_CONFIG_HOME"] = base.string();
        const mode_t old = ::umask(umask_value);
        const RunResult r = run_wendlow(home, {"config-path"}, opts);
        ::umask(old);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, (base / "wendlow/config.toml").string() + "\n");
        EXPECT_EQ(mode_of(home / "existing"), 0755u);
        EXPECT_EQ(mode_of(home / "existing/made"), 0700u);
        EXPECT_EQ(mode_of(base), 0700u);
        EXPECT_EQ(mode_of(base / "wendlow"), 0700u);
        EXPECT_EQ(mode_of(base / "wendlow/config.toml"), 0600u);
    }
}

}  // namespace
}  // namespace wendlow::test
