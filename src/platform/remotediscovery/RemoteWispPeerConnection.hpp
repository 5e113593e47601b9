#pragma once

#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Result.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/remotediscovery/RemoteWispFrame.hpp"
#include "platform/coding/Value.hpp"

namespace tandrel {

// A raw remote IPC connection to one service of an attached device (or, on the device, from
// the host): which service, the version the device announces for it, and the peer's address.
class RemoteServiceConnection {
public:
    RemoteServiceConnection(std::string serviceName, std::int64_t serviceVersion,
                            std::optional<asio::ip::tcp::endpoint> remote, QueuePtr handlerQueue);

    const std::string& serviceName() const { return serviceName_; }
    std::int64_t serviceVersion() const { return serviceVersion_; }
    // The peer's address as text (an IP literal), absent when the connection has none.
    std::optional<std::string> copyRemoteAddress() const;
    const std::optional<asio::ip::tcp::endpoint>& remoteEndpoint() const { return remote_; }
    const QueuePtr& handlerQueue() const { return handlerQueue_; }

private:
    std::string serviceName_;
    std::int64_t serviceVersion_;
    std::optional<asio::ip::tcp::endpoint> remote_;
    QueuePtr handlerQueue_;
};

// A connection that carries whole values both ways over a raw remote connection. Values
// arrive in the order they were sent; after the first error nothing more arrives. Releasing
// the last reference closes the link.
class RemoteWispPeerConnection {
public:
    using EventHandler = std::function<void(Result<Value>)>;

    ~RemoteWispPeerConnection();
    RemoteWispPeerConnection(const RemoteWispPeerConnection&) = delete;
    RemoteWispPeerConnection& operator=(const RemoteWispPeerConnection&) = delete;

    // Where events are delivered; the raw connection's handler queue until set.
    void setTargetQueue(QueuePtr queue);
    void setEventHandler(EventHandler handler);
    // Opens the link (once) and begins delivery.
    void activate();
    // Queues one value for sending; throws when it cannot be coded, when the connection is
    // cancelled or has failed, or when the peer has left too much unread (ENOBUFS).
    void send(const Value& value);
    // Ends the link; no event follows.
    void cancel();

    void withUnsafeUnderlyingConnection(const std::function<void(const RemoteServiceConnection&)>& body) const;

    struct Impl;

private:
    friend struct RemoteWispConnection;
    friend class SimulatedRemoteDevice;
    friend class SimulatedRemoteServiceDiscovery;
    explicit RemoteWispPeerConnection(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

struct RemoteWispConnection {
    // The peer connection that takes over a raw connection made by VuvaroRivezo.
    static std::shared_ptr<RemoteWispPeerConnection> unsafePeer(std::shared_ptr<RemoteServiceConnection> from);
};

}  // namespace tandrel
