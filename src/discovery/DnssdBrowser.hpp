#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "controlchannel/PairingDataStorageProvider.hpp"
#include "discovery/DiscoveredDnssdAdvert.hpp"
#include "discovery/DnssdService.hpp"
#include "platform/dnssd/DnssdServiceBrowser.hpp"
#include "platform/net/FXNetLinkManager.hpp"

namespace tandrel {

// Browses for one service type of the system and tells its owner which adverts were added or
// lost, each parsed and matched to a stored pairing by its auth tag. Stale notifications,
// adverts that do not parse and adverts its mode refuses are dropped with a log line; an added
// advert with no usable interface is reported as lost. It remembers nothing between changes.
class DnssdBrowser : public std::enable_shared_from_this<DnssdBrowser> {
public:
    enum class Mode { onDemand = 0, passive = 1 };

    class Change {
    public:
        enum class Kind { added = 0, lost = 1 };
        Kind kind() const { return kind_; }
        const DiscoveredDnssdAdvert& advert() const { return advert_; }
        const std::shared_ptr<FXPairedPeer>& resolvedPairing() const { return resolvedPairing_; }

    private:
        friend class DnssdBrowser;
        Change(Kind kind, DiscoveredDnssdAdvert advert, std::shared_ptr<FXPairedPeer> resolvedPairing)
            : kind_(kind), advert_(std::move(advert)), resolvedPairing_(std::move(resolvedPairing)) {}
        Kind kind_;
        DiscoveredDnssdAdvert advert_;
        std::shared_ptr<FXPairedPeer> resolvedPairing_;
    };
    using ResultsChangedHandler = std::function<void(const Change&)>;

    static std::shared_ptr<DnssdBrowser> create(DnssdService service, bool includePeerToPeer,
                                                std::shared_ptr<FXNetLinkManager> netLinkManager,
                                                std::shared_ptr<PairingDataStorageProvider> pairingManager, Mode mode);
    ~DnssdBrowser();
    DnssdBrowser(const DnssdBrowser&) = delete;
    DnssdBrowser& operator=(const DnssdBrowser&) = delete;

    // Set before start(), on the browser's queue afterwards.
    const ResultsChangedHandler& resultsChangedHandler() const { return resultsChangedHandler_; }
    void setResultsChangedHandler(ResultsChangedHandler handler) { resultsChangedHandler_ = std::move(handler); }

    // Browsing starts only with a handler set; every handler call then happens on queue.
    void start(QueuePtr queue);
    void cancel();

    // One batch of the platform browser: the full result set and the changes since the last.
    void browseResultsChanged(const std::vector<DnssdBrowseResult>& results,
                              const std::vector<DnssdBrowseResultChange>& changes);
    void handleResultChange(const DnssdBrowseResultChange& change, const std::vector<DnssdBrowseResult>& results);

private:
    DnssdBrowser(std::shared_ptr<DnssdServiceBrowser> platformBrowser, DnssdService service,
                 std::shared_ptr<FXNetLinkManager> netLinkManager,
                 std::shared_ptr<PairingDataStorageProvider> pairingManager, Mode mode);

    const std::shared_ptr<DnssdServiceBrowser> platformBrowser_;
    const DnssdService advertType_;
    const std::shared_ptr<FXNetLinkManager> netLinkManager_;
    const std::shared_ptr<PairingDataStorageProvider> pairingManager_;
    const Mode mode_;
    ResultsChangedHandler resultsChangedHandler_;  // on the browsing queue
};

}  // namespace tandrel
