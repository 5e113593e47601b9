/*
 * Drives one tunnel from handshake to packet transfer as a state machine on a serial queue. Public
 * calls check the state, keep the caller's completion and post an event, which is then handled
 * according to the current state. A client sends a request and builds its interface from the
 * response; a server builds its interface on the request, then waits for a port before it
 * responds. After that two pumps carry packets, each asking for its next batch once the last one
 * is dealt with. Failure is final: later events are logged and dropped.
 */
#include "tunnel/TunnelEndpoint.hpp"

#include <bit>
#include <cerrno>

#include "platform/NoDestructor.hpp"
#include "platform/log/Logger.hpp"
#include "shared/errors/TandrelError.hpp"
#include "shared/settings/Defaults.hpp"
#include "shared/util/Concurrency.hpp"
#include "platform/netif/TunDevice.hpp"
#include "tunnel/TunnelErrors.hpp"

namespace tandrel {

namespace {

const Logger& logger() {
    static const Logger l(kLogSubsystem, "tunnelendpoint");
    return l;
}

// Numbers the endpoints that are created without an id of their own.
AtomicCounter& endpointCounter() {
    static NoDestructor<AtomicCounter> counter;
    return *counter;
}

// Thrown by a transition to fail the endpoint with this error.
struct Failure {
    Error error;
};

// Leaves the current transition at once, so the code after a check can rely on it. Failure is
// caught in run() alone, so this may be called only from code that run() has entered;
// pumpPacketsFromInterface, which the interface calls back, uses fail() instead.
[[noreturn]] void failWith(Error error) { throw Failure{std::move(error)}; }

std::int64_t totalLength(const std::vector<TunnelPacket>& packets) {
    std::int64_t n = 0;
    for (const auto& p : packets) n += p.length();
    return n;
}

std::string optionalText(const std::optional<Error>& e) { return e ? tunnelErrorText(*e) : "nil"; }

// Serves twice: as the greatest length of an answer, and as the least MTU an answer names.
constexpr std::size_t kMinimumIPv6MTU = 1280;
// Answers waiting for the interface beyond this many are not made: a router limits them too.
constexpr std::size_t kMaxQueuedAnswers = 256;

// The ICMPv6 packet-too-big a router sends for a packet it cannot forward: from the interface's
// address to the packet's sender, quoting as much of the packet as the least IPv6 MTU leaves
// room for.
TunnelPacket packetTooBig(const TunnelPacket& packet, const IPv6Address& from, std::size_t mtu) {
    // The IPv6 header and the ICMPv6 header. They leave 1280 - 48 = 1232 bytes for the quote, so
    // the answer to a 1500-byte packet is exactly 1280 bytes long.
    constexpr std::size_t kHeaders = 40 + 8;
    const ByteView quoted = packet.packetData().first(std::min(packet.packetData().size(), kMinimumIPv6MTU - kHeaders));
    Bytes p(kHeaders + quoted.size(), 0);
    // The payload length of an IPv6 header leaves out the header itself. A full quote gives 8 +
    // 1232 = 1240, or 0x04D8, stored high byte first.
    const std::size_t upper = 8 + quoted.size();
    p[0] = 0x60;
    p[4] = std::uint8_t(upper >> 8), p[5] = std::uint8_t(upper);
    // Next header 58 is ICMPv6, and 255 is the largest hop limit.
    p[6] = 58, p[7] = 255;
    std::copy(from.bytes.begin(), from.bytes.end(), p.begin() + 8);
    const auto& to = packet.ipHeader().sourceAddress;
    std::copy(to.begin(), to.end(), p.begin() + 24);
    // Type 2 is packet-too-big. The code and checksum bytes keep the zeros of the allocation, and
    // the sum below needs the checksum field to be zero while it is taken.
    p[40] = 2;
    // The MTU is stored big-endian in bytes 44 to 47: 1280 becomes 00 00 05 00.
    for (int i = 0; i < 4; ++i) p[44 + i] = std::uint8_t(std::uint32_t(mtu) >> (24 - 8 * i));
    std::copy(quoted.begin(), quoted.end(), p.begin() + kHeaders);
    // The checksum covers the pseudo-header (addresses, length, next header) and the message.
    std::uint32_t sum = std::uint32_t(upper >> 16) + std::uint32_t(upper & 0xFFFF) + 58;
    // Starting at byte 8 takes in both addresses, which lie directly before the message, so one
    // loop covers them all. An odd last byte counts as the high half of a word ending in zero. At
    // most 636 words are added, which cannot overflow 32 bits.
    for (std::size_t i = 8; i < p.size(); i += 2) sum += (std::uint32_t(p[i]) << 8) | (i + 1 < p.size() ? p[i + 1] : 0);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    // Carries were folded in until none was left, because one fold can carry again: 0x2FFFF gives
    // 0x10001, then 0x0002, whose complement 0xFFFD is what gets stored.
    const auto checksum = std::uint16_t(~sum);
    p[42] = std::uint8_t(checksum >> 8), p[43] = std::uint8_t(checksum);
    return TunnelPacket(std::move(p));
}

}  // namespace

const char* TunnelEndpoint::stateName(State state) {
    switch (state) {
        case State::start: return "start";
        case State::clientSendingHandshakeRequest: return "clientSendingHandshakeRequest";
        case State::clientReceivingHandshakeResponse: return "clientReceivingHandshakeResponse";
        case State::serverReceivingHandshakeRequest: return "serverReceivingHandshakeRequest";
        case State::serverWaitingForBCYPort: return "serverWaitingForBCYPort";
        case State::serverSendingHandshakeResponse: return "serverSendingHandshakeResponse";
        case State::receivedInterfaceParameters: return "receivedInterfaceParameters";
        case State::interfaceReady: return "interfaceReady";
        case State::packetTransfer: return "packetTransfer";
        case State::failed: return "failed";
    }
    return "?";
}

std::string TunnelEndpoint::Event::description() const {
    using E = Event;
    if (auto* e = std::get_if<E::establishClientTunnel>(&value)) return "establishClientTunnel(mtu: " + std::to_string(e->mtu) + ")";
    if (auto* e = std::get_if<E::receivedServerBCYPort>(&value)) return "receivedServerBCYPort(" + std::to_string(e->port) + ")";
    if (auto* e = std::get_if<E::sentMessage>(&value)) return "sentMessage(" + optionalText(e->error) + ")";
    if (auto* e = std::get_if<E::receivedMessage>(&value))
        return "receivedMessage(" + (e->result.ok() ? e->result.value().description() : tunnelErrorText(e->result.error())) + ")";
    if (auto* e = std::get_if<E::createInterface>(&value)) return std::string("createInterface(nextState: ") + stateName(e->nextState) + ")";
    if (auto* e = std::get_if<E::readyToReadPacketsFromInterface>(&value))
        return "readyToReadPacketsFromInterface(lastSendError: " + optionalText(e->lastSendError) + ")";
    if (auto* e = std::get_if<E::readyToReceivePacketDataFromConnection>(&value))
        return "readyToReceivePacketDataFromConnection(lastWriteError: " + optionalText(e->lastWriteError) + ")";
    if (auto* e = std::get_if<E::receivedPacketDataFromConnection>(&value))
        return "receivedPacketDataFromConnection(" +
               (e->result.ok() ? std::to_string(e->result.value().size()) + " packets" : tunnelErrorText(e->result.error())) + ")";
    if (std::holds_alternative<E::establishServerTunnel>(value)) return "establishServerTunnel";
    // Whatever was not matched above gets this name, so a new kind of event needs its own test
    // before this line or it is logged as a start of transfer.
    return "startPacketTransfer";
}

std::shared_ptr<TunnelEndpoint> TunnelEndpoint::create(std::string id, TunnelInterfaceType type,
                                                       std::shared_ptr<TunnelConnection> connection, QueuePtr queue) {
    return std::shared_ptr<TunnelEndpoint>(new TunnelEndpoint(std::move(id), std::move(type), std::move(connection), std::move(queue)));
}

std::shared_ptr<TunnelEndpoint> TunnelEndpoint::create(TunnelInterfaceType type, std::shared_ptr<TunnelConnection> connection,
                                                       QueuePtr queue) {
    return create(endpointCounter().nextIdentifier("tunnelendpoint-"), std::move(type), std::move(connection), std::move(queue));
}

TunnelEndpoint::TunnelEndpoint(std::string id, TunnelInterfaceType type, std::shared_ptr<TunnelConnection> connection,
                               QueuePtr queue)
    : id_(std::move(id)), type_(std::move(type)), connection_(std::move(connection)), workQueue_(std::move(queue)) {}

// Splits one completion into a success half and a failure half. finishStep() and fail() both clear
// the pair, so the completion runs at most once. While the pair is set a step is in progress,
// which the public calls check for.
void TunnelEndpoint::setHandlers(Completion completion) {
    handshakeCompletionHandler_ = [completion] { completion(std::nullopt); };
    errorHandler_ = [completion](const Error& e) { completion(e); };
}

void TunnelEndpoint::establishClientTunnel(std::optional<std::uint16_t> mtu, Completion completion) {
    logger().info("TunnelEndpoint: Establishing a client tunnel with MTU = %{public}s", mtu ? std::to_string(*mtu) : "nil");
    // The state leaves start only when the posted event runs, so the handler checks are what catch
    // a second call made before then.
    if (state_ != State::start || handshakeCompletionHandler_ || errorHandler_)
        TANDREL_BUG(logger(), "TunnelEndpoint: establishClientTunnel outside the start state");
    std::uint16_t m = mtu ? *mtu : type_.defaultMTU();
    if (m < type_.minSupportedMTU) {
        logger().error("%{public}s: the client tunnel MTU = %{public}s is less than the minimum supported MTU = %{public}s", id_,
                       std::to_string(m), std::to_string(type_.minSupportedMTU));
        // A refused MTU is answered within the call and before anything is stored. The endpoint
        // stays in the start state, and a new attempt with another MTU is possible.
        return completion(TandrelError::mtuIsLessThanMinSupportedMTU());
    }
    if (m > type_.maxSupportedMTU) {
        logger().error("%{public}s: the client tunnel MTU = %{public}s is more than the maximum supported MTU = %{public}s", id_,
                       std::to_string(m), std::to_string(type_.maxSupportedMTU));
        return completion(TandrelError::mtuIsMoreThanMaxSupportedMTU());
    }
    setHandlers(std::move(completion));
    post({Event::establishClientTunnel{m}});
}

void TunnelEndpoint::establishServerTunnel(TunnelInterfaceParameters local, IPv6Address remote, Completion completion) {
    if (state_ != State::start || handshakeCompletionHandler_ || errorHandler_ || local.address == remote)
        TANDREL_BUG(logger(), "TunnelEndpoint: establishServerTunnel outside the start state or with equal addresses");
    if (local.mtu < type_.minSupportedMTU) {
        logger().error("%{public}s: the server tunnel MTU = %{public}s is less than the minimum supported MTU = %{public}s", id_,
                       std::to_string(local.mtu), std::to_string(type_.minSupportedMTU));
        return completion(TandrelError::mtuIsLessThanMinSupportedMTU());
    }
    if (local.mtu > type_.maxSupportedMTU) {
        logger().error("%{public}s: the server tunnel MTU = %{public}s is more than the maximum supported MTU = %{public}s", id_,
                       std::to_string(local.mtu), std::to_string(type_.maxSupportedMTU));
        return completion(TandrelError::mtuIsMoreThanMaxSupportedMTU());
    }
    setHandlers(std::move(completion));
    // The event carries no values: the transitions read these two fields, so they must be set
    // before it is posted.
    localParameters_ = local;
    remoteAddress_ = remote;
    post({Event::establishServerTunnel{}});
}

void TunnelEndpoint::finishEstablishingServerTunnel(std::uint16_t port, Completion completion) {
    // In another state, such as failed, the call does nothing and its completion is not run.
    if (state_ != State::serverWaitingForBCYPort) return;
    if (port == 0 || handshakeCompletionHandler_ || errorHandler_)
        TANDREL_BUG(logger(), "TunnelEndpoint: finishEstablishingServerTunnel with port 0 or a step in progress");
    setHandlers(std::move(completion));
    post({Event::receivedServerBCYPort{port}});
}

void TunnelEndpoint::startPacketTransfer(ErrorHandler errorHandler, std::function<void()> started) {
    if (state_ != State::interfaceReady || handshakeCompletionHandler_ || errorHandler_)
        TANDREL_BUG(logger(), "TunnelEndpoint: startPacketTransfer before the interface is ready");
    // There is no success half here: the error handler stays set for as long as packets flow, and
    // started tells separately that the interface is up.
    errorHandler_ = std::move(errorHandler);
    startedHandler_ = std::move(started);
    post({Event::startPacketTransfer{}});
    std::int64_t interval = Defaults::tunnelPacketFlowStatsInterval().wrappedValue();
    // An interval below one second turns the periodic statistics off.
    if (interval >= 1) {
        // The endpoint owns the timer, so a strong reference in its callback would keep the
        // endpoint alive through its own member.
        std::weak_ptr<TunnelEndpoint> weak = weak_from_this();
        statsTimer_ = workQueue_->every(std::chrono::nanoseconds(0), std::chrono::seconds(interval), [weak] {
            if (auto self = weak.lock()) self->logStats();
        });
    }
}

void TunnelEndpoint::interfaceUp(const std::optional<Error>& error) {
    // The interface may answer after a pump has already failed the endpoint. That error has been
    // reported, so a late answer must neither report another nor run started.
    if (state_ == State::failed) return;
    if (error) return fail(*error);
    // The handler is taken out before it is called, so it cannot run twice.
    if (auto started = std::exchange(startedHandler_, nullptr)) started();
}

// Queues the event for a later turn, so the code that posts it finishes first. The weak reference
// means a waiting event does not keep the endpoint alive.
void TunnelEndpoint::post(Event event) {
    std::weak_ptr<TunnelEndpoint> weak = weak_from_this();
    workQueue_->async([weak, event = std::move(event)]() mutable {
        if (auto self = weak.lock()) self->run(std::move(event));
    });
}

// Handles the event in place when already on the work queue, sparing the packet path a turn per
// batch. It enters through run(), so a failure raised by the nested event is caught there and does
// not unwind into the callback that dispatched it.
void TunnelEndpoint::dispatch(Event event) {
    if (!workQueue_->isCurrent()) return post(std::move(event));
    run(std::move(event));
}

void TunnelEndpoint::run(Event event) {
    try {
        handle(std::move(event));
    } catch (const Failure& f) {
        fail(f.error);
    }
}

void TunnelEndpoint::receiveMessage() {
    std::weak_ptr<TunnelEndpoint> weak = weak_from_this();
    connection_->receiveControlMessage([weak](Result<TunnelMessage> r) {
        if (auto self = weak.lock()) self->post({Event::receivedMessage{std::move(r)}});
    });
}

// The new state is set and both handlers are cleared before the completion is called, because the
// completion may begin the next step at once. startPacketTransfer, for one, insists on
// interfaceReady and on empty handlers.
void TunnelEndpoint::finishStep(State next) {
    auto completion = std::move(handshakeCompletionHandler_);
    state_ = next;
    handshakeCompletionHandler_ = nullptr;
    errorHandler_ = nullptr;
    if (completion) completion();
}

// Matches the event against the current state. A case returns once it has taken its event; a break
// means that the event does not belong to the state, and leads to the fault at the end, which
// fails the endpoint.
void TunnelEndpoint::handle(Event event) {
    workQueue_->assertOnQueueHierarchy();
    using E = Event;
    auto& v = event.value;
    // Callbacks already under way when the endpoint failed still deliver their events, so these
    // are expected here and are not treated as an inconsistency.
    if (state_ == State::failed) {
        logger().info("%{public}s: ignoring event %{public}s as the endpoint is already in state failed", id_, event.description());
        return;
    }
    std::weak_ptr<TunnelEndpoint> weak = weak_from_this();
    switch (state_) {
        case State::start:
            if (auto* e = std::get_if<E::establishClientTunnel>(&v)) {
                logger().info("%{public}s: Client sending handshake request", id_);
                // The state moves before the send begins, so the sentMessage event always finds
                // the state that accepts it.
                state_ = State::clientSendingHandshakeRequest;
                connection_->send(TunnelMessage(TunnelMessage::clientHandshakeRequest{e->mtu}), [weak](std::optional<Error> err) {
                    if (auto self = weak.lock()) self->post({E::sentMessage{std::move(err)}});
                });
                return;
            }
            if (std::holds_alternative<E::establishServerTunnel>(v)) {
                logger().info("TunnelEndpoint: Server waiting for handshake request");
                state_ = State::serverReceivingHandshakeRequest;
                receiveMessage();
                return;
            }
            break;
        case State::clientSendingHandshakeRequest:
            if (auto* e = std::get_if<E::sentMessage>(&v)) {
                if (e->error)
                    failWith(withDetail(TandrelError::networkingError(), "Client unable to send tunnel handshake request.", e->error));
                logger().info("%{public}s: Client sent handshake request, waiting for server response", id_);
                state_ = State::clientReceivingHandshakeResponse;
                receiveMessage();
                return;
            }
            break;
        case State::clientReceivingHandshakeResponse:
        case State::serverReceivingHandshakeRequest:
            if (auto* e = std::get_if<E::receivedMessage>(&v)) {
                if (!e->result.ok()) {
                    if (state_ == State::clientReceivingHandshakeResponse)
                        failWith(withDetail(TandrelError::networkingError(), "Client unable to receive tunnel handshake response.",
                                            e->result.error()));
                    failWith(TandrelError::networkingError().wrapping(e->result.error()));
                }
                return handleTunnelMessage(e->result.value());
            }
            break;
        case State::serverWaitingForBCYPort:
            if (auto* e = std::get_if<E::receivedServerBCYPort>(&v)) {
                serverBCYPort_ = e->port;
                // This is the tunnel as the client sees it: the server's remote address becomes
                // the client's own, while netmask and MTU are shared. The MTU has by now been
                // lowered to the client's request where that was smaller.
                TunnelInterfaceParameters client{*remoteAddress_, localParameters_->netmask, localParameters_->mtu};
                logger().info("%{public}s: Server sending handshake response", id_);
                state_ = State::serverSendingHandshakeResponse;
                connection_->send(TunnelMessage(TunnelMessage::serverHandshakeResponse{client, localParameters_->address, e->port}),
                                  [weak](std::optional<Error> err) {
                                      if (auto self = weak.lock()) self->post({E::sentMessage{std::move(err)}});
                                  });
                return;
            }
            break;
        case State::serverSendingHandshakeResponse:
            if (auto* e = std::get_if<E::sentMessage>(&v)) {
                if (e->error)
                    failWith(withDetail(TandrelError::networkingError(), "Server unable to send tunnel handshake response.", e->error));
                logger().info("%{public}s: Server sent handshake response", id_);
                // The server's interface was created before it waited for the port, so sending the
                // response is its last step.
                return finishStep(State::interfaceReady);
            }
            break;
        case State::receivedInterfaceParameters:
            if (auto* e = std::get_if<E::createInterface>(&v)) return createInterface(e->nextState);
            break;
        case State::interfaceReady:
            if (std::holds_alternative<E::startPacketTransfer>(v)) {
                logger().info("%{public}s: Starting packet transfer on %s, MTU=%hu, maxPendingPackets=%u", id_,
                              localInterface_->interfaceName(), localParameters_->mtu, type_.maxSupportedPendingPackets());
                // Must come before the nested handle() calls, which choose by state_ and would
                // otherwise fail on an event that interfaceReady does not accept.
                state_ = State::packetTransfer;
                // Handled directly and not posted: a posted event would run after bringUp, and the
                // read would not be armed in time.
                handle({E::readyToReadPacketsFromInterface{}});
                // Up only with a read armed: what a local program sends once it can is read,
                // never left to the interface's short queue.
                localInterface_->bringUp([weak](std::optional<Error> e) {
                    if (auto self = weak.lock()) self->interfaceUp(e);
                });
                // If bringUp answers in place with an error, the endpoint has failed by now and
                // this event is merely logged.
                handle({E::readyToReceivePacketDataFromConnection{}});
                return;
            }
            break;
        case State::packetTransfer:
            if (auto* e = std::get_if<E::readyToReadPacketsFromInterface>(&v)) {
                // The outcome of the previous send travels with the request for the next read, so
                // a failed send ends the tunnel here before more packets are taken from the
                // interface.
                if (e->lastSendError) failWith(*e->lastSendError);
                localInterface_->readPackets([weak](ReadPacketGroup group) {
                    if (auto self = weak.lock()) self->pumpPacketsFromInterface(std::move(group));
                });
                return;
            }
            if (auto* e = std::get_if<E::readyToReceivePacketDataFromConnection>(&v)) {
                if (e->lastWriteError) failWith(*e->lastWriteError);
                connection_->receivePackets([weak](Result<std::vector<TunnelPacket>> r) {
                    if (auto self = weak.lock()) self->dispatch({E::receivedPacketDataFromConnection{std::move(r)}});
                });
                return;
            }
            if (auto* e = std::get_if<E::receivedPacketDataFromConnection>(&v)) {
                if (!e->result.ok()) failWith(e->result.error());
                return pumpPacketsFromConnection(std::move(e->result).value());
            }
            break;
        case State::failed: return;
    }
    // The cases that break have not moved anything out of the event, so it can still be described
    // in full.
    logger().fault("%{public}s: internal inconsistency: Unexpected event (%{public}s) received in state: %{public}s", id_,
                   event.description(), stateName(state_));
    failWith(withDetail(TandrelError::tunnelError(), "TunnelEndpoint internal inconsistency: Unexpected event (" +
                                                         event.description() + ") received in state: " + stateName(state_)));
}

// Accepts the one message that fits the role and state, and fails the endpoint for any other. It
// runs inside handle(), so the nested createInterface event and the failures raised here reach the
// same catch in run().
void TunnelEndpoint::handleTunnelMessage(const TunnelMessage& message) {
    if (state_ == State::clientReceivingHandshakeResponse) {
        if (const auto* r = message.as<TunnelMessage::serverHandshakeResponse>()) {
            logger().info("%{public}s: Client received handshake response", id_);
            const auto& p = r->clientParameters;
            // The client adopts the server's MTU as it stands, so both bounds are checked here.
            if (p.mtu < type_.minSupportedMTU || p.mtu > type_.maxSupportedMTU)
                failWith(withDetail(TandrelError::tunnelError(),
                                    "Client received handshake response with unsupported MTU: " + std::to_string(p.mtu)));
            if (!p.address.isUniqueLocalAddress() || !r->serverAddress.isUniqueLocalAddress())
                failWith(withDetail(TandrelError::tunnelError(),
                                    "Client received non-locally assigned unique local address from server (local = " +
                                        p.address.text() + ", remote = " + r->serverAddress.text() + ")"));
            // The prefix becomes a route on the host: a broken or short mask could take traffic
            // that is not the tunnel's, and an address equal to the peer's makes no tunnel.
            auto prefix = prefixLengthOfNetmask(p.netmask.bytes);
            // A mask of ffff:ffff:ffff:ffff:: has prefix length 64 and passes, while fe00:: has
            // length 7 and is refused.
            if (!prefix || *prefix < 8)
                failWith(withDetail(TandrelError::tunnelError(),
                                    "Client received handshake response with unusable netmask: " + p.netmask.text()));
            if (p.address.bytes == r->serverAddress.bytes)
                failWith(withDetail(TandrelError::tunnelError(),
                                    "Client received handshake response with its own address as the server address: " +
                                        p.address.text()));
            // Stored only after all the checks, so a refused response leaves these fields
            // untouched.
            localParameters_ = p;
            remoteAddress_ = r->serverAddress;
            serverBCYPort_ = r->serverBCYPort;
            state_ = State::receivedInterfaceParameters;
            return handle({Event::createInterface{State::interfaceReady}});
        }
    } else if (state_ == State::serverReceivingHandshakeRequest) {
        if (const auto* r = message.as<TunnelMessage::clientHandshakeRequest>()) {
            logger().info("%{public}s: Server received handshake request", id_);
            // Only the lower bound needs a check. The minimum taken below keeps the server's own
            // MTU as the upper one, and that was checked when the tunnel was set up: a request for
            // 65535 against a local 16000 gives 16000.
            if (r->mtu < type_.minSupportedMTU)
                failWith(withDetail(TandrelError::tunnelError(),
                                    "Server received handshake request with unsupported MTU: " + std::to_string(r->mtu) + "."));
            localParameters_->mtu = std::min(localParameters_->mtu, r->mtu);
            state_ = State::receivedInterfaceParameters;
            return handle({Event::createInterface{State::serverWaitingForBCYPort}});
        }
    }
    failWith(withDetail(TandrelError::connectionFailed(), "Received unexpected tunnel message: " + message.description() + "."));
}

// Both roles come through here. The client goes on to interfaceReady and is done with its
// handshake; the server goes on to wait for its port, and its first completion reports that the
// interface exists.
void TunnelEndpoint::createInterface(State next) {
    logger().info("%{public}s: Creating virtual interface", id_);
    auto created = type_.create(workQueue_, *localParameters_, type_.maxSupportedPendingPackets(), connection_->physicalInterfaceName());
    if (!created.ok())
        failWith(withDetail(TandrelError::tunnelError(), "Tunnel virtual interface creation failed.", created.error()));
    // Stored before finishStep() runs the completion, so the caller is told of success with the
    // interface already in place.
    localInterface_ = std::move(created).value();
    finishStep(next);
}

// Moves to the final state and reports the error once. The success half is dropped unrun, since it
// may hold the same completion as the error handler. Neither the connection nor the interface is
// closed here.
void TunnelEndpoint::fail(const Error& error) {
    logger().error("%{public}s: failed with error: %s", id_, tunnelErrorText(error));
    state_ = State::failed;
    handshakeCompletionHandler_ = nullptr;
    startedHandler_ = nullptr;
    if (statsTimer_) {
        statsTimer_->cancel();
        statsTimer_.reset();
    }
    if (errorHandler_) {
        // Moved out and cleared before the call, so that a handler that reenters the endpoint, or
        // releases what it holds, does not touch a function still stored here.
        auto handler = std::move(errorHandler_);
        errorHandler_ = nullptr;
        handler(error);
    }
}

// Takes one batch from the interface to the connection: count, drop invalid packets, answer those
// too large, send the rest. The next read is requested from the send's completion, so one batch is
// in flight at a time and a slow connection holds back the reading.
void TunnelEndpoint::pumpPacketsFromInterface(ReadPacketGroup group) {
    workQueue_->assertOnQueueHierarchy();
    if (group.error) {
        // finalize, when the group has one, is called on each way through: here, when nothing is
        // left to send, and otherwise once the send has completed.
        if (group.finalize) group.finalize();
        // The other pump may have failed the endpoint while this read was pending; the first error
        // stands.
        if (state_ != State::failed) fail(*group.error);
        return;
    }
    auto& packets = group.packets;
    // Counted before any packet is dropped, so the read totals include packets that are not sent.
    counters_.packetsReadFromInterface += std::int64_t(packets.size());
    counters_.bytesReadFromInterface += totalLength(packets);
    // Counting first lets a batch with nothing to drop be moved as a whole. Otherwise the valid
    // packets are picked out in their original order.
    std::size_t valid = 0;
    for (const auto& p : packets) valid += p.isValidOutboundPacket(localInterface_->address(), *remoteAddress_);
    std::vector<TunnelPacket> toSend;
    if (valid == packets.size()) {
        toSend = std::move(packets);
    } else {
        logger().error("%{public}s: Dropped %ld invalid packets received from virtual interface %s/%s", id_,
                       std::int64_t(packets.size() - valid), localInterface_->interfaceName(), localInterface_->address().text());
        toSend.reserve(valid);
        for (auto& p : packets)
            if (p.isValidOutboundPacket(localInterface_->address(), *remoteAddress_)) toSend.push_back(std::move(p));
    }
    // Takes packets over the path's limit out of toSend, so the totals below cover just what is
    // handed to the connection.
    answerTooLarge(toSend);
    if (toSend.empty()) {
        if (group.finalize) group.finalize();
        // Posted and not dispatched: with a read that completes in place, a run of batches with
        // nothing to send would otherwise nest deeper with each one.
        post({Event::readyToReadPacketsFromInterface{}});
        return;
    }
    // Taken now because the packets are moved into the send.
    std::int64_t n = std::int64_t(toSend.size()), bytes = totalLength(toSend);
    // The strong reference keeps the endpoint alive until the connection has finished with the
    // batch.
    connection_->send(std::move(toSend), [self = shared_from_this(), n, finalize = std::move(group.finalize)](std::optional<Error> e) {
        if (finalize) finalize();
        // Packets larger than the link now carries are lost as a network loses them: the
        // tunnel goes on. Counted, and told at every doubling.
        if (e && e->domain() == kPosixErrorDomain && e->code() == EMSGSIZE) {
            // With the error cleared, the event below asks for the next read and does not fail the
            // endpoint. The whole batch is counted as dropped.
            e.reset();
            const auto before = self->oversizeDropped_;
            self->oversizeDropped_ += std::uint64_t(n);
            // bit_floor gives the greatest power of two not above the count, so this logs when the
            // count reaches or passes a new power. Going from 3 to 5 logs, as 4 > 3; going from 5
            // to 7 does not, as 4 is below 5.
            if (std::bit_floor(self->oversizeDropped_) > before)
                logger().error("%{public}s: Dropped %llu packets too large for the tunnel connection's path", self->id_,
                               (unsigned long long)self->oversizeDropped_);
        }
        self->dispatch({Event::readyToReadPacketsFromInterface{std::move(e)}});
    });
    counters_.packetsWrittenToTunnelConnection += n;
    counters_.bytesWrittenToTunnelConnection += bytes;
}

// The opposite direction, run inside handle(). The next receive is requested once the interface
// write completes, so a slow interface holds back the connection.
void TunnelEndpoint::pumpPacketsFromConnection(std::vector<TunnelPacket> packets) {
    counters_.packetsReadFromTunnelConnection += std::int64_t(packets.size());
    counters_.bytesReadFromTunnelConnection += totalLength(packets);
    std::size_t before = packets.size();
    std::erase_if(packets, [this](const TunnelPacket& p) {
        return !p.isValidInboundPacket(localInterface_->address(), *remoteAddress_);
    });
    if (packets.size() < before)
        logger().error("%{public}s: Dropped %ld invalid packets received over tunnel connection for interface %s/%s", id_,
                       std::int64_t(before - packets.size()), localInterface_->interfaceName(), localInterface_->address().text());
    if (packets.empty()) {
        // Posted for the same reason as in the other pump: batches that are dropped whole must not
        // nest.
        post({Event::readyToReceivePacketDataFromConnection{}});
        return;
    }
    std::int64_t n = std::int64_t(packets.size()), bytes = totalLength(packets);
    writeToInterface(std::move(packets), [self = shared_from_this(), n, bytes](std::optional<Error> e) {
        self->counters_.packetsWrittenToInterface += n;
        self->counters_.bytesWrittenToInterface += bytes;
        self->dispatch({Event::readyToReceivePacketDataFromConnection{std::move(e)}});
    });
}

// What the connection cannot carry now (its path is narrower than the interface's MTU) is
// answered as a router answers it, so that the sender, TCP above all, sends smaller packets.
void TunnelEndpoint::answerTooLarge(std::vector<TunnelPacket>& packets) {
    const auto limit = connection_->packetSizeLimit();
    if (!limit) return;
    // IPv6 requires links to carry 1280 bytes, so no smaller MTU is named. With a limit of 1200,
    // packets of up to 1280 bytes still go to the connection, and a size error from it is absorbed
    // by the send's completion.
    const std::size_t mtu = std::max(*limit, kMinimumIPv6MTU);
    std::vector<TunnelPacket> answers;
    std::uint64_t unanswered = 0;
    std::erase_if(packets, [&](const TunnelPacket& p) {
        if (p.packetData().size() <= mtu) return false;
        // Counts both the answers still queued and those made in this call. With 250 queued and
        // ten packets too large, six are answered and four are not, yet all ten leave the batch.
        if (answersQueued_ + answers.size() < kMaxQueuedAnswers) answers.push_back(packetTooBig(p, localInterface_->address(), mtu));
        else ++unanswered;
        return true;
    });
    if (answers.empty() && !unanswered) return;
    const auto before = tooLargeAnswered_;
    tooLargeAnswered_ += answers.size() + unanswered;
    // Told at every doubling: the count of packets larger than the path, and what it carries.
    if (std::bit_floor(tooLargeAnswered_) > before)
        logger().info("%{public}s: %llu packets were larger than the %zu bytes the tunnel connection's path carries now; "
                      "answered with packet-too-big",
                      id_, (unsigned long long)tooLargeAnswered_, mtu);
    if (answers.empty()) return;
    // Raised before the write is queued, because writeNextToInterface may take it off the queue,
    // and lower the count again, within the call below.
    answersQueued_ += answers.size();
    // The null completion is what marks this write as answers when it is taken from the queue.
    writeToInterface(std::move(answers), nullptr);
}

// Received packets and packet-too-big answers both come through here, so that they reach the
// interface one write at a time and in the order they were queued.
void TunnelEndpoint::writeToInterface(std::vector<TunnelPacket> packets, TunnelInterface::WriteCompletion completion) {
    interfaceWrites_.push_back({std::move(packets), std::move(completion)});
    writeNextToInterface();
}

// Starts the oldest waiting write unless one is under way. It is called after each queueing and
// after each finished write, so the queue drains without a loop.
void TunnelEndpoint::writeNextToInterface() {
    if (interfaceWriting_ || interfaceWrites_.empty() || !localInterface_) return;
    auto write = std::move(interfaceWrites_.front());
    interfaceWrites_.pop_front();
    // Answers stop counting against their limit when their write begins, not when it ends.
    if (!write.completion) answersQueued_ -= write.packets.size();
    // Set before the call, since writePackets may complete in place and clear it again.
    interfaceWriting_ = true;
    auto self = shared_from_this();
    localInterface_->writePackets(write.packets, [self, completion = std::move(write.completion)](std::optional<Error> e) mutable {
        auto next = [self, completion = std::move(completion), e = std::move(e)]() mutable {
            // Cleared before the completion runs, because that may receive and queue more packets
            // in the same turn. If it has already started another write, the writeNextToInterface
            // call that follows sees the flag set and returns.
            self->interfaceWriting_ = false;
            if (completion) completion(std::move(e));
            self->writeNextToInterface();
        };
        // The plain interface completes in place, already on the work queue.
        if (self->workQueue_->isCurrent()) next();
        else self->workQueue_->async(std::move(next));
    });
}

// Logs running totals, which are not reset here. Reads from the interface can exceed writes to the
// connection by the packets that were dropped as invalid or taken out as too large.
void TunnelEndpoint::logStats() {
    if (!localInterface_) return;
    const auto& c = counters_;
    std::string name = localInterface_->interfaceName(), address = localInterface_->address().text();
    logger().log("%{public}s: Packet transfer stats for %s/%s: written-to-interface=%lld, written-to-connection=%lld, "
                 "read-from-interface=%lld, read-from-connection=%lld",
                 id_, name, address, c.packetsWrittenToInterface, c.packetsWrittenToTunnelConnection, c.packetsReadFromInterface,
                 c.packetsReadFromTunnelConnection);
    logger().log("%{public}s: Byte transfer stats for %s/%s: written-to-interface=%lld, written-to-connection=%lld, "
                 "read-from-interface=%lld, read-from-connection=%lld",
                 id_, name, address, c.bytesWrittenToInterface, c.bytesWrittenToTunnelConnection, c.bytesReadFromInterface,
                 c.bytesReadFromTunnelConnection);
}

}  // namespace tandrel
