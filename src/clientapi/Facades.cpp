/*
 * Connects the global TD classes to the library's own objects. A public method takes the object
 * behind its handle with object() or fromOpaque, converts the arguments with helpers such as
 * internalQueue, internalOptions and internalCompletion, and forwards the call. Results come back
 * through publicValue, publicError and wrap, and callbacks are wrapped in closures that do the
 * same conversion when they run. The code holds no state of its own. A handle shares ownership of
 * its object, except for the certificate manager, which is only pointed at.
 */
#include "clientapi/Facades.hpp"

#include "shared/clientmessages/DeviceCommands.hpp"

namespace tandrel {

// The error moves into a heap object that the handle owns, so the result does not depend on the
// lifetime of the caller's error.
TDError publicError(Error error) { return TDError(toOpaque(std::make_shared<const Error>(std::move(error)))); }

// No error stays no error. The test has to come first because the value is dereferenced next, and
// because TDError cannot stand for "nothing": its constructor throws on a null object.
std::optional<TDError> publicError(std::optional<Error> error) {
    if (!error) return std::nullopt;
    return publicError(std::move(*error));
}

// The temporary shared pointer from fromOpaque is gone when this returns, so the reference is
// valid only as long as the TDError, or another owner of the same error, is alive. Do not keep a
// reference taken from a temporary TDError.
const Error& internalError(const TDError& error) { return *fromOpaque<const Error>(error.underlyingObject()); }

// Converts by visiting the stored alternative. Containers are rebuilt entry by entry through
// recursive calls, so the result shares no container with the input. For {"a": [1, true]} there
// are four calls: the dictionary, the array, then 1 and true. A new kind of PlistValue needs an
// overload here, unless it converts implicitly to one of the existing parameter types.
TDValue publicValue(const PlistValue& value) {
    struct Visitor {
        TDValue operator()(const PlistValue::Dictionary& d) const {
            TDValue::Dictionary out;
            for (const auto& [key, v] : d) out.emplace(key, publicValue(v));
            return out;
        }
        TDValue operator()(const PlistValue::Array& a) const {
            TDValue::Array out;
            out.reserve(a.size());
            for (const auto& v : a) out.push_back(publicValue(v));
            return out;
        }
        TDValue operator()(const std::string& s) const { return s; }
        TDValue operator()(const Bytes& b) const { return TDBytes(b); }
        TDValue operator()(std::int64_t i) const { return i; }
        // Signed and unsigned integers have separate overloads so that the kind is kept.
        // 18446744073709551615 stays that number, where the signed type would make it -1.
        TDValue operator()(std::uint64_t i) const { return i; }
        TDValue operator()(double d) const { return d; }
        TDValue operator()(bool b) const { return b; }
        TDValue operator()(const PlistDate& d) const { return TDDate{d.secondsSinceReferenceDate}; }
        // A present error is shared with the public value, not copied. A null reference becomes an
        // empty string, because constructing a TDError from it would throw.
        TDValue operator()(const PlistValue::ErrorRef& e) const {
            return e ? TDValue(TDError(toOpaque(e))) : TDValue(std::string());
        }
        // Only the description text crosses over, so the conversion is one way: internalValue
        // turns the result into an ordinary string.
        TDValue operator()(const OpaqueValue& o) const { return o.description; }
    };
    return std::visit(Visitor{}, value.storage());
}

// The reverse of publicValue, with the same recursion. A round trip does not restore everything:
// opaque values and null error references left as strings, and they come back as strings.
PlistValue internalValue(const TDValue& value) {
    struct Visitor {
        PlistValue operator()(const TDValue::Dictionary& d) const {
            PlistValue::Dictionary out;
            for (const auto& [key, v] : d) out.emplace(key, internalValue(v));
            return out;
        }
        PlistValue operator()(const TDValue::Array& a) const {
            PlistValue::Array out;
            out.reserve(a.size());
            for (const auto& v : a) out.push_back(internalValue(v));
            return out;
        }
        PlistValue operator()(const std::string& s) const { return s; }
        PlistValue operator()(const TDBytes& b) const { return Bytes(b); }
        PlistValue operator()(std::int64_t i) const { return i; }
        PlistValue operator()(std::uint64_t i) const { return i; }
        PlistValue operator()(double d) const { return d; }
        PlistValue operator()(bool b) const { return b; }
        PlistValue operator()(const TDDate& d) const { return PlistDate{d.secondsSinceReferenceDate}; }
        // Hands back the Error object the handle already refers to, so an error passed out and in
        // again keeps its identity as well as its contents.
        PlistValue operator()(const TDError& e) const { return PlistValue(fromOpaque<const Error>(e.underlyingObject())); }
    };
    return std::visit(Visitor{}, value.storage());
}

// An empty TDQueue becomes a null pointer, and the called method decides what null means.
// TunnelUsageAssertion::registerInvalidationHandler, for example, then uses the shared client
// callback queue. Code that dereferences the result must rule out the empty queue first, as the
// TDQueue methods do.
QueuePtr internalQueue(const TDQueue& queue) {
    if (!queue) return nullptr;
    return fromOpaque<SerialQueue>(queue.underlyingObject());
}

TDQueue publicQueue(QueuePtr queue) { return TDQueue(toOpaque(std::move(queue))); }

TDUUID publicUUID(const Uuid& uuid) { return TDUUID{uuid.bytes}; }

namespace {

// The info moves into an object of its own, so the public handle stays usable whatever happens to
// the device or assertion it was read from.
std::optional<TDBCYDeviceInfo> wrap(std::optional<BCYDeviceInfo> info) {
    if (!info) return std::nullopt;
    return TDBCYDeviceInfo(toOpaque(std::make_shared<const BCYDeviceInfo>(std::move(*info))));
}

// Adapts a client's completion to the library's error type; the closure owns the handler and
// converts the error at the time of the call. Returning null for an empty handler matters to
// callees that test for it, such as TunnelUsageAssertion::registerInvalidationHandler. A closure
// around an empty function would pass that test and throw std::bad_function_call when run.
std::function<void(std::optional<Error>)> internalCompletion(TDConnectableDevice::Completion handler) {
    // A handler the client left empty is nothing to call.
    if (!handler) return nullptr;
    return [handler = std::move(handler)](std::optional<Error> error) { handler(publicError(std::move(error))); };
}

// Two structs share the name TDPairingOutcomeInfo: the library's in tandrel and the public one in
// the global namespace. Inside this namespace the bare name finds the library's, so the public one
// needs the leading "::". The closure copies field by field from the first to the second, and a
// field added to both has to be added here too.
std::function<void(TDPairingOutcome, tandrel::TDPairingOutcomeInfo)> internalOutcomeHandler(
    TDConnectableDevice::OutcomeHandler handler) {
    if (!handler) return nullptr;
    return [handler = std::move(handler)](TDPairingOutcome outcome, tandrel::TDPairingOutcomeInfo info) {
        ::TDPairingOutcomeInfo out;
        out.error = publicError(std::move(info.error));
        out.lastChallengeAttemptIncorrect = info.lastChallengeAttemptIncorrect;
        out.challengeThrottleSeconds = info.challengeThrottleSeconds;
        // The challenge is dereferenced only when present; otherwise the public field keeps its
        // default.
        if (info.managedConfigurationChallenge) out.managedConfigurationChallenge = publicValue(*info.managedConfigurationChallenge);
        handler(outcome, std::move(out));
    };
}

// Absent options and empty options stay distinct: the first gives nothing, the second an empty
// dictionary.
std::optional<PlistValue::Dictionary> internalOptions(const std::optional<TDConnectableDevice::PairingOptions>& options) {
    if (!options) return std::nullopt;
    PlistValue::Dictionary out;
    for (const auto& [key, value] : *options) out.emplace(key, internalValue(value));
    return out;
}

}  // namespace

}  // namespace tandrel

