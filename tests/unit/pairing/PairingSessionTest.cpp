#include <gtest/gtest.h>

#include "PairingHarness.hpp"
#include "platform/pairing/PairingError.hpp"

namespace tandrel {
namespace {

using test::PairingPipe;

constexpr std::uint32_t kHostSetup = kFXPairingSessionTypeHostPairSetup;
constexpr std::uint32_t kDeviceSetup = kFXPairingSessionTypeDevicePairSetup;
constexpr std::uint32_t kHostVerify = kFXPairingSessionTypeHostPairVerify;
constexpr std::uint32_t kDeviceVerify = kFXPairingSessionTypeDevicePairVerify;

std::shared_ptr<PairingAttemptLimiter> freshLimiter() { return std::make_shared<PairingAttemptLimiter>(); }

// Streams of both sides interoperate in both directions.
void expectStreamsInteroperate(FXPairingSession& host, FXPairingSession& device) {
    auto hs = host.openStreamWithName("main");
    auto ds = device.openStreamWithName("main");
    ASSERT_TRUE(hs.ok());
    ASSERT_TRUE(ds.ok());
    for (int i = 0; i < 3; ++i) {
        Bytes m = bytesOf("to device " + std::to_string(i));
        auto sealed = hs.value()->encryptData(m);
        ASSERT_TRUE(sealed.ok());
        EXPECT_NE(sealed.value(), m);
        auto opened = ds.value()->decryptData(sealed.value());
        ASSERT_TRUE(opened.ok());
        EXPECT_EQ(opened.value(), m);
        Bytes r = bytesOf("to host " + std::to_string(i));
        auto back = hs.value()->decryptData(ds.value()->encryptData(r).value());
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(back.value(), r);
    }
}

TEST(PairingSession, PairSetupWithShownPINThenPairVerify) {
    PairingPipe pipe;
    pipe.host.identity->name = "My Host";
    pipe.device.identity->name = "Phone";
    pipe.device.identity->model = "Phone12,1";
    PairingDictionary hostSelf = {{"tandrel_udid", "HOST-UDID"}};
    PairingDictionary devicePeer = {{"tandrel_udid", "stale"}, {"note", "kept"}};
    pipe.pins = [&](std::uint32_t, std::int32_t) -> std::optional<std::string> { return test::shownPIN(pipe.device); };
    pipe.start(
        kHostSetup, kDeviceSetup, [&](FXPairingSession& s) { s.setAdditionalSelfInfo(hostSelf); },
        [&](FXPairingSession& s) {
            s.setAdditionalPeerInfo(devicePeer);
            s.setAttemptLimiter(freshLimiter());
        });
    ASSERT_TRUE(pipe.bothDone());
    EXPECT_FALSE(pipe.host.completions[0].has_value());
    EXPECT_FALSE(pipe.device.completions[0].has_value());
    ASSERT_EQ(pipe.host.sendFlags.size(), 3u);
    EXPECT_EQ(pipe.host.sendFlags[0], kFXPairingSendFlagNewSession);
    EXPECT_EQ(pipe.host.sendFlags[1], 0u);
    EXPECT_EQ(pipe.host.promptList(), (std::vector<std::pair<std::uint32_t, std::int32_t>>{{0, 0}}));
    EXPECT_EQ(pipe.device.hides, 1);

    // Each side saved a complete record of the other.
    auto onDevice = pipe.device.stored(pipe.host.identity->identifier);
    ASSERT_TRUE(onDevice);
    EXPECT_EQ(onDevice->publicKey, pipe.host.identity->publicKey);
    EXPECT_EQ(onDevice->altIRK, pipe.host.identity->altIRK);
    EXPECT_EQ(onDevice->name, "My Host");
    EXPECT_EQ((*onDevice->info())["tandrel_udid"], "HOST-UDID");
    EXPECT_EQ((*onDevice->info())["note"], "kept");
    EXPECT_FALSE(onDevice->acl().has_value());
    auto onHost = pipe.host.stored(pipe.device.identity->identifier);
    ASSERT_TRUE(onHost);
    EXPECT_EQ(onHost->publicKey, pipe.device.identity->publicKey);
    EXPECT_EQ(onHost->name, "Phone");
    EXPECT_EQ(onHost->model, "Phone12,1");
    EXPECT_EQ(*pipe.host.session->pairedPeer(), *onHost);
    expectStreamsInteroperate(*pipe.host.session, *pipe.device.session);

    // Pair-verify with the stored records.
    PairingPipe verify;
    verify.host.identity = pipe.host.identity;
    verify.device.identity = pipe.device.identity;
    verify.host.store = pipe.host.store;
    verify.device.store = pipe.device.store;
    verify.start(kHostVerify, kDeviceVerify, nullptr, nullptr);
    ASSERT_TRUE(verify.bothDone());
    EXPECT_FALSE(verify.host.completions[0].has_value());
    EXPECT_FALSE(verify.device.completions[0].has_value());
    EXPECT_EQ(verify.host.sendFlags, (std::vector<std::uint32_t>{kFXPairingSendFlagNewSession, 0}));
    EXPECT_EQ(verify.host.session->pairedPeer()->identifier, pipe.device.identity->identifier);
    EXPECT_EQ(verify.device.session->pairedPeer()->identifier, pipe.host.identity->identifier);
    expectStreamsInteroperate(*verify.host.session, *verify.device.session);
}

}  // namespace
}  // namespace tandrel
