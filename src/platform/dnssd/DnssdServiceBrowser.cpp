/*
 * Browses for one service type and keeps a list of the instances that have a TXT record and a
 * usable interface. Avahi's browse events add and remove sightings, and a resolver for each
 * supplies the TXT data. Both paths end in update(), which compares an instance's present result
 * with the one last reported and posts the difference along with the full list. Losing the daemon
 * reports everything as removed, and browsing starts afresh on the next running client. The Engine
 * works under the Avahi lock; the handler runs on the queue given to start().
 */
#include "platform/dnssd/DnssdServiceBrowser.hpp"

#include <avahi-client/lookup.h>
#include <avahi-common/error.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "platform/dnssd/AvahiRuntime.hpp"

namespace tandrel {

namespace {

// For a service browser that could not be created on a working client; a lost client has its own
// retry in avahi::Client.
constexpr std::chrono::seconds kRetryDelay{1};

using InstanceKey = std::tuple<std::string, std::string, std::string>;  // name, type, domain

}  // namespace

// Everything here runs on the Avahi event thread, or under its lock.
struct DnssdServiceBrowser::Engine {
    // One interface and protocol on which the instance was announced. It counts as seen even with
    // a null resolver, which means that resolving could not start or has failed.
    struct Sighting {
        AvahiServiceResolver* resolver = nullptr;
    };
    // An instance on eth0 over both IPv4 and IPv6 has two sightings and two resolvers, but a
    // single TXT record and one interface in its result.
    struct Instance {
        std::map<std::pair<AvahiIfIndex, AvahiProtocol>, Sighting> sightings;
        std::optional<Bytes> txt;  // the latest any resolver found
    };

    std::weak_ptr<DnssdServiceBrowser> owner;
    QueuePtr queue;
    std::string type;
    bool includePeerToPeer = false;

    std::unique_ptr<avahi::Client> client;
    AvahiServiceBrowser* browser = nullptr;
    avahi::Timeout retry;
    std::map<InstanceKey, Instance> instances;
    // What the owner was last told, kept apart from instances so that update() and lose() can work
    // out the difference.
    std::map<InstanceKey, DnssdBrowseResult> reported;
    bool tearingDown = false;

    ~Engine() {
        tearingDown = true;
        // Before the client, whose release would free the browser and resolvers and leave these
        // pointers dangling.
        freeLookups();
        retry.cancel();
        client.reset();
    }

    void connect() {
        client = std::make_unique<avahi::Client>("browsing for " + type, [this](AvahiClient* c, AvahiClientState state) {
            if (tearingDown) return;
            if (state == AVAHI_CLIENT_S_RUNNING) {
                // RUNNING returns after the daemon re-registers its host name; the browser is
                // still valid then and is kept.
                if (!browser) startBrowsing(c);
            } else if (state == AVAHI_CLIENT_CONNECTING || state == AVAHI_CLIENT_FAILURE) {
                // The pending retry holds the client pointer it was armed with, and that client
                // may soon be replaced.
                retry.cancel();
                lose();
            }
        });
        client->connect();
    }

    void startBrowsing(AvahiClient* c) {
        browser = avahi_service_browser_new(c, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(), nullptr,
                                            AvahiLookupFlags(0), &Engine::browsed, this);
        if (!browser) {
            avahi::log().error("Unable to browse for %{public}s: %{public}s", type, avahi_strerror(avahi_client_errno(c)));
            retry.arm(kRetryDelay, [this, c] { startBrowsing(c); });
        }
    }

    // Leaves reported untouched, because lose() still needs it to name what has gone.
    void freeLookups() {
        for (auto& [key, instance] : instances)
            for (auto& [where, sighting] : instance.sightings)
                if (sighting.resolver) avahi_service_resolver_free(sighting.resolver);
        instances.clear();
        if (browser) avahi_service_browser_free(browser);
        browser = nullptr;
    }

    // Everything reported so far is gone.
    void lose() {
        freeLookups();
        std::vector<DnssdBrowseResultChange> changes;
        for (auto& [key, result] : reported) changes.push_back(DnssdBrowseResultChange::removed(std::move(result)));
        // Cleared before post(), which copies reported as the current list: the owner gets an
        // empty list with one removal per instance. If nothing had been reported, nothing is sent.
        reported.clear();
        post(std::move(changes));
    }

