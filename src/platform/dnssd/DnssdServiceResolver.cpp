/*
 * Finds where a DNS-SD service instance can be reached by browsing its type through Avahi and
 * resolving each sighting of its name. resolveDnssdService() stores a Resolution in active() and
 * starts it under the Avahi lock; from there the client callback opens a browser, browsed() opens
 * one resolver per interface and protocol, and resolved() collects the endpoints in found_.
 * finish() is the single way out, reached on completion, on failure or at the deadline, and it
 * answers once. It leaves the deletion to a zero-delay timer, because it can be running inside a
 * callback of an object that the Resolution owns.
 */
#include "platform/dnssd/DnssdServiceResolver.hpp"

#include <avahi-client/lookup.h>
#include <avahi-common/error.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "platform/NoDestructor.hpp"
#include "platform/dnssd/AvahiRuntime.hpp"

namespace tandrel {

namespace {

// Long enough for a daemon that must first ask the network, on a slow machine.
constexpr std::chrono::seconds kDeadline{10};

// One resolution; everything here runs on the Avahi event thread, or under its lock.
class Resolution {
public:
    Resolution(NetServiceName service, std::function<void(std::vector<NetEndpoint>)> answer)
        : service_(std::move(service)), answer_(std::move(answer)) {}
    // closing_ is set first so that a callback arriving during the teardown returns at once.
    // Resolvers and browser go before the client: freeing an Avahi client also frees the objects
    // made from it, and the pointers kept here would then dangle.
    ~Resolution() {
        closing_ = true;
        for (auto& [where, r] : resolvers_) avahi_service_resolver_free(r);
        if (browser_) avahi_service_browser_free(browser_);
        client_.reset();
    }

    void start();

private:
    static void browsed(AvahiServiceBrowser* b, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                        const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* userdata);
    static void resolved(AvahiServiceResolver* r, AvahiIfIndex interface, AvahiProtocol protocol, AvahiResolverEvent event,
                         const char*, const char*, const char*, const char*, const AvahiAddress* address, uint16_t port,
                         AvahiStringList*, AvahiLookupResultFlags, void* userdata);
    void finishIfComplete();
    void finish();

