/*
 * Parses property-list bytes into a PlistValue tree. readPropertyList looks at the first bytes and
 * hands the data to one of two single-use readers. The binary reader validates the trailer first,
 * because every later lookup relies on its sizes and counts, and then builds the tree recursively
 * from the top object through the offset table. The XML reader is a recursive-descent parser that
 * moves one cursor forward through the text. Both charge what they build to a budget, share the
 * nesting limit and report malformed input by throwing through corrupt().
 */
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "platform/coding/Text.hpp"
#include "platform/plist/PropertyList.hpp"

namespace tandrel {

namespace {

// Being noreturn, it lets the code after a failed check rely on the checked condition, and lets
// functions and switch cases end in it without a return or break.
[[noreturn]] void corrupt(const std::string& why) {
    throw PropertyListError(PropertyListError::Kind::readCorrupt, "The data is not a valid property list: " + why + ".");
}

// Callers have already excluded surrogates and values above 0x10FFFF, so four bytes are enough.
// U+20AC takes the three-byte branch and gives E2 82 AC.
void appendUTF8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Counts what a read builds, so shared objects cannot multiply into gigabytes.
class Budget {
public:
    // Roughly the memory of one value before its payload.
    static constexpr std::size_t kNodeCost = 64;
    // Charged for each value built, even an empty one. At 64 units each, the 64 MiB budget allows
    // at most 1,048,576 values before payloads.
    void node() { spend(kNodeCost); }
    void spend(std::size_t amount) {
        // Compares before subtracting, since the unsigned remainder would wrap to a huge allowance
        // otherwise.
        if (amount > left_) corrupt("it expands beyond the size limit");
        left_ -= amount;
    }

private:
    std::size_t left_ = kMaxPropertyListExpansion;
};

// --- binary ---------------------------------------------------------------------------------

class BinaryReader {
public:
    explicit BinaryReader(ByteView d) : d_(d) {}

    PlistValue read() {
        constexpr std::size_t kHeader = 8, kTrailer = 32;
        // The minimum is 41 bytes: header, one byte of content and trailer. With that ensured, the
        // trailer reads below stay inside the data.
        if (d_.size() < kHeader + 1 + kTrailer) corrupt("too short");
        const std::size_t t = d_.size() - kTrailer;
        offsetSize_ = d_[t + 6];
        refSize_ = d_[t + 7];
        const std::uint64_t count = be(t + 8, 8), top = be(t + 16, 8), table = be(t + 24, 8);
        auto validSize = [](unsigned n) { return n == 1 || n == 2 || n == 4 || n == 8; };
        // Must come before the table check, which divides by offsetSize_; a zero width is refused
        // here.
        if (!validSize(offsetSize_) || !validSize(refSize_)) corrupt("bad trailer sizes");
        if (count == 0 || count > kMaxPropertyListObjects) corrupt("bad object count");
        if (top >= count) corrupt("top object out of range");
        // Divides the room before the trailer by the entry width instead of multiplying count, so
        // the test cannot overflow. With 100 bytes of room and two-byte offsets, up to 50 objects
        // pass.
        if (table < kHeader || table > t || (t - table) / offsetSize_ < count) corrupt("offset table out of range");
        // One-byte references can name 256 objects, so a count of 257 is refused. Width 8 is left
        // out because shifting a 64-bit value by 64 is undefined.
        if (refSize_ < 8 && count > (std::uint64_t{1} << (8 * refSize_))) corrupt("references too narrow");
        count_ = count;
        table_ = table;
        // Objects may occupy only the bytes before the offset table, so none can run into the
        // table or the trailer.
        objectsEnd_ = table;
        return object(top, 1);
    }

private:
    // Reads a big-endian number without a bounds check; the caller must have established that all
    // n bytes exist. More than 8 bytes would push the leading ones out of the result.
    std::uint64_t be(std::size_t at, std::size_t n) const {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v = (v << 8) | d_[at + i];
        return v;
    }
    // n bytes at `at`, all inside the object area.
    void need(std::uint64_t at, std::uint64_t n) const {
        // Written as a subtraction after the first test, because at + n could wrap for a huge
        // length taken from the data.
        if (at > objectsEnd_ || objectsEnd_ - at < n) corrupt("object runs past its area");
    }
    // The index must be below count_. read() checks this for the top object and ref() for the
    // others, which keeps the table lookup in bounds.
    std::uint64_t offsetOf(std::uint64_t index) const {
        std::uint64_t off = be(static_cast<std::size_t>(table_ + index * offsetSize_), offsetSize_);
        // Offsets below 8 would point into the header. The upper test guarantees that at least the
        // marker byte can be read.
        if (off < 8 || off >= objectsEnd_) corrupt("object offset out of range");
        return off;
    }
    // Length from the low nibble, or from the integer object that follows.
    std::uint64_t length(std::uint64_t& at, std::uint8_t low) const {
        // For 5F 10 0F, the nibble is 15, the next marker announces one byte, and the length is 15
        // with at moved on by two. The length itself is unchecked, so callers must pass it to
        // need() before using it.
        if (low != 0x0F) return low;
        need(at, 1);
        std::uint8_t m = d_[at];
        if ((m & 0xF0) != 0x10 || (m & 0x0F) > 3) corrupt("bad length marker");
        std::uint64_t n = std::uint64_t{1} << (m & 0x0F);
        need(at + 1, n);
        std::uint64_t len = be(static_cast<std::size_t>(at + 1), static_cast<std::size_t>(n));
        at += 1 + n;
        return len;
    }
    // The caller must have checked the whole reference list with need(); only the resulting index
    // is checked here.
    std::uint64_t ref(std::uint64_t at) const {
        std::uint64_t r = be(static_cast<std::size_t>(at), refSize_);
        if (r >= count_) corrupt("reference out of range");
        return r;
    }

