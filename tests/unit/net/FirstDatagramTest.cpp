#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FirstPackets.hpp"
#include "Netns.hpp"
#include "TestSupport.hpp"
#include "platform/Handle.hpp"
#include "platform/log/Logger.hpp"
#include "platform/net/FirstDatagram.hpp"
#include "platform/net/HandshakeListener.hpp"
#include "platform/net/UdpBatch.hpp"

using namespace tandrel;

namespace {

sockaddr_storage address(const std::string& text, std::uint16_t port = 0) {
    sockaddr_storage s{};
    if (text.find(':') == std::string::npos) {
        auto& a = reinterpret_cast<sockaddr_in&>(s);
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, text.c_str(), &a.sin_addr);
    } else {
        auto& a = reinterpret_cast<sockaddr_in6&>(s);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        ::inet_pton(AF_INET6, text.c_str(), &a.sin6_addr);
    }
    return s;
}

std::string text(const sockaddr_storage& s) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (s.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(s);
        ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
        return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
    }
    const auto& a = reinterpret_cast<const sockaddr_in6&>(s);
    ::inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a.sin6_port));
}

sockaddr_storage boundAddress(int fd) {
    sockaddr_storage s{};
    socklen_t length = sizeof s;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &length);
    return s;
}

std::uint16_t portOf(const sockaddr_storage& s) {
    return ntohs(s.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(s).sin_port
                                        : reinterpret_cast<const sockaddr_in6&>(s).sin6_port);
}

// Waits only against a hang: loopback delivers at once.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 10000) == 1;
}

bool sendTo(int fd, const std::string& data, const sockaddr_storage& to) {
    return ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), socketAddressLength(to)) ==
           ssize_t(data.size());
}

std::string receive(int fd, sockaddr_storage* from = nullptr) {
    if (!readable(fd)) return "(nothing)";
    char buf[2048];
    sockaddr_storage sender{};
    socklen_t length = sizeof sender;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sender), &length);
    if (from) *from = sender;
    return n < 0 ? "(error)" : std::string(buf, std::size_t(n));
}

bool any(ByteView) { return true; }

struct Case {
    const char* name;
    const char* listen;
    // The peer sends from the first address to the second; the kernel's own choice of source
    // towards the peer is the first, so an answer from the wildcard socket would come from there.
    const char* from;
    const char* to;
};

}  // namespace

