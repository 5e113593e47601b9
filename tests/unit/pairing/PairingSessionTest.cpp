/*
 * Connects a host session to a device session and checks what each side reports, stores and can
 * encrypt afterwards. A PairingPipe carries the messages: a test sets the pipe's fields, calls
 * start() with the two session types and a configure callback per side, then waits before it reads
 * results. Pair-setup fills the stores, and pair-verify runs on a second pipe that takes over the
 * identities and stores of the first. Where a test is not about entering a PIN, both sides get the
 * same fixed one, so that no prompt has to be answered.
 */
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

// A new limiter on every call, so no two sessions set up here share one and a failed attempt in
// one case cannot count against the next.
std::shared_ptr<PairingAttemptLimiter> freshLimiter() { return std::make_shared<PairingAttemptLimiter>(); }

// Streams of both sides interoperate in both directions.
void expectStreamsInteroperate(FXPairingSession& host, FXPairingSession& device) {
    // Both sides must open the same name. A failed ASSERT_ in here leaves only this helper; the
    // calling test carries on.
    auto hs = host.openStreamWithName("main");
    auto ds = device.openStreamWithName("main");
    ASSERT_TRUE(hs.ok());
    ASSERT_TRUE(ds.ok());
    // Three rounds, so that messages after the first, when the counters have moved on, are covered
    // in both directions.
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

// The full path: the user reads the PIN on the device and types it on the host, both sides save a
// record, and those records alone then carry a pair-verify.
TEST(PairingSession, PairSetupWithShownPINThenPairVerify) {
    PairingPipe pipe;
    pipe.overSocket = true;
    pipe.host.identity->name = "My Host";
    pipe.device.identity->name = "Phone";
    pipe.device.identity->model = "Phone12,1";
    PairingDictionary hostSelf = {{"tandrel_udid", "HOST-UDID"}};
    // The device's own notes about the peer are merged with what the host says of itself, and the
    // host wins on a shared key: "stale" becomes "HOST-UDID" in the saved record, while "note",
    // which the host does not send, survives.
    PairingDictionary devicePeer = {{"tandrel_udid", "stale"}, {"note", "kept"}};
    // Stands in for the user: the host's prompt is answered with the PIN that the device is
    // showing at that moment.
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
    // Pair-setup takes three messages from the host, and the first is marked as opening a new
    // session. The size is asserted because the next lines index into the list.
    ASSERT_EQ(pipe.host.sendFlags.size(), 3u);
    EXPECT_EQ(pipe.host.sendFlags[0], kFXPairingSendFlagNewSession);
    EXPECT_EQ(pipe.host.sendFlags[1], 0u);
    // A single entry means the host asked once: a right PIN must not lead to a second prompt.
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
    // The host set no ACL, so the record must have none at all rather than an empty one.
    EXPECT_FALSE(onDevice->acl().has_value());
    auto onHost = pipe.host.stored(pipe.device.identity->identifier);
    ASSERT_TRUE(onHost);
    EXPECT_EQ(onHost->publicKey, pipe.device.identity->publicKey);
    EXPECT_EQ(onHost->name, "Phone");
    EXPECT_EQ(onHost->model, "Phone12,1");
    // The session's own view of its peer has to match the saved record in every field that the
    // comparison covers.
    EXPECT_EQ(*pipe.host.session->pairedPeer(), *onHost);
    expectStreamsInteroperate(*pipe.host.session, *pipe.device.session);

    // Pair-verify with the stored records.
    PairingPipe verify;
    verify.overSocket = true;
    // Only identities and stores move to the new pipe. Nothing else from the setup session is
    // handed over, so success here rests on what was saved.
    verify.host.identity = pipe.host.identity;
    verify.device.identity = pipe.device.identity;
    verify.host.store = pipe.host.store;
    verify.device.store = pipe.device.store;
    verify.start(kHostVerify, kDeviceVerify, nullptr, nullptr);
    ASSERT_TRUE(verify.bothDone());
    EXPECT_FALSE(verify.host.completions[0].has_value());
    EXPECT_FALSE(verify.device.completions[0].has_value());
    // Pair-verify needs two messages from the host, one fewer than pair-setup.
    EXPECT_EQ(verify.host.sendFlags, (std::vector<std::uint32_t>{kFXPairingSendFlagNewSession, 0}));
    EXPECT_EQ(verify.host.session->pairedPeer()->identifier, pipe.device.identity->identifier);
    EXPECT_EQ(verify.device.session->pairedPeer()->identifier, pipe.host.identity->identifier);
    expectStreamsInteroperate(*verify.host.session, *verify.device.session);
}

}  // namespace
}  // namespace tandrel

