#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "AccessPolicy.hpp"
#include "ClientDevice.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/ipc/WispListener.hpp"

namespace tandrel::halcyd {

// The remote-device daemon. A peer that adds a client device owns it: the device goes (and
// browsers hear it disconnect) when that peer's connection closes. Everything runs on queue_.
class HalcydService : public std::enable_shared_from_this<HalcydService> {
public:
    // A peer that owns no device, does not browse and has sent nothing for this long is closed:
    // anyone may connect, and idle connections would hold the shares other users need.
    static constexpr std::chrono::milliseconds kIdleTimeout{5000};

    static Result<std::shared_ptr<HalcydService>> create(AccessPolicy policy, ClientDeviceTimeouts timeouts, QueuePtr queue,
                                                         std::chrono::milliseconds idleTimeout = kIdleTimeout);
    void start();

private:
    HalcydService(AccessPolicy policy, ClientDeviceTimeouts timeouts, QueuePtr queue, std::chrono::milliseconds idleTimeout);
    void accepted(std::shared_ptr<WispConnection> peer);
    // Tells the connection whether it holds anything, so that it is never closed for room.
    void noteHeldState(const std::shared_ptr<WispConnection>& peer);
    void noteEssentials(const std::optional<PeerCredentials>& user);
    void watchIdle(const std::shared_ptr<WispConnection>& peer, std::chrono::steady_clock::duration delay);
    void closeIfIdle(const std::shared_ptr<WispConnection>& peer);
    void received(const std::shared_ptr<WispConnection>& peer, const IpcMessage& message);
    // Why the peer may add no client device now, if it may not.
    std::optional<std::string> refuseClientDevice(const std::shared_ptr<WispConnection>& peer);
    void addClientDevice(const std::shared_ptr<WispConnection>& peer, const IpcMessage& request);
    void browse(const std::shared_ptr<WispConnection>& peer, const IpcMessage& request);
    void heartbeat(const std::shared_ptr<WispConnection>& peer, const IpcMessage& request);
    void peerGone(const std::shared_ptr<WispConnection>& peer);
    void announce(const ClientDevice& device, bool connected);

    const AccessPolicy policy_;
    const ClientDeviceTimeouts timeouts_;
    const QueuePtr queue_;
    const std::chrono::milliseconds idleTimeout_;
    std::shared_ptr<WispListener> listener_;
    // On queue_.
    struct Peer {
        std::set<std::shared_ptr<ClientDevice>> devices;  // connected or still connecting
        bool browsing = false;
        TimerPtr idleTimer;
    };
    std::map<std::shared_ptr<WispConnection>, Peer> peers_;
    std::map<std::string, std::shared_ptr<ClientDevice>> devices_;  // by name, once added
    std::uint64_t nextDeviceNumber_ = 1;
};

}  // namespace tandrel::halcyd
