/*
 * Converts pairing dictionaries to CBOR and back, reporting malformed input as invalidMessage.
 * Decoding reads the bytes twice: a first pass builds nothing and only bounds the nesting, and the
 * second builds the value once the depth is known to be acceptable.
 */
#include "platform/pairing/PairingInfoCoding.hpp"

#include "platform/pairing/PairingError.hpp"

namespace tandrel {
namespace {

constexpr int kMaximumDepth = 16;

// Walks the CBOR once before the stock parser sees it, which has no nesting limit of its own.
struct DepthCheck : nlohmann::json_sax<nlohmann::ordered_json> {
    int depth = 0;
    // Objects and arrays share the counter, so 16 levels of either kind pass and the 17th returns
    // false, which stops the walk at once.
    bool enter() { return ++depth <= kMaximumDepth; }
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return enter(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { --depth; return true; }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override { --depth; return true; }
    // Returning false makes sax_parse() report malformed bytes as a plain failure.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

}  // namespace

Result<Bytes> encodePairingDictionary(const PairingDictionary& dictionary) {
    // CBOR can carry any JSON value, so a list or a number has to be refused here to match what
    // decoding accepts.
    if (!dictionary.is_object()) return pairingError(PairingErrorCode::invalidMessage, "Pairing dictionary is not a dictionary");
    return PairingDictionary::to_cbor(dictionary);
}

Result<PairingDictionary> decodePairingDictionary(ByteView bytes) {
    DepthCheck check;
    if (!PairingDictionary::sax_parse(bytes.begin(), bytes.end(), &check, nlohmann::detail::input_format_t::cbor, true)) {
        return pairingError(PairingErrorCode::invalidMessage, "Pairing dictionary does not decode");
    }
    // The arguments demand that all input is consumed, turn exceptions off, so that a failure
    // yields a discarded value, and refuse CBOR tags.
    auto value = PairingDictionary::from_cbor(bytes.begin(), bytes.end(), true, false,
                                              PairingDictionary::cbor_tag_handler_t::error);
    if (value.is_discarded() || !value.is_object()) {
        return pairingError(PairingErrorCode::invalidMessage, "Pairing dictionary does not decode");
    }
    return value;
}

}  // namespace tandrel
