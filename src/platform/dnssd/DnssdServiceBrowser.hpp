#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/SerialQueue.hpp"
#include "platform/dnssd/DnssdBrowseResult.hpp"

namespace tandrel {

// Browses the default domain for one service type through avahi-daemon and reports one result
// per service instance, with its TXT record and every interface it was seen on; an instance
// appears once its TXT record is known. Each report carries the whole current result set and
// the changes since the last report; a removed result carries the last TXT record seen. When
// avahi-daemon (or the system bus) goes away every result is reported removed, and browsing
// resumes by itself when it returns.
class DnssdServiceBrowser : public std::enable_shared_from_this<DnssdServiceBrowser> {
public:
    using ResultsChangedHandler =
        std::function<void(const std::vector<DnssdBrowseResult>& results, const std::vector<DnssdBrowseResultChange>& changes)>;

    // includePeerToPeer: whether results seen on the peer-to-peer link count.
    static std::shared_ptr<DnssdServiceBrowser> create(std::string type, bool includePeerToPeer);
    ~DnssdServiceBrowser();
    DnssdServiceBrowser(const DnssdServiceBrowser&) = delete;
    DnssdServiceBrowser& operator=(const DnssdServiceBrowser&) = delete;

    const std::string& type() const { return type_; }
    // Set before start().
    void setBrowseResultsChangedHandler(ResultsChangedHandler handler) { handler_ = std::move(handler); }
    // The handler runs on queue from then on.
    void start(QueuePtr queue);
    // Nothing is reported after it. On the queue, or before start().
    void cancel();

private:
    struct Engine;
    DnssdServiceBrowser(std::string type, bool includePeerToPeer);
    void deliver(const std::vector<DnssdBrowseResult>& results, const std::vector<DnssdBrowseResultChange>& changes);

    const std::string type_;
    const bool includePeerToPeer_;
    ResultsChangedHandler handler_;  // on queue_
    QueuePtr queue_;
    bool cancelled_ = false;  // on queue_
    std::unique_ptr<Engine> engine_;  // its Avahi side; touched under the Avahi lock only
};

}  // namespace tandrel