namespace {
using tandrel::internalCompletion;
using tandrel::internalOptions;
using tandrel::internalOutcomeHandler;
using tandrel::wrap;
}  // namespace

// The public classes are global; these are the library's names they use.
using tandrel::BCYDeviceInfo;
using tandrel::ConnectableDevice;
using tandrel::ConnectableDeviceBrowser;
using tandrel::ConnectableDeviceStateDictionary;
using tandrel::DeviceKeyValueStore;
using tandrel::DeviceWakeupToken;
using tandrel::Error;
using tandrel::fromOpaque;
using tandrel::internalError;
using tandrel::internalQueue;
using tandrel::PlistValue;
using tandrel::publicError;
using tandrel::publicValue;
using tandrel::SerialQueue;
using tandrel::toOpaque;
using tandrel::TunnelUsageAssertion;
using tandrel::Uuid;

// --- values ---------------------------------------------------------------------------------------

std::string TDUUID::text() const { return Uuid{bytes}.text(); }

// Sets the rule that a newly built TDError has an object behind it. internalError relies on it and
// dereferences without a test, so code that may hold a null pointer must check before
// constructing.
TDError::TDError(std::shared_ptr<const TDError_Internal> underlyingObject)
    : underlyingObject_(std::move(underlyingObject)) {
    if (!underlyingObject_) throw std::invalid_argument("an error needs an underlying object");
}

