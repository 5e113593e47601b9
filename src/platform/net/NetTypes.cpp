/*
 * Converts between the forms an address or interface takes: text, kernel index and socket address.
 * Failed conversions to an interface or socket address come back as an absent value rather than an
 * error. Ports are in host byte order in these types and in network order inside a sockaddr.
 */
#include "platform/net/NetTypes.hpp"

#include "platform/coding/Text.hpp"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <cstring>

namespace tandrel {

std::optional<NetInterface> NetInterface::withIndex(std::uint32_t index) {
    char name[IF_NAMESIZE] = {};
    if (index == 0 || !if_indextoname(index, name)) return std::nullopt;
    return NetInterface{name, index};
}

std::optional<NetInterface> NetInterface::withName(const std::string& name) {
    // IF_NAMESIZE counts the terminating NUL, so with its Linux value of 16 the longest name
    // accepted has 15 characters.
    if (name.empty() || name.size() >= IF_NAMESIZE) return std::nullopt;
    unsigned index = if_nametoindex(name.c_str());
    if (index == 0) return std::nullopt;
    return NetInterface{name, index};
}

// The literal forms are tried first, so text that neither address parser accepts becomes a name
// and can fail later, when it is resolved.
NetHost NetHost::fromText(const std::string& text) {
    if (auto v4 = IPv4Address::fromText(text)) return NetHost(*v4);
    if (auto v6 = IPv6Address::fromText(text)) return NetHost(*v6);
    return NetHost::name(text);
}

std::string NetHost::description() const {
    if (auto n = hostName()) return *n;
    if (auto a = ipv4()) return a->text();
    return ipv6()->text();
}

std::string NetEndpoint::description() const {
    if (auto hp = hostPort()) {
        // The brackets keep the colons of an IPv6 address apart from the port: ::1 with port 443
        // gives [::1]:443.
        std::string out = hp->host.ipv6() ? "[" + hp->host.description() + "]" : hp->host.description();
        return out + ":" + std::to_string(hp->port);
    }
    // A service instance's name comes off the network.
    auto s = service();
    return printableText(s->name + "." + s->type + "." + s->domain);
}

// length is written only when an address is returned.
std::optional<sockaddr_storage> NetEndpoint::socketAddress(socklen_t* length) const {
    auto hp = hostPort();
    if (!hp) return std::nullopt;
    sockaddr_storage ss{};
    if (auto a = hp->host.ipv4()) {
        sockaddr_in sa = a->copy_sockaddr_in();
        sa.sin_port = htons(hp->port);
        std::memcpy(&ss, &sa, sizeof sa);
        if (length) *length = sizeof sa;
        return ss;
    }
    if (auto a = hp->host.ipv6()) {
        sockaddr_in6 sa = a->copy_sockaddr_in6();
        sa.sin6_port = htons(hp->port);
        std::memcpy(&ss, &sa, sizeof sa);
        if (length) *length = sizeof sa;
        return ss;
    }
    return std::nullopt;
}

std::optional<NetEndpoint> NetEndpoint::fromSocketAddress(const sockaddr* sa, socklen_t length) {
    std::optional<NetEndpoint> out;
    // The length is checked before the cast-free copy, since a caller's buffer may be shorter than
    // its family needs and need not be aligned for the larger type.
    if (sa->sa_family == AF_INET && length >= (socklen_t)sizeof(sockaddr_in)) {
        sockaddr_in in;
        std::memcpy(&in, sa, sizeof in);
        IPv4Address a;
        std::memcpy(a.bytes.data(), &in.sin_addr, 4);
        out.emplace(NetHostPort{a, ntohs(in.sin_port)});
    } else if (sa->sa_family == AF_INET6 && length >= (socklen_t)sizeof(sockaddr_in6)) {
        sockaddr_in6 in6;
        std::memcpy(&in6, sa, sizeof in6);
        IPv6Address a;
        std::memcpy(a.bytes.data(), &in6.sin6_addr, 16);
        // A scope of 0 means none, so interfaceIndex is left as it was constructed.
        if (in6.sin6_scope_id != 0) a.interfaceIndex = in6.sin6_scope_id;
        out.emplace(NetHostPort{a, ntohs(in6.sin6_port)});
    }
    return out;
}

std::string NetPath::description() const {
    std::string out = "local: " + localEndpoint.description();
    if (localEndpoint.interface()) out += " on " + localEndpoint.interface()->description();
    return out + ", remote: " + remoteEndpoint.description();
}

bool NetParameters::prohibits(const NetInterface& interface) const {
    if (interface.isSkiplink() && !includePeerToPeer) return true;
    // Allowing peer-to-peer does not override this list. Interfaces compare by name, so an entry
    // still matches after the interface came back with another index.
    return std::find(prohibitedInterfaces.begin(), prohibitedInterfaces.end(), interface) != prohibitedInterfaces.end();
}

}  // namespace tandrel
