// Paired-peer info entries, auth tags, storage hooks, keys and the presence-backed IRK source.
#include <gtest/gtest.h>

#include <deque>
#include <limits>

#include "MemoryPairingStore.hpp"
#include "PairingHarness.hpp"
#include "controlchannel/PairedPeerInfo.hpp"
#include "controlchannel/PairingExtensions.hpp"
#include "controlchannel/PairingKeys.hpp"
#include "controlchannel/PairingSessionStorage.hpp"
#include "platform/crypto/Curve25519.hpp"
#include "platform/log/Logger.hpp"
#include "platform/pairing/PairingMessage.hpp"

namespace tandrel {
namespace {

using namespace std::chrono_literals;

TEST(PairedPeerInfo, TypedEntries) {
    FXPairedPeer peer("6A3D0B0E-4E0B-4C59-9F3A-0D2D9A9C0A01");
    // Writing on a record without info creates a dictionary with that one entry.
    setSilmark(peer, std::numeric_limits<std::uint64_t>::max());
    ASSERT_TRUE(peer.info());
    EXPECT_EQ(peer.info()->size(), 1u);
    // The largest 64-bit value shows that the entry does not pass through a signed or
    // floating-point type, where it would change.
    EXPECT_EQ(silmark(peer), std::numeric_limits<std::uint64_t>::max());

    setUdid(peer, "00008030-0011");
    setSerialNumber(peer, "SER123");
    setRemoteUnlockKey(peer, Bytes{1, 2, 3});
    setInitialPairingTime(peer, PairingDate(100s));
    EXPECT_EQ(udid(peer), "00008030-0011");
    EXPECT_EQ(serialNumber(peer), "SER123");
    EXPECT_EQ(remoteUnlockKey(peer), (Bytes{1, 2, 3}));
    // The time is kept as a plain number of seconds: 100 s is stored as 100.0.
    EXPECT_EQ((*peer.info())[FXPairedPeerInfoKeys::initialPairingTimeInfoKey], 100.0);
    EXPECT_EQ(initialPairingTime(peer), PairingDate(100s));

    // Writing absent removes only that entry.
    setRemoteUnlockKey(peer, std::nullopt);
    EXPECT_FALSE(remoteUnlockKey(peer));
    // Five entries were written (silmark, UDID, serial number, unlock key and time), so four
    // remain.
    EXPECT_EQ(peer.info()->size(), 4u);
    setUdid(peer, std::nullopt);
    EXPECT_FALSE(peer.info()->contains(FXPairedPeerInfoKeys::udidInfoKey));
    EXPECT_EQ(serialNumber(peer), "SER123");

    // A time before the reference point is stored as a negative number instead of being clamped or
    // refused.
    setInitialPairingTime(peer, PairingDate(-86400s));
    EXPECT_LT((*peer.info())[FXPairedPeerInfoKeys::initialPairingTimeInfoKey].get<double>(), 0);

    // Entries of another kind read as absent.
    PairingDictionary info = *peer.info();
    // info is a copy, so the changes take effect only with setInfo below. Each value has the wrong
    // kind for its key: text where a number or bytes belong, a number where text belongs.
    info[FXPairedPeerInfoKeys::silmarkInfoKey] = "12";
    info[FXPairedPeerInfoKeys::udidInfoKey] = 42;
    info[FXPairedPeerInfoKeys::initialPairingTimeInfoKey] = "yesterday";
    info[FXPairedPeerInfoKeys::remoteUnlockInfoKey] = "key";
    peer.setInfo(info);
    EXPECT_FALSE(silmark(peer));
    EXPECT_FALSE(udid(peer));
    EXPECT_FALSE(initialPairingTime(peer));
    EXPECT_FALSE(remoteUnlockKey(peer));
    peer.setInfo(std::nullopt);
    EXPECT_FALSE(serialNumber(peer));
    EXPECT_FALSE(btAddressString(peer));
}

// An identity makes an 8-byte tag from data and an advert type; a peer record holding the same
// altIRK can check it.
TEST(PairedPeerInfo, AuthTags) {
    auto identity = FXPairingIdentity::generate();
    const Bytes data = bytesOf("6A3D0B0E-4E0B-4C59-9F3A-0D2D9A9C0A01");
    auto tag = authTag(*identity, data, kAuthTagTypeDnssdAdvert);
    ASSERT_TRUE(tag.ok());
    EXPECT_EQ(tag.value().size(), 8u);

    FXPairedPeer record(identity->identifier);
    // The record gets the identity's key; verify is given only the record, not the identity.
    record.altIRK = identity->altIRK;
    EXPECT_TRUE(verify(record, tag.value(), data, kAuthTagTypeDnssdAdvert));
    EXPECT_FALSE(verify(record, tag.value(), bytesOf("other"), kAuthTagTypeDnssdAdvert));
    EXPECT_FALSE(verify(record, tag.value(), data, kAuthTagTypeBluetoothAdvert)) << "the type is part of the tag";

    // Bluetooth adverts also match by the address in the record; network adverts never do.
    const Bytes mac = {0xA4, 0x83, 0xE7, 0x11, 0x22, 0x3F};
    // A tag that does not match leaves the address as the only way to succeed.
    const Bytes wrongTag(8, 0);
    PairingDictionary info = {{"btAddr", "a4:83:e7:11:22:3f"}};
    record.setInfo(info);
    EXPECT_FALSE(verify(record, wrongTag, mac, kAuthTagTypeDnssdAdvert));
    // Here the data is the address itself: six bytes that are compared with the text
    // a4:83:e7:11:22:3f in the record. The next call differs in the last byte, 0x40 for 0x3F, and
    // fails.
    EXPECT_TRUE(verify(record, wrongTag, mac, kAuthTagTypeBluetoothAdvert));
    EXPECT_FALSE(verify(record, wrongTag, Bytes{0xA4, 0x83, 0xE7, 0x11, 0x22, 0x40}, kAuthTagTypeBluetoothAdvert));
    // The address match needs no key in the record.
    FXPairedPeer noIRK(identity->identifier);
    noIRK.setInfo(info);
    EXPECT_TRUE(verify(noIRK, wrongTag, mac, kAuthTagTypeBluetoothAdvert));
    noIRK.setInfo(PairingDictionary{{"btAddr", "not an address"}});
    EXPECT_FALSE(verify(noIRK, wrongTag, mac, kAuthTagTypeBluetoothAdvert));

    FXPairingIdentity empty;
    EXPECT_FALSE(authTag(empty, data, kAuthTagTypeDnssdAdvert).ok());
}

using MemoryStore = test::MemoryPairingStore;

// configure attaches a store to a session and reports through a callback when that is done; the
// test first checks where the callback runs and then pairs two sessions over their stores.
TEST(PairingSessionStorage, ProviderBacksTheSession) {
    auto store = std::make_shared<MemoryStore>();
    auto queue = SerialQueue::create("session");
    auto session = FXPairingSession::create(queue, kFXPairingSessionTypeHostPairVerify);
    test::Promise<bool> configured;
    configure(*session, store, [&] { configured.set(queue->isCurrent()); });
    ASSERT_EQ(configured.wait(), true) << "the completion runs on the session's queue";

    // Pair-setup through two provider-backed sessions stores each side in the other's store.
    test::PairingPipe pipe;
    auto hostStore = std::make_shared<MemoryStore>();
    auto deviceStore = std::make_shared<MemoryStore>();
    test::Promise<bool> hostReady, deviceReady;
    pipe.host.identity = hostStore->identity;
    pipe.device.identity = deviceStore->identity;
    pipe.start(
        kFXPairingSessionTypeHostPairSetup, kFXPairingSessionTypeDevicePairSetup,
        [&](FXPairingSession& s) {
            // Both sides ask for the default PIN separately, and the pairing works only if both
            // calls give the same digits.
            s.setFixedPIN(tandrelDefaultPin());
            configure(s, hostStore, [&] { hostReady.set(true); });
        },
        [&](FXPairingSession& s) {
            s.setFixedPIN(tandrelDefaultPin());
            s.setAttemptLimiter(std::make_shared<PairingAttemptLimiter>());
            configure(s, deviceStore, [&] { deviceReady.set(true); });
        },
        false);
    // Sessions run only once their storage is configured.
    ASSERT_TRUE(hostReady.wait().has_value());
    ASSERT_TRUE(deviceReady.wait().has_value());
    pipe.activate();
    ASSERT_TRUE(pipe.bothDone());
    EXPECT_FALSE(pipe.host.completions[0].has_value());
    EXPECT_EQ(hostStore->peers.count(deviceStore->identity->identifier), 1u);
    EXPECT_EQ(deviceStore->peers.count(hostStore->identity->identifier), 1u);
}

// Two device sessions receive the same first message. The one whose store fails with an error
// passes it on as the underlying error; the one set up by configureFailing ends with an error that
// has nothing underneath.
TEST(PairingSessionStorage, FailingIdentityAndFailingStorage) {
    // An identity the provider cannot give ends the session with that error underneath.
    auto store = std::make_shared<MemoryStore>();
    store->identityError = Error("store", 7, "locked");
    auto queue = SerialQueue::create("session");
    auto session = FXPairingSession::create(queue, kFXPairingSessionTypeDevicePairVerify);
    test::Promise<bool> configured;
    configure(*session, store, [&] { configured.set(queue->isCurrent()); });
    // A failing identity does not stop configure from completing; the error comes out later,
    // through the session's completion.
    ASSERT_EQ(configured.wait(), true);
    test::Promise<std::optional<Error>> done;
    session->setCompletionHandler([&](std::optional<Error> e) { done.set(e); });
    session->setSendDataHandler([](std::uint32_t, const Bytes&) {});
    session->activate();
    PairingMessage pv1;
    // State 1 with a fresh X25519 key opens a pair-verify exchange, which makes the device ask for
    // its identity in order to answer.
    pv1.setByte(PairingItem::state, 1).set(PairingItem::publicKey, x25519Generate().publicKey);
    session->receivedData(pv1.encode());
    auto e = done.wait();
    // The outer optional is empty if the wait timed out, the inner one if the session succeeded;
    // an error needs both.
    ASSERT_TRUE(e && *e);
    ASSERT_NE((*e)->underlying(), nullptr);
    EXPECT_EQ((*e)->underlying()->description(), "locked");

    // configureFailing: nothing found, nothing saved, no identity, no error reported.
    auto failing = FXPairingSession::create(queue, kFXPairingSessionTypeDevicePairVerify);
    configureFailing(*failing);
    test::Promise<std::optional<Error>> failed;
    failing->setCompletionHandler([&](std::optional<Error> err) { failed.set(err); });
    failing->setSendDataHandler([](std::uint32_t, const Bytes&) {});
    failing->activate();
    failing->receivedData(pv1.encode());
    auto f = failed.wait();
    ASSERT_TRUE(f && *f);
    EXPECT_EQ((*f)->underlying(), nullptr);
}

TEST(PairingKeys, FreshKeysAndIRKs) {
    auto [pub1, priv1] = generatePairingKeyPair();
    auto [pub2, priv2] = generatePairingKeyPair();
    EXPECT_EQ(pub1.size(), 32u);
    EXPECT_EQ(priv1.size(), 32u);
    EXPECT_NE(pub1, pub2);
    EXPECT_NE(priv1, priv2);
    // The public key can be derived again from the private one, which shows that the two belong
    // together.
    EXPECT_EQ(*ed25519PublicKey(priv1), pub1);

    InProcessIRKGenerator generator;
    Bytes a = generator.generateIRKSync(), b = generator.generateIRKSync();
    EXPECT_EQ(a.size(), 16u);
    EXPECT_NE(a, b);
    bool called = false;
    generator.generateIRK([&](Result<Bytes> irk) { called = irk.ok() && irk.value().size() == 16; });
    EXPECT_TRUE(called) << "completion before returning";

    EXPECT_EQ(TesselDecode(TesselEncoderCreateData(PairingDictionary{{"a", 1}})), (PairingDictionary{{"a", 1}}));
    // A try block instead of EXPECT_THROW, because the domain and code of the error are checked
    // too; FAIL catches the case in which nothing is thrown.
    try {
        TesselDecode(bytesOf("not tessel"));
        FAIL() << "decoded garbage";
    } catch (const Error& e) {
        EXPECT_EQ(e.domain(), "osstatus");
        EXPECT_EQ(e.code(), kTesselStatusCannotDecode);
    }
}

// A presence client that answers when the test says so.
class ScriptedVonder : public VonderClient {
public:
    // Both members may be absent, which stands for an answer with neither identities nor an error.
    struct Answer {
        std::optional<std::vector<std::shared_ptr<FXPairingIdentity>>> identities;
        std::optional<Error> error;
    };
    std::mutex lock;
    std::deque<IdentitiesHandler> pending;
    std::deque<Answer> scripted;  // answered at once when present
    std::atomic<int> fetches{0};
    QueuePtr queue;

