#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Bytes.hpp"
#include "platform/Error.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/net/DatagramConnection.hpp"
#include "platform/net/NetConnection.hpp"
#include "platform/net/NetTypes.hpp"
#include "platform/net/SharedPathSize.hpp"

namespace tandrel {

// The protocol options of one QUIC connection, authenticated by raw public keys on both sides.
// Streams extracted from a connection take a copy, with their own datagram flag.
struct QuicOptions {
    std::vector<std::string> applicationProtocols;
    std::uint64_t maxDatagramFrameSize = 0;  // 0: the peer may send no DATAGRAM frames
    std::uint64_t initialMaxStreamsUnidirectional = 0;
    std::uint64_t initialMaxStreamsBidirectional = 0;
    Bytes localRawPublicKey;  // DER SubjectPublicKeyInfo
    Bytes localPrivateKey;    // DER (PKCS #1, SEC 1 or PKCS #8)
    // The one key the peer may present, compared byte for byte.
    Bytes peerRawPublicKey;
    bool peerAuthenticationRequired = true;
    bool datagram = false;
    // A stream that only sends: the peer can neither answer on it nor take one the other way.
    bool unidirectional = false;
};

class QuicStream;

// One QUIC connection over a UDP socket of its own: the multiplexed group that streams and the
// datagram flow are extracted from. States, start and cancel are those of NetConnection; every
// handler runs on the queue given to start(), never inside the call that caused it.
class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
public:
    struct Impl;
    using State = NetConnection::State;
    using NewStreamHandler = std::function<void(std::shared_ptr<QuicStream>)>;

    static std::shared_ptr<QuicConnection> create(NetEndpoint endpoint, QuicOptions options);
    // The server end for the peer whose first datagram arrived on the socket, which is bound and
    // not connected (openPeerSocket says why) and is the connection's from then on.
    static std::shared_ptr<QuicConnection> accept(int udpSocket, const sockaddr_storage& peer, Bytes firstDatagram,
                                                  QuicOptions options);
    ~QuicConnection();
    QuicConnection(const QuicConnection&) = delete;
    QuicConnection& operator=(const QuicConnection&) = delete;

    const std::string& id() const { return id_; }
    const QuicOptions& options() const { return options_; }

    void setStateUpdateHandler(NetConnection::StateUpdateHandler handler);
    // Bidirectional streams the peer opens; the first few it opened before there was a handler
    // come to it once it is set, the rest are refused, as are the unidirectional ones, which
    // nothing here takes.
    void setNewStreamHandler(NewStreamHandler handler);
    // Told once, on the queue, when a server's peer first sends under the handshake keys: it
    // answered past its first datagram, which a replay of that datagram never does. Set before
    // start.
    void setPeerAnsweredHandler(std::function<void()> handler);
    void start(QueuePtr queue);
    void cancel();

    State state() const;
    std::optional<Error> error() const;
    std::optional<NetPath> currentPath() const;
    QueuePtr queue() const;

    // A new stream to the connection's own peer, opened with these options; not started.
    std::shared_ptr<QuicStream> extractStream(const QuicOptions& options);

    // The largest DATAGRAM payload one packet carries now, on the path as far as the peer
    // acknowledged probes of it; 0 when the peer takes none.
    std::size_t maximumDatagramPayload() const;
    // The same once the search confirmed the most it can on this link: what a tunnel's MTU is
    // made of. Known once the connection is ready.
    std::size_t linkDatagramPayload() const;
    // Whether the search of the path has ended: no larger size will be confirmed.
    bool datagramPayloadSettled() const;
    // What the path carries, for a datagram connection to the same peer beside this one.
    const std::shared_ptr<SharedPathSize>& pathSize() const { return pathSize_; }
    // Sends a PING whenever the connection has been quiet for a while.
    void setKeepAlive(bool on);
    // On the queue: the streams the connection keeps data for, of its own and of the peer's.
    std::size_t streamsHeld() const;

private:
    friend class QuicStream;
    QuicConnection(NetEndpoint endpoint, QuicOptions options, bool server);
    void setState(State state, std::optional<Error> error = std::nullopt);
    void fail(Error error);
    void open();
    void setUpTls();
    void readSocket();
    void waitForSocket();
    void flush();
    void armTimer();
    void deliver();
    void closeWithError(const Error& error, bool sendClose);
    bool sendPackets(std::size_t count);
    void noteWritten(std::size_t size, std::size_t confirmed, std::chrono::steady_clock::time_point at);
    void finishDatagram(int error);
    void noteRefusedSend(bool noRoute);
    void sendProbe();
    bool writeSmallPacket(std::size_t& count, std::uint64_t ts, std::size_t confirmed);
    void largePacketLost(std::size_t size);
    void noteStreamLosses();
    std::size_t datagramPayloadFor(std::size_t udpPayload) const;
    void watchPathSize();
    void refreshPathSize(bool force);
    void confirmPathSize(bool followerSentLarge);
    void sendPathSample();
    void watchViability();
    void updateViability();
    void refuseStream(std::int64_t id);
    void noteRefused();
    void forgetStream(std::int64_t id);

