#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/dispatch/SerialQueue.hpp"
#include "shared/clientmessages/ClientMessage.hpp"

namespace tandrel {

// The daemon asks the pairing client for a PIN.
struct PairingChallengeEvent {
    bool lastAttemptIncorrect = false;
    std::optional<std::int64_t> throttleSeconds;

    void encode(Encoder& e) const {
        e.encode("lastAttemptIncorrect", lastAttemptIncorrect);
        e.encodeIfPresent("throttleSeconds", throttleSeconds);
    }
    static PairingChallengeEvent decode(const Decoder& d) {
        bool last = d.decode<bool>("lastAttemptIncorrect");
        return {last, d.decodeIfPresent<std::int64_t>("throttleSeconds")};
    }
};

// The PIN as the user typed it; the record does not judge it.
struct AttemptPairingPinCommand : Request {
    static constexpr std::string_view recordType = "AttemptPairingPinCommand";
    std::string pinAttempt;

    void encode(Encoder& e) const { e.encode("pinAttempt", pinAttempt); }
    static AttemptPairingPinCommand decode(const Decoder& d) {
        AttemptPairingPinCommand c;
        c.pinAttempt = d.decode<std::string>("pinAttempt");
        return c;
    }
};

struct CancelPairingCommand : Request {
    static constexpr std::string_view recordType = "CancelPairingCommand";
    void encode(Encoder& e) const { e.encodeEmptyObject(); }
    static CancelPairingCommand decode(const Decoder&) { return {}; }
};

// The library's default queue for pairing operations, made once on first use.
QueuePtr defaultPairingOperationQ();

}  // namespace tandrel