std::string TDError::domain() const { return internalError(*this).domain(); }
std::int64_t TDError::code() const { return internalError(*this).code(); }
std::string TDError::description() const { return internalError(*this).description(); }

// The nested error is shared, not copied. Calling this repeatedly walks down the chain of causes
// until it returns nothing.
std::optional<TDError> TDError::underlyingError() const {
    const auto& underlying = internalError(*this).underlying();
    if (!underlying) return std::nullopt;
    return TDError(toOpaque(underlying));
}

// The dictionary is wrapped in a PlistValue so that publicValue can convert it with its nested
// values. A dictionary converts to a dictionary, so get finds one and the dereference holds. The
// pointer leads into a temporary, which lives until the return value has been copied from it;
// keeping the pointer in a variable would leave it dangling.
std::map<std::string, TDValue> TDError::userInfo() const {
    return *publicValue(PlistValue(internalError(*this).userInfo())).get<TDValue::Dictionary>();
}

// Compares the errors, not the pointers, so two handles of separate objects can be equal.
bool TDError::operator==(const TDError& other) const { return internalError(*this) == internalError(other); }

TDQueue::TDQueue(const std::string& label) : underlyingObject_(toOpaque(SerialQueue::create(label))) {}

// An empty queue has no object to ask, so its label is the empty string.
std::string TDQueue::label() const { return underlyingObject_ ? internalQueue(*this)->label() : std::string(); }

// An empty queue is refused on the calling thread, before anything is posted. internalQueue would
// return null here, and the call through it would be undefined.
void TDQueue::async(std::function<void()> work) const {
    if (!underlyingObject_) throw std::invalid_argument("an empty queue runs no work");
    internalQueue(*this)->async(std::move(work));
}

// An empty queue is never current; the short circuit also keeps the null pointer from being
// dereferenced.
bool TDQueue::isCurrent() const { return underlyingObject_ && internalQueue(*this)->isCurrent(); }

// --- facades --------------------------------------------------------------------------------------

namespace {

// These overloads pick the internal type from the handle's type. The reference outlives the
// temporary shared pointer only because the handle remains an owner, so it must not be used after
// the handle is gone. Device infos, stores and tokens come out const, while assertions, devices
// and browsers can be changed even through a const handle. In fromOpaque a static_assert rejects a
// pair of types that do not belong together.
const BCYDeviceInfo& object(const TDBCYDeviceInfo& f) { return *fromOpaque<const BCYDeviceInfo>(f.underlyingObject()); }
const DeviceKeyValueStore& object(const TDDeviceKeyValueStore& f) {
    return *fromOpaque<const DeviceKeyValueStore>(f.underlyingObject());
}
const DeviceWakeupToken& object(const TDDeviceWakeupToken& f) {
    return *fromOpaque<const DeviceWakeupToken>(f.underlyingObject());
}
TunnelUsageAssertion& object(const TDTunnelUsageAssertion& f) {
    return *fromOpaque<TunnelUsageAssertion>(f.underlyingObject());
}
ConnectableDevice& object(const TDConnectableDevice& f) { return *fromOpaque<ConnectableDevice>(f.underlyingObject()); }
ConnectableDeviceBrowser& object(const TDConnectableDeviceBrowser& f) {
    return *fromOpaque<ConnectableDeviceBrowser>(f.underlyingObject());
}

}  // namespace

