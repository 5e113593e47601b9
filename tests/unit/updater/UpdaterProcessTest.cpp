#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "IpcTestSupport.hpp"
#include "TestSupport.hpp"
#include "platform/ipc/Entitlements.hpp"
#include "platform/ipc/ServiceDirectory.hpp"
#include "platform/ipc/WispListener.hpp"
#include "platform/log/Logger.hpp"
#include "tools/updater/DeviceListener.hpp"

namespace tandrel {
namespace {

using namespace std::chrono_literals;

// The updater as its own process, headless, answering its service.
class UpdaterProcessTest : public ::testing::Test {
protected:
    // Entitled, the allow-list names this test program as the client that may trigger updates;
    // else makeAllowList, when given, makes one as the test wants it.
    void start(bool entitled, const std::function<void(const std::string& path)>& makeAllowList = nullptr) {
        dir_ = runtime_.path();
        std::ofstream(dir_ + "/catalog.json") << R"({"products": [{"tags": ["DEVICESUPPORT", "board-id:0x05:chip-id:0x8015"]}]})";
        std::vector<std::string> env = {"TANDREL_SIM_UPDATE_CATALOG=" + dir_ + "/catalog.json",
                                        "HOME=" + dir_, "XDG_CONFIG_HOME=" + dir_ + "/config",
                                        "TANDREL_LOG_STDERR=1", "TANDREL_LOG_PRIVATE=1",
                                        std::string(kLogFileVariable) + "=" + logPath()};
        const auto list = dir_ + "/entitlements";
        if (entitled) {
            std::ofstream(list) << std::filesystem::read_symlink("/proc/self/exe").string() << " " << kUpdaterEntitlement
                                << "\n";
            ::chmod(list.c_str(), 0644);
        } else if (makeAllowList) {
            makeAllowList(list);
        }
        if (entitled || makeAllowList) env.push_back(std::string(SenderEntitlements::kAllowListVariable) + "=" + list);
        // Write ends of pipes are ours: keep input open so the headless view waits for buttons.
        int in[2];
        ASSERT_EQ(::pipe(in), 0);
        input_ = UniqueFd(in[1]);
        int saved = ::dup(0);
        ::dup2(in[0], 0);
        child_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{UPDATER_PROGRAM, "--headless"}, env);
        ::dup2(saved, 0);
        ::close(saved);
        ::close(in[0]);
        auto path = servicedir::socketPath(kDeviceSupportUpdaterServiceName, ServiceScope::perUser).get();
        // An instrumented build starting beside busy work can take many seconds.
        ASSERT_TRUE(test::waitForListener(path, 60s));
        client_ = SystemWispConnection::wispServiceConnection(kDeviceSupportUpdaterServiceName, queue_,
                                                              {.startOnDemand = false});
        client_->setEventHandler([](Result<IpcMessage>) {});
        client_->activate();
    }
    std::string logPath() const { return runtime_.path() + "/updater.log"; }
    std::string log() const {
        std::ifstream in(logPath());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Sends a trigger, and says whether it was answered once a later request of the same client
    // was (they are handled in order). The answer may come only when the connection ends.
    bool triggerAnswered() {
        auto answered = std::make_shared<test::Promise<bool>>();
        client_->sendRequest({"", Value{{"Command", "TriggerUpdate"}, {"CommandOptions", {{"BoardID", 5}, {"ChipID", 0x8015}}}}, {}},
                             queue_, [answered](Result<IpcMessage> r) { answered->set(r.ok()); });
        EXPECT_TRUE(command("CheckForUpdate", {}).ok());
        return answered->wait(0ms).has_value();
    }
    Result<IpcMessage> command(const std::string& name, Value options) {
        return client_->sendSynchronously({"", Value{{"Command", name}, {"CommandOptions", std::move(options)}}, {}}, 30s);
    }

    test::RuntimeDir runtime_;
    std::string dir_;
    QueuePtr queue_ = SerialQueue::create("test.updater.client");
    UniqueFd input_;
    std::unique_ptr<test::ChildProcess> child_;
    std::shared_ptr<WispConnection> client_;
};

TEST_F(UpdaterProcessTest, UnentitledClientCanCheckButNotTrigger) {
    ASSERT_NO_FATAL_FAILURE(start(false));
    // A board wider than 32 bits is cut to its low 32 bits.
    auto check = command("CheckForUpdate", {{"BoardID", (1ull << 32) + 5}, {"ChipID", 0x8015}});
    ASSERT_TRUE(check.ok()) << check.error().description();
    EXPECT_EQ(check.value().value, (Value{{"IsUpdateAvailable", true}}));
    check = command("CheckForUpdate", {{"BoardID", 6}, {"ChipID", 0x8015}});
    ASSERT_TRUE(check.ok());
    EXPECT_EQ(check.value().value, (Value{{"IsUpdateAvailable", false}}));

    EXPECT_FALSE(triggerAnswered());
    EXPECT_EQ(child_->readLine(1s), "");  // no window
    EXPECT_NE(log().find("Ignoring unentitled client."), std::string::npos) << log();
    EXPECT_EQ(log().find("Could not get entitlement value"), std::string::npos) << "no allow-list is no failure:\n" << log();
}

// An allow-list that is there but cannot be read refuses the trigger, and the updater's log
// says why: a broken installation is told apart from a client that was never granted it.
TEST_F(UpdaterProcessTest, AnAllowListThatCannotBeReadRefusesTheTriggerAndSaysWhy) {
    if (!test::isRoot()) GTEST_SKIP() << "the size of an allow-list counts only once it is owned by root";
    const struct {
        const char* what;
        std::function<void(const std::string&)> make;
        std::string reason;
    } cases[] = {
        {"a folder", [](const std::string& list) { ::mkdir(list.c_str(), 0755); }, "is not a regular file"},
        {"too large",
         [](const std::string& list) {
             std::ofstream(list) << std::string(256 * 1024 + 1, '#');
             ::chmod(list.c_str(), 0644);
         },
         "is larger than 262144 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(start(false, c.make));
        EXPECT_FALSE(triggerAnswered());
        EXPECT_EQ(child_->readLine(1s), "");  // no window
        const auto expected = std::string("Could not get entitlement value for ") + kUpdaterEntitlement +
                              ": The entitlement allow-list " + dir_ + "/entitlements " + c.reason;
        EXPECT_NE(log().find(expected), std::string::npos) << log();
        EXPECT_NE(log().find("Ignoring unentitled client."), std::string::npos) << log();
        client_->cancel();
        child_.reset();
        std::filesystem::remove_all(dir_ + "/entitlements");
        std::filesystem::remove(logPath());
    }
}

TEST_F(UpdaterProcessTest, EntitledTriggerShowsThePromptedWindowAndUpdateNowFinishes) {
    if (!test::isRoot()) GTEST_SKIP() << "the entitlement allow-list must be owned by root";
    ASSERT_NO_FATAL_FAILURE(start(true));
    auto trigger = command("TriggerUpdate", {{"BoardID", 5}, {"ChipID", 0x8015}, {"Prompt", "Update to continue."}});
    ASSERT_TRUE(trigger.ok()) << trigger.error().description();
    EXPECT_EQ(trigger.value().value, Value::object());
    EXPECT_EQ(child_->readLine(20s), "load main title=Update to continue. image=com.quorvel.talvo-x-1");
    ASSERT_EQ(::write(input_.get(), "updateNow\n", 10), 10);
    EXPECT_EQ(WEXITSTATUS(child_->wait()), 0);
}

}  // namespace
}  // namespace tandrel
