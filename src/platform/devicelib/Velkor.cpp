/*
 * Builds the device library a process talks to: either one that knows no devices, or a simulator
 * driven by a JSON script. current() picks between them, and the simulator's constructor turns the
 * script into device objects before anyone can subscribe. A subscription then queues one attach
 * callback for each device of its kind. From the reported device a caller connects, starts a
 * session or pairs, and starts the service, which opens a Unix socket. The device list stays fixed
 * after construction, while session and pairing state changes under each device's own lock.
 */
#include "platform/devicelib/Velkor.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "platform/FileData.hpp"
#include "platform/Handle.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/log/Logger.hpp"

namespace tandrel {

namespace {

constexpr std::size_t kMaxScriptSize = 1024 * 1024;
// What the simulator answers for a step its script makes fail without naming a status.
constexpr std::int32_t kSimulatedFailure = -1;
// The library's status for a device this host holds no automation record of.
constexpr std::int32_t kNoAutomationRecord = -402653158;

class WithoutDevices final : public Velkor {
public:
    std::int32_t notificationSubscribeWithOptions(NotificationCallback, int, int, const Value&,
                                                  QXDeviceNotificationRef* handle) override {
        // The increment comes first, so the first handle is 1 and 0 stays free to mean no
        // subscription. The callback is dropped, as there is nothing to report.
        if (handle) *handle = ++next_;
        return 0;
    }
    std::int32_t notificationUnsubscribe(QXDeviceNotificationRef) override { return 0; }
    std::optional<std::string> errorString(std::int32_t) override { return std::nullopt; }

private:
    std::atomic<QXDeviceNotificationRef> next_{0};
};

// A connection to a simulated device's service: a Unix stream socket to the program that plays
// the device. The library's secure layer is the identity here.
class SimulatedServiceConnection final : public QXDServiceConnection {
public:
    explicit SimulatedServiceConnection(UniqueFd fd) : fd_(std::move(fd)) {}
    int getSocket() override { return fd_.get(); }
    // No layer above the socket holds back bytes, so polling the descriptor tells a reader
    // everything.
    std::int32_t bufferedReadSize() override { return 0; }
    std::int32_t receive(std::uint8_t* buffer, std::size_t length) override {
        // The socket itself is blocking; the flag makes just this call return -1 with EAGAIN when
        // no bytes wait.
        return static_cast<std::int32_t>(::recv(fd_.get(), buffer, length, MSG_DONTWAIT));
    }
    std::int32_t send(const std::uint8_t* buffer, std::size_t length) override {
        // A closed peer gives EPIPE here instead of raising SIGPIPE. A nearly full socket may take
        // fewer bytes than asked, so the caller must look at the count.
        return static_cast<std::int32_t>(::send(fd_.get(), buffer, length, MSG_DONTWAIT | MSG_NOSIGNAL));
    }
    void invalidate() override {
        // Shuts down without closing: a thread polling or reading wakes up, and the descriptor
        // number cannot be reused until this object is destroyed.
        if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
    }

private:
    UniqueFd fd_;
};

struct DeviceScript {
    std::string udid;
    std::string attach;  // "direct" or "proxied"
    std::string companion;
    std::string portcull;  // socket path of the device's portcull service
    std::int32_t connectStatus = 0;
    std::int32_t sessionStatus = 0;  // of the first session start only
    std::int32_t pairStatus = 0;
    std::int32_t serviceStatus = 0;
};

class ScriptedDevice final : public QXDevice {
public:
    ScriptedDevice(DeviceScript script, std::shared_ptr<QXDevice> companion)
        : script_(std::move(script)), companion_(std::move(companion)) {}

