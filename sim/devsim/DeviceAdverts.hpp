#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DirectoryPairingStore.hpp"
#include "discovery/DnssdService.hpp"
#include "platform/dnssd/DnssdPublisher.hpp"

namespace tandrel::sim {

// The simulated device's DNS-SD adverts: its control-channel advert and, while it allows
// pair-setup, its manual-pairing advert, each with the TXT record a device writes (identifier,
// auth tag from its identity, wire versions, flags, name, model). Knobs change them at run time.
// Reports "ADVERT <type> <registering|established|failed> <name>" lines.
class DeviceAdverts {
public:
    struct Settings {
        std::string name;
        std::string model;
        std::uint16_t port = 0;
        bool pairSetup = true;
        DnssdAdvertFlags flags;
        std::vector<NetInterface> interfaces;  // empty: every interface
        bool controlChannel = true;             // false: the manual-pairing advert alone
    };

    static Result<std::unique_ptr<DeviceAdverts>> create(Settings settings, std::shared_ptr<DirectoryPairingStore> store,
                                                         QueuePtr queue);
    ~DeviceAdverts();

    // Knobs, one per command line of the simulator's input; on the queue.
    void publish();
    void withdraw();
    void setFlags(DnssdAdvertFlags flags);
    // Sets (or, with no value, removes) one TXT entry of both adverts beyond the standard ones.
    void setTxtEntry(const std::string& key, std::optional<std::string> value);

private:
    DeviceAdverts(Settings settings, std::string identifier, std::string authTag, QueuePtr queue);
    DnssdTxtRecord txt() const;
    std::shared_ptr<DnssdPublisher> makePublisher(DnssdService service);

    Settings settings_;
    const std::string identifier_;
    const std::string authTag_;  // Base64
    const QueuePtr queue_;
    std::map<std::string, std::optional<std::string>> overrides_;
    std::vector<std::shared_ptr<DnssdPublisher>> publishers_;
};

}  // namespace tandrel::sim
