/*
 * Serialises a value tree into the binary property-list format in two passes. The first walks the
 * tree depth-first and flattens it into a numbered object list, storing each distinct string once
 * and refusing what the format cannot hold. The second writes the objects in list order while
 * noting their offsets, then the offset table and the 32-byte trailer. The width of a reference
 * depends on the final object count, so the list must be complete before the first object is
 * written. The list points into the caller's tree, which must stay unchanged meanwhile.
 */
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/coding/Text.hpp"
#include "platform/plist/PropertyList.hpp"

namespace tandrel {

namespace {

[[noreturn]] void invalid(const std::string& why) {
    throw PropertyListError(PropertyListError::Kind::writeInvalid, "Property list invalid for format: " + why);
}

int bytesFor(std::uint64_t v) {
    if (v <= 0xFF) return 1;
    if (v <= 0xFFFF) return 2;
    if (v <= 0xFFFFFFFF) return 4;
    return 8;
}

void putBE(Bytes& out, std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// UTF-8 (already validated) to UTF-16 code units.
std::vector<std::uint16_t> utf16(const std::string& s) {
    std::vector<std::uint16_t> out;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        std::uint32_t cp;
        int n;
        if (*p < 0x80) {
            cp = *p;
            n = 0;
        } else if ((*p & 0xE0) == 0xC0) {
            cp = *p & 0x1F;
            n = 1;
        } else if ((*p & 0xF0) == 0xE0) {
            cp = *p & 0x0F;
            n = 2;
        } else {
            cp = *p & 0x07;
            n = 3;
        }
        // Reads n continuation bytes without a bounds check, which is why the text must have
        // passed isValidUTF8 first.
        for (int k = 1; k <= n; ++k) cp = (cp << 6) | (p[k] & 0x3F);
        p += n + 1;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            // Splits the 20 bits left after the subtraction into a surrogate pair: U+1F600 leaves
            // 0xF600, which gives 0xD83D and 0xDE00.
            out.push_back(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<std::uint16_t>(cp));
        }
    }
    return out;
}

class BinaryWriter {
public:
    Bytes write(const PlistValue& top) {
        add(top, 1);
        const std::size_t count = objects_.size();
        // References are indexes, so the largest is count - 1: 256 objects still fit one-byte
        // references, 257 need two. The list holds at least the top object, so the subtraction
        // cannot wrap.
        const int refSize = bytesFor(count - 1);
        Bytes out = bytesOf("bplist00");
        std::vector<std::uint64_t> offsets;
        offsets.reserve(count);
        for (const auto& o : objects_) {
            offsets.push_back(out.size());
            if (o.text)
                writeString(out, *o.text);
            else
                writeValue(out, *o.value, o.refs, refSize);
        }
        const std::uint64_t tableOffset = out.size();
        // The table follows the objects, so its own offset exceeds every object offset and a width
        // that holds it holds them all.
        const int offsetSize = bytesFor(tableOffset);
        for (auto off : offsets) putBE(out, off, offsetSize);
        out.insert(out.end(), 6, 0);  // unused, sort version
        out.push_back(static_cast<std::uint8_t>(offsetSize));
        out.push_back(static_cast<std::uint8_t>(refSize));
        putBE(out, count, 8);
        putBE(out, 0, 8);  // the top object is the first
        putBE(out, tableOffset, 8);
        return out;
    }

private:
    struct Flat {
        const PlistValue* value = nullptr;
        const std::string* text = nullptr;  // a string object (values and keys, written once each)
        std::vector<std::uint64_t> refs;
    };

    std::uint64_t addText(const std::string& s) {
        if (!isValidUTF8(s)) invalid("text is not valid UTF-8");
        // Map nodes stay in place on later insertions, so the pointer to the key remains valid. A
        // repeated string, whether key or value, gets the index of its first occurrence.
        auto [it, inserted] = strings_.emplace(s, objects_.size());
        if (inserted) objects_.push_back(Flat{nullptr, &it->first, {}});
        return it->second;
    }

