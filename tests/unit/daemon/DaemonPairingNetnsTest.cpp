#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "Netns.hpp"
#include "PrivateAvahi.hpp"
#include "TestSupport.hpp"
#include "platform/plist/PropertyList.hpp"
#include "shared/ipc/WispServiceVersionManagement.hpp"

// The real daemon and its storage helper in this test's namespace, the device simulator in a
// peer namespace, each side with its own avahi-daemon, and the command-line client as the
// daemon's clients: pairing by PIN, one client at a time, cancel and unpair, and pairing again,
// end to end.

using namespace tandrel;
using namespace tandrel::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr auto kDeadline = 60s;
constexpr const char* kUdid = "SIM-UDID-DAEMON-PAIRING";
constexpr const char* kLabel = "com.quorvel.Feldric.tandreld";

std::size_t filesIn(const fs::path& root, const std::string& parent) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
        if (it->path().extension() == ".plist" && it->path().parent_path().filename() == parent) ++n;
    return n;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class DaemonPairingTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!isRoot()) GTEST_SKIP() << "needs root for network namespaces, avahi-daemon and the storage helper";
        base_ = makeTempDirectory("daemon-pairing");
        for (auto dir : {"home", "xdg/tandrel", "protected", "run", "services", "home/.config/tandrel/defaults"})
            fs::create_directories(base_ / dir);
        for (auto dir : {"home", "xdg", "xdg/tandrel", "protected"}) ::chmod((base_ / dir).c_str(), 0700);
        const auto daemon = fs::canonical(DAEMON_PROGRAM).string();
        std::ofstream(base_ / "entitlements") << daemon << " com.quorvel.private.security.storage.Portcull\n";
        ::chmod((base_ / "entitlements").c_str(), 0644);
        std::ofstream(base_ / "services" / (std::string(kLabel) + ".service")) << "Program=" << daemon << "\n";
        Bytes settings = writeBinaryPropertyList(PlistValue(defaults()));
        std::ofstream(base_ / "home/.config/tandrel/defaults/com.quorvel.tandrel.plist", std::ios::binary)
            .write(reinterpret_cast<const char*>(settings.data()), static_cast<std::streamsize>(settings.size()));
        for (auto [name, value] : std::vector<std::pair<const char*, fs::path>>{
                 {"HOME", base_ / "home"}, {"XDG_RUNTIME_DIR", base_ / "xdg"}, {"TANDREL_SYSTEM_RUNTIME_DIR", base_ / "run"},
                 {"TANDREL_ENTITLEMENTS_FILE", base_ / "entitlements"}, {"TANDREL_CORLITH_ROOT", base_ / "protected"},
                 {"TANDREL_SERVICE_DIRS", base_ / "services"}})
            ::setenv(name, value.c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        ::setenv("TANDREL_LOG_STDERR", "1", 1);

        ASSERT_TRUE(startAvahiPeers(uniqueName("vdp"), peer_, hostAvahi_, peerAvahi_));
        helper_ = std::make_unique<ChildProcess>(std::vector<std::string>{HELPER_PROGRAM});
        ASSERT_TRUE(waitUntil([&] { return !fs::is_empty(base_ / "run"); }, kDeadline)) << "the storage helper did not start";
        startDaemon();

        std::vector<std::string> argv = peerAvahi_->runPrefix();
        argv.insert(argv.end(), {buildPath("sim/devsim/tandrel-devsim"), "--store", (base_ / "device").string(), "--name",
                                 "Sim Phone", "--model", "SimPhone9,1", "--udid", kUdid, "--exit-with-parent",
                                 "--advertise"});
        if (sharesSensitiveInfo()) argv.push_back("--share-sensitive-info");
        const auto options = deviceOptions();
        argv.insert(argv.end(), options.begin(), options.end());
        device_ = std::make_unique<ChildProcess>(argv, true);
        ASSERT_TRUE(device_->waitFor("ADVERT _tandrel._tcp established", kDeadline));
    }
    void TearDown() override {
        // A stopped process would never take the signal that ends it.
        if (device_) device_->resume();
        device_.reset();
        halcyd_.reset();
        if (daemon_) daemon_->stop(SIGTERM, 30s);
        daemon_.reset();
        helper_.reset();
        peerAvahi_.reset();
        hostAvahi_.reset();
        peer_.reset();
        for (auto name : {"HOME", "XDG_RUNTIME_DIR", "TANDREL_SYSTEM_RUNTIME_DIR", "TANDREL_ENTITLEMENTS_FILE",
                          "TANDREL_CORLITH_ROOT", "TANDREL_SERVICE_DIRS", "DBUS_SYSTEM_BUS_ADDRESS"})
            ::unsetenv(name);
        // What a client started on demand after the daemon stopped, before its folders go.
        endDescendants();
        if (!base_.empty()) fs::remove_all(base_);
    }

    virtual bool sharesSensitiveInfo() const { return true; }
    // More options of the simulated device.
    virtual std::vector<std::string> deviceOptions() const { return {}; }
    // The daemon's settings.
    virtual PlistValue::Dictionary defaults() const {
        return {{"hostDeviceDiscoveryPrewarmingDelay", PlistValue(std::int64_t{1})}};
    }
    // Where the daemon's standard error goes; empty: where the test's goes.
    virtual fs::path daemonLog() const { return {}; }

    // Started by the test, not on demand: the registration it writes names it.
    void startDaemon() {
        const auto log = daemonLog();
        daemon_ = std::make_unique<ChildProcess>(
            log.empty() ? std::vector<std::string>{DAEMON_PROGRAM}
                        : std::vector<std::string>{"sh", "-c", "exec 2>>\"$0\"; exec \"$1\"", log.string(), DAEMON_PROGRAM});
        const auto pidFile = base_ / "xdg/tandrel" / (std::string(kLabel) + ".pid");
        ASSERT_TRUE(waitUntil([&] {
            long pid = 0;
            std::ifstream(pidFile) >> pid;
            return pid == daemon_->pid();
        }, kDeadline)) << "tandreld did not start";
    }

    // The fake UDID under which the daemon lists the device's manual-pairing advert.
    std::string pairableEntry() {
        std::string fake;
        for (int attempt = 0; attempt < 20 && fake.empty(); ++attempt) {
            auto browse = client({"browse"});
            while (auto line = browse->readLine(kDeadline)) {
                if (line->rfind("LISTED ", 0) == 0) break;
                if (line->find("name=\"Sim Phone\"") == std::string::npos) continue;
                // Available, wirelessly, advertised, over the local network and Bluetooth: what a
                // pairable device's snapshot says.
                EXPECT_NE(line->find("connection=available(attachedPhysically: false) auth=unauthenticated connectionFlags=0x319"),
                          std::string::npos)
                    << *line;
                fake = line->substr(7, line->find(' ', 7) - 7);
            }
        }
        return fake;
    }
    // Pairs through the pairable entry with the PIN the device shows; a failure shows what the
    // client said, and the daemon's log where it keeps one.
    void pair(const std::string& fake, const std::string& pins) {
        auto pairing = client({"pair", fake, "--pin-from", pins});
        std::string said;
        const auto account = [&] { return "the client said:\n" + said + daemonAccount(); };
        ASSERT_TRUE(heard(*pairing, "CHALLENGE lastAttemptIncorrect=false", said)) << account();
        auto shown = device_->waitFor("PIN ", kDeadline);
        ASSERT_TRUE(shown) << daemonAccount();
        write(pins, *shown);
        ASSERT_TRUE(heard(*pairing, "PAIRED " + fake, said)) << account();
        EXPECT_EQ(heard(*pairing, "RESOLVED ", said), std::optional<std::string>(kUdid)) << account();
    }
    // The daemon's log, when it writes one of its own.
    std::string daemonAccount() const {
        const auto log = daemonLog();
        return log.empty() ? std::string() : "the daemon's log:\n" + readFile(log);
    }
    // The rest of the client's first line that starts with prefix; what it said on the way is
    // added to `said`.
    static std::optional<std::string> heard(ChildProcess& client, const std::string& prefix, std::string& said) {
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            auto line = left.count() > 0 ? client.readLine(left) : std::nullopt;
            if (!line) return std::nullopt;
            said += *line + "\n";
            if (line->rfind(prefix, 0) == 0) return line->substr(prefix.size());
        }
    }
    // A client pairing through `entry` that the device asked for a PIN, and the PIN it shows
    // (empty when none). The client waits for its PIN as long as another client may take to
    // start on a busy machine.
    std::pair<std::unique_ptr<ChildProcess>, std::string> challenged(const std::string& entry, const std::string& pins) {
        auto pairing = client({"pair", entry, "--pin-from", pins, "--timeout", "100"});
        std::optional<std::string> shown;
        if (pairing->waitFor("CHALLENGE lastAttemptIncorrect=false", kDeadline)) shown = device_->waitFor("PIN ", kDeadline);
        return {std::move(pairing), shown.value_or("")};
    }
    // A client's pairing through `entry`, cancelled once the device shows its PIN (and
    // beforeCancel ran): the client's answer to its cancel, nothing when none came. The client's
    // time-out, well past the daemon's deadline, bounds only the wait for that answer.
    std::optional<std::string> cancelAnswer(const std::string& entry, const std::string& pins,
                                            const std::function<void()>& beforeCancel = {}) {
        auto pairing = client({"pair", entry, "--pin-from", pins, "--timeout", "40"});
        if (!pairing->waitFor("CHALLENGE lastAttemptIncorrect=false", kDeadline) || !device_->waitFor("PIN ", kDeadline))
            return std::nullopt;
        if (beforeCancel) beforeCancel();
        write(pins, "cancel");
        auto answer = pairing->readLine(kDeadline);
        while (answer && answer->rfind("CANCEL", 0) != 0) answer = pairing->readLine(kDeadline);
        return answer;
    }
    // What a client pairing through `entry` hears while another pairing runs: nothing when it
    // was not refused.
    std::optional<std::string> refusal(const std::string& entry) {
        return client({"pair", entry, "--pin-from", fifo("other-" + std::to_string(++refusals_))})
            ->waitFor("FAILED pairing: ", kDeadline);
    }
    // Whether the daemon reaches the device by pair-verify under its real UDID.
    bool reachedPaired() {
        for (int attempt = 0; attempt < 60; ++attempt) {
            auto show = client({"show", kUdid});
            auto line = show->waitFor("DEVICE " + std::string(kUdid) + " ", kDeadline);
            if (line && line->find("auth=authenticated(1)") != std::string::npos) return true;
        }
        return false;
    }

    // halcyd for the tunnels, and the device paired through its pairable entry (fake) and
    // reached by pair-verify.
    void startHalcydAndPair(std::string& fake, const std::string& pins) {
        halcyd_ = std::make_unique<ChildProcess>(std::vector<std::string>{HALCYD_PROGRAM, "--exit-with-parent"});
        ASSERT_TRUE(halcyd_->waitFor("READY", kDeadline));
        fake = pairableEntry();
        ASSERT_FALSE(fake.empty()) << "the daemon did not list the device";
        pair(fake, pins);
        ASSERT_TRUE(reachedPaired());
    }

    // Until the device hears that the host unpaired it.
    void waitUntilDeviceUnpaired() {
        for (;;) {
            auto state = device_->waitFor("STATE #", kDeadline);
            ASSERT_TRUE(state) << "the device did not hear the unpair notice";
            if (state->ends_with(" unauthenticated")) return;
        }
    }
    // A client holds a tunnel usage assertion on the device, the device answers a ping through
    // the tunnel, and the client releases it.
    void tunnelAndPing() {
        ChildProcess holder({DEMO_CLIENT, "assert", kUdid, "--timeout", "100"}, true);
        std::optional<std::string> line;
        do line = holder.readLine(120s);
        while (line && line->rfind("TUNNEL ", 0) != 0 && line->rfind("FAILED ", 0) != 0);
        ASSERT_TRUE(line && line->rfind("TUNNEL ", 0) == 0) << line.value_or("no answer to the assertion");
        EXPECT_TRUE(sh("ping -6 -c 1 -W 10 " + line->substr(7) + " >/dev/null")) << "no answer through the tunnel";
        ASSERT_TRUE(holder.writeLine("release"));
        ASSERT_TRUE(holder.waitFor("RELEASED ", kDeadline));
    }

    std::unique_ptr<ChildProcess> client(std::vector<std::string> args) {
        args.insert(args.begin(), DEMO_CLIENT);
        return std::make_unique<ChildProcess>(args);
    }
    std::string fifo(const std::string& name) {
        auto path = (base_ / name).string();
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        return path;
    }
    static void write(const std::string& path, const std::string& line) { std::ofstream(path) << line << "\n"; }

    fs::path base_;
    std::unique_ptr<PeerNetwork> peer_;
    std::unique_ptr<PrivateAvahi> hostAvahi_, peerAvahi_;
    std::unique_ptr<ChildProcess> helper_, daemon_, device_, halcyd_;
    int refusals_ = 0;
};

}  // namespace

