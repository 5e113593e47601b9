/*
 * Drives the per-user systemd instance over D-Bus: it links a bundle's unit files, reads a version
 * from a loaded unit, and stops and disables units. connect() opens the bus and hands the
 * connection to the object, whose destructor closes it. Registering, querying and booting out hold
 * lock_ across their whole run of bus calls, so threads do not interleave on the connection.
 * Manager calls go through callManager, where a missing unit becomes -ESRCH, which callers can
 * tell from other failures. Changes to unit files are followed by a reload so that the manager
 * takes them in.
 */
#include "platform/servicemanager/SystemdServiceManager.hpp"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/ipc/ServiceDirectory.hpp"
#include "platform/log/Logger.hpp"

namespace tandrel {

namespace {

constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
// Five seconds, in the microseconds sd_bus_call expects. It bounds callManager only; the property
// reads use the library's default timeout.
constexpr std::uint64_t kCallTimeoutUsec = 5'000'000;

const Logger& serviceManagerLog() {
    static const Logger l(kLogSubsystem, "servicemanager");
    return l;
}

// Owns one message reference. Unref accepts null, so a message that was never created needs no
// special case.
struct Message {
    sd_bus_message* m = nullptr;
    ~Message() { sd_bus_message_unref(m); }
};
struct BusError {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    ~BusError() { sd_bus_error_free(&e); }
};

// Calls a manager method whose arguments were appended by fill; returns 0 or a negative errno.
template <class Fill>
int callManager(sd_bus* bus, const char* method, Fill&& fill, Message* reply = nullptr) {
    Message call;
    int r = sd_bus_message_new_method_call(bus, &call.m, kDestination, kManagerPath, kManager, method);
    if (r < 0) return r;
    r = fill(call.m);
    if (r < 0) return r;
    BusError error;
    Message local;
    // The reply always lands in an owner, the caller's or the local one, so it is released even
    // when nobody reads it.
    r = sd_bus_call(bus, call.m, kCallTimeoutUsec, &error.e, reply ? &reply->m : &local.m);
    if (r < 0) {
        // Callers treat a missing unit as an ordinary outcome, so it returns before the error is
        // logged.
        if (sd_bus_error_has_name(&error.e, "org.freedesktop.systemd1.NoSuchUnit")) return -ESRCH;
        serviceManagerLog().error("Service manager call %{public}s failed: %{public}s", method,
                       error.e.message ? error.e.message : std::strerror(-r));
    }
    return r;
}

// Appends an array of strings, whose length is known only at run time. After a failure the loop
// appends nothing more and the first error is returned.
int appendStrings(sd_bus_message* m, const std::vector<std::string>& items) {
    int r = sd_bus_message_open_container(m, 'a', "s");
    for (const auto& s : items)
        if (r >= 0) r = sd_bus_message_append(m, "s", s.c_str());
    return r < 0 ? r : sd_bus_message_close_container(m);
}

int reload(sd_bus* bus) {
    return callManager(bus, "Reload", [](sd_bus_message*) { return 0; });
}

}  // namespace

std::shared_ptr<SystemdServiceManager> SystemdServiceManager::connect() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return nullptr;
    char* version = nullptr;
    BusError error;
    // A user bus can exist without a systemd manager on it. Reading a property proves that one
    // answers; the value itself is dropped.
    int r = sd_bus_get_property_string(bus, kDestination, kManagerPath, kManager, "Version", &error.e, &version);
    std::free(version);
    if (r < 0) {
        sd_bus_flush_close_unref(bus);
        return nullptr;
    }
    return std::make_shared<SystemdServiceManager>(Passkey{}, bus);
}

SystemdServiceManager::~SystemdServiceManager() { sd_bus_flush_close_unref(bus_); }

