// From a client's tunnel usage assertion to the first ping answered through the tunnel: the
// device object of this process, on a verified control channel to the simulator in a peer
// namespace, with halcyd as its own process, over a TCP (TLS-PSK) tunnel. Each repetition is
// one bring-up; the tunnel is taken down again, untimed, before the next.
#include <benchmark/benchmark.h>

#include <netinet/icmp6.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "HostChannel.hpp"
#include "Netns.hpp"
#include "TestSupport.hpp"
#include "daemon/ControlChannelConnectionWrappers.hpp"
#include "daemon/DiscoveredDevice.hpp"
#include "daemon/FileBasedPairingDataStorageProvider.hpp"
#include "platform/ipc/ServiceDirectory.hpp"
#include "platform/ipc/WispListener.hpp"
#include "shared/clientmessages/ClientMessaging.hpp"

using namespace tandrel;
using namespace std::chrono_literals;

namespace {

using State = DiscoveredDevice::State;

// device_ is the last member the constructor sets, so each early return there leaves it null and
// ok() false. Call assertion() and release() only when ok() holds, as client_ is null otherwise.
class Bench {
public:
    // The first call runs the whole set-up; later repetitions reuse that one object, even one
    // whose set-up failed.
    static Bench& shared() {
        static Bench* bench = new Bench();  // lives until exit: the children end with us
        return *bench;
    }
    bool ok() const { return device_ != nullptr; }

    // The assertion's answer, or absent.
    std::optional<CreateAssertionResult> assertion() {
        test::Promise<Result<CreateAssertionResult>> answer;
        send<CreateAssertionResult>(*client_, CreateAssertionCommand{}, nullptr,
                                    std::function<void(Result<CreateAssertionResult>)>(
                                        [&](Result<CreateAssertionResult> r) { answer.set(std::move(r)); }));
        auto r = answer.wait(100s);
        // r is empty when no reply came within the 100 s and holds an error when the request
        // failed; the caller sees both as absent.
        if (!r || !r->ok()) return std::nullopt;
        return r->value();
    }
    // Brings the set-up back to its starting state. The reply alone does not show that the tunnel
    // is gone, so the device's state and the interface list are polled after it.
    void release(const Uuid& id) {
        test::Promise<bool> done;
        ReleaseAssertionRequest request;
        request.assertionIdentifier = id;
        send<EmptyResponse>(*client_, request, nullptr,
                            std::function<void(Result<EmptyResponse>)>([&](Result<EmptyResponse> r) { done.set(r.ok()); }));
        done.wait(30s);
        test::waitUntil([&] { return queue_->syncResult([&] { return device_->state().is<State::available>(); }); }, 30s);
        // With -o, ip prints one line per interface, so empty output means that no tun interface
        // is left.
        test::waitUntil([] { return test::shOutput("ip -o link show type tun").empty(); }, 30s);
        // The next host key is made in the background between bring-ups, as between a user's.
        test::waitUntil([] { return CertificateManager::shared().hasSpareKey(); }, 30s);
    }

private:
    Bench() {
        if (!test::enterPrivateNetworkNamespace()) return;
        std::string pattern = (std::filesystem::temp_directory_path() / "tandrel-bench-XXXXXX").string();
        // mkdtemp replaces the X's in place, so pattern holds the real path from here on.
        if (!::mkdtemp(pattern.data())) return;
        root_ = pattern;
        // std::atexit takes a plain function pointer, so the lambda can capture nothing and reads
        // the path from a static. The string is constructed before the handler is registered, and
        // so is destroyed only after the handler has run.
        static std::string removeAtExit;
        removeAtExit = pattern;
        std::atexit([] { std::filesystem::remove_all(removeAtExit); });
        // run becomes the runtime directory through the environment, which must be set before
        // halcyd_ starts for the child to inherit it. host holds this side's pairing data.
        std::filesystem::create_directories(root_ / "run");
        std::filesystem::create_directories(root_ / "host");
        ::setenv(servicedir::kSystemRuntimeDirVariable, (root_ / "run").c_str(), 1);

        net_ = std::make_unique<test::PeerNetwork>();
        if (!net_->ok() || !net_->addLink(test::uniqueName("tab"), 1)) return;
        halcyd_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{HALCYD_PROGRAM, "--exit-with-parent"});
        if (!halcyd_->waitFor("READY")) return;
        // No port is passed in, so it is taken from the simulator's output: the text after
        // LISTENING is parsed as a number.
        devsim_ = net_->run({TANDREL_DEVSIM, "--store", (root_ / "device").string(), "--listen", "::", "--exit-with-parent"});
        auto port = devsim_->waitFor("LISTENING ");
        if (!port) return;
        NetHostPort address{NetHost::fromText(test::PeerNetwork::peerIPv4(1)), static_cast<std::uint16_t>(std::stoi(*port))};
        auto store = FileBasedPairingDataStorageProvider::create(root_ / "host");
        if (!store.ok()) return;
        {
            // This channel serves only to pair and is destroyed at the end of the scope. channel_
            // is then opened on the same store, where the pairing is kept.
            sim::HostChannel setup(address, false, store.value(), "Bench Host");
            if (!setup.waitForSetup()) return;
            setup.initiatePairing();
            for (;;) {
                auto outcome = setup.nextOutcome();
                if (!outcome) return;
                auto text = sim::outcomeText(*outcome);
                if (text == "success") break;
                // rfind with position 0 matches only at the start, which makes this a prefix test.
                // Outcomes other than success or a challenge are passed over, and the loop waits
                // for the next.
                if (text.rfind("challenge", 0) != 0) continue;
                auto pin = devsim_->waitFor("PIN ");
                if (!pin || setup.attempt(*pin)) return;
            }
        }
        channel_ = std::make_unique<sim::HostChannel>(address, true, store.value(), "Bench Host");
        if (!channel_->waitForSetup()) return;
        auto info = channel_->requestPeerInfo();
        if (!info.ok()) return;
        queue_ = channel_->queue();
        std::shared_ptr<DiscoveredDevice> device;
        channel_->onQueue([&] {
            auto connection = channel_->connection();
            auto pairing = connection->resolvedIdentity();
            auto wrapped = AuthenticatedControlChannelConnection::create(connection, info.value(), pairing);
            device = DiscoveredDevice::create(wrapped, State::available{{wrapped}}, pairing, store.value(), queue_, nullptr);
        });
        auto endpoint = queue_->syncResult([&] { return device->makeEndpoint(); });
        client_ = SystemWispConnection::connect(endpoint, SerialQueue::create("bench-client"));
        client_->setEventHandler([](Result<IpcMessage>) {});
        client_->activate();
        device_ = device;
        // The first repetition also starts with a spare key in hand, as release() arranges for the
        // later ones.
        test::waitUntil([] { return CertificateManager::shared().hasSpareKey(); }, 30s);
    }

