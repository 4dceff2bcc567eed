/*
 * Finds the temporary folder and makes or checks the per-user private folder inside it: mkdir with
 * mode 0700 accepts an existing path, then lstat inspects whatever is there, without following a
 * link, before the path is handed out.
 */
#include "desktop/temp_folder.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace wendlow::desktop {

std::filesystem::path temp_folder() {
    const char* dir = std::getenv("TMPDIR");
    if (dir && *dir) return dir;
    return "/tmp";
}

Result<std::filesystem::path> private_temp_folder() {
    uid_t uid = ::geteuid();
    auto path = temp_folder() / fmt::format("wendlow-{}", uid);
    // EEXIST is accepted because the folder may be left from an earlier run; the checks below
    // decide whether it may be used.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(Error::from_errno(errno).context(fmt::format("creating the folder {}", path.string())));
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        return fail(Error::from_errno(errno).context(fmt::format("checking the folder {}", path.string())));
    }
    auto unsafe = [&](std::string why) {
        return fail(fmt::format("refusing to use the temporary folder {}: {}", path.string(), why));
    };
    if (S_ISLNK(st.st_mode)) return unsafe("it is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return unsafe("it is not a folder");
    if (st.st_uid != uid) return unsafe(fmt::format("it is owned by another user (uid {})", st.st_uid));
    // 077 keeps only the group and other bits: mode 0750 gives 050 and is refused, while 0700
    // gives 0.
    if ((st.st_mode & 077) != 0) {
        return unsafe(fmt::format("it is open to other users (mode {:04o})", st.st_mode & 07777));
    }
    return path;
}

}  // namespace wendlow::desktop