std::string TDBCYDeviceInfo::name() const { return object(*this).name(); }
TDUUID TDBCYDeviceInfo::uuid() const { return publicUUID(object(*this).uuid()); }

std::string TDDeviceKeyValueStore::description() const { return object(*this).description(); }

std::optional<TDValue> TDDeviceKeyValueStore::getValue(const std::optional<std::string>& domain,
                                                       const std::string& key) const {
    auto value = object(*this).getValue(domain, key);
    if (!value) return std::nullopt;
    return publicValue(*value);
}

// Goes through publicValue in the same way as TDError::userInfo. A missing domain gives nothing,
// while an existing domain without entries would give an empty dictionary.
std::optional<TDValue::Dictionary> TDDeviceKeyValueStore::getKeyValuePairs(const std::optional<std::string>& domain) const {
    auto pairs = object(*this).getKeyValuePairs(domain);
    if (!pairs) return std::nullopt;
    return *publicValue(PlistValue(std::move(*pairs))).get<TDValue::Dictionary>();
}

std::string TDDeviceWakeupToken::targetUDID() const { return object(*this).targetUDID; }
TDBytes TDDeviceWakeupToken::targetMACAddress() const { return object(*this).targetMACAddress; }
std::int64_t TDDeviceWakeupToken::networkInterfaceIndex() const { return object(*this).networkInterfaceIndex; }
std::uint64_t TDDeviceWakeupToken::tokenVersion() const { return object(*this).tokenVersion; }
std::optional<TDBytes> TDDeviceWakeupToken::data() const { return object(*this).data(); }

// Turns the library's exception into the error parameter. Only tandrel::Error is caught; others,
// such as std::bad_alloc, pass through to the caller. On success the error parameter is left
// untouched, so callers should decide by the return value and not by an error that may remain from
// an earlier call.
std::optional<TDDeviceWakeupToken> TDDeviceWakeupToken::createFromData(const TDBytes& data,
                                                                       std::optional<TDError>& error) {
    try {
        return TDDeviceWakeupToken(toOpaque(std::make_shared<const DeviceWakeupToken>(DeviceWakeupToken::create(data))));
    } catch (const Error& e) {
        error = publicError(e);
        return std::nullopt;
    }
}

// The timeout is widened from 32 to 64 bits, which cannot lose a value; the braces would reject a
// narrowing conversion.
void TDDeviceWakeupToken::wakeDevice(const TDQueue& onQueue, std::uint32_t timeoutSeconds,
                                     std::function<void(std::optional<TDError>)> withCompletion) const {
    object(*this).wakeDevice(internalQueue(onQueue), std::uint64_t{timeoutSeconds},
                             internalCompletion(std::move(withCompletion)));
}

void TDTunnelUsageAssertion::registerInvalidationHandler(const TDQueue& queue,
                                                         std::function<void(std::optional<TDError>)> handler) {
    object(*this).registerInvalidationHandler(internalQueue(queue), internalCompletion(std::move(handler)));
}

void TDTunnelUsageAssertion::releaseAssertion() { object(*this).releaseAssertion(); }

TDBCYDeviceInfo TDTunnelUsageAssertion::trustedBCYDeviceInfo() const {
    // A copy: holding the device info must not keep the assertion from being released.
    return *wrap(object(*this).info().bcyDeviceInfo);
}

bool TDTunnelUsageAssertion::invalidated() const { return object(*this).invalidated(); }

