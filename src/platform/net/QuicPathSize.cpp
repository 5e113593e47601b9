#include "platform/net/QuicPathSize.hpp"

#include <algorithm>

namespace tandrel {

void QuicPathSize::start(std::size_t hardMax, Clock::time_point now) {
    if (started_) return;
    started_ = true;
    startedAt_ = now;
    hardMax_ = std::max(hardMax, base);
    index_ = std::size_t(-1);
    next();
}

void QuicPathSize::next() {
    ++index_;
    probes_ = 0;
    while (index_ < searchedSizes.size()) {
        const std::size_t s = searchedSizes[index_];
        if (s > confirmed_ && s <= hardMax_ && s < smallestFailed_) break;
        ++index_;
    }
    ended_ = index_ >= searchedSizes.size();
}

void QuicPathSize::noteConfirmed(std::size_t confirmed) {
    if (confirmed <= confirmed_) return;
    confirmed_ = confirmed;
    known_.push_back(Known{confirmed});
}

void QuicPathSize::written(std::size_t size, std::size_t confirmed, Clock::time_point now) {
    noteConfirmed(confirmed);
    if (!started_ || ended_ || size <= confirmed) return;
    if (size != searchedSizes[index_]) {
        // ngtcp2 has moved on before we saw the size pass or fail: follow it.
        const auto* at = std::find(searchedSizes.begin(), searchedSizes.end(), size);
        if (at == searchedSizes.end()) return;
        if (searchedSizes[index_] > confirmed_) smallestFailed_ = std::min(smallestFailed_, searchedSizes[index_]);
        index_ = std::size_t(at - searchedSizes.begin());
        probes_ = 0;
    }
    ++probes_;
    lastProbe_ = now;
}

void QuicPathSize::update(std::size_t confirmed, Clock::time_point now, Clock::duration pto) {
    noteConfirmed(confirmed);
    if (!started_) return;
    while (!ended_) {
        const std::size_t s = searchedSizes[index_];
        // ngtcp2 gives a size up three probe timeouts after its last probe; one more is allowed
        // for its reckoning of the timeout and ours to differ.
        const bool failed = probes_ >= probesPerSize && now >= lastProbe_ + 4 * pto;
        if (s > confirmed_ && !failed) break;
        if (s > confirmed_) smallestFailed_ = std::min(smallestFailed_, s);
        next();
    }
    if (!ended_ && now - startedAt_ >= searchBoundTimeouts * pto) ended_ = true;
}

std::size_t QuicPathSize::attainable() const {
    std::size_t most = base;
    for (std::size_t s : searchedSizes)
        if (s <= hardMax_) most = std::max(most, s);
    return limit_ ? std::min(most, *limit_) : most;
}

std::optional<QuicPathSize::Clock::time_point> QuicPathSize::nextDecision(Clock::duration pto) const {
    if (!started_ || ended_) return std::nullopt;
    auto at = startedAt_ + searchBoundTimeouts * pto;
    if (probes_ >= probesPerSize) at = std::min(at, lastProbe_ + 4 * pto);
    return at;
}

std::size_t QuicPathSize::knownBelow(std::size_t size) const {
    std::size_t below = base;
    for (const auto& k : known_)
        if (k.size < size) below = std::max(below, k.size);
    return below;
}

std::size_t QuicPathSize::knownAt(std::size_t size) const {
    for (std::size_t i = 0; i < known_.size(); ++i)
        if (known_[i].size >= size) return i;
    return known_.size() - 1;
}

bool QuicPathSize::doubting() const { return current() > base && known_[knownAt(current())].lost > 0; }

// Only a packet as large as one lost shows the loss was not for its size: smaller ones pass a
// path that narrowed below the larger ones. A packet filled to a size may come out up to three
// bytes short of it, by the packet number bytes ngtcp2 needed.
void QuicPathSize::datagramAcknowledged(std::size_t packetSize) {
    for (auto& k : known_)
        if (k.lost && packetSize >= k.smallestLost) k.lost = 0;
    if (packetSize + 3 >= current()) unverified_ = false;
}

bool QuicPathSize::datagramLost(std::size_t packetSize, Clock::time_point now, Clock::duration pto) {
    const std::size_t top = current();
    // Packets larger than what is sent now (left before a black hole was found) tell nothing of it.
    if (top <= base || packetSize <= base || packetSize > top) return false;
    Known& k = known_[knownAt(packetSize)];
    if (k.lost++ == 0) {
        k.firstLoss = now;
        k.smallestLost = packetSize;
    }
    k.smallestLost = std::min(k.smallestLost, packetSize);
    k.lastLoss = now;
    // Losses of what fits below tell nothing of the current size, only of the one they fit.
    if (k.size != top) return false;
    // A size fallen back to after a black hole is one the path carried before it narrowed, not
    // since: less tells that it narrowed below it too.
    const int losses = unverified_ ? blackHoleLosses / 2 : blackHoleLosses;
    const int timeouts = unverified_ ? blackHoleTimeouts / 2 : blackHoleTimeouts;
    if (k.lost < losses || now - k.firstLoss < timeouts * pto) return false;
    // A lower size lost too while this one was in doubt, none of it acknowledged since, went the
    // same way: the time these losses took stands for it.
    std::size_t to = knownBelow(top);
    for (; to > base; to = knownBelow(to)) {
        const Known& below = known_[knownAt(to)];
        if (below.lost < blackHoleLosses / 2 || below.lastLoss < k.firstLoss) break;
    }
    limit_ = to;
    k.lost = 0;
    unverified_ = true;
    // ngtcp2 writes no probe larger than its buffer: what it still meant to try is given up.
    ended_ = true;
    return true;
}

}  // namespace tandrel
