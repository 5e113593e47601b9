#pragma once

#include <filesystem>

namespace tandrel {

// Where the package's installed files are. A library that runs from an installation (the
// "tandrel" folder of its service definitions lies beside it) finds them from its own folder, so
// an installation under any prefix uses its own; a library elsewhere (a build tree) uses the
// folders the build was configured to install to.
struct InstallLocation {
    std::filesystem::path libDir;     // libTandrel.so and tandrel/WispServices
    std::filesystem::path dataDir;    // tandrel/services, tandrel/device-types
    std::filesystem::path configDir;  // tandrel/entitlements

    // The location for the library at `libraryPath` (resolved, as the loader reports it).
    static InstallLocation forLibrary(const std::filesystem::path& libraryPath);
    // This process's library, found once.
    static const InstallLocation& current();
    // The loaded library's file, resolved; empty when the loader does not say.
    static std::filesystem::path loadedLibrary();
};

}  // namespace tandrel
