/*
 * Checks how RemoteUnlockKeypair obtains, holds and clears its host and device keys, and which
 * errors it throws. The keys come from a provider given to configure(), here a fake one; with none
 * configured, making keys and unlocking are both refused. Unlocking needs both keys, and a missing
 * one is reported as an error of its own.
 */
#include <gtest/gtest.h>

#include "controlchannel/RemoteUnlockKeypair.hpp"
#include "platform/Error.hpp"

namespace tandrel {
namespace {

// Hands out fixed keys and expects the same ones back in unlock(). The two differ, so a swapped
// pair is noticed. While failure is set, both calls throw it, and no unlock is counted.
class FakeSealbin : public SealbinProvider {
public:
    Bytes host = Bytes(32, 0xAB), device = Bytes(32, 0xCD);
    int unlocks = 0;
    std::optional<Error> failure;
    Keypair newKeypair() override {
        if (failure) throw *failure;
        return {host, device};
    }
    void unlock(const Bytes& h, const Bytes& d) override {
        if (failure) throw *failure;
        EXPECT_EQ(h, host);
        EXPECT_EQ(d, device);
        ++unlocks;
    }
};

// The error thrown by f, or nothing.
template <class F>
std::optional<Error> thrown(F&& f) {
    // Catches Error alone; an exception of another type passes through and fails the test.
    try {
        f();
    } catch (const Error& e) {
        return e;
    }
    return std::nullopt;
}

TEST(RemoteUnlockKeypair, DefaultProviderRefuses) {
    RemoteUnlockKeypair pair;
    auto e = thrown([&] { pair.populateWithNewKeypair(); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->domain(), "com.quorvel.dt.TandrelError");
    EXPECT_EQ(e->code(), 1026);
    EXPECT_EQ(e->description(), "Remote unlock keys are unsupported on this device.");
    EXPECT_FALSE(pair.hostKey());
    EXPECT_FALSE(pair.deviceKey());

    // Both keys are given, so the refusal cannot be about a missing key.
    RemoteUnlockKeypair withKeys(Bytes{1}, Bytes{2});
    auto u = thrown([&] { withKeys.unlockDevice(); });
    ASSERT_TRUE(u);
    EXPECT_EQ(u->code(), 1026);
}

// With both keys missing, the message names the host key, so the host key is checked first.
TEST(RemoteUnlockKeypair, MissingKeysAreReportedHostFirst) {
    struct Case {
        std::optional<Bytes> host, device;
        const char* message;
    } cases[] = {
        {std::nullopt, std::nullopt, "Host key is not available."},
        {std::nullopt, Bytes{2}, "Host key is not available."},
        {Bytes{1}, std::nullopt, "Device key is not available."},
    };
    for (const Case& c : cases) {
        RemoteUnlockKeypair pair(c.host, c.device);
        auto e = thrown([&] { pair.unlockDevice(); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code(), 1017);
        EXPECT_EQ(e->description(), "A failure occurred remotely unlocking the device.");
        // The description is the same in each case; only the failure reason tells which key is
        // missing.
        auto reason = e->userInfoValue(kLocalizedFailureReasonKey);
        ASSERT_TRUE(reason);
        EXPECT_EQ(*reason, PlistValue(std::string(c.message)));
    }
}

TEST(RemoteUnlockKeypair, ProviderKeysUnlockAndClearing) {
    auto provider = std::make_shared<FakeSealbin>();
    RemoteUnlockKeypair pair;
    pair.configure(provider);
    pair.populateWithNewKeypair();
    EXPECT_EQ(pair.hostKey(), provider->host);
    EXPECT_EQ(pair.deviceKey(), provider->device);
    pair.unlockDevice();
    EXPECT_EQ(provider->unlocks, 1);

    // A new provider serves later calls; the keys stay.
    auto other = std::make_shared<FakeSealbin>();
    other->failure = Error("store", 5, "locked");
    pair.configure(other);
    EXPECT_EQ(pair.hostKey(), provider->host);
    auto e = thrown([&] { pair.unlockDevice(); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->description(), "locked") << "a provider's error passes through unchanged";
    // The pair still holds the first provider's keys, so a refill that overwrote one of them
    // before failing would show.
    auto p = thrown([&] { pair.populateWithNewKeypair(); });
    ASSERT_TRUE(p);
    EXPECT_EQ(pair.deviceKey(), provider->device) << "a failed refill changes neither key";

    pair.clearHostKey();
    EXPECT_FALSE(pair.hostKey());
    EXPECT_TRUE(pair.deviceKey());
    // Clearing a key that is already gone does nothing and does not throw.
    pair.clearHostKey();
    EXPECT_FALSE(pair.hostKey());
}

}  // namespace
}  // namespace tandrel
