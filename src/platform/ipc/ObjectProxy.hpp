#pragma once

#include <chrono>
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
#include <set>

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

// Runs calls on threads of their own, so that calls of one connection and of several
// connections may run at once and may block. Joins every call thread when destroyed.
class ConcurrentCallRunner {
public:
    ConcurrentCallRunner() = default;
    ~ConcurrentCallRunner();
    ConcurrentCallRunner(const ConcurrentCallRunner&) = delete;
    ConcurrentCallRunner& operator=(const ConcurrentCallRunner&) = delete;

    void run(std::function<void()> work);

private:
    struct Worker {
        std::thread thread;
        bool done = false;
    };
    std::mutex lock_;
    std::list<Worker> workers_;
};

class ObjectProxyConnection : public std::enable_shared_from_this<ObjectProxyConnection> {
public:
    using Runner = std::function<void(std::function<void()>)>;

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
};

// Serves a listener's peers: each accepted peer reaches a fresh root object; calls of all
// peers run at once, each on a thread of its own.
class ObjectProxyService : public std::enable_shared_from_this<ObjectProxyService> {
public:
    using CallerCheck = std::function<bool(const PeerCredentials&)>;
    using RootFactory = std::function<std::shared_ptr<ExportedObject>()>;

    ObjectProxyService(CallerCheck callerCheck, RootFactory rootFactory);
    virtual ~ObjectProxyService();

    // Serves the listener's peers until the service is destroyed.
    void listen(const std::shared_ptr<WispListener>& listener);
    // A peer the caller check refuses is disconnected at once.
    void accept(const std::shared_ptr<WispConnection>& peer);

private:
    CallerCheck callerCheck_;
    RootFactory rootFactory_;
    std::shared_ptr<ConcurrentCallRunner> calls_ = std::make_shared<ConcurrentCallRunner>();
    std::mutex lock_;
    std::set<std::shared_ptr<ObjectProxyConnection>> connections_;
};

}  // namespace tandrel
