/*
 * Drives the public TD facades against fake device endpoints and checks what a client sees through
 * them. Handlers registered on a fake answer the commands a facade sends, and the answers come
 * back through callbacks on queues, so the tests block on a Promise or an Inbox before they
 * assert. Two helpers cross the boundary: one wraps a library device in its facade, the other
 * reaches the library object behind an assertion. The last tests need no endpoint and check how
 * certificates and values pass between the library's types and the public ones.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <cstring>

#include "AssertingEndpoint.hpp"
#include "FakeDaemon.hpp"
#include "clientapi/Facades.hpp"

namespace tandrel {
namespace {

using test::AssertingEndpoint;
using test::Inbox;
using test::makeDeviceInfo;
using test::Promise;

// Reaches through the facade to the library object, whose identifier and tunnel info the tests
// compare with what the fake daemon recorded. The result is a bare reference, so the tests use it
// while they still hold the facade.
TunnelUsageAssertion& internal(const TDTunnelUsageAssertion& assertion) {
    return *fromOpaque<TunnelUsageAssertion>(assertion.underlyingObject());
}

// Creation can fail, and the error is thrown rather than returned, so a test with bad device info
// stops during set-up and never runs its checks on a missing device.
TDConnectableDevice makeFacadeDevice(const DeviceInfo& info) {
    auto device = ConnectableDevice::create(info);
    if (!device.ok()) throw device.error();
    return TDConnectableDevice(toOpaque(device.value()));
}

TEST(TDConnectableDevice, DescriptionAndAbsentResultsStayAbsent) {
    test::FakeDeviceEndpoint endpoint;
    auto info = makeDeviceInfo(endpoint.endpoint(), 1);
    auto device = makeFacadeDevice(info);
    EXPECT_EQ(device.description(),
              "name:Simulated Device, udid:00008030-SIMULATED, model:SimModel1,1, wireProtocolVersion:(null)");
    EXPECT_FALSE(device.wireProtocolVersion());
    EXPECT_FALSE(device.deviceKVS());
    EXPECT_FALSE(device.trustedBCYDeviceInfo());

    // The first facade was built before this change. The altered record is used only for a second
    // device, so the two can be compared with and without a version and a store.
    info.wireProtocolVersion = ControlChannelConnectionWireProtocolVersion::make(19);
    DeviceKeyValueStore store;
    store.set(PlistValue("Kitchen"), "Name", std::nullopt, false);
    info.deviceKVSData = store.serializedData(false);
    auto versioned = makeFacadeDevice(info);
    EXPECT_EQ(versioned.wireProtocolVersion(), 19);
    EXPECT_NE(versioned.description().find("wireProtocolVersion:19"), std::string::npos);
    auto kvs = versioned.deviceKVS();
    ASSERT_TRUE(kvs);
    EXPECT_EQ(kvs->getValue(std::nullopt, "Name"), TDValue("Kitchen"));
    // Both sides are pointers, so this checks identity and not equal content: the public store has
    // to wrap the very object that the device holds.
    EXPECT_EQ(fromOpaque<const DeviceKeyValueStore>(kvs->underlyingObject()),
              fromOpaque<ConnectableDevice>(versioned.underlyingObject())->deviceKVS());
}

TEST(TDConnectableDevice, StateDictionaryCarriesPublicDeviceInfo) {
    test::FakeDeviceEndpoint endpoint;
    auto info = makeDeviceInfo(endpoint.endpoint(), 1);
    const BCYDeviceInfo untrusted("untrusted", Uuid::random());
    // Only the untrusted identity is filled in, so the dictionary has to carry that one and leave
    // the trusted one absent instead of copying one into the other.
    info.untrustedBCYDeviceInfo = untrusted;
    auto device = makeFacadeDevice(info);
    Promise<TDConnectableDeviceStateDictionary> first;
    // The test makes no change to the device after registering, so the wait below relies on a
    // dictionary being delivered without one.
    device.registerForStateChanges(TDQueue("facade-state"),
                                   [&](TDConnectableDeviceStateDictionary d) { first.set(d); });
    auto d = first.wait();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->connectionState, device.connectionFlags());
    ASSERT_TRUE(d->untrustedBCYDeviceInfo);
    EXPECT_EQ(d->untrustedBCYDeviceInfo->name(), "untrusted");
    EXPECT_EQ(d->untrustedBCYDeviceInfo->uuid(), publicUUID(untrusted.uuid()));
    EXPECT_FALSE(d->trustedBCYDeviceInfo);
}

using Context = WispMessageDispatcher::Context;

TEST(TDConnectableDevice, WakeupTokenComesWrappedOrAsTheError) {
    test::FakeDeviceEndpoint endpoint;
    DeviceWakeupToken token;
    token.targetUDID = "00008030-SIMULATED";
    token.targetMACAddress = Bytes{0x02, 0, 0x5e, 0x10, 0, 1};
    // 70000 does not fit in 16 bits. Cut to that width it would come back as 4464 (70000 - 65536),
    // so the comparison below catches a narrowed index.
    token.networkInterfaceIndex = 70000;
    // Atomic because the handler may run on another thread than the one that runs the test.
    std::atomic<int> asked{0};
    endpoint.on<CreateWakeupTokenCommand, CreateWakeupTokenResult>(
        [&](CreateWakeupTokenCommand, const Context&, WispMessageDispatcher::Completion<CreateWakeupTokenResult> done) {
            // The post-increment compares the old count: request one sees 0 and gets the token,
            // later requests see 1 or more and get the error. The two calls of the request lambda
            // below depend on this order.
            if (asked++ == 0) return done(CreateWakeupTokenResult{{}, token});
            done(TandrelError::invalidOperation());
        });
    auto device = makeFacadeDevice(makeDeviceInfo(endpoint.endpoint(), 1));
    using Answer = std::pair<std::optional<TDDeviceWakeupToken>, std::optional<TDError>>;
    // Turns the callback into a blocking call. The outer optional is empty if no answer came,
    // which keeps that case apart from an answer whose token or error is empty. The Promise is
    // local, so one call cannot pick up the answer to another.
    auto request = [&] {
        Promise<Answer> answer;
        device.requestWakeupToken(TDQueue("facade-token"),
                                  [&](std::optional<TDDeviceWakeupToken> t, std::optional<TDError> e) { answer.set({t, e}); });
        return answer.wait();
    };
    auto first = request();
    ASSERT_TRUE(first && first->first) << (first && first->second ? first->second->description() : "");
    EXPECT_FALSE(first->second);
    EXPECT_EQ(first->first->targetMACAddress(), token.targetMACAddress);
    EXPECT_EQ(first->first->networkInterfaceIndex(), 70000);

    // The serialised token comes back as a token; bytes that are no token give the error.
    auto data = first->first->data();
    ASSERT_TRUE(data);
    std::optional<TDError> error;
    auto restored = TDDeviceWakeupToken::createFromData(*data, error);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->targetUDID(), token.targetUDID);
    EXPECT_FALSE(TDDeviceWakeupToken::createFromData(TDBytes{'n', 'o'}, error));
    EXPECT_TRUE(error);

    auto second = request();
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->first);
    ASSERT_TRUE(second->second);
    EXPECT_EQ(second->second->code(), TandrelError::invalidOperation().code());
}

TEST(TDConnectableDevice, WakeupTokenForAnUnavailableDeviceIsRefusedWithoutAsking) {
    std::atomic<int> asked{0};
    test::FakeDeviceEndpoint endpoint;
    endpoint.on<CreateWakeupTokenCommand, CreateWakeupTokenResult>(
        [&](CreateWakeupTokenCommand, const Context&, WispMessageDispatcher::Completion<CreateWakeupTokenResult> done) {
            ++asked;
            done(TandrelError::invalidOperation());
        });
    // The fake has a handler for the command even though the device is unavailable, so a request
    // that was sent would be counted and not just lost.
    auto device = makeFacadeDevice(makeDeviceInfo(endpoint.endpoint(), 1, ConnectionState::unavailable{}));
    Promise<std::optional<TDError>> answer;
    device.requestWakeupToken(TDQueue(), [&](std::optional<TDDeviceWakeupToken> t, std::optional<TDError> e) {
        EXPECT_FALSE(t);
        answer.set(e);
    });
    auto error = answer.wait();
    ASSERT_TRUE(error && *error);
    EXPECT_EQ((*error)->code(), 1000);
    // The fake would answer with an error too, so an error by itself proves little. The count of 0
    // shows that the refusal was made before anything reached the endpoint.
    EXPECT_EQ(asked, 0);
}

TEST(TDConnectableDevice, MetadataReplyIsMirroredOnlyWhenNewer) {
    // One number feeds both the identifier and the model name of the reply, so the model seen on
    // the device tells which reply was taken over: 5 gives SimModel5.
    std::atomic<std::uint64_t> identifier{5};
    test::FakeDeviceEndpoint endpoint;
    endpoint.on<PopulateDeviceMetadataRequest, DeviceInfo>(
        [&](PopulateDeviceMetadataRequest, const Context&, WispMessageDispatcher::Completion<DeviceInfo> done) {
            auto info = makeDeviceInfo(endpoint.endpoint(), identifier);
            info.model = "SimModel" + std::to_string(identifier.load());
            done(info);
        });
    // The device starts at identifier 3. The reply with 5 is newer and replaces the model. The
    // reply with 2 is older, so the model stays SimModel5 and does not become SimModel2.
    auto device = makeFacadeDevice(makeDeviceInfo(endpoint.endpoint(), 3));
    auto populate = [&] {
        Promise<std::optional<TDError>> answer;
        device.populateDeviceMetadata(TDQueue(), [&](std::optional<TDError> e) { answer.set(e); });
        return answer.wait();
    };
    auto first = populate();
    ASSERT_TRUE(first);
    EXPECT_FALSE(*first);
    EXPECT_EQ(device.model(), "SimModel5");
    identifier = 2;
    auto second = populate();
    ASSERT_TRUE(second);
    // A stale reply is not a failure: the caller gets no error, and the device simply keeps the
    // newer data.
    EXPECT_FALSE(*second);
    EXPECT_EQ(device.model(), "SimModel5");
}

using AssertionAnswer = std::pair<std::optional<TDTunnelUsageAssertion>, std::optional<TDError>>;

// Requests an assertion and blocks until the handler has run. Absent flags select the overload
// that takes none, so a test can check what that overload sends by itself. A missing answer
// throws, which keeps it distinct from an answer that carries an error.
AssertionAnswer createAssertion(TDConnectableDevice& device, std::optional<std::int64_t> flags) {
    Inbox<AssertionAnswer> answers;
    auto handler = [&](std::optional<TDTunnelUsageAssertion> a, std::optional<TDError> e) { answers.put({a, e}); };
    if (flags) {
        device.createTunnelUsageAssertion(TDQueue("facade-assertion"), *flags, handler);
    } else {
        device.createTunnelUsageAssertion(TDQueue("facade-assertion"), handler);
    }
    auto answer = answers.take();
    if (!answer) throw std::runtime_error("no answer to the assertion request");
    return *answer;
}

TEST(TDTunnelUsageAssertion, CarriesItsFulfilmentAndEndsOnce) {
    // The fake records the flags and released identifiers that reach it, and its remote identity
    // and address are what a granted assertion has to show.
    AssertingEndpoint fake;
    auto device = makeFacadeDevice(test::authenticatedInfo(fake.endpoint, 1));
    auto [assertion, error] = createAssertion(device, std::nullopt);
    ASSERT_TRUE(assertion) << (error ? error->description() : "");
    EXPECT_FALSE(error);
    EXPECT_EQ(fake.flags.take(), 0) << "the flag-less call asks for no companion pairing";
    EXPECT_EQ(assertion->trustedBCYDeviceInfo().name(), fake.remote.name());
    EXPECT_EQ(assertion->trustedBCYDeviceInfo().uuid(), publicUUID(fake.remote.uuid()));
    EXPECT_EQ(internal(*assertion).info().tunnelIPAddress, fake.address);
    auto tunnel = device.copyTunnelAddressSockaddrStorage();
    ASSERT_TRUE(tunnel) << "a holder sees the tunnel address";
    // The storage type has room for an address of any family, so copying the smaller IPv6 struct
    // out of it stays in bounds, and memcpy avoids reading it through a pointer of another type.
    // The family is checked before the 16 address bytes are compared.
    sockaddr_in6 in6{};
    std::memcpy(&in6, &*tunnel, sizeof in6);
    ASSERT_EQ(in6.sin6_family, AF_INET6);
    EXPECT_EQ(std::memcmp(&in6.sin6_addr, fake.address.bytes.data(), 16), 0);
    EXPECT_FALSE(assertion->invalidated());

    // Released twice: both releases reach the daemon, the handler hears an absent error once.
    Inbox<std::optional<TDError>> ended;
    const TDQueue queue("facade-invalidation");
    assertion->registerInvalidationHandler(queue, [&](std::optional<TDError> e) { ended.put(e); });
    // No queue means the shared callback queue; an empty handler is nothing to call.
    Inbox<bool> onSharedQueue;
    // Whether the shared queue is current can only be asked from inside the callback, so the
    // handler itself takes the reading and passes the result out through the Inbox.
    assertion->registerInvalidationHandler(
        TDQueue(), [&](std::optional<TDError>) { onSharedQueue.put(ConnectableDevice::clientCallbackQueue()->isCurrent()); });
    assertion->registerInvalidationHandler(queue, nullptr);
    assertion->releaseAssertion();
    // The flag is already set when the release returns. Nothing is waited for here, unlike the
    // handler calls and the daemon messages below.
    EXPECT_TRUE(assertion->invalidated());
    assertion->releaseAssertion();
    // The identifier can still be read after the release because the facade is still held;
    // releasing ends the assertion but does not destroy the object.
    const auto id = internal(*assertion).identifier();
    EXPECT_EQ(fake.released.take(), id);
    EXPECT_EQ(fake.released.take(), id);
    auto e = ended.take();
    ASSERT_TRUE(e);
    EXPECT_FALSE(*e);
    EXPECT_EQ(onSharedQueue.take(), true);
    // Running an empty block on the queue waits for the work queued before it. Without this the
    // size check could pass merely because a second handler call had not run yet.
    internalQueue(queue)->sync([] {});
    EXPECT_EQ(ended.size(), 0u);
    // The tunnel address goes away some time after the release, so this polls instead of checking
    // once.
    EXPECT_TRUE(test::waitUntil([&] { return !device.copyTunnelAddressSockaddrStorage(); }));
}

TEST(TDTunnelUsageAssertion, TheLastFacadeDroppedReleasesIt) {
    AssertingEndpoint fake;
    auto device = makeFacadeDevice(test::authenticatedInfo(fake.endpoint, 1));
    auto answer = createAssertion(device, -6);
    EXPECT_EQ(fake.flags.take(), -6) << "the caller's flags go out unchanged";
    ASSERT_TRUE(answer.first);
    // Two facades now share one assertion. Dropping the first leaves one holder, so the assertion
    // must stay valid, and only the reset of the second may release it.
    auto held = std::make_optional(*answer.first);
    answer.first.reset();
    EXPECT_FALSE(held->invalidated()) << "a copy of the facade still holds it";
    auto remote = held->trustedBCYDeviceInfo();
    // The identifier has to be read before the reset, since afterwards no facade is left to reach
    // the object through. The device info is also taken beforehand so that it outlives the
    // assertion.
    const auto id = internal(*held).identifier();
    held.reset();
    EXPECT_EQ(fake.released.take(), id) << "the device info alone does not keep the assertion";
    EXPECT_EQ(remote.name(), fake.remote.name());
}

// The fake refuses in both cases. An unavailable device must still give deviceNotFound and not
// tunnelError, which shows that its failure does not come from the fake's answer.
TEST(TDTunnelUsageAssertion, FailedRequestsGiveTheErrorAndNoAssertion) {
    struct Case {
        const char* name;
        bool unavailable;
        std::int64_t code;
    };
    for (const Case& c : {Case{"daemon refuses", false, TandrelError::tunnelError().code()},
                          Case{"device unavailable", true, TandrelError::deviceNotFound().code()}}) {
        SCOPED_TRACE(c.name);
        AssertingEndpoint fake;
        fake.refuse = true;
        auto info = test::authenticatedInfo(fake.endpoint, 1);
        if (c.unavailable) info.connectionState = ConnectionState::unavailable{};
        auto device = makeFacadeDevice(info);
        auto [assertion, error] = createAssertion(device, 1);
        EXPECT_FALSE(assertion);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), c.code);
        if (c.unavailable) {
            EXPECT_EQ(fake.flags.size(), 0u) << "nothing is asked of an unavailable device";
        }

        Inbox<std::optional<TDError>> connected;
        // Connecting hands back no assertion, only an optional error, yet it has to fail with the
        // same code as the explicit request above.
        device.connect([&](std::optional<TDError> e) { connected.put(e); });
        auto e = connected.take();
        ASSERT_TRUE(e && *e);
        EXPECT_EQ((*e)->code(), c.code);
    }
}

TEST(TDConnectableDevice, ConnectWithoutQueueAnswersOnTheSharedQueueAndHoldsTheTunnel) {
    AssertingEndpoint fake;
    auto device = makeFacadeDevice(test::authenticatedInfo(fake.endpoint, 1));
    Inbox<std::pair<std::optional<TDError>, bool>> connected;
    device.connect([&](std::optional<TDError> e) {
        // The reading is taken inside the callback and travels with the error, because outside it
        // the question of the current queue would be answered for the test's own thread.
        connected.put({e, ConnectableDevice::clientCallbackQueue()->isCurrent()});
    });
    auto c = connected.take();
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->first);
    EXPECT_TRUE(c->second);
    EXPECT_EQ(fake.flags.take(), 0);
    EXPECT_TRUE(device.copyTunnelAddressSockaddrStorage()) << "connect keeps no handle but holds the tunnel";
    // No release may have been sent: the device object itself holds the tunnel, although the
    // caller was given nothing to hold.
    EXPECT_EQ(fake.released.size(), 0u);
}

// The public tunnel identity is the library's own, as DER.
TEST(PublicCertificateManager, ShowsTheHeldIdentity) {
    // The leading colons choose the public class in the global namespace. Inside this namespace
    // the plain name, used further down, means the library's own class.
    auto manager = ::CertificateManager::shared();
    // The call returns an error when it fails, so a false result is the success case.
    ASSERT_FALSE(manager.createCertificate("PublicTunnelCertificate"));
    auto der = manager.certificate();
    auto spki = manager.rawPublicKey();
    ASSERT_TRUE(der && spki);
    auto held = CertificateManager::shared().certificateRef();
    EXPECT_EQ(*spki, CertificateManager::rawPublicKey(held).value());
    // d2i_X509 moves the pointer it is given past the bytes it has read, so it gets a separate
    // variable. The parsed certificate is owned here and freed through X509_free.
    const unsigned char* in = der->data();
    CertificateRef parsed(d2i_X509(nullptr, &in, static_cast<long>(der->size())), X509_free);
    ASSERT_TRUE(parsed);
    // X509_cmp returns 0 for a match, so the public DER and the held certificate have to be the
    // same certificate.
    EXPECT_EQ(X509_cmp(parsed.get(), held.get()), 0);
}

TEST(TDValue, EveryKindCrossesBetweenTheLibraryAndItsClientsUnchanged) {
    const Error underlying("posix", 2, "No such file or directory");
    Error error(kTandrelErrorDomain, 1027, "Host must sign a challenge to pair with the managed device.",
                std::make_shared<const Error>(underlying));
    error.setUserInfoValue("PairingChallenge", PlistValue(Bytes{1, 2, 3}));
    // One entry for each kind of value that is to cross over, with a nested empty dictionary
    // inside the list. This local name hides the helper function of the same name within the test.
    const PlistValue::Dictionary internal{
        {"text", PlistValue("Kitchen")},
        {"bytes", PlistValue(Bytes{0, 0xff})},
        {"negative", PlistValue(-5)},
        {"huge", PlistValue(std::uint64_t{0xFFFFFFFFFFFFFFFFull})},
        {"real", PlistValue(2.5)},
        {"flag", PlistValue(true)},
        {"date", PlistValue(PlistDate{12.0})},
        {"list", PlistValue(PlistValue::Array{PlistValue("a"), PlistValue(PlistValue::Dictionary{})})},
        {"error", PlistValue(error)},
    };
    const TDValue outside = publicValue(PlistValue(internal));
    const auto* dictionary = outside.get<TDValue::Dictionary>();
    ASSERT_TRUE(dictionary);
    EXPECT_EQ(dictionary->at("text"), TDValue("Kitchen"));
    EXPECT_EQ(dictionary->at("negative"), TDValue(std::int64_t{-5}));
    // The value is 2^64 - 1, which no signed 64-bit integer can hold, so it has to stay unsigned.
    // Read as signed it would turn into -1.
    EXPECT_TRUE(dictionary->at("huge").is<std::uint64_t>());
    EXPECT_EQ(dictionary->at("date"), TDValue(TDDate{12.0}));
    const auto* carried = dictionary->at("error").get<TDError>();
    ASSERT_TRUE(carried);
    EXPECT_EQ(carried->domain(), kTandrelErrorDomain);
    EXPECT_EQ(carried->code(), 1027);
    EXPECT_EQ(carried->description(), error.description());
    // The nested error has to cross as well, with its own code 2 next to the outer 1027, and so
    // does the user info beside it.
    ASSERT_TRUE(carried->underlyingError());
    EXPECT_EQ(carried->underlyingError()->code(), 2);
    EXPECT_EQ(carried->userInfo().at("PairingChallenge"), TDValue(TDBytes{1, 2, 3}));
    // Back inside, the same values: what a client hands over (pairing options) arrives as it was.
    EXPECT_EQ(internalValue(outside), PlistValue(internal));
    // A facade around nothing is refused at construction, so code that holds one of these two need
    // not expect an empty object behind it.
    EXPECT_THROW(TDError(nullptr), std::invalid_argument);
    EXPECT_THROW(TDBCYDeviceInfo(nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace tandrel
