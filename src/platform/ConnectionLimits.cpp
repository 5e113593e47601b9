#include "platform/ConnectionLimits.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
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

ConnectionCaps::Slot& ConnectionCaps::Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        release();
        caps_ = std::exchange(other.caps_, nullptr);
        place_ = other.place_;
        verdict_ = other.verdict_;
    }
    return *this;
}

void ConnectionCaps::Slot::hold(Watch watch) {
    if (!caps_) return;
    std::lock_guard<std::mutex> g(caps_->lock_);
    place_->watch = std::move(watch);
    place_->reserved = false;
    caps_ = nullptr;
}

void ConnectionCaps::Slot::release() {
    if (!caps_) return;
    std::lock_guard<std::mutex> g(caps_->lock_);
    caps_->eraseLocked(place_);
    caps_ = nullptr;
}

ConnectionCaps::Verdict ConnectionCaps::verdictLocked(const std::string& peer, const std::string& process) const {
    if (countOf(ofProcess_, processKey(peer, process)) >= limits_.perProcess) return Verdict::processFull;
    if (countOf(ofPeer_, peer) >= limits_.perPeer) return Verdict::peerFull;
    if (held_.size() >= limits_.total) return Verdict::full;
    return Verdict::fits;
}

void ConnectionCaps::eraseLocked(Place place) {
    uncount(ofPeer_, place->peer);
    uncount(ofProcess_, processKey(place->peer, place->process));
    held_.erase(place);
}

void ConnectionCaps::pruneLocked(Verdict verdict, const std::string& peer, const std::string& process) {
    auto concerned = [&](const Held& h) {
        if (verdict == Verdict::processFull) return h.peer == peer && h.process == process;
        if (verdict == Verdict::peerFull) return h.peer == peer;
        return true;
    };
    std::vector<Place> unsure;
    for (auto it = held_.begin(); it != held_.end();) {
        const Place place = it++;
        if (place->reserved || !concerned(*place)) continue;
        if (place->watch.alive && !place->watch.alive()) eraseLocked(place);
        else if (place->watch.ended) unsure.push_back(place);
    }
    const std::size_t asked = std::min(unsure.size(), kEndChecksPerRefusal);
    std::partial_sort(unsure.begin(), unsure.begin() + static_cast<std::ptrdiff_t>(asked), unsure.end(),
                      [](Place a, Place b) { return a->checked < b->checked; });
    ++sweeps_;
    for (std::size_t i = 0; i < asked; ++i) {
        unsure[i]->checked = sweeps_;
        if (unsure[i]->watch.ended()) eraseLocked(unsure[i]);
    }
}

std::function<void()> ConnectionCaps::makeRoomLocked() {
    std::vector<std::pair<Clock::time_point, Place>> idle;
    for (auto it = held_.begin(); it != held_.end(); ++it) {
        if (it->reserved || !it->watch.idleSince) continue;
        if (auto since = it->watch.idleSince()) idle.emplace_back(*since, it);
    }
    for (int attempt = 0; attempt < kRoomAttempts && !idle.empty(); ++attempt) {
        // Of equal times, the connection made first: never anything about who the peer is.
        auto longest = std::min_element(idle.begin(), idle.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        const Place victim = longest->second;
        idle.erase(longest);
        if (victim->watch.hasUnread && victim->watch.hasUnread()) continue;
        auto close = std::move(victim->watch.close);
        eraseLocked(victim);
        if (!close) close = [] {};
        return close;
    }
    return nullptr;
}

ConnectionCaps::Slot ConnectionCaps::admit(const std::string& peer, const std::string& process) {
    Slot slot;
    std::function<void()> close;
    {
        std::lock_guard<std::mutex> g(lock_);
        Verdict verdict = verdictLocked(peer, process);
        // Ended connections are forgotten only where they would change the answer.
        for (int round = 0; round < 3 && verdict != Verdict::fits; ++round) {
            pruneLocked(verdict, peer, process);
            const Verdict now = verdictLocked(peer, process);
            if (now == verdict) break;
            verdict = now;
        }
        if (verdict == Verdict::full && limits_.makeRoomFromIdle) {
            close = makeRoomLocked();
            if (close) verdict = Verdict::fits;
        }
        slot.verdict_ = verdict;
        if (verdict == Verdict::fits) {
            held_.push_back(Held{peer, process, {}});
            ++ofPeer_[peer];
            ++ofProcess_[processKey(peer, process)];
            slot.caps_ = this;
            slot.place_ = std::prev(held_.end());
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

}  // namespace tandrel
