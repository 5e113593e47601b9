/*
 * Carries method calls to objects in another process over a message connection, in both
 * directions. An outgoing call is packed by the proxy's connection, which waits for the answer and
 * unpacks it. An incoming one enters through received(), goes to a runner or is handled on the
 * spot, and dispatch() finds the target by id and sends the reply. On the serving side, accept()
 * checks a peer, gives it a connection and a root object, and feeds its calls to a thread pool
 * shared by the peers. Root object and handlers are set before activate(), so that no early event
 * misses them.
 */
#include "platform/ipc/ObjectProxy.hpp"

#include <algorithm>
#include <set>

#include "platform/ipc/IpcError.hpp"
#include "platform/log/Logger.hpp"

namespace tandrel {

namespace {

const Logger& proxyLog() {
    static const Logger l(kLogSubsystem, "objectproxy");
    return l;
}

constexpr const char* kCallType = "call";
constexpr const char* kReturnType = "return";
constexpr const char* kReleaseMethod = "$release";
constexpr const char* kTooManyCallsText = "Too many calls outstanding from this process; call refused.";

const Value& nullValue() {
    static const Value v;
    return v;
}

// A value that is no array and an index past the end both give null: with two elements, index 2
// does. The reference points into the array and lives no longer than it.
const Value& element(const Value& array, std::size_t index) {
    if (!array.is_array() || index >= array.size()) return nullValue();
    return array[index];
}

// Only an object with this single key and an unsigned number counts as a reference. {"$obj": 7}
// gives 7; {"$obj": -1}, or the same key beside a second one, gives nothing.
std::optional<std::uint64_t> objectReference(const Value& value) {
    if (!value.is_object() || value.size() != 1) return std::nullopt;
    auto it = value.find("$obj");
    if (it == value.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

}  // namespace

const Value& ObjectReply::at(std::size_t index) const { return element(values, index); }

int ObjectReply::fdAt(std::size_t index) const { return ObjectProxyConnection::fdReference(at(index), fds); }

const Value& ObjectCall::arg(std::size_t index) const { return element(args, index); }

// ---------------------------------------------------------------------------------------------

ObjectProxy::ObjectProxy(std::shared_ptr<ObjectProxyConnection> connection, std::uint64_t id)
    : connection_(std::move(connection)), id_(id) {}

// Id 0 is the root object, which a proxy never releases. The release goes one way so that the
// destructor does not wait for the peer, and a send error is dropped because nobody is left to
// receive it.
ObjectProxy::~ObjectProxy() {
    if (id_ != 0) (void)connection_->callWithoutReply(id_, kReleaseMethod, Value::array());
}

Result<ObjectReply> ObjectProxy::call(const std::string& method, Value args, std::vector<SharedFd> fds,
                                      std::chrono::milliseconds timeout) const {
    return connection_->call(id_, method, std::move(args), std::move(fds), timeout);
}

Result<void> ObjectProxy::callWithoutReply(const std::string& method, Value args) const {
    return connection_->callWithoutReply(id_, method, std::move(args));
}

// ---------------------------------------------------------------------------------------------

ConcurrentCallRunner::ConcurrentCallRunner(std::size_t maxThreads, std::size_t runningPerClient,
                                           std::size_t outstandingPerClient) {
    // With a zero limit on threads or running calls, queued calls would never start. run() also
    // relies on a nonzero outstanding limit: a refusal then implies a count of at least one, so it
    // leaves no zero entry in the map.
    state_->maxThreads = std::max<std::size_t>(1, maxThreads);
    state_->runningPerClient = std::max<std::size_t>(1, runningPerClient);
    state_->outstandingPerClient = std::max<std::size_t>(1, outstandingPerClient);
}

ConcurrentCallRunner::~ConcurrentCallRunner() {
    std::vector<std::thread> threads;
    std::list<Call> dropped;  // destroyed outside the lock
    {
        std::lock_guard<std::mutex> g(state_->lock);
        state_->stopping = true;
        threads.swap(state_->threads);
        dropped.swap(state_->queued);
    }
    state_->ready.notify_all();
    for (auto& t : threads) {
        // A call can destroy the runner that is running it, and a thread cannot join itself. Once
        // detached, it finishes on the State that its own shared_ptr keeps alive.
        if (t.get_id() == std::this_thread::get_id()) t.detach();
        else t.join();
    }
}

// outstanding counts queued and running calls together: with the default of 32, four running and
// 28 waiting calls make that client's next one fail. A stopping runner refuses as well. Refused
// work is destroyed with everything it captured.
bool ConcurrentCallRunner::run(pid_t client, std::function<void()> work) {
    auto& s = *state_;
    {
        std::lock_guard<std::mutex> g(s.lock);
        if (s.stopping) return false;
        auto& outstanding = s.outstanding[client];
        if (outstanding >= s.outstandingPerClient) return false;
        ++outstanding;
        s.queued.push_back({client, std::move(work)});
        // Idle threads may not have woken yet for the calls queued before this one.
        if (s.queued.size() > s.idle && s.threads.size() < s.maxThreads)
            s.threads.emplace_back([state = state_] { workerLoop(state); });
    }
    s.ready.notify_one();
    return true;
}

// Finds the oldest call whose client is below its running limit and passes over the others, which
// keep their place. With a limit of 4 and client A running four calls, a queue of A, A, B yields
// B. The lock must be held, since this reads both queued and running.
std::list<ConcurrentCallRunner::Call>::iterator ConcurrentCallRunner::State::nextRunnable() {
    return std::find_if(queued.begin(), queued.end(), [this](const Call& c) {
        auto it = running.find(c.client);
        return it == running.end() || it->second < runningPerClient;
    });
}

void ConcurrentCallRunner::workerLoop(const std::shared_ptr<State>& state) {
    auto& s = *state;
    std::unique_lock<std::mutex> g(s.lock);
    while (true) {
        ++s.idle;
        s.ready.wait(g, [&s] { return s.stopping || s.nextRunnable() != s.queued.end(); });
        --s.idle;
        if (s.stopping) return;
        // The lock has been held since the wait found a runnable call, so this lookup finds one
        // too and the iterator needs no check.
        auto it = s.nextRunnable();
        Call call = std::move(*it);
        s.queued.erase(it);
        ++s.running[call.client];
        g.unlock();
        call.work();
        call.work = nullptr;  // what the call held goes before the counts say it is done
        g.lock();
        // Entries are erased at zero, so the maps do not grow with each client process that ever
        // made a call.
        if (--s.running[call.client] == 0) s.running.erase(call.client);
        if (--s.outstanding[call.client] == 0) s.outstanding.erase(call.client);
        // A call of this client may have waited for the one that ended.
        s.ready.notify_all();
    }
}

// ---------------------------------------------------------------------------------------------

std::shared_ptr<ObjectProxyConnection> ObjectProxyConnection::create(std::shared_ptr<WispConnection> connection,
                                                                     Runner runner) {
    auto c = std::shared_ptr<ObjectProxyConnection>(new ObjectProxyConnection(std::move(connection), std::move(runner)));
    // File handles travel as descriptors.
    c->connection_->setAcceptsFileDescriptors(true);
    std::weak_ptr<ObjectProxyConnection> weak = c;
    // connection_ stores this handler and is itself owned by the new object, so a strong pointer
    // here would form a cycle. Events that arrive after the object is gone are ignored.
    c->connection_->setEventHandler([weak](Result<IpcMessage> message) {
        if (auto self = weak.lock()) self->received(std::move(message));
    });
    return c;
}

ObjectProxyConnection::ObjectProxyConnection(std::shared_ptr<WispConnection> connection, Runner runner)
    : connection_(std::move(connection)), runner_(std::move(runner)) {}

ObjectProxyConnection::~ObjectProxyConnection() { connection_->cancel(); }

void ObjectProxyConnection::setExportedObject(std::shared_ptr<ExportedObject> object) {
    std::lock_guard<std::mutex> g(lock_);
    objects_[0] = std::move(object);
}

void ObjectProxyConnection::setInvalidationHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> g(lock_);
    invalidationHandler_ = std::move(handler);
}

void ObjectProxyConnection::activate() { connection_->activate(); }

void ObjectProxyConnection::cancel() { connection_->cancel(); }

// The table keeps the object alive until the peer releases the id or the connection ends. Ids
// count up from 1 and are not reused, so a late release cannot hit a newer object, and 0 stays
// free for the root.
Value ObjectProxyConnection::exportObject(std::shared_ptr<ExportedObject> object) {
    std::lock_guard<std::mutex> g(lock_);
    const std::uint64_t id = nextObjectId_++;
    objects_[id] = std::move(object);
    return Value{{"$obj", id}};
}

// The proxy shares ownership of the connection, so its destructor can still send the release. Id 0
// is turned down here; rootProxy() is the way to the root.
std::shared_ptr<ObjectProxy> ObjectProxyConnection::proxyFor(const Value& reference) {
    auto id = objectReference(reference);
    if (!id || *id == 0) return nullptr;
    return std::make_shared<ObjectProxy>(shared_from_this(), *id);
}

std::shared_ptr<ObjectProxy> ObjectProxyConnection::rootProxy() {
    return std::make_shared<ObjectProxy>(shared_from_this(), 0);
}

// The value is an index into fds, not a descriptor number. {"$fd": 1} picks the second of two
// entries, but gives -1 when there is only one or when that entry is empty.
int ObjectProxyConnection::fdReference(const Value& value, const std::vector<SharedFd>& fds) {
    if (!value.is_object() || value.size() != 1) return -1;
    auto it = value.find("$fd");
    if (it == value.end() || !it->is_number_unsigned()) return -1;
    auto index = it->get<std::uint64_t>();
    if (index >= fds.size() || !fds[index]) return -1;
    return fds[index]->get();
}

Result<ObjectReply> ObjectProxyConnection::call(std::uint64_t object, const std::string& method, Value args,
                                                std::vector<SharedFd> fds, std::chrono::milliseconds timeout) {
    Value value{{"o", object}, {"m", method}, {"a", std::move(args)}};
    auto answer = connection_->sendSynchronously({kCallType, std::move(value), std::move(fds)}, timeout);
    if (!answer.ok()) return answer.error();
    auto& message = answer.value();
    // A refusal by the peer is a successful exchange that carries an error message, so answer.ok()
    // does not catch it. {"description": "no object 7"} becomes a protocolError with that text;
    // without a string there, the general text is used.
    if (message.kind == IpcMessageKind::error) {
        const auto& v = message.value;
        std::string why = v.is_object() && v.contains("description") && v["description"].is_string()
                              ? v["description"].get<std::string>()
                              : std::string("The call failed.");
        return ipcError(IpcErrorCode::protocolError, why);
    }
    auto values = message.value.is_object() ? message.value.find("a") : message.value.end();
    if (values == message.value.end() || !values->is_array())
        return ipcError(IpcErrorCode::protocolError, "A reply without values.");
    return ObjectReply{std::move(*values), std::move(message.fds)};
}

// Success covers only the sending. If the peer refuses the call, for example for an unknown
// method, its dispatch() logs that and sends nothing back.
Result<void> ObjectProxyConnection::callWithoutReply(std::uint64_t object, const std::string& method, Value args) {
    Value value{{"o", object}, {"m", method}, {"a", std::move(args)}};
    return connection_->send({kCallType, std::move(value), {}});
}

// Returning a shared pointer keeps the target alive through a running call, even if a release or
// the end of the connection removes it from the table meanwhile.
std::shared_ptr<ExportedObject> ObjectProxyConnection::object(std::uint64_t id) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = objects_.find(id);
    return it == objects_.end() ? nullptr : it->second;
}

void ObjectProxyConnection::received(Result<IpcMessage> message) {
    if (!message.ok()) {
        std::function<void()> handler;
        std::unordered_map<std::uint64_t, std::shared_ptr<ExportedObject>> objects;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (invalidated_) return;
            invalidated_ = true;
            // Handler and objects are moved out here and used only after unlocking: the mutex is
            // not recursive, and either may call back into this connection.
            handler = std::move(invalidationHandler_);
            objects.swap(objects_);
        }
        objects.clear();
        if (handler) handler();
        return;
    }
    if (message.value().type != kCallType) {
        proxyLog().error("Ignoring a message of type %{public}s", message.value().type);
        return;
    }
    if (!runner_) {
        dispatch(std::move(message.value()));
        return;
    }
    const bool wantsReply = message.value().kind == IpcMessageKind::request;
    IpcMessage request;  // only what a refusal needs to answer
    request.kind = message.value().kind;
    request.id = message.value().id;
    // The message moves into the closure before the runner decides, so after a refusal it is gone,
    // and request still holds the kind and id for the error reply. self keeps the connection alive
    // while the call waits in the queue.
    if (runner_([self = shared_from_this(), m = std::move(message.value())]() mutable { self->dispatch(std::move(m)); })) {
        std::lock_guard<std::mutex> g(lock_);
        refusing_ = false;
        return;
    }
    bool first = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        // The next accepted call clears refusing_, so ten refusals in a row log one line and a
        // refusal after a success logs again.
        first = !refusing_;
        refusing_ = true;
    }
    if (first) proxyLog().error("%{public}s: refusing calls, too many outstanding", connection_->description());
    if (wantsReply) (void)connection_->replyError(request, Value{{"description", kTooManyCallsText}});
}

