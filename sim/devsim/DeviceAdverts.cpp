/*
 * Builds the TXT record of a simulated device and keeps it published under one or two DNS-SD
 * service types. create takes the identifier and auth tag from the store once, and they stay fixed
 * for the object's life. publish starts a publisher for each enabled service, and the setters
 * rebuild the record and push it to the publishers that are running. Changes made while nothing is
 * published are kept and appear at the next publish.
 */
#include "DeviceAdverts.hpp"

#include "SimulatedDevice.hpp"
#include "platform/coding/Text.hpp"
#include "shared/controlchannel/ControlChannelConnectionWireProtocolVersion.hpp"

namespace tandrel::sim {

Result<std::unique_ptr<DeviceAdverts>> DeviceAdverts::create(Settings settings, std::shared_ptr<DirectoryPairingStore> store,
                                                             QueuePtr queue) {
    // The callback writes to these locals and they are read right after the call, so this depends
    // on the store calling back before it returns.
    std::optional<Error> failure;
    std::string identifier;
    store->copyOrCreateSelfIdentity([&](Result<std::shared_ptr<FXPairingIdentity>> identity) {
        if (identity) identifier = identity.value()->identifier;
        else failure = identity.error();
    });
    if (failure) return *failure;
    // What a paired host checks the advert against: a tag only this device's identity makes.
    auto tag = store->generateAuthTag(bytesOf(identifier));
    if (!tag) return tag.error();
    return std::unique_ptr<DeviceAdverts>(
        new DeviceAdverts(std::move(settings), identifier, base64Encoded(tag.value()), std::move(queue)));
}

DeviceAdverts::DeviceAdverts(Settings settings, std::string identifier, std::string authTag, QueuePtr queue)
    : settings_(std::move(settings)), identifier_(std::move(identifier)), authTag_(std::move(authTag)), queue_(std::move(queue)) {}

// Cancels the publishers even when the owner never called withdraw.
DeviceAdverts::~DeviceAdverts() { withdraw(); }

DnssdTxtRecord DeviceAdverts::txt() const {
    std::map<std::string, std::optional<std::string>> values{
        {NetworkPairingKeys::identifier, identifier_},
        {NetworkPairingKeys::authTag, authTag_},
        {NetworkPairingKeys::wireProtocolVersion, ControlChannelConnectionWireProtocolVersion::current()->description()},
        {NetworkPairingKeys::minimumSupportedWireProtocolVersion,
         ControlChannelConnectionWireProtocolVersion::minimumSupported()->description()},
        {NetworkPairingKeys::flags, settings_.flags.txtValue()},
        {NetworkPairingKeys::name, settings_.name},
        {NetworkPairingKeys::model, settings_.model},
    };
    // Overrides are applied last and so win over the standard values. One without a value replaces
    // the standard value with nothing, and the loop below then leaves that key out of the record.
    for (const auto& [key, value] : overrides_) values[key] = value;
    std::vector<DnssdTxtRecord::Entry> entries;
    for (const auto& [key, value] : values)
        if (value) entries.push_back({key, *value});
    return DnssdTxtRecord(std::move(entries));
}

std::shared_ptr<DnssdPublisher> DeviceAdverts::makePublisher(DnssdService service) {
    std::string type(rawValue(service));
    auto publisher = DnssdPublisher::create(settings_.name, type, settings_.port, txt(), settings_.interfaces);
    // Captures the type by value and not this object, so a late state change does not depend on
    // the object still existing.
    publisher->setStateHandler([type](DnssdPublisher::State state, const std::string& name, const std::optional<Error>& error) {
        const char* text = state == DnssdPublisher::State::established ? "established"
                           : state == DnssdPublisher::State::failed    ? "failed"
                                                                       : "registering";
        say("ADVERT " + type + " " + text + " " + (error ? error->description() : name));
    });
    publisher->start(queue_);
    return publisher;
}

void DeviceAdverts::publish() {
    // Does nothing while adverts are up. A caller that wants new publishers withdraws first.
    if (!publishers_.empty()) return;
    if (settings_.controlChannel) publishers_.push_back(makePublisher(DnssdService::default_));
    if (settings_.pairSetup) publishers_.push_back(makePublisher(DnssdService::pairSetup));
}

void DeviceAdverts::withdraw() {
    for (auto& p : publishers_) p->cancel();
    publishers_.clear();
}

void DeviceAdverts::setFlags(DnssdAdvertFlags flags) {
    // An override of the flags entry still hides the value set here, because txt applies overrides
    // after the settings.
    settings_.flags = flags;
    for (auto& p : publishers_) p->updateTxt(txt());
}

void DeviceAdverts::setTxtEntry(const std::string& key, std::optional<std::string> value) {
    // A removal is stored as an empty value, not erased, since erasing it would bring the standard
    // entry back.
    overrides_[key] = std::move(value);
    for (auto& p : publishers_) p->updateTxt(txt());
}

}  // namespace tandrel::sim
