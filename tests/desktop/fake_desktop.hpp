// A fixture that puts chosen fake desktop tools (tests/support/fake_tools)
// alone on PATH, points TMPDIR at a fresh folder, and reads back the calls
// the tools recorded.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/run.hpp"

namespace wendlow::test {

namespace fs = std::filesystem;

struct ToolCall {
    std::string tool;
    std::vector<std::string> args;
    std::vector<std::string> fds;  // where stdin, stdout, stderr pointed
    fs::path prefix;               // the call's records without extension
    std::optional<std::string> record(const std::string& ext) const {
        fs::path p = prefix;
        p += "." + ext;
        if (!fs::exists(p)) return std::nullopt;
        return read_file(p);
    }
};

inline const char* const FAKE_ENV_VARS[] = {
    "FAKE_SPECTACLE_EXIT", "FAKE_SPECTACLE_WRITE", "FAKE_SPECTACLE_IMAGE", "FAKE_TESSERACT_OUT",
    "FAKE_TESSERACT_ERR",  "FAKE_TESSERACT_EXIT",  "FAKE_WL_PRIMARY",      "FAKE_WL_CLIPBOARD",
    "FAKE_XCLIP_PRIMARY",  "FAKE_WL_COPY_EXIT",    "FAKE_WL_COPY_CLOSE",   "FAKE_NOTIFY_EXIT",
    "FAKE_QDBUS_EXIT",     "FAKE_WL_FLOOD",        "FAKE_TESSERACT_FLOOD", "FAKE_WL_HANG",
    "FAKE_WL_COPY_HANG",   "FAKE_WL_COPY_SERVE"};

// Where this process's own descriptor `fd` points (what an inherited stream shows).
inline std::string own_fd(int fd) {
    std::error_code ec;
    auto target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    return ec ? "closed" : target.string();
}

class FakeDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(bin());
        fs::create_directories(log());
        fs::create_directories(tmp());
        const char* path = std::getenv("PATH");
        saved_path_ = path ? path : "";
        const char* tmpdir = std::getenv("TMPDIR");
        if (tmpdir) saved_tmpdir_ = tmpdir;
        for (const char* v : FAKE_ENV_VARS) ::unsetenv(v);
        ::setenv("PATH", bin().c_str(), 1);
        ::setenv("TMPDIR", tmp().c_str(), 1);
        ::setenv("FAKE_TOOLS_LOG", log().c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
        if (saved_tmpdir_)
            ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        for (const char* v : FAKE_ENV_VARS) ::unsetenv(v);
        ::unsetenv("FAKE_TOOLS_LOG");
    }

    fs::path bin() const { return dir_ / "bin"; }
    fs::path log() const { return dir_ / "log"; }
    fs::path tmp() const { return dir_ / "tmp"; }
    // The private folder inside the test's TMPDIR.
    fs::path private_dir() const { return tmp() / ("wendlow-" + std::to_string(::geteuid())); }

    // A fresh start for the next case of a table: no tools, no records, an
    // empty TMPDIR, the fake tools' variables unset; then `tools` on PATH and
    // the variables `env` set.
    void start_over(const std::vector<std::string>& tools, const std::map<std::string, std::string>& env) {
        TearDown();
        fs::remove_all(log());
        fs::remove_all(bin());
        fs::remove_all(tmp());
        SetUp();
        install(tools);
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    }

    // Puts the named fake tools on PATH.
    void install(const std::vector<std::string>& tools) {
        for (const auto& t : tools) {
            fs::create_symlink(fs::path(WENDLOW_TEST_DIR) / "support/fake_tools" / t, bin() / t);
        }
    }
    // Puts a real program on PATH under its own name.
    void install_real(const fs::path& program) { fs::create_symlink(program, bin() / program.filename()); }
    // Adds the usual system folders after the fake ones.
    void add_system_path() { ::setenv("PATH", (bin().string() + ":/usr/bin:/bin").c_str(), 1); }

    // Every recorded call, in order.
    std::vector<ToolCall> calls() const {
        std::vector<ToolCall> out;
        std::vector<fs::path> args_files;
        for (const auto& e : fs::directory_iterator(log())) {
            if (e.path().extension() == ".args") args_files.push_back(e.path());
        }
        std::sort(args_files.begin(), args_files.end());
        for (const auto& p : args_files) {
            ToolCall c;
            c.prefix = p;
            c.prefix.replace_extension();
            std::string stem = p.stem().string();
            c.tool = stem.substr(stem.find('-') + 1);
            std::string raw = read_file(p);
            size_t start = 0;
            while (start < raw.size()) {
                size_t nul = raw.find('\0', start);
                c.args.push_back(raw.substr(start, nul - start));
                start = nul + 1;
            }
            std::string fds = c.record("fds").value_or("");
            size_t s = 0;
            while (s < fds.size()) {
                size_t nl = fds.find('\n', s);
                c.fds.push_back(fds.substr(s, nl - s));
                s = nl + 1;
            }
            out.push_back(std::move(c));
        }
        return out;
    }
    std::vector<std::string> tools_called() const {
        std::vector<std::string> names;
        for (const auto& c : calls()) names.push_back(c.tool);
        return names;
    }

private:
    TempDir dir_;
    std::string saved_path_;
    std::optional<std::string> saved_tmpdir_;
};

}  // namespace wendlow::test
