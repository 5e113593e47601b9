#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <thread>

#include "DaemonFixture.hpp"
#include "HostChannel.hpp"
#include "PrivateAvahi.hpp"
#include "daemon/FileBasedPairingDataStorageProvider.hpp"
#include "platform/Data.hpp"
#include "platform/FileData.hpp"
#include "platform/Handle.hpp"
#include "shared/clientmessages/DeviceCommands.hpp"
#include "shared/errors/TandrelError.hpp"

// Wake-up tokens and waking end to end: the real daemon in this process's namespace finds the
// simulator through avahi in a peer namespace; the command-line client makes tokens and wakes
// through the public classes; the magic packets are caught in the simulator's namespace.

using namespace tandrel;
using namespace tandrel::test;
using namespace std::chrono_literals;

namespace {

constexpr auto kDeadline = 60s;
constexpr const char* kUdid = "SIM-UDID-WAKE-1";

// A UDP socket on the wake port inside the named namespace; a thread of its own joins the
// namespace so the rest of the process stays where it is.
UniqueFd wakePortSocket(const std::string& ns, int family) {
    UniqueFd result;
    std::thread([&] {
        UniqueFd nsFd(::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
        if (!nsFd || ::setns(nsFd.get(), CLONE_NEWNET) != 0) return;
        UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        int on = 1;
        if (family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        sockaddr_storage address{};
        socklen_t length;
        if (family == AF_INET) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
            v4->sin_family = AF_INET;
            v4->sin_port = htons(9);
            length = sizeof(sockaddr_in);
        } else {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(9);
            length = sizeof(sockaddr_in6);
        }
        if (fd && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) == 0) result = std::move(fd);
    }).join();
    return result;
}

// Every datagram waiting on a non-blocking socket.
std::vector<Bytes> drain(int fd) {
    std::vector<Bytes> datagrams;
    for (;;) {
        Bytes buffer(2048);
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0) return datagrams;
        buffer.resize(static_cast<std::size_t>(n));
        datagrams.push_back(std::move(buffer));
    }
}

class WakeEndToEndTest : public DaemonFixture {
protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ::setenv("TANDREL_LOG_LEVEL", "debug", 1);
        ::setenv("TANDREL_LOG_PRIVATE", "1", 1);
        daemonLog_ = (base_ / "user" / "daemon.log").string();
    }
    void TearDown() override {
        device_.reset();
        deviceAvahi_.reset();
        hostAvahi_.reset();
        peer_.reset();
        DaemonFixture::TearDown();
    }

    // The simulator advertising from its namespace, paired with the daemon's store, and the
    // daemon holding a device object for it.
    void startPaired(AvahiFamilies deviceFamilies) {
        local_ = uniqueName("vwk");
        ASSERT_TRUE(startAvahiPeers(local_, peer_, hostAvahi_, deviceAvahi_, deviceFamilies));
        startHelper();
        std::vector<std::string> argv = deviceAvahi_->runPrefix();
        argv.insert(argv.end(), {buildPath("sim/devsim/tandrel-devsim"), "--store", (base_ / "device").string(), "--listen",
                                 "::", "--name", "Sim Phone", "--model", "SimPhone9,1", "--udid", kUdid, "--pinless", "--share-sensitive-info",
                                 "--exit-with-parent", "--advertise"});
        device_ = std::make_unique<ChildProcess>(argv, true);
        auto port = device_->waitFor("LISTENING ", kDeadline);
        ASSERT_TRUE(port);
        ASSERT_TRUE(device_->waitFor("ADVERT _tandrel._tcp established", kDeadline));

        // A first run settles the daemon's folder; the pairing is stored there while it is down.
        {
            auto first = startDaemon();
            ASSERT_TRUE(waitUntil([&] { return daemonPid().has_value(); }, kDeadline)) << readAll(daemonLog_);
            first->stop(SIGTERM, kDeadline);
        }
        {
            auto store = FileBasedPairingDataStorageProvider::create(userDirectory());
            ASSERT_TRUE(store.ok()) << store.error().description();
            sim::HostChannel channel(NetHostPort{NetHost::fromText(PeerNetwork::peerIPv4(1)), static_cast<std::uint16_t>(std::stoi(*port))},
                                     false, store.value(), "Test Host");
            ASSERT_TRUE(channel.waitForSetup(kDeadline));
            channel.initiatePairing();
            for (;;) {
                auto outcome = channel.nextOutcome(kDeadline);
                ASSERT_TRUE(outcome) << "no pairing outcome";
                if (outcome->as<controlchannel::PairingOutcome::success>()) break;
                ASSERT_FALSE(outcome->as<controlchannel::PairingOutcome::failure>()) << "pairing failed";
            }
        }
        chownTree(userDirectory());
        daemon_ = startDaemon();
        ASSERT_TRUE(logShows("Created new object device-")) << readAll(daemonLog_);
    }

    std::unique_ptr<ChildProcess> startDaemon() {
        return asUser({"sh", "-c", "exec \"" DAEMON_PROGRAM "\" >>\"" + daemonLog_ + "\" 2>&1"});
    }
    bool logShows(const std::string& text) {
        return waitUntil([&] { return readAll(daemonLog_).find(text) != std::string::npos; }, kDeadline);
    }
    std::size_t logCount(const std::string& text) {
        auto log = readAll(daemonLog_);
        std::size_t count = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
        return count;
    }
    std::unique_ptr<ChildProcess> client(std::vector<std::string> args) {
        args.insert(args.begin(), DEMO_CLIENT);
        args.insert(args.end(), {"--timeout", "60"});
        return asUser(args);
    }
    void command(const std::string& line) {
        ASSERT_TRUE(device_->writeLine(line));
        ASSERT_TRUE(device_->waitFor("OK " + line, kDeadline));
    }
    Bytes deviceMac() {
        auto text = shOutput(peer_->ns().prefix() + "cat /sys/class/net/" + peer_->link(0).peer() + "/address");
        text = text.substr(0, text.find('\n'));
        std::erase(text, ':');
        return hexDecoded(text).value_or(Bytes{});
    }

    std::string daemonLog_;
    std::string local_;
    std::unique_ptr<PeerNetwork> peer_;
    std::unique_ptr<PrivateAvahi> hostAvahi_, deviceAvahi_;
    std::unique_ptr<ChildProcess> device_;
    std::unique_ptr<ChildProcess> daemon_;
};

}  // namespace

