/*
 * Starts the process's Avahi event thread on demand and gives callers a lock, a one-shot timer, a
 * reconnecting client and TXT conversions. A Client passes avahi-daemon's states to its owner's
 * handler; after a failure its own Timeout makes a new connection, so control runs from connect()
 * through changed() and reconnectLater() back to connect(). Client and Timeout take no lock
 * themselves: off the event thread the caller must hold Lock around them, destruction included.
 */
#include "platform/dnssd/AvahiRuntime.hpp"

#include <avahi-common/error.h>
#include <avahi-common/malloc.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/NoDestructor.hpp"

namespace tandrel::avahi {

namespace {

// The initializer of a function-local static runs once even when threads race here, so they share
// one started poll. Callers get no error to handle: failure ends the process.
AvahiThreadedPoll* threadedPoll() {
    static AvahiThreadedPoll* p = [] {
        AvahiThreadedPoll* created = avahi_threaded_poll_new();
        if (!created || avahi_threaded_poll_start(created) < 0) {
            log().fault("BUG in tandreld: unable to start the Avahi event thread");
            std::abort();
        }
        return created;
    }();
    return p;
}

}  // namespace

const Logger& log() {
    static const Logger l(kLogSubsystem, "avahi");
    return l;
}

const AvahiPoll* poll() { return avahi_threaded_poll_get(threadedPoll()); }

Lock::Lock() { avahi_threaded_poll_lock(threadedPoll()); }
Lock::~Lock() { avahi_threaded_poll_unlock(threadedPoll()); }

Client::~Client() {
    // Set first, so that a state callback during the teardown no longer reaches the owner's
    // handler.
    closing_ = true;
    retry_.cancel();
    if (client_) avahi_client_free(client_);
}

void Client::connect() {
    // Freeing a client also frees the groups, browsers and resolvers made on it, so the owner must
    // have dropped its pointers to them by now.
    if (client_) avahi_client_free(client_);
    client_ = nullptr;
    int error = 0;
    // A client made while the daemon is away waits for it instead of failing.
    AvahiClient* c = avahi_client_new(poll(), AVAHI_CLIENT_NO_FAIL, &Client::changed, this, &error);
    if (!c) {
        log().error("Unable to reach avahi-daemon for %{public}s: %{public}s", purpose_, avahi_strerror(error));
        reconnectLater();
        return;
    }
    client_ = c;
}

void Client::reconnectLater() {
    retry_.arm(std::chrono::seconds(1), [this] { connect(); });
}

void Client::changed(AvahiClient* c, AvahiClientState state, void* userdata) {
    auto* self = static_cast<Client*>(userdata);
    if (self->closing_) return;
    if (state == AVAHI_CLIENT_FAILURE) {
        log().error("Connection to avahi-daemon for %{public}s failed: %{public}s", self->purpose_,
                    avahi_strerror(avahi_client_errno(c)));
    } else if (state == AVAHI_CLIENT_CONNECTING) {
        log().log("avahi-daemon is away; %{public}s resumes when it returns", self->purpose_);
    }
    // The old client still exists here, so the handler can free what it made on it. It must not
    // destroy this Client, which is used again below.
    self->handler_(c, state);
    if (state == AVAHI_CLIENT_FAILURE) self->reconnectLater();
}

void Timeout::arm(std::chrono::milliseconds delay, std::function<void()> work) {
    cancel();
    work_ = std::move(work);
    timeval tv;
    avahi_elapse_time(&tv, static_cast<unsigned>(delay.count()), 0);
    timeout_ = avahi::poll()->timeout_new(avahi::poll(), &tv, &Timeout::fired, this);
}

void Timeout::cancel() {
    if (!timeout_) return;
    avahi::poll()->timeout_free(timeout_);
    timeout_ = nullptr;
    work_ = nullptr;
}

void Timeout::fired(AvahiTimeout*, void* userdata) {
    auto* self = static_cast<Timeout*>(userdata);
    // The work may re-arm or destroy this object; free the spent timeout first.
    avahi::poll()->timeout_free(self->timeout_);
    self->timeout_ = nullptr;
    auto work = std::move(self->work_);
    self->work_ = nullptr;
    if (work) work();
}

Bytes txtWire(AvahiStringList* list) {
    // Avahi keeps the strings last-written first.
    std::vector<AvahiStringList*> strings;
    for (auto* l = list; l; l = avahi_string_list_get_next(l)) strings.push_back(l);
    Bytes wire;
    for (auto it = strings.rbegin(); it != strings.rend(); ++it) {
        std::size_t size = avahi_string_list_get_size(*it);
        if (size > 255) continue;
        const std::uint8_t* text = avahi_string_list_get_text(*it);
        wire.push_back(static_cast<std::uint8_t>(size));
        wire.insert(wire.end(), text, text + size);
    }
    return wire;
}

// Reads a length byte, then that many bytes, until the data ends. For the bytes 3, 'a', 'b' the
// length 3 exceeds the 2 left, so the partial list is freed and null returned. Empty data gives
// null as well. The caller owns the list.
AvahiStringList* stringList(ByteView wire) {
    AvahiStringList* list = nullptr;
    std::size_t i = 0;
    while (i < wire.size()) {
        std::size_t size = wire[i++];
        if (size > wire.size() - i) {
            avahi_string_list_free(list);
            return nullptr;
        }
        list = avahi_string_list_add_arbitrary(list, wire.data() + i, size);
        i += size;
    }
    // Added last-first; Avahi writes the list out in reverse.
    return list;
}

std::optional<NetInterface> interfaceOf(AvahiIfIndex index) {
    // AVAHI_IF_UNSPEC is negative; the cast below would turn it into a huge index.
    if (index < 0) return std::nullopt;
    return NetInterface::withIndex(static_cast<std::uint32_t>(index));
}

}  // namespace tandrel::avahi
