#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tandrel {

class Logger;

// Caps on what one listener holds at a time, in total, per peer (a uid, or a remote address)
// and per process of a peer: a peer beyond its share is closed at once, so no one peer can
// take a service's descriptors or memory from the others, nor one program from the others of
// its user.
class ConnectionCaps {
    struct Table;

public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        std::size_t total;
        std::size_t perPeer;
        std::size_t perProcess = static_cast<std::size_t>(-1);
        // A full table still takes a connection within its peer's shares by closing another:
        // the one whose peer left a message half-sent longest ago, once stalled; else the one
        // whose peer has left the most of what we sent unread (of a few asked each time); else
        // the one idle longest (of a peer holding at least two fewer than the newcomer, only
        // once settled); else any half-sent one; else, while some peer holds at least two more
        // than the newcomer, that peer's newest. A connection its peer cannot do without is
        // never closed for room, and a peer whose half-sent connection was closed makes no room
        // for a while, so the closed cannot take turns closing each other. So peers that only
        // hold connections, stall, or do not read, cannot lock out one that has work, and each
        // peer's share shrinks as more peers compete. Nothing else at work is closed.
        bool makeRoom = false;
    };
    enum class Verdict { fits, full, peerFull, processFull };

    // What the table knows of one connection.
    struct Watch {
        // Cheap, asked on every refusal: false once the connection has ended.
        std::function<bool()> alive;
        // Dearer, asked of a few before a refusal: whether the other end is known to be gone
        // even though the connection has not noticed yet.
        std::function<bool()> ended = {};
        // Ends the connection when room must be made.
        std::function<void()> close = {};
        // Cheap: since when the connection has been idle, or nothing while it is at work or
        // holds state. Without it the connection is never closed to make room.
        std::function<std::optional<Clock::time_point>()> idleSince = {};
        // Dearer, asked of the one chosen to make room: whether the peer has sent something
        // not read yet, which makes it no longer idle.
        std::function<bool()> hasUnread = {};
        // Dearer, asked when nothing is idle: how much of what we sent the peer has left
        // unread; 0 when it reads.
        std::function<std::size_t()> leftUnread = {};
        // Cheap: whether the peer cannot do without the connection (closing it would take an
        // object the peer owns, or the session that keeps one alive). Such a connection is never
        // closed to make room.
        std::function<bool()> essential = {};
        // Cheap: since when a message the peer began has waited for its rest, none of it
        // waiting on our side; nothing otherwise.
        std::function<std::optional<Clock::time_point>()> partialSince = {};
    };

    // The answer to one connection: when it fits, its place in the table is taken at once, so
    // no other admission can count without it.
    class Slot {
    public:
        Slot() = default;
        Slot(Slot&& other) noexcept { *this = std::move(other); }
        Slot& operator=(Slot&& other) noexcept;
        ~Slot() { release(); }

        Verdict verdict() const { return verdict_; }
        explicit operator bool() const { return verdict_ == Verdict::fits; }
        // The connection counts from now on, until `watch.alive` answers false or the returned
        // function is called (once its connection has ended; any thread, any number of times,
        // also after the table is gone). Left unheld, the place is given back when the slot
        // goes.
        std::function<void()> hold(Watch watch);

    private:
        friend class ConnectionCaps;
        void release();
        std::shared_ptr<Table> table_;
        std::uint64_t place_ = 0;
        Verdict verdict_ = Verdict::full;
    };

    explicit ConnectionCaps(Limits limits);

    // Whether one more connection of `peer` fits, and else which limit it hits. Connections
    // that have ended no longer count; making room may close another peer's connection. A
    // refusal costs about the same however full the table is.
    Slot admit(const std::string& peer, const std::string& process = {});

    const Limits& limits() const { return limits_; }
    // How many connections the table holds or has promised a place.
    std::size_t size() const;

private:
    const Limits limits_;
    // Shared with the slots and their connections, which may outlive the listener.
    const std::shared_ptr<Table> table_;
};

// When accept fails for want of descriptors or memory, waiting before the next attempt keeps
// the loop from spinning; one line is logged when an episode starts and one when it ends.
class AcceptBackoff {
public:
    static bool isResourceExhaustion(int error);

    // The wait before the next attempt: it doubles from 10 ms up to 1 s while failures go on.
    std::chrono::milliseconds failed(const Logger& log, const std::string& listener, int error);
    void succeeded(const Logger& log, const std::string& listener);
    // Progress while the shortage lasts: the next wait starts again from the shortest, and the
    // episode (with its lines) goes on.
    void restart();
    // The last wait handed out; zero before any and once reset.
    std::chrono::milliseconds current() const {
        std::lock_guard<std::mutex> g(lock_);
        return delay_;
    }

private:
    mutable std::mutex lock_;
    std::chrono::milliseconds delay_{0};
    std::size_t failures_ = 0;
};

// Every connection and device a service holds costs a descriptor, and the soft limit a process
// is handed (often 1,024) is far below what the system allows it: raised to the hard limit.
void raiseOpenFileLimit(const Logger& log);

// A service anyone may reach keeps the top of its descriptor table for root. The kernel hands
// out the lowest free number, so a descriptor numbered there means fewer than the reserve are
// left: what it would serve for another user is refused at once, and root is still answered.
std::size_t rootDescriptorReserve(std::size_t limit);
bool isInRootReserve(int fd);
// Whether the next descriptor opened would fall in the reserve (one is opened to find out).
bool rootReserveReached();

}  // namespace tandrel
