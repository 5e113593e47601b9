/*
 * Runs TLS with an external pre-shared key over a NetConnection. OpenSSL does the handshake
 * through a custom BIO that takes sealed bytes from in_ and leaves them in out_. Afterwards the
 * stream opens and seals TLS 1.3 records itself when suite and secrets allow, and takes the socket
 * over once the connection has nothing in flight; otherwise SSL_read and SSL_write carry on.
 * Incoming data goes through pump(), which decrypts into plain_ and completes the one pending
 * receive, while sealed output collects in out_. start() must come first, as it sets the queue
 * completions are posted to; no lock is taken, so calls belong on that queue.
 */
#include "platform/net/TlsPskStream.hpp"
#include "platform/net/BioMethod.hpp"
#include "platform/SpareBuffers.hpp"
#include "platform/crypto/Hkdf.hpp"

#include <openssl/err.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <string_view>

namespace tandrel {

namespace {

// The most a single receive from the connection may deliver, used while the connection still holds
// the socket.
constexpr std::size_t kTransportReadSize = 1 << 20;
// The most one SSL_read is asked for, and the slack makeRoom() adds to its reserve: a full
// record's plaintext plus 256 bytes.
constexpr std::size_t kReadChunk = 16 * 1024 + 256;
// Sealed bytes OpenSSL reads from the socket at once: several records per system call.
constexpr std::size_t kRecordReadBuffer = 256 * 1024;

// SSL_get_error reads the thread's error queue, which must hold nothing older than the call;
// clearing walks every slot even when the queue is empty.
void clearErrorQueue() {
    if (ERR_peek_error() != 0) ERR_clear_error();
}

// Drains the thread's error queue, oldest entry first, into one line. The queue is empty
// afterwards, and an empty one still yields a text to report.
std::string opensslErrors() {
    std::string text;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text.empty() ? "unknown TLS error" : text;
}

Error tlsError(const std::string& what) { return Error(kPosixErrorDomain, EPROTO, "TLS: " + what); }

// The raw pointer that setUpSsl() stored. The callbacks run inside SSL calls made by the stream
// itself, so it is alive whenever this is used.
TlsPskStream* streamOf(SSL* ssl) { return static_cast<TlsPskStream*>(SSL_get_app_data(ssl)); }

// The external PSK of TLS 1.3 as a session; its hash (SHA-256) decides the suites it can use.
SSL_SESSION* pskSession(SSL* ssl, const Bytes& psk) {
    static const unsigned char aes128GcmSha256[] = {0x13, 0x01};
    const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, aes128GcmSha256);
    SSL_SESSION* session = SSL_SESSION_new();
    // The key is copied into the session. Suite and version have to be set as well, or OpenSSL
    // will not accept the session as an external PSK for TLS 1.3.
    if (!cipher || !session || !SSL_SESSION_set1_master_key(session, psk.data(), psk.size()) ||
        !SSL_SESSION_set_cipher(session, cipher) || !SSL_SESSION_set_protocol_version(session, TLS1_3_VERSION)) {
        // Freeing null does nothing, so this also serves the case where no session could be made.
        SSL_SESSION_free(session);
        return nullptr;
    }
    return session;
}

}  // namespace

// Creation goes through a shared_ptr because start() and the asynchronous callbacks rely on
// weak_from_this().
std::shared_ptr<TlsPskStream> TlsPskStream::create(std::shared_ptr<NetConnection> connection, Role role, Bytes psk,
                                                   Bytes identity) {
    return std::shared_ptr<TlsPskStream>(new TlsPskStream(std::move(connection), role, std::move(psk), std::move(identity)));
}

TlsPskStream::TlsPskStream(std::shared_ptr<NetConnection> connection, Role role, Bytes psk, Bytes identity)
    : connection_(std::move(connection)), role_(role), psk_(std::move(psk)), identity_(std::move(identity)) {}

TlsPskStream::~TlsPskStream() {
    // Nothing outlives its owner: the socket closes with the stream.
    connection_->cancel();
    // Cancelling the connection does not close a descriptor the stream has taken over, so that is
    // done separately.
    closeDirect();
    // Unlike a plain memset before the memory is freed, this clearing is not optimised away.
    OPENSSL_cleanse(psk_.data(), psk_.size());
    secureWipe(clientTrafficSecret_);
    secureWipe(serverTrafficSecret_);
}

void TlsPskStream::setStateUpdateHandler(NetConnection::StateUpdateHandler handler) { stateHandler_ = std::move(handler); }
void TlsPskStream::setViabilityUpdateHandler(NetConnection::ViabilityUpdateHandler handler) {
    viabilityHandler_ = std::move(handler);
}

// 0 until the handshake is done, then OpenSSL's number for the version, such as 0x0304 for TLS
// 1.3.
int TlsPskStream::protocolVersion() const { return handshakeDone_ && ssl_ ? SSL_version(ssl_.get()) : 0; }

