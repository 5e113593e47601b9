/*
 * Names the case chosen at each level of an envelope as one dotted string, so that a test can
 * compare the whole path at once.
 */
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "platform/coding/Coding.hpp"
#include "shared/controlchannel/ControlChannelMessageEnvelope.hpp"

namespace tandrel::test {

// "plain.request.handshake", "streamEncrypted": the case at each level of an envelope.
inline std::string caseNamesOf(const ControlChannelMessageEnvelope& envelope) {
    std::string out(envelope.message.caseName());
    if (const auto* plain = envelope.message.as<ControlChannelMessageEnvelope::Message::plain>()) {
        const ControlChannelMessage& m = plain->_0;
        out += "." + std::string(m.caseName()) + ".";
        // At most one of the three matches. A response keeps its payload in _1, beside the
        // identifier of its request.
        if (const auto* e = m.as<ControlChannelMessage::event>()) out += e->_0.caseName();
        if (const auto* r = m.as<ControlChannelMessage::request>()) out += r->_0.caseName();
        if (const auto* r = m.as<ControlChannelMessage::response>()) out += r->_1.caseName();
    }
    return out;
}

}  // namespace tandrel::test
