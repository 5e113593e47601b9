#include "platform/ConnectionLimits.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/log/Logger.hpp"

namespace tandrel {

void ConnectionCaps::pruneLocked() {
    std::erase_if(held_, [](const Held& h) { return !h.alive(); });
}

bool ConnectionCaps::fits(const std::string& peer, const std::string& process) {
    std::lock_guard<std::mutex> g(lock_);
    pruneLocked();
    if (held_.size() >= limits_.total) return false;
    std::size_t ofPeer = 0, ofProcess = 0;
    for (const Held& h : held_) {
        if (h.peer != peer) continue;
        ++ofPeer;
        if (h.process == process) ++ofProcess;
    }
    return ofPeer < limits_.perPeer && ofProcess < limits_.perProcess;
}

void ConnectionCaps::add(std::string peer, std::function<bool()> alive, std::string process) {
    std::lock_guard<std::mutex> g(lock_);
    held_.push_back({std::move(peer), std::move(process), std::move(alive)});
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