// Brings the traffic secrets to takeOverRecords(): OpenSSL passes each secret here as a line of
// key log text while the handshake runs. Only the first application secret of each direction is
// kept; a TLS 1.2 handshake has no such lines, so its records stay with OpenSSL.
void TlsPskStream::keylogCallback(const SSL* ssl, const char* line) {
    auto* self = static_cast<TlsPskStream*>(SSL_get_app_data(ssl));
    std::string_view text(line);
    Bytes* secret = nullptr;
    if (text.starts_with("CLIENT_TRAFFIC_SECRET_0 ")) secret = &self->clientTrafficSecret_;
    else if (text.starts_with("SERVER_TRAFFIC_SECRET_0 ")) secret = &self->serverTrafficSecret_;
    if (!secret) return;
    // "<label> <client random> <secret>", both in hex.
    std::size_t at = text.rfind(' ');
    std::string_view hex = text.substr(at + 1);
    secureWipe(*secret);
    if (hex.size() % 2 != 0) return;
    // Setting bit 0x20 folds upper case into lower, so 'A' and 'a' both give 10. The pair "7f"
    // becomes 7 << 4 | 15, which is 0x7f. The input is taken to be hex digits and is not checked.
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    // With the space reserved first, the vector does not regrow and leave partial copies of the
    // secret in freed memory.
    secret->reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2)
        secret->push_back(std::uint8_t(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
}

int TlsPskStream::clientSessionCallback(SSL* ssl, const EVP_MD* md, const unsigned char** id, size_t* idlen,
                                        SSL_SESSION** sess) {
    auto* self = streamOf(ssl);
    *sess = nullptr;
    // A hash is given when the suite is already settled. The PSK goes with SHA-256, so for another
    // hash the answer is success with no session: the handshake goes on without offering the key.
    if (md && md != EVP_sha256()) return 1;
    *sess = pskSession(ssl, self->psk_);
    // 0 aborts the handshake, unlike 1 with a null session.
    if (!*sess) return 0;
    *id = self->identity_.data();
    *idlen = self->identity_.size();
    // The session now belongs to OpenSSL, but the identity is only lent: id points into identity_,
    // which must stay unchanged during the handshake.
    return 1;
}

int TlsPskStream::serverSessionCallback(SSL* ssl, const unsigned char* identity, size_t identityLength, SSL_SESSION** sess) {
    auto* self = streamOf(ssl);
    *sess = nullptr;
    // The lengths are compared first so that memcmp stays inside both buffers. A foreign identity
    // is no callback failure: 1 with a null session says that the key is unknown.
    if (identityLength != self->identity_.size() || std::memcmp(identity, self->identity_.data(), identityLength) != 0)
        return 1;
    *sess = pskSession(ssl, self->psk_);
    return *sess ? 1 : 0;
}

// The TLS 1.2 way to offer the key: the identity goes out as a C string, the key into OpenSSL's
// buffer, and the result is the key's length, with 0 meaning no key.
unsigned TlsPskStream::clientPskCallback(SSL* ssl, const char*, char* identity, unsigned maxIdentity, unsigned char* psk,
                                         unsigned maxPsk) {
    auto* self = streamOf(ssl);
    // The extra byte is for the terminator, so an identity of exactly maxIdentity bytes is
    // refused.
    if (self->identity_.size() + 1 > maxIdentity || self->psk_.size() > maxPsk) return 0;
    std::memcpy(identity, self->identity_.data(), self->identity_.size());
    identity[self->identity_.size()] = '\0';
    std::memcpy(psk, self->psk_.data(), self->psk_.size());
    return static_cast<unsigned>(self->psk_.size());
}

unsigned TlsPskStream::serverPskCallback(SSL* ssl, const char* identity, unsigned char* psk, unsigned maxPsk) {
    auto* self = streamOf(ssl);
    // The identity arrives as a C string, so an identity_ that contains a zero byte cannot match
    // on this path.
    if (!identity || std::strlen(identity) != self->identity_.size() ||
        std::memcmp(identity, self->identity_.data(), self->identity_.size()) != 0 || self->psk_.size() > maxPsk)
        return 0;
    std::memcpy(psk, self->psk_.data(), self->psk_.size());
    return static_cast<unsigned>(self->psk_.size());
}

// Builds context, SSL object and BIO in that order. False leaves the reason, if OpenSSL gave one,
// in this thread's error queue, where start() picks it up.
bool TlsPskStream::setUpSsl() {
    ctx_.reset(SSL_CTX_new(role_ == Role::client ? TLS_client_method() : TLS_server_method()));
    if (!ctx_) return false;
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
    SSL_CTX_set_num_tickets(ctx_.get(), 0);
    SSL_CTX_set_session_cache_mode(ctx_.get(), SSL_SESS_CACHE_OFF);
    // This has to be in place before the handshake, which is when the secrets are logged.
    SSL_CTX_set_keylog_callback(ctx_.get(), &TlsPskStream::keylogCallback);
    // The first list governs TLS 1.2, the second TLS 1.3. Both TLS 1.3 suites use SHA-256, as the
    // PSK session needs, and both are known to takeOverRecords().
    if (!SSL_CTX_set_cipher_list(ctx_.get(), "PSK-AES128-GCM-SHA256:PSK-AES256-GCM-SHA384:"
                                             "PSK-CHACHA20-POLY1305:ECDHE-PSK-CHACHA20-POLY1305") ||
        !SSL_CTX_set_ciphersuites(ctx_.get(), "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256"))
        return false;
    ssl_.reset(SSL_new(ctx_.get()));
    if (!ssl_) return false;
    SSL_set_app_data(ssl_.get(), this);
    // Each role sets two callbacks: the session one serves TLS 1.3, the other the PSK suites of
    // TLS 1.2.
    if (role_ == Role::client) {
        SSL_set_psk_use_session_callback(ssl_.get(), &TlsPskStream::clientSessionCallback);
        SSL_set_psk_client_callback(ssl_.get(), &TlsPskStream::clientPskCallback);
        SSL_set_connect_state(ssl_.get());
    } else {
        SSL_set_psk_find_session_callback(ssl_.get(), &TlsPskStream::serverSessionCallback);
        SSL_set_psk_server_callback(ssl_.get(), &TlsPskStream::serverPskCallback);
        SSL_set_accept_state(ssl_.get());
    }
    BIO* method = bioMethod() ? BIO_new(bioMethod()) : nullptr;
    if (!method) return false;
    BIO_set_data(method, this);
    // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
    BIO_set_init(method, 1);
    // One BIO serves both directions. The SSL object takes over the single reference and frees it.
    SSL_set_bio(ssl_.get(), method, method);
    // No read-ahead during the handshake: the records after it stay ours to open.
    SSL_set_default_read_buffer_len(ssl_.get(), kRecordReadBuffer);
    return true;
}

BIO_METHOD* TlsPskStream::bioMethod() {
    // Made once, on first use, and shared by all streams; the stream a BIO belongs to is found
    // through its data pointer.
    static BIO_METHOD* method = makeSourceSinkBioMethod("tandrel tls stream", &TlsPskStream::bioRead, &TlsPskStream::bioWrite, &TlsPskStream::bioCtrl);
    return method;
}

// Feeds OpenSSL from in_ first and from the socket only when in_ is used up, which keeps the bytes
// in order. An end or an error looks like "retry" to OpenSSL; peerClosed_, receiveError_ and
// drained_ tell pump() what really happened.
int TlsPskStream::bioRead(BIO* bio, char* out, int length) {
    auto* self = static_cast<TlsPskStream*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (length <= 0) return 0;
    // Reading moves inStart_ instead of the bytes: with 700 held and 5 asked for, 5 are copied and
    // the next call starts at offset 5 with 695 left.
    if (std::size_t held = self->in_.size() - self->inStart_; held > 0) {
        std::size_t n = std::min(held, static_cast<std::size_t>(length));
        std::memcpy(out, self->in_.data() + self->inStart_, n);
        self->inStart_ += n;
        if (self->inStart_ == self->in_.size()) {
            self->in_.clear();
            self->inStart_ = 0;
        }
        return static_cast<int>(n);
    }
    // Once the socket is known to be empty or ended, another recv would bring nothing, so it is
    // skipped until socketReady() clears the marks.
    if (self->direct_ && !self->peerClosed_ && !self->receiveError_ && !self->drained_ && !self->shortRead_) {
        while (true) {
            ssize_t n = ::recv(self->direct_.get(), out, static_cast<std::size_t>(length), 0);
            // Only EAGAIN means empty: an end of stream that came with a short read raises no
            // new edge.
            if (n > 0) {
                self->shortRead_ = false;
                // A full read may have left more in the socket; a short one took all there was.
                if (n < length) self->afterShortRead();
                return static_cast<int>(n);
            }
            if (n == 0) {
                self->peerClosed_ = true;
                break;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) self->drained_ = true;
            else self->receiveError_ = posixError(errno);
            break;
        }
    }
    // Like an empty memory BIO: OpenSSL retries once more arrives; the pump sees a close or error.
    BIO_set_retry_read(bio);
    return -1;
}

// Takes all it is given, so a full socket never stops SSL_write halfway. The bytes wait in out_
// until they are flushed.
int TlsPskStream::bioWrite(BIO* bio, const char* in, int length) {
    auto* self = static_cast<TlsPskStream*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (length <= 0) return 0;
    // Records of one write are gathered and go out in one send.
    self->out_.append(reinterpret_cast<const std::uint8_t*>(in), static_cast<std::size_t>(length));
    return length;
}

// OpenSSL flushes during the handshake and treats a result of 0 as failure, so flush has to
// succeed even though nothing is sent here.
long TlsPskStream::bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

// Counts what is still to be decrypted in the buffer in use: sealedIn_ once the stream opens
// records itself, in_ before that. Bytes OpenSSL has already pulled in are not included, so
// callers ask the SSL object for those as well.
std::size_t TlsPskStream::bufferedSealed() const {
    return records_ ? sealedEnd_ - sealedStart_ : in_.size() - inStart_;
}

void TlsPskStream::start(QueuePtr queue) {
    queue_ = queue;
    // The handlers hold the stream weakly: it owns the connection, and a strong reference back
    // would keep both alive for good.
    std::weak_ptr<TlsPskStream> weak = weak_from_this();
    connection_->setStateUpdateHandler([weak](State state, const std::optional<Error>& error) {
        if (auto self = weak.lock()) self->onState(state, error);
    });
    connection_->setViabilityUpdateHandler([weak](bool viable) {
        auto self = weak.lock();
        if (self && self->viabilityHandler_) self->viabilityHandler_(viable);
    });
    bool ok = setUpSsl();
    connection_->start(queue);
    if (!ok) {
        // The text is taken now because OpenSSL's error queue belongs to the thread, and the
        // posted block may run on another one.
        std::string reason = opensslErrors();
        queue->async([weak, reason] {
            if (auto self = weak.lock()) self->failHandshake("set-up failed: " + reason);
        });
    }
}

void TlsPskStream::cancel() { connection_->cancel(); }

void TlsPskStream::report(State state, const std::optional<Error>& error) {
    if (stateHandler_) stateHandler_(state, error);
}

void TlsPskStream::onState(State state, const std::optional<Error>& error) {
    // The connection being ready only starts the handshake. The owner hears of ready from
    // continueHandshake(), once data can flow.
    if (state == State::ready) {
        if (finished_ || handshakeDone_) return;
        continueHandshake();
        return;
    }
    if (finished_ && state != State::cancelled) return;
    if (state == State::failed || state == State::cancelled) {
        finished_ = true;
        if (direct_) {
            // Our descriptor would keep the socket open past the connection's end.
            closeDirect();
            // These sends were written by the stream, not the connection, so it has to complete
            // them itself. The exchange empties the list, so none can complete twice.
            if (!sendsInFlight_.empty())
                queue_->async([done = std::exchange(sendsInFlight_, {})] {
                    for (const auto& completion : done) completion(posixError(ECANCELED));
                });
            // A receive waiting on the poller would never be woken now. With direct_ gone, pump()
            // passes it on to the connection.
            queue_->async([weak = weak_from_this()] {
                if (auto self = weak.lock()) self->pump();
            });
        }
    }
    if (state != State::cancelled) return report(state, error);
    // Cancelled is the last report: the handlers (and whatever owner they keep) go with it.
    auto handler = std::move(stateHandler_);
    stateHandler_ = nullptr;
    viabilityHandler_ = nullptr;
    if (handler) handler(state, error);
}

// One step of the handshake, run when the connection is ready and again after each delivery from
// it, until OpenSSL reports success or an error.
void TlsPskStream::continueHandshake() {
    if (finished_ || !ssl_) return;
    ERR_clear_error();
    int rc = SSL_do_handshake(ssl_.get());
    // This comes before the result is looked at: a step that wants more input has usually written
    // a flight the peer is waiting for, and a failed one may have left an alert.
    flush();
    if (rc == 1) {
        // The order matters: goDirectWhenIdle() does nothing until handshakeDone_ is set, and the
        // final pump() serves a receive that was asked for before the handshake ended.
        handshakeDone_ = true;
        takeOverRecords();
        goDirectWhenIdle();
        report(State::ready, std::nullopt);
        pump();
        return;
    }
    int e = SSL_get_error(ssl_.get(), rc);
    if (e == SSL_ERROR_WANT_READ) {
        if (peerClosed_) return failHandshake("connection closed during the handshake");
        return readTransport();
    }
    failHandshake(opensslErrors());
}

void TlsPskStream::failHandshake(const std::string& reason) {
    if (finished_) return;
    // Set before the report, so that a failure is reported once and later states other than
    // cancelled are ignored.
    finished_ = true;
    report(State::failed, tlsError("handshake failed: " + reason));
    connection_->cancel();
}

// Sends what out_ holds, on the stream's own socket or through the connection. The completion also
// runs when there was nothing to send, and then from the queue.
void TlsPskStream::flush(NetConnection::SendCompletion completion) {
    if (direct_) {
        if (completion) sendsInFlight_.push_back(std::move(completion));
        return writeOut();
    }
    if (out_.size() == outStart_) {
        if (completion) queue_->async([completion = std::move(completion)] { completion(std::nullopt); });
        return;
    }
    Bytes sealed(out_.data() + outStart_, out_.data() + out_.size());
    out_.clear();
    outStart_ = 0;
    // Counted until the connection reports the send done. goDirectWhenIdle() waits for zero, so
    // later bytes cannot overtake these.
    ++connectionSends_;
    std::weak_ptr<TlsPskStream> weak = weak_from_this();
    connection_->send(std::move(sealed), [weak, completion = std::move(completion)](std::optional<Error> error) {
        if (auto self = weak.lock()) {
            --self->connectionSends_;
            self->goDirectWhenIdle();
        }
        if (completion) completion(std::move(error));
    });
}

void TlsPskStream::goDirectWhenIdle() {
    // The socket is ours only once the connection has nothing of it in hand, so that no byte
    // overtakes another in either direction.
    if (direct_ || !handshakeDone_ || finished_ || readingTransport_ || connectionSends_ > 0) return;
    // The connection's reactor would otherwise wake a pool thread for every segment that arrives.
    int own = connection_->releaseSocket();
    // Without a descriptor the stream simply stays on the connection.
    if (own < 0) return;
    direct_.reset(own);
    // The connection made it non-blocking already; these only make sure.
    if (int flags = ::fcntl(own, F_GETFL); flags >= 0) ::fcntl(own, F_SETFL, flags | O_NONBLOCK);
    ::fcntl(own, F_SETFD, FD_CLOEXEC);
    poller_ = InlinePoller::forQueue(queue_);
    // Waits then cost no system call; without it each wait re-arms the socket.
    edges_ = poller_->watchEdges(own);
}

void TlsPskStream::closeDirect() {
    if (!direct_) return;
    // The poller goes first: once closed, the descriptor's number can be given to another file,
    // and the poller would be watching that.
    poller_->forget(direct_.get());
    direct_.reset();
    waitingReadable_ = waitingWritable_ = false;
}

// False means the socket is full, with the rest kept in out_ and a wait requested. True means
// nothing is left to write, which also holds after an error, so callers have to look at
// writeError_ too.
bool TlsPskStream::writeSealed() {
    while (outStart_ < out_.size() && !writeError_) {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; otherwise SIGPIPE could
        // end the process.
        ssize_t n = ::send(direct_.get(), out_.data() + outStart_, out_.size() - outStart_, MSG_NOSIGNAL);
        if (n >= 0) {
            // A send may take only part: after 3000 of 5000 bytes outStart_ is 3000 and the next
            // pass sends the other 2000.
            outStart_ += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            waitWritable();
            return false;
        }
        writeError_ = posixError(errno);
    }
    out_.clear();
    outStart_ = 0;
    return true;
}

void TlsPskStream::writeOut() {
    // Completions are not tied to byte positions: all of them wait until out_ is empty and then
    // share one result.
    if (!writeSealed() || sendsInFlight_.empty()) return;
    // Completions never run inside the call that asked for them.
    queue_->async([done = std::exchange(sendsInFlight_, {}), error = writeError_] {
        for (const auto& completion : done) completion(error);
    });
}

void TlsPskStream::waitWritable() { waitSocket(true); }
void TlsPskStream::waitReadable() { waitSocket(false); }

void TlsPskStream::waitSocket(bool writable) {
    bool& waiting = writable ? waitingWritable_ : waitingReadable_;
    // One wait per direction is enough, since its callback serves everything that is queued by
    // then.
    if (waiting || !direct_) return;
    waiting = true;
    auto ready = [weak = weak_from_this(), writable] {
        if (auto self = weak.lock()) self->socketReady(writable);
    };
    if (writable ? poller_->waitWritable(direct_.get(), ready) : poller_->waitReadable(direct_.get(), ready)) return;
    // A socket that cannot be watched fails the direction that waited.
    waiting = false;
    if (writable) {
        writeError_ = posixError(EIO);
        return writeOut();
    }
    // An earlier error is kept, as it is the first cause.
    if (!receiveError_) receiveError_ = posixError(EIO);
    pump();
}

void TlsPskStream::socketReady(bool writable) {
    (writable ? waitingWritable_ : waitingReadable_) = false;
    // A readable event means that the socket may hold data again, so recv is worth a call.
    if (!writable) drained_ = shortRead_ = false;
    if (!direct_) return;
    if (writable) return writeOut();
    pump();
}

void TlsPskStream::readTransport() {
    if (readingTransport_ || peerClosed_ || receiveError_) return;
    // Allows one receive at a time, and keeps goDirectWhenIdle() from taking the socket while the
    // connection may be holding bytes from it.
    readingTransport_ = true;
    std::weak_ptr<TlsPskStream> weak = weak_from_this();
    connection_->receive(1, kTransportReadSize,
                         [weak](std::optional<Bytes> content, bool isComplete, std::optional<Error> error) {
                             auto self = weak.lock();
                             if (!self) return;
                             self->readingTransport_ = false;
                             if (content && !content->empty() && self->records_) {
                                 self->appendSealed(content->data(), content->size());
                             } else if (content && !content->empty()) {
                                 // in_ is empty only with inStart_ at 0, because bioRead() resets
                                 // both together, so the new content can be moved in without a
                                 // copy.
                                 if (self->in_.empty()) self->in_ = std::move(*content);
                                 else self->in_.insert(self->in_.end(), content->begin(), content->end());
                             }
                             // Content was stored above before the end or error is noted, so bytes
                             // that come together with either are still decrypted.
                             if (isComplete) self->peerClosed_ = true;
                             if (error && !self->handshakeDone_) return self->failHandshake(error->description());
                             if (error) self->receiveError_ = *error;
                             if (!self->handshakeDone_) return self->continueHandshake();
                             // Tried before pump(), which then waits on the stream's own socket
                             // instead of starting another receive on the connection.
                             self->goDirectWhenIdle();
                             self->pump();
                         });
}

void TlsPskStream::send(ByteView plaintext, NetConnection::SendCompletion completion) {
    if (!handshakeDone_ || finished_) {
        queue_->async([completion = std::move(completion)] { completion(posixError(ENOTCONN)); });
        return;
    }
    if (records_) {
        records_->seal(plaintext, out_);
        return flush(std::move(completion));
    }
    clearErrorQueue();
    std::size_t done = 0;
    while (done < plaintext.size()) {
        // SSL_write takes an int, so larger plaintexts are split: 3 GiB goes in three calls of 1
        // GiB.
        int chunk = static_cast<int>(std::min<std::size_t>(plaintext.size() - done, 1 << 30));
        int n = SSL_write(ssl_.get(), plaintext.data() + done, chunk);
        if (n <= 0) {
            auto error = tlsError("write failed: " + opensslErrors());
            queue_->async([completion = std::move(completion), error] { completion(error); });
            return;
        }
        done += static_cast<std::size_t>(n);
    }
    flush(std::move(completion));
}

// True means the data was handed to the socket within the call, and makeCompletion was never
// called. On false a completion was made, and it reports the outcome later.
bool TlsPskStream::sendCompleting(ByteView plaintext, const std::function<NetConnection::SendCompletion()>& makeCompletion) {
    // Only our own records on our own socket can end within the call, and only behind nothing.
    if (!direct_ || !records_ || finished_ || writeError_ || !sendsInFlight_.empty()) {
        send(plaintext, makeCompletion());
        return false;
    }
    records_->seal(plaintext, out_);
    // writeSealed() also returns true when the write failed, hence the second test.
    if (writeSealed() && !writeError_) return true;
    sendsInFlight_.push_back(makeCompletion());
    // Waiting for the socket, or failed: the completion is posted with the error.
    if (writeError_) writeOut();
    return false;
}

void TlsPskStream::receive(std::size_t minLength, std::size_t maxLength, NetConnection::ReceiveCompletion completion) {
    if (pending_) {
        queue_->async([completion = std::move(completion)] { completion(std::nullopt, false, posixError(EBUSY)); });
        return;
    }
    // The maximum is raised to the minimum if it is lower, since pump() stops decrypting at the
    // maximum: with 100 and 10 it would never reach 100.
    pending_ = Pending{minLength, std::max(maxLength, minLength), std::move(completion)};
    // The request stays in pending_ until continueHandshake() calls pump().
    if (!handshakeDone_) {
        if (finished_) failReceive(posixError(ENOTCONN));
        return;
    }
    // Nothing here and the socket empty: only a wait can follow, so no pass through the queue.
    if (direct_ && drained_ && !shortRead_ && bufferedSealed() == 0 && plainEnd_ == plainStart_ && !peerClosed_ &&
        !receiveError_ && (records_ || !SSL_has_pending(ssl_.get())))
        return waitReadable();
    // Completions never run inside the call that asked for them.
    queue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->pump();
    });
}

