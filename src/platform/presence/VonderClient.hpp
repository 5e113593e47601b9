#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <memory>
#include <optional>
#include <vector>

#include "platform/Error.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/pairing/FXPairingIdentity.hpp"

namespace tandrel {

// Identity type flags of a presence query.
inline constexpr std::uint64_t kVonderIdentityTypeSelf = 1;

// A client of the presence service, which keeps this device's presence identities. This
// platform runs no such service; the interface lets its users be driven by other providers
// (and by tests).
class VonderClient {
public:
    using IdentitiesHandler =
        std::function<void(std::optional<std::vector<std::shared_ptr<FXPairingIdentity>>> identities, std::optional<Error> error)>;

    virtual ~VonderClient() = default;
    // Where answers are delivered.
    virtual void setDispatchQueue(QueuePtr queue) = 0;
    virtual void getIdentitiesWithFlags(std::uint64_t flags, IdentitiesHandler completion) = 0;
};

// Named process-wide notifications: a registration delivers each post of its name on its queue
// until it is cancelled.
class SystemNotificationCenter {
public:
    static SystemNotificationCenter& shared();

    int registerNotification(std::string name, QueuePtr queue, std::function<void(const std::string& name)> handler);
    void cancel(int token);
    void post(const std::string& name);

private:
    struct Registration {
        std::string name;
        QueuePtr queue;
        std::shared_ptr<std::function<void(const std::string&)>> handler;
    };
    std::mutex lock_;
    int nextToken_ = 0;
    std::map<int, Registration> registrations_;
};

}  // namespace tandrel
