#pragma once

#include <asio/posix/stream_descriptor.hpp>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ConnectionLimits.hpp"
#include "platform/Result.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/log/LogLimiter.hpp"
#include "platform/ipc/ServiceDirectory.hpp"
#include "platform/ipc/WispConnection.hpp"
#include "platform/ipc/WispEndpoint.hpp"

namespace tandrel {

// Accepts peers: of a named service (a socket file), or of an anonymous listener whose
// endpoint was handed to them. Each new peer reaches the handler on the target queue, not
// yet activated, with the kernel-checked pid and uid of its process.
class WispListener : public std::enable_shared_from_this<WispListener> {
public:
    using PeerHandler = std::function<void(Result<std::shared_ptr<WispConnection>>)>;

    static Result<std::shared_ptr<WispListener>> anonymous(QueuePtr targetQueue);
    // Takes the socket the service manager passed, or binds the service's socket file. Either
    // way the service's instance lock is taken first and held as long as the listener: a
    // second instance of the same service is refused before it takes anything.
    static Result<std::shared_ptr<WispListener>> service(std::string name, ServiceScope scope, QueuePtr targetQueue);
    ~WispListener();

    void setPeerConnectionHandler(PeerHandler handler);
    // What each peer accepted from now on may make the service hold (see kUntrustedPeerLimits).
    void setPeerLimits(WispConnection::PeerLimits limits);
    // A named service's serving begins: reasons recorded by instances that could not start are
    // past.
    void activate();
    void cancel();
    // A named service that cannot serve after all: records why beside its socket, where every
    // client that reached it finds it, and cancels.
    void cancelBeforeServing(const std::string& reason);

    // Anonymous listeners only: what a peer needs to connect.
    WispEndpoint endpoint() const { return endpoint_; }
    const std::string& description() const { return description_; }
    // How many connections the listener's table counts (shared by the per-user listeners).
    std::size_t connectionsCounted() const { return caps_->size(); }
    // For tests: the wait the accept back-off last handed out.
    std::chrono::milliseconds acceptBackoff() const { return backoff_.current(); }

private:
    WispListener(std::string description, QueuePtr queue, std::shared_ptr<ConnectionCaps> caps);
    using Batch = std::vector<std::shared_ptr<WispConnection>>;
    void armLocked();
    void onReadable(const std::error_code& ec);
    // Waits for the next peers, at once or (`exhausted`: the errno that paused accepting) after
    // a back-off.
    void resume(int exhausted);
    // Both add what they accept to `pending_`. The errno when accepting must pause (the process
    // is out of descriptors or memory), else 0.
    int acceptAll();
    // The peer's place in the table, taken at once; empty (and logged) when it gets none.
    ConnectionCaps::Slot admit(const PeerCredentials& peer);
    void track(const std::shared_ptr<WispConnection>& connection, ConnectionCaps::Slot slot);
    void readHellos();
    // Whether the peer may wait to be handed on: false (and logged) when its uid already has its
    // share of a privileged service waiting.
    bool mayWait(const PeerCredentials& peer);
    void enqueue(uid_t uid, std::shared_ptr<WispConnection> connection);
    // The next peers to hand on, a uid at a time in turn.
    Batch takeBatchLocked();
    // Hands on what an accept pass left waiting, and waits for more peers.
    void afterPass(int exhausted);
    // Hands the batch to the handler, then the next one, until none waits.
    void deliver(Batch batch);

    const std::string description_;
    QueuePtr queue_;
    mutable std::mutex lock_;
    std::optional<asio::posix::stream_descriptor> socket_;
    bool named_ = false;
    ServiceScope scope_ = ServiceScope::perUser;
    std::string socketPath_;  // to remove at the end when we created it
    std::string servicePath_;  // a named service's, however it came
    UniqueFd instanceLock_;
    UniqueFd spare_;  // privileged: given up to accept one more when the process is out of descriptors
    WispEndpoint endpoint_;
    PeerHandler handler_;
    std::optional<WispConnection::PeerLimits> peerLimits_;
    bool activated_ = false;
    bool cancelled_ = false;
    bool armed_ = false;
    // Accepted, not yet handed on, by uid; a batch is with the queue while `delivering_`.
    std::map<uid_t, std::deque<std::shared_ptr<WispConnection>>> pending_;
    uid_t nextUid_ = 0;
    bool delivering_ = false;
    int pausedBy_ = 0;  // what paused accepting until the service has taken what waits
    const std::shared_ptr<ConnectionCaps> caps_;  // shared by the per-user listeners of the process
    AcceptBackoff backoff_;
    TimerPtr backoffTimer_;
    LogLimiter refusedLog_;
};

// For a service anyone may reach: each peer has one request in the service's queue at a time, so
// that one uid's requests cannot starve another's, and one that leaves its answers unread is
// closed after a short deadline.
inline constexpr WispConnection::PeerLimits kUntrustedPeerLimits{1, std::chrono::seconds(2)};

// The factories the rest of the system uses.
struct SystemWispConnection {
    // A per-user named service; the installed service is started when it does not answer.
    static std::shared_ptr<WispConnection> wispServiceConnection(const std::string& name, QueuePtr targetQueue,
                                                                 servicedir::ConnectOptions options = {});
    static std::shared_ptr<WispConnection> privilegedServiceConnection(const std::string& name, QueuePtr targetQueue);
    static Result<std::shared_ptr<WispListener>> anonymousListenerConnection(QueuePtr targetQueue) {
        return WispListener::anonymous(std::move(targetQueue));
    }
    static Result<std::shared_ptr<WispListener>> serviceListenerConnection(const std::string& name, ServiceScope scope,
                                                                           QueuePtr targetQueue) {
        return WispListener::service(name, scope, std::move(targetQueue));
    }
    // Connects to the anonymous listener behind an endpoint.
    static std::shared_ptr<WispConnection> connect(const WispEndpoint& endpoint, QueuePtr targetQueue);
};

}  // namespace tandrel
