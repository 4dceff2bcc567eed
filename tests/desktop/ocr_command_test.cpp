// `wendlow ocr` from outside: a failed capture becomes a notification and
// the run still succeeds.
#include <gtest/gtest.h>

#include "desktop/fake_desktop.hpp"

namespace wendlow::test {
namespace {

// Adds nothing to FakeDesktop, so PATH holds only the fake tools each test installs and TMPDIR is
// a fresh folder.
class OcrCommand : public FakeDesktop {};

TEST_F(OcrCommand, FailureIsNotifiedWithTheOutermostMessageAndExitsZero) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::string body;
    };
    std::vector<Case> cases = {
        {"cancelled", {{"FAKE_SPECTACLE_EXIT", "1"}}, "region capture was cancelled"},
        {"tesseract error",
         {{"FAKE_TESSERACT_EXIT", "1"}, {"FAKE_TESSERACT_ERR", "boom\n"}},
         "tesseract failed: boom\n"},
        {"no text",
         {{"FAKE_TESSERACT_OUT", " \n"}},
         "OCR found no text in the captured region (try a clearer area or add a language pack)"},
    };
    // Installed once for all cases; between cases only the records and the fake tools' variables
    // are reset.
    install({"spectacle", "tesseract", "notify-send"});
    TempDir home;
    // The configured languages are checked later as tesseract's last argument.
    write_file(home / ".config/wendlow/config.toml", "ocr_langs = \"eng+fra\"\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Recreating the log folder drops the previous case's calls, and calls() needs the folder
        // to exist.
        fs::remove_all(log());
        fs::create_directories(log());
        for (const char* v : FAKE_ENV_VARS) ::unsetenv(v);
        for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
        auto r = run_wendlow(home, {"ocr"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        auto got = calls();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().tool, "notify-send");
        EXPECT_EQ(got.back().args, (std::vector<std::string>{"-a", "Wendlow", "-i", "accessories-dictionary",
                                                             "-t", "12000", "Wendlow — OCR", c.body}));
        // Only when three calls were recorded did the run reach tesseract, which is then the
        // middle call.
        if (got.size() == 3) EXPECT_EQ(got[1].args.back(), "eng+fra");
    }
}

// With an empty bin folder on PATH, not even notify-send is found, yet the command still exits 0
// and prints nothing.
TEST_F(OcrCommand, WithoutAnyToolStillExitsZeroQuietly) {
    TempDir home;
    auto r = run_wendlow(home, {"ocr"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace wendlow::test