    static void browsed(AvahiServiceBrowser* b, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                        const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* userdata) {
        auto* self = static_cast<Engine*>(userdata);
        // Drops events from a browser that is no longer the current one.
        if (self->tearingDown || b != self->browser) return;
        switch (event) {
        case AVAHI_BROWSER_NEW: {
            InstanceKey key{name, type, domain};
            auto& sighting = self->instances[key].sightings[{interface, protocol}];
            // A repeated event for the same interface and protocol keeps the resolver it has;
            // replacing the pointer would leak the old one.
            if (!sighting.resolver) sighting.resolver = self->resolve(interface, protocol, key);
            // Silent for a new instance, which has no TXT data yet. For one already resolved it
            // reports an added interface without waiting for the new resolver.
            self->update(key);
            break;
        }
        case AVAHI_BROWSER_REMOVE: {
            InstanceKey key{name, type, domain};
            auto it = self->instances.find(key);
            if (it == self->instances.end()) return;
            auto s = it->second.sightings.find({interface, protocol});
            if (s == it->second.sightings.end()) return;
            // The sighting holds the only pointer to the resolver, so it is freed before the
            // erase.
            if (s->second.resolver) avahi_service_resolver_free(s->second.resolver);
            it->second.sightings.erase(s);
            // Must precede update(): with the instance gone resultFor() finds nothing and the
            // removal is reported. If other sightings remain, only the interface list may change.
            if (it->second.sightings.empty()) self->instances.erase(it);
            self->update(key);
            break;
        }
        case AVAHI_BROWSER_FAILURE:
            avahi::log().error("Browsing for %{public}s failed: %{public}s", self->type,
                               avahi_strerror(avahi_client_errno(avahi_service_browser_get_client(b))));
            // This frees the browser whose callback is running, so the error above is read first.
            // The client is replaced from a timer, not inside this callback.
            self->lose();
            self->client->reconnectLater();
            break;
        case AVAHI_BROWSER_ALL_FOR_NOW:
        case AVAHI_BROWSER_CACHE_EXHAUSTED:
            break;
        }
    }

    AvahiServiceResolver* resolve(AvahiIfIndex interface, AvahiProtocol protocol, const InstanceKey& key) {
        // The resolver stays: it reports again whenever the TXT record changes.
        auto* r = avahi_service_resolver_new(avahi_service_browser_get_client(browser), interface, protocol,
                                             std::get<0>(key).c_str(), std::get<1>(key).c_str(), std::get<2>(key).c_str(),
                                             AVAHI_PROTO_UNSPEC, AVAHI_LOOKUP_NO_ADDRESS, &Engine::resolved, this);
        if (!r) avahi::log().error("Unable to resolve a %{public}s instance: %{public}s", type,
                                   avahi_strerror(avahi_client_errno(avahi_service_browser_get_client(browser))));
        return r;
    }

    static void resolved(AvahiServiceResolver* r, AvahiIfIndex interface, AvahiProtocol protocol, AvahiResolverEvent event,
                         const char*, const char*, const char*, const char*, const AvahiAddress*, uint16_t,
                         AvahiStringList* txt, AvahiLookupResultFlags, void* userdata) {
        auto* self = static_cast<Engine*>(userdata);
        if (self->tearingDown) return;
        // The callback brings only the resolver to go by, so its sighting is searched for by
        // pointer. A resolver that no sighting holds matches nothing.
        for (auto& [key, instance] : self->instances) {
            auto s = instance.sightings.find({interface, protocol});
            if (s == instance.sightings.end() || s->second.resolver != r) continue;
            if (event == AVAHI_RESOLVER_FOUND) {
                // Shared by all sightings of the instance: the last answer wins, whichever
                // interface it came from.
                instance.txt = avahi::txtWire(txt);
                self->update(key);
                return;
            }
            // Read before the resolver is freed, because the client is reached through it.
            int error = avahi_client_errno(avahi_service_resolver_get_client(r));
            avahi::log().info("Resolving a %{public}s instance failed: %{public}s", self->type, avahi_strerror(error));
            avahi_service_resolver_free(r);
            // Cleared so that freeLookups() or a REMOVE event can't free it again. After errors
            // other than a timeout it stays null, while the instance keeps any TXT data it had.
            s->second.resolver = nullptr;
            // An instance that does not answer yet may still do so; ask again while it is seen.
            if (error == AVAHI_ERR_TIMEOUT) s->second.resolver = self->resolve(interface, protocol, key);
            return;
        }
    }

