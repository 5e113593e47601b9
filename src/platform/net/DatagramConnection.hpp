#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "platform/Bytes.hpp"
#include "platform/Error.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/net/NetConnection.hpp"
#include "platform/net/NetTypes.hpp"

namespace tandrel {

// A connected, message-preserving transport that moves datagrams in batches: one call and one
// completion for a whole batch each way. States, viability and start are those of NetConnection.
class DatagramConnection {
public:
    // 0 on success, otherwise an errno.
    using BatchWriteCompletion = std::function<void(int errorNumber)>;
    // Called once per datagram of a receive, on the connection's queue; the last one of the
    // batch is marked.
    using DatagramHandler = std::function<void(std::optional<Bytes> content, std::optional<Error> error, bool isLast)>;

    virtual ~DatagramConnection() = default;

    virtual void setStateUpdateHandler(NetConnection::StateUpdateHandler handler) = 0;
    virtual void setViabilityUpdateHandler(NetConnection::ViabilityUpdateHandler handler) = 0;
    virtual void start(QueuePtr queue) = 0;
    virtual void cancel() = 0;
    virtual std::optional<NetPath> currentPath() const = 0;
    // The largest message one datagram send carries now.
    virtual std::size_t maximumDatagramSize() const = 0;
    // Each view goes out as one datagram; the bytes must stay alive until the completion.
    virtual void sendDatagrams(std::vector<ByteView> datagrams, BatchWriteCompletion completion) = 0;
    virtual void receiveDatagrams(std::size_t minimumCount, std::size_t maximumCount, DatagramHandler handler) = 0;
};

}  // namespace tandrel
