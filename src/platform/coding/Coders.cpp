/*
 * Converts between the Value tree and two byte formats, JSON and CBOR, with Tessel as CBOR
 * restricted to a map at the top and a fixed nesting limit. Encoders walk the tree recursively and
 * throw EncodingError for text that is not UTF-8. JSON decoding feeds parser events to a tree
 * builder, while CBOR is read by a recursive reader; both bound nesting and the number of keys per
 * object. Bytes become base64 strings in JSON and come back as strings, whereas CBOR keeps them
 * binary.
 */
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/coding/CodingError.hpp"
#include "platform/coding/Text.hpp"
#include "platform/coding/Value.hpp"

namespace tandrel {

namespace {

// --- JSON ---------------------------------------------------------------------------------

// Where a node sits in the tree; spelled out only for an error.
struct PathLink {
    // Null for a top-level entry. Links live in the stack frames of JSONWriter::write, so a link
    // is valid just while its child is being written and costs no allocation.
    const PathLink* parent;
    const std::string* key;  // null for an array element
    std::size_t index;
};

// Recurses to the outermost link first, then appends on the way back: key "a", index 2, key "b"
// gives "a", "a[2]", "a[2].b". The root itself has an empty path.
std::string pathText(const PathLink* link) {
    if (!link) return {};
    std::string parent = pathText(link->parent);
    if (link->key) return parent.empty() ? *link->key : parent + "." + *link->key;
    return parent + "[" + std::to_string(link->index) + "]";
}

// Writes compact JSON byte for byte as nlohmann's serializer would, straight from the tree:
// bytes go out as base64 without a text of their own, and text that needs no escape is copied
// as it stands instead of being decoded character by character.
class JSONWriter {
public:
    explicit JSONWriter(Bytes& out) : out_(out) {}

    // Appends as it goes, so a throw from deep in the tree leaves partial output in the buffer;
    // appendJSON cuts it off and encodeJSON discards its local buffer.
    void write(const Value& v, const PathLink* path) {
        switch (v.type()) {
        case Value::value_t::null: return put("null");
        case Value::value_t::boolean: return put(v.get<bool>() ? "true" : "false");
        case Value::value_t::number_integer: return putNumber(v.get<Value::number_integer_t>());
        case Value::value_t::number_unsigned: return putNumber(v.get<Value::number_unsigned_t>());
        case Value::value_t::number_float:
            // JSON has no spelling for infinity or NaN, and the library would silently write null,
            // so they are refused first.
            if (!std::isfinite(v.get<double>())) throw EncodingError("Number is not finite.", pathText(path));
            return putWithLibrary(v);
        case Value::value_t::string: {
            const auto& text = v.get_ref<const std::string&>();
            if (!isValidUTF8(text)) throw EncodingError("Text is not valid UTF-8.", pathText(path));
            return putString(text);
        }
        case Value::value_t::binary:
            // The base64 alphabet holds no quote, backslash or control character, so the text can
            // go between the quotes unescaped.
            out_.push_back('"');
            appendBase64(v.get_binary(), out_);
            out_.push_back('"');
            return;
        case Value::value_t::array: {
            out_.push_back('[');
            std::size_t i = 0;
            for (const auto& e : v) {
                if (i) out_.push_back(',');
                PathLink link{path, nullptr, i++};
                write(e, &link);
            }
            out_.push_back(']');
            return;
        }
        case Value::value_t::object: {
            out_.push_back('{');
            bool first = true;
            for (const auto& item : v.items()) {
                // The error names the enclosing object, since the key itself cannot be printed as
                // text.
                if (!isValidUTF8(item.key())) throw EncodingError("Key is not valid UTF-8.", pathText(path));
                if (!first) out_.push_back(',');
                first = false;
                putString(item.key());
                out_.push_back(':');
                PathLink link{path, &item.key(), 0};
                write(item.value(), &link);
            }
            out_.push_back('}');
            return;
        }
        default:
            return putWithLibrary(v);
        }
    }

private:
    void put(std::string_view text) { out_.insert(out_.end(), text.begin(), text.end()); }

