#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/Error.hpp"
#include "platform/Result.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "tunnel/TunnelConnection.hpp"
#include "tunnel/TunnelInterface.hpp"

namespace tandrel {

// One side of a tunnel over a connected TunnelConnection: the two-message handshake, the
// local interface, then one pump per direction with one batch in flight each. Everything runs
// on the owner's serial work queue; the owner calls every public operation there.
class TunnelEndpoint : public std::enable_shared_from_this<TunnelEndpoint> {
public:
    enum class State {
        start,
        clientSendingHandshakeRequest,
        clientReceivingHandshakeResponse,
        serverReceivingHandshakeRequest,
        serverWaitingForBCYPort,
        serverSendingHandshakeResponse,
        receivedInterfaceParameters,
        interfaceReady,
        packetTransfer,
        failed,
    };
    static const char* stateName(State state);

    struct Event {
        struct establishClientTunnel { std::uint16_t mtu; };
        struct receivedServerBCYPort { std::uint16_t port; };
        struct sentMessage { std::optional<Error> error; };
        struct receivedMessage { Result<TunnelMessage> result; };
        struct createInterface { State nextState; };
        struct readyToReadPacketsFromInterface { std::optional<Error> lastSendError; };
        struct readyToReceivePacketDataFromConnection { std::optional<Error> lastWriteError; };
        struct receivedPacketDataFromConnection { Result<std::vector<TunnelPacket>> result; };
        struct establishServerTunnel {};
        struct startPacketTransfer {};
        using Value = std::variant<establishClientTunnel, receivedServerBCYPort, sentMessage, receivedMessage, createInterface,
                                   readyToReadPacketsFromInterface, readyToReceivePacketDataFromConnection,
                                   receivedPacketDataFromConnection, establishServerTunnel, startPacketTransfer>;
        Value value;
        std::string description() const;
    };

    using Completion = std::function<void(std::optional<Error>)>;
    using ErrorHandler = std::function<void(const Error&)>;

    static std::shared_ptr<TunnelEndpoint> create(std::string id, TunnelInterfaceType interfaceType,
                                                  std::shared_ptr<TunnelConnection> connection, QueuePtr workQueue);
    // With the id "tunnelendpoint-N" from a process-wide counter.
    static std::shared_ptr<TunnelEndpoint> create(TunnelInterfaceType interfaceType,
                                                  std::shared_ptr<TunnelConnection> connection, QueuePtr workQueue);

    const std::string& id() const { return id_; }
    std::string description() const { return "<TunnelEndpoint: " + id_ + ">"; }
    const std::shared_ptr<TunnelInterface>& localTunnelInterface() const { return localInterface_; }
    const std::optional<IPv6Address>& remoteAddress() const { return remoteAddress_; }
    std::optional<std::uint16_t> serverBCYPort() const { return serverBCYPort_; }
    State state() const { return state_; }
    const std::shared_ptr<TunnelConnection>& connection() const { return connection_; }

    void establishClientTunnel(std::optional<std::uint16_t> mtu, Completion completion);
    void establishServerTunnel(TunnelInterfaceParameters localParameters, IPv6Address remoteAddress, Completion completion);
    void finishEstablishingServerTunnel(std::uint16_t serverBCYPort, Completion completion);
    // started runs on the work queue once the interface's link is up and takes packets: a local
    // program told of the tunnel then reaches the peer at once.
    void startPacketTransfer(ErrorHandler errorHandler, std::function<void()> started = nullptr);

    struct Counters {
        std::int64_t packetsReadFromInterface = 0, packetsWrittenToTunnelConnection = 0;
        std::int64_t packetsReadFromTunnelConnection = 0, packetsWrittenToInterface = 0;
        std::int64_t bytesReadFromInterface = 0, bytesWrittenToTunnelConnection = 0;
        std::int64_t bytesReadFromTunnelConnection = 0, bytesWrittenToInterface = 0;
    };
    const Counters& counters() const { return counters_; }

private:
    TunnelEndpoint(std::string id, TunnelInterfaceType type, std::shared_ptr<TunnelConnection> connection, QueuePtr queue);

    void post(Event event);
    // From a completion already on the work queue: handled at once instead of after another
    // pass through the queue (the packet path's events; their chains end at the next wait).
    void dispatch(Event event);
    void run(Event event);
    void handle(Event event);  // throws the error that fails the endpoint
    void handleTunnelMessage(const TunnelMessage& message);
    void fail(const Error& error);
    void setHandlers(Completion completion);
    void finishStep(State next);
    void receiveMessage();
    void createInterface(State next);
    void interfaceUp(const std::optional<Error>& error);
    void pumpPacketsFromInterface(ReadPacketGroup group);
    void pumpPacketsFromConnection(std::vector<TunnelPacket> packets);
    void answerTooLarge(std::vector<TunnelPacket>& packets);
    // Both pumps write into the interface, one batch at a time.
    void writeToInterface(std::vector<TunnelPacket> packets, TunnelInterface::WriteCompletion completion);
    void writeNextToInterface();
    void logStats();

    const std::string id_;
    const TunnelInterfaceType type_;
    const std::shared_ptr<TunnelConnection> connection_;
    const QueuePtr workQueue_;
    // On workQueue_ from here on.
    std::shared_ptr<TunnelInterface> localInterface_;
    std::optional<IPv6Address> remoteAddress_;
    std::optional<std::uint16_t> serverBCYPort_;
    State state_ = State::start;
    std::optional<TunnelInterfaceParameters> localParameters_;
    std::function<void()> handshakeCompletionHandler_;
    ErrorHandler errorHandler_;
    std::function<void()> startedHandler_;
    TimerPtr statsTimer_;
    Counters counters_;
    std::uint64_t oversizeDropped_ = 0;
    std::uint64_t tooLargeAnswered_ = 0;
    struct InterfaceWrite {
        std::vector<TunnelPacket> packets;
        TunnelInterface::WriteCompletion completion;  // none for answers
    };
    std::deque<InterfaceWrite> interfaceWrites_;
    std::size_t answersQueued_ = 0;
    bool interfaceWriting_ = false;
};

}  // namespace tandrel
