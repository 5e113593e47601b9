#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.hpp"
#include "platform/Result.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "tunnel/TunnelMessage.hpp"
#include "tunnel/TunnelPacket.hpp"

namespace tandrel {

class Logger;

// The library's exported power log (category "powerlog"), made on first use and kept for the
// life of the process. Nothing of the system writes to it.
__attribute__((visibility("default"))) const Logger& powerLog();

enum class TunnelConnectionState { ready, stopped };
const char* tunnelConnectionStateName(TunnelConnectionState state);

// What the manager, the endpoint and its pumps need of any tunnel transport. Every call and
// every completion runs on the tunnel's serial queue.
class TunnelConnection {
public:
    using SendCompletion = std::function<void(std::optional<Error>)>;
    using PacketsCompletion = std::function<void(Result<std::vector<TunnelPacket>>)>;
    using MessageCompletion = std::function<void(Result<TunnelMessage>)>;
    using StateHandler = std::function<void(TunnelConnectionState)>;

    virtual ~TunnelConnection() = default;

    virtual void send(std::vector<TunnelPacket> packets, SendCompletion completion) = 0;
    virtual void send(const TunnelMessage& controlMessage, SendCompletion completion) = 0;
    virtual void receivePackets(PacketsCompletion completion) = 0;
    virtual void receiveControlMessage(MessageCompletion completion) = 0;
    virtual void cancel() = 0;
    virtual void start(QueuePtr queue, StateHandler reportingTunnelStateChangesWith) = 0;
    // Absent when the transport sets no limit.
    virtual std::optional<std::uint16_t> maxSupportedMTU() const = 0;
    // The largest packet the transport carries now, which a path narrower than the link makes
    // less than the MTU; absent when it sets no limit. The endpoint answers a larger packet as
    // a router would, with an ICMPv6 packet-too-big.
    virtual std::optional<std::size_t> packetSizeLimit() const { return std::nullopt; }
    virtual std::optional<std::string> physicalInterfaceName() const = 0;
    // For log lines: the transport and the tunnel it serves.
    virtual std::string description() const { return "<TunnelConnection>"; }
    // Why it stopped when it failed rather than was cancelled; set before stopped is reported.
    const std::optional<Error>& stopError() const { return stopError_; }

protected:
    std::optional<Error> stopError_;
};

}  // namespace tandrel
