#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/Bytes.hpp"
#include "tunnel/TunnelConnection.hpp"

namespace tandrel {

inline constexpr std::int64_t kTunnelStreamMaxReceiveLength = 0x80000;
inline constexpr std::size_t kTunnelMessageHeaderLength = 10;

// A tunnel over one reliable byte stream: one framed handshake message each way, then raw IPv6
// packets back to back. Adopters supply the byte-level send and receive; the four data
// operations are built here on them.
class StreamBasedTunnelConnection : public TunnelConnection, public std::enable_shared_from_this<StreamBasedTunnelConnection> {
public:
    using ReceiveCompletion = std::function<void(Result<Bytes>)>;

    // The adopter takes the bytes before it returns (a batch is sealed in one write).
    virtual void sendContent(ByteView content, SendCompletion completion) = 0;
    // As sendContent, but may end within the call: true then, and no completion follows.
    // Otherwise the completion that makeCompletion gives runs later.
    virtual bool sendContentCompleting(ByteView content, const std::function<SendCompletion()>& makeCompletion) {
        sendContent(content, makeCompletion());
        return false;
    }
    virtual void receive(std::int64_t minLength, std::int64_t maxLength, ReceiveCompletion completion) = 0;

    void send(std::vector<TunnelPacket> packets, SendCompletion completion) override;
    void send(const TunnelMessage& controlMessage, SendCompletion completion) override;
    void receivePackets(PacketsCompletion completion) override;
    void receiveControlMessage(MessageCompletion completion) override;

    // Receive state, on the tunnel queue only.
    const std::optional<Bytes>& partialReceivedPacket() const { return partialReceivedPacket_; }
    std::int64_t nextMinReceiveLength() const { return nextMinReceiveLength_; }
    std::int64_t maxReceiveLength() const { return maxReceiveLength_; }

    // The frame of one message: signature, big-endian length, JSON body. Throws for a body of
    // 65536 bytes or more, or a message that does not encode.
    static Bytes frame(const TunnelMessage& message);
    // The packets cut from held bytes plus new ones; updates the held tail and the next minimum.
    static std::vector<TunnelPacket> cutPackets(std::optional<Bytes>& partial, std::int64_t& nextMin, Bytes received);

private:
    std::optional<Bytes> partialReceivedPacket_;
    std::int64_t nextMinReceiveLength_ = 40;
    std::int64_t maxReceiveLength_ = kTunnelStreamMaxReceiveLength;
};

}  // namespace tandrel
