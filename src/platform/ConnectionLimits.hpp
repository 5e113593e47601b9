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
    };

    explicit ConnectionCaps(Limits limits) : limits_(limits) {}

    // Whether one more connection of `peer` fits. Connections whose liveness check has gone
    // false no longer count.
    bool fits(const std::string& peer, const std::string& process = {});
    // Counts a connection of `peer` for as long as `alive` answers true.
    void add(std::string peer, std::function<bool()> alive, std::string process = {});

private:
    struct Held {
        std::string peer;
        std::string process;
        std::function<bool()> alive;
    };
    void pruneLocked();

    const Limits limits_;
    std::mutex lock_;
    std::vector<Held> held_;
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