void ObjectProxyConnection::dispatch(IpcMessage message) {
    const bool wantsReply = message.kind == IpcMessageKind::request;
    auto refuse = [&](const std::string& why) {
        proxyLog().error("Refusing a call: %{public}s", why);
        if (wantsReply) (void)connection_->replyError(message, Value{{"description", why}});
    };
    const Value& v = message.value;
    if (!v.is_object() || !v.contains("o") || !v["o"].is_number_unsigned() || !v.contains("m") ||
        !v["m"].is_string() || !v.contains("a") || !v["a"].is_array())
        return refuse("malformed call");
    const auto id = v["o"].get<std::uint64_t>();
    // Only the descriptors are moved out of message, because the reply or refusal further down
    // still needs it to address the answer.
    ObjectCall call{v["m"].get<std::string>(), v["a"], std::move(message.fds), shared_from_this()};
    if (call.method == kReleaseMethod) {
        if (id != 0) {
            std::shared_ptr<ExportedObject> released;  // destroyed outside the lock
            // Locals are destroyed in reverse order: declaring the guard before released would run
            // the object's destructor with the lock held.
            std::lock_guard<std::mutex> g(lock_);
            if (auto it = objects_.find(id); it != objects_.end()) {
                released = std::move(it->second);
                objects_.erase(it);
            }
        }
        return;
    }
    auto target = object(id);
    if (!target) return refuse("no object " + std::to_string(id));
    // lock_ is not held here, so a handler can export further objects through call.connection.
    auto reply = target->handleCall(call);
    if (!reply) return refuse("no method " + call.method);
    if (!wantsReply) return;
    if (auto sent = connection_->reply(message, {kReturnType, Value{{"a", std::move(reply->values)}}, std::move(reply->fds)});
        !sent.ok())
        proxyLog().error("Could not send the reply of %{public}s: %{public}@", call.method, sent.error());
}

