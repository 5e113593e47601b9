#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "controlchannel/ControlChannelConnection.hpp"
#include "daemon/DiscoveredDeviceBase.hpp"
#include "shared/clientmessages/PairingOutcome.hpp"

namespace tandrel {

std::string describe(const clientmessages::PairingOutcome& outcome);

// "The device is not currently being paired.": a PIN or cancel outside a pairing.
Error notBeingPaired();
// Hands the PIN to the channel's pair-setup; its refusal comes back as the error.
Result<void> enterPairingPin(ControlChannelConnection& connection, const std::string& pin);

// Asks the device to cancel the pair-setup on the connection; its failure outcome then ends the
// pairing as any other. A pairing left running would keep every other client out, so a device
// that refuses, or does not answer in time, has its channel closed while the pairing is still
// the one cancelled (stillCurrent); one that does not answer at all loses its channel also when
// the pairing ended otherwise, unless another pairing runs there. The completion is called
// within the deadline, with no error once the attempt has ended either way, else why it did not.
void cancelPairSetupWithinDeadline(const DiscoveredDeviceBase& device, const std::shared_ptr<ControlChannelConnection>& connection,
                                   std::function<bool()> stillCurrent, std::function<void(std::optional<Error>)> completion);

// Whether the pairing this peer asked for still runs on the device.
template <class Device>
std::function<bool()> stillPairingFor(const std::shared_ptr<Device>& device, DiscoveredDeviceBase::Peer peer) {
    std::weak_ptr<Device> weak = device;
    return [weak, peer = std::move(peer)] {
        auto self = weak.lock();
        const auto* pairing = self ? self->state().template as<typename Device::State::manualPairingInProgress>() : nullptr;
        return pairing && pairing->requester == peer;
    };
}

// A pairing whose client went away: nobody is left to finish it.
void cancelPairingOfDisconnectedPeer(const DiscoveredDeviceBase& device, const std::shared_ptr<ControlChannelConnection>& connection,
                                     const WispConnection& peer, std::function<bool()> stillTheirs);

// Carries one pairing request's outcomes to the client that asked: challenges and the consent
// notice as events, the end (success or failure) as the one reply. Whatever reports after the
// end is dropped, so the request is answered exactly once. Holds the device weakly, the reply
// and the client's connection strongly; runs on the device's queue.
std::function<void(const clientmessages::PairingOutcome&)> makePairingRelay(
    const std::shared_ptr<DiscoveredDeviceBase>& device, std::string channelDescription, DiscoveredDeviceBase::Peer peer,
    DiscoveredDeviceBase::Completion<DeviceInfo> reply);

}  // namespace tandrel
