/*
 * Runs RuntimeDirectoryServiceManager against real processes and real files in a temporary runtime
 * folder. The fixture spawns a small service program that registers itself under one label; the
 * manager then reads the version from that registration and ends the process through it. Children
 * are reaped before a test asks what is registered after their end, and TearDown kills those that
 * are left. The tests that replace the process-wide service manager, or the environment of the
 * version check, reset them at the end because both outlive a test.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <fstream>

#include "ServiceTestSupport.hpp"
#include "TestSupport.hpp"
#include "platform/log/Logger.hpp"
#include "platform/servicemanager/RuntimeDirectoryServiceManager.hpp"
#include "shared/ipc/WispServiceVersionManagement.hpp"

using namespace tandrel;
using namespace std::chrono_literals;

namespace {

// The label is also the stem of the file names in the runtime folder: <label>.pid for the
// registration, <label>.log and <label>.log.1 for the output.
constexpr const char* kServiceLabel = "com.quorvel.Feldric.tandreld";

// Each test has a runtime folder of its own, so registrations under the shared label do not meet
// between tests.
class RuntimeDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = test::makeTempDirectory("servicemanager");
        runtime_ = root_ / "run";
        std::filesystem::create_directory(runtime_);
        // A sanitizer-built service on a loaded machine can take seconds to exit.
        manager_ = std::make_shared<RuntimeDirectoryServiceManager>(runtime_, 30s, 30s);
    }
    void TearDown() override {
        // A copy is walked because reap erases from children_, which would invalidate the
        // iteration. SIGKILL also ends a service started with --ignore-term.
        auto children = children_;
        for (pid_t child : children) ::kill(child, SIGKILL);
        for (pid_t child : children) reap(child);
        // A service the check started is not our child: end it through its registration.
        if (manager_->versionForUserService(kServiceLabel)) manager_->bootoutUserService(kServiceLabel);
        std::filesystem::remove_all(root_);
    }

    // Waits for a child of this test and forgets it, so its pid is never signalled again.
    int reap(pid_t pid) {
        int status = test::waitForExit(pid);
        // On -1 the child has not been reaped, so it stays listed and TearDown tries again.
        if (status != -1) std::erase(children_, pid);
        return status;
    }

    // Returns after the manager has reported this very version. By then the child has blocked
    // SIGTERM, which it does before registering, so a bootout that follows reaches its sigwait
    // instead of killing it by default.
    pid_t startService(const std::string& version, bool ignoreTerm = false) {
        std::vector<std::string> args{TEST_SERVICE_PROGRAM, runtime_.string(), kServiceLabel, version};
        if (ignoreTerm) args.push_back("--ignore-term");
        pid_t pid = test::spawnProgram(args);
        EXPECT_GT(pid, 0);
        children_.push_back(pid);
        EXPECT_TRUE(test::waitUntil([&] { return manager_->versionForUserService(kServiceLabel) == version; }));
        return pid;
    }

    std::filesystem::path root_, runtime_;
    // Shared ownership lets the version check use this same object as the process-wide manager.
    std::shared_ptr<RuntimeDirectoryServiceManager> manager_;
    // Children not yet reaped. An exited child keeps its pid until it is waited for, so a pid in
    // this list has not passed to another process.
    std::vector<pid_t> children_;
};

// Follows one label through its whole life: unknown, registered, refused to a second owner, booted
// out and unknown again, with ESRCH as the answer at both ends.
TEST_F(RuntimeDirectory, RegisteredServiceReportsItsVersionAndIsBootedOut) {
    EXPECT_EQ(manager_->versionForUserService(kServiceLabel), std::nullopt);
    EXPECT_EQ(manager_->bootoutUserService(kServiceLabel), ESRCH);
    pid_t pid = startService("0.9");

    // A second instance cannot take the label while the first runs.
    auto duplicate = ServiceRegistration::create(runtime_, kServiceLabel, "1.0");
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().code(), EEXIST);

    EXPECT_EQ(manager_->bootoutUserService(kServiceLabel), 0);
    int status = reap(pid);
    // The service returns 0 from main once sigwait hands it SIGTERM. Death by a signal would fail
    // WIFEXITED, so this tells a requested stop from a kill.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(manager_->versionForUserService(kServiceLabel), std::nullopt);
    // The file is looked for separately, since a leftover one naming a dead process would give no
    // version either.
    EXPECT_FALSE(std::filesystem::exists(runtime_ / (std::string(kServiceLabel) + ".pid")));
    EXPECT_EQ(manager_->bootoutUserService(kServiceLabel), ESRCH);
}

TEST_F(RuntimeDirectory, ServiceThatKeepsRunningAnswersBusy) {
    pid_t pid = startService("0.9", true);
    // Only the wait for an exit that never comes is short here.
    RuntimeDirectoryServiceManager impatient(runtime_, 300ms, 5s);
    // A bootout that runs out of time gives EAGAIN and leaves the registration in place, so the
    // version is still 0.9 afterwards. The fixture's own manager would take 30 seconds to answer.
    EXPECT_EQ(impatient.bootoutUserService(kServiceLabel), EAGAIN);
    EXPECT_EQ(manager_->versionForUserService(kServiceLabel), "0.9");
    ::kill(pid, SIGKILL);
    EXPECT_NE(reap(pid), -1);
    // A killed service runs no destructors, so its registration object had no chance to clean up;
    // what it left behind must not count as a service.
    EXPECT_EQ(manager_->versionForUserService(kServiceLabel), std::nullopt);
}

TEST_F(RuntimeDirectory, LeftoverOrForeignFilesAreNoService) {
    auto path = runtime_ / (std::string(kServiceLabel) + ".pid");
    // A process that has exited: its pid is free (it was reaped).
    pid_t gone = test::spawnProgram({"/bin/true"});
    test::waitForExit(gone);
    // The first text is well formed but names the exited process. The others are empty, have a pid
    // that is no number, zero or negative, lack the version line, use a space for the newline, add
    // a third line, or put a 5000-character version under the pid of this live test process.
    const std::string contents[] = {
        std::to_string(gone) + "\n1.0\n", "", "abc\n1.0\n", "0\n1.0\n", "-1\n1.0\n",
        std::to_string(gone) + "\n", std::to_string(gone) + " 1.0", std::to_string(gone) + "\n1.0\nmore\n",
        std::to_string(::getpid()) + "\n" + std::string(5000, 'x') + "\n",
    };
    for (const auto& text : contents) {
        std::ofstream(path, std::ios::trunc) << text;
        EXPECT_EQ(manager_->versionForUserService(kServiceLabel), std::nullopt) << text;
        // Given to kill, a pid of 0 means the caller's process group and -1 every process it may
        // signal, and the last text names the test itself. ESRCH therefore has to come before any
        // signal is sent.
        EXPECT_EQ(manager_->bootoutUserService(kServiceLabel), ESRCH) << text;
    }
    // A stale registration gives way to a new one.
    std::ofstream(path, std::ios::trunc) << gone << "\n0.1\n";
    auto registration = ServiceRegistration::create(runtime_, kServiceLabel, "2.0");
    ASSERT_TRUE(registration);
    // The test process itself holds this registration, so no child is involved.
    EXPECT_EQ(manager_->versionForUserService(kServiceLabel), "2.0");
    registration.value().reset();
    EXPECT_FALSE(std::filesystem::exists(path));
}

// The whole check against real processes: an old service is running; the check boots it out
// (it exits on SIGTERM), registers the bundle, which starts the expected version, and passes.
TEST_F(RuntimeDirectory, VersionCheckReplacesAnOldServiceProcess) {
    // The version check works through the process-wide manager, so it gets the one the fixture
    // queries.
    setProcessServiceManager(manager_);
    auto installed = root_ / "lib";
    WispServiceVersionManagement::Environment env = WispServiceVersionManagement::defaultEnvironment();
    env.installedFrameworksPath = installed.string();
    // With the library inside the installed folder and its version equal to the ServiceVersion
    // written below, the check insists on a matching service instead of tolerating 0.9.
    env.loadedLibraryPath = installed / "libTandrel.so.1";
    env.libraryVersion = "1.0.0";
    auto info = WispServiceVersionManagement::serviceInfoPath(env);
    // The arguments are the ones startService passes, so the new process registers under the same
    // label and folder, but as 1.0.0.
    test::writeServiceInfo(info, PlistValue::Dictionary{
                                     {"ServiceLabel", PlistValue(kServiceLabel)},
                                     {"ServiceVersion", PlistValue("1.0.0")},
                                     {"ServiceProgram", PlistValue(TEST_SERVICE_PROGRAM)},
                                     {"ServiceArguments", PlistValue(PlistValue::Array{PlistValue(runtime_.string()),
                                                                                       PlistValue(kServiceLabel),
                                                                                       PlistValue("1.0.0")})},
                                 });
    WispServiceVersionManagement::setEnvironmentForTesting(env);
    LogCapture log;

    pid_t old = startService("0.9");
    ASSERT_NO_THROW(WispServiceVersionManagement::loadCorrectServiceVersion());
    EXPECT_TRUE(log.contains("Tandrel Wisp service needs updating"));
    EXPECT_FALSE(log.contains("failed with error"));
    int status = reap(old);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(manager_->versionForUserService(kServiceLabel), "1.0.0");

    // Once passed, later checks leave the running service alone.
    ASSERT_NO_THROW(WispServiceVersionManagement::loadCorrectServiceVersion());
    EXPECT_EQ(log.count("Tandrel Wisp service needs updating"), 1u);

    // A fresh check with nothing running starts the service from the bundle.
    EXPECT_EQ(manager_->bootoutUserService(kServiceLabel), 0);
    // Setting the environment again drops the remembered pass; otherwise the next call would
    // return without starting anything.
    WispServiceVersionManagement::setEnvironmentForTesting(env);
    ASSERT_NO_THROW(WispServiceVersionManagement::loadCorrectServiceVersion());
    EXPECT_EQ(manager_->versionForUserService(kServiceLabel), "1.0.0");
    EXPECT_EQ(manager_->bootoutUserService(kServiceLabel), 0);

    WispServiceVersionManagement::setEnvironmentForTesting(std::nullopt);
    setProcessServiceManager(nullptr);
}

// A service started from a bundle writes its output to a file beside its registration: what
// it writes to standard error, and its log lines, which keep the file under its limit by moving
// it aside.
TEST_F(RuntimeDirectory, AStartedServiceLogsToABoundedFileBesideItsRegistration) {
    auto bundle = root_ / "bundle";
    // The service writes 5999 lines with 1000 filler characters each and a short last one, about 6
    // MB in all, which has to exceed kLogFileLimit for a .log.1 to appear.
    constexpr int kLines = 6000;
    // These arguments put --log at argv[4] and the line count at argv[5], the positions the
    // service program reads.
    test::writeServiceInfo(bundle / "WispServices" / "tandreld.wisp" / "Contents" / "ServiceInfo.plist",
                           PlistValue::Dictionary{{"ServiceLabel", PlistValue(kServiceLabel)},
                                                  {"ServiceVersion", PlistValue("1.0.0")},
                                                  {"ServiceProgram", PlistValue(TEST_SERVICE_PROGRAM)},
                                                  {"ServiceArguments", PlistValue(PlistValue::Array{
                                                                           PlistValue(runtime_.string()), PlistValue(kServiceLabel),
                                                                           PlistValue("1.0.0"), PlistValue("--log"),
                                                                           PlistValue(std::to_string(kLines))})}});
    manager_->addBundle(bundle);
    const auto file = runtime_ / (std::string(kServiceLabel) + ".log");
    const auto previous = runtime_ / (std::string(kServiceLabel) + ".log.1");
    // A file that does not exist yet reads as empty text, so polling can begin before the service
    // has created its log.
    auto read = [](const std::filesystem::path& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string last = "line " + std::to_string(kLines) + " done";
    ASSERT_TRUE(test::waitUntil([&] { return read(file).find(last) != std::string::npos; }, 60s)) << "the last line";
    // This text is written before the log lines, so finding it in the moved file shows that .log.1
    // still holds the start of the output.
    EXPECT_TRUE(read(previous).find("written to standard error") != std::string::npos);
    for (const auto& path : {file, previous}) {
        EXPECT_LE(std::filesystem::file_size(path), kLogFileLimit) << path;
        // Both files must be 0600 exactly, the moved one included.
        EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    EXPECT_GT(std::filesystem::file_size(file) + std::filesystem::file_size(previous), kLines * 1000u)
        << "every line is in one of the two";
    EXPECT_EQ(manager_->bootoutUserService(kServiceLabel), 0);
}

TEST_F(RuntimeDirectory, ServiceProgramThatCannotStartIsReported) {
    auto bundle = root_ / "bundle";
    test::writeServiceInfo(bundle / "WispServices" / "tandreld.wisp" / "Contents" / "ServiceInfo.plist",
                           PlistValue::Dictionary{{"ServiceLabel", PlistValue(kServiceLabel)},
                                                  {"ServiceVersion", PlistValue("1.0.0")},
                                                  {"ServiceProgram", PlistValue("no-such-program")}});
    LogCapture log;
    manager_->addBundle(bundle);
    // A relative ServiceProgram is resolved against the bundle's Contents folder, which gives the
    // path in the message. addBundle reports the failure through the log and does not throw.
    EXPECT_TRUE(log.contains("Cannot start com.quorvel.Feldric.tandreld from " + bundle.string() +
                             "/WispServices/tandreld.wisp/Contents/no-such-program: No such file or directory"));
    EXPECT_EQ(manager_->versionForUserService(kServiceLabel), std::nullopt);
}

TEST(ProcessServiceManager, RuntimeFolderUnlessSystemdIsAskedForAndAnswers) {
    ::unsetenv("TANDREL_SERVICE_MANAGER");
    // Setting null discards the current choice, so the next processServiceManager() decides anew
    // from the environment variables set before it.
    setProcessServiceManager(nullptr);
    EXPECT_TRUE(std::dynamic_pointer_cast<RuntimeDirectoryServiceManager>(processServiceManager()));

    ::setenv("TANDREL_SERVICE_MANAGER", "systemd", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    setProcessServiceManager(nullptr);
    LogCapture log;
    // The bus address leads to no socket, so the request for systemd ends in the runtime folder
    // manager and a log line.
    EXPECT_TRUE(std::dynamic_pointer_cast<RuntimeDirectoryServiceManager>(processServiceManager()));
    EXPECT_TRUE(log.contains("The systemd user manager does not answer"));
    ::unsetenv("TANDREL_SERVICE_MANAGER");
    setProcessServiceManager(nullptr);
}

}  // namespace
