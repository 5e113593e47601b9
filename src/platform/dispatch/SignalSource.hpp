#pragma once

#include <functional>
#include <memory>

#include "platform/dispatch/SerialQueue.hpp"

namespace tandrel {

// Delivers a signal to a handler on a queue. The signal's default action is replaced while
// the source lives (Linux drops signals that are ignored, so it is never set to SIG_IGN).
class SignalSource {
public:
    static std::shared_ptr<SignalSource> create(int signalNumber, QueuePtr queue, std::function<void()> handler);
    virtual ~SignalSource() = default;
    virtual void cancel() = 0;
};

}  // namespace tandrel
