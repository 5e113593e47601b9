/*
 * Connects a pairing session's handlers to a store by turning each Result the provider returns
 * into what a handler must give back: a pointer or flag, plus an optional error slot. The find and
 * save handlers are installed at once, but the identity handler only when the provider answers, so
 * a caller should wait for the completion before relying on the identity. The second function
 * installs handlers that simply fail.
 */
#include "controlchannel/PairingSessionStorage.hpp"

namespace tandrel {

void configure(FXPairingSession& session, std::shared_ptr<PairingDataStorageProvider> provider,
               std::function<void()> completion) {
    session.setFindPeerHandler([provider](const FXPairedPeer& peer, std::uint64_t, Error* error) -> std::shared_ptr<FXPairedPeer> {
        auto found = provider->fetchPeer(peer);
        if (!found) {
            if (error) *error = found.error();
            return nullptr;
        }
        return found.value();
    });
    session.setSavePeerHandler([provider](const FXPairedPeer& peer, std::uint64_t, Error* error) {
        auto saved = provider->save(peer);
        if (!saved) {
            if (error) *error = saved.error();
            return false;
        }
        return true;
    });
    // Held weakly so that a pending identity lookup does not keep the session alive. The queue is
    // taken now because the completion must still run if the session has gone by then.
    std::weak_ptr<FXPairingSession> weak = session.weak_from_this();
    QueuePtr queue = session.dispatchQueue();
    provider->copyOrCreateSelfIdentity(
        [weak, queue, provider, completion = std::move(completion)](Result<std::shared_ptr<FXPairingIdentity>> result) {
            if (auto s = weak.lock()) {
                // The whole result is captured, a failure included, so a failed lookup answers
                // each later call with the same error and is not retried.
                s->setCopyIdentityHandler([result](std::uint64_t, Error* error) -> std::shared_ptr<FXPairingIdentity> {
                    if (!result) {
                        if (error) *error = result.error();
                        return nullptr;
                    }
                    return result.value();
                });
            }
            queue->async([completion] {
                if (completion) completion();
            });
        });
}

void configureFailing(FXPairingSession& session) {
    session.setFindPeerHandler([](const FXPairedPeer&, std::uint64_t, Error*) -> std::shared_ptr<FXPairedPeer> { return nullptr; });
    session.setSavePeerHandler([](const FXPairedPeer&, std::uint64_t, Error*) { return false; });
    session.setCopyIdentityHandler([](std::uint64_t, Error*) -> std::shared_ptr<FXPairingIdentity> { return nullptr; });
}

}  // namespace tandrel
