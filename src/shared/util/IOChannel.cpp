/*
 * Reads and writes a file descriptor asynchronously on the shared io context and delivers each
 * result on a queue the caller names. The channel takes over the descriptor and closes it at the
 * latest on destruction. Each pending operation holds a reference to the channel and to its
 * buffer, so both outlive the transfer even if the caller lets go. Failures are reduced to an
 * errno value, logged, and handed to the completion as a POSIX error.
 */
#include "shared/util/IOChannel.hpp"

#include <asio/read.hpp>
#include <asio/write.hpp>

#include <cerrno>
#include <fcntl.h>

#include "platform/log/Logger.hpp"

namespace tandrel {

namespace {

const Logger& ioLog() {
    static const Logger l(kLogSubsystem, "dispatchio");
    return l;
}

int channelErrorNumber(const std::error_code& ec) {
    if (ec.category() == asio::error::get_system_category() || ec.category() == std::system_category() ||
        ec.category() == std::generic_category())
        return ec.value();
    // End of file belongs to asio's own error category and has no errno value, so EPIPE stands in
    // for it; other foreign categories become EIO.
    if (ec == asio::error::eof) return EPIPE;
    return EIO;
}

}  // namespace

std::shared_ptr<IOChannel> IOChannel::create(UniqueFd fd) {
    return std::shared_ptr<IOChannel>(new IOChannel(std::move(fd)));
}

IOChannel::IOChannel(UniqueFd fd) : stream_(SerialQueue::ioContext()) {
    int raw = fd.release();
    int flags = ::fcntl(raw, F_GETFL);
    // The existing flags are kept and only O_NONBLOCK is added; if they cannot be read, the
    // descriptor is left as it is.
    if (flags >= 0) ::fcntl(raw, F_SETFL, flags | O_NONBLOCK);
    stream_.assign(raw);
}

IOChannel::~IOChannel() { (void)close(); }

int IOChannel::close() {
    // Makes a repeated close harmless, including the destructor's close after an explicit one.
    if (!stream_.is_open()) return 0;
    std::error_code ec;
    stream_.close(ec);
    return ec ? channelErrorNumber(ec) : 0;
}

int IOChannel::nativeHandle() { return stream_.native_handle(); }

Error IOChannel::readFailure(int number) {
    Error e = posixError(number);
    ioLog().error("Read error: %d, %{public}s", number, e.description());
    return e;
}

Error IOChannel::writeFailure(int number) {
    Error e = posixError(number);
    ioLog().error("Write error: %d, %{public}s", number, e.description());
    return e;
}

void IOChannel::write(Bytes content, QueuePtr queue, std::function<void(std::optional<Error>)> completion) {
    // asio::buffer does not own the bytes, so the handler's shared pointer keeps them alive until
    // the whole write is done.
    auto buffer = std::make_shared<Bytes>(std::move(content));
    asio::async_write(stream_, asio::buffer(*buffer),
        [self = shared_from_this(), buffer, queue, completion = std::move(completion)](const std::error_code& ec, std::size_t) mutable {
            std::optional<Error> failure;
            if (ec) failure = writeFailure(channelErrorNumber(ec));
            queue->async([completion = std::move(completion), failure = std::move(failure)] { completion(failure); });
        });
}

void IOChannel::read(std::int64_t minLength, std::int64_t, QueuePtr queue, std::function<void(Result<Bytes>)> completion) {
    auto want = static_cast<std::size_t>(minLength > 0 ? minLength : 0);
    auto buffer = std::make_shared<Bytes>(want);
    if (want == 0) {
        // Even an empty read answers through the queue, so the completion arrives the same way as
        // for a real one.
        queue->async([completion = std::move(completion)] { completion(Bytes{}); });
        return;
    }
    asio::async_read(stream_, asio::buffer(*buffer), asio::transfer_exactly(want),
        [self = shared_from_this(), buffer, queue, completion = std::move(completion)](const std::error_code& ec, std::size_t n) mutable {
            // End of file is not a failure here, since bytes may have arrived before it: with 10
            // wanted and 4 received, the completion gets those 4 as a success and must check the
            // length itself.
            if (ec && ec != asio::error::eof) {
                Error e = readFailure(channelErrorNumber(ec));
                queue->async([completion = std::move(completion), e] { completion(e); });
                return;
            }
            // Since want is above zero, no bytes without another error means the stream ended
            // before this read got anything.
            if (n == 0) {
                ioLog().error("Read done with no data, EOF");
                queue->async([completion = std::move(completion)] { completion(posixError(EPIPE)); });
                return;
            }
            buffer->resize(n);
            queue->async([completion = std::move(completion), buffer] { completion(std::move(*buffer)); });
        });
}

}  // namespace tandrel
