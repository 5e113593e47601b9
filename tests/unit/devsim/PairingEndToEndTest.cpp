// A host control channel in the test's namespace pairs with tandrel-devsim in a peer namespace
// over a veth pair: PIN pair-setup, pair-verify on a new connection, sealed requests, wrong
// PINs, consent and cancels. Both sides keep their pairing stores on disk.
#include <fcntl.h>

#include "DevsimFixture.hpp"
#include "HostChannel.hpp"
#include "platform/FileData.hpp"
#include "platform/crypto/Random.hpp"
#include "platform/pairing/Uuid.hpp"
#include "shared/errors/TandrelError.hpp"
#include "platform/Data.hpp"
#include "platform/Handle.hpp"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using sim::HostChannel;

class PairingEndToEndTest : public test::DevsimTest {
protected:
    std::unique_ptr<HostChannel> connect(bool attemptPairVerify) {
        auto channel = std::make_unique<HostChannel>(deviceAddress(), attemptPairVerify, hostStore_, "Test Host");
        EXPECT_TRUE(channel->waitForSetup()) << "ended in " << channel->state();
        return channel;
    }
    // The next outcome in one line ("challenge lastAttemptIncorrect", "success", ...).
    static std::string next(HostChannel& channel) {
        auto outcome = channel.nextOutcome();
        return outcome ? sim::outcomeText(*outcome) : "<none>";
    }
    static std::optional<Error> nextFailure(HostChannel& channel) {
        auto outcome = channel.nextOutcome();
        if (!outcome || !outcome->as<PairingOutcome::failure>()) return std::nullopt;
        return outcome->as<PairingOutcome::failure>()->_0;
    }
    std::string shownPin() { return device_->waitFor("PIN ").value_or("<no PIN shown>"); }
    void pairWithPin() {
        auto channel = connect(false);
        channel->initiatePairing();
        EXPECT_EQ(next(*channel), "challenge");
        EXPECT_FALSE(channel->attempt(shownPin()));
        EXPECT_EQ(next(*channel), "success");
    }

    // Each store holds the other side's identity, complete.
    void expectPairedRecords() {
        auto hostIdentity = hostStore_->selfIdentity();
        auto deviceStore = sim::DirectoryPairingStore::open(root_ / "device").value();
        auto deviceIdentity = deviceStore->selfIdentity();
        ASSERT_TRUE(hostIdentity.ok() && deviceIdentity.ok());

        auto onHost = hostStore_->fetchPeer(FXPairedPeer(deviceIdentifier_));
        ASSERT_TRUE(onHost.ok()) << onHost.error().description();
        EXPECT_EQ(onHost.value()->publicKey, deviceIdentity.value()->publicKey);
        EXPECT_EQ(onHost.value()->altIRK, deviceIdentity.value()->altIRK);
        EXPECT_EQ(onHost.value()->name, "Sim Phone");
        EXPECT_EQ(onHost.value()->model, "SimPhone9,1");

        auto onDevice = deviceStore->fetchPeer(FXPairedPeer(hostIdentity.value()->identifier));
        ASSERT_TRUE(onDevice.ok()) << onDevice.error().description();
        EXPECT_EQ(onDevice.value()->publicKey, hostIdentity.value()->publicKey);
        EXPECT_EQ(onDevice.value()->altIRK, hostIdentity.value()->altIRK);
        EXPECT_EQ(onDevice.value()->name, "Test Host");
        EXPECT_EQ(hostStore_->numPairedPeers().value(), 1);
        EXPECT_EQ(deviceStore->numPairedPeers().value(), 1);
    }
};

