#pragma once

#include <memory>
#include <mutex>

#include "platform/servicemanager/ServiceManager.hpp"

struct sd_bus;

namespace tandrel {

// The systemd user manager over sd-bus. A service's unit files (<label>.service and, for
// start on demand, <label>.socket) sit in its Contents folder; registering the bundle links
// them as runtime units, and the service unit carries its version in its environment
// (TANDREL_SERVICE_VERSION=...).
class SystemdServiceManager : public ServiceManager {
public:
    static constexpr const char* kVersionVariable = "TANDREL_SERVICE_VERSION";

    // The user manager, or nothing when no user bus or manager answers.
    static std::shared_ptr<SystemdServiceManager> connect();
    ~SystemdServiceManager() override;

    void initServices() override {}
    void addBundle(const std::filesystem::path& bundle) override;
    int bootoutUserService(const std::string& label) override;
    std::optional<std::string> versionForUserService(const std::string& label) override;

    struct Passkey {
    private:
        Passkey() = default;
        friend class SystemdServiceManager;
    };
    SystemdServiceManager(Passkey, sd_bus* bus) : bus_(bus) {}

private:
    // Object path of the loaded unit, or a negative errno (-ESRCH when it is not loaded).
    int loadedUnitPath(const std::string& unit, std::string& path);

    std::mutex lock_;  // an sd_bus connection is not thread-safe
    sd_bus* bus_;
};

}  // namespace tandrel
