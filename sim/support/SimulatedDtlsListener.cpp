/*
 * Opens a DTLS-PSK listener under 32 random bytes made for it alone, and prints its port and its
 * peer. The key is copied into the listener first and then kept, so that presharedKey() can still
 * supply it afterwards.
 */
#include "SimulatedDtlsListener.hpp"

#include "OutputLine.hpp"
#include "platform/crypto/Random.hpp"
#include "tunnel/NetworkTunnelManager.hpp"

namespace tandrel::sim {

Result<std::unique_ptr<SimulatedDtlsListener>> SimulatedDtlsListener::open(std::string tag, const NetHost& host,
                                                                           std::uint16_t port) {
    Bytes psk = randomBytes(32);
    auto listener = DtlsPskListener::create(NetHostPort{host, port}, psk, tunnelPresharedKeyIdentity());
    if (!listener.ok()) return listener.error();
    return std::unique_ptr<SimulatedDtlsListener>(
        new SimulatedDtlsListener(std::move(tag), std::move(listener).value(), std::move(psk)));
}

void SimulatedDtlsListener::start(QueuePtr queue, ConnectionHandler handler) {
    say("DTLS " + tag_ + " port=" + std::to_string(port()));
    // The tag and the handler are captured by value, so the callback does not depend on this
    // object still existing.
    listener_->start(std::move(queue), [tag = tag_, handler = std::move(handler)](std::shared_ptr<DtlsPskDatagramConnection> c) {
        say("DTLS " + tag + " peer " + c->remoteEndpoint().description());
        handler(std::move(c));
    });
}

}  // namespace tandrel::sim