// On a host with several addresses, the peer is answered from the address it sent to, over a
// socket that then takes its datagrams once the listening one is gone.
TEST(FirstDatagram, ThePeerIsAnsweredFromTheAddressItSentTo) {
    if (!test::isRoot()) GTEST_SKIP() << "needs root for a second address in a namespace of its own";
    ASSERT_TRUE(test::sh("ip addr add fd00::2/128 dev lo nodad"));
    // The address takes datagrams only once the kernel's deferred work has made its local route.
    ASSERT_TRUE(test::waitUntil([] { return !test::shOutput("ip -6 route show table local fd00::2").empty(); },
                                std::chrono::seconds(60)))
        << "no local route for fd00::2";
    const Case cases[] = {
        {"IPv6", "::", "::1", "fd00::2"},
        {"IPv4 to a dual-stack socket", "::", "127.0.0.1", "127.0.0.2"},
        {"IPv4", "0.0.0.0", "127.0.0.1", "127.0.0.2"},
        {"listening on the address itself", "127.0.0.2", "127.0.0.1", "127.0.0.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UniqueFd listening(openUdpListeningSocket(address(c.listen)));
        ASSERT_TRUE(listening);
        const std::uint16_t port = portOf(boundAddress(listening.get()));
        const auto to = address(c.to, port);
        UniqueFd peer(::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const auto from = address(c.from);
        ASSERT_EQ(::bind(peer.get(), reinterpret_cast<const sockaddr*>(&from), socketAddressLength(from)), 0);
        ASSERT_TRUE(sendTo(peer.get(), "hello", to));

        ASSERT_TRUE(readable(listening.get()));
        std::uint64_t skipped = 0;
        auto first = FirstDatagram::take(listening.get(), any, skipped);
        ASSERT_TRUE(first.ok()) << first.error().description();
        auto& taken = first.value();
        EXPECT_EQ(std::string(taken.data.begin(), taken.data.end()), "hello");
        EXPECT_EQ(portOf(taken.peer), portOf(boundAddress(peer.get())));

        ASSERT_TRUE(sendTo(taken.socket.get(), "answer", taken.peer));
        sockaddr_storage source{};
        EXPECT_EQ(receive(peer.get(), &source), "answer");
        EXPECT_EQ(text(source), text(to));
        // While the listening socket waits on, the taken one has what its peer sends, and the
        // listening one what another sender from the same address sends.
        UniqueFd other(::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(::bind(other.get(), reinterpret_cast<const sockaddr*>(&from), socketAddressLength(from)), 0);
        ASSERT_TRUE(sendTo(other.get(), "other", to));
        ASSERT_TRUE(sendTo(peer.get(), "more", to));
        EXPECT_EQ(receive(listening.get()), "other");
        EXPECT_EQ(receive(taken.socket.get()), "more");
        // Alone on the port once the listening socket is gone, and no longer connected, it
        // still has what its peer sends.
        listening.reset();
        disconnectFromPeer(taken.socket.get());
        ASSERT_TRUE(sendTo(peer.get(), "last", to));
        EXPECT_EQ(receive(taken.socket.get()), "last");
    }
}

// Nothing waiting is no peer: the listener waits on.
TEST(FirstDatagram, NothingWaitingIsEagain) {
    UniqueFd listening(openUdpListeningSocket(address("127.0.0.1")));
    ASSERT_TRUE(listening);
    std::uint64_t skipped = 0;
    auto first = FirstDatagram::take(listening.get(), any, skipped);
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().code(), EAGAIN);
}

// What opens a handshake, from the first datagrams of real clients and what differs from them
// where a stranger's datagram might.
TEST(FirstDatagram, OnlyAQuicInitialOrADtlsClientHelloOpensAHandshake) {
    const Bytes initial = test::capturedQuicInitial(), hello = test::capturedDtlsClientHello();
    ASSERT_GE(initial.size(), 1200u);
    ASSERT_GT(hello.size(), 25u);
    auto changed = [](Bytes b, std::size_t at, std::initializer_list<std::uint8_t> bytes) {
        std::copy(bytes.begin(), bytes.end(), b.begin() + std::ptrdiff_t(at));
        return b;
    };
    auto cut = [](const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + std::ptrdiff_t(n)); };
    Bytes garbage(1200);
    for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = std::uint8_t(i * 131 + 17);
    const std::uint8_t handshakeType = std::uint8_t((initial[0] & 0xcf) | 0x20);
    const std::uint8_t shortHeader = std::uint8_t(initial[0] & 0x7f);
    struct Decoding {
        const char* name;
        Bytes datagram;
        bool quic, dtls;
    } cases[] = {
        {"a QUIC Initial", initial, true, false},
        {"a DTLS ClientHello", hello, false, true},
        {"nothing", {}, false, false},
        {"1200 bytes of garbage", garbage, false, false},
        {"1200 zero bytes", Bytes(1200, 0), false, false},
        {"an Initial cut below 1200 bytes", cut(initial, 1199), false, false},
        {"an Initial cut in its header", cut(initial, 20), false, false},
        {"an Initial of an unknown version", changed(initial, 1, {0x0a, 0x0a, 0x0a, 0x0a}), false, false},
        {"a Handshake packet", changed(initial, 0, {handshakeType}), false, false},
        {"a short header", changed(initial, 0, {shortHeader}), false, false},
        {"a ClientHello cut in its record", cut(hello, hello.size() - 1), false, false},
        {"a ClientHello cut in its header", cut(hello, 20), false, false},
        {"application data", changed(hello, 0, {23}), false, false},
        {"a TLS version", changed(hello, 1, {0x03, 0x03}), false, false},
        {"epoch 1", changed(hello, 3, {0, 1}), false, false},
        {"a ServerHello", changed(hello, 13, {2}), false, false},
        {"a later fragment", changed(hello, 19, {0, 0, 1}), false, false},
        {"a record longer than the datagram", changed(hello, 11, {0xff, 0xff}), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isQuicInitial(c.datagram), c.quic);
        EXPECT_EQ(isDtlsClientHello(c.datagram), c.dtls);
    }
}

// The datagrams that open no handshake are dropped and counted; a flood of them ends a take
// early, and the next goes on to the one that does.
TEST(FirstDatagram, TakeSkipsWhatOpensNoHandshake) {
    UniqueFd listening(openUdpListeningSocket(address("127.0.0.1")));
    ASSERT_TRUE(listening);
    const auto to = address("127.0.0.1", portOf(boundAddress(listening.get())));
    const Bytes hello = test::capturedDtlsClientHello();
    ASSERT_FALSE(hello.empty());
    constexpr int kStrangers = 100;
    for (int i = 0; i < kStrangers; ++i) {
        UniqueFd stranger(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        // Short, so that all of them fit in the socket's buffer.
        ASSERT_TRUE(sendTo(stranger.get(), std::string(200, char(i)), to));
    }
    UniqueFd peer(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(sendTo(peer.get(), std::string(hello.begin(), hello.end()), to));
    ASSERT_TRUE(readable(listening.get()));

    std::uint64_t skipped = 0;
    auto first = FirstDatagram::take(listening.get(), isDtlsClientHello, skipped);
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().code(), EAGAIN);
    EXPECT_GT(skipped, 0u);
    first = FirstDatagram::take(listening.get(), isDtlsClientHello, skipped);
    ASSERT_TRUE(first.ok()) << first.error().description();
    EXPECT_EQ(skipped, std::uint64_t(kStrangers));
    EXPECT_EQ(first.value().data, hello);
    EXPECT_EQ(portOf(first.value().peer), portOf(boundAddress(peer.get())));
}

namespace {

// Candidates whose handshakes end only when the test says: each keeps its socket, as its
// connection would, and notes whether the listener cancelled it.
struct Candidates {
    struct Started {
        sockaddr_storage peer;
        UniqueFd socket;
        HandshakeListener::Outcome outcome;
        std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
    };
    std::mutex lock;
    std::vector<Started> started;

    std::size_t count() {
        std::lock_guard<std::mutex> g(lock);
        return started.size();
    }
    bool cancelled(std::size_t i) {
        std::lock_guard<std::mutex> g(lock);
        return *started.at(i).cancelled;
    }
    std::string peer(std::size_t i) {
        std::lock_guard<std::mutex> g(lock);
        return text(started.at(i).peer);
    }
    // Its peer answers past its first flight.
    void answer(std::size_t i) {
        std::lock_guard<std::mutex> g(lock);
        started.at(i).outcome.progressed();
    }
    void collect(HandshakeListener& listener, const QueuePtr& queue, std::chrono::milliseconds deadline = std::chrono::minutes(10)) {
        listener.start(queue, deadline, [this](FirstDatagram taken, HandshakeListener::Outcome outcome) {
            std::lock_guard<std::mutex> g(lock);
            started.push_back({taken.peer, std::move(taken.socket), std::move(outcome)});
            return [cancelled = started.back().cancelled] { *cancelled = true; };
        });
    }
};

// A socket bound to from that has sent one datagram to the listener; its address and port.
std::string sendFrom(std::vector<UniqueFd>& senders, const std::string& from, const sockaddr_storage& to) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const auto local = address(from);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), socketAddressLength(local)), 0);
    EXPECT_TRUE(sendTo(fd.get(), "hello", to));
    const std::string sender = text(boundAddress(fd.get()));
    senders.push_back(std::move(fd));
    return sender;
}

