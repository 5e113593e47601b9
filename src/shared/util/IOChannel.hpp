#pragma once

#include <asio/posix/stream_descriptor.hpp>

#include <functional>
#include <memory>
#include <optional>

#include "platform/Bytes.hpp"
#include "platform/Result.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/Handle.hpp"

namespace tandrel {

// A stream over a file descriptor with whole-buffer writes and exact-length reads, each
// completing once on the caller's queue.
class IOChannel : public std::enable_shared_from_this<IOChannel> {
public:
    static std::shared_ptr<IOChannel> create(UniqueFd fd);
    ~IOChannel();

    // Writes all of content; completion gets no error, or the POSIX error of the failure.
    void write(Bytes content, QueuePtr completingOn, std::function<void(std::optional<Error>)> completion);
    // Reads exactly minLength bytes (fewer only when the stream ends first). maxLength is
    // accepted for the callers' symmetry and has no effect.
    void read(std::int64_t minLength, std::int64_t maxLength, QueuePtr completingOn,
              std::function<void(Result<Bytes>)> completion);

    // The error number of closing the descriptor, 0 for none; closing again does nothing and
    // gives 0.
    int close();
    int nativeHandle();

    // The error a channel error number becomes (EIO for numbers that are no errno), logged.
    static Error readFailure(int channelErrorNumber);
    static Error writeFailure(int channelErrorNumber);

private:
    explicit IOChannel(UniqueFd fd);
    asio::posix::stream_descriptor stream_;
};

}  // namespace tandrel