    const std::string id_;
    const NetEndpoint endpoint_;
    const QuicOptions options_;
    const bool server_;

    mutable std::mutex lock_;  // guards the values readable from any thread
    State state_ = State::setup;
    std::optional<Error> error_;
    std::optional<NetPath> path_;
    QueuePtr queue_;
    NetConnection::StateUpdateHandler stateHandler_;
    std::size_t maxDatagramPayload_ = 0;
    std::size_t linkDatagramPayload_ = 0;
    bool datagramPayloadSettled_ = false;
    const std::shared_ptr<SharedPathSize> pathSize_ = std::make_shared<SharedPathSize>();

    std::unique_ptr<Impl> impl_;  // queue-only
};

// A bidirectional stream of a QuicConnection, or its datagram flow (the options' datagram
// flag). It becomes ready when its connection is and has what it needs: a stream number, or a
// peer that takes DATAGRAM frames; it fails or is cancelled with its connection.
class QuicStream final : public DatagramConnection, public DatagramBatchReceiver, public std::enable_shared_from_this<QuicStream> {
public:
    using SendCompletion = NetConnection::SendCompletion;
    using ReceiveCompletion = NetConnection::ReceiveCompletion;

    bool isDatagram() const { return options_.datagram; }
    const std::shared_ptr<QuicConnection>& connection() const { return connection_; }
    NetConnection::State state() const;

    void setStateUpdateHandler(NetConnection::StateUpdateHandler handler) override;
    void setViabilityUpdateHandler(NetConnection::ViabilityUpdateHandler handler) override;
    void start(QueuePtr queue) override;
    void cancel() override;
    std::optional<NetPath> currentPath() const override { return connection_->currentPath(); }

    // Byte stream operations (bidirectional streams).
    void send(Bytes content, SendCompletion completion);
    void receive(std::size_t minLength, std::size_t maxLength, ReceiveCompletion completion);

    // Datagram operations (the datagram flow).
    std::size_t maximumDatagramSize() const override { return connection_->maximumDatagramPayload(); }
    std::size_t linkDatagramSize() const override { return connection_->linkDatagramPayload(); }
    bool datagramSizeSettled() const override { return connection_->datagramPayloadSettled(); }
    void sendDatagrams(std::vector<ByteView> datagrams, BatchWriteCompletion completion) override;
    void receiveDatagrams(std::size_t minimumCount, std::size_t maximumCount, DatagramHandler handler) override;
    void receiveDatagramBatch(std::size_t minimumCount, std::size_t maximumCount, BatchHandler handler) override;

private:
    friend class QuicConnection;
    QuicStream(std::shared_ptr<QuicConnection> connection, QuicOptions options, std::optional<std::int64_t> inboundId);
    void connectionChanged(NetConnection::State state, const std::optional<Error>& error);
    void viabilityChanged(bool viable);
    void setState(NetConnection::State state, std::optional<Error> error = std::nullopt);
    void failPending(const Error& error);
    void pumpReceives();

    const std::shared_ptr<QuicConnection> connection_;
    const QuicOptions options_;
    const bool inbound_;
    // Queue-only.
    NetConnection::State state_ = NetConnection::State::setup;
    bool started_ = false;
    std::optional<std::int64_t> streamId_;
    NetConnection::StateUpdateHandler stateHandler_;
    NetConnection::ViabilityUpdateHandler viabilityHandler_;
    struct PendingReceive {
        std::size_t minLength;
        std::size_t maxLength;
        ReceiveCompletion completion;
    };
    std::deque<PendingReceive> receives_;
    struct PendingDatagramReceive {
        std::size_t minimumCount;
        std::size_t maximumCount;
        BatchHandler handler;
    };
    std::deque<PendingDatagramReceive> datagramReceives_;
};

}  // namespace tandrel
