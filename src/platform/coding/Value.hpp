#pragma once

#include <cstddef>

#include <nlohmann/json.hpp>

#include "platform/Bytes.hpp"

namespace tandrel {

// The value tree every coded record goes through. Bytes are binary values; the JSON coder
// writes them as base64 text, the CBOR coder as byte strings.
using Value = nlohmann::ordered_json;

// Which coder a tree came from: decoding bytes depends on it (base64 text in JSON).
enum class CodingFormat { json, cbor };

// Nesting limits of decoded input. Our deepest records nest far less than the default.
inline constexpr std::size_t kDefaultMaxCodingDepth = 64;
inline constexpr std::size_t kTesselMaxDepth = 16;
// Objects are ordered maps with linear lookup; a cap keeps hostile input from going quadratic.
inline constexpr std::size_t kMaxCodedObjectKeys = 4096;

inline Value bytesValue(Bytes bytes) { return Value::binary(std::move(bytes)); }

// Serialisation. Encoding throws EncodingError (text that is no UTF-8, a non-finite number);
// decoding throws DecodingError (data corrupted) and never trusts a length or a depth.
Bytes encodeJSON(const Value& value);
// The same for a tree the caller gives up (kept for callers that move; the tree is not changed).
Bytes encodeJSON(Value&& value);
// Appends the JSON to out (a frame may hold a header before it); on an error out is unchanged.
void appendJSON(Value&& value, Bytes& out);
Value decodeJSON(ByteView data, std::size_t maxDepth = kDefaultMaxCodingDepth);
Bytes encodeCBOR(const Value& value);
Value decodeCBOR(ByteView data, std::size_t maxDepth = kDefaultMaxCodingDepth);

// Tessel: the CBOR of a text-keyed map, nested at most kTesselMaxDepth deep.
Bytes encodeTessel(const Value& map);
Value decodeTessel(ByteView data);

}  // namespace tandrel
