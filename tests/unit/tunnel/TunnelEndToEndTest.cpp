// A tunnel manager in the test's namespace brings up a TLS-PSK or a QUIC tunnel to the device
// simulator's listener in a peer namespace over a veth pair, and packets flow through the two
// TUN interfaces.
#include <arpa/inet.h>
#include <dirent.h>
#include <net/if.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "../devsim/DevsimFixture.hpp"
#include "FirstPackets.hpp"
#include "HostChannel.hpp"
#include "UdpRelay.hpp"
#include "platform/crypto/Random.hpp"
#include "platform/log/Logger.hpp"
#include "platform/net/NetConnection.hpp"
#include "shared/settings/Defaults.hpp"
#include "tunnel/CertificateManager.hpp"
#include "tunnel/NetworkTunnelManager.hpp"
#include "TestSupport.hpp"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using sim::HostChannel;
using Manager = NetworkTunnelManager;

// TCP and UDP sockets this process holds open (each one's inode is listed in its namespace's
// table).
std::size_t openSockets() {
    std::set<std::string> tcp;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6", "/proc/net/udp", "/proc/net/udp6"}) {
        std::istringstream lines(test::shOutput(std::string("cat ") + table));
        std::string line;
        std::getline(lines, line);
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string f;
            for (int i = 0; i < 10 && fields >> f; ++i) {}
            if (f != "0") tcp.insert(f);
        }
    }
    std::size_t n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (dirent* e = d ? ::readdir(d) : nullptr) {
        char target[64] = {};
        std::string path = std::string("/proc/self/fd/") + e->d_name;
        if (::readlink(path.c_str(), target, sizeof target - 1) <= 0) continue;
        std::string t = target;
        if (t.rfind("socket:[", 0) == 0 && tcp.count(t.substr(8, t.size() - 9))) ++n;
    }
    if (d) ::closedir(d);
    return n;
}

// A socket (TCP unless told) that lives in the named namespace: made on a thread that moved there.
int socketInNamespace(const std::string& ns, int domain = AF_INET6, int type = SOCK_STREAM, int protocol = 0) {
    int result = -1;
    std::thread t([&] {
        int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0) result = ::socket(domain, type | SOCK_CLOEXEC, protocol);
        if (fd >= 0) ::close(fd);
    });
    t.join();
    return result;
}

// The test stream is made of 8-byte words, each a hash of its index: cheap to make and to
// check in bulk, and a lost, repeated or moved byte shows.
inline std::uint64_t streamWord(std::uint64_t index) {
    std::uint64_t x = (index + 1) * 0x9E3779B97F4A7C15ull;
    return x ^ (x >> 29);
}

// Bytes [offset, offset + n) of the stream into out.
void fillStream(std::uint8_t* out, std::uint64_t offset, std::size_t n, std::vector<std::uint64_t>& scratch) {
    std::uint64_t first = offset / 8, last = (offset + n + 7) / 8;
    scratch.resize(last - first);
    for (std::uint64_t i = first; i < last; ++i) scratch[i - first] = streamWord(i);
    std::memcpy(out, reinterpret_cast<const std::uint8_t*>(scratch.data()) + (offset - first * 8), n);
}

// Sends the stream until total bytes went or stop is set, then ends it; the bytes that went.
std::uint64_t sendStream(int fd, std::uint64_t total, const std::atomic<bool>* stop = nullptr) {
    std::vector<std::uint8_t> buf(1 << 16);
    std::vector<std::uint64_t> scratch;
    std::uint64_t at = 0;
    while (at < total && !(stop && *stop)) {
        std::size_t n = std::min<std::uint64_t>(buf.size(), total - at);
        fillStream(buf.data(), at, n, scratch);
        std::size_t off = 0;
        while (off < n) {
            ssize_t w = ::send(fd, buf.data() + off, n - off, MSG_NOSIGNAL);
            if (w <= 0) break;
            off += std::size_t(w);
        }
        at += off;
        if (off < n) break;
    }
    ::shutdown(fd, SHUT_WR);
    return at;
}

// The count of bytes that arrived before the end, or -1 at the first wrong byte; progress, when
// given, follows the count.
std::int64_t checkStream(int fd, std::atomic<std::uint64_t>* progress = nullptr) {
    std::vector<std::uint8_t> buf(1 << 16), expected(1 << 16);
    std::vector<std::uint64_t> scratch;
    std::uint64_t at = 0;
    while (true) {
        ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
        if (r <= 0) return r == 0 ? std::int64_t(at) : -1;
        fillStream(expected.data(), at, std::size_t(r), scratch);
        if (std::memcmp(buf.data(), expected.data(), std::size_t(r)) != 0) return -1;
        at += std::uint64_t(r);
        if (progress) *progress = at;
    }
}

// A stream of the test's pattern each way at once through the tunnel, between the host's tunnel
// address and the device's namespace, each byte checked as it arrives: of a given length, or
// running until finished. Each socket gives up after its patience runs out without progress.
class TunnelStreams {
public:
    enum Way { fromDevice, toDevice };

    TunnelStreams(const IPv6Address& local, const std::string& deviceNamespace, std::uint64_t total = UINT64_MAX,
                  std::chrono::seconds patience = 60s)
        : endless_(total == UINT64_MAX) {
        UniqueFd listener(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in6 at = local.copy_sockaddr_in6();
        at.sin6_port = htons(5202);
        int on = 1;
        ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener.get(), 2) != 0) return;
        const timeval wait{patience.count(), 0};
        for (int way : {fromDevice, toDevice}) {
            senders_[way].reset(socketInNamespace(deviceNamespace));
            if (::connect(senders_[way].get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return;
            receivers_[way].reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!receivers_[way]) return;
            for (int fd : {senders_[way].get(), receivers_[way].get()})
                for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) ::setsockopt(fd, SOL_SOCKET, option, &wait, sizeof wait);
        }
        // The host's end of the second connection sends: each way runs over a connection of its own.
        std::swap(senders_[toDevice], receivers_[toDevice]);
        for (int way : {fromDevice, toDevice}) {
            threads_.emplace_back([this, way, total] { sent_[way] = sendStream(senders_[way].get(), total, &stop_); });
            threads_.emplace_back([this, way] { result_[way] = checkStream(receivers_[way].get(), &arrived_[way]); });
        }
        ok_ = true;
    }
    ~TunnelStreams() { finish(); }

    bool ok() const { return ok_; }
    std::uint64_t arrived(Way way) const { return arrived_[way]; }
    // Stops sending (at once when the stream has no end) and waits for the rest; the bytes that
    // arrived whole each way, -1 at a wrong one, -2 when the streams could not be made.
    std::pair<std::int64_t, std::int64_t> finish() {
        if (endless_) stop_ = true;
        for (auto& t : threads_) t.join();
        threads_.clear();
        return {result_[fromDevice], result_[toDevice]};
    }
    // Once finished: whether each way every byte sent arrived.
    bool whole() const {
        return ok_ && result_[fromDevice] == std::int64_t(sent_[fromDevice]) && result_[toDevice] == std::int64_t(sent_[toDevice]);
    }
    std::uint64_t sent(Way way) const { return sent_[way]; }

private:
    const bool endless_;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::array<UniqueFd, 2> senders_, receivers_;
    std::array<std::atomic<std::uint64_t>, 2> arrived_{};
    std::array<std::uint64_t, 2> sent_{};
    std::array<std::int64_t, 2> result_{-2, -2};
    std::vector<std::thread> threads_;
};

// Settings of this process (and the simulator it starts) in a directory of their own.
void useOwnSettingsDirectory() {
    static const std::string dir = [] {
        std::string pattern = test::makeTempDirectory("tunnel-settings").string();
        ::setenv("XDG_CONFIG_HOME", pattern.c_str(), 1);
        return pattern;
    }();
    static const struct Remove {
        ~Remove() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } remove;
}

// What the host offers the device for one bring-up, and what it uses itself.
struct HostKeys {
    Bytes offered;  // the TLS pre-shared key, or the host's raw public key
    std::shared_ptr<const TunnelIdentity> identity;
};

HostKeys makeHostKeys(TransportProtocolType type) {
    if (type == TransportProtocolType::tcp) return {randomBytes(32), nullptr};
    PrivateKeyRef key(EVP_RSA_gen(2048), EVP_PKEY_free);
    auto certificate = CertificateManager().createCertificate("tunnel-test", key);
    if (!certificate.ok()) return {};
    return {certificate.value().publicKey, certificate.value().identity};
}

// One bring-up: the transport, and the host's interface: the plain TUN interface, or the
// packet-channel one (frames over TUN).
struct TunnelCase {
    TransportProtocolType transport;
    bool packetChannel = false;
    bool ipv6 = false;  // the device's link-local address, else its IPv4 one
    // Behind two routers, the link between them this narrow at first, then this narrow; else
    // on the host's link.
    int middleMtu = 0;
    int narrowedMtu = 0;
    // Spoofed errors at this many thousand a second.
    int floodKpps = 0;
    // For a while the path drops this share of datagrams each way, or holds each for this delay
    // give or take the jitter; or the device stops for this long.
    int lossPercent = 0;
    int delayMs = 0, jitterMs = 0;
    int pauseSeconds = 0;
};

class TunnelEndToEndTest : public test::DevsimTest, public testing::WithParamInterface<TunnelCase> {
protected:
    void SetUp() override {
        useOwnSettingsDirectory();
        DevsimTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        Defaults::tunnelPacketFlowStatsInterval().setWrappedValue(1);
        socketsBefore_ = openSockets();
    }
    void TearDown() override {
        // Its last report may still be on its way: the manager must be gone before the rest.
        if (manager_) manager_->cancelTunnel("test done");
        std::weak_ptr<Manager> manager = std::exchange(manager_, nullptr);
        EXPECT_TRUE(test::waitUntil([&] { return manager.expired(); }, 20s)) << "the tunnel manager outlived its test";
        channel_.reset();
        DevsimTest::TearDown();
    }

    // Pairs, verifies on a new channel and asks the device for a listener of the test's
    // transport keyed with the offered key; keeps the device's key of a QUIC listener.
    std::uint16_t openListener(const HostKeys& keys) {
        const std::string fifo = (root_ / "pin").string();
        startDevice({"--pin-fifo", fifo});
        {
            HostChannel pairing(deviceAddress(), false, hostStore_, "Test Host");
            EXPECT_TRUE(pairing.waitForSetup());
            pairing.initiatePairing();
            EXPECT_TRUE(pairing.nextOutcome());
            EXPECT_FALSE(pairing.attempt(device_->waitFor("PIN ").value_or("")));
            EXPECT_TRUE(pairing.nextOutcome());
        }
        channel_ = std::make_unique<HostChannel>(deviceAddress(), true, hostStore_, "Test Host");
        EXPECT_TRUE(channel_->waitForSetup());
        return requestListener(keys);
    }
    // Asks the device for one more listener over the channel open already; 0 when refused.
    std::uint16_t requestListener(const HostKeys& keys) {
        auto listener = channel_->requestTunnelBringup(keys.offered, GetParam().transport);
        EXPECT_TRUE(listener.ok()) << (listener.ok() ? "" : listener.error().description());
        if (listener.ok()) {
            deviceKey_ = listener.value().devicePublicKey;
            udpPort_ = listener.value().udpPort.value_or(0);
            udpPSK_ = listener.value().udpPSK.value_or(Bytes());
        }
        return listener.ok() ? listener.value().port : 0;
    }

    void startManager(std::uint16_t port, const HostKeys& keys, std::optional<Bytes> deviceKey = std::nullopt) {
        // The handler runs on the manager's threads, which may report after the test moved on:
        // it holds what it writes.
        manager_ = Manager::create(owner_, [reports = reports_](const std::shared_ptr<Manager>&, const Manager::State& s) {
            std::lock_guard<std::mutex> g(reports->lock);
            reports->states.push_back(s.description().substr(0, s.description().find('(')));
            if (const auto* c = s.as<Manager::State::cancelled>(); c)
                reports->endReasons.push_back(c->error);
        });
        TunnelProtocolSecurityOptions options;
        if (GetParam().transport == TransportProtocolType::tcp) options.value = TunnelProtocolSecurityOptions::tcp{keys.offered};
        else if (GetParam().transport == TransportProtocolType::quic)
            options.value = TunnelProtocolSecurityOptions::quic{keys.offered, deviceKey.value_or(deviceKey_), keys.identity};
        else
            options.value = TunnelProtocolSecurityOptions::quicPlusUDP{keys.offered, deviceKey.value_or(deviceKey_), keys.identity,
                                                                       udpPort_, udpPSK_};
        manager_->startConnection(NetHost::fromText(peerHost_), port, options);
    }
    IPv6Address queueLocalAddress() {
        auto state = manager_->state();
        return state.as<Manager::State::tunnelEstablished>()->endpoint->localTunnelInterface()->address();
    }
    std::vector<std::string> states() {
        std::lock_guard<std::mutex> g(reports_->lock);
        return reports_->states;
    }
    bool reached(const std::string& state, std::chrono::milliseconds timeout = 30s) {
        return test::waitUntil([&] {
            auto s = states();
            return std::find(s.begin(), s.end(), state) != s.end();
        }, timeout);
    }
    // Every interface and socket made for the tunnel is gone, here and on the device.
    void expectNothingLeft() {
        channel_.reset();
        EXPECT_TRUE(test::waitUntil([] { return test::shOutput("ip -o link show").find("tdtun") == std::string::npos; }, 120s))
            << test::shOutput("ip -o link show");
        EXPECT_TRUE(test::waitUntil([&] { return openSockets() <= socketsBefore_; }, 20s)) << openSockets() << " > " << socketsBefore_;
    }

    const QueuePtr owner_ = SerialQueue::create("tunnel-owner");
    std::unique_ptr<HostChannel> channel_;
    std::shared_ptr<Manager> manager_;
    struct Reports {
        std::mutex lock;
        std::vector<std::string> states;
        std::vector<std::optional<Error>> endReasons;  // of each cancelled, in order
    };
    std::optional<Error> firstEndReason() {
        std::lock_guard<std::mutex> g(reports_->lock);
        return reports_->endReasons.empty() ? std::nullopt : reports_->endReasons.front();
    }
    std::shared_ptr<Reports> reports_ = std::make_shared<Reports>();
    std::size_t socketsBefore_ = 0;
    Bytes deviceKey_;
    std::uint16_t udpPort_ = 0;
    Bytes udpPSK_;
    std::string peerHost_ = test::PeerNetwork::peerIPv4(1);
};