std::string TDConnectableDevice::name() const { return object(*this).name(); }
std::optional<std::string> TDConnectableDevice::model() const { return object(*this).model(); }
std::optional<std::string> TDConnectableDevice::udid() const { return object(*this).udid(); }
std::optional<std::string> TDConnectableDevice::resolvedUDID() const { return object(*this).resolvedUDID(); }
TDConnectableDeviceAuthFlags TDConnectableDevice::authFlags() const { return object(*this).authFlags(); }
TDConnectableDeviceConnectionFlags TDConnectableDevice::connectionFlags() const {
    return object(*this).connectionFlags();
}

std::optional<TDBCYDeviceInfo> TDConnectableDevice::untrustedBCYDeviceInfo() const {
    return wrap(object(*this).untrustedBCYDeviceInfo());
}

std::optional<TDBCYDeviceInfo> TDConnectableDevice::trustedBCYDeviceInfo() const {
    return wrap(object(*this).trustedBCYDeviceInfo());
}

// The handle becomes an owner of the store, so the store can still be read after the device handle
// has been dropped.
std::optional<TDDeviceKeyValueStore> TDConnectableDevice::deviceKVS() const {
    auto store = object(*this).deviceKVS();
    if (!store) return std::nullopt;
    return TDDeviceKeyValueStore(toOpaque(std::move(store)));
}

std::optional<TDBytes> TDConnectableDevice::remoteUnlockKey() const { return object(*this).remoteUnlockKey(); }

std::optional<sockaddr_storage> TDConnectableDevice::copyTunnelAddressSockaddrStorage() const {
    return object(*this).copyTunnelAddressSockaddrStorage();
}

bool TDConnectableDevice::wirelesslyPairableDevice() const { return object(*this).isWirelesslyPairableDevice(); }

std::optional<std::int64_t> TDConnectableDevice::wireProtocolVersion() const {
    auto version = object(*this).wireProtocolVersion();
    if (!version) return std::nullopt;
    return version->rawValue();
}

// Absent fields are written as "(null)". A device named Desk with nothing else known gives
// "name:Desk, udid:(null), model:(null), wireProtocolVersion:(null)". Each field is read by its
// own call, so the text is not one snapshot of the device.
std::string TDConnectableDevice::description() const {
    auto text = [](const std::optional<std::string>& s) { return s ? *s : std::string("(null)"); };
    auto version = wireProtocolVersion();
    return "name:" + name() + ", udid:" + text(udid()) + ", model:" + text(model()) +
           ", wireProtocolVersion:" + (version ? std::to_string(*version) : std::string("(null)"));
}

void TDConnectableDevice::pairNonInteractively(Completion handler) {
    object(*this).pairNonInteractively(nullptr, internalCompletion(std::move(handler)));
}

// The challenge handler is passed on without a wrapper, since the library takes it with the public
// challenge type. An empty one is therefore not filtered here, unlike the completion.
void TDConnectableDevice::pairWithChallengeHandler(std::function<void(TDPairingChallenge)> challengeHandler,
                                                   Completion completion) {
    object(*this).pairWithChallengeHandler(std::move(challengeHandler), internalCompletion(std::move(completion)));
}

void TDConnectableDevice::pairAllowingHostSideInteraction(bool allowed, const TDQueue& targetQueue,
                                                          OutcomeHandler outcomeHandler) {
    object(*this).pairAllowingHostSideInteraction(allowed, internalQueue(targetQueue),
                                                  internalOutcomeHandler(std::move(outcomeHandler)));
}

// The options are converted before the call, so later changes to the client's map have no effect
// on this attempt. The overload without options calls a different library method instead of
// passing absent options to this one.
void TDConnectableDevice::pairAllowingHostSideInteraction(bool allowed, const std::optional<PairingOptions>& withOptions,
                                                          const TDQueue& targetQueue, OutcomeHandler outcomeHandler) {
    object(*this).pairAllowingHostSideInteraction(allowed, internalOptions(withOptions), internalQueue(targetQueue),
                                                  internalOutcomeHandler(std::move(outcomeHandler)));
}

void TDConnectableDevice::enterPinCode(const std::string& pinCode) { object(*this).enter(pinCode); }

void TDConnectableDevice::cancelPairingAttempt(const TDQueue& targetQueue, Completion handler) {
    object(*this).cancelPairingAttempt(internalQueue(targetQueue), internalCompletion(std::move(handler)));
}

