#pragma once

#include <map>
#include <memory>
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
    static Result<std::shared_ptr<HalcydService>> create(AccessPolicy policy, ClientDeviceTimeouts timeouts, QueuePtr queue);
    void start();

private:
    HalcydService(AccessPolicy policy, ClientDeviceTimeouts timeouts, QueuePtr queue);
    void accepted(std::shared_ptr<WispConnection> peer);
    void received(const std::shared_ptr<WispConnection>& peer, const IpcMessage& message);
    void addClientDevice(const std::shared_ptr<WispConnection>& peer, const IpcMessage& request);
    void browse(const std::shared_ptr<WispConnection>& peer, const IpcMessage& request);
    void heartbeat(const std::shared_ptr<WispConnection>& peer, const IpcMessage& request);
    void peerGone(const std::shared_ptr<WispConnection>& peer);
    void announce(const ClientDevice& device, bool connected);

    const AccessPolicy policy_;
    const ClientDeviceTimeouts timeouts_;
    const QueuePtr queue_;
    std::shared_ptr<WispListener> listener_;
    // On queue_.
    struct Peer {
        std::set<std::shared_ptr<ClientDevice>> devices;  // connected or still connecting
        bool browsing = false;
    };
    std::map<std::shared_ptr<WispConnection>, Peer> peers_;
    std::map<std::string, std::shared_ptr<ClientDevice>> devices_;  // by name, once added
    std::uint64_t nextDeviceNumber_ = 1;
};

}  // namespace tandrel::halcyd