// A listener on every address, and the candidates it started, which it ends with.
struct Listening {
    std::shared_ptr<HandshakeListener> listener;
    sockaddr_storage to{};
    std::shared_ptr<Candidates> candidates = std::make_shared<Candidates>();
    std::vector<UniqueFd> senders;
    const QueuePtr queue = SerialQueue::create("handshake-listener-test");

    bool open() {
        auto opened = HandshakeListener::open(address("0.0.0.0"), any, "test listener");
        EXPECT_TRUE(opened.ok()) << opened.error().description();
        if (!opened.ok()) return false;
        listener = opened.value();
        to = address("127.0.0.1", listener->port());
        return true;
    }
    void start() { candidates->collect(*listener, queue); }
    std::string sendFrom(const std::string& from) { return ::sendFrom(senders, from, to); }
    ~Listening() {
        if (listener) listener->cancel();
        queue->sync([] {});
    }
};

}  // namespace

// Candidates run side by side, each fed by its own peer, up to kMaxCandidates: what a sender
// sent before its candidate began is no second candidate; past the cap, the oldest of the address
// that runs the most gives way, whichever address the newcomer comes from, and never one of an
// address that runs fewer than the newcomer's. The one that completes ends the listener and the
// others, and keeps the port on its own.
TEST(HandshakeListener, CandidatesRunSideBySideWithinTheCap) {
    constexpr std::size_t kCap = HandshakeListener::kMaxCandidates;
    auto opened = HandshakeListener::open(address("0.0.0.0"), any, "test listener");
    ASSERT_TRUE(opened.ok()) << opened.error().description();
    auto listener = opened.value();
    const auto to = address("127.0.0.1", listener->port());
    auto candidates = std::make_shared<Candidates>();
    std::vector<UniqueFd> senders;

    // Twice before the listener reads: the second copy waits in the listening socket.
    const std::string first = sendFrom(senders, "127.0.0.10", to);
    ASSERT_TRUE(sendTo(senders.back().get(), "again", to));
    const auto queue = SerialQueue::create("handshake-listener-test");
    candidates->collect(*listener, queue);
    ASSERT_TRUE(test::waitUntil([&] { return candidates->count() == 1; }));
    const std::string second = sendFrom(senders, "127.0.0.11", to);
    ASSERT_TRUE(test::waitUntil([&] { return candidates->count() == 2; }));
    EXPECT_EQ(candidates->peer(0), first);
    EXPECT_EQ(candidates->peer(1), second);

    // The first address again, from other ports, until its first gives way.
    for (std::size_t i = 2; i <= kCap; ++i) {
        const std::string again = sendFrom(senders, "127.0.0.10", to);
        ASSERT_TRUE(test::waitUntil([&] { return candidates->count() == i + 1; }));
        EXPECT_EQ(candidates->peer(i), again);
        EXPECT_EQ(candidates->cancelled(0), i == kCap) << i;
    }
    // Other addresses take the places of the first's, never the second's, which runs fewer.
    for (std::size_t i = 0; i < 3; ++i) {
        sendFrom(senders, "127.0.1." + std::to_string(i + 1), to);
        ASSERT_TRUE(test::waitUntil([&] { return candidates->count() == kCap + 2 + i; }));
        EXPECT_TRUE(candidates->cancelled(2 + i)) << i;
    }
    EXPECT_FALSE(candidates->cancelled(1));
    EXPECT_FALSE(candidates->cancelled(5));

    // The sixth from 127.0.0.10 completes.
    bool ours = false, late = true;
    queue->sync([&] {
        ours = candidates->started[5].outcome(true);
        late = candidates->started[6].outcome(true);
    });
    EXPECT_TRUE(ours);
    EXPECT_FALSE(late);
    for (std::size_t i = 0; i < candidates->count(); ++i) EXPECT_EQ(candidates->cancelled(i), i != 5) << i;
    // Anyone's datagrams to the port now reach the peer's socket, as they reach the host's own.
    UniqueFd stranger(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(sendTo(stranger.get(), "late", to));
    EXPECT_EQ(receive(candidates->started[5].socket.get()), "late");
}

// One sender from one address and ever new ports, its datagrams waiting before the listener
// reads: another address's datagram, sent after them all, is started next, and of what the first
// sent, only its address's places are kept. Another sender on that address, its datagram come
// after the forty, takes one of those places and gets its turn among them; what the first sends
// later comes after them.
TEST(HandshakeListener, ASenderThatChangesItsPortHoldsOnlyItsAddresssPlaces) {
    constexpr std::size_t kPlaces = HandshakeListener::kMaxWaitingPerAddress;
    Listening l;
    ASSERT_TRUE(l.open());
    for (int i = 0; i < 40; ++i) l.sendFrom("127.0.0.10");
    const std::string sharing = l.sendFrom("127.0.0.10");
    const std::string other = l.sendFrom("127.0.0.11");
    l.start();
    ASSERT_TRUE(test::waitUntil([&] { return l.candidates->count() == 2; }));
    EXPECT_EQ(l.candidates->peer(1), other);
    const std::string later = l.sendFrom("127.0.0.10");
    ASSERT_TRUE(test::waitUntil([&] { return l.candidates->count() == kPlaces + 2; }));
    EXPECT_EQ(l.candidates->peer(kPlaces), sharing);
    EXPECT_EQ(l.candidates->peer(kPlaces + 1), later);
}

// Newcomers push out candidates whose peers never answered, never one whose peer did, however
// old; once all have answered, a newcomer is dropped itself, whatever its address, and only a
// place freed takes the next.
TEST(HandshakeListener, ACandidateWhosePeerAnsweredOutranksNewcomers) {
    constexpr std::size_t kCap = HandshakeListener::kMaxCandidates;
    LogCapture log;
    Listening l;
    ASSERT_TRUE(l.open());
    auto& candidates = *l.candidates;
    l.start();
    l.sendFrom("127.0.0.10");
    ASSERT_TRUE(test::waitUntil([&] { return candidates.count() == 1; }));
    candidates.answer(0);
    for (std::size_t i = 1; i <= kCap; ++i) {
        l.sendFrom("127.0.0.10");
        ASSERT_TRUE(test::waitUntil([&] { return candidates.count() == i + 1; }));
    }
    EXPECT_FALSE(candidates.cancelled(0));
    EXPECT_TRUE(candidates.cancelled(1));

    for (std::size_t i = 2; i <= kCap; ++i) candidates.answer(i);
    // The second, third and fourth failures: the listener says so at each doubling.
    for (const char* from : {"127.0.0.10", "127.0.0.12", "127.0.0.13"}) l.sendFrom(from);
    ASSERT_TRUE(test::waitUntil([&] { return log.contains(": 4 handshakes failed"); }));
    EXPECT_EQ(candidates.count(), kCap + 1);
    bool dropped = false;
    l.queue->sync([&] { dropped = !candidates.started[kCap].outcome(false); });
    EXPECT_TRUE(dropped);
    const std::string next = l.sendFrom("127.0.0.14");
    ASSERT_TRUE(test::waitUntil([&] { return candidates.count() == kCap + 2; }));
    EXPECT_EQ(candidates.peer(kCap + 1), next);
    for (std::size_t i = 0; i < kCap; ++i) EXPECT_EQ(candidates.cancelled(i), i == 1) << i;
}
