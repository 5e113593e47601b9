#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "LogFlood.hpp"
#include "Netns.hpp"
#include "HeldConnections.hpp"
#include "TestSupport.hpp"
#include "platform/Handle.hpp"
#include "platform/ipc/Entitlements.hpp"
#include "platform/ipc/IpcError.hpp"
#include "platform/ipc/ServiceDirectory.hpp"
#include "platform/ipc/WispListener.hpp"
#include "shared/ServiceNames.hpp"
#include "shared/clientmessages/ClientMessaging.hpp"
#include "shared/clientmessages/DaemonRequests.hpp"
#include "shared/errors/TandrelError.hpp"

// The protected storage helper as its own process, asked over its privileged IPC service.

using namespace tandrel;
namespace fs = std::filesystem;

namespace {

constexpr const char* kEntitlement = "com.quorvel.private.security.storage.Portcull";

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

class CorlithHelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the helper's allow-list must belong to root";
        char pattern[] = "/tmp/tandrel-corlith.XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        test::recordForSweep("dir", pattern);
        base_ = pattern;
        root_ = base_ / "portcull";
        fs::create_directory(root_);
        ::chmod(root_.c_str(), 0700);
        fs::create_directory(base_ / "run");
        allowList_ = base_ / "entitlements";
        grant(true);
        ::setenv(servicedir::kSystemRuntimeDirVariable, (base_ / "run").c_str(), 1);
        ::setenv(SenderEntitlements::kAllowListVariable, allowList_.c_str(), 1);
        ::setenv("TANDREL_CORLITH_ROOT", root_.c_str(), 1);
        helper_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{HELPER_PROGRAM});
        auto socket = servicedir::socketPath(MachServiceNames::corlithHelperService, ServiceScope::privileged);
        ASSERT_TRUE(socket.ok());
        ASSERT_TRUE(test::waitUntil([&] { return fs::exists(socket.value()); }));
    }
    void TearDown() override {
        helper_.reset();
        ::unsetenv(servicedir::kSystemRuntimeDirVariable);
        ::unsetenv(SenderEntitlements::kAllowListVariable);
        ::unsetenv("TANDREL_CORLITH_ROOT");
        if (!base_.empty()) fs::remove_all(base_);
    }

    // Whether this test program holds the entitlement; the helper reads the list per request.
    void grant(bool granted) {
        std::ofstream out(allowList_, std::ios::trunc);
        out << fs::read_symlink("/proc/self/exe").string() << " "
            << (granted ? kEntitlement : "com.example.other") << "\n";
        out.close();
        ::chmod(allowList_.c_str(), 0644);
    }

    Result<std::string> ask() {
        auto queue = SerialQueue::create("test.corlith");
        std::shared_ptr<WispConnection> c;
        Result<std::string> answer = Error("test", 0, "no answer");
        // The socket file appears at bind, a moment before the helper listens.
        test::waitUntil([&] {
            c = SystemWispConnection::privilegedServiceConnection(MachServiceNames::corlithHelperService, queue);
            c->activate();
            test::Promise<Result<CreateWritableCorlithLocationResponse>> reply;
            send<CreateWritableCorlithLocationResponse>(*c, CreateWritableCorlithLocationRequest{}, queue,
                                                        [&](Result<CreateWritableCorlithLocationResponse> r) { reply.set(r); });
            auto r = reply.wait();
            c->cancel();
            if (!r) return false;
            if (r->ok()) {
                answer = r->value().protectedURL;
                return true;
            }
            answer = r->error();
            return r->error().domain() != kIpcErrorDomain;
        });
        return answer;
    }

    // Root's request, each time on a connection of its own as a daemon makes at every start:
    // how many were answered, and the slowest answer.
    std::pair<int, std::chrono::microseconds> askAsDaemonsDo(int times) {
        int answered = 0;
        std::chrono::microseconds slowest{0};
        for (int start = 0; start < times; ++start) {
            auto queue = SerialQueue::create("test.corlith.start");
            auto c = SystemWispConnection::privilegedServiceConnection(MachServiceNames::corlithHelperService, queue);
            c->setEventHandler([](Result<IpcMessage>) {});
            c->activate();
            const auto asked = std::chrono::steady_clock::now();
            test::Promise<Result<CreateWritableCorlithLocationResponse>> reply;
            send<CreateWritableCorlithLocationResponse>(*c, CreateWritableCorlithLocationRequest{}, queue,
                                                        [&](Result<CreateWritableCorlithLocationResponse> r) { reply.set(r); });
            auto r = reply.wait(std::chrono::seconds(60));
            slowest = std::max(slowest,
                               std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - asked));
            c->cancel();
            EXPECT_TRUE(r && r->ok()) << "start " << start << ": " << (r ? r->error().description() : "no answer");
            answered += r && r->ok();
        }
        return {answered, slowest};
    }

    fs::path base_, root_, allowList_;
    std::unique_ptr<test::ChildProcess> helper_;
};

}  // namespace

