/*
 * Turns a plain byte stream into control messages and IP packets, leaving the actual sending and
 * receiving to the derived transport. A control message is a signature, a two-byte length and a
 * JSON body, read in two steps. Packets carry no framing of their own: their borders come from the
 * length in each IPv6 header, and a packet cut off at the end of one receive is held until the
 * next. That remainder and the next minimum length are shared between receivePackets calls, so
 * each should follow the completion of the one before.
 */
#include "tunnel/StreamBasedTunnelConnection.hpp"

#include <cstring>

#include "platform/SpareBuffers.hpp"
#include "platform/coding/Coding.hpp"
#include "platform/log/Logger.hpp"
#include "shared/errors/TandrelError.hpp"

namespace tandrel {

namespace {

constexpr char kSignature[] = "FLTunnel";
constexpr std::size_t kSignatureLength = 8;
// sizeof counts the closing NUL, which is not sent.
static_assert(sizeof(kSignature) - 1 == kSignatureLength);

// The header's length field, bytes 4 and 5 in big-endian order, leaves out the header itself.
// Bytes 05 00 mean a payload of 1280 and so 1320 in total. At least six bytes must be readable.
std::size_t packetTotal(const std::uint8_t* header) {
    return kIPv6HeaderLength + ((std::size_t(header[4]) << 8) | header[5]);
}

}  // namespace

const Logger& powerLog() {
    static const Logger logger(kLogSubsystem, "powerlog");
    return logger;
}

const char* tunnelConnectionStateName(TunnelConnectionState state) {
    return state == TunnelConnectionState::ready ? "ready" : "stopped";
}

Bytes StreamBasedTunnelConnection::frame(const TunnelMessage& message) {
    Bytes body = toJSON(message);
    // The length travels in two bytes, so 65535 is the largest body that can be announced.
    if (body.size() >= 65536)
        throw TandrelError::dataCorrupted("Tunnel message JSON payload is too large, can't send " +
                                          std::to_string(body.size()) + " bytes");
    Bytes out;
    out.reserve(kTunnelMessageHeaderLength + body.size());
    out.insert(out.end(), kSignature, kSignature + kSignatureLength);
    // High byte first: a body of 300 bytes is announced as 01 2C.
    out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

void StreamBasedTunnelConnection::send(const TunnelMessage& controlMessage, SendCompletion completion) {
    Bytes framed;
    try {
        framed = frame(controlMessage);
    } catch (const Error& e) {
        // A message that can't be framed ends here with its error, and nothing of it reaches the
        // stream.
        completion(e);
        return;
    }
    sendContent(framed, [self = shared_from_this(), completion = std::move(completion)](std::optional<Error> e) {
        completion(std::move(e));
    });
}

void StreamBasedTunnelConnection::receiveControlMessage(MessageCompletion completion) {
    auto self = shared_from_this();
    // Minimum and maximum are equal, so the read stops right after the header and takes no byte of
    // the body.
    receive(kTunnelMessageHeaderLength, kTunnelMessageHeaderLength,
            [self, completion = std::move(completion)](Result<Bytes> header) mutable {
                if (!header.ok()) return completion(header.error());
                const Bytes& h = header.value();
                if (h.size() < kSignatureLength || std::memcmp(h.data(), kSignature, kSignatureLength) != 0)
                    return completion(TandrelError::dataCorrupted("Tunnel message signature mismatch"));
                if (h.size() < kTunnelMessageHeaderLength)
                    return completion(TandrelError::dataCorrupted("Unable to get tunnel message length"));
                std::int64_t n = (std::int64_t(h[8]) << 8) | h[9];
                self->receive(n, n, [self, completion = std::move(completion)](Result<Bytes> body) {
                    if (!body.ok()) return completion(body.error());
                    try {
                        completion(fromJSON<TunnelMessage>(body.value()));
                    } catch (const Error& e) {
                        completion(e);
                    }
                });
            });
}

void StreamBasedTunnelConnection::send(std::vector<TunnelPacket> packets, SendCompletion completion) {
    std::size_t total = 0;
    for (const auto& p : packets) total += p.packetData().size();
    // This also covers an empty list, so front() below has a packet to refer to.
    if (total == 0) return completion(std::nullopt);
    // A send that ends at once completes here: no hop through the queue on the packet path.
    auto later = [&]() -> SendCompletion {
        return [self = shared_from_this(), completion = std::move(completion)](std::optional<Error> e) { completion(std::move(e)); };
    };
    // Packets read in one batch usually lie back to back in one buffer: send that range as is.
    bool contiguous = true;
    // Each packet must begin where the one before ends; a single packet passes without a
    // comparison.
    for (std::size_t i = 1; i < packets.size() && contiguous; ++i)
        contiguous = packets[i].packetData().data() == packets[i - 1].packetData().data() + packets[i - 1].packetData().size();
    Bytes joined;
    if (!contiguous) {
        joined.reserve(total);
        for (const auto& p : packets) joined.insert(joined.end(), p.packetData().begin(), p.packetData().end());
    }
    ByteView content = contiguous ? ByteView(packets.front().packetData().data(), total) : ByteView(joined);
    if (sendContentCompleting(content, later)) completion(std::nullopt);
}

// Cuts received bytes into whole packets and leaves in nextMin how many more are needed to go on.
// If 1500 bytes arrive holding a packet of 1320 and the start of another of 1320, one packet is
// returned, 180 bytes are held and nextMin is 1140.
std::vector<TunnelPacket> StreamBasedTunnelConnection::cutPackets(std::optional<Bytes>& partial, std::int64_t& nextMin,
                                                                  Bytes received) {
    std::vector<TunnelPacket> packets;
    std::size_t pos = 0;
    // Finish the held packet first, copying only its own missing bytes.
    if (partial) {
        Bytes& held = *partial;
        auto take = [&](std::size_t want) {
            // Takes what is missing, or what there is if that is less. The inner min keeps the
            // subtraction from wrapping when more than want is held already: with 180 held and 40
            // wanted it takes 0.
            std::size_t n = std::min(want - std::min(want, held.size()), received.size() - pos);
            held.insert(held.end(), received.begin() + std::ptrdiff_t(pos), received.begin() + std::ptrdiff_t(pos + n));
            pos += n;
            return held.size() >= want;
        };
        if (!take(kIPv6HeaderLength)) {
            nextMin = std::int64_t(kIPv6HeaderLength - held.size());
            return packets;
        }
        // Only now is the held header complete, so its length can be read.
        std::size_t total = packetTotal(held.data());
        if (!take(total)) {
            nextMin = std::int64_t(total - held.size());
            return packets;
        }
        // held refers into partial, so its bytes are moved out before partial is reset.
        auto buffer = std::make_shared<const Bytes>(std::move(held));
        partial.reset();
        packets.emplace_back(buffer, 0, total, IPv6Header::parseUnchecked(buffer->data()));
    }
    // Once its packets are gone the buffer serves the next receive.
    auto buffer = shareKeepingSpare(std::move(received));
    const std::size_t size = buffer->size();
    while (true) {
        std::size_t remaining = size - pos;
        if (remaining == 0) {
            nextMin = kIPv6HeaderLength;
            partial.reset();
            break;
        }
        if (remaining < kIPv6HeaderLength) {
            nextMin = std::int64_t(kIPv6HeaderLength - remaining);
            partial = Bytes(buffer->begin() + std::ptrdiff_t(pos), buffer->end());
            break;
        }
        const std::uint8_t* at = buffer->data() + pos;
        // A full header is present here. The total includes it and is thus never 0, so each round
        // moves forward and the loop ends.
        std::size_t total = packetTotal(at);
        if (remaining < total) {
            nextMin = std::int64_t(total - remaining);
            partial = Bytes(buffer->begin() + std::ptrdiff_t(pos), buffer->end());
            break;
        }
        packets.emplace_back(buffer, pos, total, IPv6Header::parseUnchecked(at));
        pos += total;
    }
    return packets;
}

void StreamBasedTunnelConnection::receivePackets(PacketsCompletion completion) {
    auto self = shared_from_this();
    // The minimum is what the last cut found missing, so the read need not return before the held
    // header or packet can be completed. Completing just a header can yield no packet, so an empty
    // list is a valid success. An error leaves the held bytes as they were.
    receive(nextMinReceiveLength_, maxReceiveLength_, [self, completion = std::move(completion)](Result<Bytes> r) mutable {
        if (!r.ok()) return completion(r.error());
        completion(cutPackets(self->partialReceivedPacket_, self->nextMinReceiveLength_, std::move(r).value()));
    });
}

}  // namespace tandrel
