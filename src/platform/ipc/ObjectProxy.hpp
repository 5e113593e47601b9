#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/Result.hpp"
#include "platform/ipc/WispConnection.hpp"
#include "platform/ipc/WispListener.hpp"

namespace tandrel {

// Object-proxy IPC: calls to objects that live in another process, by object id, over one
// IPC connection. A call is the request {"o": object id, "m": method, "a": [arguments]}; its
// answer is {"a": [reply values]}. A call without a reply travels as a one-way message.
// Inside arguments and replies, {"$obj": id} names an object the sending side exported on
// this connection and {"$fd": index} a descriptor that travels beside the message.
// Object 0 is the object the service exports for the connection.

class ObjectProxyConnection;

// What a call hands back: its reply values and the descriptors they reference.
struct ObjectReply {
    Value values = Value::array();
    std::vector<SharedFd> fds;

    // The reply value at `index`, or null when there are fewer.
    const Value& at(std::size_t index) const;
    // The descriptor a {"$fd": n} value at `index` references, or -1.
    int fdAt(std::size_t index) const;
};

// One incoming call, as the exported object sees it.
struct ObjectCall {
    std::string method;
    Value args = Value::array();
    std::vector<SharedFd> fds;
    std::shared_ptr<ObjectProxyConnection> connection;

    // The argument at `index`, or null when the caller sent fewer.
    const Value& arg(std::size_t index) const;
};

class ExportedObject {
public:
    virtual ~ExportedObject() = default;
    // Runs one call and returns its reply. Absent: the method is unknown (the caller gets an
    // error). Calls sent without a reply have their return value dropped.
    virtual std::optional<ObjectReply> handleCall(const ObjectCall& call) = 0;
};

// The client's handle on a remote object. Releasing the last reference releases the object
// in the service too.
class ObjectProxy {
public:
    ObjectProxy(std::shared_ptr<ObjectProxyConnection> connection, std::uint64_t id);
    ~ObjectProxy();
    ObjectProxy(const ObjectProxy&) = delete;
    ObjectProxy& operator=(const ObjectProxy&) = delete;

    std::uint64_t id() const { return id_; }
    const std::shared_ptr<ObjectProxyConnection>& connection() const { return connection_; }

    // Waits for the reply at most `timeout`; the IPC error, or the service's error, otherwise.
    Result<ObjectReply> call(const std::string& method, Value args = Value::array(), std::vector<SharedFd> fds = {},
                             std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    Result<void> callWithoutReply(const std::string& method, Value args = Value::array()) const;

private:
    std::shared_ptr<ObjectProxyConnection> connection_;
    std::uint64_t id_;
};

// Runs the calls of a service's connections on a bounded set of threads. Calls may block (a USB
// transfer, a wait for a device) but never wait for another call, so a busy pool only delays.
// One client process, over all its connections, may run only a few calls at once, so it cannot
// hold every thread, and may have only so many outstanding; beyond that its calls are refused.
class ConcurrentCallRunner {
public:
    static constexpr std::size_t kDefaultThreads = 16;
    static constexpr std::size_t kDefaultRunningPerClient = 4;
    static constexpr std::size_t kDefaultOutstandingPerClient = 32;

    explicit ConcurrentCallRunner(std::size_t maxThreads = kDefaultThreads,
                                  std::size_t runningPerClient = kDefaultRunningPerClient,
                                  std::size_t outstandingPerClient = kDefaultOutstandingPerClient);
    // Drops the calls not yet started and joins the threads.
    ~ConcurrentCallRunner();
    ConcurrentCallRunner(const ConcurrentCallRunner&) = delete;
    ConcurrentCallRunner& operator=(const ConcurrentCallRunner&) = delete;

    // Queues `work` for the client process `client`; false, and nothing queued, when that
    // client has too many calls outstanding.
    bool run(pid_t client, std::function<void()> work);

private:
    struct Call {
        pid_t client;
        std::function<void()> work;
    };
    // Shared with the threads, so that one that outlives the runner (the runner was let go
    // from within a call) finds it still there.
    struct State {
        std::size_t maxThreads;
        std::size_t runningPerClient;
        std::size_t outstandingPerClient;
        std::mutex lock;
        std::condition_variable ready;
        std::list<Call> queued;
        std::unordered_map<pid_t, std::size_t> outstanding;
        std::unordered_map<pid_t, std::size_t> running;
        std::vector<std::thread> threads;
        std::size_t idle = 0;
        bool stopping = false;

