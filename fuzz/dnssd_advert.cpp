#include <cstddef>
#include <cstdint>

#include "discovery/DiscoveredDnssdAdvert.hpp"
#include "platform/coding/Text.hpp"

using namespace tandrel;

// A TXT record as a browser receives it from the network, turned into an advert. Whatever is
// accepted keeps its keys readable after writing it out again, and an advert's tag is the
// Base64 of its TXT value.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto record = DnssdTxtRecord::fromWire(ByteView(data, size));
    if (!record) return 0;
    auto again = DnssdTxtRecord::fromWire(record->wire());
    if (!again) __builtin_trap();
    for (const auto& e : record->entries())
        if (e.key.size() + (e.value ? e.value->size() + 1 : 0) <= 255 && again->value(e.key) != record->value(e.key))
            __builtin_trap();

    DnssdBrowseResult result{NetEndpoint(NetServiceName{"fuzz", "_tandrel._tcp", "local."}), std::move(*record), {}};
    auto advert = DiscoveredDnssdAdvert::make(result, DnssdService::default_, nullptr);
    if (!advert) return 0;
    auto tag = result.txtRecord->value("authTag");
    if (!tag || base64Encoded(advert->authTag()) != *tag) __builtin_trap();
    if (advert->identifier().size() != 36 || advert->isValid()) __builtin_trap();
    return 0;
}
