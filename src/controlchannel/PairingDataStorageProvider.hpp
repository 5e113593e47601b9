#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/Bytes.hpp"
#include "platform/Result.hpp"
#include "platform/pairing/FXPairedPeer.hpp"
#include "platform/pairing/FXPairingIdentity.hpp"

namespace tandrel {

// The store of this side's pairing identity and of the peers it paired with; supplied by the
// daemon.
class PairingDataStorageProvider {
public:
    virtual ~PairingDataStorageProvider() = default;

    // Completes exactly once.
    virtual void copyOrCreateSelfIdentity(std::function<void(Result<std::shared_ptr<FXPairingIdentity>>)> completionHandler) = 0;
    virtual Result<std::shared_ptr<FXPairedPeer>> fetchPeer(const FXPairedPeer& matching) = 0;
    virtual Result<void> save(const FXPairedPeer& peer) = 0;
    // The stored peer whose identity resolving key produced the tag, or null.
    virtual std::shared_ptr<FXPairedPeer> resolve(ByteView authTag, ByteView data, std::uint8_t type) = 0;
    virtual Result<Bytes> generateAuthTag(ByteView data) = 0;
    virtual void generateAuthTagCreatingSelfIdentityIfRequired(Bytes data,
                                                               std::function<void(Result<Bytes>)> completionHandler) = 0;
    virtual Result<std::int64_t> numPairedPeers() = 0;
};

}  // namespace tandrel
