/*
 * Runs both ends of what two peers do over a control channel once it is set up. The host methods
 * send a request and turn the matching answer into a completion call, trying an error answer
 * first, then the expected case, and treating anything else as an invalid message. The device
 * handlers do the local work and answer under the identifier that came with the request. Remote
 * unlock spans two exchanges: creation leaves one key in the device's pairing record and hands the
 * other to the host, which sends it back later to unlock.
 */
#include "controlchannel/ChannelErrors.hpp"
#include "controlchannel/ControlChannelConnection.hpp"
#include "controlchannel/MessageCases.hpp"
#include "controlchannel/PairedPeerInfo.hpp"
#include "controlchannel/RemoteUnlockKeypair.hpp"

// What a set-up channel is for: tunnel listeners, remote-unlock keys, waking, the unpair notice.

namespace tandrel {

namespace {

using Message = ControlChannelMessage;
using Event = ControlChannelEvent;
using Request = ControlChannelRequest;
using Response = ControlChannelResponse;
using Code = channelerrors::Code;

// The device's error carried by an error answer, if the answer is one.
std::optional<Error> errorOf(const Response& response) {
    // Two error cases exist: the plain one is wrapped into an Error here, the extended one unwraps
    // the error it carries. An empty result only means "not an error answer"; callers must still
    // check that the case is the one they asked for.
    if (auto e = response.as<Response::error>()) return Error(e->_0);
    if (auto e = response.as<Response::errorExtended>()) return e->_0.wrappedValue();
    return std::nullopt;
}

// Wraps the answer in a whole message because messageDescription works on messages. The 0 merely
// fills the identifier field and is not the identifier of the real exchange.
std::string describe(const Response& response) {
    return messageDescription(makeCase<Message>(Message::response{0, response}));
}

Error remoteUnlockUnsupported() { return TandrelError::unimplemented("The device does not support remote unlock."); }

}  // namespace

// --- host ------------------------------------------------------------------------------------

void ControlChannelConnection::requestTunnelBringup(Bytes usingKey, std::optional<TransportProtocolType> transportProtocolType,
                                                    std::optional<std::vector<PeerConnectionInfo>> peerConnectionsInfo,
                                                    std::function<void(Result<TunnelBringupResult>)> onComplete) {
    // The caller must already be running on the connection's queue; the request methods check this
    // but do not hop onto it themselves.
    queue_->assertOnQueueHierarchy();
    // A strong reference, unlike in the remote unlock requests below: the connection, and the
    // transport_ read in the handler, stay alive for as long as the handler is held.
    auto self = shared_from_this();
    sendRequest(makeCase<Request>(Request::createListener{std::move(usingKey), std::move(transportProtocolType),
                                                          std::move(peerConnectionsInfo)}),
                [self, onComplete](const Response& response) {
                    if (auto error = errorOf(response)) return onComplete(*error);
                    const auto* r = response.as<Response::createListener>();
                    // The device's public key is optional in the answer but required for a result,
                    // so an answer without it counts as invalid. The ports and the PSK are passed
                    // on unchecked.
                    if (!r || !r->devicePublicKey) {
                        self->log().error("%{public}s Received unexpected response to tunnel listener creation request: %s",
                                          self->id(), describe(response));
                        return onComplete(Error(channelerrors::withContext(
                            Code::invalidMessageFromPeer, "Invalid response to tunnel listener creation request")));
                    }
                    // The answer carries ports but no host, so the host comes from the transport
                    // this channel already uses. If that lookup fails, the caller gets an error
                    // even though the device has reported its listener as started.
                    auto host = self->transport_->getHost();
                    if (!host) return onComplete(host.error());
                    onComplete(TunnelBringupResult{r->port, r->udpPort, r->udpPSK, std::move(host).value(),
                                                   *r->devicePublicKey});
                });
}

void ControlChannelConnection::requestCreateRemoteUnlockKey(std::function<void(Result<Bytes>)> onComplete) {
    queue_->assertOnQueueHierarchy();
    // Without peer support nothing is sent, and onComplete runs before this method returns, so
    // callers must be ready for a synchronous call.
    if (!peerDeviceSupportsRemoteUnlock()) return onComplete(remoteUnlockUnsupported());
    // The weak reference keeps a pending request from prolonging the connection's life. If the
    // connection is gone when the answer arrives, the handler returns without calling onComplete.
    std::weak_ptr<ControlChannelConnection> weak = weak_from_this();
    sendRequest(Request(Request::createRemoteUnlockKey{}), [weak, onComplete](const Response& response) {
        auto self = weak.lock();
        if (!self) return;
        if (auto error = errorOf(response)) return onComplete(*error);
        if (auto r = response.as<Response::createRemoteUnlockKey>()) return onComplete(r->hostKey);
        self->log().error("%{public}s Received unexpected response to create remote unlock key request: %s", self->id(),
                          describe(response));
        onComplete(Error(channelerrors::withContext(Code::invalidMessageFromPeer,
                                                    "Invalid response to create remote unlock key request")));
    });
}

// Takes the host key that requestCreateRemoteUnlockKey delivered earlier. Success carries no data:
// an empty optional means the device answered with the remoteUnlock case.
void ControlChannelConnection::requestRemoteUnlock(Bytes hostKey, std::function<void(std::optional<Error>)> onComplete) {
    queue_->assertOnQueueHierarchy();
    if (!peerDeviceSupportsRemoteUnlock()) return onComplete(remoteUnlockUnsupported());
    std::weak_ptr<ControlChannelConnection> weak = weak_from_this();
    sendRequest(Request(Request::remoteUnlock{std::move(hostKey)}), [weak, onComplete](const Response& response) {
        auto self = weak.lock();
        if (!self) return;
        if (auto error = errorOf(response)) return onComplete(error);
        if (response.as<Response::remoteUnlock>()) return onComplete(std::nullopt);
        self->log().error("%{public}s Received unexpected response to remote unlock request: %s", self->id(),
                          describe(response));
        onComplete(Error(
            channelerrors::withContext(Code::invalidMessageFromPeer, "Invalid response to remote unlock request")));
    });
}

// Sends an event rather than a request, so there is no answer to wait for and the caller gets no
// result.
void ControlChannelConnection::wakeDevice() {
    sendMessage(makeCase<Message>(Message::event{makeCase<Event>(Event::ping{})}));
}

// Ends the pairing in one of two ways. An authenticated host whose peer allows pair setup keeps
// the channel and drops back to unauthenticated, from where a new pairing session can be prepared.
// In every other situation, including unknown peer options, the connection is invalidated with
// peerUnpaired.
void ControlChannelConnection::notifyPeerOfUnpairing() {
    if (state_.is<State::authenticated>() && localPeerType() == PeerType::host && peerDeviceOptions_ &&
        peerDeviceOptions_->allowsPairSetup) {
        // The notice has to go first, while the encryption stream and the authenticated state are
        // still in place. Only then are the stream, the state and the resolved identity reset.
        sendMessage(makeCase<Message>(Message::event{makeCase<Event>(Event::unpair{})}));
        setEncryptionStream(nullptr);
        setState(State::unauthenticated{});
        resolvedIdentity_ = nullptr;
        return;
    }
    invalidate(InvalidationReason::peerUnpaired{});
}

// --- device ----------------------------------------------------------------------------------

void ControlChannelConnection::handleCreateListenerRequest(const Request::createListener& request,
                                                           std::uint64_t identifier) {
    if (!tunnelListenerCreator_) {
        return sendErrorResponse(identifier,
                                 channelerrors::withContext(Code::unsupportedOperation, "Tunnel listener creator not set"));
    }
    // The listener's result may come after this handler has returned, so the callback keeps the
    // identifier to address its answer and only a weak reference to the connection. If the
    // connection has gone by then, the result is dropped.
    std::weak_ptr<ControlChannelConnection> weak = weak_from_this();
    tunnelListenerCreator_->startListener(
        transport_->isPeerToPeer(), request.key, request.transportProtocolType, request.peerConnectionsInfo,
        shared_from_this(), queue_, [weak, identifier](Result<ListenerStartedResponse> result) {
            auto self = weak.lock();
            if (!self) return;
            if (!result) return self->sendErrorResponse(identifier, result.error());
            const auto& r = result.value();
            self->respond(identifier, makeCase<Response>(Response::createListener{r.port(), r.udpPort(), r.udpPSK(),
                                                                                  r.deviceRawPublicKey()}));
        });
}

// Creates a keypair, stores the device half in the pairing record and sends the host half to the
// peer. The key is saved before the answer goes out, so the host does not receive a key whose
// counterpart failed to be stored. The host key is cleared from the keypair on success and on each
// failure path.
void ControlChannelConnection::handleCreateRemoteUnlockKeyRequest(std::uint64_t identifier) {
    RemoteUnlockKeypair keypair;
    auto fail = [&](const Error& error) {
        keypair.clearHostKey();
        log().error("Failed to create remote unlock key: %@", error.description());
        sendErrorResponse(identifier, error);
    };
    if (!resolvedIdentity_) {
        return fail(channelerrors::withContext(Code::internalStateError, "No pairing record for this connection"));
    }
    // An existing key is not replaced. A second request on the same record gets an error and
    // leaves the stored key as it was.
    if (remoteUnlockKey(*resolvedIdentity_)) {
        return fail(channelerrors::withContext(Code::invalidMessageFromPeer,
                                               "Pairing record already has a remote unlock key."));
    }
    // A custom provider has to be set before the keypair is populated, since it configures the
    // object that creates the keys.
    if (customSealbinProvider_) keypair.configure(customSealbinProvider_);
    try {
        keypair.populateWithNewKeypair();
    } catch (const Error& error) {
        return fail(error);
    }
    // Population can return without throwing and still leave a half unset, so both are checked
    // before either is dereferenced or stored.
    if (!keypair.hostKey() || !keypair.deviceKey()) {
        return fail(channelerrors::withContext(Code::unsupportedOperation, "Failed to create keypair."));
    }
    setRemoteUnlockKey(*resolvedIdentity_, keypair.deviceKey());
    if (auto saved = pairingDataStorageProvider_->save(*resolvedIdentity_); !saved) {
        // The record in memory must keep matching the stored one.
        setRemoteUnlockKey(*resolvedIdentity_, std::nullopt);
        return fail(saved.error());
    }
    respond(identifier, makeCase<Response>(Response::createRemoteUnlockKey{*keypair.hostKey()}));
    keypair.clearHostKey();
}

void ControlChannelConnection::handleRemoteUnlockRequest(const Bytes& key, std::uint64_t identifier) {
    std::optional<Bytes> deviceKey;
    // A missing identity and an identity without a key both leave deviceKey empty. Neither is
    // rejected here; the keypair receives the empty value, and an error is sent only if
    // unlockDevice throws one.
    if (resolvedIdentity_) deviceKey = remoteUnlockKey(*resolvedIdentity_);
    RemoteUnlockKeypair keypair(key, deviceKey);
    if (customSealbinProvider_) keypair.configure(customSealbinProvider_);
    try {
        keypair.unlockDevice();
    } catch (const Error& error) {
        keypair.clearHostKey();
        return sendErrorResponse(identifier, error);
    }
    // The host key is cleared on this path as well as in the catch block, so the keypair does not
    // hold it while the answer is sent.
    keypair.clearHostKey();
    respond(identifier, makeCase<Response>(Response::remoteUnlock{}));
}

}  // namespace tandrel
