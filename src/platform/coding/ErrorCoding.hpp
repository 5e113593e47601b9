#pragma once

#include <optional>

#include "platform/Error.hpp"
#include "platform/coding/Coding.hpp"

namespace tandrel {

// Underlying errors kept below an error when it is archived or decoded; deeper ones are dropped.
inline constexpr std::size_t kMaxUnderlyingErrorDepth = 8;

// A copy with the same domain and code whose user info, at every depth, is made of
// property-list values and errors only: nested errors are copied the same way, anything else
// becomes its description text. Never fails.
Error securelyArchivableCopy(const Error& error);

// The secure archive of an error: the binary property list of {domain, code, userInfo}.
Bytes archiveError(const Error& error);
// The error in an archive; absent when the archive holds a property list that is no error.
// Throws PropertyListError when the bytes are no property list.
std::optional<Error> unarchiveError(ByteView archive);

// The coded form of a platform error object, the same in both coders:
// {"domain": text, "code": integer, "userInfo": bytes of the binary property list of the
// archivable user info}. Decoding gives a plain platform error object (no typed value).
template <>
struct Coding<Error> {
    static void encode(Encoder& e, const Error& error);
    static Error decode(const Decoder& d);
};

}  // namespace tandrel
