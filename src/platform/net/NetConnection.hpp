#pragma once

#include <asio/ip/tcp.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/Bytes.hpp"
#include "platform/Error.hpp"
#include "platform/Handle.hpp"
#include "platform/dispatch/EdgeReadiness.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/net/Netlink.hpp"
#include "platform/net/NetTypes.hpp"

namespace tandrel {

class Logger;

// One TCP connection with the life of a platform network connection: it resolves its
// endpoint, skips addresses on interfaces its parameters forbid, connects, and reports its
// state, its path and whether that path stays usable. Everything after start() runs on the
// queue given there; handlers and completions are called there and never from inside the
// call that caused them. Layers that add framing or TLS sit on send() and receive().
class NetConnection : public std::enable_shared_from_this<NetConnection> {
public:
    enum class State { setup, preparing, waiting, ready, failed, cancelled };
    static const char* stateName(State state);

    using StateUpdateHandler = std::function<void(State, const std::optional<Error>&)>;
    using ViabilityUpdateHandler = std::function<void(bool viable)>;
    using SendCompletion = std::function<void(std::optional<Error>)>;
    // content is absent when nothing arrived; isComplete once the peer closed its side and
    // every byte before the close was handed out.
    using ReceiveCompletion = std::function<void(std::optional<Bytes> content, bool isComplete, std::optional<Error> error)>;

    // Answers a DNS-SD service with the host-and-port endpoints to try, in order; an endpoint
    // may name the interface it was found on. Called on any thread, answers on any thread.
    using ServiceResolver =
        std::function<void(const NetServiceName&, std::function<void(std::vector<NetEndpoint>)> answer)>;
    // Process-wide, in place of avahi-daemon (tests); null goes back to avahi-daemon.
    static void setServiceResolver(ServiceResolver resolver);

    static std::shared_ptr<NetConnection> create(NetEndpoint endpoint, NetParameters parameters);
    // A connection over a socket a listener accepted; it becomes ready once started.
    static std::shared_ptr<NetConnection> adopt(asio::ip::tcp::socket socket, NetParameters parameters);
    ~NetConnection();

    NetConnection(const NetConnection&) = delete;
    NetConnection& operator=(const NetConnection&) = delete;

    const NetEndpoint& endpoint() const { return endpoint_; }
    const NetParameters& parameters() const { return parameters_; }
    const std::string& id() const { return id_; }

    // Set before start().
    void setStateUpdateHandler(StateUpdateHandler handler);
    void setViabilityUpdateHandler(ViabilityUpdateHandler handler);
    // A muted connection logs faults only: its peer's share of the log is spent.
    void setLogMuted(bool muted);

    void start(QueuePtr queue);
    // Ends the connection; pending sends and receives fail with ECANCELED. Safe from any thread.
    void cancel();

    QueuePtr queue() const;
    State state() const;
    // The error of the waiting or failed state.
    std::optional<Error> error() const;
    std::optional<NetPath> currentPath() const;
    // The socket, for inspection of its options; -1 while there is none.
    int nativeHandle() const;

    // Hands the socket to the caller, who then reads, writes and closes it; the connection goes
    // on reporting its states, path and viability but no longer touches it, and later sends and
    // receives fail. On the queue, once ready and while nothing is sent, received or buffered;
    // -1 otherwise.
    int releaseSocket();

    // Sends are written in the order given; sending before ready waits for ready.
    void send(Bytes content, SendCompletion completion);
    // Completes once at least minLength bytes (at most maxLength) are there, the peer closed,
    // or the connection failed.
    void receive(std::size_t minLength, std::size_t maxLength, ReceiveCompletion completion);

private:
    struct Candidate {
        asio::ip::tcp::endpoint endpoint;
        std::optional<NetInterface> interface;
        bool bindToInterface = false;
    };
    struct PendingReceive {
        std::size_t minLength;
        std::size_t maxLength;
        ReceiveCompletion completion;
    };
    struct PendingSend {
        Bytes content;
        std::size_t written = 0;
        SendCompletion completion;
    };

    NetConnection(NetEndpoint endpoint, NetParameters parameters);

    void setState(State state, std::optional<Error> error = std::nullopt);
    void resolve();
    void resolved(std::vector<NetEndpoint> endpoints);
    void resolvedAddresses(const std::vector<asio::ip::tcp::endpoint>& addresses, const std::vector<std::optional<NetInterface>>& interfaces);
    void tryNextCandidate();
    void connected(const Candidate& candidate);
    void recordPath(std::optional<NetInterface> interface);
    void becomeReady();
    void stopWaiting(Error error);
    void failReady(Error error);
    void tearDown(const Error& pendingError);
    void applySocketOptions(const Candidate* candidate);
    bool readNow();
    void waitForSocket(bool forWrite);
    void closeSocket();
    void pumpReceives();
    void writeNext();
    void watchViability();
    void onNetlink(const NetlinkEvent& event);
    bool onQueue() const;
    const Logger& log() const;

    const std::string id_;
    std::atomic<bool> logMuted_{false};
    const NetEndpoint endpoint_;
    const NetParameters parameters_;

    mutable std::mutex lock_;  // guards the values readable from any thread
    State state_ = State::setup;
    std::optional<Error> error_;
    std::optional<NetPath> path_;
    QueuePtr queue_;
    StateUpdateHandler stateHandler_;
    ViabilityUpdateHandler viabilityHandler_;
    int nativeHandle_ = -1;

    // Queue-only from here on.
    std::optional<asio::ip::tcp::socket> socket_;
    // Readiness of a duplicate of the ready socket, registered once: waits on the socket itself
    // re-register it every time.
    UniqueFd readinessFd_;
    std::unique_ptr<EdgeReadiness> readiness_;
    std::optional<asio::ip::tcp::resolver> resolver_;
    bool adopted_ = false;
    bool released_ = false;
    std::vector<Candidate> candidates_;
    std::size_t nextCandidate_ = 0;
    std::optional<Error> lastAttemptError_;
    TimerPtr dropTimer_;
    std::uint64_t generation_ = 0;  // bumped when a socket is replaced or closed
    // Bytes read and not yet handed out are [readStart_, readEnd_) of one buffer that lives as
    // long as the connection: a read allocates and clears nothing.
    std::unique_ptr<std::uint8_t[]> readStorage_;
    std::size_t readCapacity_ = 0;
    std::size_t readStart_ = 0;
    std::size_t readEnd_ = 0;
    bool reading_ = false;
    bool peerClosed_ = false;
    std::deque<PendingReceive> receives_;
    std::deque<PendingSend> sends_;
    bool writing_ = false;
    std::unique_ptr<NetlinkMonitor::Subscription> netlink_;
    std::optional<NetlinkAddress> localAddress_;
    bool linkOperational_ = true;
    bool localAddressPresent_ = true;
    bool viable_ = true;
};

// How a stream ended, by the error its reads or writes reported: the peer closed or reset it,
// this side cancelled it, or something failed.
enum class NetStreamEnd { closedByPeer, cancelled, failed };
NetStreamEnd netStreamEndOf(const Error& error);

// Why a read that needed minLength bytes cannot be used, as the text of a data-corrupted error;
// absent when the content is enough. isFinal: the peer closed and nothing more will come.
std::optional<std::string> netConnectionShortReadText(const std::optional<Bytes>& content, bool isFinal,
                                                      std::size_t minLength);

}  // namespace tandrel
