#pragma once

// A TCP proxy between a host and a device that passes control-channel frames on one by one and,
// when armed, tampers with the host's next sealed frame the way an attacker on the path could.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "controlchannel/JSONDataBasedControlChannelTransport.hpp"
#include "shared/util/Handle.hpp"

namespace tandrel::test {

class TamperingProxy {
public:
    enum class Tamper {
        none,
        flipBit,  // one bit of the sealed bytes changed, the frame otherwise intact
        replay,   // the frame passed on, then once more
        reflect,  // the frame sent back to the host instead of on to the device
    };

    // Listens on 127.0.0.1 and connects each host to the device at ipv4:port.
    TamperingProxy(const std::string& deviceIPv4, std::uint16_t devicePort) {
        listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof local;
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::listen(listener_.get(), 4) != 0 || ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
            return;
        }
        port_ = ntohs(local.sin_port);
        device_.sin_family = AF_INET;
        device_.sin_port = htons(devicePort);
        ::inet_pton(AF_INET, deviceIPv4.c_str(), &device_.sin_addr);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~TamperingProxy() {
        stopping_ = true;
        ::shutdown(listener_.get(), SHUT_RDWR);
        {
            std::lock_guard<std::mutex> g(lock_);
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        if (acceptor_.joinable()) acceptor_.join();
        for (auto& t : pumps_) t.join();
        for (int fd : open_) ::close(fd);
    }

    std::uint16_t port() const { return port_; }
    // Applies to the next sealed frame from the host.
    void arm(Tamper tamper) { armed_ = tamper; }
    // Writes a frame of the proxy's own making to the device, as if from the host.
    bool inject(const ControlChannelMessageEnvelope& envelope) {
        auto frame = frameControlChannelMessage(envelope);
        std::lock_guard<std::mutex> g(lock_);
        return frame.ok() && toDevice_ >= 0 && writeAll(toDevice_, frame.value());
    }
    // Sealed frames seen from the host so far.
    int sealedFromHost() const { return sealedFromHost_; }

private:
    static bool readExactly(int fd, std::uint8_t* out, std::size_t n) {
        for (std::size_t done = 0; done < n;) {
            ssize_t r = ::read(fd, out + done, n - done);
            if (r <= 0) return false;
            done += static_cast<std::size_t>(r);
        }
        return true;
    }
    static bool writeAll(int fd, ByteView bytes) {
        for (std::size_t done = 0; done < bytes.size();) {
            ssize_t w = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (w <= 0) return false;
            done += static_cast<std::size_t>(w);
        }
        return true;
    }
    static std::optional<Bytes> readFrame(int fd) {
        Bytes frame(controlChannelMessageHeaderLength);
        if (!readExactly(fd, frame.data(), frame.size())) return std::nullopt;
        auto length = parseControlChannelMessageHeader(frame);
        if (!length) return std::nullopt;
        frame.resize(controlChannelMessageHeaderLength + length.value());
        if (!readExactly(fd, frame.data() + controlChannelMessageHeaderLength, length.value())) return std::nullopt;
        return frame;
    }

    void acceptLoop() {
        while (!stopping_) {
            int host = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (host < 0) return;
            int device = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(device, reinterpret_cast<const sockaddr*>(&device_), sizeof device_) != 0) {
                ::close(host);
                ::close(device);
                continue;
            }
            std::lock_guard<std::mutex> g(lock_);
            open_.push_back(host);
            open_.push_back(device);
            toDevice_ = device;
            pumps_.emplace_back([this, host, device] { pump(host, device, host); });
            pumps_.emplace_back([this, host, device] { pump(device, host, -1); });
        }
    }

    // Frames from `from` to `to`; those from the host (reflectTo set) may be tampered with.
    void pump(int from, int to, int reflectTo) {
        while (auto frame = readFrame(from)) {
            std::vector<std::pair<int, Bytes>> out{{to, *frame}};
            if (reflectTo >= 0) out = tamper(std::move(*frame), to, reflectTo);
            std::lock_guard<std::mutex> g(lock_);
            for (auto& [fd, bytes] : out)
                if (!writeAll(fd, bytes)) break;
        }
        ::shutdown(to, SHUT_WR);
    }

    std::vector<std::pair<int, Bytes>> tamper(Bytes frame, int device, int host) {
        auto envelope = decodeControlChannelMessageBody(ByteView(frame).subspan(controlChannelMessageHeaderLength));
        auto* sealed = envelope ? envelope.value().message.as<ControlChannelMessageEnvelope::Message::streamEncrypted>() : nullptr;
        if (!sealed) return {{device, frame}};
        ++sealedFromHost_;
        switch (armed_.exchange(Tamper::none)) {
            case Tamper::none:
                return {{device, frame}};
            case Tamper::flipBit: {
                Bytes bits = sealed->_0;
                bits[bits.size() / 2] ^= 0x10;
                ControlChannelMessageEnvelope changed{envelope.value().originatedBy, envelope.value().sequenceNumber,
                                                      ControlChannelMessageEnvelope::Message(
                                                          ControlChannelMessageEnvelope::Message::streamEncrypted{bits})};
                return {{device, frameControlChannelMessage(changed).value()}};
            }
            case Tamper::replay:
                return {{device, frame}, {device, frame}};
            case Tamper::reflect:
                return {{host, frame}};
        }
        return {};
    }

    UniqueFd listener_;
    std::uint16_t port_ = 0;
    sockaddr_in device_{};
    std::thread acceptor_;
    std::vector<std::thread> pumps_;
    std::mutex lock_;
    std::vector<int> open_;
    int toDevice_ = -1;
    std::atomic<Tamper> armed_{Tamper::none};
    std::atomic<int> sealedFromHost_{0};
    std::atomic<bool> stopping_{false};
};

}  // namespace tandrel::test