    // Gives nothing until a resolver has found TXT data, and nothing when no sighting is on an
    // interface that may be reported. update() takes both as absent, so an instance can be known
    // here without the owner hearing of it.
    std::optional<DnssdBrowseResult> resultFor(const InstanceKey& key) const {
        auto it = instances.find(key);
        if (it == instances.end() || !it->second.txt) return std::nullopt;
        DnssdBrowseResult result{NetEndpoint(NetServiceName{std::get<0>(key), std::get<1>(key), std::get<2>(key)}),
                                 DnssdTxtRecord::fromWire(*it->second.txt), {}};
        for (const auto& [where, sighting] : it->second.sightings) {
            auto interface = avahi::interfaceOf(where.first);
            // Skips interfaces that can't be looked up, and skiplink ones unless peer-to-peer was
            // asked for. An instance seen on those alone is not reported.
            if (!interface || (interface->isSkiplink() && !includePeerToPeer)) continue;
            // Sightings over IPv4 and IPv6 on one interface would otherwise list it twice.
            if (std::find(result.interfaces.begin(), result.interfaces.end(), *interface) == result.interfaces.end())
                result.interfaces.push_back(*interface);
        }
        if (result.interfaces.empty()) return std::nullopt;
        // Gives the owner a steady order by index; equality does not depend on it.
        std::sort(result.interfaces.begin(), result.interfaces.end(),
                  [](const NetInterface& a, const NetInterface& b) { return a.index < b.index; });
        return result;
    }

    // Absent before and present now is added, the reverse is removed, and two differing results
    // are changed. Reported is brought up to date before post(), so the list sent already includes
    // the change.
    void update(const InstanceKey& key) {
        auto now = resultFor(key);
        auto before = reported.find(key);
        std::vector<DnssdBrowseResultChange> changes;
        if (before == reported.end()) {
            if (!now) return;
            changes.push_back(DnssdBrowseResultChange::added(*now));
            reported.emplace(key, std::move(*now));
        } else if (!now) {
            changes.push_back(DnssdBrowseResultChange::removed(std::move(before->second)));
            reported.erase(before);
        } else {
            // Common when a second protocol appears on an interface already listed, or a resolver
            // repeats the same TXT data.
            if (*now == before->second) return;
            // Copied here, not moved as in the removal, because the entry stays and takes the new
            // result next.
            changes.push_back(DnssdBrowseResultChange::changed(before->second, *now));
            before->second = std::move(*now);
        }
        post(std::move(changes));
    }

    void post(std::vector<DnssdBrowseResultChange> changes) {
        if (changes.empty()) return;
        std::vector<DnssdBrowseResult> results;
        for (const auto& [key, result] : reported) results.push_back(result);
        // The task owns copies of the list and changes, so the queue reads nothing that the event
        // thread may be altering.
        queue->async([weak = owner, results = std::move(results), changes = std::move(changes)] {
            if (auto self = weak.lock()) self->deliver(results, changes);
        });
    }
};

DnssdServiceBrowser::DnssdServiceBrowser(std::string type, bool includePeerToPeer)
    : type_(std::move(type)), includePeerToPeer_(includePeerToPeer) {}

std::shared_ptr<DnssdServiceBrowser> DnssdServiceBrowser::create(std::string type, bool includePeerToPeer) {
    return std::shared_ptr<DnssdServiceBrowser>(new DnssdServiceBrowser(std::move(type), includePeerToPeer));
}

DnssdServiceBrowser::~DnssdServiceBrowser() {
    // Holding the lock keeps callbacks out while the Engine is taken apart. As the event thread
    // must not take this lock, the last reference has to go on another thread.
    avahi::Lock lock;
    engine_.reset();
}

void DnssdServiceBrowser::start(QueuePtr queue) {
    avahi::Lock lock;
    // A second start() is ignored, and so is one after cancel(), even if the browser had not been
    // started before.
    if (engine_ || cancelled_) return;
    queue_ = queue;
    engine_ = std::make_unique<Engine>();
    engine_->owner = weak_from_this();
    engine_->queue = std::move(queue);
    engine_->type = type_;
    engine_->includePeerToPeer = includePeerToPeer_;
    engine_->connect();
}

void DnssdServiceBrowser::cancel() {
    avahi::Lock lock;
    engine_.reset();
    // Stops lists already posted to the queue, which destroying the Engine does not recall;
    // deliver() checks it there.
    cancelled_ = true;
}

void DnssdServiceBrowser::deliver(const std::vector<DnssdBrowseResult>& results,
                                  const std::vector<DnssdBrowseResultChange>& changes) {
    if (cancelled_ || !handler_) return;
    handler_(results, changes);
}

}  // namespace tandrel
