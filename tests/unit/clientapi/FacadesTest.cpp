#include <gtest/gtest.h>

#include "FakeDaemon.hpp"
#include "clientapi/Facades.hpp"

namespace tandrel {
namespace {

using test::makeDeviceInfo;
using test::Promise;

TDConnectableDevice makeDevice(const DeviceInfo& info) {
    auto device = ConnectableDevice::create(info);
    if (!device.ok()) throw device.error();
    return TDConnectableDevice(device.value());
}

TEST(TDConnectableDevice, DescriptionAndAbsentResultsStayAbsent) {
    test::FakeDeviceEndpoint endpoint;
    auto info = makeDeviceInfo(endpoint.endpoint(), 1);
    auto device = makeDevice(info);
    EXPECT_EQ(device.description(),
              "name:Simulated Device, udid:00008030-SIMULATED, model:SimModel1,1, wireProtocolVersion:(null)");
    EXPECT_FALSE(device.wireProtocolVersion());
    EXPECT_FALSE(device.deviceKVS());
    EXPECT_FALSE(device.trustedBCYDeviceInfo());

    info.wireProtocolVersion = ControlChannelConnectionWireProtocolVersion::make(19);
    DeviceKeyValueStore store;
    store.set(PlistValue("Kitchen"), "Name", std::nullopt, false);
    info.deviceKVSData = store.serializedData(false);
    auto versioned = makeDevice(info);
    EXPECT_EQ(versioned.wireProtocolVersion(), 19);
    EXPECT_NE(versioned.description().find("wireProtocolVersion:19"), std::string::npos);
    auto kvs = versioned.deviceKVS();
    ASSERT_TRUE(kvs);
    EXPECT_EQ(kvs->getValue(std::nullopt, "Name"), PlistValue("Kitchen"));
    EXPECT_EQ(kvs->underlyingObject(), versioned.underlyingObject()->deviceKVS());
}

TEST(TDConnectableDevice, StateDictionaryCarriesPublicDeviceInfo) {
    test::FakeDeviceEndpoint endpoint;
    auto info = makeDeviceInfo(endpoint.endpoint(), 1);
    const BCYDeviceInfo untrusted("untrusted", Uuid::random());
    info.untrustedBCYDeviceInfo = untrusted;
    auto device = makeDevice(info);
    Promise<TDConnectableDeviceStateDictionary> first;
    device.registerForStateChanges(SerialQueue::create("facade-state"),
                                   [&](TDConnectableDeviceStateDictionary d) { first.set(d); });
    auto d = first.wait();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->connectionState, device.connectionFlags());
    ASSERT_TRUE(d->untrustedBCYDeviceInfo);
    EXPECT_EQ(d->untrustedBCYDeviceInfo->name(), "untrusted");
    EXPECT_EQ(d->untrustedBCYDeviceInfo->uuid(), untrusted.uuid());
    EXPECT_FALSE(d->trustedBCYDeviceInfo);
}

using Context = WispMessageDispatcher::Context;

TEST(TDConnectableDevice, WakeupTokenComesWrappedOrAsTheError) {
    test::FakeDeviceEndpoint endpoint;
    DeviceWakeupToken token;
    token.targetUDID = "00008030-SIMULATED";
    token.targetMACAddress = Bytes{0x02, 0, 0x5e, 0x10, 0, 1};
    token.networkInterfaceIndex = 70000;
    std::atomic<int> asked{0};
    endpoint.on<CreateWakeupTokenCommand, CreateWakeupTokenResult>(
        [&](CreateWakeupTokenCommand, const Context&, WispMessageDispatcher::Completion<CreateWakeupTokenResult> done) {
            if (asked++ == 0) return done(CreateWakeupTokenResult{{}, token});
            done(TandrelError::invalidOperation());
        });
    auto device = makeDevice(makeDeviceInfo(endpoint.endpoint(), 1));
    using Answer = std::pair<std::optional<TDDeviceWakeupToken>, std::optional<Error>>;
    auto request = [&] {
        Promise<Answer> answer;
        device.requestWakeupToken(SerialQueue::create("facade-token"),
                                  [&](std::optional<TDDeviceWakeupToken> t, std::optional<Error> e) { answer.set({t, e}); });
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
    std::optional<Error> error;
    auto restored = TDDeviceWakeupToken::createFromData(*data, error);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->targetUDID(), token.targetUDID);
    EXPECT_FALSE(TDDeviceWakeupToken::createFromData(Bytes{'n', 'o'}, error));
    EXPECT_TRUE(error);

    auto second = request();
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->first);
    ASSERT_TRUE(second->second);
    EXPECT_EQ(second->second->code(), TandrelError::invalidOperation().code());
}

TEST(TDConnectableDevice, WakeupTokenForAnUnavailableDeviceIsRefusedWithoutAsking) {
    test::FakeDeviceEndpoint endpoint;
    std::atomic<int> asked{0};
    endpoint.on<CreateWakeupTokenCommand, CreateWakeupTokenResult>(
        [&](CreateWakeupTokenCommand, const Context&, WispMessageDispatcher::Completion<CreateWakeupTokenResult> done) {
            ++asked;
            done(TandrelError::invalidOperation());
        });
    auto device = makeDevice(makeDeviceInfo(endpoint.endpoint(), 1, ConnectionState::unavailable{}));
    Promise<std::optional<Error>> answer;
    device.requestWakeupToken(nullptr, [&](std::optional<TDDeviceWakeupToken> t, std::optional<Error> e) {
        EXPECT_FALSE(t);
        answer.set(e);
    });
    auto error = answer.wait();
    ASSERT_TRUE(error && *error);
    EXPECT_EQ((*error)->code(), 1000);
    EXPECT_EQ(asked, 0);
}

TEST(TDConnectableDevice, MetadataReplyIsMirroredOnlyWhenNewer) {
    test::FakeDeviceEndpoint endpoint;
    std::atomic<std::uint64_t> identifier{5};
    endpoint.on<PopulateDeviceMetadataRequest, DeviceInfo>(
        [&](PopulateDeviceMetadataRequest, const Context&, WispMessageDispatcher::Completion<DeviceInfo> done) {
            auto info = makeDeviceInfo(endpoint.endpoint(), identifier);
            info.model = "SimModel" + std::to_string(identifier.load());
            done(info);
        });
    auto device = makeDevice(makeDeviceInfo(endpoint.endpoint(), 3));
    auto populate = [&] {
        Promise<std::optional<Error>> answer;
        device.populateDeviceMetadata(nullptr, [&](std::optional<Error> e) { answer.set(e); });
        return answer.wait();
    };
    auto first = populate();
    ASSERT_TRUE(first);
    EXPECT_FALSE(*first);
    EXPECT_EQ(device.model(), "SimModel5");
    identifier = 2;
    auto second = populate();
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    EXPECT_EQ(device.model(), "SimModel5");
}

}  // namespace
}  // namespace tandrel
