#include "platform/ConnectionLimits.hpp"

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <utility>

#include "platform/log/Logger.hpp"

namespace tandrel {

namespace {

// Ends not yet noticed are looked for in this many connections per refusal, those asked least
// recently first: enough to find what a client that reconnects at once left behind, few enough
// that a refusal costs the same however full the table is.
constexpr std::size_t kEndChecksPerRefusal = 16;
// Idle connections that turn out to have something unread before room is not made after all.
constexpr int kRoomAttempts = 4;
// Slow readers are looked for among this many connections each time room is made.
constexpr std::size_t kUnreadChecksPerRoom = 16;
// Longer than a client takes between connecting and sending its request, or between the
// pieces of one message.
constexpr std::chrono::seconds kSettled{1};
// How long a peer whose half-sent connection was closed for room makes no room itself: it would
// come straight back and close the next one.
constexpr std::chrono::seconds kStalledPeerMemory{10};
constexpr std::size_t kStalledPeersRemembered = 4096;

std::string processKey(const std::string& peer, const std::string& process) {
    std::string key;
    key.reserve(peer.size() + 1 + process.size());
    key.append(peer).push_back('\0');
    key.append(process);
    return key;
}

std::size_t countOf(const std::unordered_map<std::string, std::size_t>& counts, const std::string& key) {
    auto found = counts.find(key);
    return found == counts.end() ? 0 : found->second;
}

void uncount(std::unordered_map<std::string, std::size_t>& counts, const std::string& key) {
    auto found = counts.find(key);
    if (found != counts.end() && --found->second == 0) counts.erase(found);
}

}  // namespace

// Everything under `lock`; places by admission order, oldest first.
struct ConnectionCaps::Table {
    struct Held {
        std::string peer;
        std::string process;
        Watch watch;
        bool reserved = true;  // admitted, its connection not yet made
        std::uint64_t checked = 0;  // the sweep that last asked whether it ended
        std::uint64_t unreadChecked = 0;  // the sweep that last asked how much it left unread
    };
    using Place = std::map<std::uint64_t, Held>::iterator;

    explicit Table(const Limits& limits) : limits(limits) {}

    Verdict verdictLocked(const std::string& peer, const std::string& process) const;
    // Forgets the ended connections among those a refusal of `verdict` is about.
    void pruneLocked(Verdict verdict, const std::string& peer, const std::string& process);
    void eraseLocked(Place place);
    void forget(std::uint64_t place);
    // Takes a connection out of the table to make room for one of `peer`; returns its close,
    // or nothing.
    std::function<void()> makeRoomLocked(const std::string& peer);
    std::function<void()> evictLocked(Place victim);
    std::function<void()> evictStalledLocked(Place victim, Clock::time_point now);
    // The newest connection of the peer holding the most that can go, while it holds at least
    // two more than `mine`.
    std::optional<Place> largestShareLocked(std::size_t mine);
    bool stalledLately(const std::string& peer, Clock::time_point now);
    void forgetOldestStalledLocked();

    const Limits limits;
    std::mutex lock;
    std::map<std::uint64_t, Held> held;
    std::uint64_t nextPlace = 1;
    std::unordered_map<std::string, std::size_t> ofPeer;
    std::unordered_map<std::string, std::size_t> ofProcess;  // keyed by peer and process
    std::uint64_t sweeps = 0;
    std::uint64_t unreadSweeps = 0;
    // Peers whose half-sent connection was closed for room, oldest first.
    std::deque<std::pair<Clock::time_point, std::string>> stalledPeers;
    std::unordered_map<std::string, Clock::time_point> stalledAt;
};

ConnectionCaps::ConnectionCaps(Limits limits) : limits_(limits), table_(std::make_shared<Table>(limits)) {}

std::size_t ConnectionCaps::size() const {
    std::lock_guard<std::mutex> g(table_->lock);
    return table_->held.size();
}

ConnectionCaps::Slot& ConnectionCaps::Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        release();
        table_ = std::move(other.table_);
        place_ = other.place_;
        verdict_ = other.verdict_;
    }
    return *this;
}

