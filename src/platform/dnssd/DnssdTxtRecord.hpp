#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Bytes.hpp"

namespace tandrel {

// A DNS-SD TXT record (RFC 6763): length-prefixed "key=value" strings. Keys match without
// regard to ASCII case and the first entry of a key wins; an empty string, an entry without
// a key and a key that is not printable ASCII are skipped.
class DnssdTxtRecord {
public:
    // Largest record the parser takes: a TXT record's whole data must fit one DNS record.
    static constexpr std::size_t kMaxWireSize = 65535;

    struct Entry {
        std::string key;
        std::optional<std::string> value;  // absent for a key written without "="
        bool operator==(const Entry&) const = default;
    };

    DnssdTxtRecord() = default;
    explicit DnssdTxtRecord(std::vector<Entry> entries);

    // Nothing when a length runs past the end or the data is larger than kMaxWireSize.
    static std::optional<DnssdTxtRecord> fromWire(ByteView data);
    // Entries whose string would exceed 255 bytes are left out.
    Bytes wire() const;

    // The text of key=value; nothing for a missing key, a key without "=", or a value that
    // is not UTF-8.
    std::optional<std::string> value(std::string_view key) const;
    const std::vector<Entry>& entries() const { return entries_; }
    bool operator==(const DnssdTxtRecord&) const = default;

private:
    void add(Entry entry);
    std::vector<Entry> entries_;
};

}  // namespace tandrel
