/*
 * Issues the counter's values one at a time under its mutex.
 */
#include "shared/util/Concurrency.hpp"

#include "platform/log/Logger.hpp"

namespace tandrel {

std::uint64_t AtomicCounter::next() {
    std::lock_guard<std::mutex> g(lock_);
    // Checked before the increment, because wrapping to 0 would hand out used values again.
    if (count_ == std::numeric_limits<std::uint64_t>::max()) {
        static const Logger log(kLogSubsystem, "counter");
        TANDREL_BUG(log, "identifier counter exhausted");
    }
    return count_++;
}

}  // namespace tandrel