TEST_F(CorlithHelperTest, PreparesTheSubdirectoryForEntitledClientsOnly) {
    grant(false);
    auto refused = ask();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().domain(), kTandrelErrorDomain);
    EXPECT_EQ(refused.error().code(), 2001);
    EXPECT_EQ(refused.error().description(), "Required entitlement is missing");
    EXPECT_EQ(modeOf(root_), 0700u) << "nothing on disk is touched";
    EXPECT_FALSE(fs::exists(root_ / "Tandrel"));

    grant(true);
    auto first = ask();
    ASSERT_TRUE(first.ok()) << first.error().description();
    EXPECT_EQ(first.value(), (root_ / "Tandrel").string());
    EXPECT_EQ(modeOf(root_), 0701u);
    EXPECT_EQ(modeOf(root_ / "Tandrel"), 01777u);

    auto before = fs::last_write_time(root_ / "Tandrel");
    auto second = ask();
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second.value(), first.value());
    EXPECT_EQ(fs::last_write_time(root_ / "Tandrel"), before);
}

TEST_F(CorlithHelperTest, RepairsModesAndLeavesCompleteOnesAlone) {
    struct Case {
        mode_t root, sub, rootAfter, subAfter;
    };
    // The sticky bit is part of the mode: without it, any user could rename another's directory.
    for (auto k : {Case{0755, 0755, 0755, 01777}, Case{0700, 01777, 0701, 01777}, Case{0711, 0777, 0711, 01777},
                   Case{0711, 03777, 0711, 03777}}) {
        SCOPED_TRACE(std::to_string(k.root) + "/" + std::to_string(k.sub));
        fs::remove_all(root_ / "Tandrel");
        fs::create_directory(root_ / "Tandrel");
        ::chmod((root_ / "Tandrel").c_str(), k.sub);
        ::chmod(root_.c_str(), k.root);
        auto r = ask();
        ASSERT_TRUE(r.ok()) << r.error().description();
        EXPECT_EQ(modeOf(root_), k.rootAfter);
        EXPECT_EQ(modeOf(root_ / "Tandrel"), k.subAfter);
    }
}

