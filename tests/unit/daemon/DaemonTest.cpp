#include <algorithm>
#include <iostream>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

#include "DaemonFixture.hpp"
#include "HeldConnections.hpp"
#include "LogFlood.hpp"
#include "platform/Handle.hpp"
#include "shared/clientmessages/ClientMessaging.hpp"
#include "shared/clientmessages/DaemonRequests.hpp"
#include "tandrel/BuildInfo.hpp"

// The real daemon as an unprivileged user, against the real storage helper running as root,
// each in a temporary tree of its own.

using namespace tandrel;
namespace fs = std::filesystem;

namespace {

using test::kLabel;
using test::kUser;
using test::readAll;

class DaemonTest : public test::DaemonFixture {
protected:
    // A cable-attached device offering the promptless automation-pairing upgrade, the daemon,
    // and a device client following the device.
    struct PromptlessRun {
        std::unique_ptr<test::ChildProcess> device, browser, client;
    };
    PromptlessRun startPromptlessDevice(const std::string& udid) {
        PromptlessRun run;
        run.device = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{REMOTE_DEVICE_HELPER, "2", "promptless", TEST_DEVICE_PROPERTIES});
        auto ready = run.device->waitFor("ready ");
        if (!ready) return run;
        std::istringstream in(*ready);
        int port = 0;
        in >> port;
        ::setenv("TANDREL_SIM_REMOTE_DEVICES", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
        // The daemon's texts in full, in the log it writes when a client starts it. Either client
        // may start the instance that stays, so both carry the setting.
        ::setenv("TANDREL_LOG_PRIVATE", "1", 1);
        startHelper();
        run.browser = browse(false, (base_ / "user" / "browse.log").string());
        if (run.browser->waitFor("sent")) run.client = asUser({DEVICE_CLIENT, udid});
        ::unsetenv("TANDREL_LOG_PRIVATE");
        return run;
    }

    // A temporary file of the store, as a record being written leaves it.
    fs::path fileBeingWritten() const {
        const auto writing = userDirectory() / ".selfIdentity.plist.Wr1t3s";
        std::ofstream(writing) << "half written";
        ::chown(writing.c_str(), kUser, kUser);
        return writing;
    }

    // A second instance started directly leaves before it touches anything.
    void expectASecondStartLeaves(const fs::path& writing) {
        auto second = asUser({DAEMON_PROGRAM});
        std::vector<std::string> lines;
        while (auto line = second->readLine(std::chrono::seconds(60))) lines.push_back(*line);
        int status = second->stop(0, std::chrono::seconds(30));
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_NE(WEXITSTATUS(status), 0);
        auto said = [&](const std::string& text) {
            return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
        };
        EXPECT_TRUE(said("[tandreld] error: Failed to listen on the daemon service: Service " + std::string(kLabel) +
                         " is already running"))
            << ::testing::PrintToString(lines);
        EXPECT_FALSE(said("Initialised filesystem-backed pairing store")) << ::testing::PrintToString(lines);
        EXPECT_TRUE(fs::exists(writing)) << "the second instance swept the running one's file";
    }

    // The daemon behind an activator that listens on its socket, as the installed units run it.
    std::unique_ptr<test::ChildProcess> activate() const {
        auto socket = runtime() / "tandrel" / kLabel;
        // The activator passes on only the environment it is told to.
        std::vector<std::string> argv{"systemd-socket-activate", "--seqpacket", "--fdname=" + std::string(kLabel), "-l",
                                      socket.string()};
        for (auto variable : {servicedir::kSystemRuntimeDirVariable, "HOME", "XDG_RUNTIME_DIR", "TANDREL_LOG_STDERR"}) {
            argv.insert(argv.end(), {"-E", variable});
        }
        argv.push_back(DAEMON_PROGRAM);
        auto activator = asUser(argv);
        // The socket file appears at bind, a moment before the activator listens: clients retry.
        test::waitUntil([&] { return fs::exists(socket); }, std::chrono::seconds(30));
        return activator;
    }

    // At the helper's socket, one that takes a request and never answers; nothing when it did
    // not come up.
    std::unique_ptr<test::ChildProcess> silentHelper() const {
        auto socket = servicedir::socketPath(MachServiceNames::corlithHelperService, ServiceScope::privileged);
        if (!socket.ok()) return nullptr;
        auto silent = std::make_unique<test::ChildProcess>(std::vector<std::string>{
            "python3", "-c",
            "import socket,sys,time\n"
            "s=socket.socket(socket.AF_UNIX,socket.SOCK_SEQPACKET)\n"
            "s.bind(sys.argv[1]); s.listen(8)\n"
            "import os; os.chmod(sys.argv[1],0o666)\n"
            "print('listening',flush=True)\n"
            "c=s.accept(); print('accepted',flush=True); time.sleep(600)\n",
            socket.value()});
        // The bound stops only a hang: it takes the one connection it accepts, so no probe.
        if (!silent->waitFor("listening", std::chrono::seconds(120))) {
            ADD_FAILURE() << "the silent stand-in helper did not listen at " << socket.value();
            return nullptr;
        }
        return silent;
    }