TEST_F(DaemonPairingTest, ClientsPairByPinOneAtATimeCancelAndUnpair) {
    // The device is listed by its manual-pairing advert, unpaired.
    const auto fake = pairableEntry();
    ASSERT_FALSE(fake.empty()) << "the daemon did not list the device";

    // The first client is asked for the PIN; a second one at the same time is refused.
    const auto pins = fifo("pins");
    auto [first, pin] = challenged(fake, pins);
    ASSERT_FALSE(pin.empty());
    auto refused = refusal(fake);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("The system is already attempting to pair with this device."), std::string::npos) << *refused;

    // A wrong PIN is asked for again; the client cancels its pairing instead, and the device
    // confirms the cancel.
    write(pins, pin == "000000" ? "000001" : "000000");
    ASSERT_TRUE(first->waitFor("CHALLENGE lastAttemptIncorrect=true", kDeadline));
    write(pins, "cancel");
    EXPECT_EQ(first->readLine(kDeadline), std::optional<std::string>("CANCELLED"));
    ASSERT_TRUE(first->waitFor("FAILED the pairing was cancelled", kDeadline));

    // So the next client pairs, with the PIN the device shows now.
    auto third = client({"pair", fake, "--pin-from", pins});
    ASSERT_TRUE(third->waitFor("CHALLENGE lastAttemptIncorrect=false", kDeadline));
    auto shown = device_->waitFor("PIN ", kDeadline);
    ASSERT_TRUE(shown);
    write(pins, *shown);
    ASSERT_TRUE(third->waitFor("PAIRED " + fake, kDeadline));
    EXPECT_EQ(third->waitFor("RESOLVED ", kDeadline), std::optional<std::string>(kUdid));
    EXPECT_EQ(filesIn(base_ / "protected", "peers"), 1u) << "the host's record";
    EXPECT_EQ(filesIn(base_ / "device", "peers"), 1u) << "the device's record";

    // The daemon reaches the device by pair-verify under its real UDID.
    bool reached = false;
    for (int attempt = 0; attempt < 60 && !reached; ++attempt) {
        auto show = client({"show", kUdid});
        auto line = show->waitFor("DEVICE " + std::string(kUdid) + " ", kDeadline);
        reached = line && line->find("auth=authenticated(1) connectionFlags=0x119 authFlags=0x9") != std::string::npos;
    }
    ASSERT_TRUE(reached);

    // Unpaired through its endpoint: the record goes and the device hears of it.
    ASSERT_TRUE(client({"unpair", kUdid})->waitFor("UNPAIRED " + std::string(kUdid), kDeadline));
    EXPECT_EQ(filesIn(base_ / "protected", "peers"), 0u);
    bool heard = false;
    while (!heard) {
        auto state = device_->waitFor("STATE #", kDeadline);
        ASSERT_TRUE(state) << "the device did not hear the unpair notice";
        heard = state->ends_with(" unauthenticated");
    }

    // The pairable entry forgot the pairing with the record: the device pairs through it again.
    pair(fake, pins);

    // The daemon holds no pairing for an unknown UDID.
    auto unknown = client({"unpair", "NO-SUCH-UDID", "--daemon"})->waitFor("FAILED unpairing: ", kDeadline);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->rfind("1000 ", 0), 0u) << *unknown;
}

