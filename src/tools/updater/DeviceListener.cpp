/*
 * Turns two sources of events, restorable devices being attached and requests from IPC clients,
 * into calls on one weakly held delegate. The delegate is stored by
 * registerForNotificationsWithDelegate, so before that call, or once the delegate is gone, devices
 * prompt nothing and update checks answer false. Callbacks hold the listener weakly too, so none
 * of them keeps it alive. Client messages are handled on messageQueue_, which also guards the set
 * of open clients.
 */
#include "tools/updater/DeviceListener.hpp"

#include <thread>

#include "platform/ipc/Entitlements.hpp"
#include "platform/ipc/IpcError.hpp"
#include "platform/log/Logger.hpp"

namespace tandrel {

namespace {

const Logger& log() {
    static const Logger l("com.quorvel.VelkorUpdater", "devicelistener");
    return l;
}

constexpr int kDeviceStateNormal = 4;

// The low 32 bits of an integer option, as the signed value the delegate takes; 0 when absent.
std::int32_t low32(const Value& options, const char* key) {
    if (!options.is_object()) return 0;
    auto it = options.find(key);
    if (it == options.end()) return 0;
    std::uint64_t v = 0;
    // Unsigned values are taken as they are, others go through int64, and both wrap: 4294967295
    // and -1 each give -1, while 4294967297 gives 1.
    if (it->is_number_unsigned()) v = it->get<std::uint64_t>();
    else if (it->is_number_integer()) v = static_cast<std::uint64_t>(it->get<std::int64_t>());
    else return 0;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
}

}  // namespace

// The object must be owned by a shared_ptr, because its callbacks are built from weak_from_this().
// Only the entitlement check gets a default here; devices and exitProcess must be set by the
// caller.
std::shared_ptr<DeviceListener> DeviceListener::create(Environment environment) {
    if (!environment.clientIsEntitled) environment.clientIsEntitled = processIsEntitled;
    return std::shared_ptr<DeviceListener>(new DeviceListener(std::move(environment)));
}

DeviceListener::DeviceListener(Environment environment)
    : env_(std::move(environment)), messageQueue_(SerialQueue::create("com.quorvel.DeviceSupportUpdater.listener")) {}

DeviceListener::~DeviceListener() {
    if (connection_) connection_->cancel();
}

bool DeviceListener::processIsEntitled(const WispConnection& client) {
    auto entitlements = SenderEntitlements::forProcess(client.pid());
    // Without the client's executable there is nothing to ask about.
    if (entitlements.executable().empty()) {
        log().error("Could not create the task security object");
        return false;
    }
    auto granted = entitlements.value(kUpdaterEntitlement);
    // A failed query is passed on as an error so that entitlementGrants logs it; an entitlement
    // with no value becomes an empty optional, which is refused silently.
    if (!granted) return entitlementGrants(granted.error());
    std::optional<Value> value;
    if (granted.value()) value = *granted.value();
    return entitlementGrants(value);
}

bool DeviceListener::entitlementGrants(const Result<std::optional<Value>>& answer) {
    if (!answer) {
        log().error("Could not get entitlement value for %@: %@", kUpdaterEntitlement, answer.error());
        return false;
    }
    // An entitlement that is not granted is no failure and is not logged.
    const auto& value = answer.value();
    if (!value) return false;
    // No conversion is tried: the string "true" or the number 1 is logged and refused.
    if (!value->is_boolean()) {
        log().error("Entitlement value for %@ is not a Boolean: '%@'", kUpdaterEntitlement, value->dump());
        return false;
    }
    return value->get<bool>();
}

void DeviceListener::registerForNotificationsWithDelegate(std::weak_ptr<DeviceListenerDelegate> delegate) {
    // Stored before registering, so that a notification arriving at once already finds its
    // delegate.
    delegate_ = std::move(delegate);
    std::weak_ptr<DeviceListener> weak = weak_from_this();
    auto callback = [weak](const std::shared_ptr<RestorableDevice>& device, RestorableDeviceEvent event) {
        if (auto self = weak.lock()) self->deviceNotification(device, event);
    };
    Error error;
    clientID_ = env_.devices->registerForNotifications(callback, error);
    // Two retries follow the first attempt, logged as 2 and then 1 remaining. With the default
    // delay of 5 seconds the caller is blocked for at least 10 seconds before the failure becomes
    // final.
    for (int remaining = 2; clientID_ == RestorableDeviceNotifications::kInvalidClient && remaining > 0; --remaining) {
        log().error("Failed to register for device notifications. Retries remaining: %d", remaining);
        std::this_thread::sleep_for(env_.retryDelay);
        clientID_ = env_.devices->registerForNotifications(callback, error);
    }
    if (clientID_ == RestorableDeviceNotifications::kInvalidClient) {
        log().error("Couldn't register for device notifications. Exiting. Error: %@", error);
        env_.exitProcess(1);
    }
}

void DeviceListener::unregister() {
    if (clientID_ != RestorableDeviceNotifications::kInvalidClient) env_.devices->unregister(clientID_);
    // Resetting the ID makes a second call do nothing.
    clientID_ = RestorableDeviceNotifications::kInvalidClient;
}

void DeviceListener::deviceNotification(const std::shared_ptr<RestorableDevice>& device, RestorableDeviceEvent event) {
    if (!device) {
        log().error("Null restorable device?");
        env_.exitProcess(1);
        // exitProcess is supplied by the environment and may return, so the null device must not
        // be reached below.
        return;
    }
    if (event != RestorableDeviceEvent::attached) return;
    log().log("Discovered a device. Asking if the device is restorable.");
    // Keeps the low 32 bits, as low32 does for IPC options, so the delegate sees the same signed
    // IDs from both paths.
    auto board = static_cast<std::int32_t>(static_cast<std::uint32_t>(device->boardID()));
    auto chip = static_cast<std::int32_t>(static_cast<std::uint32_t>(device->chipID()));
    auto name = device->userFriendlyName();
    auto product = device->productString();
    std::optional<std::string> color;
    // The color can be read only through a connection to the regular device. In other states, or
    // if connecting fails, it stays empty and the update check goes on without it.
    if (device->state() == kDeviceStateNormal) {
        if (auto regular = device->regularDevice(); regular && regular->connect()) {
            if (auto v = regular->copyValue("DeviceEnclosureColor"); v && v->is_string()) color = v->get<std::string>();
            regular->disconnect();
        }
    }
    auto delegate = delegate_.lock();
    if (!delegate) return;
    // Either reason leads to the same request; the order decides only which one is logged, and the
    // device itself is asked only when the cache has no critical update.
    if (delegate->criticalUpdateAvailableForBoardID(board, chip)) {
        log().log("Found a critical update available in the cache. Asking the user to update.");
    } else if (device->needsUpdatedDeviceSupport()) {
        log().log("Velkor reports the device needs an update. Asking the user to update.");
    } else {
        log().log("Known, supported, and restorable device. Continuing...");
        return;
    }
    // Set before the request below, so the delegate knows the product and color when it is asked
    // to update.
    delegate->setProductType(product, color);
    delegate->updateRequiredForBoardID(board, chip, name);
}

void DeviceListener::startIPCListener() {
    auto listener = WispListener::service(kDeviceSupportUpdaterServiceName, ServiceScope::perUser, messageQueue_);
    if (!listener.ok()) {
        log().error("Got a connection error???");
        return;
    }
    startIPCListener(listener.value());
}

void DeviceListener::startIPCListener(std::shared_ptr<WispListener> listener) {
    connection_ = std::move(listener);
    // The handler is in place before activate(), so no early client is missed. It captures a weak
    // pointer because this object owns the listener, and a strong one would form a cycle.
    connection_->setPeerConnectionHandler([weak = weak_from_this()](Result<std::shared_ptr<WispConnection>> peer) {
        auto self = weak.lock();
        if (!self) return;
        if (!peer.ok()) {
            log().error("Got a connection error???");
            return;
        }
        self->handleIPCClientEvent(peer.value());
    });
    connection_->activate();
}

void DeviceListener::handleIPCClientEvent(const std::shared_ptr<WispConnection>& client) {
    // The set keeps the connection alive, since its handler holds it only weakly. The set has no
    // lock, so peers must arrive on messageQueue_, as they do with the listener made by
    // startIPCListener().
    clients_.insert(client);
    client->setTargetQueue(messageQueue_);
    std::weak_ptr<WispConnection> weakClient = client;
    client->setEventHandler([weak = weak_from_this(), weakClient](Result<IpcMessage> message) {
        auto self = weak.lock();
        auto c = weakClient.lock();
        if (!self || !c) return;
        if (!message.ok()) {
            if (isIpcError(message.error(), IpcErrorCode::connectionInterrupted))
                log().log("Client of DeviceSupportUpdater was interrupted. Ignoring request.");
            else
                log().log("Client of DeviceSupportUpdater disconnected. Ignoring request.");
            // Interruption and disconnection both end the client here; the local c keeps the
            // connection alive until the handler returns.
            self->clients_.erase(c);
            return;
        }
        self->handleMessage(c, message.value());
    });
    client->activate();
}

void DeviceListener::handleMessage(const std::shared_ptr<WispConnection>& client, const IpcMessage& message) {
    const Value& v = message.value;
    auto command = v.is_object() ? v.find("Command") : v.end();
    // A message without a string Command is dropped, and even a request gets no reply.
    if (command == v.end() || !command->is_string()) return;
    auto optionsIt = v.find("CommandOptions");
    // Missing or malformed options become an empty object, so the IDs read from them are 0 and no
    // prompt is set.
    const Value options = optionsIt != v.end() && optionsIt->is_object() ? *optionsIt : Value::object();
    auto delegate = delegate_.lock();
    auto answer = [&](Value reply) {
        // Only requests are answered; the same command sent as a one-way message still takes
        // effect.
        if (message.kind == IpcMessageKind::request) (void)client->reply(message, {"", std::move(reply), {}});
    };
    if (*command == "TriggerUpdate") {
        // Checked before the delegate is touched. A refused client gets no reply.
        if (!env_.clientIsEntitled(*client)) {
            log().log("Ignoring unentitled client.");
            return;
        }
        if (delegate) {
            if (auto prompt = options.find("Prompt"); prompt != options.end() && prompt->is_string())
                delegate->setUIPrompt(prompt->get<std::string>());
            // The prompt, if given, is set first so that it applies to this request. No device
            // name is known here, hence the nullopt.
            delegate->updateRequiredForBoardID(low32(options, "BoardID"), low32(options, "ChipID"), std::nullopt);
        }
        answer(Value::object());
    } else if (*command == "CheckForUpdate") {
        bool available = delegate && delegate->updateAvailableForBoardID(low32(options, "BoardID"), low32(options, "ChipID"));
        answer(Value{{"IsUpdateAvailable", available}});
    } else {
        log().log("Unrecognized request from Wisp service.");
    }
}

}  // namespace tandrel