// ---------------------------------------------------------------------------------------------

struct ObjectProxyService::Core {
    Core(CallerCheck check, RootFactory factory, std::weak_ptr<ConcurrentCallRunner> runner)
        : callerCheck(std::move(check)), rootFactory(std::move(factory)), calls(std::move(runner)) {}

    const CallerCheck callerCheck;
    const RootFactory rootFactory;
    const std::weak_ptr<ConcurrentCallRunner> calls;
    std::mutex lock;
    bool closed = false;  // the service is gone: no peer joins any more
    // These are the owning references. The event handler holds a connection only weakly, so
    // without its entry here an accepted connection could be destroyed as soon as accept()
    // returns.
    std::set<std::shared_ptr<ObjectProxyConnection>> connections;

    static void accept(const std::shared_ptr<Core>& core, const std::shared_ptr<WispConnection>& peer);
};

// calls_ is declared before core_ and is therefore already built when it is passed here; with the
// members swapped, Core would not get a usable runner.
ObjectProxyService::ObjectProxyService(CallerCheck callerCheck, RootFactory rootFactory)
    : core_(std::make_shared<Core>(std::move(callerCheck), std::move(rootFactory), calls_)) {}

ObjectProxyService::~ObjectProxyService() {
    std::set<std::shared_ptr<ObjectProxyConnection>> connections;
    {
        std::lock_guard<std::mutex> g(core_->lock);
        core_->closed = true;
        connections.swap(core_->connections);
    }
    // Cancelled after unlocking, because the invalidation handler takes the same lock to erase its
    // connection. It then finds the set already emptied, which does no harm.
    for (auto& c : connections) c->cancel();
    // calls_ goes with the members: calls not yet started are dropped, running ones waited for.
}

