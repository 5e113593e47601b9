// A sealed control-channel request between two processes: this one as the host, the device
// simulator as the device, over loopback TCP after pairing and pair-verify. Beside it, the floor:
// a bare TCP ping-pong of the same bytes between two processes.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "DirectoryPairingStore.hpp"
#include "HostChannel.hpp"
#include "Netns.hpp"
#include "controlchannel/NetworkConnectionControlChannelTransport.hpp"

using namespace tandrel;
using namespace std::chrono_literals;

namespace {

using Response = ControlChannelMessage::Response;

// The kernel's tcp_info up to its byte counters, which the C library's copy lacks.
struct KernelTcpInfo {
    std::uint8_t state, caState, retransmits, probes, backoff, options, windowScales, flags;
    std::uint32_t rto, ato, sendMss, receiveMss, unacked, sacked, lost, retrans, fackets;
    std::uint32_t lastDataSent, lastAckSent, lastDataReceived, lastAckReceived;
    std::uint32_t pmtu, receiveSsthresh, rtt, rttVariance, sendSsthresh, sendCwnd, advertisedMss, reordering;
    std::uint32_t receiveRtt, receiveSpace, totalRetrans;
    std::uint64_t pacingRate, maxPacingRate, bytesAcked, bytesReceived;
};

// The simulator, paired once, and a channel to it that passed pair-verify.
class Device {
public:
    static Device& shared() {
        static Device* device = new Device();  // lives until exit: the simulator ends with us
        return *device;
    }

    bool ok() const { return channel_ != nullptr; }
    sim::HostChannel& channel() { return *channel_; }

    // Bytes this host sent and received on the channel's socket so far.
    std::pair<std::uint64_t, std::uint64_t> socketBytes() const {
        auto transport = std::dynamic_pointer_cast<NetworkConnectionControlChannelTransport>(channel_->connection()->transport());
        KernelTcpInfo info{};
        socklen_t len = sizeof info;
        if (!transport || ::getsockopt(transport->connection()->nativeHandle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
            len < sizeof info)
            return {0, 0};
        return {info.bytesAcked, info.bytesReceived};
    }

private:
    Device() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tandrel-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) return;
        root_ = pattern;
        static std::string removeAtExit;
        removeAtExit = pattern;
        std::atexit([] { std::filesystem::remove_all(removeAtExit); });
        auto store = sim::DirectoryPairingStore::open(root_ / "host");
        if (!store.ok()) return;
        store.value()->setIdentityDescription("Bench Host", "Linux");
        device_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{
            TANDREL_DEVSIM, "--store", (root_ / "device").string(), "--listen", "127.0.0.1", "--port", "0",
            "--name", "Bench Phone", "--model", "SimPhone9,1", "--exit-with-parent"});
        auto port = device_->waitFor("LISTENING ");
        if (!port) return;
        NetHostPort address{NetHost::fromText("127.0.0.1"), static_cast<std::uint16_t>(std::stoi(*port))};
        {
            sim::HostChannel setup(address, false, store.value(), "Bench Host");
            if (!setup.waitForSetup()) return;
            setup.initiatePairing();
            for (;;) {
                auto outcome = setup.nextOutcome();
                if (!outcome || outcome->as<PairingOutcome::failure>()) return;
                if (outcome->as<PairingOutcome::success>()) break;
                if (!outcome->as<PairingOutcome::challenge>()) continue;
                auto pin = device_->waitFor("PIN ");
                if (!pin || setup.attempt(*pin)) return;
            }
        }
        auto verified = std::make_unique<sim::HostChannel>(address, true, store.value(), "Bench Host");
        if (!verified->waitForSetup()) return;
        channel_ = std::move(verified);
    }
    std::filesystem::path root_;
    std::unique_ptr<test::ChildProcess> device_;
    std::unique_ptr<sim::HostChannel> channel_;
};

struct Waiter {
    std::mutex lock;
    std::condition_variable cv;
    int remaining = 0;
    bool failed = false;

    void done(bool ok) {
        std::lock_guard<std::mutex> g(lock);
        failed = failed || !ok;
        if (--remaining == 0) cv.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> g(lock);
        return cv.wait_for(g, 30s, [&] { return remaining == 0; }) && !failed;
    }
};