// The udp transport is QUIC for the handshake plus DTLS over UDP for the packets.
std::string caseName(const testing::TestParamInfo<TunnelCase>& info) {
    std::string name = info.param.transport == TransportProtocolType::udp ? "quicPlusUDP" : std::string(rawValue(info.param.transport));
    if (info.param.packetChannel) name += "PacketChannel";
    if (info.param.ipv6) name += "IPv6";
    if (info.param.middleMtu) name += "Via" + std::to_string(info.param.middleMtu);
    if (info.param.narrowedMtu) name += "Then" + std::to_string(info.param.narrowedMtu);
    if (info.param.floodKpps) name += "Flood" + std::to_string(info.param.floodKpps) + "k";
    if (info.param.lossPercent) name += "Loss" + std::to_string(info.param.lossPercent);
    if (info.param.delayMs) name += "Delay" + std::to_string(info.param.delayMs) + "Jitter" + std::to_string(info.param.jitterMs);
    if (info.param.pauseSeconds) name += "Pause" + std::to_string(info.param.pauseSeconds) + "s";
    return name;
}

// ctest lists parameters by their printed form: padding bytes made it differ from run to run.
void PrintTo(const TunnelCase& c, std::ostream* os) { *os << caseName({c, 0}); }

TEST_P(TunnelEndToEndTest, EstablishesAndCarriesPingsFullSizePacketsAndBulkDataBothWays) {
    LogCapture log;
    Defaults::tunnelUseFlowrin().setWrappedValue(GetParam().packetChannel);
    auto keys = makeHostKeys(GetParam().transport);
    auto port = openListener(keys);
    ASSERT_NE(port, 0);
    startManager(port, keys);
    ASSERT_TRUE(reached("tunnelEstablished")) << testing::PrintToString(states());
    EXPECT_EQ(states(), (std::vector<std::string>{"connectionInProgress", "connectionEstablished", "tunnelInProgress",
                                                   "tunnelEstablished"}));
    auto deviceLine = device_->waitFor("TUNNEL #2 established ");
    ASSERT_TRUE(deviceLine);

    std::string name;
    IPv6Address local, remote = *manager_->tunnelDeviceAddress();
    {
        auto state = manager_->state();
        const auto& endpoint = state.as<Manager::State::tunnelEstablished>()->endpoint;
        // The state's text names its connection and its endpoint.
        const std::string connection = GetParam().transport == TransportProtocolType::tcp ? "TCPTunnelConnection"
                                                                                         : "QUICTunnelConnection";
        EXPECT_EQ(state.description(), "tunnelEstablished(<" + connection + ": " + manager_->id() + ">, <TunnelEndpoint: " +
                                           manager_->id() + ">)");
        name = endpoint->localTunnelInterface()->interfaceName();
        local = endpoint->localTunnelInterface()->address();
        EXPECT_EQ(remote, endpoint->remoteAddress());
    }
    EXPECT_NE(deviceLine->find("remote=" + local.text()), std::string::npos) << *deviceLine;

    EXPECT_NE(test::shOutput("ip -6 addr show dev " + name).find(local.text() + "/64"), std::string::npos);
    // A stream carries the interface's largest MTU; QUIC datagrams and DTLS records what one
    // packet on the 1500-byte veth holds, never less than IPv6's minimum.
    std::string link = test::shOutput("ip link show dev " + name);
    auto at_mtu = link.find(" mtu ");
    ASSERT_NE(at_mtu, std::string::npos) << link;
    int mtu = std::stoi(link.substr(at_mtu + 5));
    if (GetParam().transport == TransportProtocolType::tcp) EXPECT_EQ(mtu, GetParam().packetChannel ? 4064 : 16000);
    else EXPECT_TRUE(mtu >= 1280 && mtu < 1500) << mtu;
    EXPECT_EQ(test::shOutput("ip -6 route show default"), "");

    EXPECT_TRUE(test::sh("ping -6 -c 2 -i 0.2 -W 10 " + remote.text() + " > /dev/null"));
    EXPECT_TRUE(net_->ns().exec("ping -6 -c 2 -i 0.2 -W 10 " + local.text() + " > /dev/null"));
    // MTU - 40 (IPv6) - 8 (ICMPv6) fills the MTU exactly, both ways; one byte more cannot leave.
    const std::string edge = std::to_string(mtu - 48), over = std::to_string(mtu - 47);
    EXPECT_TRUE(test::sh("ping -6 -c 1 -W 10 -M do -s " + edge + " " + remote.text() + " > /dev/null"));
    EXPECT_TRUE(net_->ns().exec("ping -6 -c 1 -W 10 -M do -s " + edge + " " + local.text() + " > /dev/null"));
    EXPECT_FALSE(test::sh("ping -6 -c 1 -W 10 -M do -s " + over + " " + remote.text() + " > /dev/null 2>&1"));

    // 256 MiB each way at once, checked byte for byte; under the sanitizers, whose every
    // memory access the tunnel pays for many times over, 16 MiB.
#if defined(__SANITIZE_ADDRESS__)
    constexpr std::uint64_t kTotal = 16ull << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    constexpr std::uint64_t kTotal = 16ull << 20;
#else
    constexpr std::uint64_t kTotal = 256ull << 20;
#endif
#else
    constexpr std::uint64_t kTotal = 256ull << 20;
#endif
    int listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 at = local.copy_sockaddr_in6();
    at.sin6_port = htons(5201);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener, 2), 0);
    int fromDevice = socketInNamespace(net_->ns().name()), toDevice = socketInNamespace(net_->ns().name());
    ASSERT_GE(fromDevice, 0);
    ASSERT_EQ(::connect(fromDevice, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    int hostEndA = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_EQ(::connect(toDevice, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    int hostEndB = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    std::int64_t inbound = 0, outbound = 0;
    auto started = std::chrono::steady_clock::now();
    std::thread a([&] { sendStream(fromDevice, kTotal); });
    std::thread b([&] { inbound = checkStream(hostEndA); });
    std::thread c([&] { sendStream(hostEndB, kTotal); });
    std::thread d([&] { outbound = checkStream(toDevice); });
    a.join(), b.join(), c.join(), d.join();
    std::fprintf(stderr, "%llu MiB each way through the tunnel in %lld ms\n", (unsigned long long)(kTotal >> 20),
                 (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    EXPECT_EQ(inbound, std::int64_t(kTotal));
    EXPECT_EQ(outbound, std::int64_t(kTotal));
    for (int fd : {listener, fromDevice, toDevice, hostEndA, hostEndB}) ::close(fd);

    // Statistics every second; a quiet tunnel drops nothing.
    log.clear();
    const std::string stats = manager_->id() + ": Packet transfer stats for ";
    // Each report is a packet line then a byte line: a look between the two sees one more.
    const std::string byteStats = manager_->id() + ": Byte transfer stats for ";
    EXPECT_TRUE(test::waitUntil([&] { return log.count(stats) >= 2 && log.count(byteStats) == log.count(stats); }, 20s));
    EXPECT_EQ(log.count("Dropped"), 0u);

    manager_->cancelTunnel("test done");
    ASSERT_TRUE(reached("cancelled"));
    EXPECT_TRUE(device_->waitFor("TUNNEL #2 ended", 20s));
    manager_.reset();
    expectNothingLeft();
    EXPECT_EQ(net_->ns().exec("sh -c '! ip -o link show | grep -q tdtun'"), true);
}

INSTANTIATE_TEST_SUITE_P(Transports, TunnelEndToEndTest,
                         testing::Values(TunnelCase{TransportProtocolType::tcp, false}, TunnelCase{TransportProtocolType::tcp, true},
                                         TunnelCase{TransportProtocolType::quic}, TunnelCase{TransportProtocolType::udp}),
                         caseName);

// A datagram of the first-packets test: the creation it belongs to, who sent it, its number.
struct FirstPacket {
    std::uint32_t creation, source, seq;
};
constexpr std::uint32_t kFromProgram = 0, kFromBurst = 1;

// The address the device has on the tunnel interface here named interfaceName (::1 of its
// prefix; the host is ::2), once the interface has its address.
std::optional<IPv6Address> tunnelPeerAddress(const std::string& interfaceName) {
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) return std::nullopt;
    std::optional<IPv6Address> peer;
    for (ifaddrs* a = all; a && !peer; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET6 || interfaceName != a->ifa_name) continue;
        IPv6Address local;
        std::memcpy(local.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
        if (!local.isUniqueLocalAddress()) continue;
        peer = local;
        peer->bytes[15] = 1;
    }
    ::freeifaddrs(all);
    return peer;
}

// A program here that waits for a tunnel interface's address to appear, then sends datagrams to
// the device's tunnel address, each tagged with its creation and number: again and again while
// the kernel refuses them (those are not sent), and once it takes them never more than kWindow
// on their way at once, so that however long the tunnel's reader is kept off the CPU, what waits
// for it fits in its interface's queue. It reads what arrives at the device's end (the receiver).
class FirstPacketsProgram {
public:
    static constexpr std::uint32_t kWindow = 16;

    FirstPacketsProgram(std::uint32_t creation, std::uint16_t port, int receiver)
        : creation_(creation), port_(port), receiver_(receiver) {
        events_.reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
        int room = 1 << 20;
        ::setsockopt(events_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
        sockaddr_nl groups{};
        groups.nl_family = AF_NETLINK;
        groups.nl_groups = RTMGRP_IPV6_IFADDR;
        if (::bind(events_.get(), reinterpret_cast<sockaddr*>(&groups), sizeof groups) != 0) events_.reset();
        thread_ = std::thread([this] { run(); });
    }
    ~FirstPacketsProgram() { stop(); }
    // Sends no more; still reads what arrives.
    void stopSending() { sending_ = false; }
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool ready() const { return events_.get() >= 0; }
    // What the kernel took from the program, and how much of it and of this creation's burst
    // (see below) reached the device.
    std::uint32_t taken() const { return taken_; }
    std::uint32_t arrived() const { return arrived_; }
    std::uint32_t burstArrived() const { return burstArrived_; }
    // Once stopped: the interface the address appeared on, and the first few numbers of what
    // the kernel took from the program and the device never got.
    const std::string& interfaceName() const { return name_; }
    std::vector<std::uint32_t> missing() const {
        std::vector<std::uint32_t> numbers;
        for (std::uint32_t seq = 0; seq < taken_ && numbers.size() < 8; ++seq)
            if (!arrivedSeqs_.count(seq)) numbers.push_back(seq);
        return numbers;
    }

private:
    void run() {
        std::optional<IPv6Address> remote;
        while (!remote && !stopping_) {
            pollfd p{events_.get(), POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            alignas(nlmsghdr) std::uint8_t buffer[8192];
            ssize_t n = ::recv(events_.get(), buffer, sizeof buffer, 0);
            for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); n > 0 && NLMSG_OK(h, std::uint32_t(n)); h = NLMSG_NEXT(h, n)) {
                if (h->nlmsg_type != RTM_NEWADDR) continue;
                const auto* a = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
                int length = int(IFA_PAYLOAD(h));
                for (auto* r = IFA_RTA(a); RTA_OK(r, length); r = RTA_NEXT(r, length)) {
                    if (r->rta_type != IFA_ADDRESS || RTA_PAYLOAD(r) != 16) continue;
                    IPv6Address local;
                    std::memcpy(local.bytes.data(), RTA_DATA(r), 16);
                    char name[IF_NAMESIZE] = {};
                    if (!local.isUniqueLocalAddress() || !::if_indextoname(a->ifa_index, name)) continue;
                    name_ = name;
                    remote = local;
                    remote->bytes[15] = 1;
                }
            }
        }
        if (!remote) return;
        UniqueFd s(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in6 to = remote->copy_sockaddr_in6();
        to.sin6_port = htons(port_);
        while (!stopping_) {
            takeArrivals();
            if (!sending_ || taken_ - arrived_ >= kWindow) {
                pollfd p{receiver_, POLLIN, 0};
                ::poll(&p, 1, 20);
                continue;
            }
            const FirstPacket datagram{creation_, kFromProgram, taken_};
            if (::sendto(s.get(), &datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == sizeof datagram)
                ++taken_;
            else
                std::this_thread::sleep_for(100us);
        }
    }
    void takeArrivals() {
        FirstPacket d;
        while (::recv(receiver_, &d, sizeof d, MSG_DONTWAIT) == sizeof d) {
            if (d.creation != creation_) continue;
            if (d.source == kFromProgram && d.seq < taken_ && arrivedSeqs_.insert(d.seq).second) ++arrived_;
            if (d.source == kFromBurst && burstSeqs_.insert(d.seq).second) ++burstArrived_;
        }
    }

    const std::uint32_t creation_;
    const std::uint16_t port_;
    const int receiver_;
    UniqueFd events_;
    std::atomic<bool> sending_{true}, stopping_{false};
    std::atomic<std::uint32_t> taken_{0}, arrived_{0}, burstArrived_{0};
    std::set<std::uint32_t> arrivedSeqs_, burstSeqs_;
    std::string name_;
    std::thread thread_;
};

class TunnelFirstPacketsTest : public TunnelEndToEndTest {};

// What a local program sends from the moment a new tunnel's address appears is not lost: the
// interface's link comes up only once the tunnel reads it, so nothing waits in its short queue
// (32 packets) for a reader that has not come. The test sends a burst of many times that queue
// from the tunnel's own thread as it starts the transfer, the last moment before it reads: were
// the link up, most of the burst would be lost whatever the machine's load. The program sends
// from the moment the address appears until after the tunnel is established, at most a window
// smaller than the queue at once, so that a reader kept off the CPU loses none of it either.
// Everything the kernel took, burst and program, must reach the device.
TEST_P(TunnelFirstPacketsTest, WhatIsSentFromTheMomentTheAddressAppearsArrives) {
    constexpr int kCreations = 50;
    constexpr std::uint32_t kBurst = 2048;  // more than a packet channel's input frames and the queue
    constexpr std::uint32_t kTakenAfterEstablished = 64;
    constexpr std::uint16_t kPort = 7050;
    Defaults::tunnelUseFlowrin().setWrappedValue(GetParam().packetChannel);
    auto keys = makeHostKeys(GetParam().transport);
    auto port = openListener(keys);
    ASSERT_NE(port, 0);
    UniqueFd receiver(socketInNamespace(net_->ns().name(), AF_INET6, SOCK_DGRAM));
    ASSERT_GE(receiver.get(), 0);
    int buffer = 8 << 20;
    ::setsockopt(receiver.get(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(kPort);
    ASSERT_EQ(::bind(receiver.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);

    std::atomic<std::uint32_t> burstCreation{0}, burstTaken{0};
    std::atomic<int> bursts{0};
    // The endpoint logs this on its queue as it starts the transfer, right before its first read.
    LogCapture startOfTransfer([&](const LogEntry& e) {
        static constexpr std::string_view kStart = ": Starting packet transfer on ";
        const auto start = e.message.find(kStart);
        if (start == std::string::npos) return;
        ++bursts;
        // The interfaces of earlier creations may still be on their way out.
        const auto name = e.message.substr(start + kStart.size(), e.message.find(',', start) - start - kStart.size());
        auto peer = tunnelPeerAddress(name);
        UniqueFd s(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!peer || s.get() < 0) return;
        sockaddr_in6 to = peer->copy_sockaddr_in6();
        to.sin6_port = htons(kPort);
        for (std::uint32_t seq = 0; seq < kBurst; ++seq) {
            const FirstPacket datagram{burstCreation, kFromBurst, seq};
            if (::sendto(s.get(), &datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == sizeof datagram)
                ++burstTaken;
        }
    });

    int reachedTunnel = 0;
    std::size_t takenInAll = 0, takenFromBursts = 0, droppedInAll = 0;
    for (std::uint32_t creation = 0; creation < kCreations; ++creation) {
        if (creation > 0) {
            manager_->cancelTunnel("next creation");
            ASSERT_TRUE(reached("cancelled")) << creation;
            std::weak_ptr<Manager> old = std::exchange(manager_, nullptr);
            ASSERT_TRUE(test::waitUntil([&] { return old.expired(); }, 20s)) << creation;
            reports_ = std::make_shared<Reports>();
            port = requestListener(keys);
            ASSERT_NE(port, 0) << creation;
        }
        burstCreation = creation;
        burstTaken = 0;
        FirstPacketsProgram program(creation, kPort, receiver.get());
        ASSERT_TRUE(program.ready());
        startManager(port, keys);
        // Time-outs only guard against a hang: all that was taken arrives, or the test fails. A
        // kernel shared with busy neighbours can take tens of seconds to make an interface.
        ASSERT_TRUE(reached("tunnelEstablished", 120s)) << creation << testing::PrintToString(states());
        EXPECT_TRUE(test::waitUntil([&] { return program.taken() >= kTakenAfterEstablished; }, 30s))
            << "the program was refused after the tunnel was established, in creation " << creation;
        program.stopSending();
        const bool allArrived = test::waitUntil([&] {
            return program.arrived() == program.taken() && program.burstArrived() == burstTaken;
        }, 30s);
        program.stop();
        ASSERT_FALSE(program.interfaceName().empty()) << "no tunnel address appeared in creation " << creation;
        const std::string dropped =
            test::shOutput("ip -s link show dev " + program.interfaceName() + " | awk '/TX:/ {getline; print $4}'");
        const std::size_t droppedHere = dropped.empty() ? 0 : std::stoul(dropped);
        droppedInAll += droppedHere;
        takenInAll += program.taken();
        takenFromBursts += burstTaken;
        reachedTunnel += program.taken() > 0 ? 1 : 0;
        ASSERT_TRUE(allArrived) << "creation " << creation << ": " << program.taken() - program.arrived() << " of "
                                << program.taken() << " sent by the program (" << testing::PrintToString(program.missing())
                                << "...) and " << burstTaken - program.burstArrived() << " of the " << burstTaken
                                << " of the burst the kernel took did not arrive; the interface dropped " << droppedHere
                                << ", the device's namespace counts\n"
                                << test::shOutput(net_->ns().prefix() +
                                                  "awk '$2 != 0 && $1 ~ /(Errors|Discards|NoRoutes)$/' /proc/net/snmp6");
    }
    std::fprintf(stderr, "%s: %zu datagrams taken from the program, %zu from bursts before the first read, all arrived; tx_dropped %zu\n",
                 caseName({GetParam(), 0}).c_str(), takenInAll, takenFromBursts, droppedInAll);
    EXPECT_EQ(bursts, kCreations) << "transfers started";
    EXPECT_EQ(reachedTunnel, kCreations) << "creations in which the program reached the tunnel";
}

INSTANTIATE_TEST_SUITE_P(Transports, TunnelFirstPacketsTest,
                         testing::Values(TunnelCase{TransportProtocolType::tcp}, TunnelCase{TransportProtocolType::quic},
                                         TunnelCase{TransportProtocolType::udp}, TunnelCase{TransportProtocolType::tcp, true},
                                         TunnelCase{TransportProtocolType::quic, true},
                                         TunnelCase{TransportProtocolType::udp, true}),
                         caseName);

// Pings of the test's own through the tunnel: a UDP datagram from here to the device's tunnel
// address every 200 ms (unless told), sent back by a responder in the device's namespace; when each left and
// when its answer came are kept.
class TunnelEcho {
public:
    static constexpr std::uint16_t kPort = 7060;
    static constexpr auto kInterval = 200ms;
    using Clock = std::chrono::steady_clock;

    TunnelEcho(const IPv6Address& device, const std::string& deviceNamespace, std::chrono::milliseconds interval = kInterval)
        : interval_(interval) {
        responder_.reset(socketInNamespace(deviceNamespace, AF_INET6, SOCK_DGRAM));
        prober_.reset(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        any.sin6_port = htons(kPort);
        if (responder_.get() < 0 || prober_.get() < 0 || ::bind(responder_.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
            return;
        to_ = device.copy_sockaddr_in6();
        to_.sin6_port = htons(kPort);
        thread_ = std::thread([this] { run(); });
    }
    ~TunnelEcho() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool ok() const { return thread_.joinable(); }
    // How long after t the first answer to a ping sent at t or later came; none yet.
    std::optional<std::chrono::milliseconds> firstAnswerAfter(Clock::time_point t) {
        std::lock_guard<std::mutex> g(lock_);
        std::optional<Clock::time_point> first;
        for (const auto& [seq, sent] : sent_)
            if (auto a = answered_.find(seq); sent >= t && a != answered_.end() && (!first || a->second < *first)) first = a->second;
        if (!first) return std::nullopt;
        return std::chrono::duration_cast<std::chrono::milliseconds>(*first - t);
    }

private:
    void run() {
        std::uint64_t seq = 0;
        auto next = Clock::now();
        while (!stop_) {
            if (Clock::now() >= next) {
                std::lock_guard<std::mutex> g(lock_);
                sent_[seq] = Clock::now();
                ::sendto(prober_.get(), &seq, sizeof seq, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
                ++seq;
                next = std::max(next + interval_, Clock::now());
            }
            pollfd p[2] = {{responder_.get(), POLLIN, 0}, {prober_.get(), POLLIN, 0}};
            ::poll(p, 2, int(std::min<std::chrono::milliseconds>(interval_, 20ms).count()));
            std::uint64_t got;
            sockaddr_in6 from{};
            socklen_t length = sizeof from;
            while (::recvfrom(responder_.get(), &got, sizeof got, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length) == sizeof got) {
                ::sendto(responder_.get(), &got, sizeof got, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&from), length);
                length = sizeof from;
            }
            while (::recv(prober_.get(), &got, sizeof got, MSG_DONTWAIT) == sizeof got) {
                std::lock_guard<std::mutex> g(lock_);
                answered_.emplace(got, Clock::now());
            }
        }
    }

    const std::chrono::milliseconds interval_;
    UniqueFd responder_, prober_;
    sockaddr_in6 to_{};
    std::mutex lock_;
    std::map<std::uint64_t, Clock::time_point> sent_, answered_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class TunnelFailureTest : public TunnelEndToEndTest {};

// Each way a tunnel can fail ends the manager in cancelled and leaves nothing behind: a
// pre-shared key the device does not share, a device key other than the one it delivered.
TEST_P(TunnelFailureTest, WrongKeyEndsInOneCancellation) {
    auto port = openListener(makeHostKeys(GetParam().transport));
    ASSERT_NE(port, 0);
    auto other = makeHostKeys(GetParam().transport);
    if (GetParam().transport == TransportProtocolType::tcp) startManager(port, other);
    else startManager(port, makeHostKeys(GetParam().transport), other.offered);
    ASSERT_TRUE(reached("cancelled"));
    // Anyone can fail a QUIC handshake: the device's listener waits on for the host.
    EXPECT_TRUE(device_->waitFor(GetParam().transport == TransportProtocolType::tcp ? "TUNNEL #2 ended" : "TUNNEL #2 refused", 20s));
    EXPECT_EQ(states(), (std::vector<std::string>{"connectionInProgress", "cancelled"}));
    expectNothingLeft();
}

// A link that goes down or a peer killed without a word ends a busy tunnel: the link's going down
// as a path no longer viable, the killed peer's with the reason its connection gave, logged, however
// much was queued to it. Each notices within about 12 s on a quiet machine (the time is printed);
// the bound only stops a tunnel that never ends, since an idle timeout stretches with the round
// trips a loaded machine measures.
TEST_P(TunnelFailureTest, LinkDownOrPeerKilledEndsTheTunnel) {
    constexpr auto kHangGuard = 60s;
    for (int round = 0; round < 2; ++round) {
        if (round == 1) {
            TearDown();
            reports_ = std::make_shared<Reports>();
            SetUp();
        }
        LogCapture log;
        auto keys = makeHostKeys(GetParam().transport);
        auto port = openListener(keys);
        ASSERT_NE(port, 0);
        startManager(port, keys);
        ASSERT_TRUE(reached("tunnelEstablished")) << round;
        // Pings every millisecond: more than the tunnel can send once nothing acknowledges it.
        auto busy = std::make_unique<TunnelEcho>(*manager_->tunnelDeviceAddress(), net_->ns().name(), 1ms);
        ASSERT_TRUE(busy->ok());
        ASSERT_TRUE(test::waitUntil([&] { return busy->firstAnswerAfter({}).has_value(); }, 30s)) << "the tunnel never carried";
        const auto ended = std::chrono::steady_clock::now();
        // Killed, the peer tells nothing: its host answers the next datagram with an ICMP error,
        // which the tunnel's sockets never hear.
        if (round == 0) {
            ASSERT_TRUE(test::sh("ip link set " + net_->link(0).local() + " down"));
        } else {
            device_->stop(SIGKILL);
        }
        ASSERT_TRUE(reached("cancelled", kHangGuard)) << round << testing::PrintToString(states());
        const auto noticed = std::chrono::steady_clock::now() - ended;
        const auto reason = firstEndReason();
        std::fprintf(stderr, "%s noticed in %lld ms: %s\n", round == 0 ? "a link gone down was" : "a killed peer was",
                     (long long)std::chrono::duration_cast<std::chrono::milliseconds>(noticed).count(),
                     reason ? reason->description().c_str() : "no reason");
        if (round == 0) {
            EXPECT_TRUE(log.contains(": Cancelling tunnel connection as it is no longer viable")) << "the link's going down went unheard";
        }
        // A peer that is gone fails the connection: the tunnel ends with that error, which the
        // log tells, and not with the cancellation of what was still queued.
        if (round == 1) {
            ASSERT_TRUE(reason) << "the tunnel ended without its connection's error";
            EXPECT_NE(netStreamEndOf(*reason), NetStreamEnd::cancelled) << reason->description();
            if (GetParam().transport != TransportProtocolType::tcp) {
                EXPECT_TRUE(log.contains("Group tunnel connection failed, error: " + reason->description()))
                    << "not the QUIC connection's own error";
            }
            const auto entries = log.entries();
            EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const LogEntry& e) {
                return e.message.find(manager_->id() + ": ") != std::string::npos && e.message.find(reason->description()) != std::string::npos;
            })) << "the reason was never logged: " << reason->description();
        }
        busy.reset();
        manager_.reset();
        channel_.reset();
        expectNothingLeft();
    }
}

// One end's view of a connected UDP socket: its own address and port, then its peer's.
struct UdpFlow {
    int family = AF_INET;
    std::array<std::uint8_t, 16> localAddress{}, peerAddress{};
    std::uint16_t localPort = 0, peerPort = 0;
    UdpFlow reversed() const { return {family, peerAddress, localAddress, peerPort, localPort}; }
};

// The UDP sockets here that talk to the device, each with the device's end as ss shows them
// ("10.71.0.1:5000", "[fe80::a:1]%tds1:5000"): a connected one with its peer, one that is not
// (bound to the host's own address on the device's link) with the device's port of its kind. The
// QUIC socket (ports' first) takes a larger receive buffer than the DTLS one beside it.
std::vector<UdpFlow> udpFlowsTo(int family, const std::string& own, const std::string& peer, const std::vector<std::uint16_t>& ports) {
    auto parse = [family](std::string s, std::array<std::uint8_t, 16>& a, std::uint16_t& port) {
        auto colon = s.rfind(':');
        if (colon == std::string::npos || s.substr(colon + 1) == "*") return false;
        port = std::uint16_t(std::stoi(s.substr(colon + 1)));
        s.resize(colon);
        if (!s.empty() && s.front() == '[') s = s.substr(1, s.find(']') - 1);
        if (auto scope = s.find('%'); scope != std::string::npos) s.resize(scope);
        return ::inet_pton(family, s.c_str(), a.data()) == 1;
    };
    std::array<std::uint8_t, 16> wanted{}, ownAddress{};
    if (::inet_pton(family, peer.c_str(), wanted.data()) != 1 || ::inet_pton(family, own.c_str(), ownAddress.data()) != 1) return {};
    std::vector<UdpFlow> flows;
    std::vector<std::pair<long, UdpFlow>> unconnected;
    std::istringstream lines(test::shOutput(std::string("ss -u -a -n -m -H ") + (family == AF_INET ? "-4" : "-6")));
    std::string line, memory;
    while (std::getline(lines, line) && std::getline(lines, memory)) {
        std::istringstream fields(line);
        std::string state, recvQ, sendQ, local, remote;
        fields >> state >> recvQ >> sendQ >> local >> remote;
        UdpFlow f{family};
        if (!parse(local, f.localAddress, f.localPort)) continue;
        if (parse(remote, f.peerAddress, f.peerPort)) {
            if (f.peerAddress == wanted) flows.push_back(f);
            continue;
        }
        if (f.localAddress != ownAddress) continue;
        f.peerAddress = wanted;
        const auto rb = memory.find(",rb");
        unconnected.emplace_back(rb == std::string::npos ? 0 : std::atol(memory.c_str() + rb + 3), f);
    }
    std::sort(unconnected.begin(), unconnected.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = 0; i < unconnected.size() && i < ports.size(); ++i) {
        unconnected[i].second.peerPort = ports[i];
        flows.push_back(unconnected[i].second);
    }
    return flows;
}

std::uint32_t checksumSum(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
    for (std::size_t i = 0; i < n; i += 2) sum += (std::uint32_t(p[i]) << 8) | (i + 1 < n ? p[i + 1] : 0);
    return sum;
}

std::uint16_t foldChecksum(std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return std::uint16_t(~sum);
}

void putChecksum(Bytes& message, std::size_t at, std::uint16_t sum) {
    message[at] = std::uint8_t(sum >> 8), message[at + 1] = std::uint8_t(sum);
}

// A packet from one address to another as the wire carries it; a header-including raw socket
// sends it as it stands. For ICMPv6 the checksum over the pseudo-header is filled in.
Bytes ipPacket(int family, const std::uint8_t* from, const std::uint8_t* to, std::uint8_t protocol, Bytes payload) {
    if (family == AF_INET) {
        Bytes p(20, 0);
        p[0] = 0x45, p[8] = 64, p[9] = protocol;
        p[2] = std::uint8_t((20 + payload.size()) >> 8), p[3] = std::uint8_t(20 + payload.size());
        std::memcpy(&p[12], from, 4);
        std::memcpy(&p[16], to, 4);
        putChecksum(p, 10, foldChecksum(checksumSum(p.data(), 20)));
        p.insert(p.end(), payload.begin(), payload.end());
        return p;
    }
    if (protocol == IPPROTO_ICMPV6) {
        std::uint32_t sum = checksumSum(from, 16, checksumSum(to, 16));
        sum += std::uint32_t(payload.size()) + IPPROTO_ICMPV6;
        putChecksum(payload, 2, foldChecksum(checksumSum(payload.data(), payload.size(), sum)));
    }
    Bytes p(40, 0);
    p[0] = 0x60, p[6] = protocol, p[7] = 64;
    p[4] = std::uint8_t(payload.size() >> 8), p[5] = std::uint8_t(payload.size());
    std::memcpy(&p[8], from, 16);
    std::memcpy(&p[24], to, 16);
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

Bytes udpDatagram(const UdpFlow& f, const Bytes& data) {
    Bytes u{std::uint8_t(f.localPort >> 8), std::uint8_t(f.localPort), std::uint8_t(f.peerPort >> 8), std::uint8_t(f.peerPort),
            std::uint8_t((8 + data.size()) >> 8), std::uint8_t(8 + data.size()), 0, 0};
    u.insert(u.end(), data.begin(), data.end());
    return ipPacket(f.family, f.localAddress.data(), f.peerAddress.data(), IPPROTO_UDP, u);
}

// One ICMP error: its type, code and the four bytes after the checksum (an MTU, a pointer).
struct IcmpError {
    std::uint8_t type, code;
    std::array<std::uint8_t, 4> rest{};
    bool pathMtu = false;
};

// The error as the flow's peer's side of the link would send it about a datagram the flow's
// own end sent: quoting that datagram, or (aboutEcho) an echo reply, which the kernel takes a
// path MTU from whatever socket is open.
Bytes icmpError(const UdpFlow& f, const IcmpError& e, bool aboutEcho = false) {
    const bool v4 = f.family == AF_INET;
    Bytes quoted;
    if (aboutEcho) {
        Bytes echo{std::uint8_t(v4 ? 0 : 129), 0, 0, 0, 0, 1, 0, 1};
        quoted = ipPacket(f.family, f.localAddress.data(), f.peerAddress.data(), std::uint8_t(v4 ? int(IPPROTO_ICMP) : int(IPPROTO_ICMPV6)), echo);
    } else {
        quoted = udpDatagram(f, Bytes(8, 0));
    }
    quoted.resize(v4 ? 28 : 48);
    Bytes icmp{e.type, e.code, 0, 0, e.rest[0], e.rest[1], e.rest[2], e.rest[3]};
    icmp.insert(icmp.end(), quoted.begin(), quoted.end());
    if (v4) putChecksum(icmp, 2, foldChecksum(checksumSum(icmp.data(), icmp.size())));
    return ipPacket(f.family, f.peerAddress.data(), f.localAddress.data(), std::uint8_t(v4 ? int(IPPROTO_ICMP) : int(IPPROTO_ICMPV6)), icmp);
}

// Every ICMP error a host might get about a UDP datagram, each unreachable code among them;
// the path-MTU ones claim the least each family allows.
std::vector<IcmpError> icmpErrors(int family) {
    std::vector<IcmpError> errors;
    if (family == AF_INET) {
        for (std::uint8_t code = 0; code <= 15; ++code) errors.push_back({3, code});
        errors[4] = {3, 4, {0, 0, 552 >> 8, 552 & 0xFF}, true};
        errors.push_back({4, 0});
        for (std::uint8_t code : {0, 1}) errors.push_back({11, code});
        for (std::uint8_t code : {0, 1, 2}) errors.push_back({12, code});
    } else {
        for (std::uint8_t code = 0; code <= 7; ++code) errors.push_back({1, code});
        errors.push_back({2, 0, {0, 0, 1280 >> 8, 1280 & 0xFF}, true});
        for (std::uint8_t code : {0, 1}) errors.push_back({3, code});
        for (std::uint8_t code : {0, 1, 2}) errors.push_back({4, code, {0, 0, 0, 40}});
    }
    return errors;
}

// A DTLS application-data record of epoch 1 too short to hold a nonce and a tag.
const Bytes kShortRecord{23, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0x0f, 0xff, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8};

// Sends packets as they stand, from a namespace's side of the link.
class RawSender {
public:
    RawSender(int family, int fd, unsigned interfaceIndex) : family_(family), fd_(fd), interface_(interfaceIndex) {}
    ~RawSender() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawSender(const RawSender&) = delete;
    RawSender& operator=(const RawSender&) = delete;
    bool ok() const { return fd_ >= 0; }
    void send(const Bytes& packet) const { EXPECT_TRUE(trySend(packet)) << std::strerror(errno); }
    bool trySend(const Bytes& packet) const {
        socklen_t length;
        const sockaddr_storage to = destination(packet, length);
        return ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), length) == ssize_t(packet.size());
    }
    // Packets to one destination, taken in turn from the list, in as few calls as the kernel
    // allows; how many it took.
    std::size_t sendMany(const std::vector<Bytes>& packets, std::size_t count, std::size_t& next) const {
        constexpr std::size_t kPerCall = 256;
        socklen_t length;
        const sockaddr_storage to = destination(packets.front(), length);
        std::size_t taken = 0;
        while (taken < count) {
            std::array<mmsghdr, kPerCall> messages{};
            std::array<iovec, kPerCall> vectors{};
            const std::size_t n = std::min(kPerCall, count - taken);
            for (std::size_t i = 0; i < n; ++i) {
                const Bytes& p = packets[(next + i) % packets.size()];
                vectors[i] = {const_cast<std::uint8_t*>(p.data()), p.size()};
                messages[i].msg_hdr.msg_iov = &vectors[i];
                messages[i].msg_hdr.msg_iovlen = 1;
                messages[i].msg_hdr.msg_name = const_cast<sockaddr_storage*>(&to);
                messages[i].msg_hdr.msg_namelen = length;
            }
            const int sent = ::sendmmsg(fd_, messages.data(), unsigned(n), 0);
            if (sent <= 0) break;
            taken += std::size_t(sent);
            next += std::size_t(sent);
        }
        return taken;
    }

private:
    sockaddr_storage destination(const Bytes& packet, socklen_t& length) const {
        sockaddr_storage to{};
        if (family_ == AF_INET) {
            auto& a = reinterpret_cast<sockaddr_in&>(to);
            a.sin_family = AF_INET;
            std::memcpy(&a.sin_addr, &packet[16], 4);
            length = sizeof a;
        } else {
            auto& a = reinterpret_cast<sockaddr_in6&>(to);
            a.sin6_family = AF_INET6;
            std::memcpy(&a.sin6_addr, &packet[24], 16);
            a.sin6_scope_id = interface_;
            length = sizeof a;
        }
        return to;
    }

    int family_, fd_;
    unsigned interface_;
};

class TunnelSpoofingTest : public TunnelEndToEndTest {
protected:
    int family() const { return GetParam().ipv6 ? AF_INET6 : AF_INET; }
    // The device's address as a flow's peer shows it.
    std::string peerText() const { return GetParam().ipv6 ? "fe80::b:1" : test::PeerNetwork::peerIPv4(1); }
    // Brings up the first tunnel, to the device's address of the case's family; its MTU, 0 when
    // it failed.
    int bringUp(const HostKeys& keys) {
        auto port = openListener(keys);
        if (port == 0) return 0;
        quicPort_ = port;
        if (GetParam().ipv6) peerHost_ = test::PeerNetwork::peerLinkLocal(1, net_->link(0).local());
        startManager(port, keys);
        if (!reached("tunnelEstablished")) {
            ADD_FAILURE() << testing::PrintToString(states());
            return 0;
        }
        return device_->waitFor("TUNNEL #2 established ") ? tunnelMtu() : 0;
    }
    // The tunnel's UDP sockets here, the QUIC one and the DTLS one beside it, each with the
    // device's end.
    std::vector<UdpFlow> tunnelFlows() {
        std::vector<std::uint16_t> ports{quicPort_};
        if (udpPort_) ports.push_back(udpPort_);
        auto flows = udpFlowsTo(family(), GetParam().ipv6 ? "fe80::a:1" : "10.71.0.1", peerText(), ports);
        EXPECT_EQ(flows.size(), GetParam().transport == TransportProtocolType::udp ? 2u : 1u) << test::shOutput("ss -u -n -a");
        return flows;
    }
    // To the host from the device's side of the link; to the device from the host's.
    bool openRawSenders() {
        const unsigned hostIndex = ::if_nametoindex(net_->link(0).local().c_str());
        const unsigned deviceIndex =
            unsigned(std::stoul("0" + test::shOutput(net_->ns().prefix() + "cat /sys/class/net/" + net_->link(0).peer() + "/ifindex")));
        toHost_ = std::make_unique<RawSender>(family(), socketInNamespace(net_->ns().name(), family(), SOCK_RAW, IPPROTO_RAW), deviceIndex);
        toDevice_ = std::make_unique<RawSender>(family(), ::socket(family(), SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW), hostIndex);
        return toHost_->ok() && toDevice_->ok();
    }
    // Brings up one more tunnel over the channel already open; its MTU, 0 when it failed.
    int bringUpAgain(const HostKeys& keys) {
        manager_->cancelTunnel("next bring-up");
        if (!reached("cancelled")) return 0;
        std::weak_ptr<Manager> old = std::exchange(manager_, nullptr);
        if (!test::waitUntil([&] { return old.expired(); }, 20s)) return 0;
        reports_ = std::make_shared<Reports>();
        auto listener = channel_->requestTunnelBringup(keys.offered, GetParam().transport);
        if (!listener.ok()) return 0;
        deviceKey_ = listener.value().devicePublicKey;
        udpPort_ = listener.value().udpPort.value_or(0);
        udpPSK_ = listener.value().udpPSK.value_or(Bytes());
        quicPort_ = listener.value().port;
        startManager(listener.value().port, keys);
        // The device numbers its tunnels by channel: this is the channel's next one.
        if (!reached("tunnelEstablished") || !device_->waitFor("TUNNEL #2 established ")) return 0;
        return tunnelMtu();
    }
    int tunnelMtu() {
        auto state = manager_->state();
        std::string link = test::shOutput("ip link show dev " +
                                          state.as<Manager::State::tunnelEstablished>()->endpoint->localTunnelInterface()->interfaceName());
        auto at = link.find(" mtu ");
        return at == std::string::npos ? 0 : std::stoi(link.substr(at + 5));
    }
    // Pings of the tunnel's full size, each way.
    bool fullSizePingsFlow(int mtu) {
        const std::string size = " -s " + std::to_string(mtu - 48) + " ";
        IPv6Address remote = *manager_->tunnelDeviceAddress(), local = queueLocalAddress();
        return test::sh("ping -6 -c 3 -i 0.2 -W 10 -M do" + size + remote.text() + " > /dev/null") &&
               net_->ns().exec("ping -6 -c 3 -i 0.2 -W 10 -M do" + size + local.text() + " > /dev/null");
    }

    std::unique_ptr<RawSender> toHost_, toDevice_;
    std::uint16_t quicPort_ = 0;
};

// Anyone on the link can send what a datagram tunnel's peer might: any ICMP error quoting the
// tunnel's addresses and ports (the path-MTU ones claiming the least path there is), and a DTLS
// record too short to authenticate. Both ends take them, and the tunnel stays up with packets
// of its full size flowing; a later bring-up gets the same MTU though the kernel took the
// claimed path MTU.
TEST_P(TunnelSpoofingTest, SpoofedIcmpErrorsAndShortRecordsLeaveTunnelsAndBringUpsAsTheyWere) {
    auto keys = makeHostKeys(GetParam().transport);
    const int mtu = bringUp(keys);
    ASSERT_NE(mtu, 0);
    ASSERT_TRUE(fullSizePingsFlow(mtu));

    const auto flows = tunnelFlows();
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(openRawSenders());
    const RawSender &toHost = *toHost_, &toDevice = *toDevice_;
    for (const auto& error : icmpErrors(family())) {
        for (const auto& f : flows) {
            toHost.send(icmpError(f, error));
            toDevice.send(icmpError(f.reversed(), error));
            if (error.pathMtu) {
                toHost.send(icmpError(f, error, true));
                toDevice.send(icmpError(f.reversed(), error, true));
            }
        }
        // Each error is its own report: the socket keeps only the last.
        std::this_thread::sleep_for(10ms);
    }
    for (const auto& f : flows) {
        toHost.send(udpDatagram(f.reversed(), kShortRecord));
        toDevice.send(udpDatagram(f, kShortRecord));
    }
    // The kernel took the claimed path MTU on both sides.
    const std::string route = test::shOutput(GetParam().ipv6 ? "ip -6 route get fe80::b:1 dev " + net_->link(0).local()
                                                             : "ip route get " + peerText());
    EXPECT_NE(route.find(GetParam().ipv6 ? "mtu 1280" : "mtu 552"), std::string::npos) << route;

    EXPECT_TRUE(fullSizePingsFlow(mtu));
    auto s = states();
    EXPECT_EQ(std::count(s.begin(), s.end(), "cancelled"), 0) << testing::PrintToString(s);
    EXPECT_FALSE(device_->waitFor("TUNNEL #2 ended", 100ms));

    ASSERT_EQ(bringUpAgain(keys), mtu);
    EXPECT_TRUE(fullSizePingsFlow(mtu));
    manager_->cancelTunnel("test done");
    ASSERT_TRUE(reached("cancelled"));
}

// Bursts of spoofed port-unreachables quoting an idle tunnel's exact addresses and ports, at
// both ends at once and from two senders each (a connected socket would find a report pending at
// nearly every send while a burst lasts). The tunnel stays up through all of them and carries
// packets of its full size afterwards.
TEST_P(TunnelSpoofingTest, BurstsOfSpoofedUnreachablesLeaveAnIdleTunnelUp) {
    constexpr int kBursts = 6, kBurstLength = 1000, kSendersPerEnd = 2;
    auto keys = makeHostKeys(GetParam().transport);
    const int mtu = bringUp(keys);
    ASSERT_NE(mtu, 0);

    const auto flows = tunnelFlows();
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(openRawSenders());
    const IcmpError portUnreachable = family() == AF_INET ? IcmpError{3, 3} : IcmpError{1, 4};
    std::vector<Bytes> aboutHost, aboutDevice;
    for (const auto& f : flows) {
        aboutHost.push_back(icmpError(f, portUnreachable));
        aboutDevice.push_back(icmpError(f.reversed(), portUnreachable));
    }
    // A report the link's queue has no room for waits for it: each burst is whole, however
    // slowly a loaded machine drains the queue. The bound only guards against a hang.
    std::atomic<std::size_t> neverTaken{0};
    for (int burst = 0; burst < kBursts; ++burst) {
        std::vector<std::thread> senders;
        for (int t = 0; t < kSendersPerEnd; ++t)
            for (const RawSender* end : {toHost_.get(), toDevice_.get()})
                senders.emplace_back([&, end, packets = end == toHost_.get() ? &aboutHost : &aboutDevice] {
                    for (int i = 0; i < kBurstLength / kSendersPerEnd; ++i)
                        for (const auto& p : *packets) {
                            bool taken;
                            for (int tries = 0; !(taken = end->trySend(p)) && errno == ENOBUFS && tries < 100000; ++tries)
                                std::this_thread::sleep_for(100us);
                            neverTaken += !taken;
                        }
                });
        for (auto& t : senders) t.join();
        // Longer than a probe of the path lasts: each burst meets a path that nothing questions.
        std::this_thread::sleep_for(1500ms);
        auto s = states();
        ASSERT_EQ(std::count(s.begin(), s.end(), "cancelled"), 0) << "after burst " << burst << ": " << testing::PrintToString(s)
                                                                 << (firstEndReason() ? firstEndReason()->description() : "");
    }
    EXPECT_EQ(neverTaken, 0u);
    EXPECT_FALSE(device_->waitFor("TUNNEL #2 ended", 100ms));
    EXPECT_TRUE(fullSizePingsFlow(mtu));
    manager_->cancelTunnel("test done");
    ASSERT_TRUE(reached("cancelled"));
}

class TunnelFloodTest : public TunnelSpoofingTest {};

// Twenty seconds of spoofed port-unreachables quoting a busy tunnel's exact addresses and ports,
// from the device's side of the link to each of the host's tunnel sockets in turn, at the case's
// rate: streams both ways through the tunnel go on all the while, every byte arrives and the
// tunnel stays up. The flood comes from one thread in batches; where a loaded machine cannot keep
// its rate, what it sent is told and the verdict stands on the streams.
TEST_P(TunnelFloodTest, SpoofedUnreachablesAtABusyTunnelLeaveItsStreamsWhole) {
    constexpr auto kFlood = 20s, kBefore = 2s;
    const auto perSecond = std::uint64_t(GetParam().floodKpps) * 1000;
    auto keys = makeHostKeys(GetParam().transport);
    ASSERT_NE(bringUp(keys), 0);
    const auto flows = tunnelFlows();
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(openRawSenders());
    const IcmpError portUnreachable = family() == AF_INET ? IcmpError{3, 3} : IcmpError{1, 4};
    std::vector<Bytes> reports;
    for (const auto& f : flows) reports.push_back(icmpError(f, portUnreachable));

    using Way = TunnelStreams::Way;
    TunnelStreams streams(queueLocalAddress(), net_->ns().name(), UINT64_MAX, 20s);
    ASSERT_TRUE(streams.ok());
    const auto both = [&] { return streams.arrived(Way::fromDevice) + streams.arrived(Way::toDevice); };
    std::this_thread::sleep_for(kBefore);
    const std::uint64_t before = both();

    std::atomic<bool> stop{false};
    std::uint64_t flooded = 0;
    const auto began = std::chrono::steady_clock::now();
    std::thread flood([&] {
        // What is due goes a millisecond's worth at a time, so that a sender that fell behind
        // still stops on time.
        const std::size_t perTick = std::size_t(perSecond / 1000);
        std::size_t next = 0;
        for (auto t = began; t - began < kFlood && !stop; t = std::chrono::steady_clock::now()) {
            const auto due = std::uint64_t(double(perSecond) * std::chrono::duration<double>(t - began).count());
            if (due > flooded) flooded += toHost_->sendMany(reports, std::min<std::size_t>(due - flooded, 4 * perTick), next);
            else std::this_thread::sleep_for(1ms);
        }
    });
    while (std::chrono::steady_clock::now() - began < kFlood) {
        auto s = states();
        if (std::count(s.begin(), s.end(), "cancelled")) break;
        std::this_thread::sleep_for(100ms);
    }
    stop = true;
    flood.join();
    const auto lasted = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const std::uint64_t during = both();
    auto s = states();
    EXPECT_EQ(std::count(s.begin(), s.end(), "cancelled"), 0)
        << testing::PrintToString(s) << ": " << (firstEndReason() ? firstEndReason()->description() : "");
    streams.finish();
    std::fprintf(stderr, "%.0f reports a second for %.1f s; through the tunnel, both ways: %.0f Mbit/s before, %.0f Mbit/s during\n",
                 double(flooded) / lasted, lasted, double(before) * 8 / 1e6 / std::chrono::duration<double>(kBefore).count(),
                 double(during - before) * 8 / 1e6 / lasted);
    EXPECT_TRUE(streams.whole()) << streams.sent(Way::fromDevice) << " and " << streams.sent(Way::toDevice) << " sent";
    EXPECT_FALSE(device_->waitFor("TUNNEL #2 ended", 100ms));
    manager_->cancelTunnel("test done");
    ASSERT_TRUE(reached("cancelled"));
}

// A UDP datagram whose checksum is right, which IPv6 requires.
Bytes checkedUdpDatagram(const UdpFlow& f, const Bytes& data) {
    Bytes packet = udpDatagram(f, data);
    const std::size_t header = f.family == AF_INET ? 20 : 40, addressLength = f.family == AF_INET ? 4 : 16;
    std::uint32_t sum = checksumSum(f.localAddress.data(), addressLength, checksumSum(f.peerAddress.data(), addressLength));
    sum += IPPROTO_UDP + std::uint32_t(packet.size() - header);
    const std::uint16_t checksum = foldChecksum(checksumSum(packet.data() + header, packet.size() - header, sum));
    putChecksum(packet, header + 6, checksum ? checksum : 0xffff);
    return packet;
}

class TunnelListenerStrangersTest : public TunnelSpoofingTest {};

// Stops a thread of the test's and joins it, on every way out of the test.
struct StopAndJoin {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~StopAndJoin() {
        stop = true;
        thread.join();
    }
};

// Anyone on the link may reach a listener's ports before the host does: with a datagram that
// opens no handshake, from another address; with a flood of them from 150 sources; and with a
// QUIC Initial of its own that it then never answers. None of them takes the listener: the
// host's tunnel comes up and carries packets of its full size.
TEST_P(TunnelListenerStrangersTest, DatagramsOfOthersBeforeTheHostLeaveTheListenerToIt) {
    constexpr int kSources = 150;
    auto keys = makeHostKeys(GetParam().transport);
    const auto port = openListener(keys);
    ASSERT_NE(port, 0);
    if (GetParam().ipv6) peerHost_ = test::PeerNetwork::peerLinkLocal(1, net_->link(0).local());
    ASSERT_TRUE(openRawSenders());
    std::vector<std::uint16_t> ports{port};
    if (udpPort_) ports.push_back(udpPort_);
    UdpFlow stranger{family()};
    ASSERT_EQ(::inet_pton(family(), peerText().c_str(), stranger.peerAddress.data()), 1);
    ASSERT_EQ(::inet_pton(family(), GetParam().ipv6 ? "fe80::c:0" : "10.71.0.100", stranger.localAddress.data()), 1);
    for (int source = 0; source <= kSources; ++source) {
        // The first alone, a moment before the rest.
        if (source == 1) std::this_thread::sleep_for(100ms);
        stranger.localAddress[GetParam().ipv6 ? 15 : 3] = std::uint8_t(100 + source % 100);
        stranger.localPort = std::uint16_t(40000 + source);
        for (auto to : ports) {
            stranger.peerPort = to;
            toDevice_->send(checkedUdpDatagram(stranger, randomBytes(1200)));
        }
    }

    const Bytes initial = test::capturedQuicInitial();
    ASSERT_GE(initial.size(), 1200u);
    auto remote = NetEndpoint(NetHostPort{NetHost::fromText(peerHost_), port}).socketAddress();
    ASSERT_TRUE(remote);
    UniqueFd silent(::socket(remote->ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Sent again as a client would: behind the burst, a slow listener's full socket may drop it.
    bool refused = false;
    for (int attempt = 0; attempt < 30 && !refused; ++attempt) {
        ASSERT_EQ(::sendto(silent.get(), initial.data(), initial.size(), 0, reinterpret_cast<const sockaddr*>(&*remote),
                           socketAddressLength(*remote)),
                  ssize_t(initial.size()));
        refused = device_->waitFor("TUNNEL #2 refused 1 handshakes", 2s).has_value();
    }
    ASSERT_TRUE(refused);

    startManager(port, keys);
    ASSERT_TRUE(reached("tunnelEstablished", 60s)) << testing::PrintToString(states());
    ASSERT_TRUE(device_->waitFor("TUNNEL #2 established "));
    EXPECT_TRUE(fullSizePingsFlow(tunnelMtu()));
    manager_->cancelTunnel("test done");
    ASSERT_TRUE(reached("cancelled"));
}

// Strangers on the link, each at an address of its own, replay a client's first datagrams to
// the listener's ports over and over, each 20 times a second, in turn: each may hold a handshake
// that never completes, but none holds the ports. The host, arriving while they hold theirs,
// gets in at its first attempt. (Its turn comes after each address's: with many more addresses
// a loaded machine that starts candidates slowly can take the host's handshake time.)
TEST_P(TunnelListenerStrangersTest, StrangersInTurnFromSeveralAddressesLeaveTheHostItsFirstAttempt) {
    constexpr int kStrangers = 8;
    constexpr auto kEach = 50ms;
    auto keys = makeHostKeys(GetParam().transport);
    const auto port = openListener(keys);
    ASSERT_NE(port, 0);
    const std::string& link = net_->link(0).local();
    if (GetParam().ipv6) peerHost_ = test::PeerNetwork::peerLinkLocal(1, link);
    const Bytes initial = test::capturedQuicInitial(), hello = udpPort_ ? test::capturedDtlsClientHello() : Bytes();
    ASSERT_GE(initial.size(), 1200u);
    ASSERT_TRUE(!udpPort_ || !hello.empty());
    std::vector<sockaddr_storage> targets;
    for (auto to : {port, udpPort_})
        if (auto address = to ? NetEndpoint(NetHostPort{NetHost::fromText(peerHost_), to}).socketAddress() : std::nullopt)
            targets.push_back(*address);

    std::vector<UniqueFd> strangers;
    for (int i = 0; i < kStrangers; ++i) {
        const std::string address = GetParam().ipv6 ? "fe80::c:" + std::to_string(100 + i) : "10.71.0." + std::to_string(100 + i);
        // Never the host's own source: a secondary IPv4 address, a deprecated IPv6 one.
        ASSERT_TRUE(test::sh("ip addr add " + address + (GetParam().ipv6 ? "/64 nodad preferred_lft 0" : "/24") + " dev " + link));
        // An address takes datagrams once the kernel's deferred work has made its local route.
        ASSERT_TRUE(test::waitUntil(
            [&] { return !test::shOutput(std::string(GetParam().ipv6 ? "ip -6" : "ip") + " route show table local " + address).empty(); },
            60s));
        auto local = NetEndpoint(NetHostPort{NetHost::fromText(GetParam().ipv6 ? address + "%" + link : address), 0}).socketAddress();
        ASSERT_TRUE(local);
        // Never read: what the device answers is left unheard, as a stranger replaying would.
        UniqueFd fd(::socket(local->ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*local), socketAddressLength(*local)), 0) << std::strerror(errno);
        strangers.push_back(std::move(fd));
    }
    std::atomic<bool> stop{false};
    std::thread replays([&] {
        while (!stop)
            for (const auto& fd : strangers) {
                for (std::size_t t = 0; t < targets.size(); ++t) {
                    const Bytes& data = t == 0 ? initial : hello;
                    (void)::sendto(fd.get(), data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&targets[t]),
                                   socketAddressLength(targets[t]));
                }
                std::this_thread::sleep_for(kEach / kStrangers);
            }
    });
    StopAndJoin join{stop, replays};
    // A stranger's handshake has run out of time, and it holds the next already.
    ASSERT_TRUE(device_->waitFor("TUNNEL #2 refused 1 handshakes", 60s));

    const auto began = std::chrono::steady_clock::now();
    startManager(port, keys);
    ASSERT_TRUE(test::waitUntil(
        [&] {
            auto s = states();
            return std::find(s.begin(), s.end(), "tunnelEstablished") != s.end() || std::find(s.begin(), s.end(), "cancelled") != s.end();
        },
        60s));
    EXPECT_EQ(states(), (std::vector<std::string>{"connectionInProgress", "connectionEstablished", "tunnelInProgress",
                                                   "tunnelEstablished"}));
    std::fprintf(stderr, "beside %d strangers the host got in after %lld ms\n", kStrangers,
                 (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
    EXPECT_TRUE(device_->waitFor("TUNNEL #2 established "));
    manager_->cancelTunnel("test done");
    ASSERT_TRUE(reached("cancelled"));
}

// One stranger replays a client's first datagrams from a new source port each time: every 10 ms
// from an address of its own (read one per turn, they would keep the listener's socket full: its
// buffer holds about 90 Initials), or every 100 ms from the host's own address, as fast as the
// listener starts candidates. Its datagrams wait for their turn as one address's, and the host's,
// arriving meanwhile, waits beside them, so the host gets in at its first attempt.
TEST_P(TunnelListenerStrangersTest, AStrangerChangingItsSourcePortLeavesTheHostItsFirstAttempt) {
    struct Stranger {
        const char* what;
        bool hostsAddress;
        std::chrono::milliseconds every;
        std::uint64_t before;  // sends before the host comes
    };
    auto keys = makeHostKeys(GetParam().transport);
    auto port = openListener(keys);
    const std::string& link = net_->link(0).local();
    if (GetParam().ipv6) peerHost_ = test::PeerNetwork::peerLinkLocal(1, link);
    const Bytes initial = test::capturedQuicInitial(), hello = udpPort_ ? test::capturedDtlsClientHello() : Bytes();
    ASSERT_GE(initial.size(), 1200u);
    ASSERT_TRUE(!udpPort_ || !hello.empty());
    const std::string own = GetParam().ipv6 ? "fe80::c:100" : "10.71.0.100";
    // Never the host's own source: a secondary IPv4 address, a deprecated IPv6 one.
    ASSERT_TRUE(test::sh("ip addr add " + own + (GetParam().ipv6 ? "/64 nodad preferred_lft 0" : "/24") + " dev " + link));
    ASSERT_TRUE(test::waitUntil(
        [&] { return !test::shOutput(std::string(GetParam().ipv6 ? "ip -6" : "ip") + " route show table local " + own).empty(); },
        60s));

    bool first = true;
    for (const Stranger& stranger : {Stranger{"a stranger on its own address", false, 10ms, 300},
                                     Stranger{"a stranger on the host's address", true, 100ms, 20}}) {
        SCOPED_TRACE(stranger.what);
        // A listener of its own for each attempt.
        if (!std::exchange(first, false)) port = requestListener(keys);
        ASSERT_NE(port, 0);
        std::vector<sockaddr_storage> targets;
        for (auto to : {port, udpPort_})
            if (auto address = to ? NetEndpoint(NetHostPort{NetHost::fromText(peerHost_), to}).socketAddress() : std::nullopt)
                targets.push_back(*address);
        const std::string address = stranger.hostsAddress ? (GetParam().ipv6 ? "fe80::a:1" : "10.71.0.1") : own;
        auto from = NetEndpoint(NetHostPort{NetHost::fromText(GetParam().ipv6 ? address + "%" + link : address), 0}).socketAddress();
        ASSERT_TRUE(from);
        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> sent{0};
        std::thread replays([&] {
            // Never read, and kept open a while, as a stranger replaying would keep them.
            std::deque<UniqueFd> open;
            while (!stop) {
                UniqueFd fd(::socket(from->ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
                if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*from), socketAddressLength(*from)) == 0) {
                    for (std::size_t t = 0; t < targets.size(); ++t) {
                        const Bytes& data = t == 0 ? initial : hello;
                        if (::sendto(fd.get(), data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&targets[t]),
                                     socketAddressLength(targets[t])) > 0 && t == 0)
                            ++sent;
                    }
                    open.push_back(std::move(fd));
                    if (open.size() > 256) open.pop_front();
                }
                std::this_thread::sleep_for(stranger.every);
            }
        });
        StopAndJoin join{stop, replays};
        // The stranger holds the listener's attention already.
        ASSERT_TRUE(test::waitUntil([&] { return sent >= stranger.before; }, 60s));

        const auto began = std::chrono::steady_clock::now();
        reports_ = std::make_shared<Reports>();
        startManager(port, keys);
        ASSERT_TRUE(test::waitUntil(
            [&] {
                auto s = states();
                return std::find(s.begin(), s.end(), "tunnelEstablished") != s.end() ||
                       std::find(s.begin(), s.end(), "cancelled") != s.end();
            },
            60s));
        EXPECT_EQ(states(), (std::vector<std::string>{"connectionInProgress", "connectionEstablished", "tunnelInProgress",
                                                       "tunnelEstablished"}));
        EXPECT_TRUE(test::waitUntil([&] {
            auto line = device_->readLine(1s);
            return line && line->rfind("TUNNEL #", 0) == 0 && line->find(" established ") != std::string::npos;
        }, 30s)) << "the device saw no tunnel established";
        std::fprintf(stderr, "beside %s the host got in after %lld ms\n", stranger.what,
                     (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
        manager_->cancelTunnel("test done");
        ASSERT_TRUE(reached("cancelled"));
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, TunnelListenerStrangersTest,
                         testing::Values(TunnelCase{TransportProtocolType::quic}, TunnelCase{TransportProtocolType::quic, false, true},
                                         TunnelCase{TransportProtocolType::udp}),
                         caseName);

INSTANTIATE_TEST_SUITE_P(Transports, TunnelFloodTest,
                         testing::Values(TunnelCase{TransportProtocolType::quic, false, false, 0, 0, 50},
                                         TunnelCase{TransportProtocolType::quic, false, false, 0, 0, 200},
                                         TunnelCase{TransportProtocolType::udp, false, false, 0, 0, 50},
                                         TunnelCase{TransportProtocolType::udp, false, false, 0, 0, 200}),
                         caseName);

INSTANTIATE_TEST_SUITE_P(Transports, TunnelSpoofingTest,
                         testing::Values(TunnelCase{TransportProtocolType::quic}, TunnelCase{TransportProtocolType::udp},
                                         TunnelCase{TransportProtocolType::quic, false, true},
                                         TunnelCase{TransportProtocolType::udp, false, true}),
                         caseName);

INSTANTIATE_TEST_SUITE_P(Transports, TunnelFailureTest,
                         testing::Values(TunnelCase{TransportProtocolType::tcp}, TunnelCase{TransportProtocolType::quic},
                                         TunnelCase{TransportProtocolType::udp}),
                         caseName);

class TunnelFirewallTest : public TunnelEndToEndTest {
protected:
    void TearDown() override {
        removeRule();
        if (!route_.empty()) test::sh("ip route del " + route_);
        TunnelEndToEndTest::TearDown();
    }
    // A rule in this process's namespace that counts what matches of the UDP the host sends on the
    // link to the device and drops it (the kernel refuses each such send: EPERM), or lets it pass.
    // Taken away after the test.
    static bool addRule(const std::string& link, const std::string& match, const char* verdict = "drop") {
        return test::sh("nft add table inet tdfw && nft add chain inet tdfw out '{ type filter hook output priority 0; }' && "
                        "nft add rule inet tdfw out oifname " + link + " meta l4proto udp " + match + " counter " + verdict);
    }
    static void removeRule() { test::sh("nft delete table inet tdfw 2>/dev/null"); }
    static std::uint64_t countedByRule() {
        const std::string out = test::shOutput("nft list chain inet tdfw out 2>/dev/null");
        const auto at = out.find("counter packets ");
        return at == std::string::npos ? 0 : std::strtoull(out.c_str() + at + 16, nullptr, 10);
    }
    bool cancelled() {
        auto s = states();
        return std::count(s.begin(), s.end(), "cancelled") > 0;
    }
    bool bringUp() {
        auto keys = makeHostKeys(GetParam().transport);
        auto port = openListener(keys);
        if (port == 0) return false;
        startManager(port, keys);
        return reached("tunnelEstablished");
    }
    // A route added to this namespace, taken away again after the test.
    std::string route_;
    // The way to the device taken away (an unreachable route) and given back, through one process
    // for every change, so that starting one does not stretch a gap.
    class RouteGap {
    public:
        explicit RouteGap(const std::string& peer) : route_("unreachable " + peer + "/32"), ip_(::popen("ip -batch -", "w"), ::pclose) {}
        ~RouteGap() { set(false); }
        bool ok() const { return bool(ip_); }
        const std::string& route() const { return route_; }
        void set(bool gone) {
            if (!ip_ || gone == gone_) return;
            gone_ = gone;
            std::fprintf(ip_.get(), "route %s %s\n", gone ? "add" : "del", route_.c_str());
            std::fflush(ip_.get());
        }

    private:
        std::string route_;
        std::unique_ptr<FILE, int (*)(FILE*)> ip_;
        bool gone_ = false;
    };
};

// A firewall that drops some of the host's UDP to the device has the kernel refuse those sends:
// losses, not a way gone. With streams both ways through a busy tunnel, drops at random and then a
// rate limit, each for at least a few seconds and until it refused some sends (a loaded machine
// sends fewer, and TCP backs off), leave the tunnel up, every byte arriving and the tunnel
// carrying once the rule goes. The link going down still ends it, as a path no longer viable (the
// time is printed).
TEST_P(TunnelFirewallTest, RefusedSendsAreLossesAndALinkGoneStillEndsTheTunnel) {
    using Way = TunnelStreams::Way;
    constexpr auto kLeast = 4s;
    struct Rule {
        const char* what;
        const char* match;
        std::uint64_t drops;
    };
    LogCapture log;
    ASSERT_TRUE(bringUp()) << testing::PrintToString(states());
    const auto device = *manager_->tunnelDeviceAddress();
    const std::string link = net_->link(0).local();
    TunnelEcho echo(device, net_->ns().name(), 20ms);
    ASSERT_TRUE(echo.ok());
    ASSERT_TRUE(test::waitUntil([&] { return echo.firstAnswerAfter({}).has_value(); }, 30s)) << "the tunnel never carried";
    {
        TunnelStreams streams(queueLocalAddress(), net_->ns().name());
        ASSERT_TRUE(streams.ok());
        const auto both = [&] { return streams.arrived(Way::fromDevice) + streams.arrived(Way::toDevice); };
        for (const Rule& rule : {Rule{"drops at random", "numgen random mod 100 0", 5}, Rule{"a rate limit", "limit rate over 2000/second", 50}}) {
            ASSERT_TRUE(addRule(link, rule.match)) << rule.what;
            const auto began = std::chrono::steady_clock::now();
            // The bound only stops a tunnel that carries nothing at all.
            EXPECT_TRUE(test::waitUntil([&] {
                return cancelled() || (std::chrono::steady_clock::now() - began >= kLeast && countedByRule() >= rule.drops);
            }, 120s)) << rule.what << ": " << countedByRule() << " sends refused";
            const std::uint64_t refused = countedByRule();
            removeRule();
            const auto gone = std::chrono::steady_clock::now();
            const std::uint64_t before = both();
            ASSERT_FALSE(cancelled()) << rule.what << " ended the tunnel after " << refused << " refused sends: "
                                      << (firstEndReason() ? firstEndReason()->description() : "");
            EXPECT_TRUE(test::waitUntil([&] { return echo.firstAnswerAfter(gone).has_value(); }, 30s)) << "not carrying after " << rule.what;
            EXPECT_TRUE(test::waitUntil([&] { return both() > before; }, 60s)) << "the streams stalled after " << rule.what;
            std::fprintf(stderr, "%s refused %llu sends; carrying again %lld ms after it went\n", rule.what, (unsigned long long)refused,
                         (long long)echo.firstAnswerAfter(gone).value_or(-1ms).count());
        }
        streams.finish();
        EXPECT_TRUE(streams.whole()) << streams.sent(Way::fromDevice) << " and " << streams.sent(Way::toDevice) << " sent";
    }
    EXPECT_FALSE(log.contains("no longer viable"));
    EXPECT_FALSE(cancelled());

    const auto down = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::sh("ip link set " + link + " down"));
    ASSERT_TRUE(reached("cancelled", 60s)) << testing::PrintToString(states());
    std::fprintf(stderr, "a link gone down ended the tunnel in %lld ms\n",
                 (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - down).count());
    EXPECT_TRUE(log.contains(": Cancelling tunnel connection as it is no longer viable"));
}

// A route that makes the host refuse every send to the device for want of one (EHOSTUNREACH), its
// link and address still there, ends a busy tunnel as a path no longer viable once it persists.
TEST_P(TunnelFirewallTest, AnUnreachableRouteThatPersistsEndsTheTunnel) {
    LogCapture log;
    ASSERT_TRUE(bringUp()) << testing::PrintToString(states());
    TunnelEcho busy(*manager_->tunnelDeviceAddress(), net_->ns().name(), 1ms);
    ASSERT_TRUE(busy.ok());
    ASSERT_TRUE(test::waitUntil([&] { return busy.firstAnswerAfter({}).has_value(); }, 30s)) << "the tunnel never carried";
    route_ = "unreachable " + peerHost_ + "/32";
    const auto added = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::sh("ip route add " + route_));
    ASSERT_TRUE(reached("cancelled", 60s)) << testing::PrintToString(states());
    std::fprintf(stderr, "a route gone ended the tunnel in %lld ms\n",
                 (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - added).count());
    EXPECT_TRUE(log.contains(": Cancelling tunnel connection as it is no longer viable"));
}

// Spells of about 130 ms without a route to the device, a second apart, each shorter than the
// grace a refused send gets: the host's sends found no route for a moment and then nothing more
// was sent to tell. A quiet tunnel (one datagram into it at each spell's start) stays up, and so
// does a busy one; the way gone for good still ends the quiet one as a path no longer viable.
TEST_P(TunnelFirewallTest, ShortRouteGapsLeaveAQuietOrBusyTunnelUp) {
    constexpr int kGaps = 20;
    LogCapture log;
    ASSERT_TRUE(bringUp()) << testing::PrintToString(states());
    const auto device = *manager_->tunnelDeviceAddress();
    RouteGap gap(peerHost_);
    ASSERT_TRUE(gap.ok());
    UniqueFd prober(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    auto to = device.copy_sockaddr_in6();
    to.sin6_port = htons(TunnelEcho::kPort);
    for (const bool busy : {false, true}) {
        std::optional<TunnelEcho> echo;
        if (busy) {
            echo.emplace(device, net_->ns().name(), 1ms);
            ASSERT_TRUE(echo->ok());
            ASSERT_TRUE(test::waitUntil([&] { return echo->firstAnswerAfter({}).has_value(); }, 30s)) << "the tunnel never carried";
        }
        for (int spell = 0; spell < kGaps && !cancelled(); ++spell) {
            gap.set(true);
            if (!busy) (void)::sendto(prober.get(), "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            std::this_thread::sleep_for(130ms);
            gap.set(false);
            std::this_thread::sleep_for(870ms);
        }
        ASSERT_FALSE(cancelled()) << (busy ? "busy: " : "quiet: ")
                                  << (firstEndReason() ? firstEndReason()->description() : "");
    }
    EXPECT_FALSE(log.contains("no longer viable"));

    route_ = gap.route();
    const auto added = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::sh("ip route add " + route_));
    (void)::sendto(prober.get(), "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ASSERT_TRUE(reached("cancelled", 60s)) << testing::PrintToString(states());
    std::fprintf(stderr, "a route gone ended the quiet tunnel in %lld ms\n",
                 (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - added).count());
    EXPECT_TRUE(log.contains(": Cancelling tunnel connection as it is no longer viable"));
}

// Gaps of about 130 ms in the route to the device, each just as a quiet tunnel's next keep-alive
// is due (reckoned from the last of the host's UDP to the device that got through: a quiet tunnel
// sends little else, and a refused send never reaches the rule that counts them), so that every
// keep-alive is refused: for longer than the device's idle timeout, the tunnel stays up.
TEST_P(TunnelFirewallTest, RouteGapsThatRefuseEachKeepAliveLeaveAQuietTunnelUp) {
    constexpr int kGaps = 8;
    // From a little before the next keep-alive is due to a little after: the count is looked at
    // every few milliseconds, and the keep-alive may wait on the peer's acknowledgement, or, on a
    // loaded machine, come a little early. Less than the grace the host gives a refused send.
    constexpr std::chrono::milliseconds kKeepAlive = 2s, kEarly = 150ms, kLate = 60ms;
    using Clock = std::chrono::steady_clock;
    LogCapture log;
    ASSERT_TRUE(bringUp()) << testing::PrintToString(states());
    ASSERT_TRUE(addRule(net_->link(0).local(), (peerHost_.find(':') == std::string::npos ? "ip daddr " : "ip6 daddr ") + peerHost_, "accept"));
    RouteGap gap(peerHost_);
    ASSERT_TRUE(gap.ok());
    std::uint64_t counted = countedByRule();
    // The gaps between the host's sends the test saw, in milliseconds: what it says when the
    // tunnel is never quiet.
    std::string seen;
    std::optional<Clock::time_point> last;
    // When the host next got something through, if it did before `until`.
    const auto sentBefore = [&](Clock::time_point until) -> std::optional<Clock::time_point> {
        for (; Clock::now() < until; std::this_thread::sleep_for(5ms))
            if (const auto now = countedByRule(); now != counted) {
                const auto at = Clock::now();
                if (last) seen += " " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(at - *last).count());
                seen += "(" + std::to_string(now - counted) + ")";
                last = at;
                counted = now;
                return at;
            }
        return std::nullopt;
    };
    auto sent = sentBefore(Clock::now() + 10s);
    ASSERT_TRUE(sent) << "the tunnel sent nothing";
    for (int refused = 0; refused < kGaps && !cancelled(); ++refused) {
        auto due = *sent + kKeepAlive;
        const auto bound = Clock::now() + 60s;
        while (const auto later = sentBefore(due - kEarly)) {
            due = *later + kKeepAlive;
            ASSERT_LT(Clock::now(), bound) << "the tunnel was never quiet for a keep-alive's interval; ms between sends (packets):" << seen;
        }
        gap.set(true);
        std::this_thread::sleep_until(due + kLate);
        gap.set(false);
        // The keep-alive the gap refused, unless something got through since.
        sent = due;
    }
    ASSERT_FALSE(cancelled()) << (firstEndReason() ? firstEndReason()->description() : "");
    EXPECT_FALSE(log.contains("no longer viable"));
}

INSTANTIATE_TEST_SUITE_P(Transports, TunnelFirewallTest,
                         testing::Values(TunnelCase{TransportProtocolType::quic}, TunnelCase{TransportProtocolType::udp}), caseName);

// Streams of the test's pattern both ways at once through the tunnel, of the given length.
std::pair<std::int64_t, std::int64_t> streamBothWays(const IPv6Address& local, const std::string& deviceNamespace,
                                                     std::uint64_t total) {
    return TunnelStreams(local, deviceNamespace, total).finish();
}

// The device two routers away: host -- r1 -- r2 -- device, routed over IPv4 and over IPv6 (unique
// local prefixes), the link between the routers narrower than the others. The control channel
// stays on the host's own link to the device; the tunnel goes the routed way.
class RoutedTunnelTest : public TunnelEndToEndTest {
protected:
    void SetUp() override {
        TunnelEndToEndTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        r1_ = std::make_unique<test::NetNamespace>();
        r2_ = std::make_unique<test::NetNamespace>();
        ASSERT_TRUE(r1_->ok() && r2_->ok());
        hostLink_ = std::make_unique<test::VethPair>(test::uniqueName("trt"), "rh", *r1_);
        ASSERT_TRUE(hostLink_->ok());
        const std::string host = hostLink_->local(), mtu = std::to_string(GetParam().middleMtu);
        const auto& device = net_->ns();
        const auto all = [](const test::NetNamespace* ns, std::vector<std::string> commands) {
            for (const auto& c : commands)
                if (!(ns ? ns->exec(c) : test::sh(c))) return false;
            return true;
        };
        ASSERT_TRUE(all(r1_.get(), {"ip link add m1 type veth peer name m2 netns " + r2_->name()}));
        ASSERT_TRUE(all(r2_.get(), {"ip link add d2 type veth peer name d3 netns " + device.name()}));
        ASSERT_TRUE(all(nullptr, {"ip addr add 10.91.0.1/24 dev " + host, "ip addr add fd91::1/64 dev " + host + " nodad",
                                  "ip route add 10.93.0.0/24 via 10.91.0.2", "ip -6 route add fd93::/64 via fd91::2"}));
        ASSERT_TRUE(all(r1_.get(), {"sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1",
                                    "ip addr add 10.91.0.2/24 dev rh", "ip addr add fd91::2/64 dev rh nodad",
                                    "ip link set m1 mtu " + mtu + " up", "ip addr add 10.92.0.1/24 dev m1",
                                    "ip addr add fd92::1/64 dev m1 nodad", "ip route add 10.93.0.0/24 via 10.92.0.2",
                                    "ip -6 route add fd93::/64 via fd92::2"}));
        ASSERT_TRUE(all(r2_.get(), {"sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1",
                                    "ip link set m2 mtu " + mtu + " up", "ip addr add 10.92.0.2/24 dev m2",
                                    "ip addr add fd92::2/64 dev m2 nodad", "ip link set d2 up", "ip addr add 10.93.0.1/24 dev d2",
                                    "ip addr add fd93::1/64 dev d2 nodad", "ip route add 10.91.0.0/24 via 10.92.0.1",
                                    "ip -6 route add fd91::/64 via fd92::1"}));
        ASSERT_TRUE(all(&device, {"ip link set d3 up", "ip addr add 10.93.0.2/24 dev d3", "ip addr add fd93::2/64 dev d3 nodad",
                                  "ip route add 10.91.0.0/24 via 10.93.0.1", "ip -6 route add fd91::/64 via fd93::1"}));
        peerHost_ = GetParam().ipv6 ? "fd93::2" : "10.93.0.2";
        ASSERT_TRUE(test::sh("ping -c 1 -W 10 " + peerHost_ + " > /dev/null")) << "the routed path is not up";
    }
    void TearDown() override {
        TunnelEndToEndTest::TearDown();
        hostLink_.reset();
        r2_.reset();
        r1_.reset();
    }
    void narrowTo(int mtu) {
        ASSERT_TRUE(r1_->exec("ip link set m1 mtu " + std::to_string(mtu)) && r2_->exec("ip link set m2 mtu " + std::to_string(mtu)));
    }
    int interfaceMtu() {
        auto state = manager_->state();
        std::string link = test::shOutput("ip link show dev " +
                                          state.as<Manager::State::tunnelEstablished>()->endpoint->localTunnelInterface()->interfaceName());
        auto at = link.find(" mtu ");
        return at == std::string::npos ? 0 : std::stoi(link.substr(at + 5));
    }
    // A TCP stream each way, checked byte for byte, then pings of IPv6's least MTU that may not
    // be fragmented and pings of the interface's whole MTU, both ways.
    void expectFullSizeTraffic(int mtu, const char* when) {
        SCOPED_TRACE(when);
        const IPv6Address remote = *manager_->tunnelDeviceAddress(), local = queueLocalAddress();
        const auto began = std::chrono::steady_clock::now();
        auto [inbound, outbound] = streamBothWays(local, net_->ns().name(), 4u << 20);
        EXPECT_EQ(inbound, 4 << 20);
        EXPECT_EQ(outbound, 4 << 20);
        std::fprintf(stderr, "%s: 4 MiB each way in %lld ms\n", when,
                     (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
        const std::string least = " -M do -s 1232 ", whole = " -s " + std::to_string(mtu - 48) + " ";
        EXPECT_TRUE(test::sh("ping -6 -c 3 -i 0.2 -W 10" + least + remote.text() + " > /dev/null"));
        EXPECT_TRUE(net_->ns().exec("ping -6 -c 3 -i 0.2 -W 10" + least + local.text() + " > /dev/null"));
        EXPECT_TRUE(test::sh("ping -6 -c 5 -i 0.3 -W 10" + whole + remote.text() + " > /dev/null"));
        EXPECT_TRUE(net_->ns().exec("ping -6 -c 5 -i 0.3 -W 10" + whole + local.text() + " > /dev/null"));
        // The tunnel's packet-too-big told the host's stack what passes.
        const std::string route = test::shOutput("ip -6 route get " + remote.text());
        EXPECT_NE(route.find(" mtu "), std::string::npos) << route;
    }

    std::unique_ptr<test::NetNamespace> r1_, r2_;
    std::unique_ptr<test::VethPair> hostLink_;
};

// Datagrams fit the IPv6 minimum until probes confirmed more: the tunnel comes up through a
// path narrower than its link, and carries a TCP stream and pings of its interface's full MTU
// both ways, packets too large for the path answered with packet-too-big or carried on the
// stream and none dropped for its size; so does a live tunnel whose path narrows.
TEST_P(RoutedTunnelTest, ComesUpAndCarriesFullSizeTrafficWhereThePathIsNarrowerThanTheLink) {
    LogCapture log;
    auto keys = makeHostKeys(GetParam().transport);
    auto port = openListener(keys);
    ASSERT_NE(port, 0);
    const auto began = std::chrono::steady_clock::now();
    startManager(port, keys);
    ASSERT_TRUE(reached("tunnelEstablished")) << testing::PrintToString(states());
    ASSERT_TRUE(device_->waitFor("TUNNEL #2 established "));
    const int mtu = interfaceMtu();
    std::fprintf(stderr, "up over a %d-byte path in %lld ms, interface MTU %d\n", GetParam().middleMtu,
                 (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count(), mtu);
    ASSERT_GE(mtu, 1280);
    expectFullSizeTraffic(mtu, "as it came up");
    if (GetParam().narrowedMtu) {
        narrowTo(GetParam().narrowedMtu);
        expectFullSizeTraffic(mtu, "after the path narrowed");
    }
    EXPECT_EQ(log.count("too large for the tunnel connection's path"), 0u) << "no packet is dropped for its size";
    EXPECT_EQ(interfaceMtu(), mtu);
    auto s = states();
    EXPECT_EQ(std::count(s.begin(), s.end(), "cancelled"), 0) << testing::PrintToString(s);
    manager_->cancelTunnel("test done");
    ASSERT_TRUE(reached("cancelled"));
}

// A busy tunnel whose path narrows under it: streams run both ways through a 1,500-byte path,
// which narrows to 1,280 bytes; packets of the old size vanish in the path without a word that
// counts (IPv6's packet-too-big is never taken, IPv4's fragmentation-needed decides nothing). The
// tunnel finds out from what goes unanswered and carries the streams again within seconds, each
// way, and stays up; every byte arrives.
class PathNarrowingTest : public RoutedTunnelTest {
protected:
    using Way = TunnelStreams::Way;

    // The tunnel up, and streams running both ways through it, each giving up after patience
    // without progress.
    void bringUpBusy(std::unique_ptr<TunnelStreams>& streams, std::chrono::seconds patience) {
        auto keys = makeHostKeys(GetParam().transport);
        auto port = openListener(keys);
        ASSERT_NE(port, 0);
        startManager(port, keys);
        ASSERT_TRUE(reached("tunnelEstablished")) << testing::PrintToString(states());
        ASSERT_TRUE(device_->waitFor("TUNNEL #2 established "));
        streams = std::make_unique<TunnelStreams>(queueLocalAddress(), net_->ns().name(), UINT64_MAX, patience);
        ASSERT_TRUE(streams->ok());
        const auto busy = [&] { return streams->arrived(Way::fromDevice) >= (4u << 20) && streams->arrived(Way::toDevice) >= (4u << 20); };
        ASSERT_TRUE(test::waitUntil(busy, 30s)) << "the streams never got going";
    }
    // The tunnel stayed up and every byte arrived; then it is cancelled.
    void expectUpAndWhole(TunnelStreams& streams) {
        auto s = states();
        EXPECT_EQ(std::count(s.begin(), s.end(), "cancelled"), 0)
            << testing::PrintToString(s) << ": " << (firstEndReason() ? firstEndReason()->description() : "");
        streams.finish();
        EXPECT_TRUE(streams.whole()) << streams.sent(Way::fromDevice) << " and " << streams.sent(Way::toDevice) << " sent";
        manager_->cancelTunnel("test done");
        ASSERT_TRUE(reached("cancelled"));
    }
};

TEST_P(PathNarrowingTest, ABusyTunnelCarriesTrafficAgainWithinSecondsAndStaysUp) {
    // The stall lasts a second or two on a free machine (printed), longer where the machine is
    // busy: what counts is that both ways carry again, well past what was in flight, and that the
    // tunnel stays up. The bound only stops a tunnel that never finds the black hole.
    constexpr auto kObserved = 14s, kBound = 60s;
    constexpr std::uint64_t kCarriedAgain = 4u << 20;
    std::unique_ptr<TunnelStreams> busy;
    ASSERT_NO_FATAL_FAILURE(bringUpBusy(busy, kBound));
    TunnelStreams& streams = *busy;

    narrowTo(GetParam().narrowedMtu);
    const auto narrowed = std::chrono::steady_clock::now();
    std::array<std::uint64_t, 2> last{streams.arrived(Way::fromDevice), streams.arrived(Way::toDevice)}, atNarrowing = last;
    const auto carriedAgain = [&] {
        return last[Way::fromDevice] >= atNarrowing[Way::fromDevice] + kCarriedAgain &&
               last[Way::toDevice] >= atNarrowing[Way::toDevice] + kCarriedAgain;
    };
    std::array<std::chrono::steady_clock::time_point, 2> lastProgress{narrowed, narrowed};
    std::array<std::chrono::steady_clock::duration, 2> longest{};
    for (auto t = narrowed; (t - narrowed < kObserved || !carriedAgain()) && t - narrowed < kBound;
         t = std::chrono::steady_clock::now()) {
        for (Way way : {Way::fromDevice, Way::toDevice}) {
            if (streams.arrived(way) != last[way]) last[way] = streams.arrived(way), lastProgress[way] = t;
            longest[way] = std::max(longest[way], t - lastProgress[way]);
        }
        std::this_thread::sleep_for(10ms);
    }
    const auto ms = [](auto d) { return (long long)std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::fprintf(stderr, "after the path narrowed: longest without progress %lld ms from the device, %lld ms to it; "
                         "%llu KiB and %llu KiB arrived in %lld ms\n",
                 ms(longest[Way::fromDevice]), ms(longest[Way::toDevice]),
                 (unsigned long long)((last[Way::fromDevice] - atNarrowing[Way::fromDevice]) >> 10),
                 (unsigned long long)((last[Way::toDevice] - atNarrowing[Way::toDevice]) >> 10),
                 ms(std::chrono::steady_clock::now() - narrowed));
    EXPECT_TRUE(carriedAgain()) << "the streams did not carry again within " << ms(kBound) << " ms";
    expectUpAndWhole(streams);
}

// The same narrowing where the tunnel's packets go as DTLS records, which hear nothing back, beside
// a QUIC connection that samples the path for them. Samples of the size in doubt go with samples of
// the size a black hole would fall back to, so the verdict that finds the black hole also tells
// whether that lower size, which the 1,500-byte path carried, still passes: the host goes from the
// old size straight to one the narrowed path carries, never through one it does not, and the
// streams carry again each way. The bound only stops a tunnel that never finds the black hole.
class PathNarrowingBesideQuicTest : public PathNarrowingTest {};

TEST_P(PathNarrowingBesideQuicTest, OneVerdictLandsOnASizeTheNarrowedPathCarries) {
    constexpr auto kBound = 60s;
    // The sizes the host's QUIC leg kept to after each black hole it found, and when, in order.
    constexpr std::string_view kVerdict = "where smaller ones pass; keeping to ";
    std::mutex lock;
    std::vector<std::pair<std::size_t, std::chrono::steady_clock::time_point>> verdicts;
    LogCapture log([&](const LogEntry& e) {
        if (auto at = e.message.find(kVerdict); at != std::string::npos) {
            std::lock_guard<std::mutex> g(lock);
            verdicts.emplace_back(std::stoul(e.message.substr(at + kVerdict.size())), std::chrono::steady_clock::now());
        }
    });
    const auto keptTo = [&] {
        std::lock_guard<std::mutex> g(lock);
        std::vector<std::size_t> sizes;
        for (const auto& v : verdicts) sizes.push_back(v.first);
        return sizes;
    };
    std::unique_ptr<TunnelStreams> busy;
    ASSERT_NO_FATAL_FAILURE(bringUpBusy(busy, kBound));
    TunnelStreams& streams = *busy;
    const auto arrived = [&] { return std::array<std::uint64_t, 2>{streams.arrived(Way::fromDevice), streams.arrived(Way::toDevice)}; };
    ASSERT_TRUE(keptTo().empty()) << "a black hole before the path narrowed";

    narrowTo(GetParam().narrowedMtu);
    const auto narrowed = std::chrono::steady_clock::now();
    const std::size_t carried = std::size_t(GetParam().narrowedMtu) - (GetParam().ipv6 ? 48 : 28);
    ASSERT_TRUE(test::waitUntil([&] { return !keptTo().empty() && keptTo().back() <= carried; }, kBound))
        << testing::PrintToString(keptTo());
    {
        std::lock_guard<std::mutex> g(lock);
        for (const auto& [size, at] : verdicts)
            std::fprintf(stderr, "after the path narrowed: kept to %zu bytes after %lld ms\n", size,
                         (long long)std::chrono::duration_cast<std::chrono::milliseconds>(at - narrowed).count());
    }
    EXPECT_EQ(keptTo().size(), 1u) << testing::PrintToString(keptTo()) << ": one verdict, on what a " << carried
                                   << "-byte path carries";
    const auto atVerdict = arrived();
    EXPECT_TRUE(test::waitUntil([&] { return arrived()[0] > atVerdict[0] + (1u << 20) && arrived()[1] > atVerdict[1] + (1u << 20); }, kBound))
        << "the streams did not carry again";
    expectUpAndWhole(streams);
}

// Each transport and outer family at 1400 bytes, then narrowed live to 1280; and at 1280 from the start.
constexpr auto kQuic = TransportProtocolType::quic;
constexpr auto kQuicPlusUDP = TransportProtocolType::udp;
INSTANTIATE_TEST_SUITE_P(Paths, RoutedTunnelTest,
                         testing::Values(TunnelCase{kQuic, false, false, 1400, 1280}, TunnelCase{kQuic, false, true, 1400, 1280},
                                         TunnelCase{kQuicPlusUDP, false, false, 1400, 1280},
                                         TunnelCase{kQuicPlusUDP, false, true, 1400, 1280}, TunnelCase{kQuic, false, false, 1280},
                                         TunnelCase{kQuic, false, true, 1280}, TunnelCase{kQuicPlusUDP, false, false, 1280},
                                         TunnelCase{kQuicPlusUDP, false, true, 1280}),
                         caseName);

INSTANTIATE_TEST_SUITE_P(Paths, PathNarrowingTest,
                         testing::Values(TunnelCase{kQuic, false, false, 1500, 1280}, TunnelCase{kQuic, false, true, 1500, 1280},
                                         TunnelCase{kQuicPlusUDP, false, false, 1500, 1280},
                                         TunnelCase{kQuicPlusUDP, false, true, 1500, 1280}),
                         caseName);

INSTANTIATE_TEST_SUITE_P(Paths, PathNarrowingBesideQuicTest,
                         testing::Values(TunnelCase{kQuicPlusUDP, false, false, 1500, 1280},
                                         TunnelCase{kQuicPlusUDP, false, true, 1500, 1280}),
                         caseName);

// The tunnel's datagrams go through a relay in the device's namespace, which the test makes
// drop or delay them for a while.
class ImperfectPathTest : public TunnelEndToEndTest {
protected:
    void TearDown() override {
        relay_.reset();
        TunnelEndToEndTest::TearDown();
    }
    // Brings up the tunnel with the relay in front of each of the device's tunnel ports: the
    // host sends to the relay at the device's address, the relay from the host's to the device.
    bool bringUpThroughRelay(const HostKeys& keys, std::uint64_t seed) {
        const std::uint16_t port = openListener(keys);
        if (!port) return false;
        std::vector<test::UdpRelay::Flow> flows;
        std::vector<std::uint16_t> relayPorts;
        for (std::uint16_t devicePort : {port, udpPort_}) {
            if (!devicePort) continue;
            UniqueFd hostSide(socketInNamespace(net_->ns().name(), AF_INET, SOCK_DGRAM)),
                deviceSide(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            sockaddr_in at{};
            at.sin_family = AF_INET;
            socklen_t length = sizeof at;
            ::inet_pton(AF_INET, peerHost_.c_str(), &at.sin_addr);
            if (::bind(hostSide.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
                ::getsockname(hostSide.get(), reinterpret_cast<sockaddr*>(&at), &length) != 0)
                return false;
            relayPorts.push_back(ntohs(at.sin_port));
            at.sin_port = htons(devicePort);
            if (::connect(deviceSide.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return false;
            flows.push_back({hostSide.release(), deviceSide.release()});
        }
        relay_ = std::make_unique<test::UdpRelay>(flows, seed);
        if (udpPort_) udpPort_ = relayPorts.at(1);
        startManager(relayPorts.at(0), keys);
        return reached("tunnelEstablished") && device_->waitFor("TUNNEL #2 established ");
    }
    bool ended() {
        auto s = states();
        return std::count(s.begin(), s.end(), "cancelled") > 0;
    }

    std::unique_ptr<test::UdpRelay> relay_;
};

// A tunnel rides out what an imperfect path does for a while (a share of its datagrams lost each
// way, each held for a delay that reorders them, the device stopped for less than the idle
// time-out) and carries again soon after: pings through it every 200 ms are answered again
// within two seconds of the path's return, and it is never ended. Which datagrams the relay drops
// and how long each waits is fixed by the seed.
TEST_P(ImperfectPathTest, ATunnelRidesOutLossDelayOrAPausedPeerAndCarriesAgainSoonAfter) {
    constexpr auto kCarryingAgain = 2s;
    const auto& c = GetParam();
    const std::uint64_t seed = 0x5eed0000u + std::uint64_t(c.lossPercent * 1000 + c.delayMs);
    auto keys = makeHostKeys(c.transport);
    ASSERT_TRUE(bringUpThroughRelay(keys, seed)) << testing::PrintToString(states());
    TunnelEcho echo(*manager_->tunnelDeviceAddress(), net_->ns().name());
    ASSERT_TRUE(echo.ok());
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::waitUntil([&] { return echo.firstAnswerAfter(began).has_value(); }, 30s)) << "the tunnel never carried";

    if (c.pauseSeconds) {
        ASSERT_TRUE(device_->pause());
        test::waitUntil([&] { return ended(); }, std::chrono::seconds(c.pauseSeconds));
        ASSERT_TRUE(device_->resume());
    } else {
        relay_->impair({c.lossPercent / 100.0, std::chrono::milliseconds(c.delayMs), std::chrono::milliseconds(c.jitterMs)});
        test::waitUntil([&] { return ended(); }, c.delayMs ? 15s : 10s);
        relay_->impair({});
    }
    const auto back = std::chrono::steady_clock::now();
    // Watched past the bound, to tell how late a tunnel that missed it came back.
    test::waitUntil([&] { return echo.firstAnswerAfter(back).has_value() || ended(); }, 5 * kCarryingAgain);
    const auto again = echo.firstAnswerAfter(back);
    std::fprintf(stderr, "%s (seed %llx): the relay dropped %llu datagrams to the device and %llu to the host; "
                 "first answer %lld ms after the path came back\n",
                 caseName({c, 0}).c_str(), (unsigned long long)seed, (unsigned long long)relay_->dropped(test::UdpRelay::toDevice),
                 (unsigned long long)relay_->dropped(test::UdpRelay::toHost), again ? (long long)again->count() : -1ll);
    ASSERT_FALSE(ended()) << "the tunnel ended: " << (firstEndReason() ? firstEndReason()->description() : "no reason");
    ASSERT_TRUE(again) << "the tunnel carried nothing in the " << (5 * kCarryingAgain).count() << " s after the path came back";
    EXPECT_LE(*again, kCarryingAgain);
    // Still up and carrying a while later.
    const auto later = std::chrono::steady_clock::now() + kCarryingAgain;
    std::this_thread::sleep_for(kCarryingAgain);
    EXPECT_TRUE(test::waitUntil([&] { return echo.firstAnswerAfter(later).has_value(); }, 10s));
    EXPECT_FALSE(ended()) << (firstEndReason() ? firstEndReason()->description() : "");
    EXPECT_FALSE(device_->waitFor("TUNNEL #2 ended", 100ms));
}

INSTANTIATE_TEST_SUITE_P(Paths, ImperfectPathTest,
                         testing::Values(TunnelCase{.transport = kQuic, .lossPercent = 20},
                                         TunnelCase{.transport = kQuic, .lossPercent = 30},
                                         TunnelCase{.transport = kQuicPlusUDP, .lossPercent = 20},
                                         TunnelCase{.transport = kQuicPlusUDP, .lossPercent = 30},
                                         TunnelCase{.transport = kQuic, .delayMs = 450, .jitterMs = 150},
                                         TunnelCase{.transport = kQuicPlusUDP, .delayMs = 450, .jitterMs = 150},
                                         TunnelCase{.transport = kQuic, .pauseSeconds = 3},
                                         TunnelCase{.transport = kQuic, .pauseSeconds = 5},
                                         TunnelCase{.transport = kQuic, .pauseSeconds = 8},
                                         TunnelCase{.transport = kQuicPlusUDP, .pauseSeconds = 3},
                                         TunnelCase{.transport = kQuicPlusUDP, .pauseSeconds = 5},
                                         TunnelCase{.transport = kQuicPlusUDP, .pauseSeconds = 8}),
                         caseName);

class TunnelPeerExitTest : public test::DevsimTest {};

// The tunnel peer ends cleanly however its tunnel ends: from its state handler when the other
// side goes, and on SIGTERM. Either exit comes while its netlink monitor takes the link events of
// the interface that goes with the tunnel, which a teardown of the libraries under it aborts.
TEST_F(TunnelPeerExitTest, EndsCleanlyWhenItsTunnelEndsOrItIsStopped) {
    const auto psk = (root_ / "psk").string();
    ASSERT_TRUE(test::sh("echo 00112233445566778899aabbccddeeff > " + psk));
    const std::string peer = test::buildPath("sim/tunnelpeer/tandrel-tunnelpeer");
    for (int round = 0; round < 8; ++round) {
        auto server = net_->run({peer, "server", "--listen", "::", "--port", "0", "--psk-file", psk});
        auto port = server->waitFor("LISTENING ");
        ASSERT_TRUE(port) << round;
        test::ChildProcess client(
            {peer, "client", "--connect", test::PeerNetwork::peerIPv4(1), "--port", *port, "--psk-file", psk});
        ASSERT_TRUE(client.waitFor("ESTABLISHED ", 30s)) << round;
        ASSERT_TRUE(server->waitFor("TUNNEL #1 established", 30s)) << round;
        int status = server->stop(SIGTERM, 20s);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << ", server status " << status;
        ASSERT_TRUE(client.waitFor("ENDED ", 30s)) << round;
        status = client.stop(0, 20s);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "round " << round << ", client status " << status;
    }
}

}  // namespace
}  // namespace tandrel
