#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Handle.hpp"
#include "platform/net/DatagramConnection.hpp"
#include "platform/net/InlinePoller.hpp"
#include "platform/net/PathViabilityMonitor.hpp"
#include "platform/net/UdpBatch.hpp"

namespace tandrel {

// DTLS 1.2 with a pre-shared key over one UDP socket that talks to one peer and is never connected
// (openPeerSocket), so that no ICMP error, which anyone can forge, reaches it. Each datagram given to send is
// sealed as one record in one UDP datagram; sealed batches leave and arrive as a few
// segmented runs (UdpBatch), so a batch costs one system call each way. Nothing is fragmented,
// and no size is taken from ICMP, which anyone can forge: the handshake keeps to 1200-byte
// datagrams, and so do records, unless a QUIC connection to the same peer (the other leg of a
// tunnel) found the path to carry more (followPathSize), up to the outgoing link's size.
// Everything after start() runs on the queue given there; sends and receives are made there too.
class DtlsPskDatagramConnection final : public DatagramConnection,
                                        public DatagramBatchReceiver,
                                        public std::enable_shared_from_this<DtlsPskDatagramConnection> {
public:
    enum class Role { client, server };
    using State = NetConnection::State;
    static constexpr std::chrono::milliseconds defaultHandshakeTimeout{10000};
    static constexpr std::size_t maxDatagramsPerBatch = 64;

    // The client of the host and port of remote; a named host is resolved at start. psk and
    // identity are copied into the session and never logged.
    static std::shared_ptr<DtlsPskDatagramConnection> create(NetEndpoint remote, Bytes psk, Bytes identity);
    // The server over a UDP socket of its listener's, not connected, for the peer whose first
    // datagram the listener took.
    static std::shared_ptr<DtlsPskDatagramConnection> adopt(UniqueFd socket, const sockaddr_storage& peer, Bytes firstDatagram,
                                                            Bytes psk, Bytes identity);
    ~DtlsPskDatagramConnection() override;
    DtlsPskDatagramConnection(const DtlsPskDatagramConnection&) = delete;
    DtlsPskDatagramConnection& operator=(const DtlsPskDatagramConnection&) = delete;

    const std::string& id() const { return id_; }
    const NetEndpoint& remoteEndpoint() const { return remote_; }
    State state() const;
    // Before start(). Over UDP nothing else ends a handshake the peer never answers (or cannot
    // decrypt, with another key), so it fails with ETIMEDOUT after this long.
    void setHandshakeTimeout(std::chrono::milliseconds timeout) { handshakeTimeout_ = timeout; }

    // For a listener that started an adopted connection and hands it on: the new owner's start()
    // tells it the state the connection is in, on the queue it already runs on.
    void handOver();

    void setStateUpdateHandler(NetConnection::StateUpdateHandler handler) override;
    void setViabilityUpdateHandler(NetConnection::ViabilityUpdateHandler handler) override;
    void start(QueuePtr queue) override;
    // Tells a ready peer with a close alert, then ends; pending operations fail with ECANCELED.
    // Safe from any thread and more than once.
    void cancel() override;
    std::optional<NetPath> currentPath() const override;
    // 0 until the handshake has chosen the cipher.
    std::size_t maximumDatagramSize() const override;
    std::size_t linkDatagramSize() const override;
    bool datagramSizeSettled() const override;
    // Once; from any thread.
    void followPathSize(std::shared_ptr<SharedPathSize> path) override;
    // A batch with an empty datagram (DTLS cannot carry one) fails whole with EINVAL, one larger
    // than maximumDatagramSize() whole with EMSGSIZE; nothing of it is sent.
    void sendDatagrams(std::vector<ByteView> datagrams, BatchWriteCompletion completion) override;
    void receiveDatagrams(std::size_t minimumCount, std::size_t maximumCount, DatagramHandler handler) override;
    // Decrypts straight into a pooled buffer; a batch ends early once that is full.
    void receiveDatagramBatch(std::size_t minimumCount, std::size_t maximumCount, BatchHandler handler) override;

private:
    struct PendingWrite {
        std::uint64_t recordsEnd;  // the batch is out once this many records were sent
        BatchWriteCompletion completion;
    };
    struct PendingReceive {
        std::size_t minimumCount;
        std::size_t maximumCount;
        BatchHandler handler;
        std::shared_ptr<Bytes> buffer;
        std::vector<DatagramSlice> datagrams;
        std::size_t used = 0;
    };

    DtlsPskDatagramConnection(Role role, NetEndpoint remote, Bytes psk, Bytes identity);

    void setState(State state, std::optional<Error> error = std::nullopt);
    void begin();
    void connectTo(const sockaddr_storage& address, socklen_t length);
    void stopWaiting(Error error);
    void fail(Error error);
    void tearDown(const Error& pendingError);
    bool configureSocket(int fd);
    void recordPath();
    void updateMaximumDatagram();
    std::size_t datagramFor(std::size_t udpPayload) const;
    bool setUpSsl();
    void continueHandshake();
    void armRetransmission();
    void handshakeDone();
    bool fillSlots();
    void pumpReceive();
    void deliverReceive();
    void flushOut();
    void completeWrites();
    void waitSocket(bool forWrite);
    void sendCloseAlert();
    QueuePtr startedQueue() const;
    bool onQueue() const;

    static BIO_METHOD* bioMethod();
    static int bioRead(BIO* bio, char* out, int length);
    static int bioWrite(BIO* bio, const char* in, int length);
    static long bioCtrl(BIO* bio, int cmd, long num, void* ptr);
    static unsigned clientPskCallback(SSL* ssl, const char* hint, char* identity, unsigned maxIdentity,
                                      unsigned char* psk, unsigned maxPsk);
    static unsigned serverPskCallback(SSL* ssl, const char* identity, unsigned char* psk, unsigned maxPsk);

    const std::string id_;
    const Role role_;
    const NetEndpoint remote_;
    Bytes psk_;
    const Bytes identity_;
    std::chrono::milliseconds handshakeTimeout_ = defaultHandshakeTimeout;
    // The UDP payload the outgoing link takes, and what a record adds to its plaintext (0 until
    // the handshake chose the cipher).
    std::atomic<std::size_t> linkPayload_{0};
    std::atomic<std::size_t> recordOverhead_{0};
    std::shared_ptr<SharedPathSize> followedPath_;
    std::atomic<SharedPathSize*> followed_{nullptr};
    std::once_flag following_;

    mutable std::mutex lock_;  // guards the values readable from any thread
    State state_ = State::setup;
    std::optional<Error> error_;
    std::optional<NetPath> path_;
    QueuePtr queue_;
    NetConnection::StateUpdateHandler stateHandler_;
    NetConnection::ViabilityUpdateHandler viabilityHandler_;
    bool handedOver_ = false;

    // On queue_ from start() on.
    UniqueFd adopted_;
    UniqueFd socket_;
    // Socket waits run on the queue's own poller thread, beside the TUN reads.
    std::shared_ptr<InlinePoller> poller_;
    std::optional<asio::ip::udp::resolver> resolver_;
    sockaddr_storage peer_{};
    socklen_t peerLength_ = 0;
    std::uint64_t generation_ = 0;  // bumped when the socket closes: stale waits do nothing
    bool waitingReadable_ = false;
    bool waitingWritable_ = false;
    TimerPtr handshakeDeadline_;
    TimerPtr retransmitTimer_;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_{nullptr, SSL_CTX_free};
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, SSL_free};
    bool handshakeDone_ = false;
    bool finished_ = false;  // failed, waiting or cancelled
    std::unique_ptr<PathViabilityMonitor> viability_;
    // Received datagrams not yet given to OpenSSL are firstDatagram_ (an adopted peer's, read by
    // its listener), then batch_.received()[slotNext_, slotCount_).
    Bytes firstDatagram_;
    UdpBatch batch_{16};
    std::size_t slotNext_ = 0;
    std::size_t slotCount_ = 0;
    // Datagrams dropped before OpenSSL saw them, as no key could have sealed them.
    std::uint64_t unauthenticDatagrams_ = 0;
    std::optional<PendingReceive> receive_;
    SharedBufferPool receiveBuffers_{4};
    bool receivePosted_ = false;
    // Sealed records waiting for the socket: records_[recordNext_...] into out_.
    Bytes out_;
    std::vector<std::pair<std::size_t, std::size_t>> records_;
    std::size_t recordNext_ = 0;
    std::uint64_t recordsSealed_ = 0;
    std::uint64_t recordsSent_ = 0;
    std::deque<PendingWrite> writes_;
};

}  // namespace tandrel
