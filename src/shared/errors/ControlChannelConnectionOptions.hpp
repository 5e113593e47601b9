#pragma once

#include <optional>
#include <variant>

#include "platform/coding/Coding.hpp"
#include "shared/errors/ControlChannelConnectionPeerType.hpp"

namespace tandrel {

// What a host tells the device in the handshake request.
struct ControlChannelConnectionHostOptions {
    bool attemptPairVerify = false;

    bool operator==(const ControlChannelConnectionHostOptions&) const = default;
    void encode(Encoder& e) const;
    static ControlChannelConnectionHostOptions decode(const Decoder& d);
};

// A device's pairing policy, sent in the handshake answer. The three optional flags are
// absent only in a record decoded from a peer that did not send them; an absent flag equals
// only an absent one.
struct ControlChannelConnectionDeviceOptions {
    ControlChannelConnectionDeviceOptions() = default;
    ControlChannelConnectionDeviceOptions(bool allowsPairSetup, bool allowsPinlessPairing,
                                          bool allowsIncomingTunnelConnections,
                                          bool allowsPromptlessAutomationPairingUpgrade,
                                          bool allowsSharingSensitiveInfo)
        : allowsPairSetup(allowsPairSetup), allowsPinlessPairing(allowsPinlessPairing),
          allowsIncomingTunnelConnections(allowsIncomingTunnelConnections),
          allowsPromptlessAutomationPairingUpgrade(allowsPromptlessAutomationPairingUpgrade),
          allowsSharingSensitiveInfo(allowsSharingSensitiveInfo) {}

    bool allowsPairSetup = false;
    bool allowsPinlessPairing = false;
    std::optional<bool> allowsIncomingTunnelConnections;
    std::optional<bool> allowsPromptlessAutomationPairingUpgrade;
    std::optional<bool> allowsSharingSensitiveInfo;

    bool operator==(const ControlChannelConnectionDeviceOptions&) const = default;
    void encode(Encoder& e) const;
    static ControlChannelConnectionDeviceOptions decode(const Decoder& d);
};

// The local side's role on a control channel with that role's options, fixed for the life of a
// connection. The two option records travel in the handshake.
class ControlChannelConnectionOptions {
public:
    using Host = ControlChannelConnectionHostOptions;
    using Device = ControlChannelConnectionDeviceOptions;

    struct device {
        Device _0;
    };
    struct host {
        Host _0;
    };
    using Value = std::variant<device, host>;

    ControlChannelConnectionOptions(Value v) : value(std::move(v)) {}
    ControlChannelConnectionOptions(Device d) : value(device{d}) {}
    ControlChannelConnectionOptions(Host h) : value(host{h}) {}

    template <class Case>
    const Case* as() const { return std::get_if<Case>(&value); }

    // host for host options, device otherwise.
    ControlChannelConnectionPeerType peerType() const {
        return as<host>() ? ControlChannelConnectionPeerType::host : ControlChannelConnectionPeerType::device;
    }

    Value value;
};

}  // namespace tandrel
