#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tandrel {

class Logger;

// Caps on what one listener holds at a time, in total, per peer (a uid, or a remote address)
// and per process of a peer: a peer beyond its share is closed at once, so no one peer can
// take a service's descriptors or memory from the others, nor one program from the others of
// its user.
class ConnectionCaps {
public:
    struct Limits {
        std::size_t total;
        std::size_t perPeer;
        std::size_t perProcess = static_cast<std::size_t>(-1);
        // A full table still takes a peer that holds nothing: the oldest connection of the
        // peer that holds the most is closed to make room, so no set of peers can lock out
        // another by filling the table.
        bool makeRoomForNewPeers = false;
    };
    enum class Verdict { fits, full, peerFull, processFull };

    // What the table knows of one connection.
    struct Watch {
        // Cheap, asked on every admission: false once the connection has ended.
        std::function<bool()> alive;
        // Dearer, asked only before a refusal: whether the other end is known to be gone even
        // though the connection has not noticed yet.
        std::function<bool()> ended = {};
        // Ends the connection when room must be made.
        std::function<void()> close = {};
    };

    explicit ConnectionCaps(Limits limits) : limits_(limits) {}

    // Whether one more connection of `peer` fits, and else which limit it hits. Connections
    // that have ended no longer count; making room may close one of another peer's.
    Verdict admit(const std::string& peer, const std::string& process = {});
    bool fits(const std::string& peer, const std::string& process = {}) { return admit(peer, process) == Verdict::fits; }
    // Counts a connection of `peer` for as long as `alive` answers true.
    void add(std::string peer, std::function<bool()> alive, std::string process = {}) {
        add(std::move(peer), Watch{std::move(alive)}, std::move(process));
    }
    void add(std::string peer, Watch watch, std::string process = {});

    const Limits& limits() const { return limits_; }

private:
    struct Held {
        std::string peer;
        std::string process;
        Watch watch;
    };
    void pruneLocked(bool thoroughly);
    Verdict verdictLocked(const std::string& peer, const std::string& process) const;
    // Removes the victim for a peer that holds nothing from a full table; returns its close.
    std::function<void()> makeRoomLocked();

    const Limits limits_;
    std::mutex lock_;
    std::vector<Held> held_;  // oldest first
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