// The request is moved out and pending_ cleared before the completion runs, since that may call
// receive() again and would otherwise get EBUSY. pump() does the same.
void TlsPskStream::failReceive(Error error) {
    auto p = std::move(*pending_);
    pending_.reset();
    p.completion(std::nullopt, false, std::move(error));
}

// Makes plain_ at least room bytes longer than plainEnd_. Needs a pending receive, whose maximum
// limits the reserve. Closing the gap at the front is tried first and may be enough.
void TlsPskStream::makeRoom(std::size_t room) {
    if (plainStart_ > 0) {
        std::memmove(plain_.data(), plain_.data() + plainStart_, plainEnd_ - plainStart_);
        plainEnd_ -= plainStart_;
        plainStart_ = 0;
        if (plain_.size() >= plainEnd_ + room) return;
    }
    // Room for what the sealed bytes already here can hold, not for the most a reader takes.
    std::size_t sealed = bufferedSealed() + (records_ ? 0 : std::size_t(SSL_pending(ssl_.get())));
    if (direct_) sealed += kRecordReadBuffer;
    // For a reader taking 65536 from an empty buffer on a direct socket this is 65536 + 16640 =
    // 82176, enough for its maximum and one read beyond.
    std::size_t want = std::max(std::min(pending_->maxLength, plainEnd_ + sealed) + kReadChunk, plainEnd_ + room);
    if (plain_.capacity() < want) {
        // A buffer the reader gave back: its old size needs no clearing.
        if (plainEnd_ == 0) {
            // Swapping is possible only because plain_ holds no data here. The smaller of the two
            // buffers goes back to the spares.
            Bytes spare = takeSpareBuffer();
            if (spare.capacity() > plain_.capacity()) std::swap(plain_, spare);
            keepSpareBuffer(std::move(spare));
        }
        if (plain_.capacity() < plainEnd_ + room) plain_.reserve(want);
    }
    // Grown a read at a time: growing a vector clears what it adds, and a small message must not
    // pay for clearing the whole buffer (a spare comes back with the size its last reader took).
    if (plain_.size() < plainEnd_ + room) plain_.resize(plainEnd_ + room);
}