std::function<void()> ConnectionCaps::Slot::hold(Watch watch) {
    if (!table_) return [] {};
    auto table = std::move(table_);
    {
        std::lock_guard<std::mutex> g(table->lock);
        auto place = table->held.find(place_);
        if (place != table->held.end()) {
            place->second.watch = std::move(watch);
            place->second.reserved = false;
        }
    }
    return [weak = std::weak_ptr<Table>(table), place = place_] {
        if (auto table = weak.lock()) table->forget(place);
    };
}

void ConnectionCaps::Slot::release() {
    if (!table_) return;
    table_->forget(place_);
    table_.reset();
}

void ConnectionCaps::Table::forget(std::uint64_t place) {
    std::lock_guard<std::mutex> g(lock);
    auto found = held.find(place);
    if (found != held.end()) eraseLocked(found);
}

ConnectionCaps::Verdict ConnectionCaps::Table::verdictLocked(const std::string& peer, const std::string& process) const {
    if (countOf(ofProcess, processKey(peer, process)) >= limits.perProcess) return Verdict::processFull;
    if (countOf(ofPeer, peer) >= limits.perPeer) return Verdict::peerFull;
    if (held.size() >= limits.total) return Verdict::full;
    return Verdict::fits;
}

void ConnectionCaps::Table::eraseLocked(Place place) {
    uncount(ofPeer, place->second.peer);
    uncount(ofProcess, processKey(place->second.peer, place->second.process));
    held.erase(place);
}

void ConnectionCaps::Table::pruneLocked(Verdict verdict, const std::string& peer, const std::string& process) {
    auto concerned = [&](const Held& h) {
        if (verdict == Verdict::processFull) return h.peer == peer && h.process == process;
        if (verdict == Verdict::peerFull) return h.peer == peer;
        return true;
    };
    std::vector<Place> unsure;
    for (auto it = held.begin(); it != held.end();) {
        const Place place = it++;
        const Held& h = place->second;
        if (h.reserved || !concerned(h)) continue;
        if (h.watch.alive && !h.watch.alive()) eraseLocked(place);
        else if (h.watch.ended) unsure.push_back(place);
    }
    const std::size_t asked = std::min(unsure.size(), kEndChecksPerRefusal);
    std::partial_sort(unsure.begin(), unsure.begin() + static_cast<std::ptrdiff_t>(asked), unsure.end(),
                      [](Place a, Place b) { return a->second.checked < b->second.checked; });
    ++sweeps;
    for (std::size_t i = 0; i < asked; ++i) {
        unsure[i]->second.checked = sweeps;
        if (unsure[i]->second.watch.ended()) eraseLocked(unsure[i]);
    }
}

std::function<void()> ConnectionCaps::Table::evictLocked(Place victim) {
    auto close = std::move(victim->second.watch.close);
    eraseLocked(victim);
    if (!close) close = [] {};
    return close;
}

void ConnectionCaps::Table::forgetOldestStalledLocked() {
    auto found = stalledAt.find(stalledPeers.front().second);
    if (found != stalledAt.end() && found->second == stalledPeers.front().first) stalledAt.erase(found);
    stalledPeers.pop_front();
}

bool ConnectionCaps::Table::stalledLately(const std::string& peer, Clock::time_point now) {
    while (!stalledPeers.empty() && now - stalledPeers.front().first >= kStalledPeerMemory) forgetOldestStalledLocked();
    return stalledAt.count(peer) > 0;
}

std::function<void()> ConnectionCaps::Table::evictStalledLocked(Place victim, Clock::time_point now) {
    // Bounded whatever the rate of closings: the oldest is forgotten first.
    if (stalledPeers.size() >= kStalledPeersRemembered) forgetOldestStalledLocked();
    stalledPeers.emplace_back(now, victim->second.peer);
    stalledAt[victim->second.peer] = now;
    return evictLocked(victim);
}

