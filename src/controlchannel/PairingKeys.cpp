/*
 * Makes pairing keys, obtains identity resolving keys and wraps the Tessel coder's errors in
 * status codes. The presence-backed generator runs each request as a small state machine on its
 * internal queue: generateIRK registers for the change notification and fetches, answer and
 * noticed together decide on the single retry, and finish hands the result to the target queue.
 * The request's flags have no lock, so they may be touched on that queue only.
 */
#include "controlchannel/PairingKeys.hpp"

#include "controlchannel/PairingExtensions.hpp"
#include "platform/NoDestructor.hpp"
#include "platform/crypto/Curve25519.hpp"
#include "platform/crypto/Hkdf.hpp"
#include "platform/crypto/Random.hpp"
#include "platform/log/Logger.hpp"

namespace tandrel {
namespace {

const Logger& irkLog() {
    static const NoDestructor<Logger> l(kLogSubsystem, "irkgeneration");
    return *l;
}

constexpr const char* kOSStatusErrorDomain = "osstatus";

std::string describe(const std::optional<Error>& e) { return e ? e->description() : "nil"; }

// Writes identifiers only, so no key material reaches the log. Two identities, the second null,
// give "[ABC, nil]" when the first is called ABC; an empty list gives "[]".
std::string describe(const std::optional<std::vector<std::shared_ptr<FXPairingIdentity>>>& ids) {
    if (!ids) return "nil";
    std::string out = "[";
    for (std::size_t i = 0; i < ids->size(); ++i) out += (i ? ", " : "") + ((*ids)[i] ? (*ids)[i]->identifier : "nil");
    return out + "]";
}

}  // namespace

std::pair<Bytes, Bytes> generatePairingKeyPair() {
    Ed25519KeyPair pair = ed25519Generate();
    return {std::move(pair.publicKey), std::move(pair.secretKey)};
}

Bytes InProcessIRKGenerator::generateIRKSync() const {
    Bytes seed = randomBytes(16);
    Bytes irk = hkdf(DigestAlgorithm::sha512, seed, {}, {}, 16);
    // HKDF is deterministic, so whoever held the seed could derive the same key again.
    secureWipe(seed);
    return irk;
}

void InProcessIRKGenerator::generateIRK(std::function<void(Result<Bytes>)> completion) {
    if (completion) completion(generateIRKSync());
}

// State of one generateIRK call. notified and failed may become true in either order, and the
// retry starts when the second of them does; finished closes the request to late answers and
// notices. A token of -1 means no registration is held.
struct VonderIRKGenerator::Request {
    bool notified = false;
    bool failed = false;
    bool finished = false;
    int token = -1;
    std::function<void(Result<Bytes>)> completion;
};

VonderIRKGenerator::VonderIRKGenerator(QueuePtr queue, std::shared_ptr<VonderClient> client,
                                       SystemNotificationCenter& notifications)
    : _tdClient(std::move(client)),
      _targetQueue(std::move(queue)),
      _internalStateQueue(SerialQueue::create("com.quorvel.tandrel.irkgeneration")),
      notifications_(notifications) {
    // Client answers must arrive on the internal queue, since the fetch callback checks for it and
    // changes the request without a lock. Blocking that queue, for instance in getIdentities with
    // this client, would keep the answer from ever being delivered.
    _tdClient->setDispatchQueue(_internalStateQueue);
}

void VonderIRKGenerator::checkOnInternalQueue() const {
    if (!_internalStateQueue->isCurrent()) TANDREL_BUG(irkLog(), "IRK generation off its internal queue");
}

void VonderIRKGenerator::generateIRK(std::function<void(Result<Bytes>)> completion) {
    // The generator is a value its callers may drop at once; the request keeps what it needs.
    auto self = std::make_shared<VonderIRKGenerator>(*this);
    _internalStateQueue->async([self, completion = std::move(completion)]() mutable {
        self->checkOnInternalQueue();
        auto request = std::make_shared<Request>();
        request->completion = std::move(completion);
        // Registered before the first fetch, so a change announced while that fetch is under way
        // is recorded and not lost.
        request->token = self->notifications_.registerNotification(
            kIdentitiesChangedNotification, self->_internalStateQueue,
            [self, request](const std::string& name) { self->noticed(request, name); });
        self->fetch(request);
    });
}

void VonderIRKGenerator::fetch(const std::shared_ptr<Request>& request) {
    checkOnInternalQueue();
    irkLog().log("Beginning to fetch IRK from Vonder");
    // The copy shares the client and queues, and keeps them alive until the callback has run.
    auto self = std::make_shared<VonderIRKGenerator>(*this);
    _tdClient->getIdentitiesWithFlags(kVonderIdentityTypeSelf, [self, request](auto identities, std::optional<Error> error) {
        self->checkOnInternalQueue();
        irkLog().log("Received IRK fetch response from Vonder. Error = %s, identities = %s", describe(error), describe(identities));
        if (error) {
            self->answer(request, *error);
        } else if (!identities || identities->empty()) {
            // An empty list counts as a failed fetch. Otherwise only the first identity is looked
            // at, and it must carry a key.
            self->answer(request, makeError(IdentityError::unableToFetchIdentities));
        } else if (!identities->front() || !identities->front()->deviceIRKData) {
            Error e = makeError(IdentityError::unableToFindSelfIdentity);
            self->answer(request, Error(e.domain(), e.code(), "The self identity must have an associated IRK"));
        } else {
            self->answer(request, *identities->front()->deviceIRKData);
        }
    });
}

// Success ends the request at once. A first failure is only recorded, and the request stays open
// until a notification arrives, unless one already has; a second failure goes to the caller.
void VonderIRKGenerator::answer(const std::shared_ptr<Request>& request, Result<Bytes> result) {
    if (request->finished) return;
    if (result.ok()) {
        finish(request, std::move(result));
        return;
    }
    if (request->failed) {
        irkLog().log("Second attempt to fetch IRK from Vonder failed. Propagating error to client: %s", result.error().description());
        finish(request, std::move(result));
        return;
    }
    request->failed = true;
    if (request->notified) {
        irkLog().log("Attempting to fetch IRK from Vonder again due to %{public}s notification", kIdentitiesChangedNotification);
        fetch(request);
    }
}

void VonderIRKGenerator::noticed(const std::shared_ptr<Request>& request, const std::string& name) {
    checkOnInternalQueue();
    irkLog().log("Received %{public}s Kernix notification", name);
    // Only the first notice counts, which limits the request to two fetches. If the first fetch is
    // still running, answer starts the retry should it fail.
    if (request->notified || request->finished) return;
    request->notified = true;
    if (request->failed) {
        irkLog().log("Attempting to fetch IRK from Vonder again due to %{public}s notification", name);
        fetch(request);
    }
}

void VonderIRKGenerator::finish(const std::shared_ptr<Request>& request, Result<Bytes> result) {
    request->finished = true;
    if (request->token != -1) notifications_.cancel(request->token);
    request->token = -1;
    // Moved out so the request lets go of whatever the completion captured, and run on the target
    // queue so that caller code does not occupy the internal one.
    auto completion = std::move(request->completion);
    _targetQueue->async([completion = std::move(completion), result = std::move(result)] {
        if (completion) completion(result);
    });
}

// Replaces the coder's own error with one fixed status, dropping its message. Exceptions of other
// types pass through unchanged.
Bytes TesselEncoderCreateData(const Value& value) {
    try {
        return encodeTessel(value);
    } catch (const Error&) {
        throw Error(kOSStatusErrorDomain, kTesselStatusCannotEncode);
    }
}

Value TesselDecode(ByteView data) {
    try {
        return decodeTessel(data);
    } catch (const Error&) {
        throw Error(kOSStatusErrorDomain, kTesselStatusCannotDecode);
    }
}

}  // namespace tandrel