// Moves the pending receive as far as it can go: decrypt, send any answers, then complete the
// request or arrange a wait. Without a pending receive it does nothing, so unread data stays
// sealed and the reader sets the pace.
void TlsPskStream::pump() {
    if (!pending_ || !ssl_) return;
    // Decrypt all that is already here, up to what the reader takes at most.
    if (records_) openRecords();
    while (!records_ && (!peerClosed_ || bufferedSealed() > 0 || SSL_has_pending(ssl_.get()))) {
        std::size_t have = plainEnd_ - plainStart_;
        if (have >= pending_->maxLength) break;
        std::size_t room = std::min(kReadChunk, pending_->maxLength - have);
        // All that came has been decrypted and the socket gave what it had: a read now would
        // only find that out, and costs more than the check.
        if (shortRead_ && bufferedSealed() == 0 && !SSL_has_pending(ssl_.get())) break;
        if (plain_.size() < plainEnd_ + room) makeRoom(room);
        clearErrorQueue();
        int n = SSL_read(ssl_.get(), plain_.data() + plainEnd_, static_cast<int>(room));
        if (n > 0) {
            plainEnd_ += static_cast<std::size_t>(n);
            continue;
        }
        int e = SSL_get_error(ssl_.get(), n);
        // The peer's close_notify counts as the end of the stream, just like a closed socket.
        if (e == SSL_ERROR_ZERO_RETURN) peerClosed_ = true;
        else if (e != SSL_ERROR_WANT_READ && !receiveError_) receiveError_ = tlsError("read failed: " + opensslErrors());
        break;
    }
    // Reading can produce output too, such as the answer to a KeyUpdate or an alert.
    if (out_.size() > outStart_) flush();

    std::size_t have = plainEnd_ - plainStart_;
    // The second test keeps a minimum of 0 from completing with empty content.
    if (have >= pending_->minLength && have > 0) {
        std::size_t take = std::min(have, pending_->maxLength);
        Bytes content;
        // When the reader takes everything, the buffer itself is handed over without a copy; the
        // resize cuts off the unused tail.
        if (plainStart_ == 0 && take == plainEnd_) {
            content = std::move(plain_);
            content.resize(take);
            plain_ = Bytes();
            plainEnd_ = 0;
        } else {
            content.assign(plain_.begin() + std::ptrdiff_t(plainStart_), plain_.begin() + std::ptrdiff_t(plainStart_ + take));
            plainStart_ += take;
            if (plainStart_ == plainEnd_) plainStart_ = plainEnd_ = 0;
        }
        auto p = std::move(*pending_);
        pending_.reset();
        p.completion(std::move(content), false, std::nullopt);
        return;
    }
    // Reached only when too little is at hand, so data that satisfies the reader is delivered
    // before an error or the end.
    if (receiveError_) return failReceive(*receiveError_);
    if (peerClosed_) {
        std::optional<Bytes> content;
        // At the end less than the minimum is acceptable: with 40 bytes left and 100 asked for,
        // the 40 are delivered together with the end mark.
        if (have > 0) content = Bytes(plain_.begin() + std::ptrdiff_t(plainStart_), plain_.begin() + std::ptrdiff_t(plainEnd_));
        plain_.clear();
        plainStart_ = plainEnd_ = 0;
        auto p = std::move(*pending_);
        pending_.reset();
        p.completion(std::move(content), true, std::nullopt);
        return;
    }
    if (direct_) {
        // A short read without a reliable edge needs one more recv before waiting. With own
        // records, clearing the mark lets openRecords() do it. The recursion stops once that recv
        // finds the socket empty, as drained_ is then set instead.
        if (shortRead_) {
            shortRead_ = false;
            if (records_ || readAfterShortRead()) return pump();
        }
        return waitReadable();
    }
    readTransport();
}

