#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/Error.hpp"
#include "platform/coding/Coding.hpp"
#include "shared/errors/Normalization.hpp"

namespace tandrel {

// The control channel's one error type. A platform error object in its own domain whose code
// is one of six; message, failure reason, recovery suggestion and underlying error are its
// user info. Converting it to a plain `Error` keeps its value (from() gives it back); one
// decoded from the platform error object's coded form carries none.
class ControlChannelConnectionError : public Error, public NormalizableError {
public:
    static constexpr const char* errorDomain = "com.quorvel.Feldric.ControlChannelConnectionError";

    enum class Code : std::int64_t {
        transportError = 0,
        internalStateError = 1,
        invalidMessageFromPeer = 2,
        unsupportedOperation = 3,
        unknownError = 4,
        unsupportedWireProtocol = 5,
    };
    static std::optional<Code> codeFromRawValue(std::int64_t raw);
    static const char* defaultMessage(Code code);

    // How a caller supplies the message; only its formatted text is stored.
    class Message {
    public:
        static Message string(std::string text) { return Message(Kind::string, std::move(text)); }
        // The default message, ": ", then the context's description.
        static Message defaultWithContext(std::string context) {
            return Message(Kind::defaultWithContext, std::move(context));
        }
        static Message defaultWithContext(const Error& context) { return defaultWithContext(context.description()); }
        // The code's default message (the case named "default").
        static Message byDefault() { return Message(Kind::byDefault, {}); }
        std::string format(Code code) const;

    private:
        enum class Kind { string, defaultWithContext, byDefault };
        Message(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
        Kind kind_;
        std::string text_;
    };

    explicit ControlChannelConnectionError(Code code, const Message& message = Message::byDefault(),
                                           std::optional<std::string> failureReason = std::nullopt,
                                           std::optional<std::string> recoverySuggestion = std::nullopt,
                                           std::shared_ptr<const Error> underlyingError = nullptr);

    // The control-channel error an object was made from; absent for any other object,
    // including one of this domain that crossed a coder as a platform error object.
    static std::optional<ControlChannelConnectionError> from(const Error& error);

    Code kind() const { return static_cast<Code>(code()); }
    const std::string& message() const { return description(); }
    std::optional<std::string> failureReason() const;
    std::optional<std::string> recoverySuggestion() const;

    // As a TandrelError (with this error as its underlying error); absent for other targets.
    std::optional<Error> normalized(std::type_index target) const override;
    // The provider for this domain: the TandrelError of an object that carries a value of
    // this type (with the object as underlying error), else absent.
    static std::optional<Error> normalizedByDomainProvider(const Error& object);

    // {"code", "message", "failureReason"?, "recoverySuggestion"?, "underlyingErrorType"?,
    // "underlyingError"?}: the underlying error as a platform error object ("codable") when its
    // user info is all property-list values, else as its secure archive ("archivederror").
    void encode(Encoder& e) const;
    static ControlChannelConnectionError decode(const Decoder& d);
};

}  // namespace tandrel
