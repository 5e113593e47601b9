/*
 * Converts TXT records between their wire form and a list of entries that keeps the order of
 * arrival. Both the constructor and fromWire() go through add(), so entries_ holds valid keys only
 * and no two that differ just in ASCII case. value() relies on this and stops at the first match.
 */
#include "platform/dnssd/DnssdTxtRecord.hpp"

#include <algorithm>

#include "platform/coding/Text.hpp"

namespace tandrel {

namespace {

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameKey(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerASCII(x) == lowerASCII(y); });
}

bool isValidKey(std::string_view key) {
    return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x20 && c <= 0x7e && c != '='; });
}

}  // namespace

DnssdTxtRecord::DnssdTxtRecord(std::vector<Entry> entries) {
    for (auto& e : entries) add(std::move(e));
}

// Drops an invalid or repeated key silently: after "a=1", an entry "A=2" changes nothing.
void DnssdTxtRecord::add(Entry entry) {
    if (!isValidKey(entry.key)) return;
    for (const auto& e : entries_)
        if (sameKey(e.key, entry.key)) return;
    entries_.push_back(std::move(entry));
}

std::optional<DnssdTxtRecord> DnssdTxtRecord::fromWire(ByteView data) {
    if (data.size() > kMaxWireSize) return std::nullopt;
    DnssdTxtRecord record;
    std::size_t offset = 0;
    while (offset < data.size()) {
        std::size_t length = data[offset++];
        // Compared with the bytes that remain, not by adding to offset, so the test cannot
        // overflow.
        if (length > data.size() - offset) return std::nullopt;
        std::string_view text(reinterpret_cast<const char*>(data.data() + offset), length);
        offset += length;
        if (text.empty()) continue;
        auto equals = text.find('=');
        // Only the first "=" separates: "a=b=c" gives key "a" and value "b=c", while "a=" gives an
        // empty value, not an absent one.
        if (equals == std::string_view::npos)
            record.add({std::string(text), std::nullopt});
        else
            record.add({std::string(text.substr(0, equals)), std::string(text.substr(equals + 1))});
    }
    return record;
}

Bytes DnssdTxtRecord::wire() const {
    Bytes out;
    for (const auto& e : entries_) {
        std::string text = e.value ? e.key + "=" + *e.value : e.key;
        // The length prefix is a single byte, so a longer string cannot be expressed.
        if (text.size() > 255) continue;
        out.push_back(static_cast<std::uint8_t>(text.size()));
        out.insert(out.end(), text.begin(), text.end());
    }
    // An empty record is written as one empty string.
    if (out.empty()) out.push_back(0);
    return out;
}

std::optional<std::string> DnssdTxtRecord::value(std::string_view key) const {
    for (const auto& e : entries_) {
        if (!sameKey(e.key, key)) continue;
        if (!e.value || !isValidUTF8(*e.value)) return std::nullopt;
        return e.value;
    }
    return std::nullopt;
}

}  // namespace tandrel
