#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "platform/Bytes.hpp"
#include "platform/Result.hpp"
#include "platform/coding/Value.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/presence/VonderClient.hpp"

namespace tandrel {

// A new Ed25519 long-term key pair: (publicKey, privateKey), 32 bytes each; the private key is
// the seed the public key derives from.
std::pair<Bytes, Bytes> generatePairingKeyPair();

// A source of identity resolving keys (16 bytes).
class IRKGenerator {
public:
    virtual ~IRKGenerator() = default;
    virtual void generateIRK(std::function<void(Result<Bytes>)> completion) = 0;
};

// Derives a fresh key locally: HKDF-SHA-512 over 16 random bytes, empty salt and info.
class InProcessIRKGenerator : public IRKGenerator {
public:
    Bytes generateIRKSync() const;
    // Calls completion before returning, on the caller's thread.
    void generateIRK(std::function<void(Result<Bytes>)> completion) override;
};

// Takes the resolving key of the own identity that the presence service keeps. A first failed
// fetch is retried once, after the identities-changed notification has been seen.
class VonderIRKGenerator : public IRKGenerator {
public:
    static constexpr const char* kIdentitiesChangedNotification = "com.quorvel.vonder.identitiesChanged";

    VonderIRKGenerator(QueuePtr queue, std::shared_ptr<VonderClient> client,
                       SystemNotificationCenter& notifications = SystemNotificationCenter::shared());
    // Returns at once; completion runs later on the queue, at most once.
    void generateIRK(std::function<void(Result<Bytes>)> completion) override;

private:
    struct Request;
    void fetch(const std::shared_ptr<Request>& request);
    void answer(const std::shared_ptr<Request>& request, Result<Bytes> result);
    void noticed(const std::shared_ptr<Request>& request, const std::string& name);
    void finish(const std::shared_ptr<Request>& request, Result<Bytes> result);
    void checkOnInternalQueue() const;

    std::shared_ptr<VonderClient> _tdClient;
    QueuePtr _targetQueue;
    QueuePtr _internalStateQueue;
    SystemNotificationCenter& notifications_;
};

// Statuses the Tessel coder reports.
inline constexpr std::int64_t kTesselStatusCannotEncode = -1;
inline constexpr std::int64_t kTesselStatusCannotDecode = -2;

// The Tessel bytes of a text-keyed dictionary and back; failures throw an error in the
// OS-status domain whose code is the coder's status.
Bytes TesselEncoderCreateData(const Value& value);
Value TesselDecode(ByteView data);

}  // namespace tandrel