    NetServiceName service_;
    std::function<void(std::vector<NetEndpoint>)> answer_;
    std::unique_ptr<avahi::Client> client_;
    AvahiServiceBrowser* browser_ = nullptr;
    // Resolvers still waiting for an answer. An entry leaves the map just before its resolver is
    // freed, so the destructor cannot free it a second time.
    std::map<std::pair<AvahiIfIndex, AvahiProtocol>, AvahiServiceResolver*> resolvers_;
    std::vector<NetEndpoint> found_;
    // Set once the browser has listed what it knows at present; until then an empty resolvers_
    // does not mean that the search is over.
    bool allForNow_ = false;
    bool closing_ = false;
    avahi::Timeout deadline_;
};

// Resolutions in progress; a finished one is removed from the event loop, never from inside
// one of its own callbacks.
std::set<std::unique_ptr<Resolution>>& active() {
    static NoDestructor<std::set<std::unique_ptr<Resolution>>> set;
    return *set;
}
avahi::Timeout& reaper() {
    static NoDestructor<avahi::Timeout> t;
    return *t;
}
// Non-owning pointers to resolutions that have answered and wait for the reaper; active() still
// owns them.
std::vector<Resolution*>& finished() {
    static NoDestructor<std::vector<Resolution*>> v;
    return *v;
}

// Nothing for an address family other than IPv4 and IPv6, and nothing for a link-local IPv6
// address whose interface is unknown. Avahi keeps address bytes in network order, so they are
// copied without swapping.
std::optional<NetEndpoint> endpointFrom(const AvahiAddress& address, AvahiIfIndex interface, std::uint16_t port) {
    auto on = avahi::interfaceOf(interface);
    if (address.proto == AVAHI_PROTO_INET) {
        IPv4Address a;
        std::memcpy(a.bytes.data(), &address.data.ipv4.address, 4);
        return NetEndpoint(NetHostPort{a, port}, on);
    }
    if (address.proto != AVAHI_PROTO_INET6) return std::nullopt;
    IPv6Address a;
    std::memcpy(a.bytes.data(), address.data.ipv6.address, 16);
    if (a.isLinkLocal()) {
        // Without its scope a link-local address could be reached on the wrong link.
        if (!on) return std::nullopt;
        a.interfaceIndex = on->index;
    }
    return NetEndpoint(NetHostPort{a, port}, on);
}

void Resolution::start() {
    // Armed before the client connects, so the limit also covers a daemon that never gets to the
    // running state. On expiry finish() hands over whatever found_ holds, which may be nothing.
    deadline_.arm(kDeadline, [this] {
        avahi::log().error("No address for %s within %lld seconds", NetEndpoint(service_).description(),
                           static_cast<long long>(kDeadline.count()));
        finish();
    });
    client_ = std::make_unique<avahi::Client>("resolving " + service_.type, [this](AvahiClient* c, AvahiClientState state) {
        if (closing_) return;
        // The running state can be reported more than once; the browser_ check keeps a second
        // browser from replacing, and leaking, the first.
        if (state == AVAHI_CLIENT_S_RUNNING && !browser_) {
            browser_ = avahi_service_browser_new(c, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, service_.type.c_str(),
                                                 service_.domain.empty() ? nullptr : service_.domain.c_str(),
                                                 AvahiLookupFlags(0), &Resolution::browsed, this);
            if (!browser_) finish();
        } else if (state == AVAHI_CLIENT_FAILURE) {
            finish();
        }
    });
    client_->connect();
}

void Resolution::browsed(AvahiServiceBrowser* b, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                         const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* userdata) {
    auto* self = static_cast<Resolution*>(userdata);
    if (self->closing_) return;
    if (event == AVAHI_BROWSER_ALL_FOR_NOW) {
        self->allForNow_ = true;
        self->finishIfComplete();
    } else if (event == AVAHI_BROWSER_FAILURE) {
        // The browser reports every instance of the type, so other names are passed over here. A
        // pair that already has a resolver is skipped, since overwriting its map entry would lose
        // the pointer needed to free it.
        self->finish();
    } else if (event == AVAHI_BROWSER_NEW && self->service_.name == name && !self->resolvers_.count({interface, protocol})) {
        // The address of the family the instance was seen with, on the link it was seen on.
        auto* r = avahi_service_resolver_new(avahi_service_browser_get_client(b), interface, protocol, name, type, domain,
                                             protocol, AvahiLookupFlags(0), &Resolution::resolved, self);
        if (r) self->resolvers_[{interface, protocol}] = r;
    }
}

void Resolution::resolved(AvahiServiceResolver* r, AvahiIfIndex interface, AvahiProtocol protocol, AvahiResolverEvent event,
                          const char*, const char*, const char*, const char*, const AvahiAddress* address, uint16_t port,
                          AvahiStringList*, AvahiLookupResultFlags, void* userdata) {
    auto* self = static_cast<Resolution*>(userdata);
    if (self->closing_) return;
    if (event == AVAHI_RESOLVER_FOUND && address) {
        if (auto e = endpointFrom(*address, interface, port)) self->found_.push_back(std::move(*e));
        else avahi::log().error("Refusing an address without scope for %s", NetEndpoint(self->service_).description());
    }
    // One answer is enough from each resolver, whether an address or a failure. The entry must be
    // gone before finishIfComplete() looks, or the last resolver would hold up its own completion.
    self->resolvers_.erase({interface, protocol});
    avahi_service_resolver_free(r);
    self->finishIfComplete();
}

void Resolution::finishIfComplete() {
    // With two resolvers open, the first address leaves one entry in resolvers_ and the search
    // goes on; the second empties the map and both endpoints are answered. When nothing has been
    // found the browser stays open, so an instance that appears later can still be resolved before
    // the deadline.
    if (allForNow_ && resolvers_.empty() && !found_.empty()) finish();
}

void Resolution::finish() {
    if (closing_) return;
    closing_ = true;
    deadline_.cancel();
    auto answer = std::move(answer_);
    answer(std::move(found_));
    finished().push_back(this);
    // Every finished resolution is queued before the timer is armed, so several that end before it
    // fires are removed in one pass.
    reaper().arm(std::chrono::milliseconds(0), [] {
        for (auto* done : finished()) {
            auto& all = active();
            // The set is ordered by unique_ptr and cannot be searched by a raw pointer, hence the
            // walk. Erasing runs the destructor and invalidates the iterator, so the loop must
            // stop there.
            for (auto it = all.begin(); it != all.end(); ++it) {
                if (it->get() != done) continue;
                all.erase(it);
                break;
            }
        }
        finished().clear();
    });
}

}  // namespace

void resolveDnssdService(const NetServiceName& service, std::function<void(std::vector<NetEndpoint>)> answer) {
    avahi::Lock lock;
    auto resolution = std::make_unique<Resolution>(service, std::move(answer));
    auto* started = resolution.get();
    // Stored before start(), so that a resolution which finishes during start() already has its
    // owner in active() when the reaper looks for it.
    active().insert(std::move(resolution));
    started->start();
}

}  // namespace tandrel