std::optional<ConnectionCaps::Table::Place> ConnectionCaps::Table::largestShareLocked(std::size_t mine) {
    // Of such peers' connections, the newest.
    std::optional<Place> chosen;
    std::size_t most = mine + 1;
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        const Held& h = it->second;
        if (h.reserved || (h.watch.essential && h.watch.essential())) continue;
        const std::size_t count = countOf(ofPeer, h.peer);
        if (count > most) {
            most = count;
            chosen = std::prev(it.base());
        }
    }
    return chosen;
}

std::function<void()> ConnectionCaps::Table::makeRoomLocked(const std::string& peer) {
    const auto now = Clock::now();
    if (stalledLately(peer, now)) return nullptr;
    // Everything else asks only of connections that may go, and a half-sent message is looked
    // for in each: one that has waited for its rest for a while goes before anything else.
    std::vector<Place> candidates;
    std::optional<std::pair<Clock::time_point, Place>> halfSent;
    for (auto it = held.begin(); it != held.end(); ++it) {
        const Held& h = it->second;
        if (h.reserved || (h.watch.essential && h.watch.essential())) continue;
        candidates.push_back(it);
        auto since = h.watch.partialSince ? h.watch.partialSince() : std::nullopt;
        if (since && (!halfSent || *since < halfSent->first)) halfSent.emplace(*since, it);
    }
    if (halfSent && now - halfSent->first >= kSettled) return evictStalledLocked(halfSent->second, now);
    // A peer that does not read what it asked for costs us and waits for nothing. Asking costs a
    // system call: a few connections each time, those asked least recently first and, of those,
    // the oldest, which have had the longest to leave answers unread.
    std::vector<Place> readers;
    for (Place it : candidates)
        if (it->second.watch.leftUnread) readers.push_back(it);
    const std::size_t asked = std::min(readers.size(), kUnreadChecksPerRoom);
    std::partial_sort(readers.begin(), readers.begin() + static_cast<std::ptrdiff_t>(asked), readers.end(),
                      [](Place a, Place b) {
                          return std::pair(a->second.unreadChecked, a->first) < std::pair(b->second.unreadChecked, b->first);
                      });
    ++unreadSweeps;
    std::optional<Place> slowest;
    std::size_t mostUnread = 0;
    for (std::size_t i = 0; i < asked; ++i) {
        readers[i]->second.unreadChecked = unreadSweeps;
        const std::size_t unread = readers[i]->second.watch.leftUnread();
        // Of equal figures, the connection made first.
        if (unread > mostUnread || (unread == mostUnread && slowest && readers[i]->first < (*slowest)->first)) {
            mostUnread = unread;
            slowest = readers[i];
        }
    }
    if (slowest && mostUnread > 0) return evictLocked(*slowest);
    // An idle connection of a peer that holds at least two fewer than the newcomer goes only once
    // settled: one just made may not have sent its request yet.
    const std::size_t mine = countOf(ofPeer, peer);
    std::vector<std::pair<Clock::time_point, Place>> idle;
    for (Place it : candidates) {
        const Held& h = it->second;
        if (!h.watch.idleSince) continue;
        auto since = h.watch.idleSince();
        if (since && (countOf(ofPeer, h.peer) + 1 >= mine || now - *since >= kSettled)) idle.emplace_back(*since, it);
    }
    // Of equal times, the connection made first: never anything about who the peer is.
    for (int attempt = 0; attempt < kRoomAttempts && !idle.empty(); ++attempt) {
        auto chosen = std::min_element(idle.begin(), idle.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        const Place victim = chosen->second;
        idle.erase(chosen);
        if (victim->second.watch.hasUnread && victim->second.watch.hasUnread()) continue;
        return evictLocked(victim);
    }
    // Peers that began a message within the last moment: all at once only when a flood of them
    // was just let in, and a client that means it never leaves one half-sent.
    if (halfSent) return evictStalledLocked(halfSent->second, now);
    // Everything left is at work.
    if (auto victim = largestShareLocked(mine)) return evictLocked(*victim);
    return nullptr;
}

ConnectionCaps::Slot ConnectionCaps::admit(const std::string& peer, const std::string& process) {
    Slot slot;
    std::function<void()> close;
    Table& t = *table_;
    {
        std::lock_guard<std::mutex> g(t.lock);
        Verdict verdict = t.verdictLocked(peer, process);
        // Ended connections not noticed yet are looked for only where they would change the answer.
        for (int round = 0; round < 3 && verdict != Verdict::fits; ++round) {
            t.pruneLocked(verdict, peer, process);
            const Verdict now = t.verdictLocked(peer, process);
            if (now == verdict) break;
            verdict = now;
        }
        if (verdict == Verdict::full && limits_.makeRoom) {
            close = t.makeRoomLocked(peer);
            if (close) verdict = Verdict::fits;
        }
        slot.verdict_ = verdict;
        if (verdict == Verdict::fits) {
            const std::uint64_t place = t.nextPlace++;
            // Counted as asked just now: one just made has had no time to leave answers unread,
            // and asked first (as the least recently asked) it would hide those that have.
            t.held.emplace_hint(t.held.end(), place, Table::Held{peer, process, {}, true, 0, t.unreadSweeps});
            ++t.ofPeer[peer];
            ++t.ofProcess[processKey(peer, process)];
            slot.table_ = table_;
            slot.place_ = place;
        }
    }
    // Outside the lock: closing may call back into whoever watches the connection.
    if (close) close();
    return slot;
}

bool AcceptBackoff::isResourceExhaustion(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS;
}

std::chrono::milliseconds AcceptBackoff::failed(const Logger& log, const std::string& listener, int error) {
    std::lock_guard<std::mutex> g(lock_);
    if (failures_++ == 0) {
        log.error("%{public}s: cannot accept connections: %{public}s; retrying with back-off", listener,
                  std::strerror(error));
    }
    delay_ = std::clamp(delay_ * 2, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
    return delay_;
}

void AcceptBackoff::succeeded(const Logger& log, const std::string& listener) {
    std::lock_guard<std::mutex> g(lock_);
    if (failures_ == 0) return;
    log.log("%{public}s: accepting connections again after %zu failed attempts", listener, failures_);
    failures_ = 0;
    delay_ = std::chrono::milliseconds(0);
}

void AcceptBackoff::restart() {
    std::lock_guard<std::mutex> g(lock_);
    delay_ = std::chrono::milliseconds(0);
}


void raiseOpenFileLimit(const Logger& log) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t before = limit.rlim_cur;
    if (limit.rlim_cur != limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            log.error("Cannot raise the open-file limit from %llu to %llu: %{public}s",
                      static_cast<unsigned long long>(before), static_cast<unsigned long long>(limit.rlim_max),
                      std::strerror(errno));
            return;
        }
    }
    log.log("Open-file limit %llu (was %llu)", static_cast<unsigned long long>(limit.rlim_cur),
            static_cast<unsigned long long>(before));
}

std::size_t rootDescriptorReserve(std::size_t limit) { return std::clamp<std::size_t>(limit / 8, 32, 1024); }

bool isInRootReserve(int fd) {
    rlimit limit{};
    if (fd < 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
    const std::size_t soft = limit.rlim_cur;
    const std::size_t reserve = rootDescriptorReserve(soft);
    return static_cast<std::size_t>(fd) + reserve >= soft;
}

bool rootReserveReached() {
    const int probe = ::eventfd(0, EFD_CLOEXEC);
    if (probe < 0) return errno == EMFILE || errno == ENFILE;
    const bool reached = isInRootReserve(probe);
    ::close(probe);
    return reached;
}

}  // namespace tandrel