        std::list<Call>::iterator nextRunnable();
    };
    static void workerLoop(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

class ObjectProxyConnection : public std::enable_shared_from_this<ObjectProxyConnection> {
public:
    // Queues one call's work; false when the call is refused (the caller is told so).
    using Runner = std::function<bool(std::function<void()>)>;

    // Takes over a connection that is not yet activated. Incoming calls run through `runner`
    // (default: one at a time on the connection's queue).
    static std::shared_ptr<ObjectProxyConnection> create(std::shared_ptr<WispConnection> connection,
                                                         Runner runner = {});
    ~ObjectProxyConnection();

    // The object the peer reaches as object 0.
    void setExportedObject(std::shared_ptr<ExportedObject> object);
    // Runs once, after the connection ended for any reason; the exported objects are gone.
    void setInvalidationHandler(std::function<void()> handler);
    void activate();
    void cancel();

    // Exports an object for the peer; the value to put into a reply.
    Value exportObject(std::shared_ptr<ExportedObject> object);
    // The proxy for an object the peer exported ({"$obj": id}); null for any other value.
    std::shared_ptr<ObjectProxy> proxyFor(const Value& reference);
    std::shared_ptr<ObjectProxy> rootProxy();

    std::optional<PeerCredentials> peerCredentials() const { return connection_->peerCredentials(); }
    const std::shared_ptr<WispConnection>& wispConnection() const { return connection_; }

    Result<ObjectReply> call(std::uint64_t object, const std::string& method, Value args, std::vector<SharedFd> fds,
                             std::chrono::milliseconds timeout);
    Result<void> callWithoutReply(std::uint64_t object, const std::string& method, Value args);

    // The descriptor a {"$fd": n} value references within `fds`, or -1.
    static int fdReference(const Value& value, const std::vector<SharedFd>& fds);
    static Value fdValue(std::size_t index) { return Value{{"$fd", index}}; }

private:
    ObjectProxyConnection(std::shared_ptr<WispConnection> connection, Runner runner);
    void received(Result<IpcMessage> message);
    void dispatch(IpcMessage message);
    std::shared_ptr<ExportedObject> object(std::uint64_t id);

    std::shared_ptr<WispConnection> connection_;
    Runner runner_;
    mutable std::mutex lock_;
    std::unordered_map<std::uint64_t, std::shared_ptr<ExportedObject>> objects_;
    std::uint64_t nextObjectId_ = 1;
    std::function<void()> invalidationHandler_;
    bool invalidated_ = false;
    bool refusing_ = false;  // logs a run of refused calls once
};

// Serves a listener's peers: each accepted peer reaches a fresh root object; the calls of all
// peers share one bounded call runner. Its owner alone holds the service: what the listener and
// the connections run reaches only its inner state, so once the owner lets it go the service is
// gone at once and answers no new call.
class ObjectProxyService {
public:
    using CallerCheck = std::function<bool(const PeerCredentials&)>;
    using RootFactory = std::function<std::shared_ptr<ExportedObject>()>;

    ObjectProxyService(CallerCheck callerCheck, RootFactory rootFactory);
    // Refuses new peers and ends every connection before it returns; waits for running calls.
    virtual ~ObjectProxyService();
    ObjectProxyService(const ObjectProxyService&) = delete;
    ObjectProxyService& operator=(const ObjectProxyService&) = delete;

    // Serves the listener's peers until the service is destroyed.
    void listen(const std::shared_ptr<WispListener>& listener);
    // A peer the caller check refuses is disconnected at once.
    void accept(const std::shared_ptr<WispConnection>& peer);

private:
    struct Core;

    std::shared_ptr<ConcurrentCallRunner> calls_ = std::make_shared<ConcurrentCallRunner>();
    std::shared_ptr<Core> core_;
};

}  // namespace tandrel
