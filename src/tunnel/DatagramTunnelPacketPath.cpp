/*
 * Splits outgoing packets between datagrams and a stream by size, and merges what both receive
 * into one sequence of batches. A send picks its carrier per packet and reports once. A receive
 * parks its completion in waiting_, and arm, arrived and deliver pass a batch from either source
 * to it; a batch that finds nobody waiting is held for the next receive.
 */
#include "tunnel/DatagramTunnelPacketPath.hpp"

#include <algorithm>

namespace tandrel {

std::shared_ptr<DatagramTunnelPacketPath> DatagramTunnelPacketPath::create(std::shared_ptr<UDPTunnelConnection> datagrams,
                                                                           std::shared_ptr<StreamBasedTunnelConnection> stream) {
    return std::shared_ptr<DatagramTunnelPacketPath>(new DatagramTunnelPacketPath(std::move(datagrams), std::move(stream)));
}

std::optional<std::size_t> DatagramTunnelPacketPath::packetSizeLimit() const {
    const auto& d = datagrams_->stream();
    // While the search may still confirm more, a packet the datagrams cannot hold yet takes
    // the stream.
    if (!d->datagramSizeSettled()) return std::nullopt;
    // With 1400-byte datagrams the limit is 1400; with 1200 it is 1280, and packets of 1201 to
    // 1280 bytes take the stream.
    return std::max(d->maximumDatagramSize(), minimumIPv6MTU);
}

void DatagramTunnelPacketPath::send(std::vector<TunnelPacket> packets, TunnelConnection::SendCompletion completion) {
    // Read once, so the whole call sorts by one limit even if the path's size changes later. With
    // a limit of 1300, packets of 1280, 1400 and 600 bytes give small {1280, 600} and large
    // {1400}. Order holds within each carrier but not between them. An empty list goes to the
    // datagrams.
    const std::size_t fits = datagrams_->stream()->maximumDatagramSize();
    const auto larger = [fits](const TunnelPacket& p) { return p.packetData().size() > fits; };
    if (std::none_of(packets.begin(), packets.end(), larger)) return datagrams_->send(std::move(packets), std::move(completion));
    if (std::all_of(packets.begin(), packets.end(), larger)) return stream_->send(std::move(packets), std::move(completion));
    std::vector<TunnelPacket> small, large;
    for (auto& p : packets) (larger(p) ? large : small).push_back(std::move(p));
    struct Join {
        int remaining = 2;
        std::optional<Error> error;
        TunnelConnection::SendCompletion completion;
    };
    auto join = std::make_shared<Join>();
    join->completion = std::move(completion);
    auto done = [join](std::optional<Error> error) {
        if (error && !join->error) join->error = std::move(error);
        // The completion waits for both sends and gets the first error reported. The plain counter
        // relies on both callbacks running on the tunnel queue.
        if (--join->remaining == 0) join->completion(std::move(join->error));
    };
    datagrams_->send(std::move(small), done);
    stream_->send(std::move(large), done);
}

void DatagramTunnelPacketPath::receivePackets(TunnelConnection::PacketsCompletion completion) {
    // There is room for one completion, so a caller asks again only after the previous one has
    // run. A held batch answers at once, without starting new receives.
    waiting_ = std::move(completion);
    deliver();
    if (!waiting_) return;
    arm(0);
    arm(1);
}

void DatagramTunnelPacketPath::arm(std::size_t source) {
    auto& s = sources_[source];
    if (s.armed || s.held) return;
    s.armed = true;
    // The weak reference lets the path go while a receive is still outstanding.
    auto handler = [weak = weak_from_this(), source](Result<std::vector<TunnelPacket>> result) {
        if (auto self = weak.lock()) self->arrived(source, std::move(result));
    };
    if (source == 0) datagrams_->receivePackets(std::move(handler));
    else stream_->receivePackets(std::move(handler));
}

void DatagramTunnelPacketPath::arrived(std::size_t source, Result<std::vector<TunnelPacket>> result) {
    sources_[source].armed = false;
    // Bytes of the stream that end no packet yet: it reads on.
    if (result.ok() && result.value().empty()) return arm(source);
    // Errors are held and delivered in turn just like packets.
    sources_[source].held = std::move(result);
    deliver();
}

void DatagramTunnelPacketPath::deliver() {
    if (!waiting_) return;
    for (std::size_t k = 0; k < sources_.size(); ++k) {
        const std::size_t i = (nextSource_ + k) % sources_.size();
        if (!sources_[i].held) continue;
        auto result = std::move(*sources_[i].held);
        sources_[i].held.reset();
        // The search starts after the source served last, so a busy one can't starve the other:
        // with both holding a batch and nextSource_ at 1, the stream is served first, then the
        // datagrams. All state is updated before the completion runs, because it may call
        // receivePackets again from inside.
        nextSource_ = (i + 1) % sources_.size();
        auto completion = std::exchange(waiting_, nullptr);
        return completion(std::move(result));
    }
}

}  // namespace tandrel