    // Builds one object and, for containers, everything below it. An object referenced from
    // several places is built anew for each reference, and the budget is charged each time.
    PlistValue object(std::uint64_t index, std::size_t depth) {
        std::uint64_t at = offsetOf(index);
        std::uint8_t m = d_[at++];
        std::uint8_t type = m >> 4, low = m & 0x0F;
        budget_.node();
        switch (type) {
        case 0x0:
            if (m == 0x08) return false;
            if (m == 0x09) return true;
            corrupt("unsupported simple object");
        case 0x1: {
            if (low > 4) corrupt("bad integer size");
            std::uint64_t n = std::uint64_t{1} << low;
            need(at, n);
            // Sixteen-byte integers are accepted only with a zero upper half. This is the form the
            // writer uses for values above INT64_MAX; a smaller value in it still ends up as int64
            // through the constructor.
            if (n == 16) {
                if (be(static_cast<std::size_t>(at), 8) != 0) corrupt("integer beyond 64 bits");
                return PlistValue(be(static_cast<std::size_t>(at + 8), 8));
            }
            std::uint64_t v = be(static_cast<std::size_t>(at), static_cast<std::size_t>(n));
            // Only the eight-byte form is signed. 10 FF is 255, while 13 with eight FF bytes is
            // -1.
            if (n == 8) return PlistValue(static_cast<std::int64_t>(v));
            return PlistValue(v);
        }
        case 0x2: {
            if (low != 2 && low != 3) corrupt("bad real size");
            need(at, std::uint64_t{1} << low);
            if (low == 2) {
                auto bits = static_cast<std::uint32_t>(be(static_cast<std::size_t>(at), 4));
                float f;
                std::memcpy(&f, &bits, sizeof f);
                return PlistValue(static_cast<double>(f));
            }
            return PlistValue(readDouble(at));
        }
        case 0x3:
            // A date has a single form, marker 0x33 with an eight-byte real, so the whole marker
            // is compared.
            if (m != 0x33) corrupt("bad date");
            need(at, 8);
            return PlistValue(PlistDate{readDouble(at)});
        case 0x4: {
            std::uint64_t n = length(at, low);
            // The length is checked before the budget and the copy, so a false length cannot cause
            // a large allocation.
            need(at, n);
            budget_.spend(static_cast<std::size_t>(n));
            return PlistValue(Bytes(d_.begin() + static_cast<std::ptrdiff_t>(at),
                                    d_.begin() + static_cast<std::ptrdiff_t>(at + n)));
        }
        case 0x5: {
            std::uint64_t n = length(at, low);
            need(at, n);
            budget_.spend(static_cast<std::size_t>(n));
            std::string s(reinterpret_cast<const char*>(d_.data() + at), static_cast<std::size_t>(n));
            // Pure ASCII is valid UTF-8 as it stands, so this check is all that the text needs.
            for (unsigned char c : s)
                if (c >= 0x80) corrupt("ASCII string holds a non-ASCII byte");
            return PlistValue(std::move(s));
        }
        case 0x6: {
            std::uint64_t n = length(at, low);
            // Limits n first, so that neither 2 * n nor 3 * n below can wrap.
            if (n > objectsEnd_ / 2) corrupt("object runs past its area");
            need(at, 2 * n);
            // Charges the worst case in advance: a single unit becomes at most three UTF-8 bytes,
            // and a surrogate pair, two units, becomes four.
            budget_.spend(static_cast<std::size_t>(3 * n));
            return PlistValue(utf16String(at, n));
        }
        case 0xA:
        case 0xD: {
            // Only containers are checked, so plain values inside a container at the deepest
            // permitted level still pass, as they do in the writer.
            if (depth > kMaxPropertyListDepth) corrupt("nesting deeper than " + std::to_string(kMaxPropertyListDepth));
            std::uint64_t n = length(at, low);
            std::uint64_t refs = type == 0xD ? 2 * n : n;
            // The test on n catches a length for which doubling wrapped. The division then keeps
            // refs * refSize_ from overflowing in the next check.
            if (n > objectsEnd_ || refs > objectsEnd_ / refSize_) corrupt("object runs past its area");
            need(at, refs * refSize_);
            // A container that refers to itself or to an enclosing one would recurse without
            // building anything finite. The scan is short because the depth limit also bounds
            // path_.
            for (auto open : path_)
                if (open == index) corrupt("reference cycle");
            path_.push_back(index);
            PlistValue result;
            if (type == 0xA) {
                PlistValue::Array a;
                a.reserve(static_cast<std::size_t>(n));
                for (std::uint64_t i = 0; i < n; ++i) a.push_back(object(ref(at + i * refSize_), depth + 1));
                result = PlistValue(std::move(a));
            } else {
                PlistValue::Dictionary dict;
                for (std::uint64_t i = 0; i < n; ++i) {
                    // All key references precede the value references. With three entries, the key
                    // of entry 1 is reference 1 and its value is reference 4.
                    PlistValue key = object(ref(at + i * refSize_), depth + 1);
                    auto* k = key.get<std::string>();
                    if (!k) corrupt("dictionary key is not a string");
                    // A repeated key overwrites the earlier value, so the last one in the file
                    // remains.
                    dict[*k] = object(ref(at + (n + i) * refSize_), depth + 1);
                }
                result = PlistValue(std::move(dict));
            }
            // Once closed, the same container may be referenced again elsewhere; only references
            // from within itself form a cycle.
            path_.pop_back();
            return result;
        }
        default:
            corrupt("unsupported object type");
        }
    }

