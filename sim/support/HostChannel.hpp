#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "OutputLine.hpp"
#include "controlchannel/ControlChannelConnection.hpp"
#include "platform/net/NetTypes.hpp"

namespace tandrel::sim {

// The host's end of one control channel to a device over TCP, driven from an ordinary thread:
// each operation runs on the connection's queue, and what the connection reports (set-up,
// pairing outcomes, its end) is collected for the caller to wait for. For the demo host and
// the tests that play a host against the simulator.
class HostChannel {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kDefaultTimeout{10000};

    // Connects and starts the handshake (with pair-verify when asked). The host name is what
    // the device's user is shown; this machine's name when absent.
    HostChannel(const NetHostPort& device, bool attemptPairVerify, std::shared_ptr<PairingDataStorageProvider> store,
                std::optional<std::string> hostName = std::nullopt);
    // Over a transport made elsewhere (from a discovered advert), not yet started.
    HostChannel(std::shared_ptr<ControlChannelTransport> transport, bool attemptPairVerify,
                std::shared_ptr<PairingDataStorageProvider> store, std::optional<std::string> hostName = std::nullopt);
    // Ends the connection (service shutdown) if it is still up.
    ~HostChannel();
    HostChannel(const HostChannel&) = delete;
    HostChannel& operator=(const HostChannel&) = delete;

    const std::shared_ptr<ControlChannelConnection>& connection() const { return connection_; }
    const QueuePtr& queue() const { return queue_; }
    // Runs work on the connection's queue and waits for it.
    void onQueue(const std::function<void()>& work) const;
    std::string state() const;

    // True once set-up completed; false when the channel ended first or time ran out.
    bool waitForSetup(std::chrono::milliseconds timeout = kDefaultTimeout);
    // True once the channel ended.
    bool waitForInvalidation(std::chrono::milliseconds timeout = kDefaultTimeout);
    bool invalidated() const;
    std::optional<ControlChannelConnectionInvalidationReason> invalidationReason() const;

    // Pair-setup; outcomes are collected in order.
    void initiatePairing(std::optional<PlistValue::Dictionary> options = std::nullopt);
    std::optional<PairingOutcome> nextOutcome(std::chrono::milliseconds timeout = kDefaultTimeout);
    // Pair-setup with a device that needs no PIN: true on success, false on failure or time-out.
    bool pairWithoutPin(std::chrono::milliseconds timeout = kDefaultTimeout);
    // The error attempt() threw, if any.
    std::optional<Error> attempt(const std::string& pin);
    // The cancel's result: no error when cancelled; absent when no answer came in time.
    std::optional<std::optional<Error>> cancelPairSetup(std::chrono::milliseconds timeout = kDefaultTimeout);

    // The device's description, asked for by request (sealed once authenticated).
    Result<PeerDeviceInfo> requestPeerInfo(std::chrono::milliseconds timeout = kDefaultTimeout);
    Result<ControlChannelConnection::TunnelBringupResult> requestTunnelBringup(
        Bytes hostKey, std::optional<TransportProtocolType> type, std::chrono::milliseconds timeout = kDefaultTimeout);

private:
    struct Shared;
    template <class T>
    std::optional<T> await(std::function<void(std::function<void(T)>)> start, std::chrono::milliseconds timeout);

    const QueuePtr queue_;
    const std::shared_ptr<Shared> shared_;
    std::shared_ptr<ControlChannelConnection> connection_;
};

}  // namespace tandrel::sim
