#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/Result.hpp"
#include "platform/dispatch/SerialQueue.hpp"

namespace tandrel {

// Watches one direction of a descriptor and reports, on its queue, each time the descriptor is
// readable (or writable) while armed, with an estimate: the bytes waiting to be read, or the free
// space for writing. An estimate of 0 means the peer closed that direction. The source watches a
// duplicate of the descriptor, so the caller's descriptor stays the caller's to close.
//
// Created disarmed. arm, disarm and cancel are called on the source's queue. Cancelling ends the
// source; its cancel handler then runs once on the queue, never inside cancel(), armed or not.
class ReadinessSource : public std::enable_shared_from_this<ReadinessSource> {
public:
    enum class Direction { read, write };
    using EventHandler = std::function<void(std::uint64_t estimate)>;
    using CancelHandler = std::function<void()>;

    static Result<std::shared_ptr<ReadinessSource>> create(int fd, Direction direction, QueuePtr queue,
                                                           EventHandler onEvent, CancelHandler onCancel);
    virtual ~ReadinessSource() = default;

    virtual void arm() = 0;
    virtual void disarm() = 0;
    virtual bool isArmed() const = 0;
    virtual void cancel() = 0;
};

}  // namespace tandrel