    double readDouble(std::uint64_t at) const {
        std::uint64_t bits = be(static_cast<std::size_t>(at), 8);
        double d;
        // Copying the bits reinterprets them as a double without breaking the aliasing rules that
        // a pointer cast would.
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }

    // The caller must have checked 2 * units bytes with need(). Unpaired surrogates are refused
    // because they have no valid UTF-8 form.
    std::string utf16String(std::uint64_t at, std::uint64_t units) const {
        std::string out;
        for (std::uint64_t i = 0; i < units; ++i) {
            std::uint32_t u = static_cast<std::uint32_t>(be(static_cast<std::size_t>(at + 2 * i), 2));
            if (u >= 0xD800 && u <= 0xDBFF) {
                if (i + 1 >= units) corrupt("unpaired surrogate");
                std::uint32_t lo = static_cast<std::uint32_t>(be(static_cast<std::size_t>(at + 2 * (i + 1)), 2));
                if (lo < 0xDC00 || lo > 0xDFFF) corrupt("unpaired surrogate");
                // Joins a pair into one code point: D83D DE00 gives 0x10000 + 0xF400 + 0x200,
                // which is U+1F600. The extra increment then skips the low half.
                u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                ++i;
            } else if (u >= 0xDC00 && u <= 0xDFFF) {
                corrupt("unpaired surrogate");
            }
            appendUTF8(out, u);
        }
        return out;
    }

    ByteView d_;
    unsigned offsetSize_ = 0, refSize_ = 0;
    std::uint64_t count_ = 0, table_ = 0, objectsEnd_ = 0;
    // Indexes of the containers now being built, outermost first; used to detect cycles.
    std::vector<std::uint64_t> path_;
    Budget budget_;
};

// --- XML ------------------------------------------------------------------------------------

// The plist vocabulary of XML: elements, character data, comments, processing instructions,
// CDATA, the five predefined entities and character references. A DOCTYPE is skipped when it
// has no internal subset; DTDs and other entities are refused.
class XmlReader {
public:
    // Keeps a view of the text without owning it, so the bytes must outlive the reader.
    explicit XmlReader(std::string_view text) : s_(text) {}

