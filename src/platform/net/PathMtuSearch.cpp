/*
 * Narrows the gap between confirmed_, the largest size acknowledged, and failedAt_, the least size
 * taken to fail. poll() drives this: it expires the probe in flight, decides whether a finished
 * search must confirm or look higher, and names the size to send. probeSent() then starts a
 * deadline, which ends through acknowledged() or through a poll() after it has passed. While a
 * deadline is set poll() names nothing, so one probe is in flight at a time.
 */
#include "platform/net/PathMtuSearch.hpp"

#include <algorithm>

namespace tandrel {

PathMtuSearch::PathMtuSearch(std::size_t base, std::size_t ceiling, Timing timing)
    : base_(base), ceiling_(std::max(base, ceiling)), timing_(timing), confirmed_(base), failedAt_(ceiling_ + 1) {}

std::size_t PathMtuSearch::poll(Clock::time_point now) {
    if (deadline_ && now >= *deadline_) lost();
    if (deadline_) return 0;
    if (phase_ == Phase::complete) {
        if (now >= nextRaise_) {
            phase_ = Phase::searching;
            failedAt_ = ceiling_ + 1;
            triedTop_ = false;
            target_ = 0;
        } else if (now < nextConfirm_) {
            return 0;
        } else if (!sentAboveBase_ || confirmed_ <= base_) {
            // Nothing relied on the size since the last look: nothing to confirm.
            nextConfirm_ = now + timing_.confirmInterval;
            return 0;
        } else {
            sentAboveBase_ = false;
            phase_ = Phase::confirming;
            target_ = confirmed_;
            attempts_ = 0;
            return target_;
        }
    }
    if (phase_ == Phase::searching && target_ == 0) chooseTarget(now);
    return phase_ == Phase::complete ? 0 : target_;
}

PathMtuSearch::Clock::time_point PathMtuSearch::nextPoll() const {
    if (deadline_) return *deadline_;
    if (phase_ == Phase::complete) return std::min(nextConfirm_, nextRaise_);
    return Clock::time_point{};
}

void PathMtuSearch::probeSent(std::size_t size, Clock::time_point now) {
    if (phase_ == Phase::complete || target_ == 0) return;
    sent_ = size;
    ++attempts_;
    deadline_ = now + timing_.probeTimeout;
}

void PathMtuSearch::acknowledged(std::size_t size, Clock::time_point now) {
    size = std::min(size, ceiling_);
    if (phase_ == Phase::searching && size > confirmed_) {
        confirmed_ = size;
        failedAt_ = std::max(failedAt_, size + 1);
    }
    // An acknowledgement smaller than the probe says nothing about the probe's size, so the probe
    // stays in flight.
    if (!deadline_ || size < sent_) return;
    deadline_.reset();
    attempts_ = 0;
    target_ = 0;
    if (phase_ == Phase::confirming) {
        phase_ = Phase::complete;
        nextConfirm_ = now + timing_.confirmInterval;
    }
}

void PathMtuSearch::suspectBlackHole(Clock::time_point now) {
    if (phase_ != Phase::complete || confirmed_ <= base_) return;
    // Without this flag poll() would postpone the confirmation instead of probing.
    sentAboveBase_ = true;
    nextConfirm_ = std::min(nextConfirm_, now);
}

void PathMtuSearch::chooseTarget(Clock::time_point now) {
    const std::size_t high = std::min(failedAt_ - 1, ceiling_);
    attempts_ = 0;
    // With 1200 confirmed and a ceiling of 1452, the first target is 1452; once that fails, high
    // is 1451 and the next target is 1200 + 252 / 2 = 1326.
    if (high <= confirmed_ || (triedTop_ && high <= confirmed_ + granularity)) return complete(now);
    // The whole link first, as most paths are; then the middle of what is left.
    target_ = triedTop_ ? confirmed_ + (high - confirmed_ + 1) / 2 : high;
    triedTop_ = true;
}

void PathMtuSearch::complete(Clock::time_point now) {
    phase_ = Phase::complete;
    target_ = 0;
    sentAboveBase_ = false;
    nextConfirm_ = now + timing_.confirmInterval;
    nextRaise_ = now + timing_.raiseInterval;
}

void PathMtuSearch::lost() {
    deadline_.reset();
    // target_ is kept here, so the next poll() names the same size until maxProbes are lost.
    if (attempts_ < maxProbes) return;
    attempts_ = 0;
    target_ = 0;
    if (phase_ == Phase::confirming) {
        // A black hole: the size that passed passes no more. From the base up again, below it.
        ++blackHoles_;
        failedAt_ = sent_;
        confirmed_ = base_;
        phase_ = Phase::searching;
        // Skips the probe at the top, so the search halves at once between the base and the size
        // that just failed.
        triedTop_ = true;
        return;
    }
    failedAt_ = std::min(failedAt_, sent_);
}

}  // namespace tandrel
