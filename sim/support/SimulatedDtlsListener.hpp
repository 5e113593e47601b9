#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/net/DtlsPskListener.hpp"

namespace tandrel::sim {

// The device's DTLS-PSK packet path of one tunnel: a UDP port keyed with a fresh pre-shared key
// (sent to the host in the listener reply) that hands its one peer's connection, unstarted,
// to whatever runs that tunnel.
class SimulatedDtlsListener {
public:
    using ConnectionHandler = std::function<void(std::shared_ptr<DtlsPskDatagramConnection>)>;

    static Result<std::unique_ptr<SimulatedDtlsListener>> open(std::string tag, const NetHost& host, std::uint16_t port);
    std::uint16_t port() const { return listener_->port(); }
    const Bytes& presharedKey() const { return psk_; }
    // The connection arrives on queue.
    void start(QueuePtr queue, ConnectionHandler handler);
    void cancel() { listener_->cancel(); }

private:
    SimulatedDtlsListener(std::string tag, std::shared_ptr<DtlsPskListener> listener, Bytes psk)
        : tag_(std::move(tag)), listener_(std::move(listener)), psk_(std::move(psk)) {}

    const std::string tag_;
    const std::shared_ptr<DtlsPskListener> listener_;
    const Bytes psk_;
};

}  // namespace tandrel::sim
