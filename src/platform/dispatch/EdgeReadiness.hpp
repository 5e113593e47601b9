#pragma once

#include <asio/detail/reactor.hpp>

#include <functional>
#include <system_error>

namespace tandrel {

// Readiness of one descriptor in the pool's reactor, registered once (edge-triggered) for as
// long as this object lives, so that waiting again costs no system call. Asio's own descriptor
// waits re-register the descriptor on every wait.
//
// A wait completes on a pool thread, once, when the descriptor may have become ready since the
// previous wait ended; the caller must then read (or write) until EAGAIN before it waits again.
// Callers serialise their waits per direction. Destroy this before closing the descriptor; a
// pending wait then completes with operation_aborted.
class EdgeReadiness {
public:
    using Handler = std::function<void(const std::error_code&)>;

    explicit EdgeReadiness(int fd);
    ~EdgeReadiness();
    EdgeReadiness(const EdgeReadiness&) = delete;
    EdgeReadiness& operator=(const EdgeReadiness&) = delete;

    int fd() const { return fd_; }
    void waitReadable(Handler handler);
    void waitWritable(Handler handler);
    // Completes the handler at once on a pool thread (for a reader that stopped before EAGAIN).
    static void post(Handler handler);

private:
    void wait(int opType, Handler handler);

    int fd_;
    asio::detail::reactor& reactor_;
    asio::detail::reactor::per_descriptor_data data_ = nullptr;
    bool registered_ = false;
};

}  // namespace tandrel
