#include "shared/net/NetworkConnectionReceive.hpp"

#include <cerrno>

#include "platform/net/NetConnection.hpp"
#include "shared/errors/TandrelError.hpp"

namespace tandrel {

Result<Bytes> networkConnectionReceiveResult(std::optional<Bytes> content, bool isFinal, std::optional<Error> error,
                                             std::size_t minLength) {
    if (error) return std::move(*error);
    if (auto why = netConnectionShortReadText(content, isFinal, minLength)) {
        Error corrupted = TandrelError::dataCorrupted(*why);
        // The peer closed its end: that is how a stream ends, whatever it left unsent.
        if (isFinal) corrupted.setUnderlying(std::make_shared<const Error>(posixError(ECONNRESET)));
        return corrupted;
    }
    return std::move(*content);
}

}  // namespace tandrel