    std::filesystem::path root_;
    std::unique_ptr<test::PeerNetwork> net_;
    std::unique_ptr<test::ChildProcess> halcyd_, devsim_;
    std::unique_ptr<sim::HostChannel> channel_;
    QueuePtr queue_;
    std::shared_ptr<DiscoveredDevice> device_;
    std::shared_ptr<WispConnection> client_;
};

// One ICMPv6 echo, resent every 20 ms until answered; false after the deadline.
bool pingAnswered(const IPv6Address& address, std::chrono::milliseconds deadline) {
    int fd = ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
    if (fd < 0) return false;
    auto to = address.copy_sockaddr_in6();
    const auto end = std::chrono::steady_clock::now() + deadline;
    bool answered = false;
    // A send that fails while the tunnel is still coming up is not an error here: the next round
    // simply sends again. The sequence number of a reply is not compared, so a late answer to an
    // earlier echo counts too.
    for (std::uint16_t seq = 1; !answered && std::chrono::steady_clock::now() < end; ++seq) {
        icmp6_hdr echo{};
        // The checksum stays zero because the kernel fills it in for ICMPv6 raw sockets.
        echo.icmp6_type = ICMP6_ECHO_REQUEST;
        // Only the low 16 bits of the process id fit: 70000 becomes 4464. The reply is compared
        // with this same field, so both are in network order.
        echo.icmp6_id = htons(static_cast<std::uint16_t>(::getpid()));
        echo.icmp6_seq = htons(seq);
        ::sendto(fd, &echo, sizeof echo, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        pollfd p{fd, POLLIN, 0};
        // Reads until 20 ms pass without a packet, as a raw socket also delivers unrelated ICMPv6
        // traffic. The deadline is checked only between rounds, so the call can overrun it
        // slightly.
        while (!answered && ::poll(&p, 1, 20) > 0) {
            icmp6_hdr reply{};
            sockaddr_in6 from{};
            socklen_t len = sizeof from;
            // ICMPv6 raw sockets deliver no IPv6 header, so the data begins with the 8-byte ICMPv6
            // header. A failed read returns -1 and is skipped by the same test.
            if (::recvfrom(fd, &reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &len) >= 8 &&
                reply.icmp6_type == ICMP6_ECHO_REPLY && reply.icmp6_id == echo.icmp6_id &&
                std::memcmp(&from.sin6_addr, &to.sin6_addr, 16) == 0)
                answered = true;
        }
    }
    ::close(fd);
    return answered;
}

void BM_AssertionToFirstPing(benchmark::State& state) {
    auto& bench = Bench::shared();
    if (!bench.ok()) return state.SkipWithError("set-up failed (needs root, the simulator and halcyd)");
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto result = bench.assertion();
        if (!result) return state.SkipWithError("the assertion failed");
        if (!pingAnswered(result->info.tunnelIPAddress, 10s)) return state.SkipWithError("no ping answered");
        // The time is taken before release(), which keeps the teardown out of the figure.
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        bench.release(result->assertionIdentifier);
    }
}
// A single iteration makes each repetition's manual time exactly one bring-up, and the reported
// aggregates are then taken over 20 such samples.
BENCHMARK(BM_AssertionToFirstPing)
    ->Iterations(1)
    ->Repetitions(20)
    ->UseManualTime()
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace
