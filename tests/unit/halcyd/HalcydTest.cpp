#include <gtest/gtest.h>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <grp.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <thread>
#include <iostream>
#include <poll.h>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <fstream>

#include "HeldConnections.hpp"
#include "LogFlood.hpp"
#include "Netns.hpp"
#include "TestSupport.hpp"
#include "platform/Handle.hpp"
#include "platform/coding/ErrorCoding.hpp"
#include "platform/ipc/IpcError.hpp"
#include "platform/ipc/SeqPacket.hpp"
#include "platform/ipc/ServiceDirectory.hpp"
#include "platform/ipc/WispListener.hpp"
#include "platform/remotediscovery/HalcydProtocol.hpp"
#include "platform/remotediscovery/HalcydRemoteServiceDiscovery.hpp"

// halcyd as its own process in the test's namespace, reaching the simulator's service port in
// a peer namespace over a veth pair; the test is its client and its browser.

using namespace tandrel;
using namespace tandrel::test;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;

// What a browser and the devices it reported saw, in order.
struct Observed {
    std::mutex lock;
    std::vector<std::shared_ptr<VuvaroRivezo>> connected;
    int cancelled = 0;
    std::vector<std::string> disconnected;

    std::shared_ptr<VuvaroRivezo> device(const std::string& name) {
        std::lock_guard<std::mutex> g(lock);
        for (auto& d : connected)
            if (d->name() == name) return d;
        return nullptr;
    }
    int cancellations() {
        std::lock_guard<std::mutex> g(lock);
        return cancelled;
    }
    bool sawDisconnect(const std::string& name) {
        std::lock_guard<std::mutex> g(lock);
        return std::count(disconnected.begin(), disconnected.end(), name) > 0;
    }
};

// A connection to the seqpacket socket at `path` whose replies are waited for at most 30 s, or
// -1. Only system calls: fit for the child of a threaded process.
int connectWaitingForReplies(const char* path) {
    int s = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
    timeval tv{30, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
    ::close(s);
    return -1;
}

class HalcydTest : public testing::Test {
protected:
    void SetUp() override {
        if (!isRoot()) GTEST_SKIP() << "needs root for network namespaces and a privileged service";
        dir_ = makeTempDirectory("halcyd");
        fs::create_directory(dir_ / "run");
        // The socket file must be reachable by the unprivileged client of the access tests.
        ::chmod(dir_.c_str(), 0755);
        ::chmod((dir_ / "run").c_str(), 0755);
        ::setenv(servicedir::kSystemRuntimeDirVariable, (dir_ / "run").c_str(), 1);
        net_ = std::make_unique<PeerNetwork>();
        ASSERT_TRUE(net_->ok());
        link_ = uniqueName("thc");
        ASSERT_TRUE(net_->addLink(link_, 1));
        startDevice();
    }
    void TearDown() override {
        if (device_ && device_->pid() > 0) ::kill(device_->pid(), SIGCONT);
        halcyd_.reset();
        device_.reset();
        net_.reset();
        ::unsetenv(servicedir::kSystemRuntimeDirVariable);
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    void startDevice() {
        device_ = net_->run({DEVSIM_PROGRAM, "--store", (dir_ / "device").string(), "--listen", "::", "--service-listen",
                             "::", "--service-port", std::to_string(servicePort_), "--exit-with-parent"});
        // The bound stops only a hang: a start is slow on a loaded machine.
        auto port = device_->waitFor("SERVICE-PORT ", std::chrono::seconds(120));
        ASSERT_TRUE(port) << "the simulator did not report its SERVICE-PORT";
        servicePort_ = static_cast<std::uint16_t>(std::stoi(*port));
    }

    // `launcher`: what runs halcyd (prlimit with its options, say).
    void startHalcyd(std::vector<std::string> options = {}, std::vector<std::string> launcher = {}) {
        halcyd_.reset();
        std::vector<std::string> argv = launcher;
        argv.insert(argv.end(), {HALCYD_PROGRAM, "--exit-with-parent"});
        argv.insert(argv.end(), options.begin(), options.end());
        halcyd_ = std::make_unique<ChildProcess>(argv);
        ASSERT_TRUE(halcyd_->waitFor("READY", std::chrono::seconds(120))) << "halcyd did not report READY";
    }

    std::shared_ptr<WispConnection> connect() {
        auto c = SystemWispConnection::privilegedServiceConnection(halcyd::kServiceName, queue_);
        c->setEventHandler([](Result<IpcMessage>) {});
        c->activate();
        return c;
    }

    static Result<IpcMessage> send(const std::shared_ptr<WispConnection>& c, IpcValue request) {
        return c->sendSynchronously(IpcOutgoing{"", std::move(request), {}}, std::chrono::seconds(30));
    }

    IpcValue addRequest(std::uint16_t port = 0) const {
        return halcyd::addClientDeviceRequest(link_, "fe80::b:1", port ? port : servicePort_).value;
    }

    // The name halcyd gave the new client device, or "" when it did not answer OK.
    std::string add(const std::shared_ptr<WispConnection>& owner) {
        auto reply = send(owner, addRequest());
        if (!reply || reply.value().kind != IpcMessageKind::reply) return "";
        const auto& v = reply.value().value;
        if (v.value(halcyd::kResultKey, "") != "OK" || !v.contains(halcyd::kDeviceNameKey)) return "";
        return v[halcyd::kDeviceNameKey].get<std::string>();
    }

    // A browser of halcyd's devices whose events, and the state of every device it reports,
    // land in `observed`.
    std::shared_ptr<VuvaroRivezoBrowser> browse(std::shared_ptr<Observed> observed) {
        auto queue = queue_;
        auto browser = std::make_shared<VuvaroRivezoBrowser>(
            "", RemoteDeviceType::feldric, queue_,
            [observed, queue](const VuvaroRivezoBrowserEvent& event) {
                std::lock_guard<std::mutex> g(observed->lock);
                if (auto c = event.as<VuvaroRivezoBrowserEvent::deviceConnected>()) {
                    observed->connected.push_back(c->_0);
                    std::string name = c->_0->name();
                    // Weakly: the record holds the device that holds this handler.
                    std::weak_ptr<Observed> weak = observed;
                    c->_0->setDeviceStateHandler(queue, [weak, name](VuvaroRivezoState state) {
                        auto observed = weak.lock();
                        if (!observed) return;
                        std::lock_guard<std::mutex> g(observed->lock);
                        if (state == VuvaroRivezoState::disconnected) observed->disconnected.push_back(name);
                    });
                } else {
                    ++observed->cancelled;
                }
            },
            std::make_shared<HalcydRemoteServiceDiscovery>());
        browser->startBrowsing();
        return browser;
    }

    // A connection that owns a new client device, and a browser that has seen it.
    struct OwnedDevice {
        std::shared_ptr<WispConnection> owner;
        std::string name;
        std::shared_ptr<Observed> observed = std::make_shared<Observed>();
        std::shared_ptr<VuvaroRivezoBrowser> browser;
    };
    testing::AssertionResult addAndBrowse(OwnedDevice& d) {
        d.owner = connect();
        d.name = add(d.owner);
        if (d.name.empty()) return testing::AssertionFailure() << "halcyd added no device";
        d.browser = browse(d.observed);
        if (!waitUntil([&] { return d.observed->device(d.name) != nullptr; }, std::chrono::seconds(30)))
            return testing::AssertionFailure() << "the browser did not see " << d.name;
        return testing::AssertionSuccess();
    }

    std::optional<bool> heartbeat(const std::shared_ptr<VuvaroRivezo>& device) {
        std::mutex m;
        std::condition_variable cv;
        std::optional<bool> result;
        device->withUnsafeUnderlyingVuvaroRivezo([&](const RemoteServiceDevice& d) {
            remote_device_heartbeat(d, queue_, [&](bool success) {
                std::lock_guard<std::mutex> g(m);
                result = success;
                cv.notify_all();
            });
        });
        std::unique_lock<std::mutex> g(m);
        cv.wait_for(g, std::chrono::seconds(30), [&] { return result.has_value(); });
        return result;
    }

    // One request from an unprivileged process (uid and gid 65534): the reply, or nothing.
    // `groups`: the supplementary groups the requesting process holds (none in the user database).
    std::optional<IpcMessage> requestAsNobody(IpcValue value, const std::vector<gid_t>& groups = {}) {
        IpcMessage m;
        m.kind = IpcMessageKind::request;
        m.id = 1;
        m.value = std::move(value);
        auto packets = ipcwire::fragment(ipcwire::encode(m).value());
        auto path = servicedir::socketPath(halcyd::kServiceName, ServiceScope::privileged).value();
        int out[2];
        if (::pipe(out) != 0) return std::nullopt;
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(out[0]);
            if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(1);
            int s = connectWaitingForReplies(path.c_str());
            if (s < 0) ::_exit(2);
            if (::send(s, packets[0].data(), packets[0].size(), 0) < 0) ::_exit(3);
            static char buffer[65536];
            ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
            if (n > 0 && ::write(out[1], buffer, n) != n) ::_exit(4);
            ::_exit(0);
        }
        ::close(out[1]);
        Bytes reply;
        char buffer[4096];
        for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) reply.insert(reply.end(), buffer, buffer + n);
        ::close(out[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (reply.empty()) return std::nullopt;
        ipcwire::Reassembler reassembler;
        auto whole = reassembler.add(std::move(reply), {});
        if (!whole || !whole.value()) return std::nullopt;
        auto decoded = ipcwire::decode(whole.value()->first, {});
        if (!decoded) return std::nullopt;
        return decoded.value();
    }

    fs::path dir_;
    std::unique_ptr<PeerNetwork> net_;
    std::string link_;
    std::unique_ptr<ChildProcess> device_;
    std::uint16_t servicePort_ = 0;
    std::unique_ptr<ChildProcess> halcyd_;
    QueuePtr queue_ = SerialQueue::create("test.halcyd");
};

TEST_F(HalcydTest, RefusesMalformedRequestsAndUnreachablePortsWithAClearError) {
    startHalcyd();
    auto c = connect();
    struct Case {
        const char* what;
        std::function<void(IpcValue&)> change;
        const char* errorMentions;
    };
    const Case cases[] = {
        {"no command", [](IpcValue& v) { v.erase("cmd"); }, "cmd"},
        {"unknown command", [](IpcValue& v) { v["cmd"] = "remove_everything"; }, "Unknown command"},
        {"no interface", [](IpcValue& v) { v.erase("interface_name"); }, "interface_name"},
        {"interface as number", [](IpcValue& v) { v["interface_name"] = 3; }, "interface_name"},
        {"missing interface", [](IpcValue& v) { v["interface_name"] = "nosuchif0"; }, "No interface"},
        {"no address", [](IpcValue& v) { v.erase("listener_address"); }, "listener_address"},
        {"IPv4 address", [](IpcValue& v) { v["listener_address"] = "10.71.0.2"; }, "listener_address"},
        {"address text", [](IpcValue& v) { v["listener_address"] = "device.local"; }, "listener_address"},
        {"unspecified address", [](IpcValue& v) { v["listener_address"] = "::"; }, "listener_address"},
        {"no port", [](IpcValue& v) { v.erase("listener_port"); }, "listener_port"},
        {"port 0", [](IpcValue& v) { v["listener_port"] = 0; }, "listener_port"},
        {"port too large", [](IpcValue& v) { v["listener_port"] = 65536; }, "listener_port"},
        {"negative port", [](IpcValue& v) { v["listener_port"] = -1; }, "listener_port"},
        {"port as text", [](IpcValue& v) { v["listener_port"] = "49152"; }, "listener_port"},
        {"closed port", [](IpcValue& v) { v["listener_port"] = 1; }, "Cannot reach"},
    };
    for (const auto& c2 : cases) {
        IpcValue request = addRequest();
        c2.change(request);
        auto reply = send(c, request);
        ASSERT_TRUE(reply.ok()) << c2.what << ": " << reply.error().description();
        ASSERT_EQ(reply.value().kind, IpcMessageKind::reply) << c2.what;
        const auto& v = reply.value().value;
        EXPECT_EQ(v.value("result", ""), "ERROR") << c2.what;
        EXPECT_FALSE(v.contains("device_name")) << c2.what;
        EXPECT_NE(v.value("error", "").find(c2.errorMentions), std::string::npos) << c2.what << ": " << v.dump();
    }
    // A descriptor passed along would be held as long as the device takes to answer.
    auto pair = seqpacket::socketPair();
    ASSERT_TRUE(pair.ok());
    auto withDescriptor = c->sendSynchronously(
        IpcOutgoing{"", addRequest(), {std::make_shared<const UniqueFd>(std::move(pair.value().first))}},
        std::chrono::seconds(30));
    ASSERT_TRUE(withDescriptor.ok()) << withDescriptor.error().description();
    EXPECT_EQ(withDescriptor.value().value.value("result", ""), "ERROR");
    EXPECT_NE(withDescriptor.value().value.value("error", "").find("descriptors"), std::string::npos)
        << withDescriptor.value().value.dump();
    // The connection survives refusals, and each device gets a name of its own.
    auto first = add(c);
    auto second = add(c);
    EXPECT_FALSE(first.empty());
    EXPECT_FALSE(second.empty());
    EXPECT_NE(first, second);
}

TEST_F(HalcydTest, BrowsersSeeDevicesUntilTheirOwnersConnectionCloses) {
    startHalcyd();
    auto owner = connect();
    auto before = add(owner);
    ASSERT_FALSE(before.empty());
    auto observed = std::make_shared<Observed>();
    auto browser = browse(observed);
    auto after = add(owner);
    ASSERT_FALSE(after.empty());
    // The one added before the browse came from the browse's first listing.
    ASSERT_TRUE(waitUntil([&] { return observed->device(before) && observed->device(after); }, std::chrono::seconds(30)));
    EXPECT_FALSE(observed->device(after)->uuid().empty());
    EXPECT_NE(observed->device(before)->uuid(), observed->device(after)->uuid());
    EXPECT_EQ(observed->device(after)->state(), VuvaroRivezoState::connected);

    // Another peer's connection closing takes nothing with it.
    connect()->cancel();
    owner->cancel();
    ASSERT_TRUE(waitUntil([&] { return observed->sawDisconnect(before) && observed->sawDisconnect(after); },
                          std::chrono::seconds(30)));
    EXPECT_EQ(observed->device(after)->state(), VuvaroRivezoState::disconnected);
    EXPECT_EQ(observed->cancellations(), 0);

    browser->cancel();
    ASSERT_TRUE(waitUntil([&] { return observed->cancellations() == 1; }));
}

TEST_F(HalcydTest, HeartbeatSucceedsWhileTheDeviceAnswersAndFailsWhenItStops) {
    startHalcyd({"--ping-timeout-ms", "2000"});
    OwnedDevice owned;
    ASSERT_TRUE(addAndBrowse(owned));
    auto& owner = owned.owner;
    const auto& name = owned.name;
    auto& observed = owned.observed;
    auto device = observed->device(name);
    // The browse may end: the device it reported still answers heartbeats.
    owned.browser->cancel();
    EXPECT_EQ(heartbeat(device), true);

    ASSERT_TRUE(device_->pause());
    EXPECT_EQ(heartbeat(device), false);
    ASSERT_TRUE(device_->resume());
    EXPECT_EQ(heartbeat(device), true);

    owner->cancel();
    ASSERT_TRUE(waitUntil([&] { return observed->sawDisconnect(name); }, std::chrono::seconds(30)));
    EXPECT_EQ(heartbeat(device), false);
}

TEST_F(HalcydTest, ADeviceThatDropsAndReturnsIsReportedAgainUnderItsName) {
    startHalcyd({"--reconnect-ms", "100"});
    auto owner = connect();
    auto name = add(owner);
    ASSERT_FALSE(name.empty());
    auto observed = std::make_shared<Observed>();
    auto browser = browse(observed);
    ASSERT_TRUE(waitUntil([&] { return observed->device(name) != nullptr; }, std::chrono::seconds(30)));
    auto first = observed->device(name);

    device_->stop(SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return observed->sawDisconnect(name); }, std::chrono::seconds(30)));
    startDevice();
    ASSERT_TRUE(waitUntil(
        [&] {
            std::lock_guard<std::mutex> g(observed->lock);
            return observed->connected.size() == 2;
        },
        std::chrono::seconds(30)));
    std::lock_guard<std::mutex> g(observed->lock);
    EXPECT_EQ(observed->connected.back()->name(), name);
    EXPECT_NE(observed->connected.back(), first);
    EXPECT_EQ(observed->connected.back()->state(), VuvaroRivezoState::connected);
}

TEST_F(HalcydTest, ClientsSeeHalcydAbsentOrGone) {
    // Absent: the request fails with an IPC error, the browse ends.
    {
        auto reply = send(connect(), addRequest());
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(reply.error().domain(), kIpcErrorDomain);
        auto observed = std::make_shared<Observed>();
        auto browser = browse(observed);
        ASSERT_TRUE(waitUntil([&] { return observed->cancellations() == 1; }));
    }
    // Gone: the owner's connection fails, the browse ends and its devices disconnect.
    startHalcyd();
    auto owner = connect();
    std::optional<Error> ownerError;
    std::mutex m;
    owner->setEventHandler([&](Result<IpcMessage> e) {
        std::lock_guard<std::mutex> g(m);
        if (!e) ownerError = e.error();
    });
    auto name = add(owner);
    ASSERT_FALSE(name.empty());
    auto observed = std::make_shared<Observed>();
    auto browser = browse(observed);
    ASSERT_TRUE(waitUntil([&] { return observed->device(name) != nullptr; }, std::chrono::seconds(30)));
    halcyd_->stop(SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return observed->cancellations() == 1 && observed->sawDisconnect(name); }));
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> g(m);
        return ownerError.has_value();
    }));
    EXPECT_EQ(heartbeat(observed->device(name)), false);
}

TEST_F(HalcydTest, OnlyRootAndTheConfiguredUsersAndGroupsMayUseIt) {
    struct Case {
        std::vector<std::string> options;
        bool allowed;
        std::vector<gid_t> groups = {};
    };
    // Supplementary groups count as the kernel recorded them for the connecting process.
    constexpr gid_t kHeld = 4242;
    const Case cases[] = {
        {{}, false},
        {{"--allow-user", "0"}, false},
        {{"--allow-user", std::to_string(kNobody)}, true},
        {{"--allow-group", std::to_string(kNobody)}, true},
        {{"--allow-group", "no-such-group-here"}, false},
        {{"--allow-group", std::to_string(kHeld)}, true, {kHeld}},
        {{"--allow-group", std::to_string(kHeld + 1)}, false, {kHeld}},
    };
    for (const auto& c : cases) {
        startHalcyd(c.options);
        auto reply = requestAsNobody(addRequest(), c.groups);
        ASSERT_TRUE(reply) << c.options.size();
        if (c.allowed) {
            ASSERT_EQ(reply->kind, IpcMessageKind::reply);
            EXPECT_EQ(reply->value.value("result", ""), "OK") << reply->value.dump();
        } else {
            ASSERT_EQ(reply->kind, IpcMessageKind::error);
            auto error = fromValue<Error>(reply->value, CodingFormat::cbor);
            EXPECT_TRUE(isIpcError(error, IpcErrorCode::peerRefused)) << error.description();
        }
    }
}

}  // namespace

