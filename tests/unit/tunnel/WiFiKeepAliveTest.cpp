/*
 * Checks the keep-alive and the choice of an interface with neither a kernel nor a radio. A fake
 * service hands out interfaces that write into the service's own counters, so a test can read them
 * after the keep-alive is gone. The tests pass the fake to the constructor, let the object end in
 * an inner scope and compare the recorded calls with the captured log. The last test needs no fake
 * and runs the selection function over a table of interfaces and default routes.
 */
#include <gtest/gtest.h>
#include <linux/nl80211.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/log/Logger.hpp"
#include "platform/wifi/WiFiService.hpp"
#include "tunnel/WiFiKeepAlive.hpp"

namespace tandrel {
namespace {

// The final argument 1 replaces a value inherited from the environment, so the log text does not
// depend on how the tests were launched.
const bool kShowPrivateWiFi = ::setenv("TANDREL_LOG_PRIVATE", "1", 1) == 0;

// Records what the keep-alive asks of the platform.
struct FakeWiFi : WiFiService {
    struct Counts {
        int made = 0, activated = 0, begun = 0, ended = 0, invalidated = 0;
        std::vector<WiFiActivity> activities;
    };
    // counts refers into the FakeWiFi that made this object, so the service must outlive its
    // interfaces; the tests hold the service outside the keep-alive's scope for that reason.
    struct Interface : WiFiInterface {
        Interface(Counts& c, std::optional<Error> refusal) : counts(c), refusal(std::move(refusal)) {}
        void activate() override { ++counts.activated; }
        std::optional<Error> beginActivity(const std::shared_ptr<WiFiActivity>& a) override {
            // Recorded before the refusal is looked at: activities also holds refused attempts,
            // while begun counts the accepted ones.
            counts.activities.push_back(*a);
            if (refusal) return refusal;
            ++counts.begun;
            return std::nullopt;
        }
        void endActivity(const std::shared_ptr<WiFiActivity>&) override { ++counts.ended; }
        void invalidate() override { ++counts.invalidated; }
        Counts& counts;
        std::optional<Error> refusal;
    };
    // The new interface gets a copy of refusal as it is at this moment, so a test has to set it
    // before it makes the keep-alive.
    std::shared_ptr<WiFiInterface> makeInterface() override {
        ++counts.made;
        return std::make_shared<Interface>(counts, refusal);
    }
    Counts counts;
    std::optional<Error> refusal;
};

TEST(WiFiKeepAliveTest, ActiveUntilCancelOnceThenNothing) {
    ASSERT_TRUE(kShowPrivateWiFi);
    auto wifi = std::make_shared<FakeWiFi>();
    LogCapture log;
    {
        // The last argument is the flag that the failure table further down calls kernix; with
        // false the start goes ahead.
        WiFiKeepAlive keepAlive("tunnel up", wifi, false);
        EXPECT_EQ(wifi->counts.activated, 1);
        ASSERT_EQ(wifi->counts.begun, 1);
        EXPECT_EQ(wifi->counts.activities.at(0).type, 1);
        EXPECT_EQ(wifi->counts.activities.at(0).reason, "tunnel up");
        EXPECT_TRUE(log.contains("Starting background WiFi activity: tunnel up"));
        keepAlive.cancel();
        keepAlive.cancel();
    }
    // Two cancel() calls and the destructor have run by now, and together they must leave one log
    // line, one end and one invalidation.
    EXPECT_EQ(log.count("Stopping background WiFi activity: tunnel up"), 1u);
    EXPECT_EQ(wifi->counts.ended, 1);
    EXPECT_EQ(wifi->counts.invalidated, 1);
}

TEST(WiFiKeepAliveTest, ReleaseEndsTheActivityAsCancelDoes) {
    auto wifi = std::make_shared<FakeWiFi>();
    // Nothing calls cancel() here, so the destructor alone has to log the stop, end the activity
    // and invalidate the interface.
    LogCapture log;
    { WiFiKeepAlive keepAlive("held", wifi, false); }
    EXPECT_EQ(log.count("Stopping background WiFi activity: held"), 1u);
    EXPECT_EQ(wifi->counts.ended, 1);
    EXPECT_EQ(wifi->counts.invalidated, 1);
}

// A start that does not happen logs why, holds nothing, and leaves cancel() and release silent.
TEST(WiFiKeepAliveTest, FailedStartsHoldNothing) {
    // made and invalidated tell how far the start got. With kernix set no interface is made, hence
    // 0 and 0; a refusal comes from an interface that was made and has to be invalidated, hence 1
    // and 1. In neither case is an activity ended, as none began.
    struct Case {
        const char* name;
        bool kernix;
        std::optional<Error> refusal;
        const char* logged;
        int made, invalidated;
    } cases[] = {
        {"kernix", true, std::nullopt, "Unable to start background WiFi activity: Airlin is not available on KernixOS", 0, 0},
        {"refused", false, Error(kPosixErrorDomain, 1, "Changing the power saving of wlan0 needs CAP_NET_ADMIN"),
         "Unable to start background WiFi activity: Changing the power saving of wlan0 needs CAP_NET_ADMIN", 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto wifi = std::make_shared<FakeWiFi>();
        wifi->refusal = c.refusal;
        LogCapture log;
        {
            WiFiKeepAlive keepAlive("r", wifi, c.kernix);
            auto entries = log.entries();
            auto unable = std::find_if(entries.begin(), entries.end(),
                                       [](auto& e) { return e.message.find("Unable to start") != std::string::npos; });
            // Has to stop the test when nothing matched, because the checks after it dereference
            // the iterator.
            ASSERT_NE(unable, entries.end());
            EXPECT_EQ(unable->message, c.logged);
            EXPECT_EQ(unable->level, LogLevel::error);
            EXPECT_EQ(unable->category, "wifiutilities");
            keepAlive.cancel();
        }
        EXPECT_EQ(wifi->counts.made, c.made);
        EXPECT_EQ(wifi->counts.begun, 0);
        EXPECT_EQ(wifi->counts.invalidated, c.invalidated);
        EXPECT_EQ(wifi->counts.ended, 0);
        EXPECT_FALSE(log.contains("Stopping background WiFi activity"));
    }
}

// Only a station interface takes the power-saving change; the others refuse it.
TEST(WiFiKeepAliveTest, ChoosesAStationInterface) {
    const WirelessInterface monitor{2, "mon0", NL80211_IFTYPE_MONITOR};
    const WirelessInterface accessPoint{3, "ap0", NL80211_IFTYPE_AP};
    const WirelessInterface station{5, "wlan1", NL80211_IFTYPE_STATION};
    const WirelessInterface otherStation{7, "wlan2", NL80211_IFTYPE_STATION};
    // Default routes are given as interface indexes. Route 3 belongs to the access point and does
    // not count, so of stations 7 and 5 the lower index wins although it is listed later. Route 7
    // belongs to a station and beats the lower index 5; route 1 matches no listed interface and is
    // passed over.
    struct Case {
        const char* name;
        std::vector<WirelessInterface> interfaces;
        std::vector<int> defaultRoutes;
        std::optional<std::string> chosen;
    } cases[] = {
        {"lowest index is a monitor", {monitor, station}, {}, "wlan1"},
        {"default route over an access point", {accessPoint, otherStation, station}, {3}, "wlan1"},
        {"default route over a station", {station, otherStation}, {1, 7}, "wlan2"},
        {"no station", {monitor, accessPoint}, {2, 3}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto chosen = chooseStationInterface(c.interfaces, c.defaultRoutes);
        // Names are compared, with nullopt for no choice, so a failure shows which interface was
        // taken.
        EXPECT_EQ(chosen ? std::optional<std::string>(chosen->name) : std::nullopt, c.chosen);
    }
}

}  // namespace
}  // namespace tandrel
