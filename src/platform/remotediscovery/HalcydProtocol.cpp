/*
 * Builds one IPC request and converts service-port messages to and from single lines of JSON. The
 * reader cuts buffered bytes into lines, and decode turns a line into a message or nothing; encode
 * appends the newline that the reader splits on. The reader and decode apply the same length
 * limit, which does not count the newline.
 */
#include "platform/remotediscovery/HalcydProtocol.hpp"

#include <nlohmann/json.hpp>

namespace tandrel::halcyd {

IpcOutgoing addClientDeviceRequest(const std::string& interfaceName, const std::string& listenerAddress,
                                   std::uint16_t listenerPort) {
    IpcValue v = IpcValue::object();
    v[kCommandKey] = kAddClientDevice;
    v[kInterfaceNameKey] = interfaceName;
    v[kListenerAddressKey] = listenerAddress;
    v[kListenerPortKey] = static_cast<std::uint64_t>(listenerPort);
    return IpcOutgoing{"", std::move(v), {}};
}

std::string ServicePortMessage::encode() const {
    nlohmann::json j;
    switch (kind) {
        case Kind::hello:
            j = {{"type", "hello"}, {"version", kServicePortProtocolVersion}};
            if (!name.empty()) j["name"] = name;
            if (!udid.empty()) j["udid"] = udid;
            break;
        case Kind::ping: j = {{"type", "ping"}, {"id", id}}; break;
        case Kind::pong: j = {{"type", "pong"}, {"id", id}}; break;
    }
    // JSON escapes a newline inside a string, so the one appended here is the only raw newline and
    // marks the end. Invalid UTF-8 in name or udid is replaced rather than making dump throw.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<ServicePortMessage> ServicePortMessage::decode(std::string_view line) {
    if (line.size() > kMaxServicePortLine) return std::nullopt;
    // Flat objects only: the parser's own recursion stays shallow.
    if (line.find_first_of("[") != std::string_view::npos) return std::nullopt;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto type = j.find("type");
    if (type == j.end() || !type->is_string()) return std::nullopt;
    ServicePortMessage m;
    const auto& t = type->get_ref<const std::string&>();
    // A missing key is accepted and leaves the field empty; a key whose value is not a string
    // rejects the whole message.
    auto text = [&](const char* key, std::string& out) {
        auto it = j.find(key);
        if (it == j.end()) return true;
        if (!it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    if (t == "hello") {
        auto version = j.find("version");
        if (version == j.end() || !version->is_number_integer() || version->get<std::int64_t>() < 1) return std::nullopt;
        if (!text("name", m.name) || !text("udid", m.udid)) return std::nullopt;
        m.kind = Kind::hello;
        return m;
    }
    if (t != "ping" && t != "pong") return std::nullopt;
    auto id = j.find("id");
    // An id of 7 passes, while -7 and 7.0 are refused because the parser does not store them as
    // unsigned integers.
    if (id == j.end() || !id->is_number_unsigned()) return std::nullopt;
    m.kind = t == "ping" ? Kind::ping : Kind::pong;
    m.id = id->get<std::uint64_t>();
    return m;
}

std::optional<std::string> ServicePortLineReader::next() {
    // Once a line proves too long, each later call stops here. Complete lines ahead of the long
    // one are still returned first, since only the front of the buffer is examined.
    if (overflowed_) return std::nullopt;
    auto nl = buffer_.find('\n');
    if (nl == std::string::npos) {
        if (buffer_.size() > kMaxServicePortLine) overflowed_ = true;
        return std::nullopt;
    }
    if (nl > kMaxServicePortLine) {
        overflowed_ = true;
        return std::nullopt;
    }
    std::string line = buffer_.substr(0, nl);
    buffer_.erase(0, nl + 1);
    return line;
}

}  // namespace tandrel::halcyd
