/*
 * Runs the command-line client as a child process and checks its output lines and exit status,
 * while the daemon and the device it talks to live in the test process. The fixture registers the
 * device list before a test starts a client. run() then launches the client, and finish() drains
 * its remaining output before collecting its status. The pairing test also reads single lines in
 * between, to keep in step with the client's prompts.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>

#include "../ipc/IpcTestSupport.hpp"
#include "FakeDaemon.hpp"
#include "PinPairingEndpoint.hpp"

namespace tandrel {
namespace {

using test::makeDeviceInfo;
using Context = WispMessageDispatcher::Context;
template <class R>
using Completion = WispMessageDispatcher::Completion<R>;

// For each line of a process under the sanitizers on a loaded machine.
constexpr std::chrono::seconds kClientDeadline{60};

// The command-line client as its own process against the stand-in daemon of this process.
struct DemoClient : ::testing::Test {
    test::RuntimeDir runtime;
    test::PinPairingEndpoint device;
    // After the device: the daemon's handlers read it.
    test::FakeDaemonService daemon;

    void SetUp() override {
        // Both entries come from the one simulated endpoint: the first is unpaired, the second
        // carries authentication and its own UDID so that a command can pick either.
        daemon.listDevices([this] {
            auto paired = test::authenticatedInfo(device.endpoint, 1);
            paired.udid = "UDID-PAIRED";
            return std::vector<DeviceInfo>{makeDeviceInfo(device.endpoint.endpoint(), 1), paired};
        });
    }
    std::unique_ptr<test::ChildProcess> run(std::vector<std::string> args) {
        // The program goes first and the timeout last, so run({"browse"}) launches the program
        // with browse --timeout 60.
        args.insert(args.begin(), TANDREL_DEMOCLIENT);
        args.push_back("--timeout");
        args.push_back("60");
        return std::make_unique<test::ChildProcess>(args);
    }
    // Its output up to its end, and its exit status.
    static std::pair<std::vector<std::string>, int> finish(test::ChildProcess& child) {
        std::vector<std::string> lines;
        // An empty line ends the loop, and the deadline applies to each line, not to the whole
        // run. Lines a test has already read are not returned again.
        for (std::string line; !(line = child.readLine(kClientDeadline)).empty();) lines.push_back(line);
        int status = child.wait();
        // WEXITSTATUS has meaning only after a normal exit. A client killed by a signal gives -1,
        // which no test expects.
        return {lines, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
    }
};

TEST_F(DemoClient, BrowseListsEveryDeviceWithItsFlags) {
    auto child = run({"browse"});
    auto [lines, code] = finish(*child);
    EXPECT_EQ(code, 0);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("DEVICE 00008030-SIMULATED ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("connectionFlags=0x119 authFlags=0x0"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("authFlags=0x9"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2], "LISTED 2");
}

TEST_F(DemoClient, PairsWithThePinsReadFromAFifo) {
    auto fifo = runtime.path() + "/pin";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto child = run({"pair", "00008030-SIMULATED", "--pin-from", fifo});
    EXPECT_EQ(child->readLine(kClientDeadline), "STEP pairing with 00008030-SIMULATED");
    EXPECT_EQ(child->readLine(kClientDeadline), "CHALLENGE lastAttemptIncorrect=false");
    // Opening a FIFO for writing blocks until a reader has it open. The temporary stream closes at
    // the end of the statement, so the second PIN needs an open of its own.
    std::ofstream(fifo) << "000000\n";
    EXPECT_EQ(child->readLine(kClientDeadline), "CHALLENGE lastAttemptIncorrect=true throttle=5");
    std::ofstream(fifo) << "123456\n";
    auto [lines, code] = finish(*child);
    EXPECT_EQ(code, 0);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "PAIRED 00008030-SIMULATED");
    EXPECT_NE(lines[1].find("auth=authenticated(1)"), std::string::npos) << lines[1];
}

TEST_F(DemoClient, EachCommandEndsWithOneLineAndItsStatus) {
    const std::string empty = runtime.path() + "/no-pins";
    std::ofstream(empty).close();
    // Device and daemon answer an unpair differently, so the last line shows which one was asked:
    // UDID-PAIRED succeeds at the device, while the --daemon row gets the daemon's error 1000.
    device.endpoint.on<UnpairRequest, DeviceInfo>([this](UnpairRequest, const Context&, Completion<DeviceInfo> done) {
        done(makeDeviceInfo(device.endpoint.endpoint(), 50));
    });
    daemon.on<UnpairRequest, EmptyResponse>(
        [](UnpairRequest, const Context&, Completion<EmptyResponse> done) { done(TandrelError::deviceNotFound()); });
    struct Case {
        std::vector<std::string> args;
        std::string last;
        int code;
    };
    const Case cases[] = {
        {{"show", "NO-SUCH-UDID"}, "FAILED no device with UDID NO-SUCH-UDID", 1},
        {{"pair", "00008030-SIMULATED", "--pin-from", empty}, "FAILED no PIN was given", 1},
        {{"unpair", "00008030-SIMULATED"}, "FAILED unpairing: 1005 Cannot unpair a device that is not manually paired", 1},
        {{"unpair", "UDID-PAIRED"}, "UNPAIRED UDID-PAIRED", 0},
        {{"unpair", "UDID-GONE", "--daemon"}, "FAILED unpairing: 1000 The specified device was not found.", 1},
        {{"frobnicate", "x"}, "", 2},
    };
    for (const auto& c : cases) {
        auto child = run(c.args);
        auto [lines, code] = finish(*child);
        EXPECT_EQ(code, c.code) << c.args[0];
        // back() on an empty vector is undefined, so a client that printed nothing, as with the
        // unknown command, is compared as "".
        EXPECT_EQ(lines.empty() ? "" : lines.back(), c.last) << c.args[0];
    }
    // The pairing that got no PIN was cancelled at the device.
    auto requests = device.endpoint.requests();
    EXPECT_NE(std::find(requests.begin(), requests.end(), "CancelPairingCommand"), requests.end());
}

}  // namespace
}  // namespace tandrel