// The whole first encounter: handshake, PIN pair-setup, then pair-verify on a new connection
// and the sealed requests a host makes of a paired device.
TEST_F(PairingEndToEndTest, PinPairingThenPairVerifyThenSealedServices) {
    const std::string fifo = (root_ / "pin").string();
    startDevice({"--share-sensitive-info", "--pin-fifo", fifo, "--tunnel-listener-port", "49152"});
    {
        auto channel = connect(false);
        EXPECT_EQ(channel->state(), "unauthenticated");
        channel->initiatePairing();
        EXPECT_EQ(next(*channel), "challenge");
        std::string pin = shownPin();
        ASSERT_EQ(pin.size(), 6u);
        // The same PIN waits in the FIFO.
        UniqueFd f(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        char line[8] = {};
        ASSERT_EQ(::read(f.get(), line, 7), 7);
        EXPECT_EQ(std::string(line, 6), pin);

        EXPECT_FALSE(channel->attempt(pin));
        EXPECT_EQ(next(*channel), "success");
        EXPECT_TRUE(device_->waitFor("OUTCOME #1 success"));
        expectPairedRecords();
    }

    auto verified = connect(true);
    EXPECT_EQ(verified->state(), "authenticated");
    EXPECT_TRUE(device_->waitFor("STATE #2 authenticated"));
    auto info = verified->requestPeerInfo();
    ASSERT_TRUE(info.ok()) << info.error().description();
    EXPECT_EQ(info.value().name, "Sim Phone");
    EXPECT_EQ(info.value().udid, "SIM-" + deviceIdentifier_);

    auto listener = verified->requestTunnelBringup(randomBytes(32), TransportProtocolType::tcp);
    ASSERT_TRUE(listener.ok()) << listener.error().description();
    EXPECT_EQ(listener.value().port, 49152);
    auto reported = device_->waitFor("LISTENER #2 port=49152 key=");
    ASSERT_TRUE(reported);
    EXPECT_EQ(reported->substr(0, 64), hexEncodedString(listener.value().devicePublicKey));
    EXPECT_NE(reported->find("hostKeyBytes=32 protocol=tcp"), std::string::npos);
}

// A wrong PIN asks again on the same channel and the device keeps its PIN; the right one then
// pairs. Past the free attempts the device imposes a back-off, which the host hears of.
TEST_F(PairingEndToEndTest, WrongPinThenRightPinThenBackOff) {
    startDevice();
    auto channel = connect(false);
    channel->initiatePairing();
    EXPECT_EQ(next(*channel), "challenge");
    std::string pin = shownPin();
    std::string wrong = pin;
    wrong[0] = pin[0] == '9' ? '0' : static_cast<char>(pin[0] + 1);
    EXPECT_FALSE(channel->attempt(wrong));
    EXPECT_EQ(next(*channel), "challenge lastAttemptIncorrect");
    EXPECT_FALSE(channel->attempt(pin));
    EXPECT_EQ(next(*channel), "success");
    channel.reset();
    expectPairedRecords();

    // A second host store, so the device pairs anew; wrong PINs until the back-off shows.
    auto other = sim::DirectoryPairingStore::open(root_ / "host2");
    ASSERT_TRUE(other.ok());
    hostStore_ = other.value();
    channel = connect(false);
    channel->initiatePairing();
    EXPECT_EQ(next(*channel), "challenge");
    pin = shownPin();
    wrong = pin;
    wrong[5] = pin[5] == '9' ? '0' : static_cast<char>(pin[5] + 1);
    std::optional<int> throttle;
    for (int attempt = 0; attempt < 5 && !throttle; ++attempt) {
        EXPECT_FALSE(channel->attempt(wrong));
        auto outcome = channel->nextOutcome();
        ASSERT_TRUE(outcome && outcome->as<PairingOutcome::challenge>()) << (outcome ? sim::outcomeText(*outcome) : "<none>");
        EXPECT_TRUE(outcome->as<PairingOutcome::challenge>()->lastAttemptIncorrect);
        throttle = outcome->as<PairingOutcome::challenge>()->throttleSeconds;
    }
    ASSERT_TRUE(throttle) << "no back-off after five wrong PINs";
    EXPECT_GT(*throttle, 0);
    EXPECT_LE(*throttle, 5);
}

// Cancelling a PIN pair-setup: the handler hears ECANCELED once, the channel is unauthenticated
// again and a new pair-setup on it succeeds.
TEST_F(PairingEndToEndTest, CancelWhileWaitingForThePinThenPairAgain) {
    startDevice();
    auto channel = connect(false);
    channel->initiatePairing();
    EXPECT_EQ(next(*channel), "challenge");
    shownPin();
    auto cancelled = channel->cancelPairSetup();
    ASSERT_TRUE(cancelled);
    EXPECT_FALSE(*cancelled) << (*cancelled)->description();
    auto failure = nextFailure(*channel);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), ECANCELED);
    EXPECT_EQ(channel->state(), "unauthenticated");
    EXPECT_TRUE(device_->waitFor("STATE #1 unauthenticated"));

    channel->initiatePairing();
    EXPECT_EQ(next(*channel), "challenge");
    EXPECT_FALSE(channel->attempt(shownPin()));
    EXPECT_EQ(next(*channel), "success");
}

