#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/dnssd/DnssdTxtRecord.hpp"
#include "platform/net/NetTypes.hpp"

namespace tandrel {

// Publishes one service instance with a TXT record in the default domain through
// avahi-daemon, on chosen interfaces or on all. A name taken by another instance is replaced
// by Avahi's next alternative; when avahi-daemon (or the system bus) goes away the instance is
// registered again once it returns.
class DnssdPublisher : public std::enable_shared_from_this<DnssdPublisher> {
public:
    enum class State { registering, established, failed };
    // name: the instance name in use (it changes after a collision). error: with failed only.
    using StateHandler = std::function<void(State state, const std::string& name, const std::optional<Error>& error)>;

    // interfaces: where to publish; empty for every interface.
    static std::shared_ptr<DnssdPublisher> create(std::string name, std::string type, std::uint16_t port,
                                                  DnssdTxtRecord txt, std::vector<NetInterface> interfaces = {});
    ~DnssdPublisher();
    DnssdPublisher(const DnssdPublisher&) = delete;
    DnssdPublisher& operator=(const DnssdPublisher&) = delete;

    // Set before start(); called on the queue.
    void setStateHandler(StateHandler handler) { handler_ = std::move(handler); }
    void start(QueuePtr queue);
    // Replaces the TXT record of the published instance.
    void updateTxt(DnssdTxtRecord txt);
    // Withdraws the instance; nothing is reported after it. On the queue, or before start().
    void cancel();

private:
    struct Engine;
    DnssdPublisher() = default;
    void deliver(State state, const std::string& name, const std::optional<Error>& error);

    StateHandler handler_;  // on queue_
    QueuePtr queue_;
    bool cancelled_ = false;  // on queue_
    std::unique_ptr<Engine> engine_;  // under the Avahi lock only
};

}  // namespace tandrel