// A token over a link-local channel, a wake by ping while the device is up, then one magic
// packet for a sleeping device and an answer once it advertises again; a token for a device
// that never comes answers with not-found after its time-out.
TEST_F(WakeEndToEndTest, ATokenWakesTheSleepingSimulatorByWakeOnLAN) {
    startPaired({.ipv4 = false, .ipv6 = true});
    if (HasFatalFailure()) return;
    const Bytes mac = deviceMac();
    ASSERT_EQ(mac.size(), 6u);
    const std::string tokenPath = (home() / "token").string();

    auto made = client({"token", kUdid, tokenPath});
    auto line = made->waitFor("TOKEN ", kDeadline);
    ASSERT_TRUE(line) << readAll(daemonLog_);
    EXPECT_EQ(*line, "udid=" + std::string(kUdid) + " mac=" + hexEncodedString(mac, HexStringEncodingOptions::macAddress) +
                         " index=" + std::to_string(::if_nametoindex(local_.c_str())) + " version=1");

    // Up and connected: pinged over its channel.
    auto pinged = client({"wake", tokenPath, "10"});
    ASSERT_TRUE(pinged->waitFor("WOKEN " + std::string(kUdid), kDeadline)) << readAll(daemonLog_);
    EXPECT_EQ(logCount("Pinging discovered device to wake it."), 1u);

    UniqueFd v4 = wakePortSocket(peer_->ns().name(), AF_INET);
    UniqueFd v6 = wakePortSocket(peer_->ns().name(), AF_INET6);
    ASSERT_TRUE(v4 && v6);
    command("sleep");
    ASSERT_TRUE(logShows("Removing lost device")) << readAll(daemonLog_);
    // Asleep means gone from the network too: an advert published again before the withdrawal
    // reached the host's cache only refreshes the cached one, and no browser hears of it.
    ASSERT_TRUE(logShows("removed Sim Phone._tandrel._tcp.local")) << readAll(daemonLog_);

    auto waking = client({"wake", tokenPath, "10"});
    ASSERT_TRUE(waking->waitFor("STEP waking", kDeadline));
    std::vector<Bytes> caught4, caught6;
    ASSERT_TRUE(waitUntil([&] {
        for (auto& d : drain(v4.get())) caught4.push_back(std::move(d));
        for (auto& d : drain(v6.get())) caught6.push_back(std::move(d));
        return !caught4.empty() && !caught6.empty();
    }, kDeadline)) << readAll(daemonLog_);
    Bytes magic(6, 0xFF);
    for (int i = 0; i < 16; ++i) magic.insert(magic.end(), mac.begin(), mac.end());
    EXPECT_EQ(caught4.at(0), magic);
    EXPECT_EQ(caught6.at(0), magic);
    EXPECT_EQ(logCount("wake device: " + std::string(kUdid)), 1u) << "answered only once the device is back";

    command("wake");
    ASSERT_TRUE(waking->waitFor("WOKEN " + std::string(kUdid), kDeadline)) << readAll(daemonLog_);
    EXPECT_EQ(logCount("wake device: " + std::string(kUdid)), 2u);
    EXPECT_EQ(logCount("Failed to wake device"), 0u);
    for (auto& d : drain(v4.get())) caught4.push_back(std::move(d));
    for (auto& d : drain(v6.get())) caught6.push_back(std::move(d));
    EXPECT_EQ(caught4.size(), 1u) << "one copy to the link's broadcast address";
    EXPECT_EQ(caught6.size(), 1u) << "one copy to the link's all-nodes address";

    // A device the daemon never sees.
    auto stored = readFileBounded(tokenPath, 64 * 1024);
    ASSERT_TRUE(stored.ok());
    DeviceWakeupToken unknown = DeviceWakeupToken::create(stored.value());
    unknown.targetUDID = "NO-SUCH-DEVICE";
    const std::string unknownPath = (home() / "unknown-token").string();
    ASSERT_TRUE(writeFileAtomically(unknownPath, *unknown.data(), 0644).ok());
    const auto asked = std::chrono::steady_clock::now();
    auto lost = client({"wake", unknownPath, "1"});
    ASSERT_TRUE(lost->waitFor("FAILED waking: 1000 Failed to discover device, may not have woken up.", kDeadline))
        << readAll(daemonLog_);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 1s);
}

TEST_F(WakeEndToEndTest, AChannelOverIPv4GivesNoInterfaceIndex) {
    startPaired({.ipv4 = true, .ipv6 = false});
    if (HasFatalFailure()) return;
    auto made = client({"token", kUdid, (home() / "token").string()});
    ASSERT_TRUE(made->waitFor("FAILED wake-up token: " + std::to_string(TandrelError::networkInterfaceIndexUnavailable().code()) +
                                  " Cannot produce wakeup token because network interface index is not available.",
                              kDeadline))
        << readAll(daemonLog_);
}