TEST_F(CorlithHelperTest, FileErrorsGoBackToTheClientAndIntoTheLog) {
    const fs::path log = base_ / "helper.log";
    helper_.reset();
    helper_ = std::make_unique<test::ChildProcess>(test::loggingTo(log, {"env", "TANDREL_LOG_PRIVATE=1", HELPER_PROGRAM}));
    // A link in place of the subdirectory is refused, and its target keeps its mode.
    fs::create_directory(base_ / "elsewhere");
    ::chmod((base_ / "elsewhere").c_str(), 0700);
    fs::create_directory_symlink(base_ / "elsewhere", root_ / "Tandrel");
    auto linked = ask();
    ASSERT_FALSE(linked.ok());
    EXPECT_EQ(linked.error().domain(), kPosixErrorDomain);
    EXPECT_EQ(modeOf(base_ / "elsewhere"), 0700u);
    const auto linesEnding = [&](const std::string& end) {
        std::ifstream in(log);
        int n = 0;
        for (std::string l; std::getline(in, l);) n += l.ends_with(end);
        return n;
    };
    const std::string line = "] error: Encountered error creating corlith location: " + linked.error().description();
    EXPECT_TRUE(test::waitUntil([&] { return linesEnding(line) > 0; })) << "no line ending \"" << line << "\"";

    // No root: its error comes back and nothing is created.
    fs::remove_all(root_);
    auto missing = ask();
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().domain(), kPosixErrorDomain);
    EXPECT_EQ(missing.error().code(), ENOENT);
    EXPECT_FALSE(fs::exists(root_));

    // The error says no name: the helper's start names the root it lacks (once it answers, the
    // start has logged).
    const std::string named =
        "] error: The protected root " + root_.string() + " does not exist: every request fails until it is created";
    EXPECT_EQ(linesEnding(named), 0) << "not while it was there";
    helper_.reset();
    helper_ = std::make_unique<test::ChildProcess>(test::loggingTo(log, {"env", "TANDREL_LOG_PRIVATE=1", HELPER_PROGRAM}));
    auto socket = servicedir::socketPath(MachServiceNames::corlithHelperService, ServiceScope::privileged);
    ASSERT_TRUE(socket.ok());
    // The bound stops only a hang: a start is slow on a loaded machine.
    ASSERT_TRUE(test::waitForListener(socket.value(), std::chrono::seconds(120)));
    auto again = ask();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().code(), ENOENT) << again.error().description();
    EXPECT_EQ(linesEnding(named), 1);
}

namespace {

// Opens many connections as an unprivileged user, sends each an unfinished message of 15
// pieces, and reports how many the service closed: at once, and then over time.
constexpr const char* kHostileClient = R"(
import os, select, socket, sys, time
path, count = sys.argv[1], int(sys.argv[2])
held = []
for _ in range(count):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.settimeout(20)
    try:
        s.connect(path)
        held.append(s)
    except OSError:
        s.close()
piece = b'\x01' + b'x' * (60 * 1024)
for s in held:
    try:
        for _ in range(15):
            s.send(piece)
    except OSError:
        pass
def closed():
    n = 0
    for s in held:
        if select.select([s], [], [], 0)[0]:
            try:
                n += s.recv(1, socket.MSG_DONTWAIT) == b''
            except OSError:
                n += 1
    return n
print('sent %d %d' % (len(held), closed()), flush=True)
while closed() < len(held):
    time.sleep(0.05)
print('all closed', flush=True)
time.sleep(600)
)";

}  // namespace

// Any local user reaches the helper: one uid's connections are capped, an unfinished message
// is dropped at its deadline, and root is answered promptly all the while.
TEST_F(CorlithHelperTest, HostileClientsGetASmallShareAndRequestsStillPass) {
    ::chmod(base_.c_str(), 0755);
    ::chmod((base_ / "run").c_str(), 0755);
    helper_.reset();
    helper_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{"prlimit", "--nofile=64:128", HELPER_PROGRAM});
    auto socket = servicedir::socketPath(MachServiceNames::corlithHelperService, ServiceScope::privileged);
    ASSERT_TRUE(test::waitUntil([&] { return fs::exists(socket.value()); }));
    ASSERT_TRUE(ask().ok());
    EXPECT_EQ(test::openFileLimits(helper_->pid()), std::make_pair(std::string("128"), std::string("128")))
        << "the helper raises its soft limit to the hard one";
    const long before = test::residentKiB(helper_->pid());

    test::ChildProcess hostile({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                                kHostileClient, socket.value(), "500"});
    auto sent = hostile.waitFor("sent ", std::chrono::seconds(120));
    ASSERT_TRUE(sent);
    int held = 0, closedAtOnce = 0;
    std::sscanf(sent->c_str(), "%d %d", &held, &closedAtOnce);
    ASSERT_GT(held, 16);
    EXPECT_GE(closedAtOnce, held - 16) << "beyond its share, a uid's connections are closed at once";

    // Root's request while the attack holds its share.
    auto answered = ask();
    ASSERT_TRUE(answered.ok()) << answered.error().description();
    EXPECT_LT(test::residentKiB(helper_->pid()) - before, 64 * 1024) << "one uid holds a small share of memory";

    // Unfinished messages are dropped at their deadline.
    ASSERT_TRUE(hostile.waitFor("all closed", std::chrono::seconds(120)));
    ASSERT_TRUE(ask().ok());
}