// Decides once, right after the handshake, who handles the records from here on. Anything but TLS
// 1.3 with a known suite and two 32-byte secrets stays with OpenSSL.
void TlsPskStream::takeOverRecords() {
    Bytes client = std::exchange(clientTrafficSecret_, {}), server = std::exchange(serverTrafficSecret_, {});
    std::optional<Tls13Records::Suite> suite;
    if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_.get())) {
        // The low 16 bits are the suite's number on the wire: OpenSSL's 0x03001301 gives 0x1301.
        switch (SSL_CIPHER_get_id(cipher) & 0xffff) {
        case 0x1301: suite = Tls13Records::Suite::aes128GcmSha256; break;
        case 0x1303: suite = Tls13Records::Suite::chacha20Poly1305Sha256; break;
        }
    }
    // The library read no further than the handshake, so whatever follows is ours to open.
    if (SSL_version(ssl_.get()) == TLS1_3_VERSION && suite && client.size() == 32 && server.size() == 32 &&
        !SSL_has_pending(ssl_.get())) {
        // The read secret comes first: a client reads with the server's secret and writes with its
        // own, a server the other way round.
        records_ = role_ == Role::client ? std::make_unique<Tls13Records>(*suite, server, client)
                                         : std::make_unique<Tls13Records>(*suite, client, server);
        // Records that arrived together with the last handshake bytes move over first, ahead of
        // anything read later.
        if (std::size_t held = in_.size() - inStart_; held > 0) appendSealed(in_.data() + inStart_, held);
        in_.clear();
        inStart_ = 0;
    } else {
        // OpenSSL keeps the records, so it may now fetch several of them with one bioRead().
        SSL_set_read_ahead(ssl_.get(), 1);
    }
    secureWipe(client);
    secureWipe(server);
}

