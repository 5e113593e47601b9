#pragma once

#include <optional>
#include <string>

#include "platform/Bytes.hpp"
#include "platform/coding/Value.hpp"

namespace tandrel {

// Text-keyed dictionaries of a paired peer (info, access control); byte values are binary entries.
using PairingDictionary = Value;

// The record of a peer this side has paired with.
class FXPairedPeer {
public:
    FXPairedPeer() = default;
    explicit FXPairedPeer(std::string identifier) : identifier(std::move(identifier)) {}

    std::string identifier;  // upper-case UUID text
    Bytes publicKey;         // the peer's long-term Ed25519 key, 32 bytes
    std::optional<Bytes> altIRK;
    std::string name;
    std::string model;

    // Read and replaced whole; absent when the record has none.
    const std::optional<PairingDictionary>& info() const { return info_; }
    void setInfo(std::optional<PairingDictionary> info) { info_ = std::move(info); }

    const std::optional<PairingDictionary>& acl() const { return acl_; }
    void setAcl(std::optional<PairingDictionary> acl) { acl_ = std::move(acl); }

    bool operator==(const FXPairedPeer&) const = default;

private:
    std::optional<PairingDictionary> info_;
    std::optional<PairingDictionary> acl_;
};

}  // namespace tandrel