namespace {

class PrivateDevicePairingTest : public DaemonPairingTest {
protected:
    bool sharesSensitiveInfo() const override { return false; }
};

}  // namespace

// A device that keeps its identifiers to itself is known by the UDID its pairing resolved to:
// listed, reached and unpaired under it.
TEST_F(PrivateDevicePairingTest, ADeviceThatKeepsItsIdentifiersIsKnownByItsResolvedUDID) {
    const auto fake = pairableEntry();
    ASSERT_FALSE(fake.empty()) << "the daemon did not list the device";
    pair(fake, fifo("pins"));
    ASSERT_TRUE(reachedPaired()) << "not listed under the resolved UDID";
    ASSERT_TRUE(client({"unpair", kUdid})->waitFor("UNPAIRED " + std::string(kUdid), kDeadline));
    EXPECT_EQ(filesIn(base_ / "protected", "peers"), 0u);
}

// However the pairing went, a device paired again is reached by pair-verify at once, though the
// connection the old pairing left behind still lives, and tunnels again.
TEST_F(DaemonPairingTest, ADevicePairedAgainIsReachedAndTunnelsWhicheverWayItWasUnpaired) {
    std::string fake;
    const auto pins = fifo("pins");
    startHalcydAndPair(fake, pins);
    if (HasFatalFailure()) return;
    tunnelAndPing();
    if (HasFatalFailure()) return;

    const auto unpaired = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"unpair", kUdid});
        ASSERT_TRUE(client(args)->waitFor("UNPAIRED " + std::string(kUdid), kDeadline));
    };
    const struct {
        const char* way;
        std::function<void()> unpair;
    } cases[] = {
        {"through the device's endpoint", [&] { unpaired({}); }},
        {"through the daemon", [&] { unpaired({"--daemon"}); }},
        {"after the daemon started again",
         [&] {
             daemon_->stop(SIGTERM, 30s);
             startDaemon();
             ASSERT_TRUE(reachedPaired()) << "the new daemon did not reach the device";
             unpaired({});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.way);
        c.unpair();
        if (HasFatalFailure()) return;
        waitUntilDeviceUnpaired();
        EXPECT_EQ(filesIn(base_ / "protected", "peers"), 0u);
        pair(fake, pins);
        ASSERT_TRUE(reachedPaired()) << "the device stayed unauthenticated";
        tunnelAndPing();
        if (HasFatalFailure()) return;
    }
}

