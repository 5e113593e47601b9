// A second process for the client-catalog tests: a small daemon with one device.
//   catalog_test_peer serve <name>
// The named service answers BrowseRequest (one deviceFound event, then the reply),
// UnpairRequest (EmptyResponse), PopulateDeviceMetadataRequest (never: it stays pending) and
// test.CountRequest. The device's endpoint answers UnpairRequest and InitiatePairingCommand
// with the device's DeviceInfo, CancelPairingCommand with the wrong record, and
// DeviceCheckInRequest with events: one that cannot be coded between two that can.
#include <unistd.h>

#include <cstdio>
#include <set>

#include "CatalogTestRecords.hpp"
#include "platform/ipc/WispListener.hpp"
#include "shared/clientmessages/DaemonRequests.hpp"

using namespace tandrel;

namespace {

// Both listeners and each accepted connection deliver on this queue, so the handlers run one after
// another and share the state below without a lock.
QueuePtr queue = SerialQueue::create("catalog.peer");
// Touched on `queue` only.
std::set<std::shared_ptr<WispConnection>> peers;
// Set in main before either listener is activated, because handlers on both sides ask it for the
// endpoint they put into a DeviceInfo.
std::shared_ptr<WispListener> deviceListener;
// Completions kept here unanswered leave their requests pending until the process dies.
std::vector<WispMessageDispatcher::Completion<DeviceInfo>> held;
std::int64_t pairingCommands = 0;
pid_t lastDevicePeer = 0;
LogCapture* capture = nullptr;

// Only the endpoint varies between the devices made here; the client tests compare the fixed name,
// UDID and identifier 7 with what arrives.
DeviceInfo deviceInfo(WispEndpoint endpoint) {
    return DeviceInfo("Test Device", std::string("Model1,1"), std::nullopt, "UDID-1", std::nullopt,
                      ConnectionState::available{false}, WirelessConnectivity::localNetwork(), std::nullopt, true,
                      AuthenticationState::authenticated{*AuthenticationType::fromRawValue(1)}, std::nullopt,
                      std::nullopt, std::nullopt, std::nullopt, nullptr, 7, std::move(endpoint));
}

// The set owns the connection while its handler holds only a weak pointer, since a strong one
// stored inside the connection would keep it alive for ever. The dispatcher is captured by
// reference and has to outlive the connection.
void serve(const std::shared_ptr<WispConnection>& c, const WispMessageDispatcher& dispatcher) {
    peers.insert(c);
    std::weak_ptr<WispConnection> weak = c;
    c->setTargetQueue(queue);
    c->setEventHandler([weak, &dispatcher](Result<IpcMessage> r) {
        auto self = weak.lock();
        if (!self) return;
        // A failed result means the connection is over, so the set gives up its reference; self
        // keeps the object alive until the handler returns.
        if (!r.ok()) peers.erase(self);
        else dispatcher.dispatch(std::move(r.value()), self);
    });
    c->activate();
}

WispMessageDispatcher deviceDispatcher() {
    WispMessageDispatcher d;
    d.registerSyncHandler<UnpairRequest, DeviceInfo>([](UnpairRequest, const auto& context) {
        lastDevicePeer = context.peer->pid();
        return deviceInfo(deviceListener->endpoint());
    });
    d.registerSyncHandler<InitiatePairingCommand, DeviceInfo>([](InitiatePairingCommand, const auto&) {
        ++pairingCommands;
        return deviceInfo(deviceListener->endpoint());
    });
    // The client asks for a DeviceInfo here, so this empty record makes its decoding fail on a
    // missing key.
    d.registerSyncHandler<CancelPairingCommand, EmptyResponse>([](CancelPairingCommand, const auto&) {
        return EmptyResponse();
    });
    d.registerSyncHandler<DeviceCheckInRequest, EmptyResponse>([](DeviceCheckInRequest, const auto& context) {
        send(*context.peer, ServiceEvent(ServiceEvent::allCurrentDevicesListed{}));
        // No endpoint: this one cannot be coded.
        send(*context.peer, ServiceEvent(ServiceEvent::deviceFound{DeviceFoundCommand(deviceInfo(WispEndpoint()))}));
        send(*context.peer, ServiceEvent(ServiceEvent::awaitingUserConsent{}));
        return EmptyResponse();
    });
    return d;
}

WispMessageDispatcher serviceDispatcher() {
    WispMessageDispatcher d;
    d.registerHandler<BrowseRequest, EmptyResponse>([](BrowseRequest, const auto& context, auto reply) {
        // Sent ahead of the reply: the client takes the endpoint from this event once its browse
        // call has returned.
        send(*context.peer, ServiceEvent(ServiceEvent::deviceFound{DeviceFoundCommand(deviceInfo(deviceListener->endpoint()))}));
        reply(EmptyResponse());
    });
    d.registerSyncHandler<UnpairRequest, EmptyResponse>([](UnpairRequest, const auto&) { return EmptyResponse(); });
    d.registerHandler<PopulateDeviceMetadataRequest, DeviceInfo>(
        [](PopulateDeviceMetadataRequest, const auto&, auto reply) { held.push_back(reply); });
    d.registerSyncHandler<test::CountRequest, test::CountResponse>([](test::CountRequest r, const auto&) {
        test::CountResponse out;
        if (r.what == "pairingCommands") out.count = pairingCommands;
        else if (r.what == "devicePeerPid") out.count = lastDevicePeer;
        else if (r.what == "encodingErrorLines") out.count = capture->count("Error encountered encoding message for peer");
        else throw Error("test", 1, "unknown question");
        return out;
    });
    return d;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    LogCapture logs;
    capture = &logs;
    // Statics need no capture in the handlers below and outlive the connections that refer to
    // them.
    static const WispMessageDispatcher forService = serviceDispatcher();
    static const WispMessageDispatcher forDevice = deviceDispatcher();
    deviceListener = WispListener::anonymous(queue).value();
    deviceListener->setPeerConnectionHandler([](Result<std::shared_ptr<WispConnection>> p) {
        if (p.ok()) serve(p.value(), forDevice);
    });
    // Active before the service exists, so an endpoint handed out by a browse already has a
    // listener taking connections.
    deviceListener->activate();
    auto listener = WispListener::service(argv[2], ServiceScope::perUser, queue);
    if (!listener.ok()) return 1;
    listener.value()->setPeerConnectionHandler([](Result<std::shared_ptr<WispConnection>> p) {
        if (p.ok()) serve(p.value(), forService);
    });
    listener.value()->activate();
    // The fixture blocks on this line; with stdout a pipe it would sit in the buffer without the
    // flush.
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) pause();
}
