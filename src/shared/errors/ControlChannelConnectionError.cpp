/*
 * Builds control-channel errors, recovers them from plain Error objects, converts them to
 * TandrelError and codes them. State lives in the Error base: the constructor stores the formatted
 * message and optional texts there, and the accessors read them back. The constructor also marks
 * the object, and from() requires that mark before rebuilding the typed value. The two conversions
 * pick a TandrelError by code from separate tables, so codeFromRawValue has to vet the code first.
 * Encoding chooses between two forms for the underlying error and names its choice in a type key,
 * which decode consults.
 */
#include "shared/errors/ControlChannelConnectionError.hpp"

#include "platform/coding/ErrorCoding.hpp"
#include "platform/plist/PropertyList.hpp"
#include "shared/errors/TandrelError.hpp"

namespace tandrel {

namespace {

// encode writes these two texts and decode compares against them, so changing one breaks reading
// of records coded with the old text.
constexpr const char* kCodable = "codable";
constexpr const char* kArchivedError = "archivederror";

// Gives nothing both when the key is missing and when its value is not a string.
std::optional<std::string> textEntry(const Error& e, const char* key) {
    if (auto v = e.userInfoValue(key))
        if (const auto* s = v->get<std::string>()) return *s;
    return std::nullopt;
}

// Whether the wrapper's coded form holds the whole user info, at every depth, unchanged.
bool codesLosslessly(const Error& e) {
    for (const auto& [k, v] : e.userInfo()) {
        if (const auto* nested = v.get<PlistValue::ErrorRef>()) {
            // A null reference counts as lossy; a real one is searched in turn, so one unsuitable
            // value at any depth sends the whole error to the archive form. Empty user info
            // passes.
            if (!*nested || !codesLosslessly(**nested)) return false;
        } else if (!v.isPropertyList()) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<ControlChannelConnectionError::Code> ControlChannelConnectionError::codeFromRawValue(std::int64_t raw) {
    // The bounds mirror the enumerators and also keep the table lookups in range: 5 passes, 6 and
    // -1 give nothing. A seventh code needs a new bound here and an entry in both tables.
    if (raw < 0 || raw > 5) return std::nullopt;
    return static_cast<Code>(raw);
}

const char* ControlChannelConnectionError::defaultMessage(Code code) {
    switch (code) {
    case Code::transportError: return "Transport error";
    case Code::internalStateError: return "Internal logic error";
    case Code::invalidMessageFromPeer: return "Invalid message from peer";
    case Code::unsupportedOperation: return "Unsupported operation";
    case Code::unknownError: return "Unknown error";
    case Code::unsupportedWireProtocol: return "Unsupported wire protocol version";
    }
    return "Unknown error";
}

std::string ControlChannelConnectionError::Message::format(Code code) const {
    switch (kind_) {
    case Kind::string: return text_;
    // With transportError and the context "timed out" this gives "Transport error: timed out".
    case Kind::defaultWithContext: return std::string(ControlChannelConnectionError::defaultMessage(code)) + ": " + text_;
    case Kind::byDefault: break;
    }
    return ControlChannelConnectionError::defaultMessage(code);
}

ControlChannelConnectionError::ControlChannelConnectionError(Code code, const Message& message,
                                                             std::optional<std::string> failureReason,
                                                             std::optional<std::string> recoverySuggestion,
                                                             std::shared_ptr<const Error> underlyingError)
    : Error(errorDomain, static_cast<std::int64_t>(code), message.format(code), std::move(underlyingError)) {
    if (failureReason) setUserInfoValue(kLocalizedFailureReasonKey, std::move(*failureReason));
    if (recoverySuggestion) setUserInfoValue(kLocalizedRecoverySuggestionKey, std::move(*recoverySuggestion));
    // from() refuses an object without this mark, even one with the right domain and code.
    markAsValueOf(typeid(ControlChannelConnectionError));
}

std::optional<ControlChannelConnectionError> ControlChannelConnectionError::from(const Error& error) {
    if (error.domain() != errorDomain || !error.carriesValueOf<ControlChannelConnectionError>()) return std::nullopt;
    auto code = codeFromRawValue(error.code());
    if (!code) return std::nullopt;
    // The description is already formatted, so it goes in verbatim; defaultWithContext would put
    // the default text in front a second time. User info beyond the two texts and the underlying
    // error is not carried over.
    return ControlChannelConnectionError(*code, Message::string(error.description()),
                                         textEntry(error, kLocalizedFailureReasonKey),
                                         textEntry(error, kLocalizedRecoverySuggestionKey), error.underlying());
}

std::optional<std::string> ControlChannelConnectionError::failureReason() const {
    return textEntry(*this, kLocalizedFailureReasonKey);
}

std::optional<std::string> ControlChannelConnectionError::recoverySuggestion() const {
    return textEntry(*this, kLocalizedRecoverySuggestionKey);
}

namespace {

using Make = TandrelError (*)();

// The TandrelError of each code, by index: the error's own normalisation, and the provider
// of its domain. They differ for codes 1 and 5 on purpose.
constexpr Make kByItself[] = {
    [] { return TandrelError::networkingError(); }, TandrelError::invalidOperation,
    [] { return TandrelError::dataCorrupted(); },   TandrelError::invalidOperation,
    [] { return TandrelError::unknown(); },         TandrelError::invalidOperation,
};
// Code 1 becomes unknown here but invalidOperation above; code 5 becomes unimplemented here but
// invalidOperation above. Entries must stand in code order.
constexpr Make kByDomainProvider[] = {
    [] { return TandrelError::networkingError(); }, [] { return TandrelError::unknown(); },
    [] { return TandrelError::dataCorrupted(); },   TandrelError::invalidOperation,
    [] { return TandrelError::unknown(); },         [] { return TandrelError::unimplemented(); },
};

}  // namespace

std::optional<Error> ControlChannelConnectionError::normalized(std::type_index target) const {
    if (target != std::type_index(typeid(TandrelError))) return std::nullopt;
    // Without this check an unlisted code would index outside the table.
    if (!codeFromRawValue(code())) return TandrelError::unknown().wrapping(*this);
    return kByItself[code()]().wrapping(*this);
}

std::optional<Error> ControlChannelConnectionError::normalizedByDomainProvider(const Error& object) {
    auto value = from(object);
    if (!value) return std::nullopt;  // from() admits only codes 0 to 5
    // Wraps the object it was given, not the rebuilt value, so user info that from() drops stays
    // with the underlying error.
    return kByDomainProvider[value->code()]().wrapping(object);
}

void ControlChannelConnectionError::encode(Encoder& e) const {
    e.encode("code", code());
    e.encode("message", message());
    e.encodeIfPresent("failureReason", failureReason());
    e.encodeIfPresent("recoverySuggestion", recoverySuggestion());
    const auto& u = underlying();
    // With no underlying error neither key is written, and decode takes the missing type as none.
    if (!u) return;
    if (codesLosslessly(*u)) {
        e.encode("underlyingError", *u);
        e.encode("underlyingErrorType", std::string(kCodable));
        return;
    }
    e.encode("underlyingError", archiveError(asSecurelyArchivableError(*u)));
    e.encode("underlyingErrorType", std::string(kArchivedError));
}

ControlChannelConnectionError ControlChannelConnectionError::decode(const Decoder& d) {
    Decoder codeDecoder = d.nested("code");
    auto code = codeFromRawValue(codeDecoder.decode<std::int64_t>());
    if (!code) codeDecoder.fail(DecodingError::Kind::dataCorrupted, "Invalid control-channel error code.");
    auto message = d.decode<std::string>("message");
    auto failureReason = d.decodeIfPresent<std::string>("failureReason");
    auto recoverySuggestion = d.decodeIfPresent<std::string>("recoverySuggestion");
    std::shared_ptr<const Error> underlying;
    // The type decides how the other key is read; without it, an underlyingError entry is ignored.
    if (auto type = d.decodeIfPresent<std::string>("underlyingErrorType")) {
        if (*type == kCodable) {
            underlying = std::make_shared<const Error>(d.decode<Error>("underlyingError"));
        } else if (*type == kArchivedError) {
            Decoder archiveDecoder = d.nested("underlyingError");
            Bytes archive = archiveDecoder.decode<Bytes>();
            // Only property-list failures are turned into a decoding error here; other exceptions
            // pass through unchanged.
            try {
                if (auto e = unarchiveError(archive)) underlying = std::make_shared<const Error>(std::move(*e));
            } catch (const PropertyListError& e) {
                archiveDecoder.fail(DecodingError::Kind::dataCorrupted, e.description());
            }
        } else {
            d.nested("underlyingErrorType")
                .fail(DecodingError::Kind::dataCorrupted, "Cannot initialize UnderlyingErrorType from invalid String value " + *type);
        }
    }
    return ControlChannelConnectionError(*code, Message::string(std::move(message)), std::move(failureReason),
                                         std::move(recoverySuggestion), std::move(underlying));
}

}  // namespace tandrel
