#include "secrets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config.hpp"

namespace wendlow {
namespace {

TEST(MaskSecrets, KeysAndPasswordsOfAConfigurationReadAsStars) {
    config::Config cfg;
    cfg.ai_key = "  sk-Key4secret \n";
    cfg.libre_key = "k";
    cfg.proxy_url = " http://user:p%40ss-Word1@proxy.example:8080 ";
    cfg.ai_base_url = "https://u:Ab@api.example/v1";
    const Secrets secrets = secrets_of(cfg);
    struct Case {
        const char* text;
        const char* shown;
    };
    const Case cases[] = {
        {"Incorrect API key provided: sk-Key4secret.", "Incorrect API key provided: ***."},
        // A long key is masked inside other text too.
        {"token=xsk-Key4secretx", "token=x***x"},
        // A short key only where it stands as a word: "key" and "kk" keep their k.
        {"Invalid API key k", "Invalid API key ***"},
        {"key=k&k=1 kk k_ k.", "key=***&***=1 kk k_ ***."},
        {"{\"error\":\"bad key 'k'\"}", "{\"error\":\"bad key '***'\"}"},
        // A password as written and percent-decoded; a short one as a word.
        {"proxy said p%40ss-Word1 / p@ss-Word1", "proxy said *** / ***"},
        {"user u:Ab refused, Abc and xAb stay", "user u:*** refused, Abc and xAb stay"},
        {"nothing secret here", "nothing secret here"},
    };
    for (const Case& c : cases) EXPECT_EQ(mask_secrets(c.text, secrets), c.shown) << c.text;
}

TEST(MaskSecrets, OverlappingEscapedAndBlankSecrets) {
    Secrets s;
    s.add("abcdefgh1");
    s.add("defgh1xyz");
    s.add("   ");  // a blank key masks nothing
    EXPECT_EQ(mask_secrets("[abcdefgh1xyz]   ", s), "[***]   ");
    EXPECT_EQ(mask_secrets("abcdefgh1defgh1xyz", s), "***");

    // A reply quoted as compact JSON carries the key with its escapes.
    Secrets quoted;
    quoted.add("sk-\"quo\tted\"\\x");
    EXPECT_EQ(mask_secrets(R"({"detail":"bad sk-\"quo\tted\"\\x"})", quoted), R"({"detail":"bad ***"})");

    EXPECT_EQ(mask_secrets("unchanged", Secrets{}), "unchanged");
}

TEST(SecretsInConfigText, KeyLinesAndUrlPasswordsOfEveryLine) {
    struct Case {
        const char* text;
        std::vector<std::string> found;
    };
    const Case cases[] = {
        {"ai_key = \"sk-A1\" x\n", {"sk-A1"}},
        {"ai_key = \"sk-unterminated\n", {"sk-unterminated"}},
        {"  libre_key='lk-lit' # comment\n", {"lk-lit"}},
        {"\"ai_key\" = \"q\\\"r\"\n", {"q\\\"r", "q\\\\\\\"r"}},
        {"ai_key = \"\"\"first\nsk-second\"\"\" x\nother\n", {"first", "sk-second"}},
        {"ai_key = '''lit\n", {"lit"}},
        {"ai_key = sk-bare\n", {"sk-bare"}},
        {"ai_key = 1.5\nlibre_key = [1]\nai_key = true\nai_key = -inf\n", {}},
        {"proxy_url = \"http://u:pw@h:1\" x\n", {"pw"}},
        {"# old: socks5://me:cmt@h:1 and http://a:b@c\n", {"cmt", "b"}},
        {"ai_model = \"\"\"m\nai_key = \"sk-line2\"\n", {"sk-line2"}},
        {"ai_keys = \"no\"\nai_model = \"m\"\nmy_ai_key = \"no\"\nai_key = \"\"\n", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(secrets_in_config_text(c.text).values(), c.found) << c.text;
}

}  // namespace
}  // namespace wendlow
