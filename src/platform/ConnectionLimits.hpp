#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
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
    struct Held;

public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        std::size_t total;
        std::size_t perPeer;
        std::size_t perProcess = static_cast<std::size_t>(-1);
        // A full table still takes a connection within its peer's shares when another is idle:
        // the one idle longest is closed to make room, so peers that only hold connections
        // cannot lock out one that has work. Connections at work or holding state are never
        // closed for this.
        bool makeRoomFromIdle = false;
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
        // The connection counts from now on for as long as `watch.alive` answers true. Left
        // unheld, the place is given back when the slot goes.
        void hold(Watch watch);

    private:
        friend class ConnectionCaps;
        void release();
        ConnectionCaps* caps_ = nullptr;
        std::list<Held>::iterator place_{};
        Verdict verdict_ = Verdict::full;
    };

    explicit ConnectionCaps(Limits limits) : limits_(limits) {}

    // Whether one more connection of `peer` fits, and else which limit it hits. Connections
    // that have ended no longer count; making room may close another peer's idle one. A
    // refusal costs about the same however full the table is.
    Slot admit(const std::string& peer, const std::string& process = {});

    const Limits& limits() const { return limits_; }

private:
    using Place = std::list<Held>::iterator;
    Verdict verdictLocked(const std::string& peer, const std::string& process) const;
    // Forgets the ended connections among those a refusal of `verdict` is about.
    void pruneLocked(Verdict verdict, const std::string& peer, const std::string& process);
    void eraseLocked(Place place);
    // Takes the connection idle longest out of the table; returns its close, or nothing.
    std::function<void()> makeRoomLocked();

    const Limits limits_;
    std::mutex lock_;
    std::list<Held> held_;  // oldest first
    std::unordered_map<std::string, std::size_t> ofPeer_;
    std::unordered_map<std::string, std::size_t> ofProcess_;  // keyed by peer and process
    std::uint64_t sweeps_ = 0;
};

struct ConnectionCaps::Held {
    std::string peer;
    std::string process;
    Watch watch;
    bool reserved = true;  // admitted, its connection not yet made
    std::uint64_t checked = 0;  // the sweep that last asked whether it ended
};

// When accept fails for want of descriptors or memory, waiting before the next attempt keeps
// the loop from spinning; one line is logged when an episode starts and one when it ends.
class AcceptBackoff {
public:
    static bool isResourceExhaustion(int error);

    // The wait before the next attempt: it doubles from 10 ms up to 1 s while failures go on.
    std::chrono::milliseconds failed(const Logger& log, const std::string& listener, int error);
    void succeeded(const Logger& log, const std::string& listener);

private:
    std::mutex lock_;
    std::chrono::milliseconds delay_{0};
    std::size_t failures_ = 0;
};

}  // namespace tandrel
