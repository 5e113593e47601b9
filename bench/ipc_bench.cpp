// IPC over real AF_UNIX seqpacket sockets, server and clients in this process on their own
// queues: request round trip (p50/p99) beside its floor (a bare socketpair ping-pong of the same
// datagrams between two threads), requests per second with 1, 8 and 64 clients, and one event
// fanned out to 50 subscribers.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <sys/socket.h>

#include "platform/ipc/WispListener.hpp"

using namespace tandrel;
using namespace std::chrono_literals;

namespace {

// Echoes requests back to in-process clients and times the exchange with them. The accept handler
// gives each accepted connection an echo handler and stores it in a mutex-guarded set, which the
// fan-out benchmark later copies and sends to. Clients come from connect(), which does one echo
// before returning, so connection setup stays outside the timed loops. The two round-trip
// benchmarks use one payload and one percentile helper, so their figures can be compared directly;
// the other two report items processed, with worker callbacks counting under a local mutex until
// the benchmark thread's condition is met.
class Server {
public:
    Server() {
        // mkdtemp overwrites the X characters in place, so the template has to be a writable array
        // rather than a string literal.
        char tmpl[] = "/tmp/ipc-bench-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        // The process id keeps the service names of two concurrent runs apart.
        name_ = "bench.ipc." + std::to_string(::getpid());
        listener_ = WispListener::service(name_, ServiceScope::perUser, queue_).value();
        listener_->setPeerConnectionHandler([this](Result<std::shared_ptr<WispConnection>> p) {
            if (!p.ok()) return;
            auto c = p.value();
            // The connection stores this handler, so capturing a shared_ptr would make the
            // connection own itself and never be freed. The weak pointer is locked for each
            // message instead.
            std::weak_ptr<WispConnection> weak = c;
            c->setTargetQueue(queue_);
            c->setEventHandler([weak](Result<IpcMessage> r) {
                auto self = weak.lock();
                if (self && r.ok() && r.value().kind == IpcMessageKind::request) self->reply(r.value(), {"echo", r.value().value, {}});
            });
            c->activate();
            // The set is also read from the benchmark's thread, through waitForPeers() and
            // peers().
            std::lock_guard<std::mutex> g(m_);
            peers_.insert(c);
            cv_.notify_all();
        });
        // Activation comes last, once the handler that accepts peers is in place.
        listener_->activate();
    }
    ~Server() {
        listener_->cancel();
        // With an error_code, a failed removal is ignored instead of throwing out of the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // The event handler is installed before activation, so it is in place for the first event. The
    // echo then blocks the caller for up to 10 s.
    std::shared_ptr<WispConnection> connect(QueuePtr q, WispConnection::MessageHandler events = nullptr) {
        auto c = SystemWispConnection::wispServiceConnection(name_, std::move(q), {false, {}});
        if (events) c->setEventHandler(std::move(events));
        c->activate();
        (void)c->sendSynchronously({"echo", nullptr, {}}, 10s);  // connected and accepted
        return c;
    }
    // Returns once n peers are stored or 10 s have passed, whichever comes first.
    void waitForPeers(std::size_t n) {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait_for(g, 10s, [&] { return peers_.size() >= n; });
    }
    // Returns a copy made under the lock, so the caller can send to the peers without holding m_
    // and blocking the accept handler.
    std::vector<std::shared_ptr<WispConnection>> peers() {
        std::lock_guard<std::mutex> g(m_);
        return {peers_.begin(), peers_.end()};
    }

private:
    std::string dir_;
    std::string name_;
    // Shared by the listener and each accepted peer, so the echo work for all clients goes through
    // this one serial queue.
    QueuePtr queue_ = SerialQueue::create("bench.server");
    std::shared_ptr<WispListener> listener_;
    std::mutex m_;
    std::condition_variable cv_;
    // Holds strong references, which keep accepted connections alive after the accept handler
    // returns.
    std::set<std::shared_ptr<WispConnection>> peers_;
};

const IpcValue& roundTripPayload() {
    static const IpcValue payload = {{"udid", "00008030-001A2D3C0E38802E"}, {"flag", true}};
    return payload;
}

// Sorts the caller's samples in place and picks by index: 200 samples give p50 at index 100 and
// p99 at index 198. With no samples, no counters are set.
void reportPercentiles(benchmark::State& state, std::vector<double>& micros) {
    std::sort(micros.begin(), micros.end());
    if (micros.empty()) return;
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// The floor of a round trip: the request's and the reply's datagrams, as the IPC layer frames
// them, sent back and forth over a bare socketpair by two threads blocked in recv.
void BM_SocketPairPingPongFloor(benchmark::State& state) {
    IpcMessage request;
    request.kind = IpcMessageKind::request;
    request.id = 1;
    request.type = "echo";
    request.value = roundTripPayload();
    IpcMessage reply = request;
    reply.kind = IpcMessageKind::reply;
    reply.re = 1;
    // Both messages are encoded before the loop, so the timing covers only the socket calls and
    // thread switches.
    auto requestBytes = ipcwire::fragment(ipcwire::encode(request).value()).front();
    auto replyBytes = ipcwire::fragment(ipcwire::encode(reply).value()).front();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return state.SkipWithError("socketpair");
    std::thread echo([&] {
        std::vector<std::uint8_t> buffer(ipcwire::kMaxPacketSize + 1);
        // The echo thread answers with the prepared bytes without parsing the request. recv
        // returns 0 after the shutdown below, which ends the loop.
        while (::recv(fds[1], buffer.data(), buffer.size(), 0) > 0) {
            if (::send(fds[1], replyBytes.data(), replyBytes.size(), MSG_NOSIGNAL) < 0) break;
        }
    });
    std::vector<std::uint8_t> buffer(ipcwire::kMaxPacketSize + 1);
    std::vector<double> micros;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        if (::send(fds[0], requestBytes.data(), requestBytes.size(), MSG_NOSIGNAL) < 0 ||
            ::recv(fds[0], buffer.data(), buffer.size(), 0) <= 0) {
            state.SkipWithError("ping-pong failed");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    ::shutdown(fds[0], SHUT_RDWR);
    // The descriptors are closed only after the join, so the echo thread cannot use a number that
    // has already been closed.
    echo.join();
    ::close(fds[0]);
    ::close(fds[1]);
    reportPercentiles(state, micros);
}
// Wall-clock time is needed because the benchmark thread spends much of each round trip blocked,
// which CPU time would not count.
BENCHMARK(BM_SocketPairPingPongFloor)->UseRealTime();

void BM_RequestRoundTrip(benchmark::State& state) {
    Server server;
    auto client = server.connect(SerialQueue::create("bench.client"));
    const IpcValue& payload = roundTripPayload();
    std::vector<double> micros;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto r = client->sendSynchronously({"echo", payload, {}}, 10s);
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        if (!r.ok()) state.SkipWithError("request failed");
    }
    reportPercentiles(state, micros);
}
BENCHMARK(BM_RequestRoundTrip)->UseRealTime();

// Each client keeps 16 requests in flight; a batch is 256 requests per client.
void BM_RequestsPerSecond(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    constexpr int kBatch = 256, kWindow = 16;
    Server server;
    std::vector<std::shared_ptr<WispConnection>> conns;
    for (int i = 0; i < clients; ++i) conns.push_back(server.connect(SerialQueue::create("bench.client")));
    for (auto _ : state) {
        std::mutex m;
        std::condition_variable cv;
        int remaining = clients * kBatch;
        std::vector<std::atomic<int>> sent(clients);
        // Sends one request for client i, and its completion calls issue again, which keeps the
        // window full. fetch_add returns the old count, so calls seeing 0 to 255 send. With 16
        // opening calls and 256 completions there are 272 calls, and the last 16 send nothing.
        std::function<void(int)> issue = [&](int i) {
            if (sent[i].fetch_add(1) >= kBatch) return;
            conns[i]->sendRequest({"echo", 1, {}}, nullptr, [&, i](Result<IpcMessage>) {
                issue(i);
                // Locked only after issue(i) returns, so sending the next request does not hold up
                // other clients' completions.
                std::lock_guard<std::mutex> g(m);
                if (--remaining == 0) cv.notify_all();
            });
        };
        for (int i = 0; i < clients; ++i) {
            for (int w = 0; w < kWindow; ++w) issue(i);
        }
        std::unique_lock<std::mutex> g(m);
        if (!cv.wait_for(g, 60s, [&] { return remaining == 0; })) state.SkipWithError("requests did not finish");
    }
    // With 8 clients, one iteration counts as 2048 items.
    state.SetItemsProcessed(state.iterations() * clients * kBatch);
}
BENCHMARK(BM_RequestsPerSecond)->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_EventFanOut(benchmark::State& state) {
    constexpr int kSubscribers = 50;
    Server server;
    std::mutex m;
    std::condition_variable cv;
    int received = 0;
    std::vector<std::shared_ptr<WispConnection>> subscribers;
    for (int i = 0; i < kSubscribers; ++i) {
        subscribers.push_back(server.connect(SerialQueue::create("bench.subscriber"), [&](Result<IpcMessage> r) {
            if (!r.ok()) return;
            std::lock_guard<std::mutex> g(m);
            ++received;
            cv.notify_all();
        }));
    }
    // The peer list is copied once, so all 50 must be stored first; a shorter list would send too
    // few events for received to reach 50.
    server.waitForPeers(kSubscribers);
    auto peers = server.peers();
    IpcValue event = {{"deviceFound", {{"_0", {{"deviceInfo", {{"name", "Device"}, {"udid", "UDID"}}}}}}}};
    for (auto _ : state) {
        {
            // Reset before the first send, and unlocked again so that handlers can count while
            // sending continues. Events that arrive before the wait below are still seen, because
            // its predicate is checked first.
            std::lock_guard<std::mutex> g(m);
            received = 0;
        }
        for (auto& p : peers) (void)p->send({"ServiceEvent", event, {}});
        std::unique_lock<std::mutex> g(m);
        if (!cv.wait_for(g, 10s, [&] { return received == kSubscribers; })) state.SkipWithError("events lost");
    }
    // An item is one delivery, so each iteration adds 50.
    state.SetItemsProcessed(state.iterations() * kSubscribers);
}
BENCHMARK(BM_EventFanOut)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
