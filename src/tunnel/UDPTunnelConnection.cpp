/*
 * Carries tunnel packets over a datagram connection, one packet per datagram. Sending hands the
 * stream views of the packets and keeps the packets alive until it reports back. Receiving takes
 * one of two paths, chosen by whether the stream can deliver a whole batch in a shared buffer, and
 * both pass each datagram through appendPacket, so a bad one is dropped alone. Receive callbacks
 * hold the connection weakly, and once it is gone they end without calling the completion.
 */
#include "tunnel/UDPTunnelConnection.hpp"

#include <algorithm>
#include <limits>

#include "shared/errors/TandrelError.hpp"
#include "tunnel/TCPTunnelConnection.hpp"
#include "tunnel/TunnelConnectionStates.hpp"
#include "tunnel/TunnelErrors.hpp"

namespace tandrel {

// Starts the object under a shared_ptr, which weak_from_this() in receivePackets and start depends
// on. The constructor is private, so make_shared could not reach it.
std::shared_ptr<UDPTunnelConnection> UDPTunnelConnection::create(std::string id, std::shared_ptr<DatagramConnection> stream) {
    return std::shared_ptr<UDPTunnelConnection>(new UDPTunnelConnection(std::move(id), std::move(stream)));
}

// The minimum is taken before the cast: a link size of 65536 would otherwise become 0, and here
// gives 65535.
std::optional<std::uint16_t> UDPTunnelConnection::maxSupportedMTU() const {
    // A datagram never carries 64 KiB; a larger report is clamped rather than wrapped. The
    // link's size, not the path's: the interface keeps its MTU where the path narrows, and
    // larger packets are answered or carried another way.
    return static_cast<std::uint16_t>(std::min<std::size_t>(stream_->linkDatagramSize(),
                                                            std::numeric_limits<std::uint16_t>::max()));
}

std::optional<std::string> UDPTunnelConnection::physicalInterfaceName() const {
    return tunnelPhysicalInterfaceName(stream_->currentPath(), id_);
}

void UDPTunnelConnection::send(std::vector<TunnelPacket> packets, SendCompletion completion) {
    // The datagrams are only views into the packets' buffers, so the packets must outlive the
    // send. The completion handler below shares ownership of them.
    auto held = std::make_shared<std::vector<TunnelPacket>>(std::move(packets));
    std::vector<ByteView> datagrams;
    datagrams.reserve(held->size());
    for (const auto& p : *held) datagrams.push_back(p.packetData());
    stream_->sendDatagrams(std::move(datagrams), [held, completion = std::move(completion)](int errorNumber) mutable {
        // Lets go of the packets before reporting, so this send no longer holds their buffers
        // while the caller's completion runs.
        held.reset();
        if (errorNumber == 0) completion(std::nullopt);
        else completion(posixError(errorNumber));
    });
}

// Nothing reaches the stream. The completion is called with the error before this returns, so the
// caller must be ready for that.
void UDPTunnelConnection::send(const TunnelMessage&, SendCompletion completion) {
    tunnelConnectionLogger().error("%{public}s: Can't send a control message on a UDP tunnel connection", id_);
    completion(withDetail(TandrelError::tunnelError(), "Can't send a control message on a UDP tunnel connection"));
}

void UDPTunnelConnection::receiveControlMessage(MessageCompletion completion) {
    tunnelConnectionLogger().error("%{public}s: Can't receive a control message on a UDP tunnel connection", id_);
    completion(withDetail(TandrelError::tunnelError(), "Can't receive a controlled message on a UDP tunnel connection"));
}

void UDPTunnelConnection::appendPacket(std::vector<TunnelPacket>& packets, std::shared_ptr<const Bytes> buffer,
                                       std::size_t offset, std::size_t length) const {
    // A datagram that begins with a zero byte is no IP packet but one a QUIC peer sent to see
    // whether the path still carries its size: it is dropped without a word.
    if (length > 0 && (*buffer)[offset] == 0) return;
    try {
        packets.emplace_back(std::move(buffer), offset, length);
    } catch (const Error& e) {
        // One bad datagram costs only itself: the packets around it still go through.
        tunnelConnectionLogger().error("%{public}s: Discarding packet data as it is not a valid IPv6 packet: %{public}@", id_,
                                       e.description());
    }
}

void UDPTunnelConnection::receivePackets(PacketsCompletion completion) {
    std::weak_ptr<UDPTunnelConnection> weakSelf = weak_from_this();
    if (batches_) {
        batches_->receiveDatagramBatch(1, maxDatagramsPerReceive, [weakSelf, completion = std::move(completion)](
            std::shared_ptr<const Bytes> buffer, std::vector<DatagramSlice> datagrams, std::optional<Error> error) {
            auto self = weakSelf.lock();
            if (!self) return;
            // An error ends the batch without looking at its datagrams. Without one, the
            // completion gets whatever could be parsed, which may be an empty list.
            if (error) return completion(std::move(*error));
            std::vector<TunnelPacket> packets;
            packets.reserve(datagrams.size());
            for (const auto& d : datagrams) self->appendPacket(packets, buffer, d.offset, d.length);
            completion(std::move(packets));
        });
        return;
    }
    // Shared by the repeated calls of the stream's callback, which gathers packets until the last
    // datagram.
    struct Batch {
        std::vector<TunnelPacket> packets;
        PacketsCompletion completion;
        bool completed = false;
    };
    auto batch = std::make_shared<Batch>();
    batch->completion = std::move(completion);
    stream_->receiveDatagrams(1, maxDatagramsPerReceive, [weakSelf, batch](std::optional<Bytes> content,
                                                                             std::optional<Error> error, bool isLast) {
        auto self = weakSelf.lock();
        // Calls that come after the result was given are ignored, so the completion runs at most
        // once.
        if (!self || batch->completed) return;
        auto finish = [&](Result<std::vector<TunnelPacket>> result) {
            // Marked as completed and the handler moved out before it is called, so a nested
            // callback cannot answer again.
            batch->completed = true;
            auto done = std::move(batch->completion);
            done(std::move(result));
        };
        // An error or missing content ends the receive at once, and packets already gathered are
        // not delivered.
        if (error) return finish(std::move(*error));
        if (!content) return finish(TandrelError::dataCorrupted("Tunnel NetworkConnection received no content and no error"));
        auto bytes = std::make_shared<const Bytes>(std::move(*content));
        // Read before the buffer pointer is moved into the call below, where it could already be
        // empty.
        std::size_t length = bytes->size();
        self->appendPacket(batch->packets, std::move(bytes), 0, length);
        if (isLast) finish(std::move(batch->packets));
    });
}

void UDPTunnelConnection::cancel() { stream_->cancel(); }

void UDPTunnelConnection::start(QueuePtr queue, StateHandler handler) {
    // The reporter gets a weak reference, which does not by itself keep the connection alive. The
    // pointer to stopError_ is good only while this object lives.
    startReportingTunnelStates(weak_from_this(), stream_, id_, std::move(queue), std::move(handler), &stopError_);
}

}  // namespace tandrel
