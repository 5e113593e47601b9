// A client of one device for tests and the demo: browses the daemon's devices, connects to the
// endpoint of the first one it is told about (or of any, without a UDID), checks in and prints
// every state the device sends until it is stopped or the device's connection ends.
//
//   tandrel-devclient [UDID]
//
// Output lines: FOUND <udid> (browse), CONNECTED <udid>, CHECKED-IN <ok|error text>,
// STATE <udid> <available|connected|unavailable> <authenticated|unauthenticated|pairing> #<snapshot>,
// ENDED <reason>.

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "platform/ipc/WispListener.hpp"
#include "shared/clientmessages/ClientMessaging.hpp"
#include "shared/clientmessages/DaemonRequests.hpp"
#include "shared/ipc/WispServiceVersionManagement.hpp"

using namespace tandrel;

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string stateLine(const DeviceInfo& info) {
    const auto& c = info.connectionState.value;
    std::string connection = std::holds_alternative<ConnectionState::available>(c)   ? "available"
                             : std::holds_alternative<ConnectionState::connected>(c) ? "connected"
                                                                                      : "unavailable";
    const auto& a = info.authState.value;
    std::string auth = std::holds_alternative<AuthenticationState::authenticated>(a)     ? "authenticated"
                       : std::holds_alternative<AuthenticationState::unauthenticated>(a) ? "unauthenticated"
                                                                                          : "pairing";
    return "STATE " + info.udid + " " + connection + " " + auth + " #" + std::to_string(info.monotonicIdentifier);
}

struct Client {
    QueuePtr queue = SerialQueue::create("devclient");
    std::optional<std::string> wanted;
    std::shared_ptr<WispConnection> daemon;
    std::shared_ptr<WispConnection> device;  // on queue
    std::mutex doneLock;
    std::condition_variable doneChanged;
    bool done = false;

    void finish(const std::string& reason) {
        say("ENDED " + reason);
        std::lock_guard g(doneLock);
        done = true;
        doneChanged.notify_all();
    }

    void found(const DeviceInfo& info) {
        say("FOUND " + info.udid);
        if (device || (wanted && *wanted != info.udid) || !info.endpoint.isValid()) return;
        device = SystemWispConnection::connect(info.endpoint, queue);
        device->setEventHandler([this](Result<IpcMessage> event) {
            if (!event) return finish("device connection: " + event.error().description());
            try {
                auto decoded = decodeFromIpc<ServiceEvent>(event.value());
                if (auto f = decoded.as<ServiceEvent::deviceFound>()) say(stateLine(f->_0.deviceInfo));
            } catch (const Error&) {
            }
        });
        device->activate();
        say("CONNECTED " + info.udid);
        // Expecting nothing the device can be in, so the current state comes first.
        DeviceCheckInRequest checkIn(ConnectionState::unavailable{}, AuthenticationState::manualPairingInProgress{},
                                     std::nullopt);
        send<EmptyResponse>(*device, checkIn, queue, std::function<void(Result<EmptyResponse>)>([](Result<EmptyResponse> r) {
                                say(std::string("CHECKED-IN ") + (r.ok() ? "ok" : r.error().description()));
                            }));
    }
};

}  // namespace

int main(int argc, char** argv) {
    Client client;
    if (argc > 1) client.wanted = argv[1];
    client.daemon = SystemWispConnection::wispServiceConnection(WispServiceVersionManagement::kServiceLabel, client.queue,
                                                                servicedir::ConnectOptions{true, std::chrono::seconds(60)});
    client.daemon->setEventHandler([&client](Result<IpcMessage> event) {
        if (!event) return client.finish("daemon connection: " + event.error().description());
        try {
            auto decoded = decodeFromIpc<ServiceEvent>(event.value());
            if (auto f = decoded.as<ServiceEvent::deviceFound>()) client.found(f->_0.deviceInfo);
        } catch (const Error&) {
        }
    });
    client.daemon->activate();
    send<EmptyResponse>(*client.daemon, BrowseRequest{}, client.queue,
                        std::function<void(Result<EmptyResponse>)>([&client](Result<EmptyResponse> r) {
                            if (!r.ok()) client.finish("browse: " + r.error().description());
                        }));
    std::unique_lock g(client.doneLock);
    client.doneChanged.wait(g, [&] { return client.done; });
    // The queues still run: leave without tearing them down under them.
    std::fflush(stdout);
    std::_Exit(0);
}
