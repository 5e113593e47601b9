#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "DirectoryPairingStore.hpp"
#include "controlchannel/ControlChannelConnection.hpp"
#include "platform/deviceprops/DeviceProperties.hpp"
#include "OutputLine.hpp"
#include "platform/net/NetListener.hpp"
#include "platform/Handle.hpp"
#include "platform/dispatch/ReadinessSource.hpp"

namespace tandrel::sim {

class SimulatedTunnelListener;

// How the simulated user answers a request to pair without a PIN.
enum class ConsentMode {
    none,              // no consent asked (requireUserConsentForPairing off)
    accept,            // consents at once
    decline,           // declines (the connection then refuses further PIN-less requests)
    challenge,         // demands a challenge; consents when the host hands it back in its pairing
                       // options, under the key the challenge came under in the error
    prompt,            // shows a prompt and never answers
    promptThenAccept,  // shows a prompt, consents a moment later
};
std::optional<ConsentMode> consentModeFromText(std::string_view text);

// How the device meets a host's request to cancel a pairing.
enum class CancelMode {
    answer,  // cancels and confirms it
    drop,    // ends the channel from its side, unanswered
    reject,  // ends the pairing with its own rejection and never answers the request
};
std::optional<CancelMode> cancelModeFromText(std::string_view text);

struct DeviceSettings {
    ControlChannelConnectionDeviceOptions options{true, false, true, false, false};
    ConsentMode consent = ConsentMode::accept;
    CancelMode onCancel = CancelMode::answer;
    std::shared_ptr<DeviceProperties> properties;
    std::shared_ptr<DirectoryPairingStore> store;
    std::string pinFifo;  // empty: PINs go to stdout only
    std::uint16_t tunnelListenerPort = 0;  // 0: any free port
    std::chrono::milliseconds promptDuration{100};
    // Remote-unlock keys made by a test provider instead of being refused.
    bool testSealing = false;
};

// A device on the network: accepts control channels over TCP and runs the library's device
// role on each, with a simulated user and real TLS-PSK tunnel listeners.
class SimulatedDevice : public std::enable_shared_from_this<SimulatedDevice> {
public:
    static Result<std::shared_ptr<SimulatedDevice>> create(DeviceSettings settings, const NetHostPort& listenOn);
    std::uint16_t port() const { return listener_->port(); }
    void start();
    // Also takes control channels on a Unix stream socket at path, as the device's portcull
    // service reached through the device-management library: the device role over a secure
    // socket transport.
    Result<void> servePortcull(const std::string& path);
    // Ends every open channel from the device's side, as a dropped link would; returns how many.
    std::size_t dropChannels();
    // Asleep, the device ends every new connection at once, as an unreachable one would.
    void setAsleep(bool asleep);

    struct Channel;
    SimulatedDevice(DeviceSettings settings, std::shared_ptr<NetListener> listener, UniqueFd pinFifo, NetHost host);

private:
    void accept(std::shared_ptr<NetConnection> connection);
    void acceptTransport(std::shared_ptr<ControlChannelTransport> transport);
    void acceptPortcull();
    void forget(int number);

    const DeviceSettings settings_;
    const std::shared_ptr<NetListener> listener_;
    const UniqueFd pinFifo_;
    const QueuePtr queue_ = SerialQueue::create("devsim");
    int nextNumber_ = 1;
    bool asleep_ = false;
    std::map<int, std::shared_ptr<Channel>> channels_;
    const NetHost host_;
    UniqueFd portcullListener_;
    std::string portcullPath_;
    std::shared_ptr<ReadinessSource> portcullSource_;
    const std::shared_ptr<std::set<std::shared_ptr<SimulatedTunnelListener>>> tunnels_ =
        std::make_shared<std::set<std::shared_ptr<SimulatedTunnelListener>>>();
};

}  // namespace tandrel::sim
