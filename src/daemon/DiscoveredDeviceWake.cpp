/*
 * Builds a wakeup token for a discovered device and sends wake requests over its control channels.
 * For a token, createWakeupToken takes the first network transport among the channels, asks it for
 * its host, and derives a MAC address and an interface index from that host. A missing piece ends
 * the request with its own error. wake needs no token: it goes straight to the channels that have
 * a connection.
 */
#include "daemon/DaemonErrors.hpp"
#include "daemon/DaemonLog.hpp"
#include "daemon/DiscoveredDevice.hpp"
#include "shared/errors/TandrelError.hpp"
#include "shared/net/HostNetworkHelpers.hpp"

namespace tandrel {

namespace {

std::string hostText(const NetworkHost& host) {
    if (const auto* name = std::get_if<std::string>(&host)) return *name;
    if (const auto* v4 = std::get_if<IPv4Address>(&host)) return v4->text();
    return std::get<IPv6Address>(host).text();
}

// Takes only hosts that hold an IP address: a host name would make std::get<IPv6Address> throw
// std::bad_variant_access, so macAddress turns names away first.
std::optional<Bytes> macAddressForHost(const NetworkHost& host) {
    std::optional<Bytes> mac;
    if (const auto* v4 = std::get_if<IPv4Address>(&host)) {
        sockaddr_in address = v4->copy_sockaddr_in();
        mac = macAddressFromSockAddr(reinterpret_cast<const sockaddr*>(&address), sizeof address, &daemonLog());
    } else {
        // The lookup gets a pointer to this local copy and the size of the concrete struct, since
        // a sockaddr_in6 is larger than the generic sockaddr.
        sockaddr_in6 address = std::get<IPv6Address>(host).copy_sockaddr_in6();
        mac = macAddressFromSockAddr(reinterpret_cast<const sockaddr*>(&address), sizeof address, &daemonLog());
    }
    if (!mac) daemonLog().error("Failed to look up MAC for IP %s", hostText(host));
    return mac;
}

Result<NetworkHost> networkHost(NetworkConnectionControlChannelTransport& transport) {
    auto host = transport.getHost();
    if (!host) daemonLog().error("Error getting host interface: %s", host.error().description());
    return host;
}

}  // namespace

std::shared_ptr<NetworkConnectionControlChannelTransport> DiscoveredDevice::firstNetworkTransport() const {
    for (const auto& channel : controlChannels()) {
        auto connection = channel->controlChannelConnection();
        if (!connection) continue;
        // The cast gives null for a transport of another kind, and the search then goes on to the
        // next channel.
        if (auto network = std::dynamic_pointer_cast<NetworkConnectionControlChannelTransport>(connection->transport()))
            return network;
    }
    return nullptr;
}

std::optional<Bytes> DiscoveredDevice::macAddress() const {
    if (!state_.hasLocalNetworkConnectivity()) return std::nullopt;
    auto transport = firstNetworkTransport();
    if (!transport) {
        daemonLog().error("Failed to get host for network transport.");
        return std::nullopt;
    }
    auto host = networkHost(*transport);
    if (!host) return std::nullopt;
    if (std::holds_alternative<std::string>(host.value())) {
        daemonLog().error("Cannot look up MAC address for this type of host (%s)", hostText(host.value()));
        return std::nullopt;
    }
    return macAddressForHost(host.value());
}

std::optional<std::uint32_t> DiscoveredDevice::hostInterface() const {
    if (!state_.hasLocalNetworkConnectivity()) return std::nullopt;
    auto transport = firstNetworkTransport();
    if (!transport) return std::nullopt;
    auto host = networkHost(*transport);
    if (!host) return std::nullopt;
    // Only an IPv6 host carries an index here. With an IPv4 host macAddress may still succeed, and
    // createWakeupToken then stops at the index step.
    if (const auto* v6 = std::get_if<IPv6Address>(&host.value())) return v6->interfaceIndex;
    return std::nullopt;
}

void DiscoveredDevice::createWakeupToken(const CreateWakeupTokenCommand&, const Peer&,
                                         Completion<CreateWakeupTokenResult> completion) {
    queue_->assertOnQueueHierarchy();
    if (!state_.hasLocalNetworkConnectivity())
        return completion(describedAs(TandrelError::notConnectedOverNetwork(),
                                      "Cannot produce wakeup token because the device is not connected over the network."));
    auto mac = macAddress();
    if (!mac)
        return completion(describedAs(TandrelError::macAddressUnavailable(),
                                      "Cannot produce wakeup token because MAC address is not available."));
    auto index = hostInterface();
    if (!index)
        return completion(describedAs(TandrelError::networkInterfaceIndexUnavailable(),
                                      "Cannot produce wakeup token because network interface index is not available."));
    DeviceWakeupToken token;
    token.targetUDID = peerInfo_.udid;
    token.targetMACAddress = std::move(*mac);
    // Widening from 32 unsigned to 64 signed bits keeps large indexes positive: 4294967295 stays
    // 4294967295.
    token.networkInterfaceIndex = static_cast<std::int64_t>(*index);
    completion(CreateWakeupTokenResult{{}, std::move(token)});
}

bool DiscoveredDevice::wakeCapableControlChannels() const {
    for (const auto& channel : controlChannels())
        if (channel->controlChannelConnection()) return true;
    return false;
}

// True means that at least one connection was asked to wake the device, not that the device woke.
// The loop does not stop at the first connection, so with two connected channels both are asked.
bool DiscoveredDevice::wake() {
    queue_->assertOnQueueHierarchy();
    bool sent = false;
    for (const auto& channel : controlChannels()) {
        if (auto connection = channel->controlChannelConnection()) {
            connection->wakeDevice();
            sent = true;
        }
    }
    return sent;
}

}  // namespace tandrel
