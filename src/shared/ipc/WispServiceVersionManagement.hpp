#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tandrel {

enum class ServiceVersionStatus { unavailable, mismatch, match };

// Makes sure, once per process, that the per-user daemon service is registered and runs the
// version that the installed library embeds, before a client connects to it.
class WispServiceVersionManagement {
public:
    static constexpr const char* kServiceLabel = "com.quorvel.Feldric.tandreld";

    // Never fails: a failure is logged and the caller connects anyway.
    static void ensureCorrectServiceVersionLoaded();
    // Throws a POSIX-domain Error (ECONNREFUSED) when the check fails.
    static void loadCorrectServiceVersion();
    static ServiceVersionStatus loadedServiceVersionStatus(const std::string& required);
    // Throws the last POSIX error when the service could not be booted out.
    static void bootoutService();

    // Where the check looks and how it pauses.
    struct Environment {
        std::string installedFrameworksPath;   // the installed library folder, no final slash
        std::filesystem::path loadedLibraryPath;  // the library file this process runs
        std::string libraryVersion;
        std::function<void(std::chrono::milliseconds)> pause;
    };
    static Environment defaultEnvironment();
    // Replaces the environment (nothing restores the default) and forgets an earlier success.
    static void setEnvironmentForTesting(std::optional<Environment> environment);

    // <installed folder>/tandrel: the bundle that holds the daemon's service definition.
    static std::filesystem::path installedBundlePath(const Environment& environment);
    static std::filesystem::path serviceInfoPath(const Environment& environment);
};

}  // namespace tandrel
