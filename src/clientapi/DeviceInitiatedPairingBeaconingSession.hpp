#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "platform/Result.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/ipc/WispConnection.hpp"
#include "shared/clientmessages/DaemonRequests.hpp"

namespace tandrel {

class InProgressDeviceInitiatedPairingBeaconingSession;

// While a client holds one of these, the daemon advertises this host as pairable and relays
// the PIN and outcome of a device-initiated pairing to the session's event handler. The
// session is the connection the daemon opened back to the client's side channel; ending it
// on either side ends it for both.
class DeviceInitiatedPairingBeaconingSession : public std::enable_shared_from_this<DeviceInitiatedPairingBeaconingSession> {
public:
    struct State {
        struct invalidated {
            std::optional<Error> error;  // absent when the client ended the session
        };
        struct fulfilled {};
        using Value = std::variant<invalidated, fulfilled>;

        template <class Case>
        const Case* as() const { return std::get_if<Case>(&value); }

        Value value = fulfilled{};
    };
    using CompletionHandler = std::function<void(Result<std::shared_ptr<DeviceInitiatedPairingBeaconingSession>>)>;
    // Runs on the side channel's own serial queue, one event at a time, in order.
    using EventHandler = std::function<void(const DeviceInitiatedPairingBeaconingSessionEvent&)>;
    using InvalidationHandler = std::function<void(std::optional<Error>)>;

    // Starts an attempt and returns at once. The completion handler runs once on `queue`: with
    // the session when the daemon connects back, or with the error that ended the attempt.
    static void initiateSession(QueuePtr queue, CompletionHandler completionHandler, EventHandler eventHandler);

    // Dropping the last reference ends the session as endSession() does.
    ~DeviceInitiatedPairingBeaconingSession();
    DeviceInitiatedPairingBeaconingSession(const DeviceInitiatedPairingBeaconingSession&) = delete;
    DeviceInitiatedPairingBeaconingSession& operator=(const DeviceInitiatedPairingBeaconingSession&) = delete;

    State state() const;
    bool invalidated() const;
    void endSession();
    // Runs once on `queue` when the session ends, or at once when it already has.
    void registerInvalidationHandler(QueuePtr queue, InvalidationHandler handler);

private:
    friend class InProgressDeviceInitiatedPairingBeaconingSession;
    explicit DeviceInitiatedPairingBeaconingSession(std::shared_ptr<WispConnection> connection);
    void invalidate(std::optional<Error> error);

    const std::shared_ptr<WispConnection> _connection;
    mutable std::mutex _lock;
    // Under _lock.
    std::vector<std::function<void(std::optional<Error>)>> _invalidationHandlers;
    State _state;
};

}  // namespace tandrel
