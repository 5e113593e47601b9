/*
 * Keeps paired peers in a map keyed by identifier, so pairing code can run without persistent
 * storage and its saves can be inspected. Saving, fetching and counting finish on the caller's
 * thread under one mutex, while the self identity reaches its completion from a serial queue. Two
 * optional errors make the identity request or the save fail on demand.
 */
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "controlchannel/PairingDataStorageProvider.hpp"
#include "platform/dispatch/SerialQueue.hpp"

namespace tandrel::test {

// A pairing store in memory, answering its identity on another thread.
class MemoryPairingStore : public PairingDataStorageProvider {
public:
    std::shared_ptr<FXPairingIdentity> identity = FXPairingIdentity::generate();
    std::optional<Error> identityError;
    // While set, save() returns it and leaves peers unchanged; fetches still work.
    std::optional<Error> saveError;
    std::map<std::string, FXPairedPeer> peers;
    std::mutex lock;
    QueuePtr answerQueue = SerialQueue::create("store-answers");

    void copyOrCreateSelfIdentity(std::function<void(Result<std::shared_ptr<FXPairingIdentity>>)> completion) override {
        // identityError is read when the queued task runs, without the lock, so set it before
        // asking.
        answerQueue->async([this, completion] {
            if (identityError) {
                completion(*identityError);
            } else {
                completion(identity);
            }
        });
    }
    // Only the identifier of matching counts; its other fields are ignored.
    Result<std::shared_ptr<FXPairedPeer>> fetchPeer(const FXPairedPeer& matching) override {
        std::lock_guard<std::mutex> g(lock);
        auto it = peers.find(matching.identifier);
        if (it == peers.end()) return Error("store", 404, "no such peer");
        return std::make_shared<FXPairedPeer>(it->second);
    }
    Result<void> save(const FXPairedPeer& peer) override {
        std::lock_guard<std::mutex> g(lock);
        if (saveError) return *saveError;
        // Saving an identifier again replaces its entry, so numPairedPeers() stays at 1 after two
        // such saves.
        peers[peer.identifier] = peer;
        return {};
    }
    std::shared_ptr<FXPairedPeer> resolve(ByteView, ByteView, std::uint8_t) override { return nullptr; }
    Result<Bytes> generateAuthTag(ByteView) override { return Error("store", 1); }
    void generateAuthTagCreatingSelfIdentityIfRequired(Bytes, std::function<void(Result<Bytes>)>) override {}
    Result<std::int64_t> numPairedPeers() override {
        std::lock_guard<std::mutex> g(lock);
        return static_cast<std::int64_t>(peers.size());
    }
    // An unknown identifier gives an empty optional here, where fetchPeer() gives error 404.
    std::optional<FXPairedPeer> peer(const std::string& identifier) {
        std::lock_guard<std::mutex> g(lock);
        auto it = peers.find(identifier);
        if (it == peers.end()) return std::nullopt;
        return it->second;
    }
};

}  // namespace tandrel::test
