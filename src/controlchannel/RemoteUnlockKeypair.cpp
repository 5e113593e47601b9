/*
 * Holds the two keys of a remote unlock and hands them to a replaceable key store. That store
 * starts out as the one that refuses everything, so another must be configured before keys can be
 * made or used. Setters, clearing and destruction zero the old bytes before letting go of them,
 * and failures leave as thrown errors.
 */
#include "controlchannel/RemoteUnlockKeypair.hpp"

#include "platform/Error.hpp"
#include "platform/crypto/Hkdf.hpp"
#include "shared/errors/TandrelError.hpp"

namespace tandrel {
namespace {

// Zeros the bytes but leaves the optional engaged; the callers then replace, reset or destroy it.
void wipe(std::optional<Bytes>& key) {
    if (key) secureWipe(*key);
}

// The remote-unlock failure carrying a further message.
Error unlockFailure(const char* message) {
    Error error = TandrelError::remoteUnlockFailure();
    error.setUserInfoValue(kLocalizedFailureReasonKey, PlistValue(std::string(message)));
    return error;
}

}  // namespace

SealbinProvider::Keypair SealbinUnsupportedSealbinProvider::newKeypair() { throw TandrelError::remoteUnlockKeysUnsupported(); }

void SealbinUnsupportedSealbinProvider::unlock(const Bytes&, const Bytes&) { throw TandrelError::remoteUnlockKeysUnsupported(); }

RemoteUnlockKeypair::RemoteUnlockKeypair() : sealbinProvider_(std::make_shared<SealbinUnsupportedSealbinProvider>()) {}

RemoteUnlockKeypair::RemoteUnlockKeypair(std::optional<Bytes> hostKey, std::optional<Bytes> deviceKey) : RemoteUnlockKeypair() {
    hostKey_ = std::move(hostKey);
    deviceKey_ = std::move(deviceKey);
}

RemoteUnlockKeypair::~RemoteUnlockKeypair() {
    wipe(hostKey_);
    wipe(deviceKey_);
}

void RemoteUnlockKeypair::setHostKey(std::optional<Bytes> key) {
    wipe(hostKey_);
    hostKey_ = std::move(key);
}

void RemoteUnlockKeypair::setDeviceKey(std::optional<Bytes> key) {
    wipe(deviceKey_);
    deviceKey_ = std::move(key);
}

void RemoteUnlockKeypair::clearHostKey() {
    wipe(hostKey_);  // zeros in place
    hostKey_.reset();
}

void RemoteUnlockKeypair::populateWithNewKeypair() {
    // The provider may throw, so it runs before either setter has wiped an existing key.
    SealbinProvider::Keypair pair = sealbinProvider_->newKeypair();
    setHostKey(std::move(pair.host));
    setDeviceKey(std::move(pair.device));
}

void RemoteUnlockKeypair::unlockDevice() {
    // Checked first, so with both keys missing the error names the host key. The same error
    // follows clearHostKey() until a new host key is set.
    if (!hostKey_) throw unlockFailure("Host key is not available.");
    if (!deviceKey_) throw unlockFailure("Device key is not available.");
    sealbinProvider_->unlock(*hostKey_, *deviceKey_);
}

void RemoteUnlockKeypair::configure(std::shared_ptr<SealbinProvider> newSealbinProvider) {
    sealbinProvider_ = std::move(newSealbinProvider);
}

}  // namespace tandrel
