// The private temporary folder: created private, anything else refused.
#include "desktop/temp_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "support/run.hpp"

namespace wendlow::test {
namespace {

namespace fs = std::filesystem;

// Points TMPDIR at a fresh folder for each test and afterwards restores the old value, or unsets
// it. folder() is the expected name, "wendlow-" plus the effective uid, for example wendlow-1000.
class PrivateFolder : public ::testing::Test {
protected:
    void SetUp() override {
        const char* t = std::getenv("TMPDIR");
        // Only a value that was set is saved, so TearDown can tell unset apart from set.
        if (t) saved_ = t;
        ::setenv("TMPDIR", dir_.path().c_str(), 1);
    }
    void TearDown() override {
        if (saved_)
            ::setenv("TMPDIR", saved_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    fs::path folder() const { return dir_ / ("wendlow-" + std::to_string(::geteuid())); }
    // The whole refusal message expected for a given reason, including the folder's full path.
    std::string refused(const std::string& why) const {
        return "refusing to use the temporary folder " + folder().string() + ": " + why;
    }

    TempDir dir_;
    std::optional<std::string> saved_;
};

TEST_F(PrivateFolder, CreatedWithMode0700UnderAnyUmask) {
    // With umask 0 nothing masks the requested mode, so a 0700 result must come from the mode the
    // code sets itself.
    mode_t old = ::umask(0);
    auto r = desktop::private_temp_folder();
    ::umask(old);
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(*r, folder());
    struct stat st;
    ASSERT_EQ(::lstat(folder().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Masking with 07777 also compares the setuid, setgid and sticky bits, not just the permission
    // bits.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // An existing private folder is used again.
    auto again = desktop::private_temp_folder();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, folder());
}

TEST_F(PrivateFolder, TmpdirUnsetOrEmptyMeansTmp) {
    for (bool empty : {false, true}) {
        if (empty)
            ::setenv("TMPDIR", "", 1);
        else
            ::unsetenv("TMPDIR");
        // TMPDIR unset and TMPDIR set to "" must both give /tmp.
        EXPECT_EQ(desktop::temp_folder(), fs::path("/tmp"));
    }
}

TEST_F(PrivateFolder, AnythingButAPrivateFolderOfOursIsRefused) {
    struct Case {
        const char* name;
        std::function<bool()> make;  // false: cannot be set up here
        std::string why;
    };
    const fs::path elsewhere = dir_ / "elsewhere";
    std::vector<Case> cases = {
        {"symlink to a private folder",
         [&] {
             fs::create_directory(elsewhere);
             fs::permissions(elsewhere, fs::perms::owner_all, fs::perm_options::replace);
             fs::create_directory_symlink(elsewhere, folder());
             return true;
         },
         "it is a symbolic link"},
        {"dangling symlink",
         [&] {
             fs::create_symlink(dir_ / "nowhere", folder());
             return true;
         },
         "it is a symbolic link"},
        {"regular file",
         [&] {
             write_file(folder(), "");
             return true;
         },
         "it is not a folder"},
        {"open to others",
         [&] {
             fs::create_directory(folder());
             fs::permissions(folder(), fs::perms(0755), fs::perm_options::replace);
             return true;
         },
         "it is open to other users (mode 0755)"},
        {"group may enter",
         [&] {
             fs::create_directory(folder());
             fs::permissions(folder(), fs::perms(0710), fs::perm_options::replace);
             return true;
         },
         "it is open to other users (mode 0710)"},
        {"owned by someone else",
         [&] {
             if (::geteuid() != 0) return false;  // only root can give a folder away
             fs::create_directory(folder());
             fs::permissions(folder(), fs::perms(0700), fs::perm_options::replace);
             // Only root reaches this line, and the uid set here is the one the refusal message
             // must name.
             return ::chown(folder().c_str(), 65534, 65534) == 0;
         },
         "it is owned by another user (uid 65534)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(folder(), ec);
        // Whatever the previous case left at the folder's path and at elsewhere is cleared,
        // ignoring errors, so each case builds from nothing.
        fs::remove(folder(), ec);
        fs::remove_all(elsewhere, ec);
        if (!c.make()) {
            // A case that cannot be set up is reported and skipped instead of failed.
            std::cout << "not run (needs root): " << c.name << "\n";
            continue;
        }
        auto r = desktop::private_temp_folder();
        ASSERT_FALSE(r);
        // The error chain holds exactly one message: the refusal with its reason.
        EXPECT_EQ(r.error().chain(), std::vector<std::string>{refused(c.why)});
    }
}

TEST_F(PrivateFolder, UncreatableFolderIsAnError) {
    ::setenv("TMPDIR", (dir_ / "missing/deeper").c_str(), 1);
    // The folder's parent directory does not exist, so creating the folder fails, and only the
    // start of the message is checked.
    auto r = desktop::private_temp_folder();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with("creating the folder ")) << r.error().display();
}

}  // namespace
}  // namespace wendlow::test