    template <class N>
    void putNumber(N n) {
        // The longest 64-bit values, -9223372036854775808 and 18446744073709551615, take 20
        // characters, so to_chars cannot run out of room and its error code needs no check.
        char buffer[24];
        auto r = std::to_chars(buffer, buffer + sizeof buffer, n);
        put(std::string_view(buffer, static_cast<std::size_t>(r.ptr - buffer)));
    }

    // Valid UTF-8 needs escapes only for ASCII: the quote, the backslash, control characters.
    void putString(std::string_view text) {
        out_.push_back('"');
        // Start of the run not yet copied. For a"b, the quote at index 1 flushes a, sets this to 2
        // and writes the escape; the b goes out after the loop.
        std::size_t plain = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            // Without the unsigned cast, bytes from 0x80 up could be negative and be taken for
            // control characters.
            const auto c = static_cast<unsigned char>(text[i]);
            if (c >= 0x20 && c != '"' && c != '\\') continue;
            put(text.substr(plain, i - plain));
            plain = i + 1;
            switch (c) {
            case '"': put("\\\""); break;
            case '\\': put("\\\\"); break;
            case '\b': put("\\b"); break;
            case '\t': put("\\t"); break;
            case '\n': put("\\n"); break;
            case '\f': put("\\f"); break;
            case '\r': put("\\r"); break;
            default: {
                static constexpr char kHex[] = "0123456789abcdef";
                const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                put(std::string_view(escaped, sizeof escaped));
            }
            }
        }
        // When the text ends in an escaped character, plain equals its size, for which substr
        // returns an empty view.
        put(text.substr(plain));
        out_.push_back('"');
    }

    // Floating point numbers in the library's shortest form.
    void putWithLibrary(const Value& v);

    Bytes& out_;
};

// Writes the serializer's output straight into a byte buffer.
class BytesOutput final : public nlohmann::detail::output_adapter_protocol<char> {
public:
    explicit BytesOutput(Bytes& out) : out_(out) {}
    void write_character(char c) override { out_.push_back(static_cast<std::uint8_t>(c)); }
    void write_characters(const char* s, std::size_t length) override {
        const auto* p = reinterpret_cast<const std::uint8_t*>(s);
        out_.insert(out_.end(), p, p + length);
    }

private:
    Bytes& out_;
};

void JSONWriter::putWithLibrary(const Value& v) {
    // Shares out_ with the writer, so the number lands right after what was already written. The
    // serializer comes from the library's detail namespace, which is not a stable interface; check
    // this call when the library is updated.
    nlohmann::detail::serializer<Value> serializer(std::make_shared<BytesOutput>(out_), ' ');
    // The arguments turn off pretty printing and ASCII-only output and set no indent.
    serializer.dump(v, false, false, 0);
}

// Builds the tree from parser events, refusing nesting beyond the limit before the parser
// descends (its own stack is not recursive, but everything that walks the tree later is).
class BoundedTreeBuilder {
public:
    using number_integer_t = Value::number_integer_t;
    using number_unsigned_t = Value::number_unsigned_t;
    using number_float_t = Value::number_float_t;
    using string_t = Value::string_t;
    using binary_t = Value::binary_t;

    explicit BoundedTreeBuilder(std::size_t maxDepth) : maxDepth_(maxDepth) {}

    // Returning true from an event lets the parser go on; false stops it.
    bool null() { return add(nullptr); }
    bool boolean(bool b) { return add(b); }
    bool number_integer(number_integer_t i) { return add(i); }
    bool number_unsigned(number_unsigned_t u) { return add(u); }
    bool number_float(number_float_t d, const string_t&) { return add(d); }
    bool string(string_t& s) { return add(std::move(s)); }
    bool binary(binary_t& b) { return add(Value::binary(std::move(b))); }
    bool start_object(std::size_t) { return open(Value::object()); }
    bool key(string_t& k) {
        Value* obj = stack_.back();
        // Checked before the lookup, so at the limit even a repeated key is refused.
        if (obj->size() >= kMaxCodedObjectKeys) return refuse("too many keys in one object");
        // A repeated key yields the existing slot, so the last value wins. The pointer stays valid
        // until the value arrives, because the parser reports a key's value before the next key.
        slot_ = &(*obj)[k];
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Value::array()); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        return refuse(ex.what());
    }

