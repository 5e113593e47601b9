#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controlchannel/ControlChannelTransport.hpp"
#include "discovery/DnssdService.hpp"
#include "platform/dnssd/DnssdBrowseResult.hpp"
#include "platform/net/FXNetLinkManager.hpp"
#include "platform/net/NetTypes.hpp"
#include "shared/controlchannel/ControlChannelConnectionWireProtocolVersion.hpp"

namespace tandrel {

// Answers whether an interface index is the USB NCM link to one of the maker's devices; the
// sysfs probe of the tunnels layer unless another one is installed (tests).
using NCMInterfaceCheck = std::function<bool(std::int64_t interfaceIndex)>;
void setNCMInterfaceCheck(NCMInterfaceCheck check);

// The validated form of a peer's DNS-SD advert, and a place control channels can be (re)opened
// to. Copies share only the network-link manager.
class DiscoveredDnssdAdvert final : public ControlChannelEndpoint {
public:
    using Version = ControlChannelConnectionWireProtocolVersion::Ptr;

    // Nothing, after one error-level log line, when the result has no TXT record, lacks
    // "identifier" or "authTag", or either of them does not parse.
    static std::optional<DiscoveredDnssdAdvert> make(const DnssdBrowseResult& result, DnssdService service,
                                                     std::shared_ptr<FXNetLinkManager> netLinkManager);

    const NetEndpoint& endpoint() const { return endpoint_; }
    DnssdService service() const { return service_; }
    const std::string& identifier() const { return identifier_; }  // upper-case UUID text
    const Bytes& authTag() const { return authTag_; }
    const Version& wireProtocolVersion() const { return wireProtocolVersion_; }
    const Version& minimumSupportedWireProtocolVersion() const { return minimumSupportedWireProtocolVersion_; }
    const std::optional<std::string>& userAssignedName() const { return userAssignedName_; }
    const std::optional<std::string>& model() const { return model_; }
    DnssdAdvertFlags flags() const { return flags_; }
    const std::vector<NetInterface>& validInterfaces() const { return validInterfaces_; }
    const std::shared_ptr<FXNetLinkManager>& netLinkManager() const { return netLinkManager_; }
    const std::vector<NetInterface>& prohibitedInterfaces() const { return prohibitedInterfaces_; }
    void setProhibitedInterfaces(std::vector<NetInterface> interfaces) { prohibitedInterfaces_ = std::move(interfaces); }

    // Usable while it was seen on at least one interface a control channel may run on.
    bool isValid() const override { return !validInterfaces_.empty(); }
    // A new, not started TCP transport to the advertised service; fails for the tunnel
    // service types, which carry no control channel.
    Result<std::shared_ptr<ControlChannelTransport>> createTransport(QueuePtr targetQueue) override;

private:
    DiscoveredDnssdAdvert(NetEndpoint endpoint, DnssdService service) : endpoint_(std::move(endpoint)), service_(service) {}

    NetEndpoint endpoint_;
    DnssdService service_;
    std::string identifier_;
    Bytes authTag_;
    Version wireProtocolVersion_;
    Version minimumSupportedWireProtocolVersion_;
    std::optional<std::string> userAssignedName_;
    std::optional<std::string> model_;
    DnssdAdvertFlags flags_;
    std::vector<NetInterface> validInterfaces_;
    std::shared_ptr<FXNetLinkManager> netLinkManager_;
    std::vector<NetInterface> prohibitedInterfaces_;
};

}  // namespace tandrel