namespace {

// A TLS-PSK tunnel from the test's namespace to a device end in the peer namespace; the
// fields of the host's "ESTABLISHED" line by name.
struct Tunnel {
    std::unique_ptr<ChildProcess> server, client;
    std::string established;
    std::string field(const std::string& key) const {
        auto at = established.find(key + "=");
        auto end = established.find(' ', at);
        return established.substr(at + key.size() + 1, end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
    }
};

void bringUp(const PeerNetwork& net, const fs::path& dir, Tunnel& t) {
    auto psk = dir / "psk";
    ASSERT_TRUE(sh("echo 00112233445566778899aabbccddeeff > " + psk.string()));
    t.server = net.run({buildPath("sim/tunnelpeer/tandrel-tunnelpeer"), "server", "--listen", "::", "--port", "0",
                        "--psk-file", psk.string()});
    auto port = t.server->waitFor("LISTENING ");
    ASSERT_TRUE(port);
    t.client = std::make_unique<ChildProcess>(std::vector<std::string>{
        buildPath("sim/tunnelpeer/tandrel-tunnelpeer"), "client", "--connect", PeerNetwork::peerIPv4(1), "--port", *port,
        "--psk-file", psk.string()});
    auto established = t.client->waitFor("ESTABLISHED ", std::chrono::seconds(30));
    ASSERT_TRUE(established);
    t.established = *established;
    ASSERT_TRUE(t.server->waitFor("TUNNEL #1 established", std::chrono::seconds(30)));
}

// Through a real tunnel: the host's TUN interface, TLS-PSK over the veth, the device's TUN.
TEST_F(HalcydTest, ReachesTheServicePortThroughATunnelInterface) {
    startHalcyd();
    Tunnel tunnel;
    ASSERT_NO_FATAL_FAILURE(bringUp(*net_, dir_, tunnel));
    auto field = [&](const std::string& key) { return tunnel.field(key); };
    auto owner = connect();
    auto reply = send(owner, halcyd::addClientDeviceRequest(field("interface"), field("remote"), 49152).value);
    ASSERT_TRUE(reply.ok());
    ASSERT_EQ(reply.value().value.value("result", ""), "OK") << reply.value().value.dump();
    auto name = reply.value().value.value("device_name", "");
    auto observed = std::make_shared<Observed>();
    auto browser = browse(observed);
    ASSERT_TRUE(waitUntil([&] { return observed->device(name) != nullptr; }, std::chrono::seconds(30)));
    EXPECT_EQ(heartbeat(observed->device(name)), true);
}

}  // namespace

namespace {

// Any local user can make halcyd refuse requests and drop connections: however long that goes
// on, it costs a few lines, and root's requests on its established connection are answered
// promptly meanwhile, with the flood outpacing halcyd.
TEST_F(HalcydTest, AFloodFromAnotherUserWritesAFewLinesAndRootIsStillAnswered) {
    const fs::path log = dir_ / "halcyd.log";
    halcyd_ = std::make_unique<ChildProcess>(loggingTo(log, {HALCYD_PROGRAM, "--exit-with-parent"}));
    ASSERT_TRUE(halcyd_->waitFor("READY"));
    auto owner = connect();
    ASSERT_TRUE(send(owner, IpcValue{{halcyd::kCommandKey, halcyd::kHeartbeat}, {halcyd::kDeviceNameKey, "none"}}));
    const std::size_t before = lineCount(log);

    auto path = servicedir::socketPath(halcyd::kServiceName, ServiceScope::privileged).value();
    auto flood = startFlood(path, requestPacketHex("", addRequest()), 3, 3);
    test::expectFloodCostsFewLines(
        *flood,
        [&] {
            auto reply = send(owner, IpcValue{{halcyd::kCommandKey, halcyd::kHeartbeat}, {halcyd::kDeviceNameKey, "none"}});
            ASSERT_TRUE(reply) << reply.error().description();
        },
        log, before, std::chrono::seconds(3));
}

}  // namespace

namespace {

// Connections of the device's service port in `pid`'s namespace that are established.
int establishedOnServicePort(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/tcp6");
    int n = 0;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local.ends_with(":C000") && state == "01") ++n;
    }
    return n;
}

// The device's service-port connections end with their tunnel: none stays to hold a
// descriptor for an address that no longer exists.
TEST_F(HalcydTest, AServicePortConnectionEndsWithItsTunnel) {
    Tunnel tunnel;
    ASSERT_NO_FATAL_FAILURE(bringUp(*net_, dir_, tunnel));
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    std::error_code ec;
    socket.connect({asio::ip::make_address(tunnel.field("remote")), 49152}, ec);
    ASSERT_FALSE(ec) << ec.message();
    const std::string hello = halcyd::ServicePortMessage{}.encode();
    asio::write(socket, asio::buffer(hello), ec);
    ASSERT_FALSE(ec) << ec.message();
    char answer[512];
    ASSERT_GT(socket.read_some(asio::buffer(answer), ec), 0u) << ec.message();
    EXPECT_EQ(establishedOnServicePort(tunnel.server->pid()), 1);

    ASSERT_GE(tunnel.client->stop(SIGKILL), 0);
    ASSERT_TRUE(tunnel.server->waitFor("TUNNEL #1 ended", std::chrono::seconds(30)));
    EXPECT_TRUE(waitUntil([&] { return establishedOnServicePort(tunnel.server->pid()) == 0; }, std::chrono::seconds(30)));
}

}  // namespace

