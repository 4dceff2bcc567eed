// The GUI stack is loaded only with wendlow-popup.so: the executable itself
// links no SDL, OpenGL or ImGui, and the module does.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/run.hpp"

namespace wendlow::test {
namespace {

TEST(StartupLibraries, GuiStackOnlyInThePopupModule) {
    auto exe = run("/usr/bin/ldd", {"ldd", WENDLOW_BIN});
    ASSERT_EQ(exe.status, 0) << exe.err;
    for (const char* lib : {"libSDL2", "libGL", "libOpenGL", "libEGL", "libX11", "libwayland"})
        EXPECT_EQ(exe.out.find(lib), std::string::npos) << lib << " in\n" << exe.out;
    auto module = std::filesystem::path(WENDLOW_BIN).parent_path() / "wendlow-popup.so";
    auto mod = run("/usr/bin/ldd", {"ldd", module.string()});
    ASSERT_EQ(mod.status, 0) << mod.err;
    EXPECT_NE(mod.out.find("libSDL2"), std::string::npos) << mod.out;
}

}  // namespace
}  // namespace wendlow::test
