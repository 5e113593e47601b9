// A second process for the IPC tests: a per-user service that answers by record type.
//   ipc_test_peer serve <name>     (or with no arguments: the name from IPC_TEST_PEER_SERVICE)
// Prints "ready" once it listens. With IPC_TEST_PEER_STARTS, appends its pid to that file first.
// With IPC_TEST_PEER_FAIL (a FIFO), it listens, then reads a line there and ends with it as its
// reason, never serving.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/dispatch/SerialQueue.hpp"
#include "platform/dispatch/SignalSource.hpp"
#include "platform/ipc/IpcError.hpp"
#include "platform/ipc/Transaction.hpp"
#include "platform/ipc/WispEndpoint.hpp"
#include "platform/ipc/WispListener.hpp"

using namespace tandrel;

namespace {

QueuePtr queue = SerialQueue::create("peer");
std::set<std::shared_ptr<WispConnection>> peers;          // touched on `queue` only
std::shared_ptr<WispListener> anonymousListener;           // made on demand
std::vector<std::shared_ptr<WispConnection>> heldRequests;  // requests never answered
std::unique_ptr<Transaction> transaction;

void handle(const std::shared_ptr<WispConnection>& c, const IpcMessage& m);

void adopt(Result<std::shared_ptr<WispConnection>> peer) {
    if (!peer.ok()) return;
    auto c = peer.value();
    peers.insert(c);
    std::weak_ptr<WispConnection> weak = c;
    c->setTargetQueue(queue);
    c->setEventHandler([weak](Result<IpcMessage> r) {
        auto self = weak.lock();
        if (!self) return;
        if (!r.ok()) peers.erase(self);
        else handle(self, r.value());
    });
    c->activate();
}

void handle(const std::shared_ptr<WispConnection>& c, const IpcMessage& m) {
    if (m.kind == IpcMessageKind::event) {
        if (m.type == "exit") std::_Exit(0);
        if (m.type == "release") transaction.reset();
        return;
    }
    if (m.type == "echo") {
        c->reply(m, {"echo", m.value, m.fds});
    } else if (m.type == "hold") {
        heldRequests.push_back(c);
    } else if (m.type == "events") {
        for (std::int64_t i = 0; i < m.value.get<std::int64_t>(); ++i) c->send({"tick", i, {}});
        c->reply(m, {"done", nullptr, {}});
    } else if (m.type == "transaction") {
        transaction = std::make_unique<Transaction>("test.peer.transaction");
        c->reply(m, {"held", nullptr, {}});
    } else if (m.type == "pid") {
        c->reply(m, {"pid", static_cast<std::int64_t>(getpid()), {}});
    } else if (m.type == "peerpid") {
        c->reply(m, {"pid", static_cast<std::int64_t>(c->pid()), {}});
    } else if (m.type == "listener") {
        if (!anonymousListener) {
            anonymousListener = WispListener::anonymous(queue).value();
            anonymousListener->setPeerConnectionHandler(adopt);
            anonymousListener->activate();
        }
        IpcEncodingScope scope;
        IpcValue v = scope.add(anonymousListener->endpoint().fd());
        c->reply(m, {"endpoint", v, scope.take()});
    } else {
        c->replyError(m, IpcValue{{"domain", "test"}, {"code", 1}});
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string name;
    if (argc >= 3 && std::string(argv[1]) == "serve") name = argv[2];
    else if (const char* env = std::getenv("IPC_TEST_PEER_SERVICE")) name = env;
    if (name.empty()) {
        std::fprintf(stderr, "usage: ipc_test_peer serve <name>\n");
        return 2;
    }
    if (const char* starts = std::getenv("IPC_TEST_PEER_STARTS")) {
        if (FILE* f = std::fopen(starts, "a")) {
            std::fprintf(f, "%d\n", static_cast<int>(getpid()));
            std::fclose(f);
        }
    }
    auto listener = WispListener::service(name, ServiceScope::perUser, queue);
    if (!listener.ok()) {
        // Another instance has the service: its clients find it, as the daemon's do.
        if (isIpcError(listener.error(), IpcErrorCode::serviceRunning)) return 1;
        std::fprintf(stderr, "listen failed: %s\n", listener.error().description().c_str());
        return 1;
    }
    if (const char* fifo = std::getenv("IPC_TEST_PEER_FAIL")) {
        std::string reason;
        if (FILE* f = std::fopen(fifo, "r")) {
            char line[512];
            if (std::fgets(line, sizeof line, f)) reason = line;
            std::fclose(f);
        }
        while (!reason.empty() && reason.back() == '\n') reason.pop_back();
        listener.value()->cancelBeforeServing(reason);
        std::fprintf(stderr, "%s\n", reason.c_str());
        return 1;
    }
    listener.value()->setPeerConnectionHandler(adopt);
    // SIGTERM: leave as soon as no transaction is held.
    auto term = SignalSource::create(SIGTERM, queue, [] { transactions::requestCleanExit(std::chrono::seconds(20)); });
    listener.value()->activate();
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) pause();
}