namespace {

// The daemon's every line in a file, to see what it has done.
class LoggedDaemonPairingTest : public DaemonPairingTest {
protected:
    void SetUp() override {
        ::setenv("TANDREL_LOG_LEVEL", "info", 1);
        DaemonPairingTest::SetUp();
    }
    void TearDown() override {
        DaemonPairingTest::TearDown();
        ::unsetenv("TANDREL_LOG_LEVEL");
    }
    fs::path daemonLog() const override { return base_ / "daemon.log"; }

    std::size_t linesWith(const std::string& text) const {
        std::size_t n = 0;
        std::ifstream in(daemonLog());
        for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
        return n;
    }
    // The first line with the text, empty when none has it.
    std::string firstLineWith(const std::string& text) const {
        std::ifstream in(daemonLog());
        for (std::string line; std::getline(in, line);)
            if (line.find(text) != std::string::npos) return line;
        return {};
    }

    void unpaired() {
        ASSERT_TRUE(client({"unpair", kUdid})->waitFor("UNPAIRED " + std::string(kUdid), kDeadline));
        waitUntilDeviceUnpaired();
    }
    // Paired once through its manual-pairing advert (fake) and unpaired: the device is listed
    // twice, under its UDID and by the advert, and both entries know it.
    void listedTwice(std::string& fake, const std::string& pins) {
        fake = pairableEntry();
        ASSERT_FALSE(fake.empty()) << "the daemon did not list the device";
        pair(fake, pins);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(reachedPaired());
        unpaired();
    }
};

// The daemon prefers a datagram tunnel.
class DatagramTunnelTest : public DaemonPairingTest, public testing::WithParamInterface<std::string> {
protected:
    PlistValue::Dictionary defaults() const override {
        auto d = DaemonPairingTest::defaults();
        d["hostTunnelConnectionProtocol"] = PlistValue(GetParam());
        return d;
    }
};

}  // namespace

