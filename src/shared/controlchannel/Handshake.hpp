/*
 * Declares the two records exchanged when a channel opens: the request carries a version and the
 * host's options, the answer two versions, the device's options and perhaps a device description.
 */
#pragma once

#include <optional>

#include "platform/coding/Coding.hpp"
#include "shared/controlchannel/ControlChannelConnectionWireProtocolVersion.hpp"
#include "shared/controlchannel/PeerDeviceInfo.hpp"
#include "shared/errors/ControlChannelConnectionOptions.hpp"

namespace tandrel {

// The host's first request on a new channel.
struct HandshakeRequest {
    ControlChannelConnectionWireProtocolVersion::Ptr wireProtocolVersion;
    ControlChannelConnectionOptions::Host hostOptions;

    void encode(Encoder& e) const;
    static HandshakeRequest decode(const Decoder& d);
};

// The device's answer to the handshake.
struct HandshakeResponse {
    ControlChannelConnectionWireProtocolVersion::Ptr wireProtocolVersion;
    // Shares its type with the field above, and decode fills this aggregate by position, so
    // swapping the two declarations would compile yet exchange their values.
    ControlChannelConnectionWireProtocolVersion::Ptr minimumSupportedWireProtocolVersion;
    ControlChannelConnectionOptions::Device deviceOptions;
    std::optional<PeerDeviceInfo> peerDeviceInfo;

    void encode(Encoder& e) const;
    static HandshakeResponse decode(const Decoder& d);
};

}  // namespace tandrel
