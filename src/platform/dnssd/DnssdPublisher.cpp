/*
 * Registers a service with avahi-daemon and reports its progress on the caller's queue. The public
 * methods take the Avahi lock and work on an Engine, which lives from create() to cancel() or
 * destruction. Once the client is running, the Engine fills an entry group and commits it; a name
 * collision, found at once or later, leads through rename() back to publish(). Results cross to
 * the queue through post() and reach the handler in deliver(), which drops those that arrive after
 * cancel().
 */
#include "platform/dnssd/DnssdPublisher.hpp"

#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>

#include "platform/dnssd/AvahiRuntime.hpp"

namespace tandrel {

namespace {

struct StringListDeleter {
    void operator()(AvahiStringList* l) const { avahi_string_list_free(l); }
};
using StringListPtr = std::unique_ptr<AvahiStringList, StringListDeleter>;

Error avahiError(int code) { return Error("org.freedesktop.Avahi", code, avahi_strerror(code)); }

}  // namespace

// Everything here runs on the Avahi event thread, or under its lock.
struct DnssdPublisher::Engine {
    // Weak, because the publisher owns this Engine: a strong pointer would keep both alive for
    // good.
    std::weak_ptr<DnssdPublisher> owner;
    QueuePtr queue;
    std::string name;
    std::string type;
    std::uint16_t port = 0;
    Bytes txt;
    std::vector<NetInterface> interfaces;

    std::unique_ptr<avahi::Client> client;
    AvahiEntryGroup* group = nullptr;
    bool tearingDown = false;

    ~Engine() {
        // The flag silences callbacks during teardown. The group goes before the client, since
        // freeing the client would free the group too and leave this pointer dangling.
        tearingDown = true;
        if (group) avahi_entry_group_free(group);
        client.reset();
    }

    void connect() {
        client = std::make_unique<avahi::Client>("publishing " + type, [this](AvahiClient* c, AvahiClientState state) {
            if (tearingDown) return;
            switch (state) {
            case AVAHI_CLIENT_S_RUNNING:
                publish(c);
                break;
            case AVAHI_CLIENT_S_COLLISION:
            case AVAHI_CLIENT_S_REGISTERING:
                // The host name is being (re)registered; ours follows once it stands.
                if (group) avahi_entry_group_reset(group);
                break;
            case AVAHI_CLIENT_CONNECTING:
            case AVAHI_CLIENT_FAILURE:
                // The group belongs to the lost connection; with the pointer null, publish() makes
                // a new one on the next client.
                dropGroup();
                post(State::registering, std::nullopt);
                break;
            }
        });
        // Separate from the construction above, because avahi_client_new() may call the handler
        // before it returns, and client is to be set by then.
        client->connect();
    }

    void dropGroup() {
        if (group) avahi_entry_group_free(group);
        group = nullptr;
    }

    // For each interface, or once for all.
    template <class F>
    int forEachInterface(F&& f) {
        if (interfaces.empty()) return f(AVAHI_IF_UNSPEC);
        for (const auto& interface : interfaces) {
            // Looked up by name on every pass, since an interface that went away and came back can
            // have another index. One that is absent now is skipped, not treated as an error.
            auto now = NetInterface::withName(interface.name);
            if (!now) continue;
            if (int rc = f(static_cast<AvahiIfIndex>(now->index)); rc < 0) return rc;
        }
        return 0;
    }

    void publish(AvahiClient* c) {
        if (!group) group = avahi_entry_group_new(c, &Engine::groupChanged, this);
        if (!group) return fail(avahi_client_errno(c));
        // RUNNING can come again while the service is registered; adding it a second time would
        // collide with itself.
        if (!avahi_entry_group_is_empty(group)) return;
        StringListPtr strings(avahi::stringList(txt));
        int rc = forEachInterface([&](AvahiIfIndex index) {
            return avahi_entry_group_add_service_strlst(group, index, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name.c_str(),
                                                        type.c_str(), nullptr, nullptr, port, strings.get());
        });
        // The daemon already knows this name, so the add fails at once. A clash with another host
        // shows up only after the commit, as a COLLISION state in groupChanged().
        if (rc == AVAHI_ERR_COLLISION) return rename();
        if (rc < 0 || (rc = avahi_entry_group_commit(group)) < 0) return fail(rc);
        post(State::registering, std::nullopt);
    }

