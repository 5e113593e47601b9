/*
 * Turns a signal into work on a queue: a one-shot reactor wait queues the handler, then arms the
 * next wait, until cancel() or the release of the last owner ends the chain.
 */
#include "platform/dispatch/SignalSource.hpp"

#include <asio/signal_set.hpp>

#include <mutex>

namespace tandrel {

namespace {

class SignalSourceImpl : public SignalSource, public std::enable_shared_from_this<SignalSourceImpl> {
public:
    SignalSourceImpl(int sig, QueuePtr q, std::function<void()> h)
        : set_(SerialQueue::ioContext(), sig), queue_(std::move(q)), handler_(std::move(h)) {}

    void wait() {
        std::lock_guard<std::mutex> g(lock_);
        // A completion already under way when cancel() ran would otherwise arm a new wait that
        // nothing cancels.
        if (cancelled_) return;
        set_.async_wait([weak = weak_from_this()](const std::error_code& ec, int) {
            auto self = weak.lock();
            if (!self || ec) return;
            self->queue_->async([weak] {
                auto s = weak.lock();
                if (!s) return;
                {
                    std::lock_guard<std::mutex> g(s->lock_);
                    if (s->cancelled_) return;
                }
                // Called unlocked, so the handler may itself call cancel(), which takes the same
                // non-recursive mutex.
                s->handler_();
            });
            self->wait();
        });
    }

    void cancel() override {
        std::lock_guard<std::mutex> g(lock_);
        cancelled_ = true;
        std::error_code ec;
        // Aborts the pending wait but leaves the signal registered, so its default action stays
        // replaced until destruction.
        set_.cancel(ec);
    }

    ~SignalSourceImpl() override {
        std::error_code ec;
        set_.clear(ec);
    }

private:
    std::mutex lock_;
    asio::signal_set set_;
    QueuePtr queue_;
    std::function<void()> handler_;
    bool cancelled_ = false;
};

}  // namespace

std::shared_ptr<SignalSource> SignalSource::create(int sig, QueuePtr queue, std::function<void()> handler) {
    auto s = std::make_shared<SignalSourceImpl>(sig, std::move(queue), std::move(handler));
    // Cannot move into the constructor, where weak_from_this() is still empty.
    s->wait();
    return s;
}

}  // namespace tandrel
