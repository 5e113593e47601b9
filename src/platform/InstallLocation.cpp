/*
 * Works out the library, data and config folders from the place of the loaded library. current()
 * gets the file from loadedLibrary, passes it to forLibrary and keeps the answer for the life of
 * the process.
 */
#include "platform/InstallLocation.hpp"

#include <dlfcn.h>

#include <system_error>

#include "platform/NoDestructor.hpp"
#include "tandrel/BuildInfo.hpp"

namespace tandrel {

namespace {

std::filesystem::path besideLibrary(const std::filesystem::path& libDir, const char* fromLibDir, const char* configured) {
    if (*fromLibDir == '\0') return configured;
    // Purely textual: "/opt/x/lib" with "../share" gives "/opt/x/share", whether or not that
    // exists.
    return (libDir / fromLibDir).lexically_normal();
}

}  // namespace

InstallLocation InstallLocation::forLibrary(const std::filesystem::path& libraryPath) {
    auto libDir = libraryPath.parent_path();
    std::error_code ec;
    // With ec a failed lookup does not throw; it counts as no installation and gives the
    // configured folders.
    if (libraryPath.empty() || !std::filesystem::is_directory(libDir / "tandrel", ec))
        return {build::kInstallLibDir, build::kInstallDataDir, build::kInstallConfigDir};
    return {libDir, besideLibrary(libDir, build::kDataDirFromLibDir, build::kInstallDataDir),
            besideLibrary(libDir, build::kConfigDirFromLibDir, build::kInstallConfigDir)};
}

std::filesystem::path InstallLocation::loadedLibrary() {
    Dl_info info{};
    // dladdr finds the file that holds this function's own address.
    if (!::dladdr(reinterpret_cast<void*>(&InstallLocation::loadedLibrary), &info) || !info.dli_fname) return {};
    std::error_code ec;
    auto resolved = std::filesystem::canonical(info.dli_fname, ec);
    return ec ? std::filesystem::path(info.dli_fname) : resolved;
}

const InstallLocation& InstallLocation::current() {
    static const NoDestructor<InstallLocation> location(forLibrary(loadedLibrary()));
    return *location;
}

}  // namespace tandrel