namespace {

// A range of uids that each hold one idle connection, and connect again whenever it is closed,
// keep halcyd's table full: the connection that owns a device and the browser stay, root's
// requests on connections of their own are answered every time, and idle connections that own
// nothing are closed.
TEST_F(HalcydTest, ManyUidsHoldingIdleConnectionsNeitherEndAnOwnersDeviceNorLockOutRoot) {
    startHalcyd({"--idle-timeout-ms", "2000"});
    OwnedDevice owned;
    ASSERT_TRUE(addAndBrowse(owned));
    auto& owner = owned.owner;
    const auto& name = owned.name;
    auto& observed = owned.observed;

    // A connection that sends nothing is closed at the idle timeout; the owner's and the
    // browser's stay past it.
    const auto path = servicedir::socketPath(halcyd::kServiceName, ServiceScope::privileged).value();
    UniqueFd idle(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::connect(idle.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    pollfd p{idle.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1) << "an idle connection is closed";
    char byte;
    EXPECT_EQ(::recv(idle.get(), &byte, 1, MSG_DONTWAIT), 0);

    // Two more uids than the table has room for, beside the owner and the browser.
    constexpr int kUids = 256;
    ConnectionFlood flood(path, 60001, kUids);
    ASSERT_TRUE(flood.started());
    ASSERT_TRUE(waitUntil([&] { return flood.inPlace(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(waitUntil([&] { return openSockets(halcyd_->pid()) > kUids; }, std::chrono::seconds(60)));

    int answered = 0;
    for (int i = 0; i < 10; ++i) {
        auto reply = send(connect(), IpcValue{{halcyd::kCommandKey, halcyd::kHeartbeat}, {halcyd::kDeviceNameKey, name}});
        EXPECT_TRUE(reply && reply.value().kind == IpcMessageKind::reply &&
                    reply.value().value.value(halcyd::kSuccessKey, false))
            << i << ": " << (reply ? reply.value().value.dump() : reply.error().description());
        answered += reply && reply.value().kind == IpcMessageKind::reply;
    }
    std::cerr << "root answered " << answered << "/10 under the flood\n";
    EXPECT_FALSE(owner->isInvalidated()) << "the owner's connection stays";
    EXPECT_FALSE(observed->sawDisconnect(name));
    EXPECT_EQ(observed->cancellations(), 0) << "the browse stays";
    EXPECT_EQ(heartbeat(observed->device(name)), true);
}

}  // namespace

namespace {

// A TCP listener on ::1 that greets each connection as a device's service port does and holds
// it: every client device halcyd adds for it costs halcyd a descriptor at once.
class GreetingPort {
public:
    GreetingPort() {
        fd_.reset(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        socklen_t length = sizeof a;
        if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_.get(), 1024) != 0 ||
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &length) != 0)
            return;
        port_ = ntohs(a.sin6_port);
        thread_ = std::thread([this] {
            const std::string hello = halcyd::ServicePortMessage{}.encode();
            for (;;) {
                UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (!c) {
                    if (errno == EINTR || errno == ECONNABORTED) continue;
                    return;  // shut down
                }
                if (::send(c.get(), hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size()))
                    held_.push_back(std::move(c));
            }
        });
    }
    ~GreetingPort() {
        if (!thread_.joinable()) return;
        ::shutdown(fd_.get(), SHUT_RDWR);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    UniqueFd fd_;
    std::uint16_t port_ = 0;
    std::vector<UniqueFd> held_;  // the accepting thread's
    std::thread thread_;
};

// A process of another user that opens `connections` connections to halcyd one after another
// and on each sends the same add request until one is refused or `perConnection` were sent.
// It holds every connection until the object goes. The replies go to the test undecoded: the
// child of a threaded process allocates nothing.
class UserClient {
public:
    struct Connection {
        int added = 0;
        std::string refusal;  // the error of the add that ended it, if one did
        bool closed = false;  // halcyd closed it before answering
    };

    UserClient(uid_t uid, int connections, int perConnection, const IpcValue& request) {
        std::vector<Bytes> packets;
        for (int i = 0; i < perConnection; ++i) {
            IpcMessage m;
            m.kind = IpcMessageKind::request;
            m.id = static_cast<std::uint64_t>(i + 1);
            m.value = request;
            packets.push_back(ipcwire::fragment(ipcwire::encode(m).value())[0]);
        }
        const auto path = servicedir::socketPath(halcyd::kServiceName, ServiceScope::privileged).value();
        int out[2], release[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(out[0]);
            ::close(release[1]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
            auto record = [&](char kind, const void* data, std::uint32_t size) {
                (void)!::write(out[1], &kind, 1);
                (void)!::write(out[1], &size, sizeof size);
                if (size) (void)!::write(out[1], data, size);
            };
            static char reply[65536];
            for (int c = 0; c < connections; ++c) {
                int s = connectWaitingForReplies(path.c_str());
                if (s < 0) {
                    record('X', nullptr, 0);
                    continue;
                }
                record('C', nullptr, 0);
                for (const auto& p : packets) {
                    ssize_t n = ::send(s, p.data(), p.size(), MSG_NOSIGNAL) < 0 ? -1 : ::recv(s, reply, sizeof reply, 0);
                    if (n <= 0) {
                        record('X', nullptr, 0);
                        break;
                    }
                    record('R', reply, static_cast<std::uint32_t>(n));
                    if (::memmem(reply, static_cast<std::size_t>(n), halcyd::kResultError, 5)) break;
                }
            }
            record('D', nullptr, 0);
            char byte;
            (void)!::read(release[0], &byte, 1);
            ::_exit(0);
        }
        ::close(out[1]);
        ::close(release[0]);
        out_.reset(out[0]);
        release_.reset(release[1]);
        readOutcome();
    }
    ~UserClient() {
        // A byte, not the pipe's end: the other children hold copies of it.
        const char go = 1;
        if (release_) (void)!::write(release_.get(), &go, 1);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }

    // Every connection's outcome, once the child has made them all.
    const std::vector<Connection>& connections() const { return connections_; }
    bool finished() const { return finished_; }
    int added() const {
        int n = 0;
        for (const auto& c : connections_) n += c.added;
        return n;
    }

private:
    bool readAll(void* into, std::size_t size) {
        auto* at = static_cast<char*>(into);
        while (size > 0) {
            pollfd p{out_.get(), POLLIN, 0};
            if (::poll(&p, 1, 120000) != 1) return false;
            ssize_t n = ::read(out_.get(), at, size);
            if (n <= 0) return false;
            at += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }
    void readOutcome() {
        for (;;) {
            char kind;
            std::uint32_t size;
            if (!readAll(&kind, 1) || !readAll(&size, sizeof size)) return;
            Bytes data(size);
            if (size && !readAll(data.data(), size)) return;
            if (kind == 'D') {
                finished_ = true;
                return;
            }
            if (kind == 'C' || (kind == 'X' && (connections_.empty() || connections_.back().closed ||
                                                !connections_.back().refusal.empty()))) {
                connections_.emplace_back();
            }
            if (kind == 'X') connections_.back().closed = true;
            if (kind != 'R') continue;
            ipcwire::Reassembler reassembler;
            auto whole = reassembler.add(std::move(data), {});
            std::optional<IpcMessage> reply;
            if (whole && whole.value()) {
                if (auto decoded = ipcwire::decode(whole.value()->first, {})) reply = std::move(decoded).value();
            }
            if (reply && reply->kind == IpcMessageKind::reply && reply->value.value(halcyd::kResultKey, "") == "OK") {
                ++connections_.back().added;
            } else {
                connections_.back().refusal = reply ? reply->value.dump() : std::string("undecodable reply");
            }
        }
    }

    pid_t pid_ = -1;
    UniqueFd out_, release_;
    std::vector<Connection> connections_;
    bool finished_ = false;
};

class HalcydDescriptorTest : public HalcydTest {
protected:
    // halcyd with a small descriptor table (the soft limit below the hard one: halcyd raises it)
    // that lets the uids from kFirstUid on add client devices.
    // `full`: halcyd will have every descriptor taken, where the undefined-behaviour sanitizer
    // cannot check a virtual call (it opens a pipe to probe the vtable): those reports alone are
    // suppressed.
    void startSmallHalcyd(int hardLimit, int users, bool full = false) {
        std::vector<std::string> options;
        for (int i = 0; i < users; ++i) options.insert(options.end(), {"--allow-user", std::to_string(kFirstUid + i)});
        std::vector<std::string> launcher = {"prlimit", "--nofile=64:" + std::to_string(hardLimit), "--"};
        if (full) {
            const char* ubsan = std::getenv("UBSAN_OPTIONS");
            launcher.insert(launcher.begin(), {"env", std::string("UBSAN_OPTIONS=") + (ubsan ? ubsan : "") +
                                                          ":suppressions=" HALCYD_UBSAN_SUPPRESSIONS});
        }
        ASSERT_NO_FATAL_FAILURE(startHalcyd(options, launcher));
        EXPECT_EQ(openFileLimits(halcyd_->pid()), std::make_pair(std::to_string(hardLimit), std::to_string(hardLimit)))
            << "halcyd raises its soft limit to the hard one";
        ASSERT_NE(greeter_.port(), 0);
    }
    IpcValue greeterRequest() const { return halcyd::addClientDeviceRequest("lo", "::1", greeter_.port()).value; }
    // root adds a device on a connection of its own.
    void expectRootAnswered(const char* when) {
        auto reply = send(connect(), greeterRequest());
        ASSERT_TRUE(reply) << when << ": " << reply.error().description();
        EXPECT_EQ(reply.value().value.value(halcyd::kResultKey, ""), "OK") << when << ": " << reply.value().value.dump();
    }

    static constexpr uid_t kFirstUid = 60001;
    GreetingPort greeter_;
};

// One user's connections own at most their shares of client devices; past them each add gets a
// clear error, and root and another user are still answered while those connections live.
TEST_F(HalcydDescriptorTest, OneUserGetsItsShareOfClientDevicesAndRootAndOthersAreStillAnswered) {
    ASSERT_NO_FATAL_FAILURE(startSmallHalcyd(256, 2));
    const int perConnection = static_cast<int>(halcyd::kMaxClientDevicesPerConnection);
    const int perUser = static_cast<int>(halcyd::kMaxClientDevicesPerUser);

    // More adds than halcyd has descriptors, over one connection.
    std::optional<UserClient> one;
    one.emplace(kFirstUid, 1, 300, greeterRequest());
    ASSERT_TRUE(one->finished());
    ASSERT_EQ(one->connections().size(), 1u);
    EXPECT_EQ(one->added(), perConnection);
    EXPECT_NE(one->connections()[0].refusal.find("This connection holds its whole share of client devices"),
              std::string::npos)
        << one->connections()[0].refusal;
    ASSERT_NO_FATAL_FAILURE(expectRootAnswered("beside one connection"));

    // The same user over several connections: the rest of its share, then the uid's error.
    UserClient several(kFirstUid, 4, 300, greeterRequest());
    ASSERT_TRUE(several.finished());
    ASSERT_EQ(several.connections().size(), 4u);
    EXPECT_EQ(several.added(), perUser - perConnection);
    for (const auto& c : several.connections()) {
        EXPECT_FALSE(c.closed);
        EXPECT_NE(c.refusal.find("holds its whole share"), std::string::npos) << c.refusal;
    }
    EXPECT_NE(several.connections().back().refusal.find("uid " + std::to_string(kFirstUid)), std::string::npos)
        << several.connections().back().refusal;

    ASSERT_NO_FATAL_FAILURE(expectRootAnswered("beside the user's share"));
    UserClient other(kFirstUid + 1, 1, 1, greeterRequest());
    ASSERT_TRUE(other.finished());
    EXPECT_EQ(other.added(), 1) << "another user is still answered";

    // Devices that go with their connection give their share back.
    const int held = openSockets(halcyd_->pid());
    one.reset();
    ASSERT_TRUE(waitUntil([&] { return openSockets(halcyd_->pid()) <= held - perConnection - 1; }, std::chrono::seconds(30)));
    UserClient again(kFirstUid, 1, perConnection, greeterRequest());
    EXPECT_EQ(again.added(), perConnection);
}

// Users who together would take more descriptors than halcyd has: past its reserve each gets a
// clear error or has its new connection closed, and root still connects and adds devices.
TEST_F(HalcydDescriptorTest, UsersNearTheDescriptorLimitLeaveRootItsReserve) {
    constexpr int kHardLimit = 160;
    constexpr int kUsers = 8;
    static_assert(kUsers * halcyd::kMaxClientDevicesPerUser > kHardLimit);
    ASSERT_NO_FATAL_FAILURE(startSmallHalcyd(kHardLimit, kUsers));
    std::vector<std::unique_ptr<UserClient>> users;
    int added = 0;
    int refusedForDescriptors = 0;
    for (int i = 0; i < kUsers; ++i) {
        users.push_back(std::make_unique<UserClient>(kFirstUid + i, 2, 300, greeterRequest()));
        ASSERT_TRUE(users.back()->finished()) << i;
        added += users.back()->added();
        for (const auto& c : users.back()->connections()) {
            if (c.closed || c.refusal.find("short of descriptors") != std::string::npos) ++refusedForDescriptors;
            else EXPECT_NE(c.refusal.find("holds its whole share"), std::string::npos) << c.refusal;
        }
    }
    EXPECT_GT(refusedForDescriptors, 0);
    EXPECT_LT(added, kHardLimit);
    for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(expectRootAnswered("near the limit"));
}


// Only root can fill halcyd to its descriptor limit: its next add is told so, and each new
// connection of root's is still let in (through the spare descriptor). That the back-off starts
// again after each is shown by the listener tests.
TEST_F(HalcydDescriptorTest, RootThatFillsTheDescriptorTableIsToldSoAndStillGetsIn) {
    constexpr int kHardLimit = 96;
    ASSERT_NO_FATAL_FAILURE(startSmallHalcyd(kHardLimit, 0, true));
    std::vector<std::shared_ptr<WispConnection>> owners;
    std::string refusal;
    while (refusal.empty() && owners.size() < kHardLimit / halcyd::kMaxClientDevicesPerConnection + 1) {
        owners.push_back(connect());
        for (std::size_t i = 0; i < halcyd::kMaxClientDevicesPerConnection && refusal.empty(); ++i) {
            auto reply = send(owners.back(), greeterRequest());
            ASSERT_TRUE(reply) << reply.error().description();
            if (reply.value().value.value(halcyd::kResultKey, "") != "OK") refusal = reply.value().value.dump();
        }
    }
    EXPECT_NE(refusal.find("halcyd is out of descriptors"), std::string::npos) << refusal;

    for (int i = 0; i < 10; ++i) {
        auto reply = send(connect(), IpcValue{{halcyd::kCommandKey, halcyd::kBrowseDevices}});
        ASSERT_TRUE(reply) << i << ": " << reply.error().description();
        EXPECT_EQ(reply.value().value.value(halcyd::kResultKey, ""), "OK") << i << ": " << reply.value().value.dump();
    }
}

}  // namespace
