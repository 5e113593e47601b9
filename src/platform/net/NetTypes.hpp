#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/Data.hpp"

namespace tandrel {

// A network interface as the connection layer names it. Two values are the same interface
// when their names match; the index is what the kernel calls it at the moment it was read.
struct NetInterface {
    std::string name;
    std::uint32_t index = 0;

    // The peer-to-peer Wi-Fi interface.
    bool isSkiplink() const { return name == "skiplink0"; }
    std::string description() const { return name; }
    bool operator==(const NetInterface& other) const { return name == other.name; }

    // The interface with this index now, or absent when there is none.
    static std::optional<NetInterface> withIndex(std::uint32_t index);
    static std::optional<NetInterface> withName(const std::string& name);
};

// A host: a name to be resolved, or an address. A link-local IPv6 address keeps its scope.
class NetHost {
public:
    NetHost(const IPv4Address& a) : kind_(Kind::ipv4), v4_(a) {}
    NetHost(const IPv6Address& a) : kind_(Kind::ipv6), v6_(a) {}
    static NetHost name(std::string n) { return NetHost(std::move(n)); }

    const std::string* hostName() const { return kind_ == Kind::name ? &name_ : nullptr; }
    const IPv4Address* ipv4() const { return kind_ == Kind::ipv4 ? &v4_ : nullptr; }
    const IPv6Address* ipv6() const { return kind_ == Kind::ipv6 ? &v6_ : nullptr; }

    // A literal address (with "%scope" for IPv6) becomes an address, anything else a name.
    static NetHost fromText(const std::string& text);
    std::string description() const;
    bool operator==(const NetHost&) const = default;

private:
    enum class Kind { name, ipv4, ipv6 };
    explicit NetHost(std::string n) : kind_(Kind::name), name_(std::move(n)) {}
    Kind kind_;
    std::string name_;
    IPv4Address v4_;
    IPv6Address v6_;
};

struct NetHostPort {
    NetHost host;
    std::uint16_t port = 0;
    bool operator==(const NetHostPort&) const = default;
};

// A DNS-SD service instance that is resolved when a connection starts.
struct NetServiceName {
    std::string name;
    std::string type;
    std::string domain;
    bool operator==(const NetServiceName&) const = default;
};

class NetEndpoint {
public:
    using Value = std::variant<NetHostPort, NetServiceName>;

    NetEndpoint(NetHostPort hp, std::optional<NetInterface> interface = std::nullopt)
        : v_(std::move(hp)), interface_(std::move(interface)) {}
    NetEndpoint(NetServiceName s) : v_(std::move(s)) {}

    const NetHostPort* hostPort() const { return std::get_if<NetHostPort>(&v_); }
    const NetServiceName* service() const { return std::get_if<NetServiceName>(&v_); }
    // The interface the endpoint is on, where known (the local end of a path).
    const std::optional<NetInterface>& interface() const { return interface_; }

    std::string description() const;
    bool operator==(const NetEndpoint& o) const { return v_ == o.v_; }

    // Socket address of a host-and-port endpoint whose host is an address.
    std::optional<sockaddr_storage> socketAddress(socklen_t* length = nullptr) const;
    static std::optional<NetEndpoint> fromSocketAddress(const sockaddr* sa, socklen_t length);

private:
    Value v_;
    std::optional<NetInterface> interface_;
};

// Where a ready connection runs.
struct NetPath {
    NetEndpoint localEndpoint;
    NetEndpoint remoteEndpoint;
    std::string description() const;
};

struct NetTcpKeepAlive {
    int idleSeconds = 0;
    int probeCount = 0;
    int intervalSeconds = 0;
};

struct NetTcpOptions {
    std::optional<NetTcpKeepAlive> keepAlive;  // absent: the system's defaults
    // How long unacknowledged data, or a connection attempt, may go unanswered before the
    // connection is given up.
    std::optional<std::chrono::milliseconds> connectionDropTime;
    bool noDelay = true;
};

// Parameters are a value: a connection keeps its own copy, and changing one never changes
// another connection's.
struct NetParameters {
    NetTcpOptions tcp;
    std::vector<NetInterface> prohibitedInterfaces;
    // Peer-to-peer links (the skiplink interface) are used only when allowed.
    bool includePeerToPeer = false;
    std::string accountIdentifier;

    bool prohibits(const NetInterface& interface) const;
};

}  // namespace tandrel
