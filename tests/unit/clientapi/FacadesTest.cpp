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

}  // namespace
}  // namespace tandrel
