#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Result.hpp"
#include "platform/plist/PlistValue.hpp"

namespace tandrel {

// One per-user service described inside a bundle, at
// <bundle>/WispServices/<name>.wisp/Contents/ServiceInfo.plist.
struct ServiceDefinition {
    static constexpr const char* kLabelKey = "ServiceLabel";
    static constexpr const char* kVersionKey = "ServiceVersion";
    static constexpr const char* kProgramKey = "ServiceProgram";
    static constexpr const char* kArgumentsKey = "ServiceArguments";

    std::filesystem::path contentsPath;  // the service's Contents folder
    std::string label;
    std::string version;
    std::filesystem::path program;  // absolute, or relative to the Contents folder
    std::vector<std::string> arguments;
};

// A property list from a file of at most limit bytes.
Result<PlistValue> readPropertyListFile(const std::filesystem::path& path, std::size_t limit);

// The service definitions a bundle embeds; a definition without a label or program is skipped.
std::vector<ServiceDefinition> serviceDefinitionsInBundle(const std::filesystem::path& bundle);

// The per-user service manager: registers services, reports the version of a loaded
// service and unloads ("boots out") one.
class ServiceManager {
public:
    virtual ~ServiceManager() = default;

    virtual void initServices() = 0;
    // Makes the services embedded in the bundle known, so they are loaded on demand.
    virtual void addBundle(const std::filesystem::path& bundle) = 0;
    // 0, or a POSIX error number (ESRCH: no such service is loaded).
    virtual int bootoutUserService(const std::string& label) = 0;
    // The version text of the loaded service with this label, unchecked bytes; absent when
    // no such service is loaded.
    virtual std::optional<std::string> versionForUserService(const std::string& label) = 0;
};

// The service manager of this process, chosen on first use: the runtime-directory backend,
// or the systemd user manager when TANDREL_SERVICE_MANAGER=systemd and it answers.
std::shared_ptr<ServiceManager> processServiceManager();
// Replaces it (programs that know better, and tests).
void setProcessServiceManager(std::shared_ptr<ServiceManager> manager);

}  // namespace tandrel
