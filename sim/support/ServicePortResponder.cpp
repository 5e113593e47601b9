/*
 * Accepts TCP connections on one local endpoint and answers the line messages that arrive on them:
 * a hello gets the name and udid, a ping gets a pong. open() binds the port and start() begins the
 * accept loop, which makes a Session for each accepted socket. A Session alternates between
 * reading and writing and stays alive through its pending handler. The responder keeps weak
 * pointers to the sessions, which is how cancel() reaches those still running.
 */
#include "ServicePortResponder.hpp"

#include <asio/write.hpp>

#include <array>

#include "platform/dispatch/SerialQueue.hpp"
#include "platform/remotediscovery/HalcydProtocol.hpp"

namespace tandrel::sim {

using halcyd::ServicePortMessage;

// One daemon connection. Its handlers run one at a time: one read or write is outstanding.
class ServicePortResponder::Session : public std::enable_shared_from_this<Session> {
public:
    Session(asio::ip::tcp::socket socket, std::string name, std::string udid)
        : socket_(std::move(socket)), name_(std::move(name)), udid_(std::move(udid)) {}

    void read() {
        // The handler's shared pointer is what keeps the session alive; once a handler returns
        // without starting another operation, nothing here holds it any longer.
        socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](std::error_code ec, std::size_t n) {
            if (ec) return self->close();
            self->reader_.append(std::string_view(self->buffer_.data(), n));
            std::string answers;
            // One read can bring several lines or only part of one. Two pings in one read give two
            // pongs in a single write; a read that completes no line leaves answers empty and just
            // reads on.
            while (auto line = self->reader_.next()) {
                auto m = ServicePortMessage::decode(*line);
                // A line that does not decode, or a pong, ends the session at once, and answers
                // gathered earlier from the same read are dropped with it.
                if (!m || m->kind == ServicePortMessage::Kind::pong) return self->close();
                ServicePortMessage answer;
                if (m->kind == ServicePortMessage::Kind::hello) {
                    answer.name = self->name_;
                    answer.udid = self->udid_;
                } else {
                    answer.kind = ServicePortMessage::Kind::pong;
                    answer.id = m->id;
                }
                answers += answer.encode();
            }
            if (self->reader_.overflowed()) return self->close();
            if (answers.empty()) return self->read();
            // The write needs its bytes until it completes, so the handler shares ownership of
            // them.
            auto data = std::make_shared<std::string>(std::move(answers));
            asio::async_write(self->socket_, asio::buffer(*data), [self, data](std::error_code ec, std::size_t) {
                if (ec) return self->close();
                self->read();
            });
        });
    }

    // From any thread: the outstanding read ends, and with it the session.
    void stop() {
        std::lock_guard<std::mutex> g(lock_);
        std::error_code ignored;
        // A shutdown, not a close: the pending operation fails, and its handler then closes the
        // socket through close().
        if (socket_.is_open()) socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    }
    bool open() {
        std::lock_guard<std::mutex> g(lock_);
        return socket_.is_open();
    }

private:
    void close() {
        std::lock_guard<std::mutex> g(lock_);
        std::error_code ignored;
        socket_.close(ignored);
    }

    std::mutex lock_;  // stop() comes from another thread than the session's handlers
    asio::ip::tcp::socket socket_;
    const std::string name_;
    const std::string udid_;
    std::array<char, 2048> buffer_{};
    halcyd::ServicePortLineReader reader_;
};

Result<std::shared_ptr<ServicePortResponder>> ServicePortResponder::open(const asio::ip::tcp::endpoint& local,
                                                                         std::string name, std::string udid) {
    asio::ip::tcp::acceptor acceptor(SerialQueue::ioContext());
    std::error_code ec;
    // Each step runs only if the one before succeeded, so ec still holds the first failure when it
    // is reported.
    acceptor.open(local.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(local, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error(kPosixErrorDomain, ec.value(), "service port on " + local.address().to_string() + ": " + ec.message());
    return std::shared_ptr<ServicePortResponder>(new ServicePortResponder(std::move(acceptor), std::move(name), std::move(udid)));
}

ServicePortResponder::ServicePortResponder(asio::ip::tcp::acceptor acceptor, std::string name, std::string udid)
    : acceptor_(std::move(acceptor)), name_(std::move(name)), udid_(std::move(udid)) {
    std::error_code ec;
    // Read back from the socket because a requested port of 0 lets the system choose one; port_
    // stays 0 if this fails.
    auto local = acceptor_.local_endpoint(ec);
    if (!ec) port_ = local.port();
}

ServicePortResponder::~ServicePortResponder() { cancel(); }

void ServicePortResponder::start() {
    std::lock_guard<std::mutex> g(lock_);
    accept();
}

void ServicePortResponder::cancel() {
    std::vector<std::weak_ptr<Session>> sessions;
    {
        std::lock_guard<std::mutex> g(lock_);
        std::error_code ignored;
        acceptor_.close(ignored);
        // The list is taken under the lock but the sessions are stopped after it is released, so
        // lock_ is not held while each session takes its own lock.
        sessions.swap(sessions_);
    }
    // A tunnel's address goes with it: its connections would wait for words that never come.
    for (auto& weak : sessions)
        if (auto session = weak.lock()) session->stop();
}

void ServicePortResponder::accept() {
    acceptor_.async_accept([weak = weak_from_this()](std::error_code ec, asio::ip::tcp::socket socket) {
        auto self = weak.lock();
        // Closing the acceptor completes the pending accept with operation_aborted, which ends the
        // loop. Other errors yield no session, but accepting goes on.
        if (!self || ec == asio::error::operation_aborted) return;
        std::shared_ptr<Session> session;
        if (!ec) session = std::make_shared<Session>(std::move(socket), self->name_, self->udid_);
        {
            std::lock_guard<std::mutex> g(self->lock_);
            // cancel() may have run after this connection was accepted. The session was not in the
            // list that cancel() took, so it is stopped here, and its read() below then ends at
            // once.
            if (!self->acceptor_.is_open()) {
                if (session) session->stop();
            } else if (session) {
                // Finished sessions are removed as new ones arrive, so the list does not grow with
                // every connection ever made.
                std::erase_if(self->sessions_, [](const std::weak_ptr<Session>& w) {
                    auto s = w.lock();
                    return !s || !s->open();
                });
                self->sessions_.push_back(session);
            }
        }
        if (session) session->read();
        std::lock_guard<std::mutex> g(self->lock_);
        if (self->acceptor_.is_open()) self->accept();
    });
}

}  // namespace tandrel::sim
