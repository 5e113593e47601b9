#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "IpcTestSupport.hpp"
#include "TestSupport.hpp"
#include "platform/ipc/Entitlements.hpp"
#include "platform/ipc/ServiceDirectory.hpp"
#include "platform/ipc/WispListener.hpp"
#include "tools/updater/DeviceListener.hpp"

namespace tandrel {
namespace {

using namespace std::chrono_literals;

// The updater as its own process, headless, answering its service.
class UpdaterProcessTest : public ::testing::Test {
protected:
    void start(bool entitled) {
        dir_ = runtime_.path();
        std::ofstream(dir_ + "/catalog.json") << R"({"products": [{"tags": ["DEVICESUPPORT", "board-id:0x05:chip-id:0x8015"]}]})";
        std::vector<std::string> env = {"TANDREL_SIM_UPDATE_CATALOG=" + dir_ + "/catalog.json",
                                        "HOME=" + dir_, "XDG_CONFIG_HOME=" + dir_ + "/config"};
        if (entitled) {
            // The allow-list names this test program as the client that may trigger updates.
            auto list = dir_ + "/entitlements";
            std::ofstream(list) << std::filesystem::read_symlink("/proc/self/exe").string() << " " << kUpdaterEntitlement
                                << "\n";
            ::chmod(list.c_str(), 0644);
            env.push_back(std::string(SenderEntitlements::kAllowListVariable) + "=" + list);
        }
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

    // The answer may only come when the connection ends, after this test.
    auto triggerAnswered = std::make_shared<test::Promise<bool>>();
    client_->sendRequest({"", Value{{"Command", "TriggerUpdate"}, {"CommandOptions", {{"BoardID", 5}, {"ChipID", 0x8015}}}}, {}},
                         queue_, [triggerAnswered](Result<IpcMessage> r) { triggerAnswered->set(r.ok()); });
    // Requests of one client are handled in order: once this is answered, the trigger was seen.
    ASSERT_TRUE(command("CheckForUpdate", {}).ok());
    EXPECT_FALSE(triggerAnswered->wait(0ms));
    EXPECT_EQ(child_->readLine(1s), "");  // no window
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