    Value& root() { return root_; }
    const std::string& failure() const { return failure_; }

private:
    bool refuse(std::string why) {
        // The first reason is kept, so a later one cannot hide the original cause.
        if (failure_.empty()) failure_ = std::move(why);
        return false;
    }
    // Puts the value at the root, at the end of the open array or in the slot of the last key, and
    // returns where it landed so that open can descend into it. An array grows only while it is on
    // top of the stack, when no pointer to one of its elements is on the stack, so reallocation
    // leaves no dangling entry.
    Value* place(Value&& v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Value* top = stack_.back();
        if (top->is_array()) {
            top->push_back(std::move(v));
            return &top->back();
        }
        *slot_ = std::move(v);
        return slot_;
    }
    bool add(Value&& v) {
        place(std::move(v));
        return true;
    }
    bool open(Value&& container) {
        // With a limit of 2, [[ is accepted and the third bracket is refused before its container
        // is created. Scalars do not count as a level.
        if (stack_.size() + 1 > maxDepth_) return refuse("nesting deeper than " + std::to_string(maxDepth_));
        stack_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    std::size_t maxDepth_;
    Value root_;
    std::vector<Value*> stack_;
    // May be stale after a nested object closes, but the next key event sets it again before
    // another value is placed in an object.
    Value* slot_ = nullptr;
    std::string failure_;
};

// --- CBOR ---------------------------------------------------------------------------------

// A strict reader of the CBOR subset our coder writes: integers, byte and text strings
// (definite or chunked), arrays, text-keyed maps, Booleans, null and floats. Tags and other
// simple values are refused; every length is checked against the input left.
class CborReader {
public:
    CborReader(ByteView data, std::size_t maxDepth) : d_(data), maxDepth_(maxDepth) {}

    // One item must use up the whole input.
    Value readAll() {
        Value v = item(0);
        if (pos_ != d_.size()) fail("trailing bytes");
        return v;
    }

private:
    static constexpr std::uint8_t kBreak = 0xFF;

    [[noreturn]] void fail(const std::string& why) const {
        // The offset is the current read position, often just past the byte that caused the
        // failure.
        throw DecodingError::dataCorrupted("The given data was not valid CBOR: " + why + " at offset " +
                                           std::to_string(pos_) + ".");
    }
    // Cannot wrap, because pos_ advances only after a bounds check and so never passes the end.
    std::size_t remaining() const { return d_.size() - pos_; }
    std::uint8_t byte() {
        if (pos_ >= d_.size()) fail("unexpected end of data");
        return d_[pos_++];
    }
    std::uint8_t peek() {
        if (pos_ >= d_.size()) fail("unexpected end of data");
        return d_[pos_];
    }
    std::uint64_t bigEndian(int n) {
        if (remaining() < static_cast<std::size_t>(n)) fail("unexpected end of data");
        std::uint64_t v = 0;
        // Assembles the number by value, independent of host byte order: 01 F4 gives 0x01F4, which
        // is 500.
        for (int i = 0; i < n; ++i) v = (v << 8) | d_[pos_++];
        return v;
    }
    // Small values sit in the head byte itself; 24 to 27 announce 1, 2, 4 or 8 following bytes.
    // Longer forms than needed are accepted, so 18 05 reads as 5. The value 31 is refused here, so
    // callers that allow open-ended items must test for it first.
    std::uint64_t argument(std::uint8_t info) {
        if (info < 24) return info;
        switch (info) {
        case 24: return bigEndian(1);
        case 25: return bigEndian(2);
        case 26: return bigEndian(4);
        case 27: return bigEndian(8);
        default: fail("invalid additional information");
        }
    }
    void appendString(std::uint8_t major, std::uint8_t info, std::string& out) {
        std::uint64_t len = argument(info);
        // Compared in 64 bits before any narrowing or addition, so a huge length cannot overflow
        // pos_.
        if (len > remaining()) fail("string longer than the data");
        out.append(reinterpret_cast<const char*>(d_.data() + pos_), static_cast<std::size_t>(len));
        pos_ += static_cast<std::size_t>(len);
        (void)major;
    }
    std::string readString(std::uint8_t major, std::uint8_t info) {
        std::string s;
        if (info != 31) {
            appendString(major, info, s);
            return s;
        }
        // Chunked: each chunk is a definite string of the same major type.
        while (peek() != kBreak) {
            std::uint8_t ib = byte();
            // For example, 5F 42 01 02 41 03 FF yields the bytes 01 02 03. A chunk that is itself
            // chunked is refused, which keeps this loop free of recursion.
            if ((ib >> 5) != major || (ib & 31) == 31) fail("invalid chunk of a chunked string");
            appendString(major, ib & 31, s);
        }
        ++pos_;
        return s;
    }
    static double halfToDouble(std::uint16_t h) {
        int exp = (h >> 10) & 0x1F;
        int mant = h & 0x3FF;
        double v;
        // Exponent 0 means zero or a subnormal, without the implicit leading bit: 0x0001 is 2^-24.
        // A normal 0x3C00 has exponent 15 and mantissa 0, giving 1024 * 2^-10 = 1.
        if (exp == 0) v = std::ldexp(mant, -24);
        else if (exp != 31) v = std::ldexp(mant + 1024, exp - 25);
        else v = mant == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
        // Negating instead of subtracting keeps the sign of zero, so 0x8000 becomes -0.0.
        return (h & 0x8000) ? -v : v;
    }

