#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <vector>

#include "platform/Bytes.hpp"
#include "platform/Handle.hpp"
#include "platform/net/InlinePoller.hpp"
#include "platform/net/NetConnection.hpp"
#include "platform/net/Tls13Records.hpp"

namespace tandrel {

// TLS with a pre-shared key over one NetConnection: TLS 1.3 external PSK (with ECDHE) or a
// TLS 1.2 PSK suite, never below TLS 1.2. The handshake runs over the connection's send and
// receive; once it is done and the connection holds nothing in flight, records go straight
// between OpenSSL and the socket on the stream's queue (no hop per read or write, one send per
// sealed batch). It reports the connection's states, except that ready waits for the
// handshake, and a failed handshake reports failed and then cancels.
class TlsPskStream : public std::enable_shared_from_this<TlsPskStream> {
public:
    enum class Role { client, server };
    using State = NetConnection::State;

    // psk and identity are copied into the TLS session and never logged.
    static std::shared_ptr<TlsPskStream> create(std::shared_ptr<NetConnection> connection, Role role, Bytes psk,
                                                Bytes identity);
    ~TlsPskStream();
    TlsPskStream(const TlsPskStream&) = delete;
    TlsPskStream& operator=(const TlsPskStream&) = delete;

    // Set before start().
    void setStateUpdateHandler(NetConnection::StateUpdateHandler handler);
    void setViabilityUpdateHandler(NetConnection::ViabilityUpdateHandler handler);
    void start(QueuePtr queue);
    // Safe from any thread and more than once.
    void cancel();

    std::optional<NetPath> currentPath() const { return connection_->currentPath(); }
    const std::shared_ptr<NetConnection>& connection() const { return connection_; }
    // The negotiated protocol version (TLS1_2_VERSION, TLS1_3_VERSION), 0 before the handshake.
    int protocolVersion() const;
    // Whether records are sealed and opened here (TLS 1.3) rather than by the library.
    bool protectsRecordsItself() const { return records_ != nullptr; }

    // On the queue, once ready. The plaintext is sealed before send returns; the completion
    // runs once the connection has written it.
    void send(ByteView plaintext, NetConnection::SendCompletion completion);
    // As send, for a caller that can take the end within the call: true when every sealed byte
    // went out at once, and no completion follows. Otherwise false, and the completion that
    // makeCompletion gives runs later, as with send.
    bool sendCompleting(ByteView plaintext, const std::function<NetConnection::SendCompletion()>& makeCompletion);
    // On the queue; one receive at a time. Same completion shape as NetConnection::receive.
    void receive(std::size_t minLength, std::size_t maxLength, NetConnection::ReceiveCompletion completion);

private:
    TlsPskStream(std::shared_ptr<NetConnection> connection, Role role, Bytes psk, Bytes identity);
    bool setUpSsl();
    void onState(State state, const std::optional<Error>& error);
    void continueHandshake();
    void failHandshake(const std::string& reason);
    void flush(NetConnection::SendCompletion completion = nullptr);
    void readTransport();
    void pump();
    // TLS 1.3: the records that came, opened without the library.
    void openRecords();
    // One read of the socket for openRecords: false when nothing more can come now.
    bool readSealed();
    void appendSealed(const std::uint8_t* data, std::size_t length);
    void takeOverRecords();
    // One read of the socket after a short one: false when it found the socket empty.
    bool readAfterShortRead();
    void afterShortRead();
    void makeRoom(std::size_t room);
    void report(State state, const std::optional<Error>& error);
    void failReceive(Error error);
    void goDirectWhenIdle();
    void waitReadable();
    void waitWritable();
    void waitSocket(bool writable);
    void socketReady(bool writable);
    void writeOut();
    // Writes what is sealed; false while the socket takes no more (a wait is then armed).
    bool writeSealed();
    void closeDirect();
    std::size_t bufferedSealed() const;
    static BIO_METHOD* bioMethod();
    static int bioRead(BIO* bio, char* out, int length);
    static int bioWrite(BIO* bio, const char* in, int length);
    static long bioCtrl(BIO* bio, int cmd, long num, void* ptr);

    static void keylogCallback(const SSL* ssl, const char* line);
    static int clientSessionCallback(SSL* ssl, const EVP_MD* md, const unsigned char** id, size_t* idlen, SSL_SESSION** sess);
    static int serverSessionCallback(SSL* ssl, const unsigned char* identity, size_t identityLength, SSL_SESSION** sess);
    static unsigned clientPskCallback(SSL* ssl, const char* hint, char* identity, unsigned maxIdentity,
                                      unsigned char* psk, unsigned maxPsk);
    static unsigned serverPskCallback(SSL* ssl, const char* identity, unsigned char* psk, unsigned maxPsk);

    const std::shared_ptr<NetConnection> connection_;
    const Role role_;
    Bytes psk_;
    const Bytes identity_;
    NetConnection::StateUpdateHandler stateHandler_;
    NetConnection::ViabilityUpdateHandler viabilityHandler_;

    // On the queue from start() on.
    QueuePtr queue_;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_{nullptr, SSL_CTX_free};
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, SSL_free};
    // Sealed bytes that arrived through the connection and OpenSSL has not taken yet.
    Bytes in_;
    std::size_t inStart_ = 0;
    // Sealed bytes OpenSSL produced that are not written yet; kept to reuse its capacity.
    RawBuffer out_;
    std::size_t outStart_ = 0;
    int connectionSends_ = 0;
    // The connection's socket, handed over to us once records go to it directly.
    UniqueFd direct_;
    std::shared_ptr<InlinePoller> poller_;
    bool waitingReadable_ = false;
    bool waitingWritable_ = false;
    // The poller reports the socket's edges: no readiness is missed between waits.
    bool edges_ = false;
    // The socket answered EAGAIN and has not been reported readable since: no read tries it.
    bool drained_ = false;
    // A read returned less than asked: what came is handed on before the read that finds the
    // socket empty (or ended), which only then decides to wait.
    bool shortRead_ = false;
    // TLS 1.3 once the handshake is done: the application traffic secrets the library hands out
    // during the handshake (wiped once taken), and the record layer made of them.
    Bytes clientTrafficSecret_, serverTrafficSecret_;
    std::unique_ptr<Tls13Records> records_;
    // Sealed bytes for records_, in [sealedStart_, sealedEnd_); not cleared, so a small read
    // touches only what it fills.
    std::unique_ptr<std::uint8_t[]> sealedIn_;
    std::size_t sealedCapacity_ = 0, sealedStart_ = 0, sealedEnd_ = 0;
    std::vector<NetConnection::SendCompletion> sendsInFlight_;
    std::optional<Error> writeError_;
    bool handshakeDone_ = false;
    bool finished_ = false;  // failed or cancelled was reported
    bool readingTransport_ = false;
    bool peerClosed_ = false;
    std::optional<Error> receiveError_;
    // Decrypted bytes not yet taken lie in [plainStart_, plainEnd_); the rest of its size is
    // room to decrypt into.
    Bytes plain_;
    std::size_t plainStart_ = 0;
    std::size_t plainEnd_ = 0;
    struct Pending {
        std::size_t minLength;
        std::size_t maxLength;
        NetConnection::ReceiveCompletion completion;
    };
    std::optional<Pending> pending_;
};

}  // namespace tandrel
