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
#include "platform/net/PathMtuSearch.hpp"
#include "platform/net/PathViabilityMonitor.hpp"
#include "platform/net/UdpBatch.hpp"

namespace tandrel {

// DTLS 1.2 with a pre-shared key over one connected UDP socket. Each datagram given to send is
// sealed as one record in one UDP datagram; sealed batches leave and arrive as a few
// segmented runs (UdpBatch), so a batch costs one system call each way. Nothing is fragmented:
// the largest datagram is what one record carries on the path as the peer acknowledged probes
// of it (PathMtuSearch), up to the outgoing link's size, whatever ICMP claims. The handshake
// keeps to 1200-byte datagrams, and the connection is ready once the first search has ended.
// Records whose plaintext begins with kPathProbeMarker are the connection's own (probes and
// their answers) and reach no receiver; a datagram to send may not begin so.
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
    // The server over a UDP socket its listener has connected to its one peer.
    static std::shared_ptr<DtlsPskDatagramConnection> adopt(UniqueFd socket, Bytes psk, Bytes identity);
    ~DtlsPskDatagramConnection() override;
    DtlsPskDatagramConnection(const DtlsPskDatagramConnection&) = delete;
    DtlsPskDatagramConnection& operator=(const DtlsPskDatagramConnection&) = delete;

    const std::string& id() const { return id_; }
    const NetEndpoint& remoteEndpoint() const { return remote_; }
    State state() const;
    // Before start(). Over UDP nothing else ends a handshake the peer never answers (or cannot
    // decrypt, with another key), so it fails with ETIMEDOUT after this long.
    void setHandshakeTimeout(std::chrono::milliseconds timeout) { handshakeTimeout_ = timeout; }

    void setStateUpdateHandler(NetConnection::StateUpdateHandler handler) override;
    void setViabilityUpdateHandler(NetConnection::ViabilityUpdateHandler handler) override;
    void start(QueuePtr queue) override;
    // Tells a ready peer with a close alert, then ends; pending operations fail with ECANCELED.
    // Safe from any thread and more than once.
    void cancel() override;
    std::optional<NetPath> currentPath() const override;
    // 0 until the handshake has chosen the cipher.
    std::size_t maximumDatagramSize() const override { return maxDatagram_.load(std::memory_order_relaxed); }
    std::size_t linkDatagramSize() const override { return linkDatagram_.load(std::memory_order_relaxed); }
    // A batch with an empty datagram (DTLS cannot carry one) or one beginning as a probe
    // fails whole with EINVAL, one larger than maximumDatagramSize() whole with EMSGSIZE;
    // nothing of it is sent.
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
    void startPathMtuSearch();
    void servicePathMtu();
    void becomeReady();
    void sendProbe(std::size_t udpPayload);
    std::size_t datagramFor(std::size_t udpPayload) const;
    // A record of our own, taken from the reads; false for the receiver's.
    bool takeOwnRecord(const std::uint8_t* plaintext, std::size_t length);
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
    std::atomic<std::size_t> maxDatagram_{0};
    std::atomic<std::size_t> linkDatagram_{0};

    mutable std::mutex lock_;  // guards the values readable from any thread
    State state_ = State::setup;
    std::optional<Error> error_;
    std::optional<NetPath> path_;
    QueuePtr queue_;
    NetConnection::StateUpdateHandler stateHandler_;
    NetConnection::ViabilityUpdateHandler viabilityHandler_;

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
    // Received datagrams not yet given to OpenSSL are batch_.received()[slotNext_, slotCount_).
    UdpBatch batch_{16};
    std::size_t slotNext_ = 0;
    std::size_t slotCount_ = 0;
    // Datagrams dropped before OpenSSL saw them, as no key could have sealed them.
    std::uint64_t unauthenticDatagrams_ = 0;
    // The UDP payload the link takes, what a record adds to its plaintext, and the search of
    // what the path takes.
    std::size_t linkPayload_ = 0;
    std::size_t recordOverhead_ = 0;
    std::optional<PathMtuSearch> pathMtu_;
    TimerPtr pathMtuTimer_;
    PathMtuSearch::Clock::time_point pathMtuTimerAt_{};
    // Until the receiver first asks, records are read all the same, so that probes are answered
    // while the tunnel above comes up; its datagrams are held for it meanwhile.
    bool receiverAsked_ = false;
    std::deque<Bytes> held_;
    Bytes scratch_;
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
