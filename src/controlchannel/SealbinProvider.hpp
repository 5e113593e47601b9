#pragma once

#include "platform/Bytes.hpp"

namespace tandrel {

// The key store behind remote-unlock keys. Both operations throw tandrel::Error.
class SealbinProvider {
public:
    struct Keypair {
        Bytes host;
        Bytes device;
    };

    virtual ~SealbinProvider() = default;
    virtual Keypair newKeypair() = 0;
    virtual void unlock(const Bytes& hostKey, const Bytes& deviceKey) = 0;
};

}  // namespace tandrel
