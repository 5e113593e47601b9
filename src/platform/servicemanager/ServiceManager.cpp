/*
 * Reads the service definitions embedded in a bundle and holds the service manager shared by the
 * whole process. serviceDefinitionsInBundle() walks the bundle's service folders and leaves out an
 * entry it cannot use instead of failing the bundle. processServiceManager() builds a manager on
 * first use and returns that one until setProcessServiceManager() replaces it; both work on one
 * slot under one mutex.
 */
#include "platform/servicemanager/ServiceManager.hpp"

#include <cstdlib>
#include <mutex>
#include <string_view>
#include <system_error>

#include "platform/FileData.hpp"
#include "platform/NoDestructor.hpp"
#include "platform/ipc/ServiceDirectory.hpp"
#include "platform/log/Logger.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/servicemanager/RuntimeDirectoryServiceManager.hpp"
#include "platform/servicemanager/SystemdServiceManager.hpp"

namespace tandrel {

namespace {

constexpr std::size_t kMaxServiceInfoSize = 64 * 1024;

// A function-local static is built on first use, so code running during static initialization can
// call this too.
std::mutex& managerLock() {
    static NoDestructor<std::mutex> m;
    return *m;
}
// Read or write the slot only with managerLock() held.
std::shared_ptr<ServiceManager>& managerSlot() {
    static NoDestructor<std::shared_ptr<ServiceManager>> m;
    return *m;
}

// Runs with managerLock() held, so nothing in here may call processServiceManager() or its setter:
// the mutex is not recursive and would deadlock.
std::shared_ptr<ServiceManager> makeDefaultManager() {
    // The systemd user manager only on request: it needs the daemon's units installed, while
    // the runtime folder works wherever the daemon runs.
    if (const char* choice = std::getenv("TANDREL_SERVICE_MANAGER"); choice && std::string_view(choice) == "systemd") {
        if (auto systemd = SystemdServiceManager::connect()) return systemd;
        Logger(kLogSubsystem, "servicemanager").error("The systemd user manager does not answer; using the runtime folder");
    }
    auto dir = servicedir::runtimeDirectory(ServiceScope::perUser);
    if (!dir) {
        // Every query will then find nothing loaded, which the callers report.
        Logger(kLogSubsystem, "servicemanager").error("No runtime folder for services: %{public}s", dir.error());
        return std::make_shared<RuntimeDirectoryServiceManager>("/nonexistent");
    }
    return std::make_shared<RuntimeDirectoryServiceManager>(dir.value());
}

std::optional<ServiceDefinition> readDefinition(const std::filesystem::path& contents) {
    auto value = readPropertyListFile(contents / "ServiceInfo.plist", kMaxServiceInfoSize);
    if (!value) return std::nullopt;
    const auto* dict = value.value().get<PlistValue::Dictionary>();
    if (!dict) return std::nullopt;
    // A missing key and a value that is not text both give an empty string, so the check at the
    // end covers both cases for label and program. An empty version is accepted.
    auto text = [&](const char* key) -> std::string {
        auto it = dict->find(key);
        if (it == dict->end()) return {};
        const auto* s = it->second.get<std::string>();
        return s ? *s : std::string();
    };
    ServiceDefinition d;
    d.contentsPath = contents;
    d.label = text(ServiceDefinition::kLabelKey);
    d.version = text(ServiceDefinition::kVersionKey);
    d.program = text(ServiceDefinition::kProgramKey);
    if (auto it = dict->find(ServiceDefinition::kArgumentsKey); it != dict->end()) {
        // Entries that are not text are dropped and the rest close up: "-v", 3, "-q" becomes "-v",
        // "-q".
        if (const auto* args = it->second.get<PlistValue::Array>())
            for (const auto& a : *args)
                if (const auto* s = a.get<std::string>()) d.arguments.push_back(*s);
    }
    if (d.label.empty() || d.program.empty()) return std::nullopt;
    return d;
}

}  // namespace

Result<PlistValue> readPropertyListFile(const std::filesystem::path& path, std::size_t limit) {
    auto bytes = readFileBounded(path, limit);
    if (!bytes) return bytes.error();
    try {
        // The parser throws on malformed input, which is turned into an error result here.
        return readPropertyList(bytes.value());
    } catch (const Error& e) {
        return e;
    }
}

std::vector<ServiceDefinition> serviceDefinitionsInBundle(const std::filesystem::path& bundle) {
    std::vector<ServiceDefinition> result;
    std::error_code ec;
    // With an error code instead of exceptions, a bundle without this folder gives an empty list,
    // and an error midway keeps the definitions found so far.
    std::filesystem::directory_iterator it(bundle / "WispServices", ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != ".wisp") continue;
        if (auto d = readDefinition(it->path() / "Contents")) result.push_back(std::move(*d));
    }
    return result;
}

std::shared_ptr<ServiceManager> processServiceManager() {
    // Held while the manager is built, so two first callers cannot each create one.
    std::lock_guard<std::mutex> g(managerLock());
    auto& slot = managerSlot();
    if (!slot) slot = makeDefaultManager();
    return slot;
}

void setProcessServiceManager(std::shared_ptr<ServiceManager> manager) {
    std::lock_guard<std::mutex> g(managerLock());
    // Callers that already hold the previous manager keep using it. Setting null makes the next
    // processServiceManager() call build the default again.
    managerSlot() = std::move(manager);
}

}  // namespace tandrel