// An unpaired device keeps its channel. When the device drops it, the daemon connects again
// without a pairing to verify, or, refused each time, gives up and is left with the device's
// advert. Either way, paired again through its manual-pairing advert, the device is reached,
// tunnels and unpairs under its real UDID as after its first pairing.
TEST_F(LoggedDaemonPairingTest, AnUnpairedDeviceThatDroppedItsChannelIsReachedWhenPairedAgain) {
    std::string fake;
    const auto pins = fifo("pins");
    startHalcydAndPair(fake, pins);
    if (HasFatalFailure()) return;
    const auto tell = [&](const std::string& command) {
        ASSERT_TRUE(device_->writeLine(command));
        ASSERT_TRUE(device_->waitFor("OK " + command, kDeadline));
    };
    const std::string givenUp = "Not attempting to reconnect invalidated control channel";
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "the device refuses the daemon's channels" : "the device takes the daemon's channels");
        ASSERT_TRUE(client({"unpair", kUdid})->waitFor("UNPAIRED " + std::string(kUdid), kDeadline));
        waitUntilDeviceUnpaired();
        if (HasFatalFailure()) return;
        const auto givenUpBefore = linesWith(givenUp);
        if (refused) tell("refuse");
        tell("drop");
        if (HasFatalFailure()) return;
        if (refused) {
            ASSERT_TRUE(waitUntil([&] { return linesWith(givenUp) > givenUpBefore; }, kDeadline)) << readFile(daemonLog());
            tell("accept");
        } else {
            // The next channel fails pair-verify for want of a record and stays, unpaired.
            for (;;) {
                auto setUp = device_->waitFor("SETUP-COMPLETE #", kDeadline);
                ASSERT_TRUE(setUp) << "the daemon did not connect again";
                if (setUp->ends_with(" unauthenticated")) break;
            }
        }
        if (HasFatalFailure()) return;
        pair(fake, pins);
        ASSERT_TRUE(reachedPaired()) << "the device stayed unauthenticated";
        tunnelAndPing();
        if (HasFatalFailure()) return;
    }
    ASSERT_TRUE(client({"unpair", kUdid})->waitFor("UNPAIRED " + std::string(kUdid), kDeadline));
    waitUntilDeviceUnpaired();
    EXPECT_EQ(filesIn(base_ / "protected", "peers"), 0u);
    // Whether TCP was forced says what kind of tunnel was asked for: no text of the device's to
    // keep private.
    EXPECT_GT(linesWith("forcefully using TCP:false"), 0u);
}

