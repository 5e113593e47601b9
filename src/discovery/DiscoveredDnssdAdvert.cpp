/*
 * Turns a browse result into a validated advert and opens control channel transports to it.
 * Parsing rejects a result with missing or malformed required keys, tolerates missing optional
 * ones, and sorts the interfaces into valid and prohibited by a replaceable check. Creating a
 * transport later feeds both lists into the connection parameters and hands the transport the same
 * check. That check is process-wide state behind a mutex, while everything else lives in the
 * advert.
 */
#include "discovery/DiscoveredDnssdAdvert.hpp"

#include <mutex>

#include "controlchannel/ChannelErrors.hpp"
#include "controlchannel/NetworkConnectionControlChannelTransport.hpp"
#include "discovery/ControlChannelConnectionParameters.hpp"
#include "platform/coding/Text.hpp"
#include "platform/log/Logger.hpp"
#include "platform/pairing/Uuid.hpp"
#include "shared/settings/Defaults.hpp"
#include "tunnel/NetworkInterfaceUtils.hpp"

namespace tandrel {

namespace {

const Logger& dnssdLog() {
    static const Logger l(kLogSubsystem, "dnssd");
    return l;
}

std::mutex& checkLock() {
    static std::mutex m;
    return m;
}

// Gives a reference to shared state, so checkLock() must be held for as long as it is read or
// written through.
NCMInterfaceCheck& installedCheck() {
    static NCMInterfaceCheck check = InterfaceIndexCorrespondsToQuorvelNCMInterface;
    return check;
}

// True when a control channel must not run over the interface.
bool isProhibitedNCMInterface(const NetInterface& interface) {
    // With this setting on, no interface counts as prohibited and the check is not consulted.
    if (Defaults::hostAllowNCMInterfaceForNetworkControlChannels().wrappedValue()) return false;
    NCMInterfaceCheck check;
    {
        // The check is copied under the lock and called after its release, so a slow check holds
        // up no other thread and one that calls setNCMInterfaceCheck() does not deadlock.
        std::lock_guard guard(checkLock());
        check = installedCheck();
    }
    // An empty check prohibits nothing; calling an empty std::function would throw
    // std::bad_function_call.
    return check && check(interface.index);
}

}  // namespace

// Adverts made earlier keep the interface lists they were given; only later evaluations use the
// new check.
void setNCMInterfaceCheck(NCMInterfaceCheck check) {
    std::lock_guard guard(checkLock());
    installedCheck() = std::move(check);
}

std::optional<DiscoveredDnssdAdvert> DiscoveredDnssdAdvert::make(const DnssdBrowseResult& result, DnssdService service,
                                                                 std::shared_ptr<FXNetLinkManager> netLinkManager) {
    if (!result.txtRecord) {
        dnssdLog().error("Ignoring dnssd advert without TXT record");
        return std::nullopt;
    }
    const DnssdTxtRecord& txt = *result.txtRecord;
    auto identifierText = txt.value(NetworkPairingKeys::identifier);
    auto authTagText = txt.value(NetworkPairingKeys::authTag);
    if (!identifierText || !authTagText) {
        dnssdLog().error("Ignoring dnssd advert without expected TXT record keys");
        return std::nullopt;
    }
    auto identifier = uuidBytes(*identifierText);
    if (!identifier) {
        dnssdLog().error("Unable to turn identifier %{public}s into UUID object", printableText(*identifierText));
        return std::nullopt;
    }
    auto authTag = base64Decoded(*authTagText);
    if (!authTag) {
        dnssdLog().error("Ignoring dnssd advert with invalid TXT record values");
        return std::nullopt;
    }

    DiscoveredDnssdAdvert advert(result.endpoint, service);
    // Formatting the parsed bytes again gives one spelling per UUID, whatever letter case the
    // record used. The browser feeds this text to its pairing lookup, so the spelling matters.
    advert.identifier_ = uuidText(*identifier);
    advert.authTag_ = std::move(*authTag);
    if (auto v = txt.value(NetworkPairingKeys::wireProtocolVersion))
        advert.wireProtocolVersion_ = ControlChannelConnectionWireProtocolVersion::fromText(*v);
    if (auto v = txt.value(NetworkPairingKeys::minimumSupportedWireProtocolVersion))
        advert.minimumSupportedWireProtocolVersion_ = ControlChannelConnectionWireProtocolVersion::fromText(*v);
    // Flags that do not parse count as the empty set, just like a missing key: "1" sets onDemand,
    // while "-1" or "x" leaves it unset.
    if (auto v = txt.value(NetworkPairingKeys::flags))
        advert.flags_ = DnssdAdvertFlags::fromTxtValue(*v).value_or(DnssdAdvertFlags());
    advert.model_ = txt.value(NetworkPairingKeys::model);
    advert.userAssignedName_ = txt.value(NetworkPairingKeys::name);
    // Each interface lands in exactly one list. An advert seen only on prohibited interfaces is
    // still returned, with isValid() false, and the caller decides what that means.
    for (const auto& interface : result.interfaces) {
        if (isProhibitedNCMInterface(interface))
            advert.prohibitedInterfaces_.push_back(interface);
        else
            advert.validInterfaces_.push_back(interface);
    }
    advert.netLinkManager_ = std::move(netLinkManager);
    return advert;
}

Result<std::shared_ptr<ControlChannelTransport>> DiscoveredDnssdAdvert::createTransport(QueuePtr) {
    bool keepAlive = false;
    std::shared_ptr<FXNetLinkManager> linkManager;
    switch (service_) {
        case DnssdService::pairSetup:
        case DnssdService::pairableHost:
            keepAlive = true;
            break;
        case DnssdService::default_:
            // An on-demand advert is answered by a peer that may sleep again soon: probe the
            // link instead of watching the peer's address.
            keepAlive = flags_.contains(DnssdAdvertFlags::onDemand);
            // The link manager is passed on only when keep-alive is off, so the two are never both
            // in use for one transport.
            if (!keepAlive) linkManager = netLinkManager_;
            break;
        case DnssdService::tunnel:
        case DnssdService::udpTunnel: {
            std::string text = "Unknown service type " + std::string(caseName(service_));
            dnssdLog().error("%{public}s", text);
            return channelerrors::withText(TandrelError::invalidOperation(), text);
        }
    }
    auto parameters = makeControlChannelConnectionParameters(keepAlive, prohibitedInterfaces_, validInterfaces_);
    auto connection = NetConnection::create(endpoint_, std::move(parameters));
    // The transport gets its own copy of the advert, so later changes to this object, such as
    // setProhibitedInterfaces(), do not reach it.
    auto transport = NetworkConnectionControlChannelTransport::create(
        std::move(connection), std::make_shared<DiscoveredDnssdAdvert>(*this), std::move(linkManager));
    // Evaluates the setting and the installed check at the time of each call, so its answer can
    // differ from the lists stored by make().
    transport->setInterfaceIsProhibitedPredicate(isProhibitedNCMInterface);
    dnssdLog().log("Created control channel transport %{public}s from dnssd advert: %s", transport->id(),
                   endpoint_.description());
    return std::shared_ptr<ControlChannelTransport>(std::move(transport));
}

}  // namespace tandrel