    // The daemon started this many times, one after another: how many started, and the slowest
    // start up to its serving.
    std::pair<int, std::chrono::milliseconds> startTimes(int times) {
        int started = 0;
        std::chrono::milliseconds slowest{0};
        for (int i = 0; i < times; ++i) {
            const auto launched = std::chrono::steady_clock::now();
            auto daemon = asUser({DAEMON_PROGRAM});
            std::string outcome;
            while (auto line = daemon->readLine(std::chrono::seconds(60))) {
                if (line->find("Wisp service started") != std::string::npos ||
                    line->find("Failed to create secure") != std::string::npos) {
                    outcome = *line;
                    break;
                }
            }
            slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - launched));
            const bool ok = outcome.find("Wisp service started") != std::string::npos;
            EXPECT_TRUE(ok) << "start " << i << ": " << outcome;
            started += ok;
            daemon->stop(SIGTERM, std::chrono::seconds(30));
        }
        return {started, slowest};
    }

    // A program as the daemon's user, to its end, which must be a failure: what it printed.
    std::vector<std::string> runFailing(const std::vector<std::string>& argv) const {
        auto process = asUser(argv);
        std::vector<std::string> lines;
        while (auto line = process->readLine(std::chrono::seconds(90))) lines.push_back(*line);
        const int status = process->stop(0, std::chrono::seconds(30));
        EXPECT_TRUE(WIFEXITED(status)) << status;
        EXPECT_NE(WEXITSTATUS(status), 0);
        return lines;
    }
    static long count(const std::vector<std::string>& lines, const std::string& text) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }

    std::unique_ptr<test::ChildProcess> browse(bool currentDevicesOnly, const std::string& log = {}) const {
        std::vector<std::string> argv{BROWSE_CLIENT, currentDevicesOnly ? "1" : "0"};
        if (!log.empty()) argv.push_back(log);
        return asUser(argv);
    }
};

