/*
 * Codes IPC messages as CBOR envelopes, cuts them into datagrams and reverses both steps. A sender
 * calls encode() and then fragment(); a receiver feeds the datagrams in order to one Reassembler
 * and gives each completed result to decode(). Faults in a message to be sent come back as
 * invalidInput, faults in received data as protocolError. describe() stands apart and renders a
 * message for the log at bounded cost.
 */
#include "platform/ipc/IpcMessage.hpp"

#include "platform/coding/Value.hpp"
#include "platform/ipc/IpcError.hpp"

namespace tandrel {

const char* ipcMessageKindName(IpcMessageKind kind) {
    switch (kind) {
        case IpcMessageKind::request: return "request";
        case IpcMessageKind::reply: return "reply";
        case IpcMessageKind::error: return "error";
        case IpcMessageKind::event: return "event";
        case IpcMessageKind::hello: return "hello";
    }
    return "?";
}

namespace {

// Renders at most about `limit` characters of a value: a peer controls the message, and
// rendering all of a large one only to cut it would cost more than the message itself.
void renderBounded(const Value& v, std::string& out, std::size_t limit) {
    auto room = [&] { return out.size() < limit ? limit - out.size() : 0; };
    // The replace handler matters because cutting a string by bytes can split a UTF-8 character,
    // and the strict handler would throw on that.
    auto scalar = [&](const Value& s) { out += s.dump(-1, ' ', false, Value::error_handler_t::replace); };
    if (!room()) return;
    if (v.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : v.items()) {
            // Leaves the closing bracket off, as the text is already full.
            if (!room()) return;
            if (!first) out += ',';
            first = false;
            // Cut before it is copied: with 1000 of 1024 characters used, a key of 5000 bytes
            // contributes its first 24.
            scalar(Value(key.substr(0, room())));
            out += ':';
            renderBounded(item, out, limit);
        }
        out += '}';
    } else if (v.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& item : v) {
            if (!room()) return;
            if (!first) out += ',';
            first = false;
            renderBounded(item, out, limit);
        }
        out += ']';
    } else if (v.is_string()) {
        scalar(Value(v.get_ref<const std::string&>().substr(0, room())));
    } else if (v.is_binary()) {
        const auto& bytes = v.get_binary();
        out += "<" + std::to_string(bytes.size()) + " bytes>";
    } else {
        scalar(v);
    }
}

}  // namespace

std::string describe(const IpcMessage& message) {
    constexpr std::size_t kMaxValueText = 1024;
    std::string value;
    renderBounded(message.value, value, kMaxValueText);
    if (value.size() > kMaxValueText) {
        value.resize(kMaxValueText);
        value += "...";
    }
    std::string text = std::string("<") + ipcMessageKindName(message.kind) + " " + message.type;
    if (message.kind == IpcMessageKind::request) text += " id=" + std::to_string(message.id);
    if (message.kind == IpcMessageKind::reply || message.kind == IpcMessageKind::error)
        text += " re=" + std::to_string(message.re);
    if (!message.fds.empty()) text += " fds=" + std::to_string(message.fds.size());
    return text + " " + value + ">";
}