    PlistValue read() {
        skipMisc(true);
        Tag root = openTag();
        if (root.name != "plist") corrupt("root element is not plist");
        PlistValue v;
        if (root.selfClosing) {
            // A plist element with nothing in it, in this short form or as a start and end tag,
            // reads as an empty dictionary.
            v = PlistValue(PlistValue::Dictionary{});
        } else {
            skipMisc(false);
            Tag inner = openTag();
            if (inner.closing) {
                if (inner.name != "plist") corrupt("mismatched end tag");
                v = PlistValue(PlistValue::Dictionary{});
            } else {
                v = value(inner, 1);
                skipMisc(false);
                // Exactly one value is allowed; a second element arrives here as a start tag and
                // is refused.
                expectClose("plist");
            }
        }
        skipMisc(false);
        if (pos_ != s_.size()) corrupt("content after the root element");
        return v;
    }

private:
    // The two flags are not set together, since openTag() refuses an end tag that also closes
    // itself.
    struct Tag {
        std::string name;
        bool closing = false;
        bool selfClosing = false;
    };

    // Relies on pos_ not exceeding the text size, because substr would throw std::out_of_range
    // rather than a property-list error. At the very end it simply finds no match.
    bool startsWith(std::string_view p) const { return s_.substr(pos_).substr(0, p.size()) == p; }
    void skipSpace() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
    }
    void skipPast(std::string_view end) {
        auto at = s_.find(end, pos_);
        if (at == std::string_view::npos) corrupt("unterminated markup");
        pos_ = at + end.size();
    }
    // Whitespace, comments, processing instructions and (in the prolog) one DOCTYPE.
    void skipMisc(bool prolog) {
        for (;;) {
            skipSpace();
            if (startsWith("<!--")) {
                skipPast("-->");
            } else if (startsWith("<?")) {
                skipPast("?>");
            } else if (prolog && startsWith("<!DOCTYPE")) {
                auto end = s_.find('>', pos_);
                if (end == std::string_view::npos) corrupt("unterminated DOCTYPE");
                // With an internal subset, the '[' comes before the first '>', so looking up to
                // that point is enough to refuse it before any declaration inside is reached.
                if (s_.substr(pos_, end - pos_).find('[') != std::string_view::npos) corrupt("DTDs are not accepted");
                pos_ = end + 1;
            } else if (startsWith("<!")) {
                corrupt("unsupported markup declaration");
            } else {
                // Stray text between elements is not reported here; it stops the skipping and is
                // then refused by openTag() or by the end-of-text check in read().
                return;
            }
        }
    }
    // Reads a start, end or self-closing tag and leaves the cursor just after its '>'. Callers
    // must look at closing themselves, as containers use it to find their end.
    Tag openTag() {
        if (!startsWith("<")) corrupt("expected an element");
        ++pos_;
        Tag t;
        if (startsWith("/")) {
            t.closing = true;
            ++pos_;
        }
        std::size_t start = pos_;
        while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_' ||
                                    s_[pos_] == '-' || s_[pos_] == ':'))
            ++pos_;
        t.name = std::string(s_.substr(start, pos_ - start));
        if (t.name.empty()) corrupt("bad element name");
        // Attributes are skipped; quoted values may hold '>'.
        for (;;) {
            if (pos_ >= s_.size()) corrupt("unterminated tag");
            char c = s_[pos_];
            if (c == '"' || c == '\'') {
                auto end = s_.find(c, pos_ + 1);
                if (end == std::string_view::npos) corrupt("unterminated attribute");
                pos_ = end + 1;
            } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '>') {
                if (t.closing) corrupt("bad end tag");
                t.selfClosing = true;
                pos_ += 2;
                return t;
            } else if (c == '>') {
                ++pos_;
                return t;
            } else if (c == '<') {
                corrupt("bad tag");
            } else {
                ++pos_;
            }
        }
    }
    void expectClose(std::string_view name) {
        Tag t = openTag();
        if (!t.closing || t.name != name) corrupt("mismatched end tag");
    }
    // Character data up to the next element, with references resolved.
    std::string text() {
        std::string out;
        for (;;) {
            if (pos_ >= s_.size()) corrupt("unterminated element");
            if (startsWith("<![CDATA[")) {
                pos_ += 9;
                auto end = s_.find("]]>", pos_);
                if (end == std::string_view::npos) corrupt("unterminated CDATA");
                // CDATA content is copied as it is, without resolving references, and joins the
                // text around it.
                out.append(s_.substr(pos_, end - pos_));
                pos_ = end + 3;
            } else if (startsWith("<!--")) {
                skipPast("-->");
            } else if (s_[pos_] == '<') {
                // Stops on the '<' without consuming it, so the caller can read the end tag. The
                // text cannot outgrow its source, since a reference is at least as long as the
                // UTF-8 it yields.
                budget_.spend(out.size());
                return out;
            } else if (s_[pos_] == '&') {
                reference(out);
            } else {
                out += s_[pos_++];
            }
        }
    }
    void reference(std::string& out) {
        auto end = s_.find(';', pos_);
        // The distance limit leaves room for the largest code point: in both &#x10FFFF; and
        // &#1114111; the semicolon is 9 characters after the ampersand.
        if (end == std::string_view::npos || end - pos_ > 12) corrupt("bad entity reference");
        std::string_view name = s_.substr(pos_ + 1, end - pos_ - 1);
        pos_ = end + 1;
        if (name == "lt") out += '<';
        else if (name == "gt") out += '>';
        else if (name == "amp") out += '&';
        else if (name == "quot") out += '"';
        else if (name == "apos") out += '\'';
        else if (name.size() > 1 && name[0] == '#') {
            bool hex = name[1] == 'x';
            // strtoul needs a terminated string, which a view into the text is not, so the digits
            // are copied.
            std::string digits(name.substr(hex ? 2 : 1));
            if (digits.empty()) corrupt("bad character reference");
            char* endp = nullptr;
            unsigned long cp = std::strtoul(digits.c_str(), &endp, hex ? 16 : 10);
            // A leftover character means the digits were malformed. Zero, surrogates and values
            // beyond Unicode are refused here because appendUTF8 does not check; a number too
            // large for strtoul comes back as its maximum and fails the range test.
            if (*endp != '\0' || cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                corrupt("bad character reference");
            appendUTF8(out, static_cast<std::uint32_t>(cp));
        } else {
            corrupt("entity references other than the predefined ones are not accepted");
        }
    }
    // Takes a start tag that was just read and consumes up to the matching end tag. A self-closing
    // element has no end tag, so it returns empty text at once. A child element fails in
    // expectClose().
    std::string leafText(const Tag& t) {
        if (t.selfClosing) return {};
        std::string v = text();
        expectClose(t.name);
        return v;
    }
    static std::string trimmed(const std::string& v) {
        auto b = v.find_first_not_of(" \t\r\n");
        if (b == std::string::npos) return {};
        return v.substr(b, v.find_last_not_of(" \t\r\n") - b + 1);
    }

    // The start tag has already been consumed; on return the cursor is past the element's end,
    // which is what the container loops rely on to read the next tag.
    PlistValue value(const Tag& t, std::size_t depth) {
        if (t.closing) corrupt("unexpected end tag");
        budget_.node();
        if (t.name == "dict" || t.name == "array") {
            if (depth > kMaxPropertyListDepth) corrupt("nesting deeper than " + std::to_string(kMaxPropertyListDepth));
            if (t.name == "array") {
                PlistValue::Array a;
                if (t.selfClosing) return PlistValue(std::move(a));
                for (;;) {
                    skipMisc(false);
                    Tag c = openTag();
                    if (c.closing) {
                        if (c.name != "array") corrupt("mismatched end tag");
                        return PlistValue(std::move(a));
                    }
                    a.push_back(value(c, depth + 1));
                }
            }
            PlistValue::Dictionary d;
            if (t.selfClosing) return PlistValue(std::move(d));
            for (;;) {
                skipMisc(false);
                Tag k = openTag();
                if (k.closing) {
                    if (k.name != "dict") corrupt("mismatched end tag");
                    return PlistValue(std::move(d));
                }
                if (k.name != "key") corrupt("dictionary entry without key");
                std::string key = leafText(k);
                if (!isValidUTF8(key)) corrupt("key is not valid UTF-8");
                skipMisc(false);
                Tag v = openTag();
                // If the key is followed by the end of the dictionary, value() receives an end tag
                // and refuses it. As in the binary reader, a repeated key keeps the last value.
                d[key] = value(v, depth + 1);
            }
        }
        if (t.name == "true" || t.name == "false") {
            // Accepts an empty start and end pair as well as the self-closing form, but no text
            // between them.
            if (!t.selfClosing) expectClose(t.name);
            return PlistValue(t.name == "true");
        }
        std::string content = leafText(t);
        if (t.name == "string") {
            if (!isValidUTF8(content)) corrupt("text is not valid UTF-8");
            return PlistValue(std::move(content));
        }
        if (t.name == "data") {
            std::string compact;
            // Base64 in XML is usually wrapped and indented, so whitespace is dropped before
            // decoding.
            for (char c : content)
                if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact += c;
            auto bytes = base64Decoded(compact);
            if (!bytes) corrupt("data is not valid base64");
            return PlistValue(std::move(*bytes));
        }
        if (t.name == "integer") return integer(trimmed(content));
        if (t.name == "real") {
            std::string v = trimmed(content);
            // Needed because strtod consumes nothing from an empty string and leaves endp on the
            // terminator, which the test below would accept as 0.
            if (v.empty()) corrupt("empty real");
            char* endp = nullptr;
            double d = std::strtod(v.c_str(), &endp);
            if (*endp != '\0') corrupt("bad real");
            return PlistValue(d);
        }
        if (t.name == "date") return date(trimmed(content));
        corrupt("unknown element <" + t.name + ">");
    }

    static PlistValue integer(const std::string& v) {
        if (v.empty()) corrupt("empty integer");
        bool negative = v[0] == '-';
        std::size_t i = (v[0] == '-' || v[0] == '+') ? 1 : 0;
        // Refuses a lone sign, which would otherwise skip the digit loop and read as 0.
        if (i == v.size()) corrupt("bad integer");
        std::uint64_t mag = 0;
        for (; i < v.size(); ++i) {
            if (v[i] < '0' || v[i] > '9') corrupt("bad integer");
            unsigned digit = static_cast<unsigned>(v[i] - '0');
            // Tests before multiplying, as unsigned overflow would wrap unnoticed. With
            // 1844674407370955161 gathered so far, a final 5 reaches exactly UINT64_MAX and
            // passes, while a 6 is refused.
            if (mag > (UINT64_MAX - digit) / 10) corrupt("integer beyond 64 bits");
            mag = mag * 10 + digit;
        }
        // The unsigned constructor stores magnitudes up to INT64_MAX as int64, so equal numbers
        // compare equal whichever format they came from.
        if (!negative) return PlistValue(mag);
        // The negative range reaches one further than the positive one, hence the + 1.
        if (mag > static_cast<std::uint64_t>(INT64_MAX) + 1) corrupt("integer beyond 64 bits");
        // Negates in unsigned arithmetic, where wrapping is defined. This also yields INT64_MIN,
        // whose magnitude does not fit in int64.
        return PlistValue(static_cast<std::int64_t>(0 - mag));
    }

    // "YYYY-MM-DDTHH:MM:SSZ", the form the XML format writes.
    static PlistValue date(const std::string& v) {
        int y, mo, d, h, mi, s;
        char z = 0;
        // The exact size refuses shortened fields and trailing text, which sscanf alone would let
        // through. Second 60 is allowed for leap seconds.
        if (v.size() != 20 || std::sscanf(v.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &z) != 7 ||
            z != 'Z' || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60)
            corrupt("bad date");
        std::tm tm{};
        // The tm structure counts years from 1900 and months from 0.
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = s;
        constexpr double kReferenceEpoch = 978307200.0;  // 2001-01-01 in Unix time
        // timegm reads the fields as UTC, where mktime would apply the local time zone.
        // 2001-01-02T00:00:00Z gives 86400, and second 60 rolls over into the next minute.
        return PlistValue(PlistDate{static_cast<double>(timegm(&tm)) - kReferenceEpoch});
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    Budget budget_;
};

}  // namespace

PlistValue readPropertyList(ByteView data) {
    if (data.size() > kMaxPropertyListSize) corrupt("larger than " + std::to_string(kMaxPropertyListSize) + " bytes");
    // The version digit is left out of the comparison, so another version gets its own message
    // instead of being reported as an unknown format.
    if (data.size() >= 8 && std::memcmp(data.data(), "bplist0", 7) == 0) {
        if (data[7] != '0') corrupt("unsupported binary version");
        return BinaryReader(data).read();
    }
    std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    // Removes a UTF-8 byte order mark, which would hide the opening '<' from the test below.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    auto first = text.find_first_not_of(" \t\r\n");
    // Leading whitespace is tolerated here and skipped again by the reader. Empty or blank input
    // finds no first character and is refused as an unknown format.
    if (first != std::string_view::npos && text[first] == '<') return XmlReader(text).read();
    corrupt("unknown format");
}

}  // namespace tandrel
