#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/log/Logger.hpp"

namespace tandrel {

// Keeps what outside input can make a service log to one line (or perEpisode) per episode and peer. An
// episode of a key (a uid, a remote address) starts with its first event and ends once the
// key has been quiet for `quiet`, or `period` after it started while the events go on; the
// line that starts the next one says how many were suppressed. A refused event costs one
// lookup under a lock: nothing is formatted.
class LogLimiter {
public:
    struct Options {
        std::chrono::steady_clock::duration quiet = std::chrono::seconds(10);
        std::chrono::steady_clock::duration period = std::chrono::minutes(1);
        // Beyond this many keys in an episode at once, the others share one.
        std::size_t maxKeys = 64;
        // Events of a key admitted in each episode before the rest are suppressed.
        std::size_t perEpisode = 1;
    };

    LogLimiter() : LogLimiter(Options{}) {}
    explicit LogLimiter(Options options) : options_(options) {}

    // How many events of `key` were suppressed since its last line, when this one may be
    // logged; nothing when it is to be suppressed.
    std::optional<std::size_t> admit(std::string_view key);

    template <class... A> void error(const Logger& log, std::string_view key, std::string_view fmt, const A&... a) {
        emit(log, LogLevel::error, key, fmt, a...);
    }
    template <class... A> void log(const Logger& log, std::string_view key, std::string_view fmt, const A&... a) {
        emit(log, LogLevel::defaultLevel, key, fmt, a...);
    }

private:
    template <class... A>
    void emit(const Logger& log, LogLevel level, std::string_view key, std::string_view fmt, const A&... a) {
        if (!Logger::isEnabled(level)) return;
        auto suppressed = admit(key);
        if (!suppressed) return;
        if (*suppressed == 0) return log.emit(level, fmt, {LogArg(a)...});
        log.emit(level, std::string(fmt) + " (%zu similar lines suppressed)", {LogArg(a)..., LogArg(*suppressed)});
    }

    struct Episode {
        std::chrono::steady_clock::time_point started;
        std::chrono::steady_clock::time_point last;
        std::size_t admitted = 1;
        std::size_t suppressed = 0;
    };

    // The episode newcomers share while every key is busy.
    static constexpr std::string_view kShared = "*";

    const Options options_;
    std::mutex lock_;
    std::unordered_map<std::string, Episode> episodes_;
};

inline std::optional<std::size_t> LogLimiter::admit(std::string_view key) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> g(lock_);
    auto over = [&](const Episode& e) { return now - e.last >= options_.quiet || now - e.started >= options_.period; };
    auto found = episodes_.find(std::string(key));
    bool shared = false;
    if (found == episodes_.end()) {
        if (episodes_.size() >= options_.maxKeys) {
            // A new peer's first line matters more than an old quiet peer's count: the quiet key
            // heard from longest ago makes room. Only while every key is busy do newcomers share
            // one, so a peer that varies its key can neither grow the table nor flood the log.
            auto oldest = episodes_.end();
            for (auto it = episodes_.begin(); it != episodes_.end(); ++it) {
                if (it->first != kShared && over(it->second) && (oldest == episodes_.end() || it->second.last < oldest->second.last))
                    oldest = it;
            }
            if (oldest != episodes_.end()) episodes_.erase(oldest);
        }
        shared = episodes_.size() >= options_.maxKeys;
        const std::string use = shared ? std::string(kShared) : std::string(key);
        found = episodes_.find(use);
        if (found == episodes_.end()) {
            episodes_.emplace(use, Episode{now, now, 1, 0});
            return 0;
        }
    }
    Episode& episode = found->second;
    if (over(episode)) {
        std::size_t suppressed = episode.suppressed;
        episode = Episode{now, now, 1, 0};
        // What the shared episode suppressed was other keys' lines: a line counts only its own.
        return shared ? 0 : suppressed;
    }
    episode.last = now;
    if (episode.admitted < options_.perEpisode) {
        ++episode.admitted;
        return 0;
    }
    ++episode.suppressed;
    return std::nullopt;
}

}  // namespace tandrel