// The device answers from the address the host reached it at, so the preferred tunnel comes up,
// with no fall back to TCP.
TEST_P(DatagramTunnelTest, ComesUpOverALinkWithTwoAddresses) {
    std::string fake;
    startHalcydAndPair(fake, fifo("pins"));
    if (HasFatalFailure()) return;
    // The device's end of the link gets another link-local address, as the kernel gives a link
    // its own beside the one set by hand. The newest is the source the device's kernel prefers
    // for its answers, and not where the host reaches the device: the host found it before.
    ASSERT_TRUE(peer_->ns().exec("ip addr add fe80::c:1/64 dev " + peer_->link(0).peer() + " nodad"));
    tunnelAndPing();
    if (HasFatalFailure()) return;
    // Every listener the device opened for the tunnel, up to the one that carries it.
    std::vector<std::string> listeners;
    std::optional<std::string> line;
    const auto established = [&] { return line->rfind("TUNNEL ", 0) == 0 && line->find(" established ") != std::string::npos; };
    while ((line = device_->readLine(kDeadline)) && !established())
        if (line->rfind("LISTENER ", 0) == 0) listeners.push_back(*line);
    ASSERT_TRUE(line) << "the device did not say its tunnel was up";
    ASSERT_EQ(listeners.size(), 1u) << ::testing::PrintToString(listeners);
    EXPECT_NE(listeners[0].find(" protocol=" + GetParam() + " "), std::string::npos) << listeners[0];
}

INSTANTIATE_TEST_SUITE_P(Transports, DatagramTunnelTest, testing::Values("quic", "udp"));

// Two clients pair a device whose channel is not up yet: once it is, the one whose request came
// first is asked for the PIN and pairs, and the other is told the channel came too late for it.
TEST_F(LoggedDaemonPairingTest, TwoPairingsWhileTheChannelOpensAreTakenUpInTheOrderTheyCame) {
    const auto fake = pairableEntry();
    ASSERT_FALSE(fake.empty()) << "the daemon did not list the device";
    // Stopped, the device cannot finish the channel's handshake until both requests are in.
    ASSERT_TRUE(device_->pause());
    const auto pins = fifo("pins");
    std::unique_ptr<ChildProcess> clients[] = {client({"pair", fake, "--pin-from", pins}),
                                               client({"pair", fake, "--pin-from", pins})};
    const bool bothIn = waitUntil([&] { return linesWith("Received request to wirelessly pair from peer") >= 2; }, kDeadline);
    ASSERT_TRUE(device_->resume());
    ASSERT_TRUE(bothIn) << readFile(daemonLog());

    std::string answers[2];
    for (int i = 0; i < 2; ++i) {
        std::optional<std::string> line;
        do line = clients[i]->readLine(kDeadline);
        while (line && !line->starts_with("CHALLENGE ") && !line->starts_with("FAILED "));
        answers[i] = line.value_or("no answer");
    }
    const auto firstAsked = firstLineWith("Received request to wirelessly pair from peer");
    const int winner = firstAsked.find("peer[" + std::to_string(clients[0]->pid()) + "]") != std::string::npos ? 0 : 1;
    EXPECT_NE(firstAsked.find("peer[" + std::to_string(clients[winner]->pid()) + "]"), std::string::npos) << firstAsked;
    EXPECT_EQ(answers[winner], "CHALLENGE lastAttemptIncorrect=false");
    EXPECT_NE(answers[1 - winner].find("Unable to establish a connection to the device to initiate pairing."), std::string::npos)
        << answers[1 - winner];
    auto shown = device_->waitFor("PIN ", kDeadline);
    ASSERT_TRUE(shown);
    write(pins, *shown);
    EXPECT_TRUE(clients[winner]->waitFor("PAIRED " + fake, kDeadline));
}

// A client cancels its pairing while the device answers nothing: the attempt ends within the
// daemon's deadline for the device's answer, the client hears its cancel done, and the next
// pairing works once the device answers again. Logged: the next pairing rarely failed under load
// for a cause the client's words alone did not show.
TEST_F(LoggedDaemonPairingTest, ACancelEndsThePairingThoughTheDeviceDoesNotAnswer) {
    const auto fake = pairableEntry();
    ASSERT_FALSE(fake.empty()) << "the daemon did not list the device";
    const auto pins = fifo("pins");
    const auto answer = cancelAnswer(fake, pins, [&] { EXPECT_TRUE(device_->pause()); });
    ASSERT_TRUE(device_->resume());
    EXPECT_EQ(answer, std::optional<std::string>("CANCELLED"));
    pair(fake, pins);
}

