// Device side for the network transport tests: runs in another network namespace, takes
// control-channel connections over TCP and answers every envelope with one of its own.
//   tandrel-channel-peer <address> <port>
// Prints "LISTENING <port>", then per connection "PEER <host>" (as getHost() sees it) and
// "MESSAGE <payload>" for each envelope; answers with the payload prefixed by "echo:".

#include <unistd.h>

#include <cstdio>
#include <string>

#include "controlchannel/NetworkConnectionControlChannelTransport.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/net/NetListener.hpp"

using namespace tandrel;

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string hostText(const NetworkHost& host) {
    if (auto v4 = std::get_if<IPv4Address>(&host)) return v4->text();
    if (auto v6 = std::get_if<IPv6Address>(&host)) return v6->text();
    return std::get<std::string>(host);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <address> <port>\n", argv[0]);
        return 2;
    }
    auto listener = NetListener::create(NetHostPort{NetHost::fromText(argv[1]), static_cast<std::uint16_t>(std::stoi(argv[2]))}, {});
    if (!listener) {
        std::fprintf(stderr, "listen failed: %s\n", listener.error().description().c_str());
        return 1;
    }
    auto queue = SerialQueue::create("channel-peer");
    // Kept for the life of the process: the peer answers until it is stopped.
    std::vector<std::shared_ptr<NetworkConnectionControlChannelTransport>> transports;
    listener.value()->start(queue, [queue, &transports](std::shared_ptr<NetConnection> c) {
        auto t = NetworkConnectionControlChannelTransport::create(c, nullptr, nullptr);
        std::weak_ptr<NetworkConnectionControlChannelTransport> weak = t;
        t->start(queue, [weak, queue](ControlChannelTransportEvent e) {
            auto t = weak.lock();
            if (!t) return;
            if (e.as<ControlChannelTransportEvent::transportStarted>()) {
                auto host = t->getHost();
                say("PEER " + (host ? hostText(host.value()) : "<none>"));
            } else if (auto m = e.as<ControlChannelTransportEvent::message>()) {
                auto sealed = m->_0.message.as<ControlChannelMessageEnvelope::Message::streamEncrypted>();
                std::string payload = sealed ? std::string(sealed->_0.begin(), sealed->_0.end()) : "<plain>";
                say("MESSAGE " + payload);
                std::string answer = "echo:" + payload;
                ControlChannelMessageEnvelope reply{ControlChannelConnectionPeerType::device, m->_0.sequenceNumber,
                                                    ControlChannelMessageEnvelope::Message(
                                                        ControlChannelMessageEnvelope::Message::streamEncrypted{
                                                            Bytes(answer.begin(), answer.end())})};
                t->send(reply, queue, [](std::optional<Error>) {});
            }
        });
        transports.push_back(t);
    });
    say("LISTENING " + std::to_string(listener.value()->port()));
    while (true) ::pause();
}
