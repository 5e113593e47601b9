#pragma once

#include <memory>
#include <optional>

#include "controlchannel/SealbinProvider.hpp"
#include "platform/Bytes.hpp"

namespace tandrel {

// The key store this system has: it refuses every operation with the "unsupported" error.
class SealbinUnsupportedSealbinProvider : public SealbinProvider {
public:
    Keypair newKeypair() override;
    void unlock(const Bytes& hostKey, const Bytes& deviceKey) override;
};

// A device-side remote-unlock key pair for one request: the host key leaves the device once, the
// device key stays in the host's pairing record. Both are wiped when the object goes.
class RemoteUnlockKeypair {
public:
    RemoteUnlockKeypair();
    RemoteUnlockKeypair(std::optional<Bytes> hostKey, std::optional<Bytes> deviceKey);
    virtual ~RemoteUnlockKeypair();
    RemoteUnlockKeypair(const RemoteUnlockKeypair&) = delete;
    RemoteUnlockKeypair& operator=(const RemoteUnlockKeypair&) = delete;

    virtual const std::optional<Bytes>& hostKey() const { return hostKey_; }
    virtual void setHostKey(std::optional<Bytes> key);
    virtual const std::optional<Bytes>& deviceKey() const { return deviceKey_; }
    virtual void setDeviceKey(std::optional<Bytes> key);
    virtual const std::shared_ptr<SealbinProvider>& sealbinProvider() const { return sealbinProvider_; }
    virtual void setSealbinProvider(std::shared_ptr<SealbinProvider> provider) { sealbinProvider_ = std::move(provider); }

    // Overwrites the host key's bytes with zeros and drops it.
    virtual void clearHostKey();
    // Both keys from the provider; on its error neither key changes. Throws.
    virtual void populateWithNewKeypair();
    // Asks the provider to unlock with both keys. Throws.
    virtual void unlockDevice();
    virtual void configure(std::shared_ptr<SealbinProvider> newSealbinProvider);

private:
    std::optional<Bytes> hostKey_;
    std::optional<Bytes> deviceKey_;
    std::shared_ptr<SealbinProvider> sealbinProvider_;
};

}  // namespace tandrel