    // Reads one complete item, recursing for containers; depth is the number of containers already
    // around it.
    Value item(std::size_t depth) {
        std::uint8_t ib = byte();
        std::uint8_t major = ib >> 5, info = ib & 31;
        switch (major) {
        case 0:
            return static_cast<Value::number_unsigned_t>(argument(info));
        case 1: {
            std::uint64_t n = argument(info);
            // The encoded value is -1 - n, so n = 0 is -1 and the largest accepted n gives exactly
            // the smallest 64-bit integer. A larger n would overflow.
            if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                fail("negative integer out of range");
            return static_cast<Value::number_integer_t>(-1 - static_cast<std::int64_t>(n));
        }
        case 2: {
            std::string s = readString(major, info);
            return Value::binary(Bytes(s.begin(), s.end()));
        }
        case 3: {
            std::string s = readString(major, info);
            // Tested after the chunks are joined, so a character split across two chunks is
            // accepted.
            if (!isValidUTF8(s)) fail("text is not valid UTF-8");
            return s;
        }
        case 4: {
            if (depth + 1 > maxDepth_) fail("nesting deeper than " + std::to_string(maxDepth_));
            Value arr = Value::array();
            if (info == 31) {
                while (peek() != kBreak) arr.push_back(item(depth + 1));
                ++pos_;
            } else {
                std::uint64_t n = argument(info);
                // Every element takes at least one byte, so a count beyond the input left is
                // refused before the loop starts.
                if (n > remaining()) fail("array longer than the data");
                for (std::uint64_t i = 0; i < n; ++i) arr.push_back(item(depth + 1));
            }
            return arr;
        }
        case 5: {
            if (depth + 1 > maxDepth_) fail("nesting deeper than " + std::to_string(maxDepth_));
            Value obj = Value::object();
            // Reads one key and its value. The key may be chunked, and a repeated key overwrites
            // the earlier value, as in the JSON builder.
            auto entry = [&] {
                std::uint8_t kb = byte();
                if ((kb >> 5) != 3) fail("map key is not text");
                std::string key = readString(3, kb & 31);
                if (!isValidUTF8(key)) fail("map key is not valid UTF-8");
                if (obj.size() >= kMaxCodedObjectKeys) fail("too many keys in one map");
                obj[key] = item(depth + 1);
            };
            if (info == 31) {
                while (peek() != kBreak) entry();
                ++pos_;
            } else {
                std::uint64_t n = argument(info);
                // An entry needs at least two bytes: with 5 left, at most 2 entries fit. Dividing
                // avoids the overflow that doubling n could cause.
                if (n > remaining() / 2) fail("map longer than the data");
                for (std::uint64_t i = 0; i < n; ++i) entry();
            }
            return obj;
        }
        case 6:
            fail("tags are not supported");
        default:
            switch (info) {
            case 20: return false;
            case 21: return true;
            case 22: return nullptr;
            case 25: return halfToDouble(static_cast<std::uint16_t>(bigEndian(2)));
            case 26: {
                auto bits = static_cast<std::uint32_t>(bigEndian(4));
                float f;
                // bits already holds the number in host order, so copying its representation gives
                // the float, and widening to double is exact.
                std::memcpy(&f, &bits, sizeof f);
                return static_cast<double>(f);
            }
            case 27: {
                std::uint64_t bits = bigEndian(8);
                double v;
                std::memcpy(&v, &bits, sizeof v);
                return v;
            }
            default:
                // Also catches a break byte that turns up where an item is expected.
                fail("unsupported simple value");
            }
        }
    }