namespace tandrel {
namespace {

constexpr const char* kFixedPIN = "314159";

// A plain function, so that it can be passed to start() as a configure callback and also be called
// from within a longer one.
void fixedPIN(FXPairingSession& s) { s.setFixedPIN(kFixedPIN); }

// When both sides hold the same fixed PIN, setup finishes with no prompt on the host and no PIN
// shown on the device. The second case adds an ACL on the host, which must arrive unchanged in the
// device's record.
TEST(PairingSession, FixedPINAndPromptlessUpgrade) {
    struct Case {
        const char* name;
        bool withAcl;
    } cases[] = {{"fixed PIN", false}, {"promptless upgrade with ACL", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PairingPipe pipe;
        pipe.overSocket = true;
        PairingDictionary acl = {{"TandrelAutomationRecord", true}};
        pipe.start(
            kHostSetup, kDeviceSetup,
            [&](FXPairingSession& s) {
                fixedPIN(s);
                if (c.withAcl) s.setAcl(acl);
            },
            [&](FXPairingSession& s) {
                fixedPIN(s);
                s.setAttemptLimiter(freshLimiter());
            });
        ASSERT_TRUE(pipe.bothDone());
        EXPECT_FALSE(pipe.host.completions[0].has_value());
        EXPECT_FALSE(pipe.device.completions[0].has_value());
        EXPECT_TRUE(pipe.host.promptList().empty());
        EXPECT_TRUE(pipe.device.shownPINs.empty());
        auto onDevice = pipe.device.stored(pipe.host.identity->identifier);
        ASSERT_TRUE(onDevice);
        // Checks both directions: an ACL that was set must be there, and one that was not set must
        // not appear.
        EXPECT_EQ(onDevice->acl().has_value(), c.withAcl);
        if (c.withAcl) {
            EXPECT_EQ(*onDevice->acl(), acl);
        }
        expectStreamsInteroperate(*pipe.host.session, *pipe.device.session);
    }
}

// Tells two failures apart on the host: a PIN that differs, and a device that has no fixed PIN to
// compare with. For the device the test asks only that it ends with some error.
TEST(PairingSession, FixedPINMismatchOrMissingFailsBothSides) {
    struct Case {
        const char* name;
        // With no value, setFixedPIN is not called on the device at all.
        std::optional<std::string> devicePIN;
        PairingErrorCode hostError;
    } cases[] = {
        {"different fixed PINs", "271828", PairingErrorCode::authenticationFailed},
        {"device has no fixed PIN", std::nullopt, PairingErrorCode::unavailable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PairingPipe pipe;
        pipe.start(kHostSetup, kDeviceSetup, fixedPIN, [&](FXPairingSession& s) {
            if (c.devicePIN) s.setFixedPIN(*c.devicePIN);
            s.setAttemptLimiter(freshLimiter());
        });
        ASSERT_TRUE(pipe.bothDone());
        ASSERT_TRUE(pipe.host.completions[0].has_value());
        EXPECT_TRUE(isPairingError(*pipe.host.completions[0], c.hostError)) << pipe.host.completions[0]->description();
        EXPECT_TRUE(pipe.device.completions[0].has_value());
        // A failed setup must leave no record on either side, or one side would believe in a
        // pairing that the other does not have.
        EXPECT_TRUE(pipe.host.store.empty());
        EXPECT_TRUE(pipe.device.store.empty());
    }
}

// Runs one fixed-PIN pair-setup and returns the pipe with both stores filled.
std::unique_ptr<PairingPipe> pairedPipe() {
    auto pipe = std::make_unique<PairingPipe>();
    pipe->start(kHostSetup, kDeviceSetup, fixedPIN, [](FXPairingSession& s) {
        fixedPIN(s);
        s.setAttemptLimiter(freshLimiter());
    });
    // EXPECT_ rather than ASSERT_, since ASSERT_ needs a function that returns void. A failed
    // setup is thus recorded, but the caller still gets the pipe and goes on.
    EXPECT_TRUE(pipe->bothDone());
    return pipe;
}

// Each case breaks one thing before pair-verify starts. The host must then be able to tell a peer
// that never proved who it is from one that proved it and then refused, and both from a fault of
// its own.
TEST(PairingSession, PairVerifyFailuresSayWhetherThePeerProvedItself) {
    auto paired = pairedPipe();
    struct Case {
        const char* name;
        // Runs after the identities and stores are copied in and before start(), so the damage
        // stays in this case's pipe and the shared pairing remains intact for the next.
        std::function<void(PairingPipe&)> arrange;
        PairVerifyFailure hostSees;
        PairingErrorCode hostError;
    } cases[] = {
        {"host does not know the device", [](PairingPipe& p) { p.host.store.clear(); },
         PairVerifyFailure::peerDidNotProveIdentity, PairingErrorCode::unknownPeer},
        {"device key in the host's record is wrong",
         [](PairingPipe& p) { p.host.store.begin()->second.publicKey = FXPairingIdentity::generate()->publicKey; },
         PairVerifyFailure::peerDidNotProveIdentity, PairingErrorCode::badSignature},
        {"device does not know the host", [](PairingPipe& p) { p.device.store.clear(); },
         PairVerifyFailure::peerRefusedAfterProvingIdentity, PairingErrorCode::peerRefused},
        {"host key in the device's record is wrong",
         [](PairingPipe& p) { p.device.store.begin()->second.publicKey = FXPairingIdentity::generate()->publicKey; },
         PairVerifyFailure::peerRefusedAfterProvingIdentity, PairingErrorCode::peerRefused},
        {"device has no identity", [](PairingPipe& p) { p.device.identity = nullptr; },
         PairVerifyFailure::peerDidNotProveIdentity, PairingErrorCode::unavailable},
        {"host has no identity", [](PairingPipe& p) { p.host.identity = nullptr; }, PairVerifyFailure::localFailure,
         PairingErrorCode::storageFailure},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PairingPipe verify;
        verify.host.identity = paired->host.identity;
        verify.device.identity = paired->device.identity;
        verify.host.store = paired->host.store;
        verify.device.store = paired->device.store;
        c.arrange(verify);
        verify.start(kHostVerify, kDeviceVerify, nullptr, nullptr);
        ASSERT_TRUE(verify.bothDone());
        ASSERT_TRUE(verify.host.completions[0].has_value());
        EXPECT_TRUE(isPairingError(*verify.host.completions[0], c.hostError)) << verify.host.completions[0]->description();
        EXPECT_EQ(classifyPairVerifyFailure(*verify.host.completions[0]), c.hostSees);
        EXPECT_TRUE(verify.device.completions[0].has_value());
        // A failed verify leaves no usable keys, so neither side may open a stream.
        EXPECT_FALSE(verify.host.session->openStreamWithName("main").ok());
        EXPECT_FALSE(verify.device.session->openStreamWithName("main").ok());
    }
}

// A stream opens only the next message of the other side, whole and unaltered. Each case seals
// with the host and reports whether the bad message was accepted.
TEST(PairingSession, StreamRejectsReplayReorderReflectionAndAlteration) {
    auto pipe = pairedPipe();
    auto host = pipe->host.session->openStreamWithName("main").value();
    auto device = pipe->device.session->openStreamWithName("main").value();
    EXPECT_FALSE(pipe->host.session->openStreamWithName("main").ok()) << "a second stream would reuse nonces";

    struct Case {
        const char* name;
        std::function<bool(FXPairingStream& h, FXPairingStream& d)> opens;  // true when the bad message opened
    } cases[] = {
        {"replayed", [](FXPairingStream& h, FXPairingStream& d) {
             Bytes m = h.encryptData(bytesOf("once")).value();
             // The first delivery must succeed; otherwise the refusal of the second would say
             // nothing about replay.
             EXPECT_TRUE(d.decryptData(m).ok());
             return d.decryptData(m).ok();
         }},
        {"reordered", [](FXPairingStream& h, FXPairingStream& d) {
             // Sealed but never delivered, so the device still waits for the first message when
             // the second arrives.
             h.encryptData(bytesOf("first")).value();
             Bytes second = h.encryptData(bytesOf("second")).value();
             return d.decryptData(second).ok();
         }},
        {"reflected", [](FXPairingStream& h, FXPairingStream&) {
             // The host gets its own message back, which must not pass for one from the device.
             Bytes m = h.encryptData(bytesOf("echo")).value();
             return h.decryptData(m).ok();
         }},
        {"altered", [](FXPairingStream& h, FXPairingStream& d) {
             Bytes m = h.encryptData(bytesOf("payload")).value();
             // Flips a single bit and keeps the length, so only the integrity check can catch it.
             m[2] ^= 0x40;
             return d.decryptData(m).ok();
         }},
        {"truncated", [](FXPairingStream& h, FXPairingStream& d) {
             Bytes m = h.encryptData(bytesOf("payload")).value();
             m.pop_back();
             return d.decryptData(m).ok();
         }},
    };
    for (const Case& c : cases) {
        // Each case gets its own pairing so the counters start in step.
        auto p = pairedPipe();
        auto h = p->host.session->openStreamWithName("main").value();
        auto d = p->device.session->openStreamWithName("main").value();
        EXPECT_FALSE(c.opens(*h, *d)) << c.name;
    }

    // Closing wipes the keys: nothing seals or opens afterwards.
    Bytes m = host->encryptData(bytesOf("last")).value();
    pipe->device.session->closeStream(device);
    EXPECT_TRUE(device->isClosed());
    EXPECT_FALSE(device->decryptData(m).ok());
    EXPECT_FALSE(device->encryptData(bytesOf("x")).ok());
}

// Stops a setup halfway, at the PIN prompt, then feeds both sessions more input. After
// invalidate() neither side may complete, send or hide anything.
TEST(PairingSession, InvalidateStopsEveryHandler) {
    PairingPipe pipe;
    std::atomic<bool> prompted{false};
    pipe.pins = [&](std::uint32_t, std::int32_t) -> std::optional<std::string> {
        prompted = true;
        // No answer, so the setup stays waiting at the prompt.
        return std::nullopt;
    };
    pipe.start(kHostSetup, kDeviceSetup, nullptr, [](FXPairingSession& s) { s.setAttemptLimiter(freshLimiter()); });
    ASSERT_TRUE(test::waitUntil([&] { return prompted.load(); }));
    // Fetched before the sessions are invalidated, so that the right PIN can be tried afterwards.
    std::string pin = test::shownPIN(pipe.device);
    pipe.host.session->invalidate();
    pipe.device.session->invalidate();
    pipe.host.session->tryPIN(pin);
    pipe.host.session->receivedData(Bytes{1, 0, 1, 2});
    pipe.device.session->receivedData(Bytes{1, 0, 1, 1});
    // Passing an empty block through each queue lets the work queued ahead of it run, so a late
    // handler would already show in the counts below.
    pipe.host.queue->sync([] {});
    pipe.device.queue->sync([] {});
    EXPECT_EQ(pipe.host.completionCount(), 0u);
    EXPECT_EQ(pipe.device.completionCount(), 0u);
    EXPECT_EQ(pipe.device.hides, 0);
    // Only the opening message went out; the PIN tried after invalidate() produced no second one.
    EXPECT_EQ(pipe.host.sendFlags.size(), 1u);
}

TEST(PairingSession, PlatformPINDisplayAndSaveFailure) {
    // With the platform showing the PIN, the show handler is not called.
    {
        PairingPipe pipe;
        pipe.start(kHostSetup, kDeviceSetup, nullptr, [](FXPairingSession& s) {
            s.setFlags(kFXPairingSessionFlagDefault | kFXPairingSessionFlagPlatformShowsPIN);
            s.setAttemptLimiter(freshLimiter());
        });
        // The prompt shows that setup got as far as needing a PIN. Without this wait, an empty
        // list of shown PINs would prove nothing.
        ASSERT_TRUE(test::waitUntil([&] { return !pipe.host.promptList().empty(); }));
        EXPECT_TRUE(pipe.device.shownPINs.empty());
    }
    // A record that cannot be saved fails the pairing on both sides.
    PairingPipe pipe;
    pipe.device.failSave = true;
    pipe.start(kHostSetup, kDeviceSetup, fixedPIN, [](FXPairingSession& s) {
        fixedPIN(s);
        s.setAttemptLimiter(freshLimiter());
    });
    ASSERT_TRUE(pipe.bothDone());
    ASSERT_TRUE(pipe.device.completions[0].has_value());
    EXPECT_TRUE(isPairingError(*pipe.device.completions[0], PairingErrorCode::storageFailure));
    // The cause from the store must stay attached to the storageFailure, so that a caller can
    // still learn what went wrong underneath.
    ASSERT_NE(pipe.device.completions[0]->underlying(), nullptr);
    EXPECT_EQ(pipe.device.completions[0]->underlying()->description(), "disk full");
    EXPECT_TRUE(pipe.host.completions[0].has_value());
    // The host must not keep a record of a device that failed to save its own, so the device's
    // failure has to reach it before it stores anything.
    EXPECT_TRUE(pipe.host.store.empty());
}

}  // namespace
}  // namespace tandrel
