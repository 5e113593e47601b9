#include "platform/dispatch/EdgeReadiness.hpp"

#include <asio/detail/reactor_op.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>

#include <memory>

#include "platform/dispatch/SerialQueue.hpp"

namespace tandrel {

namespace {

using Reactor = asio::detail::reactor;
static_assert(std::is_same_v<Reactor, asio::detail::epoll_reactor>, "the pool's reactor is epoll");

// Reports readiness without touching the descriptor: the reactor calls perform() when an edge
// came in (or, speculatively, when one came while nobody waited), and either means "try".
class WaitOp : public asio::detail::reactor_op {
public:
    explicit WaitOp(EdgeReadiness::Handler handler)
        : reactor_op(std::error_code(), &WaitOp::perform, &WaitOp::complete), handler_(std::move(handler)) {}

private:
    static status perform(reactor_op*) { return done_and_exhausted; }
    static void complete(void* owner, asio::detail::operation* base, const std::error_code&, std::size_t) {
        std::unique_ptr<WaitOp> op(static_cast<WaitOp*>(base));
        if (!owner) return;  // the reactor is shutting down: only free it
        Handler handler = std::move(op->handler_);
        const std::error_code ec = op->ec_;
        op.reset();
        handler(ec);
    }
    using Handler = EdgeReadiness::Handler;
    Handler handler_;
};

}  // namespace

EdgeReadiness::EdgeReadiness(int fd)
    : fd_(fd), reactor_(asio::use_service<Reactor>(SerialQueue::ioContext())) {
    reactor_.init_task();
    registered_ = reactor_.register_descriptor(fd_, data_) == 0;
}

EdgeReadiness::~EdgeReadiness() {
    if (!data_) return;
    // Removed from the epoll set here: a duplicate of the descriptor elsewhere would keep it there.
    reactor_.deregister_descriptor(fd_, data_, false);
    reactor_.cleanup_descriptor_data(data_);
}

void EdgeReadiness::waitReadable(Handler handler) { wait(Reactor::read_op, std::move(handler)); }

void EdgeReadiness::waitWritable(Handler handler) { wait(Reactor::write_op, std::move(handler)); }

void EdgeReadiness::wait(int opType, Handler handler) {
    if (!registered_) {
        // Not a descriptor epoll can watch (registration failed): report it, never hang.
        post([handler = std::move(handler)](const std::error_code&) { handler(asio::error::bad_descriptor); });
        return;
    }
    reactor_.start_op(opType, fd_, data_, new WaitOp(std::move(handler)), false, true);
}

void EdgeReadiness::post(Handler handler) {
    asio::post(SerialQueue::ioContext(), [handler = std::move(handler)] { handler(std::error_code()); });
}

}  // namespace tandrel
