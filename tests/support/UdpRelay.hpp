#pragma once

// A UDP path a test can make imperfect: it stands between a host and a device and passes each
// datagram on, each way, dropping a share of them and holding each for a delay, as the test
// switches it. Which datagram is dropped and how long each waits follow from the seed and the
// datagram's number in its direction since the last switch alone, so a busy machine cannot
// change them.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace tandrel::test {

class UdpRelay {
public:
    enum Way { toDevice = 0, toHost = 1 };
    struct Impairment {
        double loss = 0;  // share of datagrams dropped
        // Each datagram waits delay plus or minus up to jitter, evenly spread: a jitter larger
        // than the gap between datagrams reorders them.
        std::chrono::milliseconds delay{0}, jitter{0};
    };
    // One forwarded port: hostSide is bound where the host sends (the relay answers from it),
    // deviceSide is connected to the device's port. The relay owns both.
    struct Flow {
        int hostSide = -1, deviceSide = -1;
    };

    UdpRelay(std::vector<Flow> flows, std::uint64_t seed) : seed_(seed) {
        for (const auto& f : flows) {
            auto& e = flows_.emplace_back();
            e.sockets = {f.hostSide, f.deviceSide};
            for (int fd : e.sockets) {
                int room = 4 << 20;
                ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
                ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room);
            }
        }
        thread_ = std::thread([this] { run(); });
    }
    ~UdpRelay() {
        stop_ = true;
        thread_.join();
        for (auto& f : flows_)
            for (int fd : f.sockets)
                if (fd >= 0) ::close(fd);
    }
    UdpRelay(const UdpRelay&) = delete;
    UdpRelay& operator=(const UdpRelay&) = delete;

    // From now on, for both ways; numbering starts again.
    void impair(Impairment i) {
        std::lock_guard<std::mutex> g(lock_);
        impairment_ = i;
        ++epoch_;
        for (auto& f : flows_) f.numbered = {0, 0};
    }
    std::uint64_t dropped(Way way) const { return dropped_[way]; }
    std::uint64_t passed(Way way) const { return passed_[way]; }

private:
    struct Entry {
        std::array<int, 2> sockets{-1, -1};  // host side, device side
        sockaddr_storage host{};
        socklen_t hostLength = 0;
        std::array<std::uint64_t, 2> numbered{0, 0};
    };
    struct Pending {
        std::chrono::steady_clock::time_point due;
        std::uint64_t order;  // arrival order breaks ties
        std::size_t flow;
        Way way;
        std::vector<std::uint8_t> data;
        bool operator>(const Pending& o) const { return due != o.due ? due > o.due : order > o.order; }
    };

    // A number in [0, 1) for each (seed, epoch, flow, way, index, purpose).
    double draw(std::size_t flow, Way way, std::uint64_t index, std::uint64_t purpose) const {
        std::uint64_t x = seed_ ^ (epoch_ << 48) ^ (std::uint64_t(flow) << 40) ^ (std::uint64_t(way) << 39) ^ (purpose << 38) ^ index;
        x += 0x9E3779B97F4A7C15ull;
        x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
        x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
        x ^= x >> 31;
        return double(x >> 11) / double(1ull << 53);
    }

    void take(std::size_t flow, Way way, std::vector<std::uint8_t> data) {
        std::lock_guard<std::mutex> g(lock_);
        auto& f = flows_[flow];
        const std::uint64_t index = f.numbered[way]++;
        if (draw(flow, way, index, 0) < impairment_.loss) {
            ++dropped_[way];
            return;
        }
        auto wait = impairment_.delay;
        if (impairment_.jitter.count())
            wait += std::chrono::milliseconds(
                std::int64_t((2 * draw(flow, way, index, 1) - 1) * double(impairment_.jitter.count())));
        pending_.push({std::chrono::steady_clock::now() + wait, order_++, flow, way, std::move(data)});
    }

    void run() {
        std::vector<pollfd> polled;
        for (auto& f : flows_)
            for (int fd : f.sockets) polled.push_back({fd, POLLIN, 0});
        std::vector<std::uint8_t> buffer(65536);
        while (!stop_) {
            int wait = 5;
            {
                std::lock_guard<std::mutex> g(lock_);
                if (!pending_.empty())
                    wait = int(std::clamp<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                            pending_.top().due - std::chrono::steady_clock::now())
                                                            .count(),
                                                        0, 5));
            }
            ::poll(polled.data(), polled.size(), wait);
            for (std::size_t i = 0; i < flows_.size(); ++i) {
                auto& f = flows_[i];
                for (Way way : {toDevice, toHost}) {
                    const int fd = f.sockets[way == toDevice ? 0 : 1];
                    for (;;) {
                        sockaddr_storage from{};
                        socklen_t length = sizeof from;
                        const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                                     reinterpret_cast<sockaddr*>(&from), &length);
                        if (n < 0) break;
                        if (way == toDevice) {
                            std::lock_guard<std::mutex> g(lock_);
                            f.host = from, f.hostLength = length;
                        }
                        take(i, way, std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n));
                    }
                }
            }
            std::lock_guard<std::mutex> g(lock_);
            for (auto t = std::chrono::steady_clock::now(); !pending_.empty() && pending_.top().due <= t; pending_.pop()) {
                const auto& p = pending_.top();
                const auto& f = flows_[p.flow];
                if (p.way == toDevice) ::send(f.sockets[1], p.data.data(), p.data.size(), MSG_DONTWAIT);
                else ::sendto(f.sockets[0], p.data.data(), p.data.size(), MSG_DONTWAIT,
                              reinterpret_cast<const sockaddr*>(&f.host), f.hostLength);
                ++passed_[p.way];
            }
        }
    }

    const std::uint64_t seed_;
    std::mutex lock_;
    std::vector<Entry> flows_;
    Impairment impairment_;
    std::uint64_t epoch_ = 0, order_ = 0;
    std::priority_queue<Pending, std::vector<Pending>, std::greater<>> pending_;
    std::array<std::atomic<std::uint64_t>, 2> dropped_{}, passed_{};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace tandrel::test