// Keeps `window` sealed peer-info requests outstanding until `count` were answered. With
// `micros`, each request's time from its issue to its answer goes there (window 1).
bool runRequests(Device& device, int count, int window, std::vector<double>* micros = nullptr) {
    auto connection = device.channel().connection();
    auto waiter = std::make_shared<Waiter>();
    waiter->remaining = count;
    auto issued = std::make_shared<int>(0);
    auto issue = std::make_shared<std::function<void()>>();
    *issue = [connection, waiter, issued, weak = std::weak_ptr<std::function<void()>>(issue), count, micros] {
        if (*issued >= count) return;
        ++*issued;
        auto start = std::chrono::steady_clock::now();
        connection->sendRequest(ControlChannelMessage::Request(ControlChannelMessage::Request::peerInfo{}),
                                [waiter, weak, micros, start](const Response& response) {
                                    if (micros)
                                        micros->push_back(std::chrono::duration<double, std::micro>(
                                                              std::chrono::steady_clock::now() - start)
                                                              .count());
                                    waiter->done(response.as<Response::peerInfo>() != nullptr);
                                    if (auto next = weak.lock()) (*next)();
                                });
    };
    connection->queue()->async([issue, window] {
        for (int i = 0; i < window; ++i) (*issue)();
    });
    return waiter->wait();
}

void reportPercentiles(benchmark::State& state, std::vector<double>& micros) {
    std::sort(micros.begin(), micros.end());
    if (micros.empty()) return;
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// Request and answer sizes of one sealed peer-info exchange, measured on the socket.
std::pair<std::size_t, std::size_t> sealedExchangeSize(Device& device) {
    constexpr int kSample = 32;
    auto before = device.socketBytes();
    if (!runRequests(device, kSample, 1)) return {0, 0};
    auto after = device.socketBytes();
    return {(after.first - before.first) / kSample, (after.second - before.second) / kSample};
}

// Each request is issued from the answer of the one before, on the connection's queue, as the
// daemon's code issues them: the benchmark's own thread, which waits for a batch, adds no hand-off
// to the figure.
void BM_SealedRequestRoundTrip(benchmark::State& state) {
    constexpr int kBatch = 16;
    auto& device = Device::shared();
    if (!device.ok()) return state.SkipWithError("no paired device simulator");
    auto [sent, received] = sealedExchangeSize(device);
    std::vector<double> micros;
    for (auto _ : state) {
        if (!runRequests(device, kBatch, 1, &micros)) return state.SkipWithError("request failed");
    }
    reportPercentiles(state, micros);
    state.counters["request_B"] = static_cast<double>(sent);
    state.counters["answer_B"] = static_cast<double>(received);
}
BENCHMARK(BM_SealedRequestRoundTrip)->UseRealTime();

// Requests per second with `range(0)` outstanding; a batch is 512 requests.
void BM_SealedRequestsPerSecond(benchmark::State& state) {
    constexpr int kBatch = 512;
    auto& device = Device::shared();
    if (!device.ok()) return state.SkipWithError("no paired device simulator");
    for (auto _ : state) {
        if (!runRequests(device, kBatch, static_cast<int>(state.range(0)))) return state.SkipWithError("requests failed");
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SealedRequestsPerSecond)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

bool readAll(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        ssize_t r = ::read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        ssize_t r = ::write(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// The floor: the same request and answer bytes over loopback TCP to a second process that
// answers each request at once.
void BM_TcpPingPongFloor(benchmark::State& state) {
    auto& device = Device::shared();
    if (!device.ok()) return state.SkipWithError("no paired device simulator");
    auto [requestSize, answerSize] = sealedExchangeSize(device);
    if (requestSize == 0 || answerSize == 0) return state.SkipWithError("no exchange measured");
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), len) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &len) != 0) {
        ::close(listener);
        return state.SkipWithError("no listener");
    }
    std::vector<std::uint8_t> request(requestSize, 0x5a), answer(answerSize, 0xa5);
    pid_t child = ::fork();
    if (child == 0) {
        // Only system calls from here: the parent's threads are not in this process.
        int peer = ::accept(listener, nullptr, nullptr);
        int one = 1;
        ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        while (readAll(peer, request.data(), request.size()) && writeAll(peer, answer.data(), answer.size())) {
        }
        ::_exit(0);
    }
    ::close(listener);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), len) != 0) state.SkipWithError("no connection");
    std::vector<double> micros;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        if (!writeAll(fd, request.data(), request.size()) || !readAll(fd, answer.data(), answer.size())) {
            state.SkipWithError("ping-pong failed");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    ::close(fd);
    int status;
    ::waitpid(child, &status, 0);
    reportPercentiles(state, micros);
    state.counters["request_B"] = static_cast<double>(requestSize);
    state.counters["answer_B"] = static_cast<double>(answerSize);
}
BENCHMARK(BM_TcpPingPongFloor)->UseRealTime();

}  // namespace