    std::int32_t connect() override { return script_.connectStatus; }
    std::int32_t startSession() override {
        std::lock_guard g(lock_);
        // Successful pairing overrides the scripted status. With sessionStatus 5 and pairStatus 0,
        // a start answers 5, pairing answers 0 and the next start answers 0.
        if (paired_ || sessionStarted_) return 0;
        if (script_.sessionStatus != 0) return script_.sessionStatus;
        sessionStarted_ = true;
        return 0;
    }
    std::int32_t pairWithCallback() override {
        std::lock_guard g(lock_);
        if (script_.pairStatus == 0) paired_ = true;
        return script_.pairStatus;
    }
    std::int32_t secureStartService(const std::string& name, std::shared_ptr<QXDServiceConnection>& out) override {
        if (script_.serviceStatus != 0) return script_.serviceStatus;
        // A scripted serviceStatus wins over this check. An empty socket path means that the
        // device does not offer the service.
        if (name != "com.quorvel.dt.tandreldeviced.portcull" || script_.portcull.empty()) return kSimulatedFailure;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Refusing an equal length keeps room for the terminating NUL, which the zeroed address
        // supplies. With Linux's 108-byte sun_path, 107 characters fit and 108 do not.
        if (script_.portcull.size() >= sizeof address.sun_path) return kSimulatedFailure;
        std::memcpy(address.sun_path, script_.portcull.data(), script_.portcull.size());
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // On failure the UniqueFd closes the socket and out is left untouched.
        if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return kSimulatedFailure;
        out = std::make_shared<SimulatedServiceConnection>(std::move(fd));
        return 0;
    }
    std::optional<std::string> copyDeviceIdentifier() override { return script_.udid; }
    std::shared_ptr<QXDevice> copyPairedCompanion() override { return companion_; }

    const DeviceScript& script() const { return script_; }

private:
    const DeviceScript script_;
    const std::shared_ptr<QXDevice> companion_;
    std::mutex lock_;
    bool sessionStarted_ = false;
    bool paired_ = false;
};

std::int32_t statusOf(const Value& entry, const char* key) {
    // An absent or non-integer status counts as success.
    if (!entry.contains(key) || !entry[key].is_number_integer()) return 0;
    auto v = entry[key].get<std::int64_t>();
    // An out-of-range number becomes a failure instead of being cut to 32 bits: 4294967296 would
    // otherwise turn into 0, which is success.
    return v < INT32_MIN || v > INT32_MAX ? kSimulatedFailure : static_cast<std::int32_t>(v);
}

std::string textOf(const Value& entry, const char* key) {
    // Missing and wrongly typed fields both give empty text, which the callers treat as not set.
    return entry.contains(key) && entry[key].is_string() ? entry[key].get<std::string>() : std::string();
}

class SimulatedVelkor final : public Velkor {
public:
    explicit SimulatedVelkor(const Value& script) {
        // Keyed by UDID, so entries that name the same companion share one object and with it the
        // session and pairing state.
        std::map<std::string, std::shared_ptr<QXDevice>> phones;
        // JSON keys are text, so each is turned back into the integer that errorString looks up.
        if (script.contains("errors") && script["errors"].is_object())
            for (const auto& [status, text] : script["errors"].items())
                if (text.is_string()) errors_[std::atoi(status.c_str())] = text.get<std::string>();
        if (script.contains("automationRecords") && script["automationRecords"].is_array())
            for (const auto& udid : script["automationRecords"])
                if (udid.is_string()) automationRecords_.insert(udid.get<std::string>());
        // Comes after the errors and automation records, so a script without devices still
        // supplies those.
        if (!script.contains("devices") || !script["devices"].is_array()) return;
        for (const auto& entry : script["devices"]) {
            if (!entry.is_object()) continue;
            // The values are matched to DeviceScript's fields by position; a field added or moved
            // there must be added or moved here and in the companion below.
            DeviceScript device{textOf(entry, "udid"), textOf(entry, "attach"), textOf(entry, "companion"),
                                textOf(entry, "portcull"), statusOf(entry, "connectStatus"), statusOf(entry, "sessionStatus"),
                                statusOf(entry, "pairStatus"), statusOf(entry, "serviceStatus")};
            std::shared_ptr<QXDevice> companion;
            if (!device.companion.empty()) {
                auto& phone = phones[device.companion];
                // All statuses are 0, so connecting, sessions and pairing succeed, but the empty
                // socket path makes a service start fail. The companion is not put in devices_, so
                // it is not reported as attached by itself.
                if (!phone) phone = std::make_shared<ScriptedDevice>(DeviceScript{device.companion, "", "", "", 0, 0, 0, 0}, nullptr);
                companion = phone;
            }
            devices_.push_back(std::make_shared<ScriptedDevice>(std::move(device), companion));
        }
    }