// Any local user can make the helper refuse requests and drop connections: however long that
// goes on, it costs a few lines, and root is answered meanwhile.
TEST_F(CorlithHelperTest, AFloodFromAnotherUserWritesAFewLinesAndRootIsStillAnswered) {
    ::chmod(base_.c_str(), 0755);
    ::chmod((base_ / "run").c_str(), 0755);
    const fs::path log = base_ / "helper.log";
    helper_.reset();
    helper_ = std::make_unique<test::ChildProcess>(test::loggingTo(log, {HELPER_PROGRAM}));
    auto socket = servicedir::socketPath(MachServiceNames::corlithHelperService, ServiceScope::privileged);
    ASSERT_TRUE(test::waitUntil([&] { return fs::exists(socket.value()); }));
    ASSERT_TRUE(ask().ok());
    const std::size_t before = test::lineCount(log);

    auto request = encodeForIpc(CreateWritableCorlithLocationRequest{}, CreateWritableCorlithLocationRequest::recordType);
    auto flood = test::startFlood(socket.value(), test::requestPacketHex(request.type, request.value), 3, 3);
    test::expectFloodCostsFewLines(
        *flood,
        [&] {
            auto r = ask();
            ASSERT_TRUE(r.ok()) << r.error().description();
        },
        log, before);
}

// Idle connections of many uids (a range of subordinate uids, as rootless containers have) fill
// the helper's table: a uid that holds nothing still gets in, and idle connections are closed.
TEST_F(CorlithHelperTest, IdleConnectionsOfManyUidsNeitherLockOutRootNorStay) {
    ::chmod(base_.c_str(), 0755);
    ::chmod((base_ / "run").c_str(), 0755);
    helper_.reset();
    ::setenv("TANDREL_CORLITH_HELPER_IDLE_MS", "3000", 1);
    helper_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{HELPER_PROGRAM});
    ::unsetenv("TANDREL_CORLITH_HELPER_IDLE_MS");
    const auto socket = servicedir::socketPath(MachServiceNames::corlithHelperService, ServiceScope::privileged).value();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
    // The previous helper's socket file may still be there: wait for one that accepts.
    ASSERT_TRUE(test::waitUntil([&] {
        UniqueFd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        return ::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }));

    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    std::vector<pid_t> clients;
    for (uid_t uid = 60001; uid <= 60016; ++uid) {
        clients.push_back(test::holdConnections(socket, 16, report[1], uid));
        int held = 0;
        ASSERT_EQ(::read(report[0], &held, sizeof held), static_cast<ssize_t>(sizeof held));
        ASSERT_EQ(held, 16);
    }
    // Accepted in the order they came: the table is full when root's connection is read.
    const auto asked = std::chrono::steady_clock::now();
    auto answered = ask();
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - asked);
    EXPECT_TRUE(answered.ok()) << answered.error().description();
    RecordProperty("root_answered_us", std::to_string(took.count()));
    std::cerr << "root answered in " << took.count() << " us\n";

    UniqueFd idle(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(idle.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    pollfd p{idle.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 15000), 1) << "an idle connection is closed";
    char byte;
    EXPECT_EQ(::recv(idle.get(), &byte, 1, MSG_DONTWAIT), 0);

    for (pid_t pid : clients) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ::close(report[0]);
    ::close(report[1]);
}