TEST_F(DaemonTest, FirstClientStartsTheDaemonWhichSettlesItsDirectoryAndWaitsForPrewarming) {
    startHelper();
    const auto log = startedDaemonLog().string();
    auto client = browse(true, (base_ / "user" / "browse.log").string());
    ASSERT_TRUE(client->waitFor("sent"));
    // Nothing before the prewarming delay, then the list's end, then the reply.
    auto listed = client->waitFor("event allCurrentDevicesListed ", std::chrono::seconds(60));
    ASSERT_TRUE(listed) << readAll(log);
    EXPECT_GE(std::stoll(*listed), 1000);
    auto reply = client->readLine(std::chrono::seconds(30));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rfind("reply ok ", 0), 0u) << *reply;

    EXPECT_NE(readAll(log).find("tandreld Wisp service started under uid " + std::to_string(kUser) + ", version " +
                                build::kVersion),
              std::string::npos)
        << readAll(log);
    struct stat st {};
    ASSERT_EQ(::lstat(userDirectory().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_TRUE(fs::is_directory(userDirectory() / "peers"));
    EXPECT_TRUE(fs::is_directory(home() / "Library" / "Developer" / "Tandrel"));
    auto pid = daemonPid();
    ASSERT_TRUE(pid) << "the running daemon registers itself";

    // After prewarming a second client is answered at once, by the same daemon.
    auto again = browse(true);
    ASSERT_TRUE(again->waitFor("event allCurrentDevicesListed", std::chrono::seconds(30)));
    ASSERT_TRUE(again->waitFor("reply ok"));
    EXPECT_EQ(daemonPid(), pid);

    // Unpairing a UDID the daemon holds no pairing for gets the daemon's own error.
    auto unpair = asUser({DEMO_CLIENT, "unpair", "NO-SUCH-UDID", "--daemon"});
    EXPECT_TRUE(unpair->waitFor("FAILED unpairing: 1000 The specified device was not found.", std::chrono::seconds(30)));
    EXPECT_NE(readAll(log).find("Unable to unpair device as no pairing exists matching requested UDID"), std::string::npos);
}

TEST_F(DaemonTest, SigtermAnswersSubscribedAndWaitingBrowsesAndLeavesNothingBehind) {
    setPrewarmingDelay(60);
    startHelper();
    auto daemon = asUser({DAEMON_PROGRAM});
    ASSERT_TRUE(test::waitUntil([&] { return daemonPid().has_value(); }, std::chrono::seconds(60)));
    auto socket = runtime() / "tandrel" / kLabel;
    EXPECT_TRUE(fs::exists(socket));

    auto subscribed = browse(false);
    ASSERT_TRUE(subscribed->waitFor("event allCurrentDevicesListed", std::chrono::seconds(30)));
    auto waiting = browse(true);
    ASSERT_TRUE(waiting->waitFor("sent"));
    ASSERT_TRUE(daemon->waitFor("[tandreld] info: Received browser request for current devices only but prewarming not complete",
                                std::chrono::seconds(30)));

    const auto stopped = std::chrono::steady_clock::now();
    ::kill(daemon->pid(), SIGTERM);
    ASSERT_TRUE(subscribed->waitFor("reply ok", std::chrono::seconds(30)));
    ASSERT_TRUE(waiting->waitFor("reply ok", std::chrono::seconds(30)));
    int status = daemon->stop(0, std::chrono::seconds(30));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Not the prewarming it was waiting for: how much sooner is the machine's business.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(60));
    EXPECT_FALSE(fs::exists(socket));
    EXPECT_FALSE(fs::exists(pidFile()));
}

// Two clients that find no daemon each start one. The instance that loses must leave the running
// one's store alone: a file it is writing (a temporary beside the identity) stays, and the loser
// opens no store of its own.
TEST_F(DaemonTest, ASecondInstanceLeavesTheRunningOnesStoreAlone) {
    setPrewarmingDelay(60);
    startHelper();
    auto running = asUser({DAEMON_PROGRAM});
    ASSERT_TRUE(test::waitUntil([&] { return daemonPid().has_value(); }, std::chrono::seconds(60)));
    const auto writing = fileBeingWritten();
    expectASecondStartLeaves(writing);
    EXPECT_EQ(daemonPid(), running->pid());
    EXPECT_TRUE(fs::exists(runtime() / "tandrel" / kLabel)) << "the running instance's socket stays";
}

// The installed units start the daemon on its activated socket: it holds the same claim as one
// started directly, and a second instance started by hand leaves the first's socket and store.
TEST_F(DaemonTest, AnActivatedDaemonMakesADirectSecondStartLeave) {
    setPrewarmingDelay(60);
    startHelper();
    auto activator = activate();
    auto first = browse(false);
    ASSERT_TRUE(first->waitFor("event allCurrentDevicesListed", std::chrono::seconds(60)));
    ASSERT_EQ(daemonPid(), activator->pid());
    const auto writing = fileBeingWritten();
    expectASecondStartLeaves(writing);
    auto again = browse(false);
    EXPECT_TRUE(again->waitFor("event allCurrentDevicesListed", std::chrono::seconds(30))) << "the activated socket serves";
    EXPECT_EQ(daemonPid(), activator->pid());
    ::kill(activator->pid(), SIGTERM);
    EXPECT_TRUE(first->waitFor("reply ok", std::chrono::seconds(30)));
}

// A stopping daemon may still write records until the process ends: an instance started in
// the meantime must leave. The stopping one is held just before its end by a full output pipe:
// its last line waits for room.
TEST_F(DaemonTest, ASecondStartWhileTheFirstStopsLeaves) {
    setPrewarmingDelay(60);
    startHelper();
    ::setenv("TANDREL_LOG_LEVEL", "default", 1);
    auto stopping = asUser({DAEMON_PROGRAM});
    ::setenv("TANDREL_LOG_LEVEL", "info", 1);
    ASSERT_TRUE(test::waitUntil([&] { return daemonPid().has_value(); }, std::chrono::seconds(60)));
    const auto writing = fileBeingWritten();

    UniqueFd output(::open(("/proc/" + std::to_string(stopping->pid()) + "/fd/2").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(output);
    const std::string lines(4096, '\n');
    while (::write(output.get(), lines.data(), lines.size()) > 0) {
    }
    while (::write(output.get(), lines.data(), 1) > 0) {
    }
    output.reset();  // the end of its output must show when it ends
    ::kill(stopping->pid(), SIGTERM);
    const auto socket = runtime() / "tandrel" / kLabel;
    ASSERT_TRUE(test::waitUntil([&] { return !fs::exists(socket) && !fs::exists(pidFile()); }, std::chrono::seconds(30)));
    ASSERT_EQ(::waitpid(stopping->pid(), nullptr, WNOHANG), 0) << "the first instance is still stopping";

    expectASecondStartLeaves(writing);
    while (stopping->readLine(std::chrono::seconds(30))) {
    }
    int status = stopping->stop(0, std::chrono::seconds(30));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A stop at any moment of the start ends the daemon cleanly, its pid and socket files gone: the
// moment its registration appears (the listener not yet handed over), and random moments of a
// real start.
TEST_F(DaemonTest, AStopAtAnyMomentOfTheStartLeavesNothingBehind) {
    setPrewarmingDelay(60);
    startHelper();
    const auto folder = runtime() / "tandrel";
    const auto socket = folder / kLabel;
    const std::string registration = pidFile().filename().string();

    // How long a start takes here, up to its registration.
    auto start = std::chrono::steady_clock::now();
    auto first = asUser({DAEMON_PROGRAM});
    ASSERT_TRUE(test::waitUntil([&] { return daemonPid().has_value(); }, std::chrono::seconds(60)));
    const auto startTime = std::chrono::steady_clock::now() - start;
    first->stop(SIGTERM, std::chrono::seconds(30));

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<long long> moment(
        0, std::chrono::duration_cast<std::chrono::microseconds>(startTime).count() * 3 / 2);
    constexpr int kRuns = 16;
    for (int run = 0; run < kRuns; ++run) {
        const bool atRegistration = run % 2 == 0;
        std::chrono::microseconds delay{atRegistration ? 0 : moment(random)};
        SCOPED_TRACE(atRegistration ? "at the registration" : "after " + std::to_string(delay.count()) + " us");
        // The instances a user may hold are few, and tests running beside this one hold some:
        // one comes free in time.
        int made = -1;
        test::waitUntil([&] { return (made = ::inotify_init1(IN_CLOEXEC)) >= 0 || (errno != EMFILE && errno != ENFILE); },
                        std::chrono::seconds(120));
        UniqueFd watch(made);
        ASSERT_TRUE(watch) << "no inotify instance to watch for the daemon's registration: " << std::strerror(errno);
        ASSERT_GE(::inotify_add_watch(watch.get(), folder.c_str(), IN_CREATE | IN_MOVED_TO), 0)
            << "cannot watch " << folder << " for the daemon's registration: " << std::strerror(errno);
        auto daemon = asUser({DAEMON_PROGRAM});
        if (atRegistration) {
            bool seen = false;
            alignas(inotify_event) char events[4096];
            pollfd p{watch.get(), POLLIN, 0};
            while (!seen && ::poll(&p, 1, 60000) == 1) {
                const ssize_t n = ::read(watch.get(), events, sizeof events);
                for (ssize_t at = 0; n > 0 && at < n && !seen;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                    seen = event->len > 0 && registration == event->name;
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
            }
            ASSERT_TRUE(seen) << "the daemon did not register";
        } else {
            std::this_thread::sleep_for(delay);
        }
        const int status = daemon->stop(SIGTERM, std::chrono::seconds(30));
        // Ended by the signal before its main() blocked it, or by its own orderly stop.
        EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
            << status;
        EXPECT_FALSE(fs::exists(socket));
        EXPECT_FALSE(fs::exists(pidFile()));
        // What a failed run left must not mislead the next one.
        fs::remove(socket);
        fs::remove(pidFile());
    }
}

TEST_F(DaemonTest, AbsentOrSilentHelperEndsStartUpWithItsError) {
    // Nobody at the helper's socket: refused at once.
    auto absent = asUser({DAEMON_PROGRAM});
    ASSERT_TRUE(absent->waitFor("[tandreld] error: Failed to create secure file-based pairing storage manager: ",
                                std::chrono::seconds(60)));
    int status = absent->stop(0, std::chrono::seconds(30));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);

    // A socket that takes the request and never answers: the daemon gives up at its deadline.
    auto silent = silentHelper();
    ASSERT_TRUE(silent);
    ::setenv("TANDREL_CORLITH_HELPER_DEADLINE_MS", "500", 1);
    auto waiting = asUser({DAEMON_PROGRAM});
    ASSERT_TRUE(silent->waitFor("accepted", std::chrono::seconds(30)));
    ASSERT_TRUE(waiting->waitFor("[tandreld] error: Failed to create secure file-based pairing storage manager: ",
                                 std::chrono::seconds(60)));
    status = waiting->stop(0, std::chrono::seconds(30));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
}

// A HOME the daemon cannot keep its data under stops it at once, saying why in its log and on
// standard error. A client that starts it so gets that reason as its answer, having started it
// once.
TEST_F(DaemonTest, AnUnusableHomeStopsTheStartSayingWhy) {
    const auto file = home() / "a-file";
    std::ofstream(file) << "no folder";
    // Root's, and closed to the daemon's user.
    const auto locked = base_ / "locked";
    fs::create_directory(locked);
    ::chmod(locked.c_str(), 0555);
    const struct {
        const char* what;
        std::vector<std::string> env;
        std::string why;
    } cases[] = {
        {"a file", {"env", "HOME=" + file.string()},
         "Cannot create the data directory " + (file / "Library/Developer/Tandrel").string() + ": "},
        {"a folder the user may not write", {"env", "HOME=" + locked.string()},
         "Cannot create the data directory " + (locked / "Library/Developer/Tandrel").string() + ": "},
        {"none", {"env", "-u", "HOME"}, "HOME is not set"},
    };
    const auto run = [&](std::vector<std::string> argv, std::vector<std::string> tail) {
        argv.insert(argv.end(), tail.begin(), tail.end());
        return runFailing(argv);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto lines = run(c.env, {DAEMON_PROGRAM});
        EXPECT_EQ(count(lines, "[tandreld] fault: tandreld cannot start: " + c.why), 1) << ::testing::PrintToString(lines);
        EXPECT_EQ(count(lines, "tandreld: cannot start: " + c.why), 1) << ::testing::PrintToString(lines);

        fs::remove(startedDaemonLog());
        const auto client = run(c.env, {BROWSE_CLIENT, "1"});
        EXPECT_EQ(count(client, "reply Service " + std::string(kLabel) + " could not start: tandreld: cannot start: " + c.why), 1)
            << ::testing::PrintToString(client);
        EXPECT_EQ(count(client, "Starting " + std::string(DAEMON_PROGRAM) + " for service"), 1) << ::testing::PrintToString(client);
        std::istringstream log(readAll(startedDaemonLog()));
        std::vector<std::string> logged;
        for (std::string line; std::getline(log, line);) logged.push_back(line);
        EXPECT_EQ(count(logged, "tandreld cannot start: " + c.why), 1) << ::testing::PrintToString(logged);
    }
}

// A daemon that fails after it has begun to log and to listen, or a program that cannot be run
// at all: the client that starts it gets the reason as its answer, having started it once.
TEST_F(DaemonTest, AClientGetsTheReasonADaemonCannotServeFromOneStart) {
    const auto description = base_ / "services" / (std::string(kLabel) + ".service");
    const auto missing = base_ / "services" / "no-such-daemon";
    const auto notExecutable = base_ / "services" / "not-executable";
    std::ofstream(notExecutable) << "#!/bin/sh\n";
    ::chmod(notExecutable.c_str(), 0644);
    const struct {
        const char* what;
        std::string program;
        std::string reason;
    } cases[] = {
        {"no storage helper", DAEMON_PROGRAM,
         "tandreld: cannot start: Failed to create secure file-based pairing storage manager: "},
        {"a missing program", missing.string(), "cannot run " + missing.string() + ": No such file or directory"},
        {"a program that may not be run", notExecutable.string(),
         "cannot run " + notExecutable.string() + ": Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(description) << "Program=" << c.program << "\n";
        const auto client = runFailing({BROWSE_CLIENT, "1"});
        // With the milliseconds the client waited.
        for (const auto& line : client)
            if (line.rfind("reply ", 0) == 0) std::cerr << c.what << ": " << line << "\n";
        EXPECT_EQ(count(client, "reply Service " + std::string(kLabel) + " could not start: " + c.reason), 1)
            << ::testing::PrintToString(client);
        EXPECT_EQ(count(client, "Starting " + c.program + " for service"), 1) << ::testing::PrintToString(client);
    }
}

// Clients that start the daemon at once while the storage helper is not running: whichever
// instance each reached, and whether it started one or not, each hears why it cannot serve.
TEST_F(DaemonTest, ClientsThatStartADaemonThatCannotServeAtOnceAllHearWhy) {
    std::vector<std::unique_ptr<test::ChildProcess>> clients;
    for (int i = 0; i < 8; ++i) clients.push_back(browse(true));
    for (auto& client : clients) {
        const auto reply = client->waitFor("reply ", std::chrono::seconds(120));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->rfind("Service " + std::string(kLabel) +
                                   " could not start: tandreld: cannot start: Failed to create secure file-based pairing "
                                   "storage manager: ",
                               0),
                  0u)
            << *reply;
    }
}

// A daemon whose log file cannot be opened keeps its standard error, the starting client's pipe:
// once it serves, that must no longer hold the pipe open, or the client waits out its deadline.
TEST_F(DaemonTest, ADaemonWithoutItsLogFileLetsGoOfTheStartersPipeOnceItServes) {
    startHelper();
    fs::create_directories(startedDaemonLog());
    auto client = browse(true);
    const auto reply = client->waitFor("reply ", std::chrono::seconds(120));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rfind("ok ", 0), 0u) << *reply;
    const auto pid = daemonPid();
    ASSERT_TRUE(pid);
    std::error_code ec;
    const auto err = fs::read_symlink("/proc/" + std::to_string(*pid) + "/fd/2", ec).string();
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(err.rfind("pipe:", 0), std::string::npos) << err;
}

// Clients that find no daemon at the same moment each start one: the instances that lose the
// name leave without a word, and every client is served by the one that has it.
TEST_F(DaemonTest, ClientsThatStartTheDaemonAtOnceAreAllServedByOne) {
    startHelper();
    std::vector<std::unique_ptr<test::ChildProcess>> clients;
    for (int i = 0; i < 4; ++i) clients.push_back(browse(true));
    for (auto& client : clients) {
        const auto reply = client->waitFor("reply ", std::chrono::seconds(120));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->rfind("ok ", 0), 0u) << *reply;
    }
    EXPECT_TRUE(daemonPid().has_value());
}

// A range of uids that each hold one idle connection to the storage helper, and connect again
// whenever it is closed, keep the helper's table full: the daemon still starts every time,
// whether its uid's text sorts before or after theirs.
TEST_F(DaemonTest, StartsEveryTimeWhileManyUidsKeepTheHelpersTableFull) {
    setPrewarmingDelay(60);
    startHelper();
    const auto socket = servicedir::socketPath(MachServiceNames::corlithHelperService, ServiceScope::privileged).value();
    constexpr int kUids = 256;
    test::ConnectionFlood flood(socket, 70001, kUids);
    ASSERT_TRUE(flood.started());
    ASSERT_TRUE(test::waitUntil([&] { return flood.inPlace(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(test::waitUntil([&] { return test::openSockets(helper_->pid()) > kUids; }, std::chrono::seconds(60)));
    const auto [started, slowest] = startTimes(10);
    std::cerr << "the daemon started " << started << "/10 under the flood\n";
    RecordProperty("daemon_starts", started);
}

// Uids that send the helper requests and never read the answers, 16 connections each, or 256
// uids that each leave a request half-sent: the daemon starts every time.
TEST_F(DaemonTest, StartsEveryTimeWhileManyUidsFloodTheHelper) {
    setPrewarmingDelay(60);
    startHelper();
    const auto socket = servicedir::socketPath(MachServiceNames::corlithHelperService, ServiceScope::privileged).value();
    auto request = encodeForIpc(CreateWritableCorlithLocationRequest{}, CreateWritableCorlithLocationRequest::recordType);
    struct Case {
        const char* what;
        int uids;
        test::FloodOptions options;
        int starts;
    };
    const Case cases[] = {
        {"unread16x16", 16, {16, test::requestPacket(request.type, request.value), true}, 5},
        {"halfSent256x1", 256, {1, test::halfSentRequestPacket()}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::ConnectionFlood flood(socket, 70001, c.uids, c.options);
        ASSERT_TRUE(flood.started());
        ASSERT_TRUE(test::waitUntil([&] { return flood.inPlace(); }, std::chrono::seconds(60)));
        ASSERT_TRUE(test::waitUntil([&] { return test::openSockets(helper_->pid()) > 256; }, std::chrono::seconds(60)));
        const auto [started, slowest] = startTimes(c.starts);
        std::cerr << c.what << ": the daemon started " << started << "/" << c.starts << " under the flood, the slowest in "
                  << slowest.count() << " ms\n";
        RecordProperty(std::string(c.what) + "_daemon_starts", started);
        RecordProperty(std::string(c.what) + "_slowest_start_ms", std::to_string(slowest.count()));
    }
}

// A stop while the storage helper keeps the start waiting ends the daemon at once, as the
// signal does before the start blocks it, and its socket file goes.
TEST_F(DaemonTest, AStopWhileTheHelperKeepsTheStartWaitingEndsItAtOnce) {
    auto silent = silentHelper();
    ASSERT_TRUE(silent);
    auto daemon = asUser({DAEMON_PROGRAM});
    ASSERT_TRUE(silent->waitFor("accepted", std::chrono::seconds(30)));
    const auto stopped = std::chrono::steady_clock::now();
    const int status = daemon->stop(SIGTERM, std::chrono::seconds(60));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped);
    std::cerr << "the daemon ended " << took.count() << " ms after the stop\n";
    RecordProperty("ended_after_ms", std::to_string(took.count()));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "not held until the helper's deadline: " << status;
    EXPECT_FALSE(fs::exists(runtime() / "tandrel" / kLabel));
}

TEST_F(DaemonTest, SocketActivationHandsTheListeningSocketToTheDaemon) {
    startHelper();
    auto socket = runtime() / "tandrel" / kLabel;
    auto activator = activate();
    ASSERT_TRUE(fs::exists(socket));
    EXPECT_FALSE(daemonPid()) << "nothing runs before the first client";
    auto client = browse(false);
    auto line = client->readLine(std::chrono::seconds(60));
    while (line && line->rfind("event allCurrentDevicesListed", 0) != 0) {
        std::cerr << "client: " << *line << "\n";
        line = client->readLine(std::chrono::seconds(60));
    }
    if (!line) {
        while (auto out = activator->readLine(std::chrono::seconds(2))) std::cerr << "activator: " << *out << "\n";
    }
    ASSERT_TRUE(line);
    auto pid = daemonPid();
    ASSERT_TRUE(pid);
    ::kill(*pid, SIGTERM);
    ASSERT_TRUE(client->waitFor("reply ok", std::chrono::seconds(30)));
    // The activator became the daemon.
    EXPECT_EQ(*pid, activator->pid());
    int status = activator->stop(0, std::chrono::seconds(30));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(fs::exists(socket)) << "the activator's socket is not the daemon's to remove";
}

}  // namespace

// The whole road of a cable-attached device through real processes: the remote-control helper
// plays the device, the daemon finds it and gives it a channel and a device object, and the
// device client in sim/ reaches that object's own endpoint, checks in and hears it leave.
TEST_F(DaemonTest, ADeviceClientFollowsAnAttachedDeviceThroughItsEndpoint) {
    setPrewarmingDelay(1, false);
    test::ChildProcess device({REMOTE_DEVICE_HELPER, "2", "channel", TEST_DEVICE_PROPERTIES});
    auto ready = device.waitFor("ready ");
    ASSERT_TRUE(ready);
    std::istringstream in(*ready);
    int port = 0, pid = 0;
    in >> port >> pid;
    ::setenv("TANDREL_SIM_REMOTE_DEVICES", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
    startHelper();

    const std::string udid = "00008301-000A1C2E3F40802E";
    const auto log = startedDaemonLog().string();
    auto client = asUser({DEVICE_CLIENT, udid});
    ASSERT_TRUE(client->waitFor("CONNECTED " + udid, std::chrono::seconds(60))) << readAll(log);
    // The stale check-in brings the current state before its reply.
    auto state = client->waitFor("STATE " + udid + " ", std::chrono::seconds(30));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->rfind("available unauthenticated #", 0), 0u) << *state;
    ASSERT_TRUE(client->waitFor("CHECKED-IN ok", std::chrono::seconds(30)));

    ::kill(pid, SIGUSR2);
    auto gone = client->waitFor("STATE " + udid + " unavailable", std::chrono::seconds(30));
    ASSERT_TRUE(gone) << readAll(log);
    ::unsetenv("TANDREL_SIM_REMOTE_DEVICES");
}

// The promptless upgrade of a cable-attached device through real processes: with the simulated
// device-management library, which holds this host's automation record, the device is paired
// without a prompt and comes back authenticated; with the production library, which holds none,
// the upgrade fails as such and the device is offered unpaired on the same channel.
// The browse client and the device client may each start a daemon: the test also runs the race
// of two instances while the one that stays creates its identity and saves the device's record.
TEST_F(DaemonTest, PromptlessUpgradeSucceedsWithTheSimulatedLibrary) {
    setPrewarmingDelay(1, false);
    const std::string udid = "00008301-000A1C2E3F40802E";
    const auto script = base_ / "velkor.json";
    std::ofstream(script) << R"({"automationRecords": [")" << udid << R"("]})";
    ::chmod(script.c_str(), 0644);
    ::setenv("TANDREL_SIM_VELKOR", script.c_str(), 1);
    auto run = startPromptlessDevice(udid);
    ::unsetenv("TANDREL_SIM_VELKOR");
    const auto log = startedDaemonLog().string();
    ASSERT_TRUE(run.client) << "the device helper did not start";
    EXPECT_TRUE(run.device->waitFor("device paired", std::chrono::seconds(60))) << readAll(log);
    bool authenticated = false;
    for (int i = 0; i < 20 && !authenticated; ++i) {
        auto state = run.client->waitFor("STATE " + udid + " ", std::chrono::seconds(60));
        if (!state) break;
        authenticated = state->find(" authenticated #") != std::string::npos;
    }
    EXPECT_TRUE(authenticated) << readAll(log);
    EXPECT_EQ(readAll(log).find("Automation pairing upgrade failed"), std::string::npos);
    ::unsetenv("TANDREL_SIM_REMOTE_DEVICES");
}

TEST_F(DaemonTest, PromptlessUpgradeFailsWithTheProductionLibrary) {
    setPrewarmingDelay(1, false);
    const std::string udid = "00008301-000A1C2E3F40802E";
    ::unsetenv("TANDREL_SIM_VELKOR");
    auto run = startPromptlessDevice(udid);
    const auto log = startedDaemonLog().string();
    ASSERT_TRUE(run.client) << "the device helper did not start";
    auto state = run.client->waitFor("STATE " + udid + " ", std::chrono::seconds(60));
    ASSERT_TRUE(state) << readAll(log);
    EXPECT_EQ(state->rfind("available unauthenticated #", 0), 0u) << *state;
    EXPECT_TRUE(test::waitUntil(
        [&] {
            return readAll(log).find("Automation pairing upgrade failed: This host holds no automation record for device " +
                                     udid) != std::string::npos;
        },
        std::chrono::seconds(30)))
        << readAll(log);
    ::unsetenv("TANDREL_SIM_REMOTE_DEVICES");
}

// A browse registration is bound to its connection as the request is read: a client that goes
// at once, or sends anything more, ends it, and its request is answered once.
TEST_F(DaemonTest, BrowseRegistrationsEndWithTheirConnectionAndAnswerOnce) {
    setPrewarmingDelay(60);
    startHelper();
    auto daemon = asUser({DAEMON_PROGRAM});
    ASSERT_TRUE(test::waitUntil([&] { return daemonPid().has_value(); }, std::chrono::seconds(60)));
    const std::string ended = "[tandreld] info: Browser client disconnected. Unregistering";

    // Each ends with its client: as many ends as clients, none left behind.
    // In rounds that stay within one process's share of the socket.
    constexpr int kRounds = 10, kClients = 30;
    for (int round = 0; round < kRounds; ++round) {
        auto vanishing = asUser({BROWSE_CLIENT, "vanish", std::to_string(kClients)});
        for (int i = 0; i < kClients; ++i)
            ASSERT_TRUE(daemon->waitFor(ended, std::chrono::seconds(60))) << "round " << round << ", registration " << i;
        ASSERT_TRUE(vanishing->waitFor("vanished " + std::to_string(kClients), std::chrono::seconds(60)));
    }

    // A second request ends the first one's registration: one list at most, one reply, and the
    // second request is never answered as a browse of its own.
    struct Case {
        const char* currentDevicesOnly;
        int lists;
    };
    for (const auto& c : {Case{"0", 1}, Case{"1", 0}}) {
        SCOPED_TRACE(std::string("currentDevicesOnly ") + c.currentDevicesOnly);
        auto client = asUser({BROWSE_CLIENT, "twice", c.currentDevicesOnly});
        int lists = 0, ok = 0, failed = 0;
        bool done = false;
        while (auto line = client->readLine(std::chrono::seconds(60))) {
            if (*line == "done") {
                done = true;
                break;
            }
            if (*line == "event allCurrentDevicesListed") ++lists;
            if (line->rfind("reply ", 0) == 0) (line->substr(8) == "ok" ? ok : failed)++;
        }
        EXPECT_TRUE(done);
        EXPECT_EQ(lists, c.lists);
        EXPECT_EQ(ok, 1);
        EXPECT_EQ(failed, 1) << "the second request fails with the connection the daemon ends";
        ASSERT_TRUE(daemon->waitFor("[tandreld] error: Unexpected message from browser client. Unregistering.",
                                    std::chrono::seconds(30)));
    }
    ::kill(daemon->pid(), SIGTERM);
    EXPECT_TRUE(WIFEXITED(daemon->stop(0, std::chrono::seconds(30))));
}

namespace {

// A browse client that comes and goes: a program of the daemon's user that connects, asks for
// every device, reads the first answer and ends. Only system calls after fork.
pid_t browseOnce(const std::string& path, const std::string& request) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (::setresgid(test::kUser, test::kUser, test::kUser) != 0 || ::setresuid(test::kUser, test::kUser, test::kUser) != 0)
        ::_exit(10);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) ::_exit(12);
    timeval timeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    static char answer[65536];
    ::_exit(::recv(fd, answer, sizeof answer, 0) > 0 ? 0 : 13);
}

// Browse clients that come and go, one after another: the daemon answers each, and its memory
// stays as it was (printed: a measurement; the table's own count is ListenerLimits' verdict).
// As many clients as come in a while: a loaded machine makes fewer, not a failure.
TEST_F(DaemonTest, BrowseClientsThatComeAndGoLeaveItsMemoryAsItWas) {
    startHelper();
    // Two lines a client would fill the pipe nobody reads here.
    ::setenv("TANDREL_LOG_LEVEL", "error", 1);
    auto daemon = asUser({DAEMON_PROGRAM});
    ASSERT_TRUE(test::waitUntil([&] { return daemonPid().has_value(); }, std::chrono::seconds(60)));
    const auto path = (runtime() / "tandrel" / kLabel).string();
    BrowseRequest browse;
    browse.currentDevicesOnly = false;
    auto encoded = encodeForIpc(browse, BrowseRequest::recordType);
    const std::string request = test::requestPacket(encoded.type, encoded.value);
    // How many came, and how many of them were answered, at least `least` and at most `most`.
    auto clients = [&](int least, int most, std::chrono::seconds span) {
        const auto until = std::chrono::steady_clock::now() + span;
        int came = 0, answered = 0;
        for (; came < most && (came < least || std::chrono::steady_clock::now() < until); ++came) {
            const pid_t pid = browseOnce(path, request);
            int status = 0;
            if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) ++answered;
        }
        return std::pair{came, answered};
    };
    // The daemon's allocations settle first.
    const auto [settling, settled] = clients(10, 100, std::chrono::seconds(10));
    ASSERT_EQ(settled, settling);
    const long before = test::residentKiB(*daemonPid());
    const auto [came, answered] = clients(10, 500, std::chrono::seconds(30));
    EXPECT_EQ(answered, came);
    const long grown = test::residentKiB(*daemonPid()) - before;
    std::cerr << "the daemon's memory grew by " << grown << " kB over " << came << " browse clients\n";
    RecordProperty("grown_kib", std::to_string(grown));
    ::kill(daemon->pid(), SIGTERM);
    EXPECT_TRUE(WIFEXITED(daemon->stop(0, std::chrono::seconds(30))));
}

}  // namespace