    std::uint64_t add(const PlistValue& v, std::size_t depth) {
        if (const auto* s = v.get<std::string>()) return addText(*s);
        if (v.is<PlistValue::ErrorRef>()) invalid("an error object is no property-list value");
        if (v.is<OpaqueValue>()) invalid("'" + v.description() + "' is no property-list value");
        const std::uint64_t index = objects_.size();
        // Takes the slot before visiting the children, so a container precedes its contents and
        // the top object gets index 0, as the trailer states.
        objects_.push_back(Flat{&v, nullptr, {}});
        // Collected locally and stored by index at the end, because adding children may reallocate
        // objects_ and would invalidate a reference to this entry.
        std::vector<std::uint64_t> refs;
        if (const auto* d = v.get<PlistValue::Dictionary>()) {
            if (depth > kMaxPropertyListDepth) invalid("nesting too deep");
            // All key references come before all value references, both in map order, so with n
            // entries the value for key i sits at position n + i.
            for (const auto& [k, e] : *d) refs.push_back(addText(k));
            for (const auto& [k, e] : *d) refs.push_back(add(e, depth + 1));
        } else if (const auto* a = v.get<PlistValue::Array>()) {
            if (depth > kMaxPropertyListDepth) invalid("nesting too deep");
            for (const auto& e : *a) refs.push_back(add(e, depth + 1));
        }
        objects_[index].refs = std::move(refs);
        return index;
    }

    // Lengths up to 14 fit the low nibble; 15 there announces that an integer object with the real
    // length follows. An ASCII string of 15 characters starts with 5F 10 0F, one of 300 with 5F 11
    // 01 2C.
    static void marker(Bytes& out, std::uint8_t type, std::uint64_t length) {
        if (length < 15) {
            out.push_back(static_cast<std::uint8_t>((type << 4) | length));
            return;
        }
        out.push_back(static_cast<std::uint8_t>((type << 4) | 0x0F));
        int n = bytesFor(length);
        out.push_back(static_cast<std::uint8_t>(0x10 | (n == 1 ? 0 : n == 2 ? 1 : n == 4 ? 2 : 3)));
        putBE(out, length, n);
    }

    static void writeString(Bytes& out, const std::string& s) {
        bool ascii = true;
        for (unsigned char c : s) ascii = ascii && c < 0x80;
        if (ascii) {
            marker(out, 0x5, s.size());
            out.insert(out.end(), s.begin(), s.end());
            return;
        }
        // The length counts 16-bit units, not bytes or characters, so a character above U+FFFF
        // counts as two.
        auto units = utf16(s);
        marker(out, 0x6, units.size());
        for (auto u : units) putBE(out, u, 2);
    }

    static void writeDouble(Bytes& out, std::uint8_t markerByte, double d) {
        std::uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        out.push_back(markerByte);
        putBE(out, bits, 8);
    }

    static void writeValue(Bytes& out, const PlistValue& v, const std::vector<std::uint64_t>& refs, int refSize) {
        if (const auto* i = v.get<std::int64_t>()) {
            // The shorter integer forms are unsigned, so a negative number needs all eight bytes:
            // -1 is 13 and eight FF bytes, whereas 255 is just 10 FF.
            if (*i < 0 || *i > 0xFFFFFFFF) {
                out.push_back(0x13);
                putBE(out, static_cast<std::uint64_t>(*i), 8);
            } else {
                int n = bytesFor(static_cast<std::uint64_t>(*i));
                out.push_back(static_cast<std::uint8_t>(0x10 | (n == 1 ? 0 : n == 2 ? 1 : 2)));
                putBE(out, static_cast<std::uint64_t>(*i), n);
            }
        } else if (const auto* u = v.get<std::uint64_t>()) {
            out.push_back(0x14);  // 128-bit: the only form for values above the signed range
            putBE(out, 0, 8);
            putBE(out, *u, 8);
        } else if (const auto* d = v.get<double>()) {
            writeDouble(out, 0x23, *d);
        } else if (const auto* b = v.get<bool>()) {
            out.push_back(*b ? 0x09 : 0x08);
        } else if (const auto* date = v.get<PlistDate>()) {
            writeDouble(out, 0x33, date->secondsSinceReferenceDate);
        } else if (const auto* data = v.get<Bytes>()) {
            marker(out, 0x4, data->size());
            out.insert(out.end(), data->begin(), data->end());
        } else if (v.is<PlistValue::Array>()) {
            marker(out, 0xA, refs.size());
            for (auto r : refs) putBE(out, r, refSize);
        } else if (v.is<PlistValue::Dictionary>()) {
            // The references hold a key and a value per entry, while the format's length counts
            // entries.
            marker(out, 0xD, refs.size() / 2);
            for (auto r : refs) putBE(out, r, refSize);
        }
    }

    std::vector<Flat> objects_;
    std::map<std::string, std::uint64_t> strings_;
};

}  // namespace

Bytes writeBinaryPropertyList(const PlistValue& value) { return BinaryWriter().write(value); }

}  // namespace tandrel
