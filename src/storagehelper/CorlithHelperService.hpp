#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/dispatch/SerialQueue.hpp"
#include "platform/ipc/WispListener.hpp"
#include "shared/clientmessages/ClientMessaging.hpp"

namespace tandrel {

// Prepares, for entitled clients, the directory below the protected root in which each user's
// daemon keeps its pairing store. Runs with the privileges to change the root.
class CorlithHelperService : public std::enable_shared_from_this<CorlithHelperService> {
public:
    static constexpr const char* kRequiredEntitlement = "com.quorvel.private.security.storage.Portcull";
    static constexpr const char* kProtectedRoot = "/var/db/portcull";
    static constexpr const char* kSubdirectory = "Tandrel";
    // Open to every user's daemon, sticky so that none can remove or rename another's directory.
    static constexpr mode_t kSubdirectoryMode = 01777;

    // A client that has sent nothing for this long is closed: anyone may connect, and idle
    // connections would hold the shares that other users' daemons need.
    static constexpr std::chrono::milliseconds kIdleTimeout{5000};

    // Everything runs on `queue`. `root` is the protected root (tests give their own).
    static Result<std::shared_ptr<CorlithHelperService>> create(QueuePtr queue, std::string root = kProtectedRoot,
                                                               std::chrono::milliseconds idleTimeout = kIdleTimeout);

    void start();
    // The subdirectory's path, created or repaired; throws the refusal or the file error.
    std::string createWritableCorlithLocation(const WispMessageDispatcher::Context& forRequest);

    struct Private {};
    CorlithHelperService(Private, QueuePtr queue, std::string root, std::chrono::milliseconds idleTimeout);

private:
    void configurePeer(const std::shared_ptr<WispConnection>& peer);
    void watchIdle(const std::shared_ptr<WispConnection>& peer, std::chrono::steady_clock::duration delay);
    void closeIfIdle(const std::shared_ptr<WispConnection>& peer);

    struct PeerState {
        std::chrono::steady_clock::time_point lastMessage;
        TimerPtr idleTimer;
    };

    std::shared_ptr<WispListener> systemWispListener_;
    const QueuePtr queue_;
    WispMessageDispatcher dispatcher_;
    std::map<std::shared_ptr<WispConnection>, PeerState> peers_;
    const std::string root_;
    const std::chrono::milliseconds idleTimeout_;
};

}  // namespace tandrel