namespace {

// The lines of a log at error or fault level, but for those in `expected`.
std::vector<std::string> errorLines(const fs::path& log, const std::vector<std::string>& expected = {}) {
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
        if ((line.find("] error: ") != std::string::npos || line.find("] fault: ") != std::string::npos) &&
            std::find(expected.begin(), expected.end(), line) == expected.end())
            lines.push_back(line);
    return lines;
}

class CleanSessionTest : public LoggedDaemonPairingTest {
protected:
    void SetUp() override {
        // In full, so that a failure shows what was said.
        ::setenv("TANDREL_LOG_PRIVATE", "1", 1);
        LoggedDaemonPairingTest::SetUp();
    }
    void TearDown() override {
        LoggedDaemonPairingTest::TearDown();
        ::unsetenv("TANDREL_LOG_PRIVATE");
    }
};

}  // namespace

// A session whose every step ends as asked (browse, pair, take and release an assertion, unpair,
// cancel the browser) leaves no error- or fault-level line in the client's log or the daemon's.
TEST_F(CleanSessionTest, LeavesNoErrorLineInTheClientOrTheDaemon) {
    halcyd_ = std::make_unique<ChildProcess>(std::vector<std::string>{HALCYD_PROGRAM, "--exit-with-parent"});
    ASSERT_TRUE(halcyd_->waitFor("READY", kDeadline));
    const auto clientLog = base_ / "client.log";
    ChildProcess session({"sh", "-c", "exec 2>>\"$0\"; exec \"$@\"", clientLog.string(), SESSION_CLIENT, "Sim Phone", kUdid},
                         true);
    ASSERT_TRUE(session.waitFor("CHALLENGE", 150s));
    auto shown = device_->waitFor("PIN ", kDeadline);
    ASSERT_TRUE(shown);
    ASSERT_TRUE(session.writeLine(*shown));
    std::vector<std::string> steps;
    while (auto line = session.readLine(150s)) {
        steps.push_back(*line);
        if (*line == "DONE" || line->rfind("FAILED", 0) == 0) break;
    }
    ASSERT_FALSE(steps.empty());
    ASSERT_EQ(steps.back(), "DONE") << ::testing::PrintToString(steps) << readFile(clientLog) << readFile(daemonLog());
    const pid_t client = session.pid();
    EXPECT_EQ(session.stop(0, 30s), 0);
    // The daemon hears the client go from both device objects it used, then stops in order.
    const std::string gone = "Releasing usage assertions owned by disconnected peer anonymous-listener peer[" +
                             std::to_string(client) + "]";
    EXPECT_TRUE(waitUntil([&] {
        const auto text = readFile(daemonLog());
        const auto first = text.find(gone);
        return first != std::string::npos && text.find(gone, first + 1) != std::string::npos;
    }, kDeadline)) << readFile(daemonLog());
    ASSERT_EQ(daemon_->stop(SIGTERM, 30s), 0);
    daemon_.reset();
    // The library runs from the build tree, not from where it would be installed; its version
    // check says so, rightly.
    const auto installed = WispServiceVersionManagement::defaultEnvironment().installedFrameworksPath;
    EXPECT_EQ(errorLines(clientLog,
                         {"[wispserviceversion] error: Tandrel.framework does not exist at its expected path of " + installed,
                          "[wispserviceversion] error: Failed to load correct service version. Tandrel functionality may be "
                          "extremely impaired"}),
              std::vector<std::string>{})
        << readFile(clientLog);
    EXPECT_EQ(errorLines(daemonLog()), std::vector<std::string>{}) << readFile(daemonLog());
}