    // Avahi's alternative for "Desk" is "Desk #2", then "Desk #3". The new name is kept for later
    // reconnections as well. The reset removes entries already added under the old name for other
    // interfaces, and publish() needs the group empty; it comes back here if the new name is taken
    // too.
    void rename() {
        char* next = avahi_alternative_service_name(name.c_str());
        avahi::log().log("Service name %s is taken; publishing as %s", name, next);
        name = next;
        avahi_free(next);
        avahi_entry_group_reset(group);
        publish(avahi_entry_group_get_client(group));
    }

    void fail(int code) {
        avahi::log().error("Unable to publish %{public}s: %{public}s", type, avahi_strerror(code));
        post(State::failed, avahiError(code));
    }

    static void groupChanged(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
        auto* self = static_cast<Engine*>(userdata);
        // group is still null when the first callback comes from inside avahi_entry_group_new(),
        // so null has to be let through.
        if (self->tearingDown || (self->group && g != self->group)) return;
        switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            self->post(State::established, std::nullopt);
            break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            self->rename();
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            self->fail(avahi_client_errno(avahi_entry_group_get_client(g)));
            break;
        case AVAHI_ENTRY_GROUP_UNCOMMITED:
        case AVAHI_ENTRY_GROUP_REGISTERING:
            break;
        }
    }

    void updateTxt(Bytes wire) {
        // Stored before the check, so that a record set while nothing is registered goes out with
        // the next publish().
        txt = std::move(wire);
        if (!group || avahi_entry_group_is_empty(group)) return;
        StringListPtr strings(avahi::stringList(txt));
        int rc = forEachInterface([&](AvahiIfIndex index) {
            return avahi_entry_group_update_service_txt_strlst(group, index, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                               name.c_str(), type.c_str(), nullptr, strings.get());
        });
        if (rc < 0) fail(rc);
    }

    void post(State state, std::optional<Error> error) {
        // The name is copied into the task, because rename() may change it on the event thread
        // before the queue gets there. The weak pointer lets the publisher go while tasks are
        // pending.
        queue->async([weak = owner, state, name = name, error = std::move(error)] {
            if (auto self = weak.lock()) self->deliver(state, name, error);
        });
    }
};

std::shared_ptr<DnssdPublisher> DnssdPublisher::create(std::string name, std::string type, std::uint16_t port,
                                                       DnssdTxtRecord txt, std::vector<NetInterface> interfaces) {
    auto publisher = std::shared_ptr<DnssdPublisher>(new DnssdPublisher());
    publisher->engine_ = std::make_unique<Engine>();
    auto& e = *publisher->engine_;
    e.owner = publisher;
    e.name = std::move(name);
    e.type = std::move(type);
    e.port = port;
    e.txt = txt.wire();
    e.interfaces = std::move(interfaces);
    return publisher;
}

DnssdPublisher::~DnssdPublisher() {
    // Avahi's lock must not be taken on its own event thread, so the last reference has to be
    // dropped elsewhere.
    avahi::Lock lock;
    engine_.reset();
}

void DnssdPublisher::start(QueuePtr queue) {
    avahi::Lock lock;
    // No engine means cancelled, a set queue means already started; either way the call does
    // nothing.
    if (!engine_ || engine_->queue) return;
    queue_ = queue;
    engine_->queue = std::move(queue);
    engine_->connect();
}

void DnssdPublisher::updateTxt(DnssdTxtRecord txt) {
    avahi::Lock lock;
    if (engine_) engine_->updateTxt(txt.wire());
}

void DnssdPublisher::cancel() {
    avahi::Lock lock;
    // Destroying the Engine withdraws the service; the flag then stops states that were posted
    // earlier but not yet delivered.
    engine_.reset();
    cancelled_ = true;
}

void DnssdPublisher::deliver(State state, const std::string& name, const std::optional<Error>& error) {
    if (cancelled_ || !handler_) return;
    handler_(state, name, error);
}

}  // namespace tandrel