namespace ipcwire {

namespace {

std::optional<IpcMessageKind> kindFromName(const std::string& s) {
    // Searches by way of ipcMessageKindName(), so both directions share one table. A new kind must
    // be added to this list as well, or decode() will refuse it.
    for (auto k : {IpcMessageKind::request, IpcMessageKind::reply, IpcMessageKind::error, IpcMessageKind::event,
                   IpcMessageKind::hello}) {
        if (s == ipcMessageKindName(k)) return k;
    }
    return std::nullopt;
}

Error malformed(const char* what) { return ipcError(IpcErrorCode::protocolError, std::string("Malformed IPC message: ") + what); }

Result<IpcValue> decodeCbor(ByteView bytes, std::size_t maxDepth) {
    try {
        return decodeCBOR(bytes, maxDepth);
    } catch (const Error& e) {
        return ipcError(IpcErrorCode::protocolError, e.description());
    }
}

}  // namespace

Result<Bytes> encode(const IpcMessage& message) {
    if (message.fds.size() > kMaxDescriptors) return ipcError(IpcErrorCode::invalidInput, "Too many descriptors in one message.");
    IpcValue envelope = IpcValue::object();
    envelope["k"] = ipcMessageKindName(message.kind);
    // Fields without meaning for the kind are left out. decode() insists on "id" for a request and
    // "re" for a reply or error, while a missing "t" or "v" just leaves the member at its default.
    if (message.kind == IpcMessageKind::request) envelope["id"] = message.id;
    if (message.kind == IpcMessageKind::reply || message.kind == IpcMessageKind::error) envelope["re"] = message.re;
    if (!message.type.empty()) envelope["t"] = message.type;
    if (message.kind != IpcMessageKind::hello) envelope["v"] = message.value;
    Bytes out;
    try {
        out = encodeCBOR(envelope);
    } catch (const std::exception& e) {
        return ipcError(IpcErrorCode::invalidInput, std::string("Cannot code IPC message: ") + e.what());
    }
    if (out.size() > kMaxMessageSize) {
        return ipcError(IpcErrorCode::invalidInput, "IPC message of " + std::to_string(out.size()) + " bytes exceeds the limit.");
    }
    return out;
}

Result<IpcMessage> decode(ByteView bytes, std::vector<UniqueFd> fds) {
    // The same limits as in encode(), checked before parsing so that an oversized input costs no
    // decoding work.
    if (bytes.size() > kMaxMessageSize) return malformed("too large");
    if (fds.size() > kMaxDescriptors) return malformed("too many descriptors");
    auto parsed = decodeCbor(bytes, kMaxNestingDepth);
    if (!parsed.ok()) return malformed(parsed.error().description().c_str());
    IpcValue& envelope = parsed.value();
    if (!envelope.is_object()) return malformed("not a map");
    IpcMessage m;
    auto k = envelope.find("k");
    if (k == envelope.end() || !k->is_string()) return malformed("no kind");
    auto kind = kindFromName(k->get<std::string>());
    if (!kind) return malformed("unknown kind");
    m.kind = *kind;
    // Takes unsigned integers only; a negative number, a fraction or a text counts as missing.
    auto number = [&](const char* key, std::uint64_t& out) -> bool {
        auto it = envelope.find(key);
        if (it == envelope.end() || !it->is_number_unsigned()) return false;
        out = it->get<std::uint64_t>();
        return true;
    };
    if (m.kind == IpcMessageKind::request && !number("id", m.id)) return malformed("request without id");
    if ((m.kind == IpcMessageKind::reply || m.kind == IpcMessageKind::error) && !number("re", m.re)) {
        return malformed("reply without request id");
    }
    if (auto t = envelope.find("t"); t != envelope.end()) {
        if (!t->is_string()) return malformed("type is no text");
        m.type = t->get<std::string>();
    }
    if (auto v = envelope.find("v"); v != envelope.end()) m.value = std::move(*v);
    // The order must be kept, because the value refers to descriptors by their index.
    for (auto& fd : fds) m.fds.push_back(std::make_shared<const UniqueFd>(std::move(fd)));
    return m;
}

std::vector<Bytes> fragment(ByteView encoded) {
    std::vector<Bytes> out;
    std::size_t offset = 0;
    // Runs at least once, so empty input still gives one packet holding only its header.
    do {
        std::size_t n = std::min(kFragmentPayload, encoded.size() - offset);
        Bytes packet;
        packet.reserve(n + 1);
        // With a payload of 61440 bytes, a message of 153600 bytes becomes packets of 61440, 61440
        // and 30720 bytes, with headers 1, 1 and 0.
        packet.push_back(offset + n < encoded.size() ? kMoreFragments : 0);
        packet.insert(packet.end(), encoded.begin() + static_cast<std::ptrdiff_t>(offset),
                      encoded.begin() + static_cast<std::ptrdiff_t>(offset + n));
        out.push_back(std::move(packet));
        offset += n;
    } while (offset < encoded.size());
    return out;
}

Result<std::optional<std::pair<Bytes, std::vector<UniqueFd>>>> Reassembler::add(Bytes datagram, std::vector<UniqueFd> fds) {
    using Out = std::optional<std::pair<Bytes, std::vector<UniqueFd>>>;
    if (datagram.empty()) return malformed("empty packet");
    std::uint8_t header = datagram[0];
    if (header & ~kMoreFragments) return malformed("unknown packet flags");
    // Descriptors may come only with the first fragment of a message.
    if (inProgress_ && !fds.empty()) return malformed("descriptors on a continuation");
    if (!inProgress_) {
        // The last completed message was moved out of buffer_, and clear() brings it back to a
        // known empty state.
        buffer_.clear();
        fds_ = std::move(fds);
    }
    // The 1 taken off is the header byte. Checking before the insert keeps buffer_ within the
    // limit; a message of exactly 1048576 bytes passes, as 17 full fragments and one of 4096
    // bytes.
    if (buffer_.size() + datagram.size() - 1 > kMaxMessageSize) return malformed("too large");
    buffer_.insert(buffer_.end(), datagram.begin() + 1, datagram.end());
    if (header & kMoreFragments) {
        inProgress_ = true;
        return Out();
    }
    inProgress_ = false;
    return Out(std::make_pair(std::move(buffer_), std::move(fds_)));
}

}  // namespace ipcwire
}  // namespace tandrel