// A range of uids that each hold one idle connection, and connect again whenever it is closed,
// keep the helper's table full: root's requests, each on a connection of its own as the daemon
// makes at every start, are answered every time; room is made from the idle connections only.
TEST_F(CorlithHelperTest, RootIsAnsweredEveryTimeWhileManyUidsKeepTheTableFull) {
    ::chmod(base_.c_str(), 0755);
    ::chmod((base_ / "run").c_str(), 0755);
    ASSERT_TRUE(ask().ok());
    const auto socket = servicedir::socketPath(MachServiceNames::corlithHelperService, ServiceScope::privileged).value();
    constexpr int kUids = 256;
    test::ConnectionFlood flood(socket, 60001, kUids);
    ASSERT_TRUE(flood.started());
    ASSERT_TRUE(test::waitUntil([&] { return flood.inPlace(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(test::waitUntil([&] { return test::openSockets(helper_->pid()) > kUids; }, std::chrono::seconds(60)))
        << "the helper holds " << test::openSockets(helper_->pid()) << " sockets";

    const int before = flood.reconnections();
    const auto [answered, slowest] = askAsDaemonsDo(10);
    std::cerr << "root answered " << answered << "/10 under the flood; slowest " << slowest.count() << " us\n";
    RecordProperty("root_answered", answered);
    RecordProperty("slowest_answer_us", std::to_string(slowest.count()));
    EXPECT_GT(flood.reconnections(), before) << "room was made from the flood's idle connections";
}

namespace {

// Uids that send requests and never read the answers (16 of 16 connections each, or 256 of one):
// each connection is closed once it leaves its answers unread, has a few requests in the
// helper's queue at a time, and root's requests are answered promptly every time. So too while
// 256 uids each leave a request half-sent.
struct HelperFlood {
    int uids, perUid;
    bool halfSent;
};

std::string nameOf(const HelperFlood& flood) {
    return std::to_string(flood.uids) + "x" + std::to_string(flood.perUid) + (flood.halfSent ? "halfSent" : "");
}

void PrintTo(const HelperFlood& flood, std::ostream* out) { *out << nameOf(flood); }

class CorlithHelperFloodTest : public CorlithHelperTest, public testing::WithParamInterface<HelperFlood> {};

TEST_P(CorlithHelperFloodTest, RootIsAnsweredPromptlyWhileManyUidsFloodIt) {
    ::chmod(base_.c_str(), 0755);
    ::chmod((base_ / "run").c_str(), 0755);
    ASSERT_TRUE(ask().ok());
    const auto socket = servicedir::socketPath(MachServiceNames::corlithHelperService, ServiceScope::privileged).value();
    const auto [uids, perUid, halfSent] = GetParam();
    auto request = encodeForIpc(CreateWritableCorlithLocationRequest{}, CreateWritableCorlithLocationRequest::recordType);
    test::ConnectionFlood flood(socket, 60001, uids,
                                halfSent ? test::FloodOptions{perUid, test::halfSentRequestPacket()}
                                         : test::FloodOptions{perUid, test::requestPacket(request.type, request.value), true});
    ASSERT_TRUE(flood.started());
    ASSERT_TRUE(test::waitUntil([&] { return flood.inPlace(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(test::waitUntil([&] { return test::openSockets(helper_->pid()) > 256; }, std::chrono::seconds(60)))
        << "the helper holds " << test::openSockets(helper_->pid()) << " sockets";

    const int before = flood.reconnections();
    const auto [answered, slowest] = askAsDaemonsDo(10);
    std::cerr << uids << " uids x " << perUid << (halfSent ? " half-sent" : "") << ": root answered " << answered
              << "/10; slowest " << slowest.count() << " us\n";
    RecordProperty("root_answered", answered);
    RecordProperty("slowest_answer_us", std::to_string(slowest.count()));
    // A bound that only a starved root misses, whatever the load.
    EXPECT_LT(slowest, std::chrono::seconds(5));
    EXPECT_TRUE(test::waitUntil([&] { return flood.reconnections() > before; }, std::chrono::seconds(30)))
        << "connections that leave their answers unread or their requests half-sent are closed";
}

INSTANTIATE_TEST_SUITE_P(Floods, CorlithHelperFloodTest,
                         testing::Values(HelperFlood{16, 16, false}, HelperFlood{256, 1, false}, HelperFlood{256, 1, true}),
                         [](const testing::TestParamInfo<HelperFlood>& info) { return nameOf(info.param); });

}  // namespace
