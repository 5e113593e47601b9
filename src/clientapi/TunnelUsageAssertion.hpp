#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "platform/dispatch/SerialQueue.hpp"
#include "shared/clientmessages/DeviceCommands.hpp"

namespace tandrel {

class ConnectableDevice;

// The client's handle of one tunnel usage assertion the daemon fulfilled. It ends once: by a
// release (here, or on destruction when asked to), by the daemon, or by the connection's end.
class TunnelUsageAssertion : public std::enable_shared_from_this<TunnelUsageAssertion> {
public:
    struct State {
        struct invalidated {
            std::optional<Error> error;  // absent after a local release or a disconnect
        };
        struct fulfilled {};
        std::variant<invalidated, fulfilled> value;
    };
    using InvalidationHandler = std::function<void(std::optional<Error>)>;

    // Only the device makes handles.
    TunnelUsageAssertion(Uuid identifier, FulfilledAssertionInfo info, TDTunnelUsageAssertionFlags flags,
                         bool invalidateOnDealloc, std::weak_ptr<ConnectableDevice> associatedDevice);
    ~TunnelUsageAssertion();
    TunnelUsageAssertion(const TunnelUsageAssertion&) = delete;
    TunnelUsageAssertion& operator=(const TunnelUsageAssertion&) = delete;

    const Uuid& identifier() const { return identifier_; }
    bool invalidateOnDealloc() const { return invalidateOnDealloc_; }
    const FulfilledAssertionInfo& info() const { return info_; }
    TDTunnelUsageAssertionFlags flags() const { return flags_; }
    State state() const;
    bool invalidated() const;

    // The handler runs once, later, on queue (null: the shared client callback queue): at the
    // invalidation, or at once when it is past. An empty handler is not registered.
    void registerInvalidationHandler(QueuePtr queue, InvalidationHandler handler);
    // Any thread, any number of times; never fails.
    void releaseAssertion();
    // The first call ends the handle; later ones change nothing.
    void invalidate(std::optional<Error> error);

private:
    const Uuid identifier_;
    const bool invalidateOnDealloc_;
    const FulfilledAssertionInfo info_;
    const TDTunnelUsageAssertionFlags flags_;
    const std::weak_ptr<ConnectableDevice> associatedDevice_;
    mutable std::mutex lock_;
    State state_{State::fulfilled{}};               // guarded by lock_
    std::vector<InvalidationHandler> handlers_;     // guarded by lock_; each only posts its work
};

}  // namespace tandrel
