#pragma once

#include <functional>
#include <memory>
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

// A pairing whose client went away would keep every other client out: the device is asked to
// cancel it, and its failure outcome then ends the pairing as any other. A device that refuses
// has its channel closed while the pairing is still that client's (stillTheirs), since nobody
// is left to finish it.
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
