#pragma once

// A man in the middle of a control channel: takes the host's TCP connection, opens its own to
// the device, and forwards whole frames both ways. On command it alters, withholds, repeats,
// reflects or invents frames. Plain blocking sockets and one thread per direction, so that
// nothing of the library under test carries the attack.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "controlchannel/JSONDataBasedControlChannelTransport.hpp"
#include "platform/Handle.hpp"

namespace tandrel::test {

class TamperingProxy {
public:
    enum class Direction { toDevice, toHost };

    struct Frame {
        Bytes bytes;
        ControlChannelMessageEnvelope envelope;
    };

    // One host connection and its twin to the device.
    class Link {
    public:
        // Gets the next sealed frame travelling that way in place of the peer it was meant for.
        using Tamper = std::function<void(Link&, const Frame&)>;

        Link(UniqueFd host, UniqueFd device) : host_(std::move(host)), device_(std::move(device)) {
            pumps_.emplace_back([this] { pump(Direction::toDevice); });
            pumps_.emplace_back([this] { pump(Direction::toHost); });
        }
        ~Link() {
            close();
            for (auto& t : pumps_) t.join();
        }
        Link(const Link&) = delete;
        Link& operator=(const Link&) = delete;

        void tamperWithNextSealed(Direction direction, Tamper tamper) {
            std::lock_guard<std::mutex> g(lock_);
            armed_[index(direction)] = std::move(tamper);
        }
        // Writes bytes into the stream towards one side, between whole frames.
        void send(Direction to, ByteView bytes) {
            std::lock_guard<std::mutex> g(writeLock_[index(to)]);
            const int fd = (to == Direction::toDevice ? device_ : host_).get();
            for (std::size_t done = 0; done < bytes.size();) {
                ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return;
                done += static_cast<std::size_t>(n);
            }
        }
        // The sealed frames that arrived travelling that way, in order, whatever became of them.
        std::vector<Frame> sealedFrames(Direction direction) const {
            std::lock_guard<std::mutex> g(lock_);
            return sealed_[index(direction)];
        }
        // Whether a tamper armed for that way has had its frame.
        bool tamperUsed(Direction direction) const {
            std::lock_guard<std::mutex> g(lock_);
            return used_[index(direction)];
        }

    private:
        static std::size_t index(Direction d) { return d == Direction::toDevice ? 0 : 1; }

        // Both peers see the end of the stream as soon as either side ends it.
        void close() {
            ::shutdown(host_.get(), SHUT_RDWR);
            ::shutdown(device_.get(), SHUT_RDWR);
        }

        static bool readExactly(int fd, std::uint8_t* into, std::size_t length) {
            for (std::size_t done = 0; done < length;) {
                ssize_t n = ::read(fd, into + done, length - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
                done += static_cast<std::size_t>(n);
            }
            return true;
        }

        void pump(Direction direction) {
            const int from = (direction == Direction::toDevice ? host_ : device_).get();
            while (true) {
                Bytes frame(controlChannelMessageHeaderLength);
                if (!readExactly(from, frame.data(), frame.size())) break;
                auto length = parseControlChannelMessageHeader(frame);
                if (!length) break;
                frame.resize(controlChannelMessageHeaderLength + length.value());
                if (!readExactly(from, frame.data() + controlChannelMessageHeaderLength, length.value())) break;
                auto envelope = decodeControlChannelMessageBody(
                    ByteView(frame).subspan(controlChannelMessageHeaderLength));
                if (!envelope || !envelope.value().message.as<ControlChannelMessageEnvelope::Message::streamEncrypted>()) {
                    send(direction, frame);
                    continue;
                }
                Frame sealed{frame, envelope.value()};
                Tamper tamper;
                {
                    std::lock_guard<std::mutex> g(lock_);
                    sealed_[index(direction)].push_back(sealed);
                    tamper = std::exchange(armed_[index(direction)], nullptr);
                    if (tamper) used_[index(direction)] = true;
                }
                if (tamper) tamper(*this, sealed);
                else send(direction, frame);
            }
            close();
        }

        UniqueFd host_, device_;
        mutable std::mutex lock_;
        std::mutex writeLock_[2];
        Tamper armed_[2];
        bool used_[2] = {false, false};
        std::vector<Frame> sealed_[2];
        std::vector<std::thread> pumps_;
    };

    // Listens on loopback for hosts; each accepted host is linked to device (IPv4 text, port).
    TamperingProxy(std::string deviceAddress, std::uint16_t devicePort)
        : deviceAddress_(std::move(deviceAddress)), devicePort_(devicePort) {
        listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in any = loopback(0);
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
            ::listen(listener_.get(), 4) != 0) {
            listener_.reset();
            return;
        }
        socklen_t size = sizeof any;
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&any), &size);
        port_ = ntohs(any.sin_port);
    }

    bool ok() const { return static_cast<bool>(listener_); }
    std::uint16_t port() const { return port_; }

    // The next host to connect, linked to the device; absent when none came in time or the
    // device could not be reached.
    std::unique_ptr<Link> accept(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        pollfd p{listener_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return nullptr;
        UniqueFd host(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!host) return nullptr;
        UniqueFd device(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(devicePort_);
        if (::inet_pton(AF_INET, deviceAddress_.c_str(), &address.sin_addr) != 1) return nullptr;
        if (::connect(device.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return nullptr;
        return std::make_unique<Link>(std::move(host), std::move(device));
    }

private:
    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

    const std::string deviceAddress_;
    const std::uint16_t devicePort_;
    UniqueFd listener_;
    std::uint16_t port_ = 0;
};

}  // namespace tandrel::test