void TlsPskStream::appendSealed(const std::uint8_t* data, std::size_t length) {
    // Unread bytes move to the front of a new buffer when the tail is too short. With 1000 held up
    // to offset 262000 of 262144 and 5000 arriving, the capacity stays the same, the 1000 start at
    // 0 and the end becomes 6000.
    if (sealedCapacity_ - sealedEnd_ < length) {
        std::size_t held = sealedEnd_ - sealedStart_;
        std::size_t capacity = std::max({kRecordReadBuffer, sealedCapacity_, held + length});
        std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[capacity]);
        if (held > 0) std::memcpy(grown.get(), sealedIn_.get() + sealedStart_, held);
        sealedIn_ = std::move(grown);
        sealedCapacity_ = capacity;
        sealedStart_ = 0;
        sealedEnd_ = held;
    }
    std::memcpy(sealedIn_.get() + sealedEnd_, data, length);
    sealedEnd_ += length;
}

// Opens records from sealedIn_ into plain_ and reads the socket when no whole record is left. It
// stops at the reader's maximum, at an end or error, or when the socket has no more; pump() then
// acts on the flags. Needs a pending receive.
void TlsPskStream::openRecords() {
    while (!receiveError_) {
        const std::size_t have = plainEnd_ - plainStart_;
        if (have >= pending_->maxLength) break;
        if (sealedEnd_ > sealedStart_) {
            // Only what this record can hold: growing the buffer clears what it adds.
            const std::size_t room = Tls13Records::openRoom(sealedIn_.get() + sealedStart_, sealedEnd_ - sealedStart_);
            // A record that may not fit what the reader takes waits for the next receive, so the
            // buffer goes to the reader whole instead of being copied out of.
            if (have > 0 && have >= pending_->minLength && have + room > pending_->maxLength) break;
            if (plain_.size() < plainEnd_ + room) makeRoom(room);
            auto r = records_->open(sealedIn_.get() + sealedStart_, sealedEnd_ - sealedStart_, plain_.data() + plainEnd_, out_);
            sealedStart_ += r.consumed;
            if (sealedStart_ == sealedEnd_) sealedStart_ = sealedEnd_ = 0;
            plainEnd_ += r.produced;
            if (r.status == Tls13Records::Status::opened) continue;
            if (r.status == Tls13Records::Status::closed) {
                peerClosed_ = true;
                // Whatever follows close_notify is dropped, so it cannot be mistaken for a cut-off
                // record below.
                sealedStart_ = sealedEnd_ = 0;
                break;
            }
            if (r.status == Tls13Records::Status::failed) {
                // The alert that open() put in out_ is still sent by pump() before the receive
                // fails.
                receiveError_ = tlsError("read failed: " + records_->failure());
                break;
            }
        }
        if (peerClosed_) {
            // An end between records is a normal end; one with part of a record left means data
            // was cut off.
            if (sealedEnd_ > sealedStart_) receiveError_ = tlsError("the connection ended inside a record");
            break;
        }
        if (!direct_ || drained_) break;
        // What a short read brought goes on first; the read that finds the socket empty (or
        // ended) comes with the next receive, still before any wait.
        if (shortRead_ && have >= pending_->minLength && have > 0) break;
        if (!readSealed()) break;
    }
}