// A cancel with no pair-setup under way sends nothing and says so, before and after pairing.
TEST_F(PairingEndToEndTest, CancelWithNothingToCancel) {
    startDevice();
    auto channel = connect(false);
    for (int round = 0; round < 2; ++round) {
        auto cancelled = channel->cancelPairSetup();
        ASSERT_TRUE(cancelled && *cancelled);
        EXPECT_EQ((*cancelled)->code(), TandrelError::invalidOperation().code());
        if (round == 0) {
            channel->initiatePairing();
            EXPECT_EQ(next(*channel), "challenge");
            EXPECT_FALSE(channel->attempt(shownPin()));
            EXPECT_EQ(next(*channel), "success");
        }
    }
    EXPECT_EQ(channel->state(), "authenticated");
    EXPECT_FALSE(device_->waitFor("STATE #1 unauthenticated", 200ms)) << "the device heard of no cancel";
}

// The host's unpair notice returns both ends of a channel to unauthenticated, over which the
// two can pair again; a device that takes no new pairings ends the channel instead.
TEST_F(PairingEndToEndTest, UnpairNoticeFromTheHost) {
    startDevice();
    pairWithPin();
    {
        auto channel = connect(true);
        ASSERT_EQ(channel->state(), "authenticated");
        channel->onQueue([&] { channel->connection()->notifyPeerOfUnpairing(); });
        EXPECT_EQ(channel->state(), "unauthenticated");
        EXPECT_TRUE(device_->waitFor("STATE #2 unauthenticated"));
        channel->initiatePairing();
        EXPECT_EQ(next(*channel), "challenge");
        EXPECT_FALSE(channel->attempt(shownPin()));
        EXPECT_EQ(next(*channel), "success");
        EXPECT_EQ(channel->state(), "authenticated");
    }
    device_.reset();
    startDevice({"--no-pair-setup"});
    auto channel = connect(true);
    ASSERT_EQ(channel->state(), "authenticated");
    channel->onQueue([&] { channel->connection()->notifyPeerOfUnpairing(); });
    ASSERT_TRUE(channel->waitForInvalidation());
    auto reason = channel->invalidationReason();
    ASSERT_TRUE(reason);
    EXPECT_TRUE(reason->as<ControlChannelConnectionInvalidationReason::peerUnpaired>()) << reason->description();
    EXPECT_TRUE(device_->waitFor("INVALIDATED #1"));
}

