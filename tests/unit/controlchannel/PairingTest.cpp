/*
 * Drives a host and a device connection against each other in one process, each on its own serial
 * queue and with its own in-memory pairing store. Channel builds and starts both ends,
 * ScriptedUser plays the person at the device, and Outcomes collects what the pairing handlers
 * report, so the test thread can wait for the n-th event. Connections are touched on their queues
 * through sync blocks, while the test thread polls states and outcomes, since the two ends finish
 * at different moments. Stores can outlive a Channel, which is how a pairing made on one channel
 * is verified on the next. One test runs a lone host on a recording transport to check how
 * requests depend on the peer's version.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "ChannelTestSupport.hpp"
#include "MemoryPairingStore.hpp"
#include "controlchannel/ControlChannelConnection.hpp"
#include "controlchannel/PairedPeerInfo.hpp"
#include "platform/log/Logger.hpp"
#include "shared/errors/TandrelError.hpp"

// Host and device connections pairing for real over a socket pair: pair-setup with a PIN or
// with consent, pair-verify, sealed services, cancel and unpair.

using namespace tandrel;
using namespace tandrel::test;

namespace {

using Connection = ControlChannelConnection;
using State = ControlChannelConnectionState;
using Options = ControlChannelConnectionOptions;
using Consent = PairingConsentCollectionOutcome;
using Version = ControlChannelConnectionWireProtocolVersion;

std::shared_ptr<DeviceProperties> deviceProperties() {
    // The path starts from this source file's own directory, so the working directory of the test
    // run does not matter as long as __FILE__ still leads to the source tree.
    auto path = std::filesystem::path(__FILE__).parent_path() / "../../data/simulated-device.json";
    auto p = DeviceProperties::fromJSONFile(path.string());
    EXPECT_TRUE(p);
    return p.value();
}

std::shared_ptr<DeviceProperties> hostProperties() {
    // Tests depend on these values: "Test Host" must appear beside the PIN, and "HOST-UDID-1" must
    // end up in the record the device stores for the host.
    return DeviceProperties::fromValues({{"UserAssignedDeviceName", Value("Test Host")},
                                         {"ProductType", Value("Desktop1,1")},
                                         {"UniqueDeviceID", Value("HOST-UDID-1")},
                                         {"SerialNumber", Value("HOSTSERIAL")}});
}

// Outcomes a pairing handler heard, in order.
class Outcomes {
public:
    PairingOutcomeHandler handler() {
        // The handler holds the shared state rather than `this`, so a connection may keep and call
        // it after the Outcomes object is gone, for example when a test returns early.
        return [s = state_](const PairingOutcome& o) {
            std::lock_guard<std::mutex> g(s->lock);
            s->outcomes.push_back(o);
        };
    }
    // Returns a copy made under the lock, so callers can index and iterate while handlers go on
    // appending on other threads.
    std::vector<PairingOutcome> all() const {
        std::lock_guard<std::mutex> g(state_->lock);
        return state_->outcomes;
    }
    std::size_t size() const { return all().size(); }
    // Waits for the n-th outcome (1-based) and returns it.
    PairingOutcome wait(std::size_t n) const {
        EXPECT_TRUE(waitUntil([&] { return size() >= n; })) << "waiting for outcome " << n;
        auto o = all();
        // After a timeout the test has already been marked failed; a made-up failure outcome is
        // returned so that the caller has a value to inspect and o[n - 1] is not read past the
        // end. With n = 2 the list needs two entries and o[1] is returned.
        if (o.size() < n) return PairingOutcome::failure{Error("test", 0, "no outcome")};
        return o[n - 1];
    }

private:
    struct State {
        std::mutex lock;
        std::vector<PairingOutcome> outcomes;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The device's user: remembers PINs, answers consent from a script.
class ScriptedUser : public UserInteractionProvider {
public:
    std::optional<Error> show(const std::string& pin, const std::optional<std::string>& sendingHost,
                              const std::shared_ptr<Connection>&) override {
        std::lock_guard<std::mutex> g(lock);
        pins.push_back(pin);
        hosts.push_back(sendingHost.value_or("<none>"));
        return showError;
    }
    void hidePin(const std::shared_ptr<Connection>&) override {
        std::lock_guard<std::mutex> g(lock);
        ++hides;
    }
    // Replays consentScript in order, on the calling thread and before returning. The completion
    // is also kept, so that a test can deliver one more answer later, after a cancel.
    void collectConsentForPinlessPairing(const std::optional<std::string>&, const std::optional<PlistValue::Dictionary>&,
                                         const std::optional<Bytes>& hostChallenge,
                                         std::function<void(Consent)> completion) override {
        std::vector<Consent> answers;
        {
            // The lock covers only the copying. The completions run after it is released, because
            // one that called back into this object, say to cancel the collection, would block on
            // a mutex that is not recursive.
            std::lock_guard<std::mutex> g(lock);
            challenges.push_back(hostChallenge);
            answers = consentScript;
            pendingCompletion = completion;
        }
        for (const auto& a : answers) completion(a);
    }
    void cancelConsentCollection() override {
        std::lock_guard<std::mutex> g(lock);
        ++cancels;
    }
    bool shouldUseOSProvidedPinUI() const override { return false; }

    // Gives an empty string when no PIN has been shown, so callers first wait for pinCount() to
    // rise.
    std::string lastPin() {
        std::lock_guard<std::mutex> g(lock);
        return pins.empty() ? std::string() : pins.back();
    }
    std::size_t pinCount() {
        std::lock_guard<std::mutex> g(lock);
        return pins.size();
    }

    // Guards the fields below. Tests lock it themselves to read or set those fields, and must not
    // call lastPin() or pinCount() while holding it, because both take the same lock.
    std::mutex lock;
    std::vector<std::string> pins;
    std::vector<std::string> hosts;
    std::optional<Error> showError;
    std::vector<Consent> consentScript;
    std::vector<std::optional<Bytes>> challenges;
    std::function<void(Consent)> pendingCompletion;
    int hides = 0;
    int cancels = 0;
};

// The flags are positional. With its default argument this differs from pinlessDevice() only in
// the second flag, which is what turns the PIN prompt into consent collection in these tests.
// Passing false clears the first flag, as the pair-verify tests do.
Options::Device pinDevice(bool allowsPairSetup = true) { return Options::Device(allowsPairSetup, false, true, false, true); }
Options::Device pinlessDevice() { return Options::Device(true, true, true, false, true); }

// Stands in for the device's listener: it notes the key it was given and answers with fixed data.
// seenKey has no lock, so the test reads it after the host's completion has run, which comes after
// this call.
class FakeListenerCreator : public TunnelListenerCreator {
public:
    void startListener(bool, const Bytes& key, const std::optional<TransportProtocolType>&,
                       const std::optional<std::vector<PeerConnectionInfo>>&, const std::shared_ptr<Connection>&,
                       QueuePtr queue, std::function<void(Result<ListenerStartedResponse>)> onComplete) override {
        seenKey = key;
        std::optional<std::uint16_t> udpPort;
        std::optional<Bytes> psk;
        ListenerStartedResponse answer(4242, udpPort, psk, Bytes(32, 7));
        // The answer is posted to the queue instead of being given inside startListener, so the
        // caller gets control back before its completion runs. Both captures are copies because
        // the locals are gone by then.
        queue->async([onComplete, answer] { onComplete(answer); });
    }
    Bytes seenKey;
};

// One host and one device connected by a socket pair, each with its own store and queue.
struct Channel {
    // The queues are declared first and therefore destroyed last, after the connections that were
    // created on them.
    QueuePtr hostQueue = SerialQueue::create("test.host");
    QueuePtr deviceQueue = SerialQueue::create("test.device");
    std::shared_ptr<MemoryPairingStore> hostStore;
    std::shared_ptr<MemoryPairingStore> deviceStore;
    std::shared_ptr<ScriptedUser> user = std::make_shared<ScriptedUser>();
    Outcomes serverOutcomes;
    std::shared_ptr<Connection> host;
    std::shared_ptr<Connection> device;
    // Set by the handlers the constructor installs. Those handlers capture `this`, so a Channel
    // has to stay at the address where it was built.
    Promise<bool> hostSetUp, deviceSetUp;
    Promise<bool> hostInvalidated, deviceInvalidated;

    // Builds both ends, installs the handlers and then starts them, so no event can be missed
    // between start and registration. When it returns the handshake may still be running; tests
    // wait on hostSetUp or hostInvalidated next.
    Channel(std::shared_ptr<MemoryPairingStore> hs, std::shared_ptr<MemoryPairingStore> ds, bool attemptPairVerify,
            Options::Device deviceOptions, std::function<void(Connection&)> configureDevice = nullptr)
        : hostStore(std::move(hs)), deviceStore(std::move(ds)) {
        // The host takes the local end and the device the remote one. The remote descriptor is
        // made non-blocking here because the pair gives it up when it is moved into the device's
        // transport below.
        SocketPair pair;
        ::fcntl(pair.remote.get(), F_SETFL, ::fcntl(pair.remote.get(), F_GETFL) | O_NONBLOCK);
        host = Connection::create(passThroughTransport(std::move(pair.local)), hostQueue,
                                  Options(Options::Host{attemptPairVerify}), 3, hostStore);
        device = Connection::create(passThroughTransport(std::move(pair.remote)), deviceQueue, Options(deviceOptions), 3,
                                    deviceStore);
        host->setDeviceProperties(hostProperties());
        device->setDeviceProperties(deviceProperties());
        device->setUserInteractionProvider(user);
        device->setServerPairSetupOutcomeHandler(serverOutcomes.handler());
        host->setConnectionSetupCompleteHandler([this] { hostSetUp.set(true); });
        device->setConnectionSetupCompleteHandler([this] { deviceSetUp.set(true); });
        host->setInvalidationHandler([this] { hostInvalidated.set(true); });
        device->setInvalidationHandler([this] { deviceInvalidated.set(true); });
        // Runs on the device's queue after the default setup and before either end starts, so
        // whatever it installs is in place for the first message.
        if (configureDevice) deviceQueue->sync([&] { configureDevice(*device); });
        deviceQueue->sync([&] { device->start(); });
        hostQueue->sync([&] { host->start(); });
    }
    ~Channel() {
        // Each end is shut down on its own queue, and sync waits for that before the members are
        // destroyed. Some tests arrive here with the host already invalidated, so a second
        // invalidation is part of normal use.
        hostQueue->sync([&] { host->invalidate(ControlChannelConnectionInvalidationReason::serviceShutdown{}); });
        deviceQueue->sync([&] { device->invalidate(ControlChannelConnectionInvalidationReason::serviceShutdown{}); });
        // A provider lets go of the consent completion once it is done with it.
        std::lock_guard<std::mutex> g(user->lock);
        user->pendingCompletion = nullptr;
    }

    // Reads the state on the connection's own queue. Blocks that already run on that queue call
    // host->state() directly instead.
    State hostState() { return hostQueue->syncResult([&] { return host->state(); }); }
    State deviceState() { return deviceQueue->syncResult([&] { return device->state(); }); }
    // Polls until the state has the tag's type. Only the type counts and the tag's contents are
    // ignored: a state tag built with empty Bytes() matches that state whatever bytes it holds.
    bool hostIs(auto tag) {
        return waitUntil([&] { return hostState().is<decltype(tag)>(); });
    }
    bool deviceIs(auto tag) {
        return waitUntil([&] { return deviceState().is<decltype(tag)>(); });
    }
    void enterPin(const std::string& pin) {
        // attempt() throws when no pair-setup is under way, so callers wait for a challenge
        // outcome before they enter a PIN.
        hostQueue->sync([&] { host->attempt(pin); });
    }
    std::optional<ControlChannelConnectionInvalidationReason> hostInvalidation() {
        return hostQueue->syncResult([&] { return host->invalidationReason(); });
    }
};

template <class Case>
const Case* as(const PairingOutcome& o) {
    return o.as<Case>();
}

// Runs a PIN pair-setup on an unauthenticated channel to success on both sides; `begun` runs
// once the host has sent its first message.
void pairWithPin(Channel& c, const std::function<void()>& begun = nullptr) {
    // A failed ASSERT in this helper leaves only the helper. The calling test carries on, and its
    // own checks then report against a channel that may not be paired.
    ASSERT_TRUE(c.hostSetUp.wait());
    // A fresh collector for each call, so the numbering restarts: outcome 1 is the PIN challenge
    // and outcome 2 the success, however often the channel has paired before.
    Outcomes outcomes;
    c.hostQueue->sync([&] { c.host->initiatePairing(std::nullopt, outcomes.handler()); });
    if (begun) {
        ASSERT_TRUE(c.hostIs(State::setUpManualPairingInProgress{}));
        begun();
    }
    auto challenge = outcomes.wait(1);
    ASSERT_TRUE(as<PairingOutcome::challenge>(challenge));
    // The flag is set only when a challenge repeats after a wrong PIN, so the first one must not
    // carry it.
    EXPECT_FALSE(as<PairingOutcome::challenge>(challenge)->lastAttemptIncorrect);
    ASSERT_TRUE(waitUntil([&] { return c.user->pinCount() > 0; }));
    c.enterPin(c.user->lastPin());
    ASSERT_TRUE(as<PairingOutcome::success>(outcomes.wait(2)));
    ASSERT_TRUE(as<PairingOutcome::success>(c.serverOutcomes.wait(1)));
    // The success outcomes do not prove that both state machines have settled, so each end's state
    // is polled separately.
    ASSERT_TRUE(c.hostIs(State::authenticated{}));
    ASSERT_TRUE(c.deviceIs(State::authenticated{}));
}

std::shared_ptr<MemoryPairingStore> store() { return std::make_shared<MemoryPairingStore>(); }

}  // namespace

TEST(ChannelPairing, PinPairSetupThenPairVerifyAndSealedServices) {
    // The stores are created outside the inner scope so that they outlive the first channel. They
    // are all that the second channel shares with it.
    auto hostStore = store(), deviceStore = store();
    {
        Channel c(hostStore, deviceStore, false, pinDevice());
        pairWithPin(c);
        {
            std::lock_guard<std::mutex> g(c.user->lock);
            EXPECT_EQ(c.user->hosts, std::vector<std::string>{"Test Host"}) << "the PIN is shown with the host's name";
            // At least one hide is required, not an exact count, so repeated hide calls do not
            // fail the test.
            EXPECT_GE(c.user->hides, 1);
        }
        // The stream and the resolved identity belong to the connection and are read on its queue.
        // An ASSERT inside this block leaves only the block, not the test.
        c.hostQueue->sync([&] {
            EXPECT_TRUE(c.host->encryptionStream());
            ASSERT_TRUE(c.host->resolvedIdentity());
            EXPECT_EQ(c.host->resolvedIdentity()->identifier, deviceStore->identity->identifier);
        });
    }
    // Both stores hold complete records of each other, with the identifiers pair-setup carried.
    auto deviceRecord = hostStore->peer(deviceStore->identity->identifier);
    auto hostRecord = deviceStore->peer(hostStore->identity->identifier);
    ASSERT_TRUE(deviceRecord);
    ASSERT_TRUE(hostRecord);
    // Comparing keys crosswise proves that each side stored the other's public key and not its
    // own.
    EXPECT_EQ(deviceRecord->publicKey, deviceStore->identity->publicKey);
    EXPECT_EQ(hostRecord->publicKey, hostStore->identity->publicKey);
    EXPECT_EQ(udid(*deviceRecord), "00008301-000A1C2E3F40802E");
    EXPECT_EQ(serialNumber(*deviceRecord), "SIM0000001");
    EXPECT_EQ(udid(*hostRecord), "HOST-UDID-1");

    // A new channel verifies the stored pairing and then talks sealed. This device sends no
    // description in the handshake, so the host asks for it over the sealed channel.
    auto creator = std::make_shared<FakeListenerCreator>();
    // The third argument makes the host try pair-verify as the channel comes up. initiatePairing
    // is not called on this channel, so it can only become authenticated through the records in
    // the two stores.
    Channel c(hostStore, deviceStore, true, pinDevice(false), [&](Connection& d) { d.setTunnelListenerCreator(creator); });
    ASSERT_TRUE(c.hostSetUp.wait());
    ASSERT_TRUE(c.deviceSetUp.wait());
    EXPECT_TRUE(c.hostIs(State::authenticated{}));
    EXPECT_TRUE(c.deviceIs(State::authenticated{}));
    c.hostQueue->sync([&] {
        ASSERT_TRUE(c.host->peerDeviceInfo());
        // The name comes from the device's property file, so it can only have reached the host
        // over the channel.
        EXPECT_EQ(c.host->peerDeviceInfo()->name, "Simulated Wrist");
    });

    Promise<Result<Connection::TunnelBringupResult>> listener;
    c.hostQueue->sync([&] {
        c.host->requestTunnelBringup(Bytes(32, 1), std::nullopt, std::nullopt,
                                     [&](Result<Connection::TunnelBringupResult> r) { listener.set(std::move(r)); });
    });
    // The device answered through its creator, but a socket transport cannot name the device's
    // host, so the host completes with the transport's error instead of the listener data.
    auto bringup = *listener.wait();
    ASSERT_FALSE(bringup);
    EXPECT_EQ(bringup.error().description(),
              "Internal logic error: Unimplemented: Tandrel.SecureSocketDataTransport does not support outgoing tunnel "
              "connections");
    // The host's request carried 32 bytes of value 1. Finding them here shows that the request
    // reached the device's creator, even though the host's own completion ends in an error.
    EXPECT_EQ(creator->seenKey, Bytes(32, 1));

    // The platform's key store refuses remote-unlock keys; the record stays as it was.
    Promise<Result<Bytes>> unlockKey;
    c.hostQueue->sync([&] { c.host->requestCreateRemoteUnlockKey([&](Result<Bytes> r) { unlockKey.set(std::move(r)); }); });
    auto key = *unlockKey.wait();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().domain(), kTandrelErrorDomain);
    EXPECT_EQ(key.error().code(), 1026);
    EXPECT_FALSE(remoteUnlockKey(*deviceStore->peer(hostStore->identity->identifier)));

    // The call takes no completion, so the only thing to check is that both ends stay
    // authenticated.
    c.hostQueue->sync([&] { c.host->wakeDevice(); });
    EXPECT_TRUE(c.hostIs(State::authenticated{}));
    EXPECT_TRUE(c.deviceIs(State::authenticated{}));
}

TEST(ChannelPairing, WrongPinIsChallengedAgain) {
    Channel c(store(), store(), false, pinDevice());
    ASSERT_TRUE(c.hostSetUp.wait());
    Outcomes outcomes;
    c.hostQueue->sync([&] { c.host->initiatePairing(std::nullopt, outcomes.handler()); });
    ASSERT_TRUE(as<PairingOutcome::challenge>(outcomes.wait(1)));
    ASSERT_TRUE(waitUntil([&] { return c.user->pinCount() > 0; }));
    // Read once, before the wrong attempt. The same value is accepted afterwards, which shows that
    // a wrong guess does not make the device change its PIN.
    std::string pin = c.user->lastPin();
    // Picks a value sure to differ from the real PIN: if that is "111111" then "222222" is
    // entered, and for any other PIN "111111" is.
    c.enterPin(pin == "111111" ? "222222" : "111111");
    auto again = outcomes.wait(2);
    ASSERT_TRUE(as<PairingOutcome::challenge>(again));
    EXPECT_TRUE(as<PairingOutcome::challenge>(again)->lastAttemptIncorrect);
    // The state is read once without polling, because a repeated challenge must leave the host in
    // the pair-setup state it was already in.
    EXPECT_TRUE(c.hostState().is<State::setUpManualPairingInProgress>());
    c.enterPin(pin);
    // Third in the list: the first challenge, the repeated challenge, then success.
    EXPECT_TRUE(as<PairingOutcome::success>(outcomes.wait(3)));
    EXPECT_TRUE(c.deviceIs(State::authenticated{}));
}

TEST(ChannelPairing, WrongStateOperationsOnTheHost) {
    Channel c(store(), store(), false, pinDevice());
    pairWithPin(c);
    c.hostQueue->sync([&] {
        Outcomes outcomes;
        c.host->initiatePairing(std::nullopt, outcomes.handler());
        // The block still occupies the host's serial queue, so an outcome posted there for later
        // could not have arrived yet. A count of one without waiting proves the refusal was given
        // inside the call.
        ASSERT_EQ(outcomes.size(), 1u) << "reported before returning";
        // The list is kept in a local because f points into it.
        auto all = outcomes.all();
        auto f = as<PairingOutcome::failure>(all[0]);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->_0.code(), 3);
        EXPECT_EQ(f->_0.description(), "Unsupported operation: Only unauthenticated connections can initiate pairing");
        // Unlike initiatePairing and cancelPairSetup, which report misuse through their callbacks,
        // attempt() has no callback and throws.
        try {
            c.host->attempt("123456");
            ADD_FAILURE() << "a PIN outside pair-setup must throw";
        } catch (const Error& e) {
            EXPECT_EQ(e.description(), "Unsupported operation: Connection is not currently setting up new pairing");
        }
        std::optional<Error> cancelled;
        c.host->cancelPairSetup([&](std::optional<Error> e) { cancelled = e; });
        // An empty value here could mean that the completion was not called or that it was called
        // without an error; the assertion rules out both.
        ASSERT_TRUE(cancelled);
        EXPECT_EQ(cancelled->domain(), kTandrelErrorDomain);
        EXPECT_EQ(cancelled->code(), 1005);
        EXPECT_EQ(fullText(*cancelled),
                  "The device is not currently in a state to perform the requested operation. (The device is not "
                  "currently being paired.)");
        // None of the three refused calls may disturb the established session.
        EXPECT_TRUE(c.host->state().is<State::authenticated>());
    });
}

TEST(ChannelPairing, CancelWhileWaitingForThePin) {
    Channel c(store(), store(), false, pinDevice());
    ASSERT_TRUE(c.hostSetUp.wait());
    Outcomes outcomes;
    c.hostQueue->sync([&] { c.host->initiatePairing(std::nullopt, outcomes.handler()); });
    ASSERT_TRUE(as<PairingOutcome::challenge>(outcomes.wait(1)));
    Promise<std::optional<Error>> cancelled;
    c.hostQueue->sync([&] { c.host->cancelPairSetup([&](std::optional<Error> e) { cancelled.set(e); }); });
    // The promise carries an optional error, and an empty one means the cancel succeeded.
    EXPECT_FALSE(*cancelled.wait());
    // The pairing handler is told separately from the cancel's completion: it hears a POSIX
    // ECANCELED failure as its second and last outcome.
    auto second = outcomes.wait(2);
    auto failure = as<PairingOutcome::failure>(second);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->_0.domain(), kPosixErrorDomain);
    EXPECT_EQ(failure->_0.code(), ECANCELED);
    EXPECT_TRUE(c.hostIs(State::unauthenticated{}));
    EXPECT_TRUE(c.deviceIs(State::unauthenticated{}));
    // Counted after both ends are back to unauthenticated, so that a second failure caused by the
    // device's side of the cancel has had its chance to show up.
    EXPECT_EQ(outcomes.size(), 2u) << "exactly one failure after the challenge";

    // The channel pairs on after the cancel.
    pairWithPin(c);
}

TEST(ChannelPairing, ConsentOutcomes) {
    // One scripted run. `script` is what the device's user answers, `hostHears` the outcomes the
    // host must see in exactly that order, and `failureCode` is empty when the pairing is to
    // succeed.
    struct Case {
        const char* name;
        std::vector<Consent> script;
        std::vector<std::string> hostHears;  // outcome kinds in order
        std::optional<std::int64_t> failureCode;
    };
    // In the first row the prompt gives the host "awaitingUserConsent" and the consent gives
    // "success". In the second no prompt is announced, so "success" comes alone. The last two end
    // in failures that are told apart by their codes.
    const Case cases[] = {
        {"prompt then consent", {Consent::promptingUserForConsent{}, Consent::userConsented{}},
         {"awaitingUserConsent", "success"}, std::nullopt},
        {"no consent needed", {Consent::consentNotRequired{}}, {"success"}, std::nullopt},
        {"declined", {Consent::rejected{TandrelError::userRejectedPairing()}}, {"failure"}, 1019},
        {"challenge", {Consent::challengeRequired{}}, {"failure"}, 1027},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Channel c(store(), store(), false, pinlessDevice());
        {
            std::lock_guard<std::mutex> g(c.user->lock);
            // Has to be set before the host initiates pairing, because ScriptedUser replays the
            // script as soon as consent is asked for.
            c.user->consentScript = k.script;
        }
        ASSERT_TRUE(c.hostSetUp.wait());
        Outcomes outcomes;
        c.hostQueue->sync([&] { c.host->initiatePairing(std::nullopt, outcomes.handler()); });
        auto last = outcomes.wait(k.hostHears.size());
        auto all = outcomes.all();
        // Must be an ASSERT, since the loop indexes hostHears with the same i. Comparing the whole
        // list also catches an extra outcome that has already arrived.
        ASSERT_EQ(all.size(), k.hostHears.size());
        for (std::size_t i = 0; i < all.size(); ++i) {
            const auto& o = all[i];
            // "challenge" is what remains when nothing else matches, so an unexpected PIN
            // challenge shows up as a mismatch in the comparison below.
            std::string kind = as<PairingOutcome::success>(o)               ? "success"
                               : as<PairingOutcome::awaitingUserConsent>(o) ? "awaitingUserConsent"
                               : as<PairingOutcome::failure>(o)             ? "failure"
                                                                            : "challenge";
            EXPECT_EQ(kind, k.hostHears[i]);
        }
        EXPECT_EQ(c.user->pinCount(), 0u) << "PIN-less pairing shows no PIN";
        if (!k.failureCode) {
            EXPECT_TRUE(c.deviceIs(State::authenticated{}));
            continue;
        }
        auto failure = as<PairingOutcome::failure>(last);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->_0.domain(), kTandrelErrorDomain);
        EXPECT_EQ(failure->_0.code(), *k.failureCode);
        EXPECT_TRUE(c.hostIs(State::unauthenticated{}));
        EXPECT_TRUE(c.deviceIs(State::unauthenticated{}));

        // The host asks again on the same channel.
        {
            std::lock_guard<std::mutex> g(c.user->lock);
            // The user would now consent. After the earlier decline this script must not be
            // reached; after the challenge it leads to success.
            c.user->consentScript = {Consent::userConsented{}};
        }
        Outcomes second;
        c.hostQueue->sync([&] { c.host->initiatePairing(std::nullopt, second.handler()); });
        auto next = second.wait(1);
        // The two failures differ in what they allow next: 1019 closes this channel to further
        // requests and the repeat fails with 1003, while 1027 lets the repeat through.
        if (*k.failureCode == 1019) {
            // A declined user is not asked again over this channel.
            auto f = as<PairingOutcome::failure>(next);
            ASSERT_TRUE(f);
            EXPECT_EQ(f->_0.code(), 1003);
            EXPECT_EQ(f->_0.description(), "The device rejected the request to pair.");
            std::lock_guard<std::mutex> g(c.user->lock);
            // ScriptedUser records one entry per consent collection, so a size of one proves that
            // the second request was refused without asking the user.
            EXPECT_EQ(c.user->challenges.size(), 1u);
        } else {
            // The challenge handed to the host is offered to the next consent collection, once.
            auto info = failure->_0.userInfo();
            // `info` is held in a local so that this iterator stays valid for the checks that
            // follow.
            auto bytes = info.find(TandrelError::userInfoChallengeKey);
            ASSERT_NE(bytes, info.end());
            ASSERT_TRUE(bytes->second.get<Bytes>());
            EXPECT_EQ(bytes->second.get<Bytes>()->size(), 1024u);
            EXPECT_TRUE(as<PairingOutcome::success>(next));
            std::lock_guard<std::mutex> g(c.user->lock);
            ASSERT_EQ(c.user->challenges.size(), 2u);
            // The first collection had no challenge to offer. The second must receive the very
            // bytes that the failure carried to the host.
            EXPECT_FALSE(c.user->challenges[0]);
            ASSERT_TRUE(c.user->challenges[1]);
            EXPECT_EQ(*c.user->challenges[1], *bytes->second.get<Bytes>());
        }
    }
}

TEST(ChannelPairing, CancelDuringConsentCollection) {
    Channel c(store(), store(), false, pinlessDevice());
    ASSERT_TRUE(c.hostSetUp.wait());
    {
        std::lock_guard<std::mutex> g(c.user->lock);
        // The script stops at the prompt, with no final answer, which leaves the device waiting
        // for consent when the cancel arrives.
        c.user->consentScript = {Consent::promptingUserForConsent{}};
    }
    Outcomes outcomes;
    c.hostQueue->sync([&] { c.host->initiatePairing(std::nullopt, outcomes.handler()); });
    ASSERT_TRUE(as<PairingOutcome::awaitingUserConsent>(outcomes.wait(1)));
    // Only the state's type is compared, so the empty Bytes() is a placeholder.
    EXPECT_TRUE(c.deviceIs(State::deviceRequestUserPairingConsentInProgress{Bytes()}));
    Promise<std::optional<Error>> cancelled;
    c.hostQueue->sync([&] { c.host->cancelPairSetup([&](std::optional<Error> e) { cancelled.set(e); }); });
    EXPECT_FALSE(*cancelled.wait());
    EXPECT_TRUE(c.deviceIs(State::unauthenticated{}));
    std::function<void(Consent)> late;
    {
        std::lock_guard<std::mutex> g(c.user->lock);
        EXPECT_EQ(c.user->cancels, 1);
        // Copied out so that it can be called after the lock is released, as the completion in
        // ScriptedUser is.
        late = c.user->pendingCompletion;
    }
    // The user's answer after the cancel changes nothing.
    LogCapture capture;
    // Delivered on the device's queue through sync, so the log line and the state can be checked
    // right afterwards without waiting.
    c.deviceQueue->sync([&] { late(Consent::rejected{TandrelError::userRejectedPairing()}); });
    EXPECT_TRUE(capture.contains("User responded to pairing prompt but we are no longer in correct state"));
    EXPECT_TRUE(c.deviceState().is<State::unauthenticated>());
}

TEST(ChannelPairing, PinDisplayFailureTellsTheHost) {
    Channel c(store(), store(), false, pinDevice());
    {
        std::lock_guard<std::mutex> g(c.user->lock);
        // Set before pairing begins. show() still records the PIN and then returns this error to
        // the device.
        c.user->showError = TandrelError::unknown("no screen");
    }
    ASSERT_TRUE(c.hostSetUp.wait());
    Outcomes outcomes;
    c.hostQueue->sync([&] { c.host->initiatePairing(std::nullopt, outcomes.handler()); });
    // The host may first hear its own PIN prompt; the device's rejection ends the attempt.
    ASSERT_TRUE(waitUntil([&] {
        // The wait looks at the last outcome instead of a count, so a lone failure and a challenge
        // followed by a failure both pass.
        auto all = outcomes.all();
        return !all.empty() && as<PairingOutcome::failure>(all.back());
    }));
    auto all = outcomes.all();
    auto failure = as<PairingOutcome::failure>(all.back());
    // The text set on the device's side must reach the host unchanged, which shows that the device
    // sends its error across.
    EXPECT_EQ(failure->_0.description(), "no screen");
    EXPECT_TRUE(c.hostIs(State::unauthenticated{}));
    EXPECT_TRUE(c.deviceIs(State::unauthenticated{}));
}

TEST(ChannelPairing, UnpairNoticeLeavesAChannelThatCanPairAgain) {
    auto hostStore = store(), deviceStore = store();
    Channel c(hostStore, deviceStore, false, pinDevice());
    pairWithPin(c);
    c.hostQueue->sync([&] {
        // The host drops its stream and identity before the call returns, so the checks run in the
        // same block. The device learns of it from the message, so its state is polled below.
        c.host->notifyPeerOfUnpairing();
        EXPECT_TRUE(c.host->state().is<State::unauthenticated>());
        EXPECT_FALSE(c.host->encryptionStream());
        EXPECT_FALSE(c.host->resolvedIdentity());
    });
    EXPECT_TRUE(c.deviceIs(State::unauthenticated{}));
    c.deviceQueue->sync([&] { EXPECT_FALSE(c.device->encryptionStream()); });
    // Pairing works again over the same connection, so the notice must have returned both ends to
    // unsealed traffic.
    pairWithPin(c);
}

TEST(ChannelPairing, UnpairNoticeWithoutPairSetupEndsTheChannel) {
    Channel c(store(), store(), false, pinDevice());
    c.hostQueue->sync([&] {});
    ASSERT_TRUE(c.hostSetUp.wait());
    c.hostQueue->sync([&] { c.host->notifyPeerOfUnpairing(); });
    // No waiting is needed: the reason must already be set when the notice call returns. In the
    // test before this one the channel had been paired by pair-setup and stayed open; here it had
    // not, and the same call ends it.
    auto reason = c.hostInvalidation();
    ASSERT_TRUE(reason);
    EXPECT_TRUE(reason->as<ControlChannelConnectionInvalidationReason::peerUnpaired>());
}

// A device that knows some host gets as far as answering the failure message the host's
// pair-verify ended with; the host expects that answer and keeps the channel.
TEST(ChannelPairing, PairVerifyWithNoStoredPairingFallsBackToPairSetup) {
    // Both passes must end the same way, although the device gets further into the exchange when
    // its store is not empty.
    for (bool deviceKnowsAnotherHost : {false, true}) {
        SCOPED_TRACE(deviceKnowsAnotherHost ? "the device knows another host" : "the device knows no host");
        auto deviceStore = store();
        // Filled in before the Channel exists, because its constructor starts both ends and
        // pair-verify may look at the store at once.
        if (deviceKnowsAnotherHost) deviceStore->peers.emplace("someone-else", FXPairedPeer("someone-else"));
        Channel c(store(), deviceStore, true, pinDevice());
        // Setup completes even though pair-verify failed: the failure leaves an open,
        // unauthenticated channel on which a PIN pairing can start.
        ASSERT_TRUE(c.hostSetUp.wait());
        EXPECT_TRUE(c.hostIs(State::unauthenticated{}));
        EXPECT_TRUE(c.deviceIs(State::unauthenticated{}));
        pairWithPin(c);
    }
}

namespace {

// A store that runs `beforeNextFetch` once, on the looking-up thread, before a lookup.
class HookedStore : public MemoryPairingStore {
public:
    // The test sets this before either connection starts and later checks that it is empty again,
    // which tells it that the hook has run.
    std::function<void()> beforeNextFetch;
    Result<std::shared_ptr<FXPairedPeer>> fetchPeer(const FXPairedPeer& matching) override {
        // The hook is taken out before it is called, so it runs once even if it were to cause
        // another lookup itself.
        if (auto hook = std::exchange(beforeNextFetch, nullptr)) hook();
        return MemoryPairingStore::fetchPeer(matching);
    }
};

}  // namespace

// The device answers the failure the host's pair-verify ended with only once the host's
// pair-setup has begun: that answer is not the pair-setup's, which goes on to its PIN.
TEST(ChannelPairing, ALateAnswerToAFailedPairVerifyDoesNotReachThePairSetupAfterIt) {
    auto hostStore = std::make_shared<HookedStore>();
    // Each store holds a stranger, so neither side knows the other although neither store is
    // empty.
    hostStore->peers.emplace("another-device", FXPairedPeer("another-device"));
    auto deviceStore = store();
    deviceStore->peers.emplace("someone-else", FXPairedPeer("someone-else"));
    // Shared, because the block waiting on the device's queue, the cleanup below and the test body
    // all use the promise and may finish in a different order.
    auto held = std::make_shared<Promise<bool>>();
    Channel c(hostStore, deviceStore, true, pinDevice(), [&](Connection& device) {
        // The host looks the device up after the device has spoken: from then on the device
        // reads nothing until it is let go.
        hostStore->beforeNextFetch = [queue = device.queue(), held] {
            // The block takes its turn on the device's serial queue and holds it there, so
            // messages arriving meanwhile stay unread. The two-minute limit lets the queue go on
            // even if nobody releases it.
            queue->async([held] { held->wait(std::chrono::minutes(2)); });
        };
    });
    // A scope guard: a shared_ptr built with a deleter calls it even for a null pointer. It is
    // declared after `c` and so runs first, releasing the device's queue before Channel's
    // destructor waits on that queue. Otherwise a failed assertion would stall there until the
    // time limit.
    std::shared_ptr<void> letGo(nullptr, [held](void*) { held->set(true); });
    // The device is released only once the host is in its pair-setup state, so its answer to the
    // old failure arrives while the host expects pair-setup messages. pairWithPin then requires a
    // challenge, not a failure, as the first outcome.
    pairWithPin(c, [&] {
        c.hostQueue->sync([&] { EXPECT_FALSE(hostStore->beforeNextFetch) << "the host never looked the device up"; });
        held->set(true);
    });
}

TEST(ChannelPairing, PairVerifyRefusalDependsOnWhetherTheDeviceProvedItself) {
    auto hostStore = store(), deviceStore = store();
    {
        // The scope ends this channel before the stores are used again below.
        Channel c(hostStore, deviceStore, false, pinDevice());
        pairWithPin(c);
    }
    const std::string deviceId = deviceStore->identity->identifier;

    // An impostor that claims the paired device's identifier but holds other keys cannot sign:
    // the host ends the channel as an authentication failure and keeps its pairing.
    auto impostor = store();
    impostor->identity = FXPairingIdentity::generate();
    // The new key pair is given the paired device's identifier, and the peers are copied too, so
    // the keys are the only thing wrong with this device.
    impostor->identity->identifier = deviceId;
    impostor->peers = deviceStore->peers;
    {
        Channel c(hostStore, impostor, true, pinDevice(false));
        ASSERT_TRUE(c.hostInvalidated.wait());
        auto reason = c.hostInvalidation();
        ASSERT_TRUE(reason);
        // Contrast with the end of this test: a device that cannot prove its identity gives
        // internalError, while one that proves itself and then refuses gives
        // pairVerifyFailedUnexpectedly.
        EXPECT_TRUE(reason->as<ControlChannelConnectionInvalidationReason::internalError>()) << reason->description();
    }
    EXPECT_TRUE(hostStore->peer(deviceId)) << "the host's pairing survives an impostor";

    // The real device that no longer knows this host proves itself and refuses it.
    {
        std::lock_guard<std::mutex> g(deviceStore->lock);
        deviceStore->peers.clear();
        // A stranger is added so that the store is not empty, because a device that knows no host
        // at all ends the exchange earlier.
        deviceStore->peers.emplace("someone-else", FXPairedPeer("someone-else"));
    }
    Channel c(hostStore, deviceStore, true, pinDevice(false));
    ASSERT_TRUE(c.hostInvalidated.wait());
    auto reason = c.hostInvalidation();
    ASSERT_TRUE(reason);
    EXPECT_TRUE(reason->as<ControlChannelConnectionInvalidationReason::pairVerifyFailedUnexpectedly>())
        << reason->description();
}

TEST(ChannelPairing, FailedDevicePairSetupLetsTheHostTryAgain) {
    auto deviceStore = store();
    // Makes the device fail when it saves the new record, so the PIN is right and the pairing
    // still fails.
    deviceStore->saveError = Error("store", 5, "disk full");
    Channel c(store(), deviceStore, false, pinDevice());
    ASSERT_TRUE(c.hostSetUp.wait());
    Outcomes outcomes;
    c.hostQueue->sync([&] { c.host->initiatePairing(std::nullopt, outcomes.handler()); });
    ASSERT_TRUE(as<PairingOutcome::challenge>(outcomes.wait(1)));
    ASSERT_TRUE(waitUntil([&] { return c.user->pinCount() > 0; }));
    c.enterPin(c.user->lastPin());
    // Second outcome after the challenge: the host must not report success when the device could
    // not keep the pairing.
    EXPECT_TRUE(as<PairingOutcome::failure>(outcomes.wait(2)));
    EXPECT_TRUE(as<PairingOutcome::failure>(c.serverOutcomes.wait(1))) << "the device's owner hears of it";
    EXPECT_TRUE(c.hostIs(State::unauthenticated{}));
    EXPECT_TRUE(c.deviceIs(State::unauthenticated{}));

    {
        std::lock_guard<std::mutex> g(deviceStore->lock);
        // Reset under the store's lock, because the device's connection is still running and uses
        // the same store.
        deviceStore->saveError.reset();
    }
    // A new collector, so that the counting starts again at one for the second attempt.
    Outcomes again;
    c.hostQueue->sync([&] { c.host->initiatePairing(std::nullopt, again.handler()); });
    ASSERT_TRUE(as<PairingOutcome::challenge>(again.wait(1)));
    // The first attempt's PIN is still in the list, so the wait is for a second one; lastPin()
    // then returns the PIN of this attempt.
    ASSERT_TRUE(waitUntil([&] { return c.user->pinCount() > 1; }));
    c.enterPin(c.user->lastPin());
    EXPECT_TRUE(as<PairingOutcome::success>(again.wait(2)));
    EXPECT_TRUE(c.deviceIs(State::authenticated{}));
}

namespace {

// A key store with predictable keys: the first of the pair goes to the host and the second stays
// with the device. unlock() accepts exactly that pair and throws otherwise, and the text of its
// error is what the host gets to see.
class WorkingKeyStore : public SealbinProvider {
public:
    Keypair newKeypair() override { return {Bytes(32, 0xAA), Bytes(32, 0xBB)}; }
    void unlock(const Bytes& hostKey, const Bytes& deviceKey) override {
        if (hostKey != Bytes(32, 0xAA) || deviceKey != Bytes(32, 0xBB)) throw Error("keystore", 1, "wrong key");
        ++unlocks;
    }
    // Atomic because the device's side increments it while the test thread reads it.
    std::atomic<int> unlocks{0};
};

// Turns the callback into a blocking call for the test thread. If no answer comes in time it
// returns a made-up error, so callers can treat the result like any other failure.
Result<Bytes> createUnlockKey(Channel& c) {
    Promise<Result<Bytes>> p;
    c.hostQueue->sync([&] { c.host->requestCreateRemoteUnlockKey([&](Result<Bytes> r) { p.set(std::move(r)); }); });
    auto r = p.wait();
    return r ? std::move(*r) : Result<Bytes>(Error("test", 0, "no answer"));
}

// Returns nothing when the unlock succeeded. There are two layers of optional: an empty outer one
// means no answer came and becomes an error, while an empty inner one is the success itself.
std::optional<Error> remoteUnlock(Channel& c, Bytes key) {
    Promise<std::optional<Error>> p;
    c.hostQueue->sync([&] { c.host->requestRemoteUnlock(key, [&](std::optional<Error> e) { p.set(std::move(e)); }); });
    auto r = p.wait();
    return r ? *r : std::optional<Error>(Error("test", 0, "no answer"));
}

}  // namespace

TEST(ChannelPairing, RemoteUnlockKeys) {
    auto hostStore = store(), deviceStore = store();
    auto keyStore = std::make_shared<WorkingKeyStore>();
    // The provider is installed before the device starts, replacing the platform's key store,
    // which refuses such keys in the first test.
    Channel c(hostStore, deviceStore, false, pinDevice(), [&](Connection& d) { d.setCustomSealbinProvider(keyStore); });
    pairWithPin(c);
    const std::string hostId = hostStore->identity->identifier;

    // Saving fails: the device answers with the store's error and forgets the key it made.
    {
        std::lock_guard<std::mutex> g(deviceStore->lock);
        deviceStore->saveError = Error("store", 5, "disk full");
    }
    auto failed = createUnlockKey(c);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().description(), "disk full");
    // The copy in memory must lose the key as well as the store. If it stayed, the next request
    // would be refused because the record already had one.
    c.deviceQueue->sync([&] { EXPECT_FALSE(remoteUnlockKey(*c.device->resolvedIdentity())); });
    {
        std::lock_guard<std::mutex> g(deviceStore->lock);
        deviceStore->saveError.reset();
    }

    auto key = createUnlockKey(c);
    ASSERT_TRUE(key) << key.error().description();
    // The host receives the 0xAA half, and the device's record for this host holds the 0xBB half.
    EXPECT_EQ(key.value(), Bytes(32, 0xAA));
    EXPECT_EQ(remoteUnlockKey(*deviceStore->peer(hostId)), Bytes(32, 0xBB)) << "the device keeps only its own key";

    auto second = createUnlockKey(c);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().description(),
              "Invalid message from peer: Pairing record already has a remote unlock key.");

    // The host sends its 0xAA key and the device supplies the stored 0xBB, so unlock() accepts the
    // pair and counts one.
    EXPECT_FALSE(remoteUnlock(c, key.value()));
    EXPECT_EQ(keyStore->unlocks.load(), 1);
    // 32 bytes of value 1 are well formed but do not match, so unlock() throws and its text comes
    // back to the host.
    auto wrong = remoteUnlock(c, Bytes(32, 1));
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->description(), "wrong key");
    EXPECT_TRUE(c.hostIs(State::authenticated{})) << "service failures leave the channel alone";
}

TEST(ChannelServices, RemoteUnlockNeedsAPeerOfVersion13) {
    const std::string refusal = "The device does not support remote unlock.";
    // No version at all, one below the limit, and the limit itself. A peer whose version is
    // unknown is treated like one that is too old.
    for (std::optional<std::int64_t> version : {std::optional<std::int64_t>(), std::optional<std::int64_t>(12),
                                                std::optional<std::int64_t>(13)}) {
        SCOPED_TRACE(version ? std::to_string(*version) : "none");
        // No peer is attached and the connection is not started; the version is set by hand, so
        // only the check made before sending decides the result.
        auto transport = std::make_shared<RecordingTransport>();
        auto queue = SerialQueue::create("test.gate");
        auto host = Connection::create(transport, queue, Options(Options::Host{false}), 3, nullptr);
        // Shared with the completions, since those of the version 13 case may run after the block
        // below has ended.
        auto heard = std::make_shared<std::vector<std::string>>();
        queue->sync([&] {
            if (version) host->setPeerWireProtocolVersion(Version::make(*version));
            host->requestCreateRemoteUnlockKey(
                [heard](Result<Bytes> r) { heard->push_back(r ? "key" : r.error().description()); });
            host->requestRemoteUnlock(Bytes(4, 1),
                                      [heard](std::optional<Error> e) { heard->push_back(e ? e->description() : "ok"); });
            if (!version || *version < 13) {
                EXPECT_EQ(*heard, std::vector<std::string>(2, refusal)) << "completed before returning";
                // A refused request must not leave an entry behind waiting for a reply that will
                // not come.
                EXPECT_EQ(host->pendingReplyCount(), 0u);
            } else {
                // Sent for real: on this unsealed test channel the request then fails as not allowed.
                for (const auto& h : *heard) EXPECT_NE(h, refusal);
            }
        });
        queue->sync([&] { host->invalidate(ControlChannelConnectionInvalidationReason::serviceShutdown{}); });
        // An empty sync waits for what is already queued, so completions posted by the
        // invalidation have run before they are counted.
        queue->sync([] {});
        // Two requests and two answers in every case, whether they were refused at once or failed
        // later.
        EXPECT_EQ(heard->size(), 2u);
    }
}

TEST(ChannelPairing, CancelBeforeTheDeviceHeardOfThePairing) {
    // The cancel comes before the host's first pairing message has left: the device never
    // hears of the pair-setup, which ends on the host at once and can be begun again.
    auto hostStore = store();
    Channel c(hostStore, store(), false, pinDevice());
    ASSERT_TRUE(c.hostSetUp.wait());
    // The store answers on the host's queue, so the items run in a known order: the store's
    // answer, then the end of the session's configuration, then its first message.
    hostStore->answerQueue = c.hostQueue;
    // Both passes use the same channel, so the second also shows that the first cancel left the
    // host able to begin again.
    for (bool configured : {false, true}) {
        SCOPED_TRACE(configured ? "session configured, first message not sent" : "session being configured");
        Outcomes outcomes;
        Promise<std::optional<Error>> cancelled;
        // Runs on the host's queue. It first checks that the cancel really hits the intended
        // stage, since otherwise the test could pass without covering it.
        auto cancel = [&] {
            EXPECT_TRUE(configured ? c.host->state().is<State::setUpManualPairingInProgress>()
                                   : c.host->state().is<State::preparingPairingSession>());
            c.host->cancelPairSetup([&](std::optional<Error> e) { cancelled.set(e); });
        };
        c.hostQueue->sync([&] {
            c.host->initiatePairing(std::nullopt, outcomes.handler());
            // Cancels inside the block that began the pairing. The store's answer is queued behind
            // this block, so the session is still being prepared.
            if (!configured) return cancel();
            // Two hops place the cancel exactly. Queued in turn are the store's answer, this outer
            // block, the end of the configuration (added by the answer), the cancel (added by the
            // outer block) and the first message (added by the configuration's end). The cancel
            // therefore runs with the session configured and nothing sent.
            c.hostQueue->async([&] { c.hostQueue->async(cancel); });
        });
        auto answer = cancelled.wait();
        ASSERT_TRUE(answer);
        EXPECT_FALSE(*answer) << (*answer)->description();
        const auto outcome = outcomes.wait(1);
        auto failure = as<PairingOutcome::failure>(outcome);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->_0.domain(), kPosixErrorDomain);
        EXPECT_EQ(failure->_0.code(), ECANCELED);
        EXPECT_TRUE(c.hostIs(State::unauthenticated{}));
        // Lets whatever the cancel queued run first, so that a second failure outcome would be
        // seen by the count below.
        c.hostQueue->sync([] {});
        EXPECT_EQ(outcomes.size(), 1u);
        // The user object lives as long as the channel, so zero holds for both passes together.
        EXPECT_EQ(c.user->pinCount(), 0u) << "the device never began a pair-setup";
        EXPECT_TRUE(c.deviceIs(State::unauthenticated{}));
    }
    // A full pairing over the same channel shows that neither cancelled attempt left anything
    // behind on either side that blocks a new one.
    pairWithPin(c);
}