bool TlsPskStream::readSealed() {
    // Only part of one record can be left here, far less than the capacity, so room stays above 0.
    // That matters because a recv of 0 bytes returns 0, which would pass for the peer's end.
    if (sealedStart_ > 0) {
        std::memmove(sealedIn_.get(), sealedIn_.get() + sealedStart_, sealedEnd_ - sealedStart_);
        sealedEnd_ -= sealedStart_;
        sealedStart_ = 0;
    }
    if (!sealedIn_) {
        sealedIn_.reset(new std::uint8_t[kRecordReadBuffer]);
        sealedCapacity_ = kRecordReadBuffer;
    }
    const std::size_t room = sealedCapacity_ - sealedEnd_;
    while (true) {
        ssize_t n = ::recv(direct_.get(), sealedIn_.get() + sealedEnd_, room, 0);
        if (n > 0) {
            sealedEnd_ += static_cast<std::size_t>(n);
            shortRead_ = false;
            if (static_cast<std::size_t>(n) < room) afterShortRead();
            return true;
        }
        shortRead_ = false;
        if (n == 0) {
            peerClosed_ = true;
            // True although nothing was read: openRecords() goes round once more and makes its
            // check for a cut-off record.
            return true;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) drained_ = true;
        else receiveError_ = posixError(errno);
        return false;
    }
}

// Picks what happens before the next wait: drained_ allows waiting at once, shortRead_ asks for
// one more recv first.
void TlsPskStream::afterShortRead() {
    // The socket was empty at the read. Unless the poller saw the peer end, anything that comes
    // after it, the end included, raises a new edge: no read needs to find the socket empty.
    if (edges_ && !poller_->reportedEnd(direct_.get())) drained_ = true;
    else shortRead_ = true;
}

// The extra recv for a stream whose records OpenSSL opens. The bytes go to in_, where bioRead()
// finds them. True means pump() has something to act on, an end or error included; false means the
// socket is empty and waiting is right.
bool TlsPskStream::readAfterShortRead() {
    std::uint8_t buffer[16 * 1024];
    while (true) {
        ssize_t n = ::recv(direct_.get(), buffer, sizeof buffer, 0);
        if (n > 0) {
            in_.insert(in_.end(), buffer, buffer + n);
            shortRead_ = false;
            if (static_cast<std::size_t>(n) < sizeof buffer) afterShortRead();
            return true;
        }
        if (n == 0) {
            peerClosed_ = true;
            return true;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            drained_ = true;
            return false;
        }
        receiveError_ = posixError(errno);
        return true;
    }
}

}  // namespace tandrel