void TDConnectableDevice::unpair(const TDQueue& targetQueue, Completion handler) {
    object(*this).unpair(internalQueue(targetQueue), internalCompletion(std::move(handler)));
}

// The device is chosen by the UDID argument alone; no device handle is consulted.
void TDConnectableDevice::unpairDevice(const std::string& udid, const TDQueue& targetQueue, Completion handler) {
    ConnectableDevice::unpair(udid, internalQueue(targetQueue), internalCompletion(std::move(handler)));
}

// The empty queue reaches the library as null, so this overload leaves the choice of callback
// queue to it.
void TDConnectableDevice::connect(Completion completionHandler) { connect(TDQueue(), std::move(completionHandler)); }

void TDConnectableDevice::connect(const TDQueue& targetQueue, Completion completionHandler) {
    object(*this).connect(internalQueue(targetQueue), internalCompletion(std::move(completionHandler)));
}

void TDConnectableDevice::createTunnelUsageAssertion(const TDQueue& targetQueue, AssertionCompletion completionHandler) {
    createTunnelUsageAssertion(targetQueue, TDTunnelUsageAssertionFlags{0}, std::move(completionHandler));
}

// The library always gets a callable here, and an empty client handler is noticed only when the
// result arrives. On success the client gets an assertion and no error; on failure no assertion,
// plus the error if one came. The client has to keep the handle: when the last owner of an
// assertion with invalidateOnDealloc set goes away, its destructor releases the assertion. The
// same applies to a result dropped for want of a handler.
void TDConnectableDevice::createTunnelUsageAssertion(const TDQueue& targetQueue, TDTunnelUsageAssertionFlags flags,
                                                     AssertionCompletion completionHandler) {
    object(*this).createTunnelUsageAssertion(
        internalQueue(targetQueue), tandrel::TDTunnelUsageAssertionFlags{flags},
        [completionHandler = std::move(completionHandler)](std::shared_ptr<TunnelUsageAssertion> assertion,
                                                           std::optional<Error> error) {
            if (!completionHandler) return;
            if (!assertion) return completionHandler(std::nullopt, publicError(std::move(error)));
            completionHandler(TDTunnelUsageAssertion(toOpaque(std::move(assertion))), std::nullopt);
        });
}

// Registration takes place even with an empty handler; its updates are then dropped. The device
// infos are moved out of the state, which the closure receives by value, into handles that the
// client can keep after the callback.
void TDConnectableDevice::registerForStateChanges(const TDQueue& queue,
                                                  std::function<void(TDConnectableDeviceStateDictionary)> handler) {
    object(*this).registerForStateChanges(
        internalQueue(queue), [handler = std::move(handler)](ConnectableDeviceStateDictionary state) {
            if (!handler) return;
            handler(TDConnectableDeviceStateDictionary{state.authState, state.connectionState,
                                                       wrap(std::move(state.untrustedBCYDeviceInfo)),
                                                       wrap(std::move(state.trustedBCYDeviceInfo))});
        });
}

// The token arrives by value and moves into a shared object, as in
// TDDeviceWakeupToken::createFromData, so the client may keep the handle beyond the callback.
// Without a token the error is passed on, if there is one.
void TDConnectableDevice::requestWakeupToken(const TDQueue& targetQueue, TokenCompletion completion) {
    object(*this).requestWakeupToken(
        internalQueue(targetQueue),
        [completion = std::move(completion)](std::optional<DeviceWakeupToken> token, std::optional<Error> error) {
            if (!completion) return;
            if (!token) return completion(std::nullopt, publicError(std::move(error)));
            completion(TDDeviceWakeupToken(toOpaque(std::make_shared<const DeviceWakeupToken>(std::move(*token)))),
                       std::nullopt);
        });
}

void TDConnectableDevice::populateDeviceMetadata(const TDQueue& targetQueue, Completion handler) {
    object(*this).populateDeviceMetadata(internalQueue(targetQueue), internalCompletion(std::move(handler)));
}

