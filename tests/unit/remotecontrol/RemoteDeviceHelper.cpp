// Plays a cable-attached device in its own process: offers the control service over the
// simulated remote IPC and answers every host that connects.
//
//   remote_device_helper <service version> <echo|channel|promptless|absent> [device properties JSON]
//
// Prints "ready <port> <pid>" once listening. SIGUSR1 restarts the control service (its
// connections end, then it is offered again); SIGUSR2 unplugs the device; SIGTERM ends it.
// In echo mode the device's side of each link is a control-channel transport that prints
// "link <id>" and sends every envelope back with the sender's number increased by 1000. In
// channel mode it runs the library's device-role control channel with a pairing store in memory
// and prints "device settled <state>" when a channel settles, "PIN <pin>" when its user is shown
// a PIN and "device paired" when a pair-setup succeeds; once paired it allows no further
// pair-setup (and so sends its description only over a sealed channel). Promptless mode is
// channel mode whose device also offers the promptless automation-pairing upgrade.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "MemoryPairingStore.hpp"
#include "controlchannel/ControlChannelConnection.hpp"
#include "controlchannel/RemoteWispControlChannelTransport.hpp"
#include "controlchannel/VuvaroRivezoEndpoint.hpp"
#include "platform/deviceprops/DeviceProperties.hpp"
#include "platform/dispatch/SignalSource.hpp"
#include "platform/remotediscovery/SimulatedRemoteDevice.hpp"
#include "shared/errors/TandrelError.hpp"

using namespace tandrel;

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The device's user: reads each PIN out on stdout.
class PrintingUser : public UserInteractionProvider {
public:
    std::optional<Error> show(const std::string& pin, const std::optional<std::string>&,
                              const std::shared_ptr<ControlChannelConnection>&) override {
        say("PIN " + pin);
        return std::nullopt;
    }
    void hidePin(const std::shared_ptr<ControlChannelConnection>&) override {}
    void collectConsentForPinlessPairing(const std::optional<std::string>&, const std::optional<PlistValue::Dictionary>&,
                                         const std::optional<Bytes>&,
                                         std::function<void(PairingConsentCollectionOutcome)> completion) override {
        completion(PairingConsentCollectionOutcome::rejected{TandrelError::userRejectedPairing()});
    }
    void cancelConsentCollection() override {}
    bool shouldUseOSProvidedPinUI() const override { return false; }
};

struct Device {
    QueuePtr queue = SerialQueue::create("helper.device");
    std::shared_ptr<SimulatedRemoteDevice> simulated;
    std::int64_t version = 2;
    bool channel = false;
    bool promptless = false;
    std::shared_ptr<DeviceProperties> properties;
    std::shared_ptr<test::MemoryPairingStore> store = std::make_shared<test::MemoryPairingStore>();
    std::shared_ptr<PrintingUser> user = std::make_shared<PrintingUser>();
    bool paired = false;                                                   // queue only
    std::vector<std::shared_ptr<ControlChannelTransport>> transports;      // queue only
    std::vector<std::shared_ptr<ControlChannelConnection>> connections;    // queue only

    void runChannel(std::shared_ptr<ControlChannelTransport> transport) {
        using Options = ControlChannelConnectionOptions;
        // PIN pair-setup only, and only until the device is paired.
        auto connection = ControlChannelConnection::create(std::move(transport), queue,
                                                           Options(Options::Device(!paired, false, true, promptless, true)), 3,
                                                           store);
        connection->setDeviceProperties(properties);
        connection->setUserInteractionProvider(user);
        connection->setServerPairSetupOutcomeHandler([this](const PairingOutcome& outcome) {
            if (!outcome.as<PairingOutcome::success>()) return;
            paired = true;
            say("device paired");
        });
        std::weak_ptr<ControlChannelConnection> weak = connection;
        connection->setConnectionSetupCompleteHandler([weak] {
            if (auto c = weak.lock()) say("device settled " + c->state().description());
        });
        connection->setInvalidationHandler([this, weak] {
            if (auto c = weak.lock()) std::erase(connections, c);
        });
        connection->start();
        connections.push_back(std::move(connection));
    }

    void echo(std::shared_ptr<ControlChannelTransport> transport) {
        say("link " + transport->id());
        std::weak_ptr<ControlChannelTransport> weak = transport;
        transport->start(queue, [this, weak](ControlChannelTransportEvent event) {
            auto t = weak.lock();
            if (!t) return;
            if (auto m = event.as<ControlChannelTransportEvent::message>()) {
                auto reply = m->_0;
                reply.sequenceNumber += 1000;
                t->send(std::move(reply), queue, [](std::optional<Error>) {});
            } else if (event.as<ControlChannelTransportEvent::error>()) {
                t->invalidate();
                std::erase(transports, t);
            }
        });
        transports.push_back(std::move(transport));
    }

    void offer() {
        simulated->registerService(kRemoteControlServiceName, version, [this](std::shared_ptr<RemoteWispPeerConnection> peer) {
            std::shared_ptr<ControlChannelTransport> transport =
                std::make_shared<RemoteWispControlChannelTransport>(std::move(peer), nullptr);
            // The device's links live on its own queue, not on the service's.
            queue->async([this, transport] {
                if (channel) runChannel(transport);
                else echo(transport);
            });
        });
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <service version> <echo|channel|promptless|absent> [device properties JSON]\n", argv[0]);
        return 2;
    }
    Device device;
    device.version = std::strtoll(argv[1], nullptr, 10);
    std::string mode = argv[2];
    bool offered = mode != "absent";
    device.promptless = mode == "promptless";
    // A host stores no pairing record without the device's name.
    device.store->identity->name = "Helper device";
    device.channel = mode == "channel" || device.promptless;
    device.properties = DeviceProperties::host();
    if (argc > 3) {
        auto loaded = DeviceProperties::fromJSONFile(argv[3]);
        if (!loaded) {
            std::fprintf(stderr, "%s\n", loaded.error().description().c_str());
            return 2;
        }
        device.properties = loaded.value();
    }

    SimulatedRemoteDevice::Configuration config;
    config.name = "Helper device";
    config.properties = {{"UniqueChipID", 4242}};
    device.simulated = SimulatedRemoteDevice::create(config);
    if (offered) device.offer();
    else device.simulated->registerService("com.example.other", 1, [](std::shared_ptr<RemoteWispPeerConnection>) {});

    std::promise<void> done;
    auto restart = SignalSource::create(SIGUSR1, device.queue, [&] {
        device.simulated->removeService(kRemoteControlServiceName);
        device.offer();
        say("restarted");
    });
    auto unplug = SignalSource::create(SIGUSR2, device.queue, [&] {
        device.simulated->shutdown();
        say("unplugged");
    });
    auto term = SignalSource::create(SIGTERM, device.queue, [&] { done.set_value(); });

    std::printf("ready %u %d\n", device.simulated->endpoint().port(), static_cast<int>(::getpid()));
    std::fflush(stdout);
    done.get_future().wait();
    device.queue->sync([&] {
        device.simulated->shutdown();
        for (auto& t : device.transports) t->invalidate();
        device.transports.clear();
        auto connections = std::move(device.connections);
        for (auto& c : connections) c->invalidate(ControlChannelConnectionInvalidationReason::serviceShutdown{});
    });
    return 0;
}