// LoadUnit can return an object even for a unit that has no file, so success of the call is not
// enough and LoadState decides. path is written before that check, so it counts only when the
// result is 0.
int SystemdServiceManager::loadedUnitPath(const std::string& unit, std::string& path) {
    Message reply;
    int r = callManager(bus_, "LoadUnit", [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", unit.c_str()); },
                        &reply);
    if (r < 0) return r;
    const char* p = nullptr;
    r = sd_bus_message_read(reply.m, "o", &p);
    if (r < 0) return r;
    // p points into the reply message, so the text is copied before the reply goes away.
    path = p;
    char* state = nullptr;
    BusError error;
    r = sd_bus_get_property_string(bus_, kDestination, path.c_str(), "org.freedesktop.systemd1.Unit", "LoadState",
                                   &error.e, &state);
    // On a failed read state is still null; testing r first keeps strcmp away from it.
    bool loaded = r >= 0 && std::strcmp(state, "loaded") == 0;
    std::free(state);
    if (r < 0) return r;
    return loaded ? 0 : -ESRCH;
}

void SystemdServiceManager::addBundle(const std::filesystem::path& bundle) {
    std::lock_guard<std::mutex> g(lock_);
    for (const auto& service : serviceDefinitionsInBundle(bundle)) {
        if (!servicedir::isValidServiceName(service.label)) continue;
        std::vector<std::string> files;
        bool hasSocket = false;
        for (const char* suffix : {".service", ".socket"}) {
            auto f = service.contentsPath / (service.label + suffix);
            std::error_code ec;
            if (!std::filesystem::is_regular_file(f, ec)) continue;
            files.push_back(f.string());
            hasSocket = hasSocket || std::strcmp(suffix, ".socket") == 0;
        }
        if (files.empty()) continue;
        int r = callManager(bus_, "LinkUnitFiles", [&](sd_bus_message* m) {
            int r = appendStrings(m, files);
            // The two flags are runtime and force: the links last until reboot, and existing links
            // to other files are replaced.
            return r < 0 ? r : sd_bus_message_append(m, "bb", 1, 1);
        });
        if (r >= 0) r = reload(bus_);
        // Only the socket is started; systemd starts the service when traffic reaches it. A
        // failure here does not stop the remaining services.
        if (r >= 0 && hasSocket) {
            std::string socket = service.label + ".socket";
            callManager(bus_, "StartUnit",
                        [&](sd_bus_message* m) { return sd_bus_message_append(m, "ss", socket.c_str(), "replace"); });
        }
    }
}

std::optional<std::string> SystemdServiceManager::versionForUserService(const std::string& label) {
    if (!servicedir::isValidServiceName(label)) return std::nullopt;
    std::lock_guard<std::mutex> g(lock_);
    std::string path;
    if (loadedUnitPath(label + ".service", path) < 0) return std::nullopt;
    char** environment = nullptr;
    BusError error;
    int r = sd_bus_get_property_strv(bus_, kDestination, path.c_str(), "org.freedesktop.systemd1.Service",
                                     "Environment", &error.e, &environment);
    if (r < 0) return std::nullopt;
    std::optional<std::string> version;
    std::string prefix = std::string(kVersionVariable) + "=";
    // An entry "TANDREL_SERVICE_VERSION=1.2" yields "1.2". The first match wins, but the loop runs
    // on because each string must be freed.
    for (char** e = environment; e && *e; ++e) {
        if (!version && std::strncmp(*e, prefix.c_str(), prefix.size()) == 0) version = *e + prefix.size();
        std::free(*e);
    }
    std::free(environment);
    return version;
}

// Returns 0 or a positive errno, unlike the negative values used inside; a service that is not
// loaded gives ESRCH.
int SystemdServiceManager::bootoutUserService(const std::string& label) {
    if (!servicedir::isValidServiceName(label)) return EINVAL;
    std::lock_guard<std::mutex> g(lock_);
    std::string path;
    int r = loadedUnitPath(label + ".service", path);
    if (r < 0) return -r;
    // The socket comes first: if it were still listening once the service stopped, a new
    // connection could start the service again.
    std::vector<std::string> units{label + ".socket", label + ".service"};
    for (const auto& unit : units) {
        r = callManager(bus_, "StopUnit",
                        [&](sd_bus_message* m) { return sd_bus_message_append(m, "ss", unit.c_str(), "replace"); });
        // A service without a socket unit is normal, so -ESRCH does not end the loop.
        if (r < 0 && r != -ESRCH) return -r;
    }
    r = callManager(bus_, "DisableUnitFiles", [&](sd_bus_message* m) {
        int r = appendStrings(m, units);
        // The flag selects runtime links, matching how addBundle made them.
        return r < 0 ? r : sd_bus_message_append(m, "b", 1);
    });
    if (r >= 0) r = reload(bus_);
    return r < 0 ? -r : 0;
}

}  // namespace tandrel
