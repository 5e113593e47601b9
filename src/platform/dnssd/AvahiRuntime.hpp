#pragma once

// What the DNS-SD objects share: one Avahi event thread for the process, and the helpers
// that turn Avahi's values into ours. Private to src/platform/dnssd.

#include <avahi-client/client.h>
#include <avahi-common/address.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <avahi-common/watch.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Bytes.hpp"
#include "platform/log/Logger.hpp"
#include "platform/net/NetTypes.hpp"

namespace tandrel::avahi {

const Logger& log();

// The process's Avahi event thread, started on first use and never stopped. Every Avahi call
// made off that thread must hold its lock; callbacks run on it with the lock held.
const AvahiPoll* poll();
class Lock {
public:
    Lock();
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
};

// Work on the event thread after a delay; cancelled (under the lock) when the object goes.
class Timeout {
public:
    Timeout() = default;
    ~Timeout() { cancel(); }
    Timeout(const Timeout&) = delete;
    Timeout& operator=(const Timeout&) = delete;
    void arm(std::chrono::milliseconds delay, std::function<void()> work);
    void cancel();
    bool armed() const { return timeout_ != nullptr; }

private:
    static void fired(AvahiTimeout* t, void* userdata);
    AvahiTimeout* timeout_ = nullptr;
    std::function<void()> work_;
};

// A client of avahi-daemon that comes back by itself: it waits for a daemon that is not (yet)
// there, and after a failure (the daemon or the bus went away) it is made anew.
class Client {
public:
    // Called with every state; objects made on the client are gone after CONNECTING and FAILURE.
    using StateHandler = std::function<void(AvahiClient*, AvahiClientState)>;
    // purpose: what it is for, as logs name it.
    Client(std::string purpose, StateHandler handler) : purpose_(std::move(purpose)), handler_(std::move(handler)) {}
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void connect();
    // A new client a little later; not from inside the client's own callback.
    void reconnectLater();

private:
    static void changed(AvahiClient* c, AvahiClientState state, void* userdata);

    std::string purpose_;
    StateHandler handler_;
    AvahiClient* client_ = nullptr;
    Timeout retry_;
    bool closing_ = false;
};

// The TXT strings in the order they were written, as DNS-SD wire data.
Bytes txtWire(AvahiStringList* list);
// Nothing when the data does not split into strings.
AvahiStringList* stringList(ByteView wire);

std::optional<NetInterface> interfaceOf(AvahiIfIndex index);

}  // namespace tandrel::avahi
