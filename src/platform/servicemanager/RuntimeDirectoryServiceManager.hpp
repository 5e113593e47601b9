#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "platform/servicemanager/ServiceManager.hpp"

namespace tandrel {

// Service manager without a system one: a running service registers itself in the runtime
// folder as <label>.pid holding its pid and version; registering a bundle starts each of its
// services that is not running; booting out sends SIGTERM and waits for the exit.
class RuntimeDirectoryServiceManager : public ServiceManager {
public:
    // bootoutWait: how long a boot-out waits for the exit before it answers EAGAIN;
    // startWait: how long registering a bundle waits for a started service to register.
    explicit RuntimeDirectoryServiceManager(std::filesystem::path directory,
                                            std::chrono::milliseconds bootoutWait = std::chrono::seconds(2),
                                            std::chrono::milliseconds startWait = std::chrono::seconds(2));

    void initServices() override {}
    void addBundle(const std::filesystem::path& bundle) override;
    int bootoutUserService(const std::string& label) override;
    std::optional<std::string> versionForUserService(const std::string& label) override;

    const std::filesystem::path& directory() const { return directory_; }

private:
    std::filesystem::path directory_;
    std::chrono::milliseconds bootoutWait_;
    std::chrono::milliseconds startWait_;
};

// What a running service holds while it runs: its registration file in the runtime folder.
// Destroying it removes the file when the file still names this process.
class ServiceRegistration {
    struct Passkey {};

public:
    // Fails with EEXIST when a live process holds the label already.
    static Result<std::unique_ptr<ServiceRegistration>> create(const std::filesystem::path& directory,
                                                               const std::string& label,
                                                               const std::string& version);
    // The same in the current user's runtime folder, where the default backend looks.
    static Result<std::unique_ptr<ServiceRegistration>> createForCurrentUser(const std::string& label,
                                                                             const std::string& version);
    ServiceRegistration(Passkey, std::filesystem::path path) : path_(std::move(path)) {}
    ~ServiceRegistration();
    ServiceRegistration(const ServiceRegistration&) = delete;
    ServiceRegistration& operator=(const ServiceRegistration&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace tandrel
