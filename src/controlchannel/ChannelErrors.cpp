/*
 * Small factories that turn a code, a text and an optional cause into an error value. The three
 * that return the channel's own error differ only in how the message is formed; the last one
 * decorates an error that already exists.
 */
#include "controlchannel/ChannelErrors.hpp"

#include <memory>

namespace tandrel::channelerrors {

namespace {
// Copies the cause to the heap, so the new error does not depend on the caller's object. No cause
// gives a null pointer.
std::shared_ptr<const Error> shared(const std::optional<Error>& e) {
    return e ? std::make_shared<const Error>(*e) : nullptr;
}
}  // namespace

ControlChannelConnectionError make(Code code, std::string message, const std::optional<Error>& underlying) {
    return ControlChannelConnectionError(code, ControlChannelConnectionError::Message::string(std::move(message)),
                                         std::nullopt, std::nullopt, shared(underlying));
}

ControlChannelConnectionError withDefaultMessage(Code code, const std::optional<Error>& underlying) {
    return ControlChannelConnectionError(code, ControlChannelConnectionError::Message::byDefault(), std::nullopt,
                                         std::nullopt, shared(underlying));
}

ControlChannelConnectionError withContext(Code code, const std::string& context, const std::optional<Error>& underlying) {
    return ControlChannelConnectionError(code, ControlChannelConnectionError::Message::defaultWithContext(context),
                                         std::nullopt, std::nullopt, shared(underlying));
}

Error withText(const TandrelError& error, const std::string& text, const std::optional<Error>& underlying) {
    TandrelError base = underlying ? error.wrapping(*underlying) : error;
    // The text goes onto the wrapped error, so the result carries both.
    return base.addingUserInfo({{kLocalizedFailureReasonKey, PlistValue(text)}});
}

}  // namespace tandrel::channelerrors