    ByteView d_;
    std::size_t maxDepth_;
    std::size_t pos_ = 0;
};

// Does for CBOR what the JSON writer does inline, because the library's CBOR writer does not
// validate UTF-8. Infinity and NaN pass, as CBOR can represent them.
void checkTexts(const Value& v, const std::string& path) {
    switch (v.type()) {
    case Value::value_t::string:
        if (!isValidUTF8(v.get_ref<const std::string&>())) throw EncodingError("Text is not valid UTF-8.", path);
        break;
    case Value::value_t::array: {
        std::size_t i = 0;
        for (const auto& e : v) checkTexts(e, path + "[" + std::to_string(i++) + "]");
        break;
    }
    case Value::value_t::object:
        for (const auto& [k, e] : v.items()) {
            if (!isValidUTF8(k)) throw EncodingError("Key is not valid UTF-8.", path);
            checkTexts(e, path.empty() ? k : path + "." + k);
        }
        break;
    default:
        break;
    }
}

// Counts levels as the decoders do: a scalar is 0, an empty map 1, and {"a":[1]} is 2.
std::size_t depthOf(const Value& v) {
    std::size_t deepest = 0;
    if (v.is_array() || v.is_object()) {
        for (const auto& e : v) deepest = std::max(deepest, depthOf(e));
        return deepest + 1;
    }
    return 0;
}

}  // namespace

Bytes encodeJSON(const Value& value) {
    Bytes out;
    JSONWriter(out).write(value, nullptr);
    return out;
}

// The tree stays as it is: bytes are written as base64 without becoming text first.
Bytes encodeJSON(Value&& value) { return encodeJSON(static_cast<const Value&>(value)); }

void appendJSON(Value&& value, Bytes& out) {
    const std::size_t before = out.size();
    try {
        JSONWriter(out).write(value, nullptr);
    } catch (...) {
        // A refused value leaves the buffer as it was.
        out.resize(before);
        throw;
    }
}

Value decodeJSON(ByteView data, std::size_t maxDepth) {
    BoundedTreeBuilder builder(maxDepth);
    const auto* text = reinterpret_cast<const char*>(data.data());
    // The final true demands that the whole input is one JSON value. Syntax errors reach the
    // builder's parse_error instead of being thrown.
    bool ok = Value::sax_parse(text, text + data.size(), &builder, nlohmann::json::input_format_t::json, true);
    if (!ok) {
        std::string why = builder.failure().empty() ? "parse failed" : builder.failure();
        throw DecodingError::dataCorrupted("The given data was not valid JSON: " + why);
    }
    // root() returns a reference, so without the move the whole tree would be copied.
    return std::move(builder.root());
}

Bytes encodeCBOR(const Value& value) {
    // Must come first; otherwise bytes could be produced that decodeCBOR refuses.
    checkTexts(value, {});
    return Value::to_cbor(value);
}

Value decodeCBOR(ByteView data, std::size_t maxDepth) { return CborReader(data, maxDepth).readAll(); }

Bytes encodeTessel(const Value& map) {
    if (!map.is_object()) throw EncodingError("A Tessel value must be a map with text keys.");
    // Keeps the limit decodeTessel enforces, so a value too deep to be read back is refused on
    // writing.
    if (depthOf(map) > kTesselMaxDepth) throw EncodingError("A Tessel value nests too deeply.");
    return encodeCBOR(map);
}

Value decodeTessel(ByteView data) {
    // The nesting limit acts during reading; the check for a map can only follow once the whole
    // value is built.
    Value v = decodeCBOR(data, kTesselMaxDepth);
    if (!v.is_object()) throw DecodingError::dataCorrupted("A Tessel value must be a map with text keys.");
    return v;
}

}  // namespace tandrel
