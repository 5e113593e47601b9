/*
 * Turns batches of platform browse changes into added or lost reports for a single handler. Each
 * added or removed result passes the same steps in order: a staleness test against the full result
 * set, parsing, the mode filter, the pairing lookup and the choice of what to report. A changed
 * result is split in two and runs through those steps twice. The platform browser is owned here
 * and calls back through a weak pointer, so dropping the last owner ends the browsing.
 */
#include "discovery/DnssdBrowser.hpp"

#include <algorithm>

#include "controlchannel/PairedPeerInfo.hpp"
#include "platform/coding/Text.hpp"
#include "platform/log/Logger.hpp"

namespace tandrel {

namespace {

const Logger& browserLog() {
    static const Logger l(kLogSubsystem, "dnssd");
    return l;
}

bool contains(const std::vector<DnssdBrowseResult>& results, const DnssdBrowseResult& result) {
    return std::find(results.begin(), results.end(), result) != results.end();
}

std::string optionalDescription(const std::optional<std::string>& text) {
    return text ? "Optional(\"" + printableText(*text) + "\")" : "nil";
}

}  // namespace

std::shared_ptr<DnssdBrowser> DnssdBrowser::create(DnssdService service, bool includePeerToPeer,
                                                   std::shared_ptr<FXNetLinkManager> netLinkManager,
                                                   std::shared_ptr<PairingDataStorageProvider> pairingManager, Mode mode) {
    auto platformBrowser = DnssdServiceBrowser::create(std::string(rawValue(service)), includePeerToPeer);
    // The constructor is private and so out of reach of std::make_shared.
    auto browser = std::shared_ptr<DnssdBrowser>(new DnssdBrowser(std::move(platformBrowser), service,
                                                                  std::move(netLinkManager), std::move(pairingManager), mode));
    // Capturing a shared pointer would form a cycle through platformBrowser_, and the destructor
    // that cancels browsing would never run.
    browser->platformBrowser_->setBrowseResultsChangedHandler(
        [weak = std::weak_ptr<DnssdBrowser>(browser)](const auto& results, const auto& changes) {
            if (auto self = weak.lock()) self->browseResultsChanged(results, changes);
        });
    return browser;
}

DnssdBrowser::DnssdBrowser(std::shared_ptr<DnssdServiceBrowser> platformBrowser, DnssdService service,
                           std::shared_ptr<FXNetLinkManager> netLinkManager,
                           std::shared_ptr<PairingDataStorageProvider> pairingManager, Mode mode)
    : platformBrowser_(std::move(platformBrowser)), advertType_(service), netLinkManager_(std::move(netLinkManager)),
      pairingManager_(std::move(pairingManager)), mode_(mode) {}

DnssdBrowser::~DnssdBrowser() { platformBrowser_->cancel(); }

void DnssdBrowser::start(QueuePtr queue) {
    // Without a handler the call only logs and returns, so setting one afterwards needs another
    // start().
    if (!resultsChangedHandler_) {
        browserLog().fault("Bug in Tandrel: Dnssd browser started without results handler");
        return;
    }
    platformBrowser_->start(std::move(queue));
}

void DnssdBrowser::cancel() { platformBrowser_->cancel(); }

void DnssdBrowser::browseResultsChanged(const std::vector<DnssdBrowseResult>& results,
                                        const std::vector<DnssdBrowseResultChange>& changes) {
    browserLog().debug("Received change notification from dnssd browser for type %{public}s", rawValue(advertType_));
    // Changes are handled in the order given, each against the result set of the whole batch
    // rather than a state in between.
    for (const auto& change : changes) handleResultChange(change, results);
}

void DnssdBrowser::handleResultChange(const DnssdBrowseResultChange& change, const std::vector<DnssdBrowseResult>& results) {
    browserLog().debug("Handling result change from dnssd browser: %s", change.description());
    const DnssdBrowseResult* result = nullptr;
    bool removal = false;
    switch (change.kind) {
    case DnssdBrowseResultChange::Kind::identical:
        return;
    case DnssdBrowseResultChange::Kind::changed:
        // The removal goes first, so the owner sees lost before added. Each half takes its own
        // staleness test: for a change from A to B with the full set {B}, A is absent and B
        // present, so both halves go on.
        handleResultChange(DnssdBrowseResultChange::removed(*change.oldResult), results);
        handleResultChange(DnssdBrowseResultChange::added(*change.newResult), results);
        return;
    case DnssdBrowseResultChange::Kind::added:
        result = &*change.newResult;
        // The full set outranks the single change: an added result must be in it, and a removed
        // one, further down, must not be.
        if (!contains(results, *result)) {
            browserLog().log("Received dnssd notification to add result %s, but result is not present in full results set. Ignoring",
                           result->description());
            return;
        }
        break;
    case DnssdBrowseResultChange::Kind::removed:
        result = &*change.oldResult;
        removal = true;
        if (contains(results, *result)) {
            browserLog().log("Received dnssd notification to remove result %s, but result is still present in full results set. Ignoring",
                           result->description());
            return;
        }
        break;
    }

    // Removals are parsed as well, since a Change carries a whole advert. A result that does not
    // parse is thus dropped in both directions, and no lost report follows for an advert that was
    // refused when it appeared.
    auto advert = DiscoveredDnssdAdvert::make(*result, advertType_, netLinkManager_);
    if (!advert) {
        browserLog().error("Unable to parse dnssd advert of type %s", rawValue(advertType_));
        return;
    }
    bool onDemand = advert->flags().contains(DnssdAdvertFlags::onDemand);
    // Each mode accepts only its own half of the adverts: flags "1" pass in onDemand mode and are
    // dropped in passive mode, flags "0" the other way round.
    if ((mode_ == Mode::passive && onDemand) || (mode_ == Mode::onDemand && !onDemand)) {
        browserLog().error("Ignoring advert which does not satisfy mode");
        return;
    }
    const std::string& identifier = advert->identifier();
    // A null pairing does not stop the report; it is handed on, so the handler must test
    // resolvedPairing() before using it.
    auto pairing = pairingManager_->resolve(advert->authTag(), bytesOf(identifier), kAuthTagTypeDnssdAdvert);
    std::optional<std::string> pairedUdid = pairing ? udid(*pairing) : std::nullopt;
    browserLog().info("Resolved dnssd advert %s to identity %s, udid %s", identifier,
                    pairing ? "Optional(" + pairing->identifier + ")" : std::string("nil"), optionalDescription(pairedUdid));

    Change::Kind kind = Change::Kind::added;
    if (removal) {
        kind = Change::Kind::lost;
    } else if (advert->validInterfaces().empty()) {
        browserLog().log("Discovered dnssd advert for device %s but it is not visible through any valid interface. Treating as lost event.",
                       optionalDescription(pairedUdid));
        // The owner may never have been told of this advert, so it has to accept a lost report for
        // one it does not know.
        kind = Change::Kind::lost;
    }
    // The local identifier refers into the advert moved away here, so nothing may use it after
    // this line.
    if (resultsChangedHandler_) resultsChangedHandler_(Change(kind, std::move(*advert), std::move(pairing)));
}

}  // namespace tandrel