void ObjectProxyService::listen(const std::shared_ptr<WispListener>& listener) {
    listener->setPeerConnectionHandler([weak = std::weak_ptr<Core>(core_)](Result<std::shared_ptr<WispConnection>> peer) {
        auto core = weak.lock();
        if (core && peer.ok()) Core::accept(core, peer.value());
    });
    listener->activate();
}

void ObjectProxyService::accept(const std::shared_ptr<WispConnection>& peer) { Core::accept(core_, peer); }

void ObjectProxyService::Core::accept(const std::shared_ptr<Core>& core, const std::shared_ptr<WispConnection>& peer) {
    auto creds = peer->peerCredentials();
    // A peer without readable credentials is refused like one that fails the check, and is logged
    // with uid -1.
    if (!creds || !core->callerCheck(*creds)) {
        proxyLog().error("%{public}s: refusing a client of uid %lld", peer->description(),
                    creds ? static_cast<long long>(creds->uid) : -1LL);
        peer->cancel();
        return;
    }
    // Shares are counted per process: more connections earn a client no more threads.
    const pid_t client = creds->pid;
    auto connection = ObjectProxyConnection::create(peer, [runner = core->calls, client](std::function<void()> work) {
        auto r = runner.lock();
        return r && r->run(client, std::move(work));
    });
    connection->setExportedObject(core->rootFactory());
    std::weak_ptr<ObjectProxyConnection> weakConnection = connection;
    // The connection stores this handler, so a strong capture of it would be a cycle. c is
    // declared before the guard, so if it ends up as the last reference, the connection is
    // destroyed after unlocking.
    connection->setInvalidationHandler([weak = std::weak_ptr<Core>(core), weakConnection] {
        auto self = weak.lock();
        auto c = weakConnection.lock();
        if (!self || !c) return;
        std::lock_guard<std::mutex> g(self->lock);
        self->connections.erase(c);
    });
    bool joined = false;
    {
        // Decided under the lock the service's end takes: a peer either joins before the end,
        // which then ends it, or finds the service gone.
        std::lock_guard<std::mutex> g(core->lock);
        joined = !core->closed;
        if (joined) core->connections.insert(connection);
    }
    if (!joined) return connection->cancel();
    // Activation comes after the insert. The other way round, a connection that ends early could
    // run its invalidation handler first, and the dead connection would then stay in the set.
    connection->activate();
}

}  // namespace tandrel
