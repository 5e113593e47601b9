#pragma once

#include <cstdint>
#include <optional>

#include "platform/Bytes.hpp"
#include "platform/coding/Coding.hpp"

namespace tandrel {

// A tunnel listener's description. Public, but no control-channel message carries it: the
// createListener answer has its own shape.
class ListenerStartedResponse {
public:
    ListenerStartedResponse(std::uint16_t port, std::optional<std::uint16_t> udpPort,
                            std::optional<Bytes> udpPSK, Bytes deviceRawPublicKey)
        : port_(port), udpPort_(udpPort), udpPSK_(std::move(udpPSK)),
          deviceRawPublicKey_(std::move(deviceRawPublicKey)) {}

    std::uint16_t port() const { return port_; }
    const std::optional<std::uint16_t>& udpPort() const { return udpPort_; }
    const std::optional<Bytes>& udpPSK() const { return udpPSK_; }
    const Bytes& deviceRawPublicKey() const { return deviceRawPublicKey_; }

    void encode(Encoder& e) const;
    static ListenerStartedResponse decode(const Decoder& d);

private:
    std::uint16_t port_;
    std::optional<std::uint16_t> udpPort_;
    std::optional<Bytes> udpPSK_;
    Bytes deviceRawPublicKey_;
};

// One value sealed by the pairing stream; only the stream's sealing operation builds one.
class StreamEncryptedMessage {
public:
    explicit StreamEncryptedMessage(Bytes encryptedData) : encryptedData_(std::move(encryptedData)) {}
    const Bytes& encryptedData() const { return encryptedData_; }

    void encode(Encoder& e) const;
    static StreamEncryptedMessage decode(const Decoder& d);

private:
    Bytes encryptedData_;
};

}  // namespace tandrel