// Builds the library's browser in the initializer, but startBrowsing remains a separate call. An
// empty discovery handler is tested at each device found, while an empty cancel handler becomes
// null through internalCompletion. Each device handle shares ownership with the library, so a
// client can keep devices after the callback returns.
TDConnectableDeviceBrowser::TDConnectableDeviceBrowser(const TDQueue& targetQueue, DiscoveryHandler onDeviceDiscovered,
                                                       CancelHandler onCancel)
    : underlyingObject_(toOpaque(ConnectableDeviceBrowser::create(
          internalQueue(targetQueue),
          [onDeviceDiscovered = std::move(onDeviceDiscovered)](std::shared_ptr<ConnectableDevice> device) {
              if (onDeviceDiscovered) onDeviceDiscovered(TDConnectableDevice(toOpaque(std::move(device))));
          },
          internalCompletion(std::move(onCancel))))) {}

TDConnectableDeviceBrowserState TDConnectableDeviceBrowser::state() const { return object(*this).state(); }
void TDConnectableDeviceBrowser::startBrowsing() { object(*this).startBrowsing(); }
void TDConnectableDeviceBrowser::startBrowsingForCurrentDevices() { object(*this).startBrowsingForCurrentDevices(); }
void TDConnectableDeviceBrowser::cancel() { object(*this).cancel(); }

// The public class and the library's class have the same name, so the library's is written with
// its namespace throughout and is not among the using declarations above. CertificateManager is
// handled in the same way.
WiFiKeepAlive::WiFiKeepAlive(const std::string& reason)
    : TDFacade(toOpaque(std::make_shared<tandrel::WiFiKeepAlive>(reason))) {}

void WiFiKeepAlive::cancel() { fromOpaque<tandrel::WiFiKeepAlive>(underlyingObject())->cancel(); }

// Uses the aliasing constructor of shared_ptr with an empty owner: the pointer is not null, yet
// its use count is 0 and no deleter ever runs. toOpaque and fromOpaque alias in turn, so this
// holds for pointers derived from the handle. An ordinary shared_ptr built from the address would
// try to delete the shared manager.
CertificateManager CertificateManager::shared() {
    // The process-wide manager outlives every handle: the handle owns nothing.
    return CertificateManager(toOpaque(std::shared_ptr<tandrel::CertificateManager>(
        std::shared_ptr<void>(), &tandrel::CertificateManager::shared())));
}

// Nothing returned means that the manager reported no error.
std::optional<TDError> CertificateManager::createCertificate(const std::string& name) {
    return publicError(fromOpaque<tandrel::CertificateManager>(underlyingObject())->createCertificate(name));
}

// Encodes the certificate as DER in two passes, and held keeps it alive across both. The first
// i2d_X509 call has no buffer and only returns the length. With 700, for example, the buffer gets
// 700 bytes and the second call fills them. No certificate counts as length -1 and so shares the
// exit for a failed encoding.
std::optional<TDBytes> CertificateManager::certificate() const {
    auto held = fromOpaque<tandrel::CertificateManager>(underlyingObject())->certificateRef();
    int length = held ? i2d_X509(held.get(), nullptr) : -1;
    if (length <= 0) return std::nullopt;
    TDBytes der(static_cast<std::size_t>(length));
    // i2d_X509 moves the pointer it is given past the bytes written, so it gets this copy; der
    // itself still starts at the first byte.
    unsigned char* out = der.data();
    // A different length in the second pass means that the buffer does not hold one complete
    // encoding, so nothing is returned.
    if (i2d_X509(held.get(), &out) != length) return std::nullopt;
    return der;
}

// Returns nothing both when no certificate is held and when its key cannot be extracted; the
// client cannot tell the two apart.
std::optional<TDBytes> CertificateManager::rawPublicKey() const {
    auto held = fromOpaque<tandrel::CertificateManager>(underlyingObject())->certificateRef();
    if (!held) return std::nullopt;
    auto key = tandrel::CertificateManager::rawPublicKey(held);
    if (!key) return std::nullopt;
    return TDBytes(key.value().begin(), key.value().end());
}
