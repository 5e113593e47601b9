#include "platform/ConnectionLimits.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string_view>

#include "platform/log/Logger.hpp"

namespace tandrel {

void ConnectionCaps::pruneLocked(bool thoroughly) {
    std::erase_if(held_, [&](const Held& h) { return !h.watch.alive() || (thoroughly && h.watch.ended && h.watch.ended()); });
}

ConnectionCaps::Verdict ConnectionCaps::verdictLocked(const std::string& peer, const std::string& process) const {
    std::size_t ofPeer = 0, ofProcess = 0;
    for (const Held& h : held_) {
        if (h.peer != peer) continue;
        ++ofPeer;
        if (h.process == process) ++ofProcess;
    }
    if (ofProcess >= limits_.perProcess) return Verdict::processFull;
    if (ofPeer >= limits_.perPeer) return Verdict::peerFull;
    if (held_.size() >= limits_.total) return Verdict::full;
    return Verdict::fits;
}

std::function<void()> ConnectionCaps::makeRoomLocked() {
    std::map<std::string_view, std::size_t> counts;
    for (const Held& h : held_) ++counts[h.peer];
    std::string_view most;
    std::size_t highest = 0;
    for (const auto& [peer, n] : counts) {
        if (n > highest) {
            most = peer;
            highest = n;
        }
    }
    auto victim = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.peer == most; });
    if (victim == held_.end()) return nullptr;
    auto close = std::move(victim->watch.close);
    held_.erase(victim);
    if (!close) close = [] {};
    return close;
}

ConnectionCaps::Verdict ConnectionCaps::admit(const std::string& peer, const std::string& process) {
    std::function<void()> close;
    {
        std::lock_guard<std::mutex> g(lock_);
        pruneLocked(false);
        Verdict verdict = verdictLocked(peer, process);
        if (verdict == Verdict::fits) return verdict;
        // Ends that were seen but not yet read must not count against a new connection.
        pruneLocked(true);
        verdict = verdictLocked(peer, process);
        const bool holdsNothing =
            std::none_of(held_.begin(), held_.end(), [&](const Held& h) { return h.peer == peer; });
        if (verdict != Verdict::full || !limits_.makeRoomForNewPeers || !holdsNothing) return verdict;
        close = makeRoomLocked();
        if (!close) return verdict;
    }
    // Outside the lock: closing may call back into whoever watches the connection.
    close();
    return Verdict::fits;
}

void ConnectionCaps::add(std::string peer, Watch watch, std::string process) {
    std::lock_guard<std::mutex> g(lock_);
    held_.push_back({std::move(peer), std::move(process), std::move(watch)});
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