// PIN-less pairing by consent mode: the outcomes the host hears and the device's account.
TEST_F(PairingEndToEndTest, PinlessPairingByConsentMode) {
    struct Case {
        const char* mode;
        std::vector<std::string> outcomes;
        std::vector<std::string> deviceLines;
    };
    const Case cases[] = {
        {"none", {"success"}, {"OUTCOME #1 success"}},
        {"accept", {"success"}, {"CONSENT #1 asked host=Test Host", "CONSENT #1 accepted"}},
        {"prompt-then-accept", {"awaitingUserConsent", "success"}, {"CONSENT #1 prompting", "CONSENT #1 accepted"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        std::filesystem::remove_all(root_ / "device");
        std::filesystem::remove_all(root_ / "host");
        hostStore_ = sim::DirectoryPairingStore::open(root_ / "host").value();
        hostStore_->setIdentityDescription("Test Host", "Linux");
        startDevice({"--pinless", "--consent", c.mode});
        auto channel = connect(false);
        channel->initiatePairing();
        for (const auto& expected : c.outcomes) EXPECT_EQ(next(*channel), expected);
        for (const auto& line : c.deviceLines) EXPECT_TRUE(device_->waitFor(line)) << line;
        EXPECT_FALSE(device_->waitFor("PIN ", 200ms)) << "no PIN is shown";
        expectPairedRecords();
        channel.reset();
        device_.reset();
    }
}

// A host's name reaches the simulator's output, but cannot start a line of its own there.
TEST_F(PairingEndToEndTest, HostNameCannotForgeOutputLines) {
    startDevice({"--pinless", "--consent", "accept"});
    HostChannel channel(deviceAddress(), false, hostStore_, "Evil\nPIN 000000\r");
    ASSERT_TRUE(channel.waitForSetup());
    channel.initiatePairing();
    EXPECT_EQ(next(channel), "success");
    EXPECT_TRUE(device_->waitFor("CONSENT #1 asked host=Evil?PIN 000000?"));
    EXPECT_FALSE(device_->waitFor("PIN ", 200ms));
}

// A declining user: the host hears the device's reason, and further PIN-less requests on that
// connection are refused without asking again.
TEST_F(PairingEndToEndTest, DeclinedConsentRefusesTheConnectionsLaterRequests) {
    startDevice({"--pinless", "--consent", "decline"});
    auto channel = connect(false);
    channel->initiatePairing();
    auto declined = nextFailure(*channel);
    ASSERT_TRUE(declined);
    EXPECT_EQ(declined->code(), TandrelError::userRejectedPairing().code());
    EXPECT_TRUE(device_->waitFor("CONSENT #1 declined"));
    EXPECT_EQ(channel->state(), "unauthenticated");

    channel->initiatePairing();
    auto refused = nextFailure(*channel);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code(), TandrelError::deviceRejectedPairing().code());
    EXPECT_FALSE(device_->waitFor("CONSENT #1 asked", 200ms));
    EXPECT_EQ(hostStore_->numPairedPeers().value(), 0);
}

// A managed device demands a challenge: the host receives 1024 bytes with the 1027 error, hands
// them back in its pairing options, and pairs.
TEST_F(PairingEndToEndTest, ChallengeHandedBackThenPaired) {
    startDevice({"--pinless", "--consent", "challenge"});
    auto channel = connect(false);
    channel->initiatePairing();
    auto demanded = nextFailure(*channel);
    ASSERT_TRUE(demanded);
    EXPECT_EQ(demanded->code(), TandrelError::managedConfigurationChallengeRequired().code());
    auto info = demanded->userInfo();
    auto it = info.find(TandrelError::userInfoChallengeKey);
    ASSERT_NE(it, info.end());
    ASSERT_TRUE(it->second.get<Bytes>());
    const Bytes challenge = *it->second.get<Bytes>();
    EXPECT_EQ(challenge.size(), 1024u);

    // Wrong bytes are refused; the device offers each challenge to one request only, so the
    // refused attempt also used it up.
    channel->initiatePairing(PlistValue::Dictionary{{TandrelError::userInfoChallengeKey, Bytes(1024, 0)}});
    EXPECT_TRUE(nextFailure(*channel));
    EXPECT_TRUE(device_->waitFor("CONSENT #1 challenge-wrong"));

    channel->initiatePairing();
    demanded = nextFailure(*channel);
    ASSERT_TRUE(demanded);
    info = demanded->userInfo();
    ASSERT_TRUE(info.count(TandrelError::userInfoChallengeKey));
    const Bytes* returned = info.at(TandrelError::userInfoChallengeKey).get<Bytes>();
    ASSERT_TRUE(returned);
    Bytes fresh = *returned;
    EXPECT_NE(fresh, challenge);
    channel->initiatePairing(PlistValue::Dictionary{{TandrelError::userInfoChallengeKey, fresh}});
    EXPECT_EQ(next(*channel), "success");
    EXPECT_TRUE(device_->waitFor("CONSENT #1 challenge-answered"));
    expectPairedRecords();
}

// Cancelling while the device's user is being asked: the prompt is withdrawn and the channel
// can be used again.
TEST_F(PairingEndToEndTest, CancelWhileTheUserIsAsked) {
    startDevice({"--pinless", "--consent", "prompt"});
    auto channel = connect(false);
    channel->initiatePairing();
    EXPECT_EQ(next(*channel), "awaitingUserConsent");
    auto cancelled = channel->cancelPairSetup();
    ASSERT_TRUE(cancelled);
    EXPECT_FALSE(*cancelled);
    auto failure = nextFailure(*channel);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), ECANCELED);
    EXPECT_TRUE(device_->waitFor("CONSENT #1 cancelled"));
    EXPECT_TRUE(device_->waitFor("STATE #1 unauthenticated"));
    EXPECT_EQ(channel->state(), "unauthenticated");
}

