/*
 * Keeps each callback even after running it, so that every later complete() calls it again.
 */
#include "platform/firstrun/FirstRunSetupState.hpp"

namespace tandrel {

std::shared_ptr<FirstRunSetupState> FirstRunSetupState::current() {
    return std::make_shared<CompletedFirstRunSetupState>();
}

void SimulatedFirstRunSetupState::whenSetupCompleted(uid_t, std::function<void()> callback) {
    std::unique_lock<std::mutex> g(lock_);
    waiting_.push_back(callback);
    if (!completed_) return;
    // Released before the callback runs, because one that calls back into this object would
    // otherwise deadlock.
    g.unlock();
    callback();
}

void SimulatedFirstRunSetupState::complete() {
    std::vector<std::function<void()>> waiting;
    {
        std::lock_guard<std::mutex> g(lock_);
        completed_ = true;
        waiting = waiting_;
    }
    for (auto& w : waiting) w();
}

}  // namespace tandrel
