/*
 * Drives the service version check with a fake service manager that records calls as text events,
 * so that tests can compare their number and order. The fixture lays out an installed library
 * folder and an environment whose pauses become events in the same list. A test scripts the fake's
 * answers, runs check() and then reads the events and the captured log. A pass is remembered until
 * the environment is set again, while a failure is not, which decides where a test has to call
 * apply(). The tests at the end cover the plain C functions and the service definition that gets
 * installed.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "FakeServiceManager.hpp"
#include "ServiceTestSupport.hpp"
#include "platform/log/Logger.hpp"
#include "shared/ipc/WispServiceFunctions.h"
#include "shared/ipc/WispServiceVersionManagement.hpp"

using namespace tandrel;
using Management = WispServiceVersionManagement;
using test::FakeServiceManager;

namespace {

constexpr const char* kLabel = "com.quorvel.Feldric.tandreld";
// Both texts have the form in which the fake records the call: the operation, a space and the
// label.
const std::string kVersionQuery = std::string("version ") + kLabel;
const std::string kBootout = std::string("bootout ") + kLabel;

// An installed library folder in a temporary directory, the fake as the process's service
// manager and a clock that records its pauses instead of sleeping.
class VersionCheck : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = test::makeTempDirectory("versioncheck");
        installed_ = root_ / "lib";
        std::filesystem::create_directories(installed_);
        // The version on disk and the library version below are both 1.0.0, so by default the
        // check gets past the installation tests and reaches the service manager.
        writeServiceInfo(PlistValue::Dictionary{{"ServiceVersion", PlistValue("1.0.0")}});
        fake_ = std::make_shared<FakeServiceManager>();
        setProcessServiceManager(fake_);
        env_.installedFrameworksPath = installed_.string();
        env_.loadedLibraryPath = installed_ / "libTandrel.so.1";
        env_.libraryVersion = "1.0.0";
        // The lambda holds its own reference to the fake, and its events fall between those of the
        // manager calls, which lets a test see where a pause happened.
        env_.pause = [fake = fake_](std::chrono::milliseconds d) {
            fake->record("pause " + std::to_string(d.count()));
        };
        Management::setEnvironmentForTesting(env_);
    }
    void TearDown() override {
        Management::setEnvironmentForTesting(std::nullopt);
        setProcessServiceManager(nullptr);
        std::filesystem::remove_all(root_);
    }

    // Needed after a change to env_, and also to run the check again after it has passed.
    void apply() { Management::setEnvironmentForTesting(env_); }
    void writeServiceInfo(const PlistValue& info) {
        // The location comes from the code under test and is not repeated here; only the installed
        // folder is filled in for it.
        test::writeServiceInfo(Management::serviceInfoPath({installed_.string(), {}, {}, {}}), info);
    }
    // Runs the check and gives the POSIX code it failed with, 0 on success.
    std::int64_t check() {
        try {
            Management::loadCorrectServiceVersion();
            return 0;
        } catch (const Error& e) {
            EXPECT_EQ(e.domain(), kPosixErrorDomain);
            return e.code();
        }
    }
    // Scripts the answers to successive version queries, with the last one repeating. Calls count
    // from 1: of four answers, call 4 takes index min(4, 4) - 1 = 3 and so does call 9. The list
    // must hold at least one answer, or the index would wrap around.
    void loadedVersions(std::vector<std::optional<std::string>> answers) {
        fake_->version = [answers](int call) {
            return answers[std::min<std::size_t>(call, answers.size()) - 1];
        };
    }

    std::filesystem::path root_, installed_;
    std::shared_ptr<FakeServiceManager> fake_;
    Management::Environment env_;
    LogCapture log_;
};

using Events = std::vector<std::string>;

TEST_F(VersionCheck, MatchPassesOnceAndIsNotRepeated) {
    loadedVersions({"1.0.0"});
    EXPECT_EQ(check(), 0);
    // The bundle is registered before the loaded version is asked for, and a match needs just one
    // query.
    EXPECT_EQ(fake_->events(), (Events{"init", "add", kVersionQuery}));
    EXPECT_EQ(fake_->bundles(), std::vector<std::filesystem::path>{installed_ / "tandrel"});
    EXPECT_EQ(log_.count("Tandrel Wisp service loaded version matches required version"), 1u);
    fake_->clear();
    Management::ensureCorrectServiceVersionLoaded();
    EXPECT_EQ(check(), 0);
    // After a pass neither entry point touches the service manager again.
    EXPECT_TRUE(fake_->events().empty());
}

TEST_F(VersionCheck, NoLoadedServiceIsQueriedSixTimesWithFivePauses) {
    loadedVersions({std::nullopt});
    EXPECT_EQ(check(), ECONNREFUSED);
    // The first query stands alone. Finding no version starts five rounds of a query followed by a
    // pause, so six queries and five pauses result, and no query follows the last pause.
    Events expected{"init", "add", kVersionQuery};
    for (int i = 0; i < 5; ++i) {
        expected.push_back(kVersionQuery);
        expected.push_back("pause 250");
    }
    EXPECT_EQ(fake_->events(), expected);
    EXPECT_EQ(log_.count("Could not retrieve version of currently loaded tandreld job"), 1u);

    // A failure is only logged, and the next caller runs the whole check again.
    fake_->clear();
    Management::ensureCorrectServiceVersionLoaded();
    EXPECT_EQ(fake_->count(kVersionQuery), 6);
    EXPECT_EQ(log_.count("Failed to load correct service version. Tandrel functionality may be extremely impaired"), 1u);

    // A service that shows up during the pauses passes.
    fake_->clear();
    // fake_->clear() has restarted the call count. Queries 1 to 3 find nothing and the fourth
    // passes; only the second and third are followed by a pause, hence two.
    loadedVersions({std::nullopt, std::nullopt, std::nullopt, "1.0.0"});
    EXPECT_EQ(check(), 0);
    EXPECT_EQ(fake_->count("pause 250"), 2);
}

TEST_F(VersionCheck, VersionTextThatIsNoUTF8IsNoVersion) {
    // The byte 0xff cannot occur in UTF-8. Both malformed answers are treated like a missing
    // version, so the check keeps asking until the third query.
    loadedVersions({std::string("1.0\xff"), std::string("1.0\xff"), "1.0.0"});
    EXPECT_EQ(check(), 0);
    EXPECT_EQ(fake_->count(kVersionQuery), 3);
}

TEST_F(VersionCheck, MismatchBootsOutAndReloads) {
    struct Case {
        const char* name;
        std::vector<int> bootoutAnswers;
        int expectedBootouts;
        int expectedPauses;
        const char* bootoutFailure;  // logged text, or null
    };
    // EAGAIN, EINPROGRESS and EALREADY are tried again after a pause, EPERM without one, and both
    // kinds stop after five attempts. So {EAGAIN, EINPROGRESS, 0} takes three bootouts and two
    // pauses, while {EAGAIN} alone takes five of each, as the last attempt is followed by a pause
    // too. ESRCH ends the attempts as a success, and 9999 ends them as a failure.
    const Case cases[] = {
        {"success", {0}, 1, 0, nullptr},
        {"no such service counts as success", {ESRCH}, 1, 0, nullptr},
        {"busy then success", {EAGAIN, EINPROGRESS, 0}, 3, 2, nullptr},
        {"busy five times", {EAGAIN}, 5, 5, "Removing existing job definition failed with error: <private>"},
        {"refused five times without pauses", {EPERM}, 5, 0, "Removing existing job definition failed with error"},
        {"already then no such service", {EALREADY, ESRCH}, 2, 1, nullptr},
        {"unknown code gives up at once", {9999}, 1, 0, "Removing existing job definition failed with error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case ends in a pass, so without this the next one would return at once with no
        // events.
        apply();
        fake_->clear();
        log_.clear();
        bool reloaded = false;
        // The first add registers the bundle and the second is the reload after the bootout. The
        // fake reports 0.9 until that second add, so the check can only pass by way of a reload.
        fake_->onAddBundle = [&] { reloaded = fake_->count("add") == 2; };
        fake_->version = [&](int) -> std::optional<std::string> { return reloaded ? "1.0.0" : "0.9"; };
        auto answers = c.bootoutAnswers;
        fake_->bootout = [answers](int call) { return answers[std::min<std::size_t>(call, answers.size()) - 1]; };

        // A bootout that fails for good is logged but does not fail the check: the bundle is added
        // again anyway, and the version found after that decides.
        EXPECT_EQ(check(), 0);
        EXPECT_EQ(fake_->count(kBootout), c.expectedBootouts);
        EXPECT_EQ(fake_->count("pause 250"), c.expectedPauses);
        EXPECT_EQ(fake_->count("init"), 1);
        EXPECT_EQ(fake_->count("add"), 2);
        EXPECT_TRUE(log_.contains("Tandrel Wisp service needs updating"));
        EXPECT_TRUE(log_.contains("Removing existing job definition"));
        EXPECT_TRUE(log_.contains("Reloaded Wisp job definition"));
        EXPECT_EQ(log_.contains("failed with error"), c.bootoutFailure != nullptr);
        if (c.bootoutFailure) {
            EXPECT_TRUE(log_.contains(c.bootoutFailure));
        }
    }
}

TEST_F(VersionCheck, BootoutReportsTheLastError) {
    struct Case {
        int answer;
        std::string domain;
        std::int64_t code;
    };
    // Called directly, bootoutService throws the failure that the whole check only logs. An errno
    // value keeps its number in the POSIX domain; -1 is none and becomes code 2000 in the
    // library's own domain.
    const Case cases[] = {{EAGAIN, kPosixErrorDomain, EAGAIN},
                          {EPERM, kPosixErrorDomain, EPERM},
                          {-1, "com.quorvel.dt.TandrelError", 2000}};
    for (const auto& c : cases) {
        fake_->clear();
        fake_->bootout = [&](int) { return c.answer; };
        try {
            Management::bootoutService();
            ADD_FAILURE() << "no failure for " << c.answer;
        } catch (const Error& e) {
            EXPECT_EQ(e.domain(), c.domain);
            EXPECT_EQ(e.code(), c.code);
        }
    }
}

TEST_F(VersionCheck, StillMismatchedAfterReloadGivesUp) {
    loadedVersions({"0.9"});
    EXPECT_EQ(check(), ECONNREFUSED);
    // One reload is the limit. After the second add the version is queried once more, without a
    // pause, and a further mismatch ends the check.
    EXPECT_EQ(fake_->events(), (Events{"init", "add", kVersionQuery, kBootout, "add", kVersionQuery}));
    EXPECT_TRUE(log_.contains("Race detected reloading tandreld. Giving up"));
}

TEST_F(VersionCheck, LibraryRunningFromElsewhereAllowsMismatch) {
    // This path lies outside the installed folder, so the three differing versions, 2.0.0 in the
    // library, 1.0.0 on disk and 0.9 loaded, are only logged and the old service is not booted
    // out.
    env_.loadedLibraryPath = root_ / "build dir" / "libTandrel.so.1";
    env_.libraryVersion = "2.0.0";
    apply();
    loadedVersions({"0.9"});
    EXPECT_EQ(check(), 0);
    EXPECT_EQ(fake_->events(), (Events{"init", "add", kVersionQuery}));
    // Paths reach the log as <private>, so the expected texts contain that word where the folders
    // would be.
    EXPECT_TRUE(log_.contains("Loaded framework version is running from path other than <private>. Actual path is "
                              "<private>"));
    EXPECT_TRUE(log_.contains("Allowing mismatched tandreld version. Ensure installed tandreld version at <private> "
                              "is compatible with this version of Tandrel."));
    fake_->clear();
    EXPECT_EQ(check(), 0);
    EXPECT_TRUE(fake_->events().empty());
}

TEST_F(VersionCheck, InstalledLibraryReplacedWhileRunningFailsBeforeRegistering) {
    // The disk still says 1.0.0, so the running library no longer belongs to the installation
    // around it.
    env_.libraryVersion = "0.9";
    // The location test is on text: a sibling folder whose name extends the installed one counts.
    for (auto loaded : {installed_ / "libTandrel.so.1", std::filesystem::path(installed_.string() + "64") / "x.so"}) {
        env_.loadedLibraryPath = loaded;
        apply();
        fake_->clear();
        EXPECT_EQ(check(), ECONNREFUSED);
        // The check fails before its first call to the manager, so a running service is left as it
        // is.
        EXPECT_TRUE(fake_->events().empty());
        EXPECT_TRUE(log_.contains("Tandrel.framework was changed while the process was running. Version on-disk does "
                                  "not match loaded framework version"));
    }
}

TEST_F(VersionCheck, BrokenInstallationFailsBeforeRegistering) {
    struct Case {
        const char* name;
        std::function<void()> breakIt;
        const char* logged;
        // True where reading the file failed: that error is carried inside the ECONNREFUSED one. A
        // file that reads well but lacks a usable version has no inner error.
        bool hasUnderlying;
    };
    auto infoPath = Management::serviceInfoPath(env_);
    const Case cases[] = {
        {"no bundle", [&] { std::filesystem::remove_all(installed_ / "tandrel"); },
         "Tandrel.framework does not exist at its expected path of <private>", false},
        {"no information file", [&] { std::filesystem::remove(infoPath); },
         "Could not read tandreld's ServiceInfo.plist from disk, <private>", true},
        {"unreadable information file", [&] { std::ofstream(infoPath) << "bplist00 garbage"; },
         "Could not read tandreld's ServiceInfo.plist from disk, <private>", true},
        {"no version", [&] { writeServiceInfo(PlistValue::Dictionary{{"Other", PlistValue("1.0.0")}}); },
         "Could not find version in tandreld's ServiceInfo.plist", false},
        {"version is no text", [&] { writeServiceInfo(PlistValue::Dictionary{{"ServiceVersion", PlistValue(1)}}); },
         "Could not find version in tandreld's ServiceInfo.plist", false},
        {"root is no dictionary", [&] { writeServiceInfo(PlistValue(PlistValue::Array{PlistValue("1.0.0")})); },
         "Could not find version in tandreld's ServiceInfo.plist", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores a whole installation before each case. The helper creates missing folders as
        // well as the file, so the first case's removal of the bundle does not reach the second.
        writeServiceInfo(PlistValue::Dictionary{{"ServiceVersion", PlistValue("1.0.0")}});
        c.breakIt();
        fake_->clear();
        log_.clear();
        try {
            // No apply() is needed between the cases, because a failed check is not remembered.
            Management::loadCorrectServiceVersion();
            ADD_FAILURE() << "passed";
        } catch (const Error& e) {
            EXPECT_EQ(e.domain(), kPosixErrorDomain);
            EXPECT_EQ(e.code(), ECONNREFUSED);
            EXPECT_EQ(e.underlying() != nullptr, c.hasUnderlying);
        }
        EXPECT_TRUE(log_.contains(c.logged));
        EXPECT_TRUE(fake_->events().empty());
    }
}

TEST_F(VersionCheck, ConcurrentCallersRunOneCheck) {
    // The delay keeps the first check under way while the other threads arrive; they have to share
    // its result instead of starting checks of their own.
    fake_->version = [](int) -> std::optional<std::string> {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return "1.0.0";
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([] { Management::ensureCorrectServiceVersionLoaded(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(fake_->count("add"), 1);
    EXPECT_EQ(fake_->count(kVersionQuery), 1);
}

TEST(WispServiceFunctions, RefuseLabelsThatCannotNameAService) {
    auto fake = std::make_shared<FakeServiceManager>();
    fake->version = [](int) { return std::optional<std::string>("3"); };
    setProcessServiceManager(fake);
    // The labels are empty, contain a slash, begin with a dot, leave ASCII, are malformed UTF-8 or
    // contain a space. A label becomes part of file names in the runtime folder, where "a/b" would
    // point into another folder.
    for (const char* label : {"", "a/b", "..", ".hidden", "caf\xc3\xa9", "bad\xff", "with space"}) {
        EXPECT_EQ(_tandrel_launch_bootout_user_service(label), EINVAL) << label;
        EXPECT_EQ(_tandrel_launch_version_for_user_service(label), nullptr) << label;
    }
    EXPECT_EQ(_tandrel_launch_bootout_user_service(nullptr), EINVAL);
    // The refusals come from the functions themselves; the manager has not been asked.
    EXPECT_TRUE(fake->events().empty());
    char* v = _tandrel_launch_version_for_user_service(kLabel);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "3");
    // The returned text belongs to the caller, who releases it with free.
    std::free(v);
    setProcessServiceManager(nullptr);
}

}  // namespace

namespace {

// The definition that installs beside the library names the daemon at the library's version.
TEST(InstalledServiceDefinition, NamesTheDaemonAtTheLibraryVersion) {
    auto root = test::makeTempDirectory("bundle");
    auto contents = root / "WispServices" / "tandreld.wisp" / "Contents";
    std::filesystem::create_directories(contents);
    // The definition is copied into the folder layout that serviceDefinitionsInBundle searches:
    // WispServices, a .wisp folder, then Contents.
    std::filesystem::copy_file(INSTALLED_SERVICE_INFO,
                               contents / "ServiceInfo.plist");
    auto services = serviceDefinitionsInBundle(root);
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(services[0].label, kLabel);
    // If the two versions drifted apart, the check of an installed library would fail as though
    // the files had been replaced while it ran.
    EXPECT_EQ(services[0].version, Management::defaultEnvironment().libraryVersion);
    EXPECT_EQ(services[0].program.filename(), "tandreld");
    EXPECT_TRUE(services[0].program.is_absolute());
    std::filesystem::remove_all(root);
}

}  // namespace
