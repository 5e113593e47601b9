// Catalog predicates parsed from arbitrary text, as an override from the user's settings is.
// Whatever parses must evaluate without fault.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/softwareupdate/CatalogPredicate.hpp"

using namespace tandrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    if (auto p = tandrel::CatalogPredicate::parse(text)) {
        (void)p->evaluate({"DEVICESUPPORT", "board-id:0x05:chip-id:0x8015"});
        (void)p->evaluate({});
    }
    return 0;
}