// Unpaired, the device is listed twice: under its UDID and by its manual-pairing advert. It takes
// one pairing at a time, whichever entry each client comes through: a second client hears what a
// second client of its own entry would, and the first one pairs.
TEST_F(LoggedDaemonPairingTest, ADeviceListedTwiceTakesOnePairingThroughEitherEntry) {
    std::string fake;
    const auto pins = fifo("pins");
    listedTwice(fake, pins);
    if (HasFatalFailure()) return;

    const struct {
        std::string first, second, refusal;
    } cases[] = {
        {kUdid, fake, "The system is already attempting to pair with this device."},
        {fake, kUdid, "1028 Host is already attempting to pair with this device."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("first through " + c.first);
        auto [first, pin] = challenged(c.first, pins);
        ASSERT_FALSE(pin.empty());
        auto refused = refusal(c.second);
        ASSERT_TRUE(refused) << "the second entry paired too";
        EXPECT_NE(refused->find(c.refusal), std::string::npos) << *refused;
        write(pins, pin);
        ASSERT_TRUE(first->waitFor("PAIRED " + c.first, kDeadline));
        ASSERT_TRUE(reachedPaired());
        unpaired();
        if (HasFatalFailure()) return;
    }
    // A refusal for another client's pairing is no error of the system's.
    for (const auto& line : errorLines(daemonLog())) EXPECT_EQ(line.find("pairing initiation"), std::string::npos) << line;
}

// A client pairs through the manual-pairing advert while that entry's channel still opens (the
// device is stopped), and then another through the device's UDID: the one that asked first
// pairs, and the later one is told that a pairing is under way.
TEST_F(LoggedDaemonPairingTest, TheFirstToAskPairsThoughItsEntrysChannelStillOpens) {
    std::string fake;
    const auto pins = fifo("pins");
    listedTwice(fake, pins);
    if (HasFatalFailure()) return;
    const std::string asked = "Received request to wirelessly pair from peer";
    const auto before = linesWith(asked);
    ASSERT_TRUE(device_->pause());
    auto first = client({"pair", fake, "--pin-from", pins, "--timeout", "100"});
    const bool waits = waitUntil([&] { return linesWith(asked) > before; }, kDeadline);
    // The daemon answers it alone: a pairing it started would wait for the stopped device.
    const auto refused = waits ? refusal(kUdid) : std::nullopt;
    ASSERT_TRUE(device_->resume());
    ASSERT_TRUE(waits) << readFile(daemonLog());
    ASSERT_TRUE(refused) << "the later client's pairing started";
    EXPECT_NE(refused->find("1028 Host is already attempting to pair with this device."), std::string::npos) << *refused;
    ASSERT_TRUE(first->waitFor("CHALLENGE lastAttemptIncorrect=false", kDeadline));
    auto shown = device_->waitFor("PIN ", kDeadline);
    ASSERT_TRUE(shown);
    write(pins, *shown);
    EXPECT_TRUE(first->waitFor("PAIRED " + fake, kDeadline));
}

// The advert entry takes no word from the pairing store: paired through its UDID and then in
// pairing mode, the device pairs again through its manual-pairing advert with a PIN and is
// reached as before. Paired through the advert, it is already paired through its UDID.
TEST_F(LoggedDaemonPairingTest, ADevicePairedThroughItsUdidPairsAgainThroughItsAdvert) {
    std::string fake;
    const auto pins = fifo("pins");
    listedTwice(fake, pins);
    if (HasFatalFailure()) return;
    {
        auto [pairing, pin] = challenged(kUdid, pins);
        ASSERT_FALSE(pin.empty());
        write(pins, pin);
        ASSERT_TRUE(pairing->waitFor("PAIRED " + std::string(kUdid), kDeadline));
        ASSERT_TRUE(reachedPaired());
    }
    pair(fake, pins);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(reachedPaired()) << "the record the advert's pairing left";
    EXPECT_EQ(filesIn(base_ / "protected", "peers"), 1u) << "the host's record was replaced";
    unpaired();
    if (HasFatalFailure()) return;

    pair(fake, pins);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(reachedPaired());
    const auto refused = refusal(kUdid);
    ASSERT_TRUE(refused) << "paired again through " << kUdid;
    EXPECT_NE(refused->find("The device is already paired."), std::string::npos) << *refused;
}

namespace {

// The device meets a host's cancel of a pairing as the parameter says.
class UnansweredCancelTest : public LoggedDaemonPairingTest, public testing::WithParamInterface<std::string> {
protected:
    std::vector<std::string> deviceOptions() const override { return {"--on-cancel", GetParam()}; }
};

}  // namespace

// The device does not confirm a client's cancel: it drops the channel, or rejects the pairing
// itself and never answers. Either way the pairing has ended, and the client hears its cancel
// done within the daemon's deadline; the next pairing works.
TEST_P(UnansweredCancelTest, IsDoneOnceThePairingHasEnded) {
    const auto fake = pairableEntry();
    ASSERT_FALSE(fake.empty()) << "the daemon did not list the device";
    const auto pins = fifo("pins");
    EXPECT_EQ(cancelAnswer(fake, pins), std::optional<std::string>("CANCELLED"));
    EXPECT_TRUE(device_->waitFor("CANCEL #", kDeadline)) << "the device was not asked";
    if (GetParam() == "reject") {
        // Answered late, the cancel would end whatever pairing runs on the channel by then.
        EXPECT_GT(linesWith("The device did not cancel the pairing; closing channel"), 0u) << readFile(daemonLog());
    }
    // Neither the device's drop nor the daemon's own close is an error of the system's.
    for (const auto& line : errorLines(daemonLog())) EXPECT_EQ(line.find("cancel"), std::string::npos) << line;
    pair(fake, pins);
}

INSTANTIATE_TEST_SUITE_P(Devices, UnansweredCancelTest, testing::Values("drop", "reject"));