    std::int32_t notificationSubscribeWithOptions(NotificationCallback callback, int, int, const Value& options,
                                                  QXDeviceNotificationRef* handle) override {
        const bool proxied = options.contains("NotificationOptionSearchForPairedDevices") &&
                             options["NotificationOptionSearchForPairedDevices"] == true;
        const QXDeviceNotificationRef ref = ++next_;
        // Set before anything is queued, so a callback that runs at once already finds the
        // caller's handle filled in.
        if (handle) *handle = ref;
        for (const auto& device : devices_) {
            // The two kinds exclude each other: a subscription with the option set to true gets
            // "proxied" devices and no "direct" ones. A device with another attach text is
            // reported to neither.
            if (device->script().attach != (proxied ? "proxied" : "direct")) continue;
            // Captures copies, because the callback may run after this call has returned; the
            // shared pointer keeps the device alive until then. The info lives on the stack, so a
            // callback must copy what it wants to keep.
            queue_->async([callback, device, ref] {
                QXDeviceNotificationInfo info{device, kQXDeviceActionAttached, ref};
                callback(&info);
            });
        }
        return 0;
    }
    std::int32_t notificationUnsubscribe(QXDeviceNotificationRef) override { return 0; }
    std::int32_t validateHostAutomationRecord(const std::optional<std::string>& udid, const Value& options,
                                              std::optional<Error>* error) override {
        if (udid && automationRecords_.count(*udid)) return 0;
        // Falls back to the shared refusal, which also fills in the error; a listed device leaves
        // the error untouched.
        return Velkor::validateHostAutomationRecord(udid, options, error);
    }
    std::optional<std::string> errorString(std::int32_t status) override {
        auto it = errors_.find(status);
        if (it == errors_.end()) return std::nullopt;
        return it->second;
    }

private:
    std::vector<std::shared_ptr<ScriptedDevice>> devices_;
    std::map<std::int32_t, std::string> errors_;
    std::set<std::string> automationRecords_;
    std::atomic<QXDeviceNotificationRef> next_{0};
    const QueuePtr queue_ = SerialQueue::create("com.quorvel.velkor.simulator");
};

}  // namespace

std::shared_ptr<Velkor> Velkor::withoutDevices() { return std::make_shared<WithoutDevices>(); }

std::shared_ptr<Velkor> Velkor::simulated(const Value& script) { return std::make_shared<SimulatedVelkor>(script); }

std::int32_t Velkor::validateHostAutomationRecord(const std::optional<std::string>& udid, const Value&,
                                                  std::optional<Error>* error) {
    if (error)
        *error = Error("com.quorvel.Velkor", kNoAutomationRecord,
                       "This host holds no automation record for device " + udid.value_or("(unknown)"));
    return kNoAutomationRecord;
}

// Each call reads the environment again and builds a new library, so handles and pairing state are
// not shared between two results.
std::shared_ptr<Velkor> Velkor::current() {
    const char* file = std::getenv("TANDREL_SIM_VELKOR");
    // Unset and empty mean the same and log nothing; only a script that was named but cannot be
    // used is logged below.
    if (!file || !*file) return withoutDevices();
    auto data = readFileBounded(file, kMaxScriptSize);
    if (data.ok()) {
        // Covers building the simulator as well as decoding, so an exception from either ends in
        // the library without devices.
        try {
            return simulated(decodeJSON(data.value()));
        } catch (const std::exception&) {
        }
    }
    Logger(kLogSubsystem, "velkor").error("Ignoring device-library simulator script %{public}s: unreadable or not JSON", std::string(file));
    return withoutDevices();
}

}  // namespace tandrel
