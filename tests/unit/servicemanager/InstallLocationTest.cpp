/*
 * Checks which library, data and configuration folders InstallLocation::forLibrary gives for an
 * installed library, for one in a bare tree and for an empty path.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "TestSupport.hpp"
#include "platform/InstallLocation.hpp"
#include "tandrel/BuildInfo.hpp"

using namespace tandrel;
namespace fs = std::filesystem;

namespace {

// An installation under any prefix finds its own files beside the library; a library that is
// not installed (a build tree, or an unknown path) keeps to the configured folders.
TEST(InstallLocation, InstalledLibraryFindsItsFilesUnderItsOwnPrefix) {
    // The expected paths below are spelled for the relative steps ../share and ../etc, so a build
    // configured with other folders would fail here without being wrong.
    if (std::string(build::kDataDirFromLibDir) != "../share" || std::string(build::kConfigDirFromLibDir) != "../etc")
        GTEST_SKIP() << "configured with folders of its own: " << build::kDataDirFromLibDir;
    auto prefix = test::makeTempDirectory("installlocation");
    const InstallLocation configured{build::kInstallLibDir, build::kInstallDataDir, build::kInstallConfigDir};
    // Only the installed layout gets a tandrel folder beside its library; the tree holds the
    // library file alone and must fall back to the configured folders.
    fs::create_directories(prefix / "installed" / "lib" / "tandrel");
    fs::create_directories(prefix / "tree");
    // Empty files are enough, as the test passes on their paths and does not load them.
    for (auto* library : {"installed/lib/libTandrel.so.1", "tree/libTandrel.so"}) std::ofstream(prefix / library) << "";

    struct Case {
        fs::path library;
        InstallLocation expected;
    } cases[] = {
        {prefix / "installed" / "lib" / "libTandrel.so.1",
         {prefix / "installed" / "lib", prefix / "installed" / "share", prefix / "installed" / "etc"}},
        {prefix / "tree" / "libTandrel.so", configured},
        {fs::path(), configured},
    };
    for (const auto& c : cases) {
        auto found = InstallLocation::forLibrary(c.library);
        EXPECT_EQ(found.libDir, c.expected.libDir) << c.library;
        EXPECT_EQ(found.dataDir, c.expected.dataDir) << c.library;
        EXPECT_EQ(found.configDir, c.expected.configDir) << c.library;
    }
    fs::remove_all(prefix);
}

}  // namespace
