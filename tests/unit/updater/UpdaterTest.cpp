/*
 * Tests the updater's parts within one process: the catalog query, the update window, the device
 * listener and the entitlement check, with simulated or recording partners around them. A request
 * to the window controller ends up as an ordered list of events in a headless view. That work runs
 * on the view's main queue, so a test has to sync with the queue or poll for an event before it
 * compares. Settings live in scratch files that are shared by pointer between a test and the
 * objects it makes, and a callback records the exit status instead of ending the process.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "IpcTestSupport.hpp"
#include "TestSupport.hpp"
#include "platform/ipc/Entitlements.hpp"
#include "platform/log/Logger.hpp"
#include "tools/updater/DeviceListener.hpp"
#include "tools/updater/HeadlessUpdateWindowView.hpp"
#include "tools/updater/VelkorUpdateController.hpp"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using Product = SimulatedSoftwareUpdateController::Product;

// Set while the program loads, ahead of the tests that compare logged text; a value from the
// environment is replaced.
const bool kShowPrivateLogArguments = ::setenv("TANDREL_LOG_PRIVATE", "1", 1) == 0;

// Settings in a file of their own; the file and the lock file beside it go with the last user
// (the remover is declared first, so it runs after the settings are gone).
struct ScratchSettings {
    struct Remover {
        std::filesystem::path path;
        // The error_code overloads keep a missing file from throwing out of a destructor. For
        // a.plist the lock file is .a.plist.lock in the same folder.
        ~Remover() {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
            std::filesystem::remove(path.parent_path() / ("." + path.filename().string() + ".lock"), ignored);
        }
    } remover;
    SettingsSuite suite;
    explicit ScratchSettings(const std::filesystem::path& path) : remover{path}, suite(path) {}
};

std::shared_ptr<SettingsSuite> scratchSettings() {
    // The process id keeps test programs that run side by side apart, and the random number keeps
    // apart the settings made within one program.
    auto path = std::filesystem::temp_directory_path() /
                ("updater-settings-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()) + ".plist");
    std::filesystem::remove(path);
    auto scratch = std::make_shared<ScratchSettings>(path);
    // An aliasing pointer: callers see only the suite, but the reference count belongs to the
    // whole ScratchSettings. The files are therefore removed when the last copy goes, and not
    // before.
    return std::shared_ptr<SettingsSuite>(scratch, &scratch->suite);
}

TEST(UpdaterQuery, TagFormat) {
    // The board has at least two upper-case hex digits and the chip as many as it needs, so board
    // 0 gives 0x00 while chip 1 gives 0x1.
    struct Case {
        std::int32_t board, chip;
        const char* tag;
    } cases[] = {
        {5, 0x8015, "'board-id:0x05:chip-id:0x8015'"},
        {0x1A, 0x8020, "'board-id:0x1A:chip-id:0x8020'"},
        {0, 0x1, "'board-id:0x00:chip-id:0x1'"},
        {-2, 0xABC, "'board-id:0xFFFFFFFE:chip-id:0xABC'"},  // written as unsigned
    };
    for (const auto& c : cases) {
        // The cast keeps the bits of a negative board: -2 becomes 4294967294, which is written as
        // FFFFFFFE.
        auto text = fillPredicateTemplate(kDefaultPredicate, static_cast<std::uint32_t>(c.board),
                                          static_cast<std::uint32_t>(c.chip));
        EXPECT_NE(text.find(c.tag), std::string::npos) << text;
    }
    // Only the two known placeholders are filled, once each; any other '%' stays.
    EXPECT_EQ(fillPredicateTemplate("%s %d %% %n %.2X %X %X %.2X", 0xB, 0xC), "%s %d %% %n 0B C %X %.2X");
}

TEST(UpdaterQuery, SettingsChooseTheTemplateAndABrokenOverrideFallsBack) {
    auto settings = scratchSettings();
    // The tag test ignores case; the board and chip tag does not.
    std::vector<Product> catalog = {{{"DeviceSupport", "board-id:0x05:chip-id:0x8015"}, {}, false},
                                    {{"OTHER", "board-id:0x07:chip-id:0x1"}, {}, false}};
    // The empty delegate pointer will do, as this test asks about availability and starts no
    // update.
    auto controller = std::make_shared<SimulatedSoftwareUpdateController>(std::weak_ptr<SoftwareUpdateControllerDelegate>(), catalog);

    DeviceSupportUpdater byDefault(controller, settings);
    EXPECT_EQ(byDefault.predicateString(), kDefaultPredicate);
    // Board 5 with chip 0x8015 matches the first product. Chip 0x8016 is in no tag, and board 7
    // with chip 1 is in the catalog but on a product without the device support tag.
    EXPECT_TRUE(byDefault.updateAvailableForBoardID(5, 0x8015));
    EXPECT_FALSE(byDefault.updateAvailableForBoardID(5, 0x8016));
    EXPECT_FALSE(byDefault.updateAvailableForBoardID(7, 1));

    ASSERT_TRUE(settings->set("PermissivePredicate", PlistValue(true)).ok());
    // No product carries board 9 and chip 9, so a match shows that the permissive query does not
    // look at them. A new updater is made after each change of the settings.
    EXPECT_TRUE(DeviceSupportUpdater(controller, settings).updateAvailableForBoardID(9, 9));

    // This override asks for the board and chip tag alone, so the product tagged OTHER can match
    // it.
    ASSERT_TRUE(settings->set("PredicateOverride", PlistValue(std::string("'board-id:0x%.2X:chip-id:0x%X' IN tags"))).ok());
    EXPECT_TRUE(DeviceSupportUpdater(controller, settings).updateAvailableForBoardID(7, 1));

    // Starts before the updater is made, so the fallback message is caught whether it is logged by
    // the constructor or by a query.
    LogCapture logs;
    ASSERT_TRUE(settings->set("PredicateOverride", PlistValue(std::string("tags %@ CONTAINS (("))).ok());
    DeviceSupportUpdater broken(controller, settings);
    EXPECT_TRUE(broken.updateAvailableForBoardID(5, 0x8015));  // the default query
    // PermissivePredicate is still true at this point, and under it board 9 was accepted. The
    // refusal of board 7 therefore shows that a broken override leads to the default query and not
    // to the permissive one.
    EXPECT_FALSE(broken.updateAvailableForBoardID(7, 1));
    EXPECT_TRUE(logs.contains("does not parse; using the default predicate"));
    std::filesystem::remove(settings->path());
}

TEST(UpdaterQuery, CriticalUpdateIsInstalledWithTheCriticalQuery) {
    std::vector<Product> catalog = {{{"DEVICESUPPORT", "board-id:0x05:chip-id:0x8015"}, {}, false},
                                    {{"DEVICESUPPORT:Critical", "board-id:0x05:chip-id:0x8015"}, {}, false}};
    auto controller = std::make_shared<SimulatedSoftwareUpdateController>(std::weak_ptr<SoftwareUpdateControllerDelegate>(), catalog);
    DeviceSupportUpdater updater(controller, nullptr);
    // A check that finds nothing has to leave hasCriticalUpdate() false. The successful check for
    // chip 0x8015 must come before the start, as it is what makes the start use the critical
    // query.
    EXPECT_FALSE(updater.criticalUpdateAvailableForBoardID(5, 0x8016));
    EXPECT_FALSE(updater.hasCriticalUpdate());
    EXPECT_TRUE(updater.criticalUpdateAvailableForBoardID(5, 0x8015));
    updater.startUpdateForBoardID(5, 0x8015);
    // The start need not have happened when startUpdateForBoardID() returns, hence the wait. It
    // also guards the dereference below.
    ASSERT_TRUE(test::waitUntil([&] { return controller->lastStartedPredicate().has_value(); }));
    // Both products carry the same board and chip tag, so the query handed to the controller is
    // what tells a critical install from an ordinary one.
    EXPECT_NE(controller->lastStartedPredicate()->find("DEVICESUPPORT:Critical"), std::string::npos);
}

// The update window with a headless view, a simulated catalog and a recorded exit.
struct WindowFixture {
    std::shared_ptr<HeadlessUpdateWindowView> view = std::make_shared<HeadlessUpdateWindowView>();
    std::shared_ptr<SettingsSuite> settings = scratchSettings();
    // Filled by the factory callback while the window is being made; it gives tests access to the
    // query that was started last.
    std::shared_ptr<SimulatedSoftwareUpdateController> controller;
    test::Promise<int> exited;
    // Declared last and so released first, while the view, the settings and the promise that its
    // callbacks use still exist.
    std::shared_ptr<VelkorUpdateController> window;

    explicit WindowFixture(std::vector<Product> catalog = {{{"DEVICESUPPORT", "board-id:0x05:chip-id:0x8015"}, {}, false}}) {
        // Both callbacks reach back into this object, the factory through its reference capture
        // and the exit callback through this. The fixture must therefore stay at its address and
        // exist for as long as the window may call them.
        window = VelkorUpdateController::create(
            {view, settings,
             [&, catalog](std::weak_ptr<SoftwareUpdateControllerDelegate> d) {
                 controller = std::make_shared<SimulatedSoftwareUpdateController>(d, catalog);
                 return std::make_shared<DeviceSupportUpdater>(controller, settings);
             },
             [this](int status) { exited.set(status); }});
    }
    ~WindowFixture() { std::filesystem::remove(settings->path()); }

    // Everything the main thread has done so far.
    std::vector<std::string> settle() {
        // The empty task returns once the queue has worked through what was posted before it. Work
        // that other threads post later is not covered; saw() is for that.
        view->mainQueue()->sync([] {});
        return view->events();
    }
    // Polls until the event is somewhere in the list or waitUntil gives up. It does not check
    // order or repeats, so tests that care about those compare the whole list.
    bool saw(const std::string& event) {
        return test::waitUntil([&] {
            auto e = view->events();
            return std::find(e.begin(), e.end(), event) != e.end();
        });
    }
};

TEST(UpdaterWindow, TitlesPromptsAndIgnoredRequests) {
    // Some names appear after 'your', in part under another label. A name without such a label is
    // used as it stands and without 'your', and the text Unknown is treated like a missing name. A
    // prompt replaces the whole sentence.
    struct Case {
        std::optional<std::string> name;
        std::optional<std::string> prompt;
        const char* title;
    } cases[] = {
        {"Talvo", std::nullopt, "A software update is required to connect to your Talvo."},
        {"Sonarel", std::nullopt, "A software update is required to connect to your Roomel."},
        {"Musel", std::nullopt, "A software update is required to connect to your Musel touch."},
        {"Lab Unit", std::nullopt, "A software update is required to connect to Lab Unit."},
        {"Unknown", std::nullopt, "A software update is required to connect to your Vantix device."},
        {std::nullopt, std::nullopt, "A software update is required to connect to your Vantix device."},
        {"Talvo", "Install the update to continue.", "Install the update to continue."},
    };
    for (const auto& c : cases) {
        WindowFixture f;
        // The prompt has to be set before the request, because the first event of the window
        // already carries the title.
        if (c.prompt) f.window->setUIPrompt(*c.prompt);
        f.window->updateRequiredForBoardID(5, 0x8015, c.name);
        auto events = f.settle();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front(), "load main title=" + std::string(c.title) + " image=com.quorvel.talvo-x-1");
    }
    // Board -1 or chip 0 (a trigger without "ChipID") needs no update: no window.
    for (auto [board, chip] : {std::pair{-1, 0x8015}, std::pair{5, 0}}) {
        WindowFixture f;
        f.window->updateRequiredForBoardID(board, chip, "Talvo");
        EXPECT_TRUE(f.settle().empty());
    }
}

TEST(UpdaterWindow, DisabledSettingEndsTheApplicationAtTheFirstRequest) {
    WindowFixture f;
    // The setting is changed after the window was made, so the request itself has to look at it.
    // The expected end is status 0 without a single window event.
    ASSERT_TRUE(f.settings->set("Disabled", PlistValue(true)).ok());
    f.window->updateRequiredForBoardID(5, 0x8015, "Talvo");
    EXPECT_EQ(f.exited.wait(), 0);
    EXPECT_TRUE(f.settle().empty());
}

TEST(UpdaterWindow, UpdateNowRunsThroughEveryStateToSuccess) {
    WindowFixture f;
    f.window->updateRequiredForBoardID(5, 0x8015, "Talvo");
    // This is the last event of the prompt, so waiting for it keeps the button press from falling
    // in the middle of the opening sequence.
    ASSERT_TRUE(f.saw("front main"));
    ASSERT_TRUE(f.view->press("updateNow"));
    // The exit is only recorded, so the window object lives on and can be given further requests
    // below.
    EXPECT_EQ(f.exited.wait(), 0);
    auto events = f.settle();
    // Order and repeats both count in this comparison. The time left is split into minutes and
    // seconds: 150 seconds at the start read as 2 minutes, 30 seconds, and 75 seconds at half way
    // as 1 minute, 15 seconds, with the singular. At 100 percent no label follows.
    std::vector<std::string> expected = {
        // prompt
        "load main title=A software update is required to connect to your Talvo. image=com.quorvel.talvo-x-1",
        "front main",
        // update now: searching, then the controller's states
        "hide main", "show download", "front download",
        "hide main", "show download", "front download",
        "hide main", "show download", "hide install", "indicator download", "front download",
        "progress download 0", "label download Downloading: About 2 minutes, 30 seconds remaining",
        "progress download 50", "label download Downloading: About 1 minute, 15 seconds remaining",
        "progress download 100",
        "hide main", "hide download", "show install", "indicator install", "front install",
        "progress install 0", "progress install 100",
    };
    EXPECT_EQ(events, expected);

    // A later request while the update is in flight changes nothing.
    f.window->updateRequiredForBoardID(5, 0x8015, "Talvo");
    f.window->setUIPrompt("ignored");
    // An unchanged number of events shows that neither the repeated request nor the new prompt
    // reached the view.
    EXPECT_EQ(f.settle().size(), expected.size());
}

TEST(UpdaterWindow, FailureAndCancellationShowTheErrorWindowAndNoSecondUpdate) {
    // The second field of a product is the error text of an update that fails. The third makes the
    // update end as cancelled, which has a message of its own because no error text comes with it.
    struct Case {
        Product product;
        const char* message;
    } cases[] = {
        {{{"DEVICESUPPORT", "board-id:0x05:chip-id:0x8015"}, std::string("The disk is full."), false}, "error The disk is full."},
        {{{"DEVICESUPPORT", "board-id:0x05:chip-id:0x8015"}, std::nullopt, true}, "error Failed to close required apps."},
    };
    for (const auto& c : cases) {
        WindowFixture f({c.product});
        f.window->updateRequiredForBoardID(5, 0x8015, "Talvo");
        ASSERT_TRUE(f.saw("front main"));
        f.view->press("updateNow");
        ASSERT_TRUE(f.saw(c.message));
        EXPECT_TRUE(f.saw("front error"));
        auto before = f.settle();
        auto first = f.controller->lastStartedPredicate();
        // Pressing again shows the searching window but starts nothing.
        f.view->press("updateNow");
        f.settle();
        auto started = [&] { return f.controller->lastStartedPredicate(); };
        EXPECT_EQ(started(), first);
        // A wait of zero only looks. The error window stays open for the user, so no exit may have
        // been recorded by now.
        EXPECT_FALSE(f.exited.wait(0ms).has_value());
        (void)before;
    }
}

TEST(UpdaterWindow, DontUpdateExits) {
    WindowFixture f;
    f.window->updateRequiredForBoardID(5, 0x8015, "Talvo");
    ASSERT_TRUE(f.saw("front main"));
    f.view->press("dontUpdate");
    EXPECT_EQ(f.exited.wait(), 0);
    // Nothing is required about the order of the exit and the hiding of the window: saw() accepts
    // the event whenever it turns up.
    EXPECT_TRUE(f.saw("hide main"));
}

TEST(UpdaterWindow, DeviceImageByModelAndColour) {
    // Stands in for the type registry: one model has a plain identifier and two with a colour
    // suffix, another has an identifier of a foreign family, and the rest have none.
    auto lookup = [](const std::string& model) -> std::vector<std::string> {
        if (model == "Talvo10,1") return {"com.quorvel.talvo-10-1", "com.quorvel.talvo-10-1-e1e4e3", "com.quorvel.talvo-10-1-3b3b3c"};
        if (model == "Other1,1") return {"org.example.other"};
        return {};
    };
    using C = VelkorUpdateController;
    // The colour picks the identifier that ends in it, with or without the leading '#'. A colour
    // without an identifier, such as #ffffff, falls back to the plain one of the model, as does a
    // missing colour.
    EXPECT_EQ(C::bestImageForProductType("Talvo10,1", "#3b3b3c", lookup), "com.quorvel.talvo-10-1-3b3b3c");
    EXPECT_EQ(C::bestImageForProductType("Talvo10,1", "e1e4e3", lookup), "com.quorvel.talvo-10-1-e1e4e3");
    EXPECT_EQ(C::bestImageForProductType("Talvo10,1", "#ffffff", lookup), "com.quorvel.talvo-10-1");
    EXPECT_EQ(C::bestImageForProductType("Talvo10,1", std::nullopt, lookup), "com.quorvel.talvo-10-1");
    // An identifier of a foreign family is not used as an image, so the generic image is the
    // answer. A missing model has a different default, as the next check shows.
    EXPECT_EQ(C::bestImageForProductType("Other1,1", std::nullopt, lookup), "com.quorvel.talvo-x-1");
    EXPECT_EQ(C::bestImageForProductType(std::nullopt, std::nullopt, lookup), "com.quorvel.talvo-10-1");
}

// What the listener asked of its delegate.
struct RecordingDelegate : DeviceListenerDelegate {
    std::mutex lock;
    std::vector<std::string> calls;
    bool critical = false;
    void add(std::string s) {
        std::lock_guard<std::mutex> g(lock);
        calls.push_back(std::move(s));
    }
    bool updateAvailableForBoardID(std::int32_t b, std::int32_t c) override {
        add("available " + std::to_string(b) + " " + std::to_string(c));
        return true;
    }
    void updateRequiredForBoardID(std::int32_t b, std::int32_t c, const std::optional<std::string>& n) override {
        // A missing value is recorded as '-', which keeps it apart from an empty string.
        add("required " + std::to_string(b) + " " + std::to_string(c) + " " + n.value_or("-"));
    }
    // Left out of the record because its answer is an input of the test, so the expected call
    // lists do not mention the query.
    bool criticalUpdateAvailableForBoardID(std::int32_t, std::int32_t) override { return critical; }
    void setProductType(const std::optional<std::string>& t, const std::optional<std::string>& c) override {
        add("product " + t.value_or("-") + " " + c.value_or("-"));
    }
    void setUIPrompt(const std::string& p) override { add("prompt " + p); }
};

TEST(UpdaterDeviceListener, RegistrationRetriesTwiceThenGivesUp) {
    // One attempt and two retries are allowed. With 2 failures the third attempt succeeds and a
    // client id is held; 3 failures use up the attempts and end with status 1.
    for (int failures : {0, 2, 3}) {
        LogCapture logs;
        auto devices = std::make_shared<SimulatedRestorableDevices>(Value::array());
        devices->failRegistrations(failures);
        std::optional<int> exitStatus;
        // With a delay of 0ms the attempts are over when the registration call returns, so the
        // checks below need no wait.
        auto listener = DeviceListener::create({devices, [&](int s) { exitStatus = s; }, 0ms});
        auto delegate = std::make_shared<RecordingDelegate>();
        listener->registerForNotificationsWithDelegate(delegate);
        EXPECT_EQ(logs.count("Failed to register for device notifications. Retries remaining: 2"), failures >= 1 ? 1u : 0u);
        EXPECT_EQ(logs.count("Failed to register for device notifications. Retries remaining: 1"), failures >= 2 ? 1u : 0u);
        // A third failure logs the line about giving up instead of a count, so the number of retry
        // lines stops at two: min(3, 2) is 2.
        EXPECT_EQ(logs.count("Retries remaining"), static_cast<std::size_t>(std::min(failures, 2)));
        if (failures < 3) {
            EXPECT_FALSE(exitStatus);
            EXPECT_NE(listener->clientID(), RestorableDeviceNotifications::kInvalidClient);
        } else {
            EXPECT_EQ(exitStatus, 1);
            EXPECT_TRUE(logs.contains("Couldn't register for device notifications. Exiting."));
        }
    }
}

struct FakeRegularDevice : VelkorRegularDevice {
    bool connect() override { return true; }
    std::optional<Value> copyValue(const std::string& key) override {
        // Only the colour is known. It is handed on with its '#', which is how it shows in the
        // expected 'product' call.
        return key == "DeviceEnclosureColor" ? std::optional<Value>("#3b3b3c") : std::nullopt;
    }
    void disconnect() override {}
};

struct FakeDevice : RestorableDevice {
    // In the cases below the colour is reported in state 4 and missing in state 2, though the
    // device offers it in both.
    int deviceState = 4;
    bool needsUpdate = false;
    std::uint64_t boardID() const override { return (1ull << 32) + 5; }  // cut to its low 32 bits
    std::uint64_t chipID() const override { return 0x8015; }
    std::optional<std::string> userFriendlyName() const override { return "Talvo"; }
    std::optional<std::string> productString() const override { return "Talvo10,1"; }
    int state() const override { return deviceState; }
    std::shared_ptr<VelkorRegularDevice> regularDevice() const override { return std::make_shared<FakeRegularDevice>(); }
    bool needsUpdatedDeviceSupport() const override { return needsUpdate; }
};

TEST(UpdaterDeviceListener, DeviceNotifications) {
    // Either a critical update or a device that needs new support leads to the two calls, first
    // the product and then the request. Without both, or when the device is detached, the delegate
    // is asked for nothing that it records. The numbers come from FakeDevice: chip 0x8015 is 32789
    // in decimal, and board 2^32 + 5 is cut to 5.
    struct Case {
        bool critical;
        bool needsUpdate;
        int state;
        RestorableDeviceEvent event;
        std::vector<std::string> calls;
    } cases[] = {
        {true, false, 4, RestorableDeviceEvent::attached, {"product Talvo10,1 #3b3b3c", "required 5 32789 Talvo"}},
        {false, true, 2, RestorableDeviceEvent::attached, {"product Talvo10,1 -", "required 5 32789 Talvo"}},
        {false, false, 4, RestorableDeviceEvent::attached, {}},
        {true, true, 4, RestorableDeviceEvent::detached, {}},
    };
    for (const auto& c : cases) {
        auto listener = DeviceListener::create({std::make_shared<SimulatedRestorableDevices>(Value::array()), [](int) {}, 0ms});
        auto delegate = std::make_shared<RecordingDelegate>();
        delegate->critical = c.critical;
        listener->registerForNotificationsWithDelegate(delegate);
        auto device = std::make_shared<FakeDevice>();
        device->deviceState = c.state;
        device->needsUpdate = c.needsUpdate;
        listener->deviceNotification(device, c.event);
        EXPECT_EQ(delegate->calls, c.calls);
    }
    std::optional<int> exitStatus;
    auto listener = DeviceListener::create({std::make_shared<SimulatedRestorableDevices>(Value::array()),
                                            [&](int s) { exitStatus = s; }, 0ms});
    // A notification without a device ends the program with status 1, here even with no delegate
    // registered.
    listener->deviceNotification(nullptr, RestorableDeviceEvent::attached);
    EXPECT_EQ(exitStatus, 1);
}

TEST(UpdaterWindow, DeviceImageFromTheTypeRegistryFile) {
    auto path = std::filesystem::temp_directory_path() / ("device-types-" + std::to_string(::getpid()));
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before the first lookup. Each entry is an identifier followed by one or more models; the
    // line that starts with '#' yields none.
    std::ofstream(path) << "# identifiers and their models\n"
                           "com.quorvel.talvo-10-1 Talvo10,1\n"
                           "com.quorvel.slatel-4-1 Slatel4,1 Slatel4,2\n"
                           "com.quorvel.talvo-10-1-3b3b3c Talvo10,1\n";
    ::setenv(kDeviceTypesFileVariable, path.c_str(), 1);
    // Both identifiers of the model come back, in the order in which the file has them.
    EXPECT_EQ(deviceTypeIdentifiersForModel("Talvo10,1"),
              (std::vector<std::string>{"com.quorvel.talvo-10-1", "com.quorvel.talvo-10-1-3b3b3c"}));
    // Slatel4,2 is the second model on its line, so the lookup has to go through all models of an
    // entry and not just the first.
    EXPECT_EQ(deviceTypeIdentifiersForModel("Slatel4,2"), std::vector<std::string>{"com.quorvel.slatel-4-1"});
    using C = VelkorUpdateController;
    // The registry function takes the place of the lambda in the earlier image test and has to
    // lead to the same choices.
    EXPECT_EQ(C::bestImageForProductType("Talvo10,1", "#3b3b3c", deviceTypeIdentifiersForModel),
              "com.quorvel.talvo-10-1-3b3b3c");
    EXPECT_EQ(C::bestImageForProductType(std::nullopt, std::nullopt, deviceTypeIdentifiersForModel),
              "com.quorvel.talvo-10-1");
    EXPECT_EQ(C::bestImageForProductType("Unknown9,9", std::nullopt, deviceTypeIdentifiersForModel),
              "com.quorvel.talvo-x-1");
    ::unsetenv(kDeviceTypesFileVariable);
    // The variable is cleared before the file goes, so a later test in this process is not sent to
    // a file that no longer exists.
    std::filesystem::remove(path);
}

// A software-update controller whose property changes the test makes.
struct ScriptedUpdateController : SoftwareUpdateController {
    std::mutex lock;
    std::vector<Observer> observers;
    SoftwareUpdateState state = SoftwareUpdateState::idle;
    void setRequiresACPower(bool) override {}
    std::size_t countCachedProducts(const CatalogPredicate&) override { return 1; }
    bool canStartUpdate(Error&) override { return true; }
    // Reports the end of the scan at once and on the caller's thread.
    void scanCatalogIfNeeded(std::function<void()> done) override { done(); }
    // Does nothing on purpose: state and progress move only when a test calls change().
    void startUpdate(const CatalogPredicate&) override {}
    void observe(Observer o) override {
        std::lock_guard<std::mutex> g(lock);
        observers.push_back(std::move(o));
    }
    SoftwareUpdateState currentState() const override { return state; }
    // Stores a new state before it tells the observers, so an observer that calls currentState()
    // already gets the new value. The state comes as a number, and 3 becomes the enumerator with
    // the value 3.
    void change(const char* key, double value) {
        if (std::string(key) == kCurrentStateKey) state = static_cast<SoftwareUpdateState>(static_cast<int>(value));
        std::vector<Observer> copy;
        {
            // Only the copy is made under the lock. The observers run after it is released, so one
            // of them may call observe() without blocking itself.
            std::lock_guard<std::mutex> g(lock);
            copy = observers;
        }
        for (auto& o : copy) o(key, value);
    }
};

TEST(UpdaterWindow, ProgressIsFollowedOnlyOnceTheUpdateBegan) {
    auto view = std::make_shared<HeadlessUpdateWindowView>();
    auto settings = scratchSettings();
    auto controller = std::make_shared<ScriptedUpdateController>();
    auto window = VelkorUpdateController::create(
        {view, settings, [&](std::weak_ptr<SoftwareUpdateControllerDelegate>) {
             return std::make_shared<DeviceSupportUpdater>(controller, settings);
         },
         [](int) {}});
    // Changes of the controller before the update began (another client's update) move nothing.
    controller->change(kCurrentStateKey, 2);
    controller->change(kProgressPercentageKey, 40);
    // An event would reach the view through its main queue. Without this sync the check for an
    // empty list could pass merely because it came too early.
    view->mainQueue()->sync([] {});
    EXPECT_TRUE(view->events().empty());
    window->updateBegan();
    // The controller is still in state 2 from above, and the 60 percent go to the download window.
    // State 3 then switches to the install window, where the 70 percent further down arrive.
    controller->change(kProgressPercentageKey, 60);
    controller->change(kCurrentStateKey, 3);
    view->mainQueue()->sync([] {});
    EXPECT_EQ(view->events(), (std::vector<std::string>{"progress download 60", "hide main", "hide download",
                                                         "show install", "indicator install", "front install"}));
    // A second start does not observe twice.
    window->updateBegan();
    controller->change(kProgressPercentageKey, 70);
    view->mainQueue()->sync([] {});
    EXPECT_EQ(view->events().back(), "progress install 70");
    // Six events came before and one more was added. Had the second updateBegan() added another
    // observer, the 70 percent would have arrived twice and made eight.
    EXPECT_EQ(view->events().size(), 7u);
    std::filesystem::remove(settings->path());
}

TEST(UpdaterDeviceListener, AnEntitlementNotGrantedIsRefusedWithoutAFailureLog) {
    ::unsetenv(SenderEntitlements::kAllowListVariable);
    auto queue = SerialQueue::create("test.updater.entitlement");
    auto listener = WispListener::anonymous(queue).get();
    // Carries the accepted connection from the listener's queue to the thread of the test.
    test::Promise<std::shared_ptr<WispConnection>> accepted;
    listener->setPeerConnectionHandler([&](Result<std::shared_ptr<WispConnection>> peer) {
        if (peer.ok()) accepted.set(peer.value());
    });
    listener->activate();
    auto client = SystemWispConnection::connect(listener->endpoint(), queue);
    client->setEventHandler([](Result<IpcMessage>) {});
    client->activate();
    ASSERT_TRUE(client->send({"", Value::object(), {}}).ok());
    auto peer = accepted.wait(10s);
    // Tests both that the wait brought a result and that the pointer in it is set, because the
    // entitlement check below dereferences both.
    ASSERT_TRUE(peer && *peer);
    // Starts only after the connection stands, so the captured lines come from the check and not
    // from the setup.
    LogCapture logs;
    // The peer is this test process itself. With the allow-list variable unset the outcome is a
    // plain refusal, and neither failure message may appear for it.
    EXPECT_FALSE(DeviceListener::processIsEntitled(**peer));
    EXPECT_FALSE(logs.contains("Could not get entitlement value"));
    EXPECT_FALSE(logs.contains("Could not create the task security object"));
    client->cancel();
    listener->cancel();
}

// Only a Boolean true grants. A query that fails and a value of another type are logged as
// such; a value that is absent or false is an ordinary refusal and is not.
TEST(UpdaterDeviceListener, OnlyABooleanTrueGrantsAndAnOddAnswerIsLogged) {
    const std::string name = kUpdaterEntitlement;
    // The answer has three forms: an error, a success with a value, and a success without one. An
    // empty line means that nothing may be logged as an error. The text 'true' keeps its own
    // quotes in the message, which tells it from a Boolean.
    const struct {
        const char* what;
        Result<std::optional<Value>> answer;
        bool grants;
        std::string line;
    } cases[] = {
        {"a failed query", Error("security", 3, "The service did not answer."), false,
         "Could not get entitlement value for " + name + ": The service did not answer."},
        {"a number", std::optional<Value>(Value(1)), false, "Entitlement value for " + name + " is not a Boolean: '1'"},
        {"a text", std::optional<Value>(Value("true")), false,
         "Entitlement value for " + name + " is not a Boolean: '\"true\"'"},
        {"no value", std::optional<Value>(), false, ""},
        {"false", std::optional<Value>(Value(false)), false, ""},
        {"true", std::optional<Value>(Value(true)), true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture logs;
        EXPECT_EQ(DeviceListener::entitlementGrants(c.answer), c.grants);
        std::vector<std::string> errors;
        // Collects the entries of error level alone. The whole list is then compared, so a second
        // error line fails the case just as a missing one does.
        for (const auto& e : logs.entries())
            if (e.level == LogLevel::error) errors.push_back(e.message);
        EXPECT_EQ(errors, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    }
}

}  // namespace
}  // namespace tandrel
