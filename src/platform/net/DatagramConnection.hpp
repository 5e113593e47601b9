#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/Bytes.hpp"
#include "platform/Error.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/net/NetConnection.hpp"
#include "platform/net/NetTypes.hpp"
#include "platform/net/SharedPathSize.hpp"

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
    // The largest message a datagram may come to carry on this link, once a search of the path
    // confirmed it; until then, or where the path is narrower, maximumDatagramSize() is less.
    virtual std::size_t linkDatagramSize() const { return maximumDatagramSize(); }
    // Whether maximumDatagramSize() has stopped growing: no search of the path is under way.
    virtual bool datagramSizeSettled() const { return true; }
    // Keeps datagrams to what another connection to the same peer has found the path to carry;
    // before start(). A connection that searches the path itself ignores it.
    virtual void followPathSize(std::shared_ptr<SharedPathSize> path) { (void)path; }
    // Each view goes out as one datagram; the bytes must stay alive until the completion.
    virtual void sendDatagrams(std::vector<ByteView> datagrams, BatchWriteCompletion completion) = 0;
    virtual void receiveDatagrams(std::size_t minimumCount, std::size_t maximumCount, DatagramHandler handler) = 0;
};

// Where one datagram lies in a shared receive buffer.
struct DatagramSlice {
    std::size_t offset;
    std::size_t length;
};

// A connection that hands a whole receive over at once, its datagrams back to back in one
// buffer they share, so that a batch costs no allocation per datagram.
class DatagramBatchReceiver {
public:
    // Once per receive, on the connection's queue: the datagrams, or the error that ended it.
    using BatchHandler =
        std::function<void(std::shared_ptr<const Bytes> buffer, std::vector<DatagramSlice> datagrams, std::optional<Error> error)>;

    virtual ~DatagramBatchReceiver() = default;
    virtual void receiveDatagramBatch(std::size_t minimumCount, std::size_t maximumCount, BatchHandler handler) = 0;

protected:
    // receiveDatagrams on top of receiveDatagramBatch: one copy per datagram.
    static BatchHandler perDatagram(DatagramConnection::DatagramHandler handler) {
        return [handler = std::move(handler)](std::shared_ptr<const Bytes> buffer, std::vector<DatagramSlice> datagrams,
                                              std::optional<Error> error) {
            if (error) return handler(std::nullopt, std::move(error), true);
            for (std::size_t i = 0; i < datagrams.size(); ++i) {
                const auto* at = buffer->data() + datagrams[i].offset;
                handler(Bytes(at, at + datagrams[i].length), std::nullopt, i + 1 == datagrams.size());
            }
        };
    }
};

// Receive buffers handed out shared and taken back once nobody else holds them.
class SharedBufferPool {
public:
    explicit SharedBufferPool(std::size_t keep) : keep_(keep) {}
    // A buffer of at least size bytes that nobody else holds.
    std::shared_ptr<Bytes> take(std::size_t size) {
        std::shared_ptr<Bytes> buffer;
        for (auto& b : buffers_)
            if (b.use_count() == 1) {
                buffer = b;
                break;
            }
        if (!buffer) {
            buffer = std::make_shared<Bytes>();
            if (buffers_.size() < keep_) buffers_.push_back(buffer);
        }
        if (buffer->size() < size) buffer->resize(size);
        return buffer;
    }

private:
    std::size_t keep_;
    std::vector<std::shared_ptr<Bytes>> buffers_;
};

}  // namespace tandrel
