/*
 * Codes the two option records sent in the handshake, the host's single flag and the device's
 * five. Host and Device are aliases for the namespace-level records, so these definitions are the
 * member functions declared on those types.
 */
#include "shared/errors/ControlChannelConnectionOptions.hpp"

namespace tandrel {

void ControlChannelConnectionOptions::Host::encode(Encoder& e) const { e.encode("attemptPairVerify", attemptPairVerify); }

ControlChannelConnectionOptions::Host ControlChannelConnectionOptions::Host::decode(const Decoder& d) {
    d.expectObject();
    ControlChannelConnectionHostOptions h;
    h.attemptPairVerify = d.decode<bool>("attemptPairVerify");
    return h;
}

void ControlChannelConnectionOptions::Device::encode(Encoder& e) const {
    e.encode("allowsPairSetup", allowsPairSetup);
    e.encode("allowsPinlessPairing", allowsPinlessPairing);
    // An absent flag is left out instead of written as false, so the reader can tell false from
    // not sent.
    e.encodeIfPresent("allowsIncomingTunnelConnections", allowsIncomingTunnelConnections);
    e.encodeIfPresent("allowsPromptlessAutomationPairingUpgrade", allowsPromptlessAutomationPairingUpgrade);
    e.encodeIfPresent("allowsSharingSensitiveInfo", allowsSharingSensitiveInfo);
}

ControlChannelConnectionOptions::Device ControlChannelConnectionOptions::Device::decode(const Decoder& d) {
    d.expectObject();
    // Starts from the default constructor because the five-argument one takes plain bools and
    // cannot leave a flag absent.
    ControlChannelConnectionDeviceOptions o;
    o.allowsPairSetup = d.decode<bool>("allowsPairSetup");
    o.allowsPinlessPairing = d.decode<bool>("allowsPinlessPairing");
    o.allowsIncomingTunnelConnections = d.decodeIfPresent<bool>("allowsIncomingTunnelConnections");
    o.allowsPromptlessAutomationPairingUpgrade = d.decodeIfPresent<bool>("allowsPromptlessAutomationPairingUpgrade");
    o.allowsSharingSensitiveInfo = d.decodeIfPresent<bool>("allowsSharingSensitiveInfo");
    return o;
}

}  // namespace tandrel
