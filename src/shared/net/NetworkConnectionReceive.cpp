#include "shared/net/NetworkConnectionReceive.hpp"

#include "platform/net/NetConnection.hpp"
#include "shared/errors/TandrelError.hpp"

namespace tandrel {

Result<Bytes> networkConnectionReceiveResult(std::optional<Bytes> content, bool isFinal, std::optional<Error> error,
                                             std::size_t minLength) {
    if (error) return std::move(*error);
    if (auto why = netConnectionShortReadText(content, isFinal, minLength)) return Error(TandrelError::dataCorrupted(*why));
    return std::move(*content);
}

}  // namespace tandrel
