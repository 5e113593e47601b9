#pragma once

#include <cstddef>

#include "platform/Bytes.hpp"
#include "platform/Error.hpp"
#include "platform/plist/PlistValue.hpp"

namespace tandrel {

inline constexpr const char* kPropertyListErrorDomain = "tandrel.PropertyListError";

// The property-list codec refused a value (writing) or bytes (reading).
class PropertyListError : public Error {
public:
    enum class Kind { readCorrupt = 1, writeInvalid = 2 };
    PropertyListError(Kind kind, std::string description)
        : Error(kPropertyListErrorDomain, static_cast<std::int64_t>(kind), std::move(description)) {}
    Kind kind() const { return static_cast<Kind>(code()); }
};

// Hard limits of every read. Files and messages we read are a few kilobytes.
inline constexpr std::size_t kMaxPropertyListSize = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxPropertyListDepth = 32;
inline constexpr std::size_t kMaxPropertyListObjects = 1 << 20;
// Bound on what a read may build: shared objects are copied once per reference.
inline constexpr std::size_t kMaxPropertyListExpansion = 64 * 1024 * 1024;

// The binary format ("bplist00"). Refuses what is no property list (an error object, an
// opaque value, text that is no UTF-8) and nesting beyond kMaxPropertyListDepth.
Bytes writeBinaryPropertyList(const PlistValue& value);

// Binary or XML, told apart by their first bytes. Refuses anything malformed or beyond the
// limits with PropertyListError (readCorrupt); never trusts a length, offset or reference.
PlistValue readPropertyList(ByteView data);

}  // namespace tandrel
