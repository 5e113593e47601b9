#pragma once

#include <cstddef>
#include <optional>

#include "platform/Bytes.hpp"
#include "platform/Error.hpp"
#include "platform/Result.hpp"

namespace tandrel {

// What one read of a network connection means to a reader that needs at least minLength
// bytes: the content, the connection's error, or a dataCorrupted error that says whether the
// stream ended. isFinal: the peer closed and nothing more will come.
Result<Bytes> networkConnectionReceiveResult(std::optional<Bytes> content, bool isFinal, std::optional<Error> error,
                                             std::size_t minLength);

}  // namespace tandrel