// Only a device that proved its identity may make the host give up a pairing: an impostor with
// the paired device's identifier and public key but another secret key cannot sign, and the
// host ends the channel as an authentication failure, keeping its record.
TEST_F(PairingEndToEndTest, ImpostorCannotMakeTheHostForgetItsPairing) {
    startDevice();
    pairWithPin();
    device_.reset();
    const auto hostIdentifier = hostStore_->selfIdentity().value()->identifier;

    namespace fs = std::filesystem;
    fs::copy(root_ / "device", root_ / "impostor", fs::copy_options::recursive);
    auto impostor = sim::DirectoryPairingStore::open(root_ / "impostor").value();
    auto identity = impostor->selfIdentity();
    ASSERT_TRUE(identity.ok());
    identity.value()->secretKey = FXPairingIdentity::generate()->secretKey;
    ASSERT_TRUE(writeFileAtomically(impostor->identityPath(), sim::encodeIdentityRecord(*identity.value()), 0600).ok());
    startDevice({"--no-pair-setup"}, "impostor");
    {
        HostChannel channel(deviceAddress(), true, hostStore_, "Test Host");
        ASSERT_TRUE(channel.waitForInvalidation());
        auto reason = channel.invalidationReason();
        ASSERT_TRUE(reason);
        EXPECT_TRUE(reason->as<ControlChannelConnectionInvalidationReason::internalError>()) << reason->description();
    }
    EXPECT_TRUE(hostStore_->fetchPeer(FXPairedPeer(deviceIdentifier_)).ok()) << "the pairing survives an impostor";
    EXPECT_FALSE(device_->waitFor("STATE #1 authenticated", 200ms));
    device_.reset();

    // The real device, which no longer knows this host (only another one), proves itself and
    // then refuses it.
    auto deviceStore = sim::DirectoryPairingStore::open(root_ / "device").value();
    ASSERT_TRUE(deviceStore->removePeer(hostIdentifier).ok());
    FXPairedPeer someoneElse(randomUuidText());
    someoneElse.publicKey = randomBytes(32);
    someoneElse.name = "Another Host";
    ASSERT_TRUE(deviceStore->save(someoneElse).ok());
    startDevice({"--no-pair-setup"});
    HostChannel channel(deviceAddress(), true, hostStore_, "Test Host");
    ASSERT_TRUE(channel.waitForInvalidation());
    auto reason = channel.invalidationReason();
    ASSERT_TRUE(reason);
    EXPECT_TRUE(reason->as<ControlChannelConnectionInvalidationReason::pairVerifyFailedUnexpectedly>())
        << reason->description();
}

}  // namespace
}  // namespace tandrel
