/*
 * Runs the keep-alive against the kernel itself. One test has no wireless interface and expects
 * the start to fail; the other makes a simulated radio, turns its power saving on over nl80211 and
 * expects it off for as long as a keep-alive exists. The radio goes with its netlink socket, so
 * the HwsimRadio object has to outlast all work on the interface. Both tests skip without root,
 * and the second also skips where the radio cannot be made.
 */
#include <gtest/gtest.h>
#include <linux/genetlink.h>
#include <linux/nl80211.h>
#include <net/if.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <cstdlib>
#include <thread>

#include "Netns.hpp"
#include "platform/log/Logger.hpp"
#include "platform/wifi/WiFiService.hpp"
#include "tunnel/WiFiKeepAlive.hpp"

namespace tandrel {
namespace {

// Set while the program starts, before a test body can log. setenv returns 0 on success, so true
// means that the variable is in place.
const bool kShowPrivate = ::setenv("TANDREL_LOG_PRIVATE", "1", 1) == 0;

// The process runs in a network namespace of its own (NetnsMain): it holds no wireless interface.
TEST(WiFiKeepAliveNetnsTest, NoWirelessInterfaceFailsTheStart) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
    ASSERT_TRUE(kShowPrivate);
    LogCapture log;
    {
        // The inner scope ends the object before the last check, so cancel() and then the
        // destructor are both seen to log no stop for an activity that was not started.
        WiFiKeepAlive keepAlive("no radio");
        EXPECT_TRUE(log.contains("Unable to start background WiFi activity: No wireless network interface"));
        EXPECT_FALSE(log.contains("Stopping background WiFi activity"));
        keepAlive.cancel();
    }
    EXPECT_FALSE(log.contains("Stopping background WiFi activity"));
}

// mac80211_hwsim puts a radio made over its netlink family into the caller's namespace and
// removes it when the socket closes.
constexpr int kHwsimNewRadio = 4;
constexpr int kHwsimAttrDestroyRadioOnClose = 16;

// Owns the socket that keeps the radio in existence. A failure in the constructor does not throw:
// it leaves its reason in problem, and an empty problem means that the kernel took the request.
struct HwsimRadio {
    std::unique_ptr<nl_sock, void (*)(nl_sock*)> sock{nl_socket_alloc(), nl_socket_free};
    std::string problem;

    HwsimRadio() {
        if (!sock || genl_connect(sock.get()) < 0) {
            problem = "no generic netlink";
            return;
        }
        int family = genl_ctrl_resolve(sock.get(), "MAC80211_HWSIM");
        if (family < 0) {
            // radios=0 loads the module without its default radios. The exit status is not needed,
            // because the second lookup tells whether the family is there now.
            std::system("modprobe mac80211_hwsim radios=0 >/dev/null 2>&1");
            family = genl_ctrl_resolve(sock.get(), "MAC80211_HWSIM");
        }
        if (family < 0) {
            problem = "the kernel offers no mac80211_hwsim (module not loaded and modprobe unavailable)";
            return;
        }
        nl_msg* msg = nlmsg_alloc();
        genlmsg_put(msg, NL_AUTO_PORT, NL_AUTO_SEQ, family, 0, 0, kHwsimNewRadio, 0);
        nla_put_flag(msg, kHwsimAttrDestroyRadioOnClose);
        // The call waits for the kernel's answer, so a refusal is known here. The interface may
        // still take a moment to appear, which is why firstWirelessInterface() polls.
        if (int rc = nl_send_sync(sock.get(), msg); rc < 0) problem = std::string("no hwsim radio: ") + nl_geterror(rc);
    }
};

// The radio's station interface: hwsim names it wlanN. (sysfs shows the namespace it was
// mounted in, not this one.)
std::string firstWirelessInterface() {
    // Up to 100 tries with 50 ms between them, so about five seconds plus the time of the
    // commands. An empty string means that no interface came.
    for (int i = 0; i < 100; ++i) {
        // With ': ' as the separator, a line such as '3: wlan0: <BROADCAST' has wlan0 as its
        // second field.
        std::string out = test::shOutput("ip -o link show | awk -F': ' '$2 ~ /^wlan/ {print $2; exit}'");
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        if (!out.empty()) return out;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
}

// Power saving of the interface, as a user's tool sets it.
bool setPowerSave(const std::string& name, bool enabled) {
    std::unique_ptr<nl_sock, void (*)(nl_sock*)> sock{nl_socket_alloc(), nl_socket_free};
    if (!sock || genl_connect(sock.get()) < 0) return false;
    int family = genl_ctrl_resolve(sock.get(), NL80211_GENL_NAME);
    unsigned ifindex = ::if_nametoindex(name.c_str());
    nl_msg* msg = nlmsg_alloc();
    if (family < 0 || ifindex == 0 || !msg) {
        // The message may be null here, which nlmsg_free accepts.
        nlmsg_free(msg);
        return false;
    }
    // Until it is sent the message belongs to this function, so a failure to fill it has to free
    // it before returning.
    if (!genlmsg_put(msg, NL_AUTO_PORT, NL_AUTO_SEQ, family, 0, 0, NL80211_CMD_SET_POWER_SAVE, 0) ||
        nla_put_u32(msg, NL80211_ATTR_IFINDEX, ifindex) < 0 ||
        nla_put_u32(msg, NL80211_ATTR_PS_STATE, enabled ? NL80211_PS_ENABLED : NL80211_PS_DISABLED) < 0) {
        nlmsg_free(msg);
        return false;
    }
    int rc = nl_send_sync(sock.get(), msg);  // frees the message
    if (rc < 0) std::fprintf(stderr, "setting power saving of %s: %s\n", name.c_str(), nl_geterror(rc));
    return rc >= 0;
}

// A failed read becomes nullopt, which equals neither true nor false, so a check for either state
// fails instead of passing by chance.
std::optional<bool> powerSaving(const std::string& name) {
    auto enabled = wifiPowerSaveEnabled(name);
    if (!enabled) return std::nullopt;
    return enabled.value();
}

// Power saving is on before: an activity that changed nothing cannot pass.
TEST(WiFiKeepAliveNetnsTest, PowerSavingIsOffWhileHeldAndRestoredAfterTheLast) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
    HwsimRadio radio;
    if (!radio.problem.empty()) GTEST_SKIP() << "no wireless test device: " << radio.problem;
    std::string name = firstWirelessInterface();
    ASSERT_FALSE(name.empty()) << "the hwsim radio brought no interface into this namespace";
    ASSERT_TRUE(test::sh("ip link set " + name + " up"));
    ASSERT_TRUE(setPowerSave(name, true));
    ASSERT_EQ(powerSaving(name), std::optional<bool>(true));

    LogCapture log;
    {
        // The setting goes from on to off with the first holder, stays off while the second comes
        // and goes, and is on again once the first has ended too.
        WiFiKeepAlive first("one");
        EXPECT_FALSE(log.contains("Unable to start"));
        EXPECT_EQ(powerSaving(name), std::optional<bool>(false));
        {
            WiFiKeepAlive second("two");
            EXPECT_FALSE(log.contains("Unable to start"));
            EXPECT_EQ(powerSaving(name), std::optional<bool>(false));
        }
        // The first still holds the radio awake.
        EXPECT_EQ(powerSaving(name), std::optional<bool>(false));
    }
    EXPECT_EQ(powerSaving(name), std::optional<bool>(true));
}

}  // namespace
}  // namespace tandrel