    void setDispatchQueue(QueuePtr q) override { queue = std::move(q); }
    // Takes the next scripted answer, or else parks the completion until answer is called. The
    // lock is held throughout, so when no queue is set the completion must not call back into this
    // client.
    void getIdentitiesWithFlags(std::uint64_t, IdentitiesHandler completion) override {
        std::lock_guard<std::mutex> g(lock);
        ++fetches;
        if (!scripted.empty()) {
            Answer a = scripted.front();
            scripted.pop_front();
            deliver(std::move(completion), std::move(a));
            return;
        }
        pending.push_back(std::move(completion));
    }
    // Waits for a fetch to arrive, since the code under test may issue it on another thread, and
    // returns false if none does.
    bool answer(Answer a) {
        if (!test::waitUntil([&] {
                std::lock_guard<std::mutex> g(lock);
                return !pending.empty();
            })) {
            return false;
        }
        std::lock_guard<std::mutex> g(lock);
        deliver(std::move(pending.front()), std::move(a));
        pending.pop_front();
        return true;
    }

private:
    void deliver(IdentitiesHandler c, Answer a) {
        auto run = [c = std::move(c), a = std::move(a)] { c(a.identities, a.error); };
        // With a queue the completion runs there later; without one it runs before deliver
        // returns.
        if (queue) {
            queue->async(run);
        } else {
            run();
        }
    }
};

std::shared_ptr<FXPairingIdentity> presenceIdentity(Bytes irk) {
    auto id = std::make_shared<FXPairingIdentity>();
    id->deviceIRKData = std::move(irk);
    return id;
}

// Each string in the table is played as a script against one request for the key. In FNS the first
// fetch fails, the notification starts the second, and that succeeds: two fetches. In FNF the
// second failure ends the request with code 3, and in ENE the empty list becomes code 1.
TEST(VonderIRKGenerator, RetriesOnceAfterTheIdentitiesChangedNotification) {
    const Bytes irk(16, 0x2A);
    // Steps: S answer with the identity, F answer with an error, E answer with an empty list,
    // N post the identities-changed notification.
    struct Case {
        const char* steps;
        int fetches;
        std::optional<std::int64_t> errorCode;  // absent: success
        // False where the script ends between a failure and the notification.
        bool completes = true;
    } cases[] = {
        {"S", 1, std::nullopt},
        {"FNS", 2, std::nullopt},
        {"FNF", 2, 3},
        {"NFS", 2, std::nullopt},  // seen before the failure: the failure refetches at once
        {"ENE", 2, 1},             // an empty answer is a failure
        {"FNNS", 2, std::nullopt}, // a second notification starts nothing
        {"F", 1, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steps);
        // New for each case, so that a log line of an earlier case cannot satisfy a wait in this
        // one.
        LogCapture logs;
        SystemNotificationCenter center;
        auto client = std::make_shared<ScriptedVonder>();
        auto target = SerialQueue::create("target");
        test::Promise<Result<Bytes>> result;
        std::atomic<bool> onTarget{false};
        {
            // The generator is destroyed while its fetch is still open; the request must finish
            // without it.
            VonderIRKGenerator generator(target, client, center);
            generator.generateIRK([&](Result<Bytes> r) {
                onTarget = target->isCurrent();
                result.set(std::move(r));
            });
        }
        // The first fetch must be out before the script starts, or the notification in NFS could
        // come before the request it concerns.
        ASSERT_TRUE(test::waitUntil([&] { return client->fetches == 1; }));
        for (const char* step = c.steps; *step; ++step) {
            switch (*step) {
            // answer waits for an open fetch, so in FNS this step also shows that the notification
            // started one.
            case 'S': ASSERT_TRUE(client->answer({std::vector{presenceIdentity(irk)}, std::nullopt})); break;
            case 'F': ASSERT_TRUE(client->answer({std::nullopt, Error("vonder", 3, "not ready")})); break;
            case 'E': ASSERT_TRUE(client->answer({std::vector<std::shared_ptr<FXPairingIdentity>>{}, std::nullopt})); break;
            case 'N':
                center.post(VonderIRKGenerator::kIdentitiesChangedNotification);
                ASSERT_TRUE(test::waitUntil([&] { return logs.contains("Kernix notification"); }));
                break;
            }
        }
        // The case that must stay open is watched for 150 ms; the others get up to 10 s.
        auto r = result.wait(c.completes ? std::chrono::seconds(10) : std::chrono::milliseconds(150));
        EXPECT_EQ(client->fetches.load(), c.fetches);
        if (!c.completes) {
            EXPECT_FALSE(r.has_value()) << "stays open until the notification";
            continue;
        }
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(onTarget.load());
        if (c.errorCode) {
            ASSERT_FALSE(r->ok());
            EXPECT_EQ(r->error().code(), *c.errorCode);
            EXPECT_TRUE(logs.contains("Second attempt to fetch IRK from Vonder failed. Propagating error to client:"));
        } else {
            ASSERT_TRUE(r->ok());
            EXPECT_EQ(r->value(), irk);
        }
    }
}

// A value with its own encode and decode; the key names must agree in both, and decode fills the
// fields in their order of declaration.
struct Sample {
    std::string name;
    std::int32_t count = 0;
    void encode(Encoder& e) const {
        e.encode("name", name);
        e.encode("count", count);
    }
    static Sample decode(const Decoder& d) { return {d.decode<std::string>("name"), d.decode<std::int32_t>("count")}; }
};

TEST(PairingExtensions, ValuesSealedOnOneSideOpenOnTheOther) {
    test::PairingPipe pipe;
    auto fixed = [](FXPairingSession& s) {
        s.setFixedPIN("135790");
        s.setAttemptLimiter(std::make_shared<PairingAttemptLimiter>());
    };
    pipe.start(kFXPairingSessionTypeHostPairSetup, kFXPairingSessionTypeDevicePairSetup, fixed, fixed);
    ASSERT_TRUE(pipe.bothDone());
    auto host = openStream(*pipe.host.session, "main");
    auto device = openStream(*pipe.device.session, "main");
    StreamEncryptedMessage sealed = encode(*host, Sample{"hello", 7});
    Sample back = decode<Sample>(*device, sealed);
    EXPECT_EQ(back.name, "hello");
    EXPECT_EQ(back.count, 7);
    EXPECT_THROW(decode<Sample>(*host, encode(*host, Sample{"echo", 1})), Error) << "a reflected value does not open";
    // A name can be opened once in a session: main is already in use on the host.
    EXPECT_THROW(openStream(*pipe.host.session, "main"), Error);
}

TEST(PairingExtensions, IdentityQueryAndSealedValues) {
    ScriptedVonder client;
    // The answers are taken in this order by the three calls below: neither value nor error gives
    // code 1 in the identity domain, an error is thrown, and a list with one identity is returned.
    client.scripted.push_back({std::nullopt, std::nullopt});
    client.scripted.push_back({std::nullopt, Error("vonder", 9, "down")});
    client.scripted.push_back({std::vector{presenceIdentity(Bytes(16, 1))}, std::nullopt});
    try {
        getIdentities(client, kVonderIdentityTypeSelf);
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.domain(), kIdentityErrorDomain);
        EXPECT_EQ(e.code(), 1);
    }
    EXPECT_THROW(getIdentities(client, kVonderIdentityTypeSelf), Error);
    EXPECT_EQ(getIdentities(client, kVonderIdentityTypeSelf).size(), 1u);

    const std::string pin = tandrelDefaultPin();
    EXPECT_EQ(pin.size(), 6u);
    EXPECT_EQ(pin.find_first_not_of("0123456789"), std::string::npos);
}

}  // namespace
}  // namespace tandrel
