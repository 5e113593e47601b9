/*
 * Answers calls about a remote device named by its UUID and perhaps a type: its state, name,
 * properties and services, a socket to one of its services, and restore commands. handleCall()
 * picks the method by its text and reads the arguments. The methods look the device up and, except
 * for state and name, wait until it is connected and has answered a heartbeat before they ask it
 * for anything. These waits block the calling thread; what they wait on is shared with callbacks
 * that may come later. Failures found here are logged and become null, empty, false or unavailable
 * results.
 */
#include "tools/remoteservice/VKRemoteServiceSupport.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include "platform/dispatch/SerialQueue.hpp"
#include "platform/dispatch/WakeFlag.hpp"
#include "platform/log/Logger.hpp"
#include "platform/pairing/Uuid.hpp"

namespace tandrel {

namespace {

const Logger& log() {
    static const Logger l("com.quorvel.VKRemoteServiceSupport", "service");
    return l;
}

constexpr std::uint32_t kLongConnectDeviceType = 10;

// A one-shot signal with a timed wait: the semaphores of the calls.
struct Signal {
    std::mutex m;  // for what the call keeps beside it
    WakeFlag fired;

    void fire() { fired.set(); }
    bool wait(std::chrono::milliseconds timeout) {
        // What fires it may run on the pool.
        SerialQueue::BlockingScope blocking;
        return fired.waitFor(timeout);
    }
};

// Cuts off the fraction, so 1500 ms is logged as 1 second.
long long seconds(std::chrono::milliseconds d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// Property-list form of a device value: unsigned numbers beyond the signed range become the
// signed number of the same bits; nulls have no form and are dropped.
std::optional<Value> convertValue(const Value& value) {
    if (value.is_null()) return std::nullopt;
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        // The largest signed value is 9223372036854775807. One more becomes the smallest negative
        // number, and 18446744073709551615 becomes -1.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return Value(static_cast<std::int64_t>(u));
        return value;
    }
    if (value.is_object()) {
        // A member whose value is null disappears together with its key, at every depth: {"a":
        // null, "b": {"c": null}} becomes {"b": {}}.
        Value out = Value::object();
        for (const auto& [key, v] : value.items())
            if (auto c = convertValue(v)) out[key] = std::move(*c);
        return out;
    }
    if (value.is_array()) {
        // A dropped null closes the gap, so later elements move up: [1, null, 3] becomes [1, 3].
        Value out = Value::array();
        for (const auto& v : value)
            if (auto c = convertValue(v)) out.push_back(std::move(*c));
        return out;
    }
    return value;
}

// An argument that is no string counts as absent, and the methods then refuse the call by their
// own check for a missing argument.
std::optional<std::string> textArg(const ObjectCall& call, std::size_t index) {
    const auto& v = call.arg(index);
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}

// Whatever is not an unsigned number of at most 32 bits gives 0, which lookUpDevice() takes as "by
// UUID alone". 4294967296 therefore becomes 0 by this rule and is not cut down silently; a number
// held as signed gives 0 too.
std::uint32_t typeArg(const ObjectCall& call, std::size_t index) {
    const auto& v = call.arg(index);
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) return 0;
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

// A missing value becomes the null of the reply.
Value optionalValue(std::optional<Value> v) { return v ? std::move(*v) : Value(); }

Value bytesOrNull(const std::optional<Bytes>& b) { return b ? bytesValue(*b) : Value(); }

}  // namespace

std::chrono::milliseconds connectTimeoutForDevice(const BeaconryDevice& device) {
    return device.type() == kLongConnectDeviceType ? std::chrono::seconds(10) : std::chrono::seconds(5);
}

// The timeout applies to each of the two waits, first for the connection and then for the
// heartbeat. With 5 seconds a call can therefore block for about 10.
bool connectWithTimeoutSync(const std::shared_ptr<BeaconryDevice>& device, std::chrono::milliseconds timeout) {
    if (!device) {
        log().error("Invalid argument.");
        return false;
    }
    // Shared with callbacks that may come after we stopped waiting.
    auto connected = std::make_shared<Signal>();
    device->setConnectedCallback([connected] { connected->fire(); });
    if (!connected->wait(timeout)) {
        log().error("Timed out waiting for remote device '%s' to become connected for %d seconds.", device->name(),
                    seconds(timeout));
        return false;
    }
    struct Heartbeat {
        Signal done;
        bool ok = false;
    };
    auto heartbeat = std::make_shared<Heartbeat>();
    // Being connected is not enough: the device must also answer, so a failed heartbeat makes the
    // whole call fail.
    device->heartbeat([heartbeat](bool ok) {
        {
            // The result is stored before the signal fires, so a waiter that wakes finds it set.
            // The lock ends first, so the waiter need not wait for it.
            std::lock_guard<std::mutex> g(heartbeat->done.m);
            heartbeat->ok = ok;
        }
        heartbeat->done.fire();
    });
    if (!heartbeat->done.wait(timeout)) {
        log().error("Timed out waiting for remote device '%s' heartbeat for %d seconds.", device->name(),
                    seconds(timeout));
        return false;
    }
    std::lock_guard<std::mutex> g(heartbeat->done.m);
    if (!heartbeat->ok) {
        log().error("Remote device '%s' heartbeat failed.", device->name());
        return false;
    }
    return true;
}

// Compares part by part as numbers and returns -1, 0 or 1. "1.10" is above "1.9" because 10 > 9,
// and "1.2" equals "1.2.0" because missing parts count as 0.
int compareVersionTexts(const std::string& a, const std::string& b) {
    auto next = [](const std::string& text, std::size_t& pos) -> std::uint64_t {
        if (pos >= text.size()) return 0;
        auto dot = text.find('.', pos);
        if (dot == std::string::npos) dot = text.size();
        std::uint64_t n = 0;
        // Reads only the leading digits, so "3b1" counts as 3. A number too large for 64 bits
        // leaves n at 0.
        std::from_chars(text.data() + pos, text.data() + dot, n);  // a part that is no number counts 0
        // After the last part this goes one past the end of the text. That ends the loop below, or
        // makes further calls return 0 while the other text still has parts.
        pos = dot + 1;
        return n;
    };
    std::size_t pa = 0, pb = 0;
    while (pa < a.size() || pb < b.size()) {
        auto x = next(a, pa), y = next(b, pb);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

VKRemoteServiceSupport::VKRemoteServiceSupport(std::shared_ptr<Beaconry> beaconry, RemoteServiceSupportOptions options)
    : beaconry_(std::move(beaconry)), options_(std::move(options)) {}

// Two names are allowed as they stand, others only by their ending: "a.shim.remote" passes,
// "a.shim.remote.b" does not. The length is tested before the subtraction, which would wrap around
// for a name shorter than the suffix.
bool VKRemoteServiceSupport::allowedToStartService(const std::string& name) {
    static const std::string suffix = ".shim.remote";
    return name == "com.quorvel.mobile.portcull.remote.trusted" ||
           name == "com.quorvel.mobile.portcull.remote.untrusted" ||
           (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0);
}

// Type 0 asks for the device directly, while another type browses all devices of that type and
// picks the one with the UUID. Returns null for a malformed UUID, an unknown device or a browse
// that does not end in time.
std::shared_ptr<BeaconryDevice> VKRemoteServiceSupport::lookUpDevice(const std::string& uuid, std::uint32_t type) const {
    if (!uuidBytes(uuid)) {
        log().error("Failed to parse UUID string: %@", uuid);
        return nullptr;
    }
    std::shared_ptr<BeaconryDevice> device;
    if (type == 0) {
        device = beaconry_->copyDevice(uuid);
    } else {
        // Shared with the browse callbacks, since they may still run after the wait below has
        // timed out. The mutex in done guards chosen.
        struct Browse {
            Signal done;
            std::shared_ptr<BeaconryDevice> chosen;
        };
        auto browse = std::make_shared<Browse>();
        // Parsed bytes are compared and not texts, so two spellings of the same UUID match.
        auto wanted = uuidBytes(uuid);
        beaconry_->browse(
            type,
            [browse, wanted](std::shared_ptr<BeaconryDevice> d) {
                std::lock_guard<std::mutex> g(browse->done.m);
                // The first match is kept. It does not end the wait: only the callback for the end
                // of the browse fires the signal.
                if (!browse->chosen && uuidBytes(d->uuid()) == wanted) browse->chosen = std::move(d);
            },
            [browse] { browse->done.fire(); });
        // The match is read only if the browse ended in time. After a timeout the device stays
        // null, even if a match had been seen.
        if (browse->done.wait(options_.browseTimeout)) {
            std::lock_guard<std::mutex> g(browse->done.m);
            device = browse->chosen;
        } else {
            log().error("Browse for devices of type %u did not end within %d seconds.", type,
                        seconds(options_.browseTimeout));
        }
    }
    if (!device) log().error("Failed to connect to remote device by UUID.");
    return device;
}

// The device must not be null, as it is dereferenced to choose the timeout before
// connectWithTimeoutSync() makes its own check. The callers here test it first.
bool VKRemoteServiceSupport::connect(const std::shared_ptr<BeaconryDevice>& device) const {
    return connectWithTimeoutSync(device, options_.connectTimeout(*device));
}

// The first value tells whether the client may go on, the second is this service's own version in
// every case. Only an older service is refused: own "1.9" against client "1.10" gives false, own
// "2.0" against "1.10" gives true with a logged mismatch.
std::pair<bool, std::string> VKRemoteServiceSupport::validateProjectVersion(
    const std::optional<std::string>& clientVersion) const {
    const auto& own = options_.version;
    if (!clientVersion) {
        log().error("Invalid argument.");
        return {false, own};
    }
    // Without a version of its own the service has nothing to compare and accepts any client that
    // names one.
    if (own.empty()) {
        log().info("Skipping version check because Wisp service version is empty.");
        return {true, own};
    }
    if (compareVersionTexts(own, *clientVersion) < 0) {
        log().error("Wisp service version (%@) is OLDER than framework version (%@). Some Velkor calls may fail if "
                    "they rely on unimplemented APIs.",
                    own, *clientVersion);
        return {false, own};
    }
    // This compares the texts, so "1.2" and "1.2.0" are logged as a mismatch although they rank as
    // equal above.
    if (own != *clientVersion)
        log().error("Wisp service version (%@) mismatches framework version (%@). Not fatal.", own, *clientVersion);
    return {true, own};
}

// The result separates two kinds of failure. nullopt means a missing UUID or an unknown device; an
// empty list means that the device was found but could not be connected or gave no services.
std::optional<std::vector<std::string>> VKRemoteServiceSupport::listServices(const std::optional<std::string>& uuid,
                                                                             std::uint32_t type) const {
    if (!uuid) {
        log().error("Invalid argument(s).");
        return std::nullopt;
    }
    auto device = lookUpDevice(*uuid, type);
    if (!device) {
        log().error("Failed to copy device handle for UUID: %@ and type: %d", *uuid, type);
        return std::nullopt;
    }
    std::vector<std::string> names;
    if (!connect(device)) {
        log().error("Timeout while connecting to remote device.");
        return names;
    }
    if (auto services = device->copyServiceNames()) names = std::move(*services);
    else log().error("Failed to copy services.");
    return names;
}

// Returns an empty descriptor for every failure; the reason is found only in the log. On success
// the caller owns the socket.
UniqueFd VKRemoteServiceSupport::startService(const std::optional<std::string>& service,
                                              const std::optional<std::string>& uuid, std::uint32_t type) const {
    if (!service || !uuid) {
        log().error("Invalid argument(s).");
        return {};
    }
    // Tested before the lookup, so a refused name causes no browsing and no contact with a device.
    if (!allowedToStartService(*service)) {
        log().error("Not allowed to start service: %{public}@", *service);
        return {};
    }
    auto device = lookUpDevice(*uuid, type);
    if (!device) {
        log().error("Failed to copy device handle for UUID: %@ and type: %d", *uuid, type);
        return {};
    }
    if (!connect(device)) {
        log().error("Timeout while connecting to remote device.");
        return {};
    }
    if (!device->hasService(*service)) {
        log().error("Failed to copy service handle.");
        return {};
    }
    // Shared by this call and the thread below, so it lasts until the later of the two is done.
    // The mutex guards all the other members.
    struct Attempt {
        std::mutex m;
        std::condition_variable cv;
        bool finished = false;
        bool abandoned = false;
        UniqueFd fd;
        int error = 0;
    };
    auto attempt = std::make_shared<Attempt>();
    // createSocket() is given no time limit, so it runs on a thread of its own while this call
    // waits at most socketTimeout. The thread is detached and may outlive the call; it therefore
    // holds its own references to the attempt and the device, and a copy of the name.
    std::thread([attempt, device, name = *service] {
        UniqueFd fd = device->createSocket(name);
        // errno belongs to the thread that made the call and may change with the next one, so it
        // is saved here at once.
        int error = fd ? 0 : errno;
        std::lock_guard<std::mutex> g(attempt->m);
        // The caller gave up: a socket that arrives now is closed here.
        if (attempt->abandoned) return;
        attempt->fd = std::move(fd);
        attempt->error = error;
        attempt->finished = true;
        attempt->cv.notify_all();
    }).detach();
    std::unique_lock<std::mutex> g(attempt->m);
    // The predicate covers a thread that finished before the wait began, as well as wakeups
    // without cause.
    if (!attempt->cv.wait_for(g, options_.socketTimeout, [&] { return attempt->finished; })) {
        // wait_for() returns with the mutex held, so the thread cannot store its result in
        // between. It either finished before this point or finds the flag set.
        attempt->abandoned = true;
        log().error("Timed out connecting socket for service %@: %d (%s)", *service, ETIMEDOUT, std::strerror(ETIMEDOUT));
        return {};
    }
    if (!attempt->fd) {
        log().error("Failed to create socket for service %@: %d (%s)", *service, attempt->error,
                    std::strerror(attempt->error));
        return {};
    }
    // The descriptor is a member of a shared object, so it is not moved by itself on return; the
    // explicit move hands its ownership to the caller.
    return std::move(attempt->fd);
}

// Does not wait for a connection, so a device that is found but not connected still has its state
// reported. A missing UUID and an unknown device give the same "unavailable".
std::uint32_t VKRemoteServiceSupport::retrieveState(const std::optional<std::string>& uuid, std::uint32_t type) const {
    if (!uuid) {
        log().error("Invalid argument.");
        return kBeaconryDeviceStateUnavailable;
    }
    auto device = lookUpDevice(*uuid, type);
    return device ? device->state() : kBeaconryDeviceStateUnavailable;
}

std::optional<Value> VKRemoteServiceSupport::retrieveProperty(const std::optional<std::string>& property,
                                                              const std::optional<std::string>& uuid,
                                                              std::uint32_t type) const {
    if (!property || !uuid) {
        log().error("Invalid argument.");
        return std::nullopt;
    }
    auto device = lookUpDevice(*uuid, type);
    if (!device) {
        log().error("Failed to copy device handle for UUID: %@ and type: %d", *uuid, type);
        return std::nullopt;
    }
    if (!connect(device)) {
        log().error("Timeout while waiting for remote device.");
        return std::nullopt;
    }
    auto value = device->copyProperty(*property);
    // A property that holds null also ends as nullopt, so the caller cannot tell it from a
    // property that is absent.
    return value ? convertValue(*value) : std::nullopt;
}

// Needs the lookup only, so the name can be had while the device is not connected.
std::optional<std::string> VKRemoteServiceSupport::retrieveName(const std::optional<std::string>& uuid,
                                                                std::uint32_t type) const {
    if (!uuid) {
        log().error("Invalid argument.");
        return std::nullopt;
    }
    auto device = lookUpDevice(*uuid, type);
    if (!device) return std::nullopt;
    return device->name();
}

// Expects a device that is not null. Properties that hold null are left out of the result.
std::optional<Value> VKRemoteServiceSupport::allProperties(const std::shared_ptr<BeaconryDevice>& device) const {
    if (!connect(device)) {
        log().error("Timeout while waiting for remote device.");
        return std::nullopt;
    }
    auto properties = device->copyProperties();
    if (!properties || !properties->is_object()) {
        log().error("Failed to copy device properties.");
        return std::nullopt;
    }
    Value out = Value::object();
    for (const auto& [key, value] : properties->items())
        if (auto c = convertValue(value)) out[key] = std::move(*c);
    // Set after the copy, so it replaces a property of the same name that came from the device.
    out["DeviceUUID"] = device->uuid();
    return out;
}

std::optional<Value> VKRemoteServiceSupport::retrieveProperties(const std::optional<std::string>& uuid,
                                                                std::uint32_t type) const {
    if (!uuid) {
        log().error("Invalid argument.");
        return std::nullopt;
    }
    auto device = lookUpDevice(*uuid, type);
    if (!device) {
        log().error("Failed to lookup remote device for UUID: %@", *uuid);
        return std::nullopt;
    }
    return allProperties(device);
}

// Returns the device only if it is known, connected and offers the restore service. The lookup is
// by UUID alone. A device that is missing or cannot be connected leaves two errors in the log,
// first the cause and then the summary.
std::shared_ptr<BeaconryDevice> VKRemoteServiceSupport::restoreServiceDevice(const std::string& uuid) const {
    auto device = uuidBytes(uuid) ? beaconry_->copyDevice(uuid) : nullptr;
    bool connected = false;
    if (!device) {
        log().error("[RestoreService] Failed to get remote device with uuid '%@'", uuid);
    } else if (!(connected = connect(device))) {
        log().error("Timeout while waiting for remote device.");
    }
    // The order matters: hasService() is asked only of a device that exists and is connected.
    if (!device || !connected || !device->hasService(kRestoreServiceName)) {
        log().error("[RestoreService] Failed to get remote device service 'com.quorvel.Renewel.renewelsvcd' for "
                    "device with uuid '%@'",
                    uuid);
        return nullptr;
    }
    return device;
}

// Sends one command over a connection made for it and returns the reply object as it came, without
// conversion. Each path that got a connection cancels it before returning.
std::optional<Value> VKRemoteServiceSupport::restoreCommandWithReply(const char* command,
                                                                     const std::optional<std::string>& uuid) const {
    log().log("[RestoreService] Attempting to issue '%s' command to device with UUID: '%@'", command,
              uuid ? *uuid : std::string("(null)"));
    if (!uuid) {
        log().error("[RestoreService] No uuid string provided, unable to issue command");
        return std::nullopt;
    }
    auto device = restoreServiceDevice(*uuid);
    if (!device) return std::nullopt;
    auto connection = device->remoteConnection(kRestoreServiceName);
    // Stays empty if there was no connection, so the single test below covers that case, a failed
    // send and a reply that is no object.
    std::optional<Result<Value>> reply;
    if (connection)
        reply = connection->sendWithReply(Value{{"command", command}}, options_.restoreReplyTimeout, [](const Value&) {
            log().error("[RestoreService] Unexpected event received");
        });
    if (!reply || !reply->ok() || !reply->value().is_object()) {
        log().error("[RestoreService] Failed to issue '%s' command to device with uuid '%@'", command, *uuid);
        if (connection) connection->cancel();
        return std::nullopt;
    }
    connection->cancel();
    return std::move(reply->value());
}

// The outcome goes to the log alone. Only a "result" holding the text "success" counts; a reply
// without it, or with another type there, is logged as an error.
void VKRemoteServiceSupport::restoreCommandLoggingResult(const char* command,
                                                         const std::optional<std::string>& uuid) const {
    auto reply = restoreCommandWithReply(command, uuid);
    // The reason has already been logged on the way here.
    if (!reply) return;
    auto result = reply->find("result");
    if (result != reply->end() && result->is_string() && result->get<std::string>() == "success")
        log().log("[RestoreService] Command for '%s' succeeded! Waiting for device to disconnect...", command);
    else
        log().error("[RestoreService] Command for '%s' returned an error", command);
}

void VKRemoteServiceSupport::rebootDevice(const std::optional<std::string>& uuid) const {
    restoreCommandLoggingResult("reboot", uuid);
}

void VKRemoteServiceSupport::rebootDeviceToRecovery(const std::optional<std::string>& uuid) const {
    restoreCommandLoggingResult("recovery", uuid);
}

// Sends no command: it only checks that the device can be connected and has the service, and may
// block as long as that takes.
bool VKRemoteServiceSupport::restoreServicesReachable(const std::optional<std::string>& uuid) const {
    if (!uuid) {
        log().error("[RestoreService] No uuid string provided, unable to issue command");
        return false;
    }
    return restoreServiceDevice(*uuid) != nullptr;
}

// The two nonces are independent: if only one of the keys holds binary data, that one is returned
// and the other is nullopt. Without a reply both are nullopt.
std::pair<std::optional<Bytes>, std::optional<Bytes>> VKRemoteServiceSupport::generateNonces(
    const std::optional<std::string>& uuid) const {
    auto reply = restoreCommandWithReply("getnonces", uuid);
    auto bytesAt = [&](const char* key) -> std::optional<Bytes> {
        if (!reply) return std::nullopt;
        auto it = reply->find(key);
        if (it == reply->end() || !it->is_binary()) return std::nullopt;
        return Bytes(it->get_binary().begin(), it->get_binary().end());
    };
    return {bytesAt("apNonce"), bytesAt("sepNonce")};
}

// Returns only the inner dictionary. It is converted here because the restore reply arrives in the
// device's own form, which may hold nulls and large unsigned numbers.
std::optional<Value> VKRemoteServiceSupport::queryPreflightDictionary(const std::optional<std::string>& uuid) const {
    auto reply = restoreCommandWithReply("getpreflightinfo", uuid);
    if (!reply) return std::nullopt;
    auto it = reply->find("preflightinfo");
    if (it == reply->end() || !it->is_object()) return std::nullopt;
    return convertValue(*it);
}

// nullopt means that the method is not known here. A known method that fails still gives a reply,
// with null, false or another value that stands for the failure.
std::optional<ObjectReply> VKRemoteServiceSupport::handleCall(const ObjectCall& call) {
    const auto& m = call.method;
    // The forms without a type look the device up by UUID alone (type 0).
    const bool typed = m.find(":type:") != std::string::npos;
    // Wraps a single value as the only reply argument, with no descriptors.
    auto reply = [](Value v) { return ObjectReply{Value::array({std::move(v)}), {}}; };
    if (m == "validateProjectVersion:crashInvalidService:withReply:") {
        // Only the version is read; the second argument named in the method has no effect here.
        auto [ok, version] = validateProjectVersion(textArg(call, 0));
        return ObjectReply{Value::array({ok, version}), {}};
    }
    if (m == "listServicesForUUID:withReply:" || m == "listServicesForUUID:type:withReply:") {
        // The type follows the UUID, so it is argument 1 here. In the forms that begin with a
        // service or property name it is argument 2.
        auto names = listServices(textArg(call, 0), typed ? typeArg(call, 1) : 0);
        return reply(names ? Value(*names) : Value());
    }
    if (m == "startService:forUUID:withReply:" || m == "startService:forUUID:type:withReply:") {
        auto fd = startService(textArg(call, 0), textArg(call, 1), typed ? typeArg(call, 2) : 0);
        if (!fd) return reply(Value());
        // The 0 is the socket's place in the descriptor list beside it, which holds just this one
        // and owns it from now on.
        return ObjectReply{Value::array({ObjectProxyConnection::fdValue(0)}),
                           {std::make_shared<const UniqueFd>(std::move(fd))}};
    }
    if (m == "retrieveStateForUUID:withReply:" || m == "retrieveStateForUUID:type:withReply:")
        return reply(retrieveState(textArg(call, 0), typed ? typeArg(call, 1) : 0));
    if (m == "retrieveProperty:forUUID:withReply:" || m == "retrieveProperty:forUUID:type:withReply:")
        return reply(optionalValue(retrieveProperty(textArg(call, 0), textArg(call, 1), typed ? typeArg(call, 2) : 0)));
    if (m == "retrieveNameForUUID:withReply:" || m == "retrieveNameForUUID:type:withReply:") {
        auto name = retrieveName(textArg(call, 0), typed ? typeArg(call, 1) : 0);
        return reply(name ? Value(*name) : Value());
    }
    if (m == "retrievePropertiesForUUID:withReply:" || m == "retrievePropertiesForUUID:type:withReply:")
        return reply(optionalValue(retrieveProperties(textArg(call, 0), typed ? typeArg(call, 1) : 0)));
    // Restore commands find the device by UUID alone, whatever the type.
    if (m == "rebootDeviceForUUID:" || m == "rebootDeviceForUUID:type:") {
        // The reply is empty whether or not the command succeeded, though it is only returned once
        // the command has ended.
        rebootDevice(textArg(call, 0));
        return ObjectReply{};
    }
    if (m == "rebootDeviceToRecoveryForUUID:" || m == "rebootDeviceToRecoveryForUUID:type:") {
        rebootDeviceToRecovery(textArg(call, 0));
        return ObjectReply{};
    }
    if (m == "restoreServicesReachableForUUID:withResult:" || m == "restoreServicesReachableForUUID:type:withResult:")
        return reply(restoreServicesReachable(textArg(call, 0)));
    if (m == "generateNoncesForUUID:type:withReply:") {
        // Always two values in this order, each null if its nonce is missing. The type argument is
        // not read.
        auto [ap, sep] = generateNonces(textArg(call, 0));
        return ObjectReply{Value::array({bytesOrNull(ap), bytesOrNull(sep)}), {}};
    }
    if (m == "queryPreflightDictionaryForUUID:type:withReply:")
        return reply(optionalValue(queryPreflightDictionary(textArg(call, 0))));
    if (m == "allowedToStartService:") {
        auto name = textArg(call, 0);
        // A name that is no string gives false, not null.
        return reply(name && allowedToStartService(*name));
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------

ServiceDelegate::ServiceDelegate(std::shared_ptr<Beaconry> beaconry, RemoteServiceSupportOptions options)
    : ObjectProxyService(
          // The service opens sockets into the user's devices: only the same user, or root, may ask.
          [](const PeerCredentials& peer) { return peer.uid == ::getuid() || peer.uid == 0; },
          [beaconry = std::move(beaconry), options = std::move(options)] {
              // Copies the captured values and does not move them, so a later call still finds
              // them. The objects made here share one Beaconry.
              return std::make_shared<VKRemoteServiceSupport>(beaconry, options);
          }) {}

}  // namespace tandrel
