/*
 * Joins a host and a device pairing session in one process and records what each of them reports,
 * so that tests can run whole exchanges without a network. start creates both sessions, installs
 * their handlers, lets the test configure them and activates them. Each message sent then passes
 * the optional tamper hook and reaches the other session directly or through a socket pair. The
 * handlers write into the two PairingSide records under a lock per side, and completion sets a
 * promise on which tests wait before they read the results. Set tamper, pins and overSocket before
 * calling start.
 */
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "TestSupport.hpp"
#include "platform/pairing/FXPairingSession.hpp"
#include "platform/pairing/PairingAttemptLimiter.hpp"

namespace tandrel::test {

// One side of a pairing: its identity, its store of peers and what its session reported.
struct PairingSide {
    // The identity handler reads the identity member when it is called, so a test may still
    // replace the generated one before start.
    explicit PairingSide(const char* label, std::shared_ptr<FXPairingIdentity> id = FXPairingIdentity::generate())
        : queue(SerialQueue::create(label)), identity(std::move(id)) {}

    QueuePtr queue;
    std::shared_ptr<FXPairingIdentity> identity;
    std::shared_ptr<FXPairingSession> session;

    // Guards the members below, which the handlers change while a test may be reading them; done
    // is waited on without it.
    mutable std::mutex lock;
    std::map<std::string, FXPairedPeer> store;
    // One entry for each completion call, so a second completion of the same session can be
    // noticed.
    std::vector<std::optional<Error>> completions;
    std::vector<std::pair<std::uint32_t, std::int32_t>> prompts;
    std::vector<std::string> shownPINs;
    int hides = 0;
    std::vector<std::uint32_t> sendFlags;
    bool failSave = false;
    Promise<std::optional<Error>> done;

    std::size_t completionCount() const {
        std::lock_guard<std::mutex> g(lock);
        return completions.size();
    }
    std::vector<std::pair<std::uint32_t, std::int32_t>> promptList() const {
        std::lock_guard<std::mutex> g(lock);
        return prompts;
    }
    std::optional<FXPairedPeer> stored(const std::string& id) const {
        std::lock_guard<std::mutex> g(lock);
        auto it = store.find(id);
        if (it == store.end()) return std::nullopt;
        return it->second;
    }
};

// Two sessions joined back to back in one process; each message may be altered in transit.
class PairingPipe {
public:
    // Direction, index of the message in that direction, bytes (mutable).
    using Tamper = std::function<void(bool hostToDevice, int index, Bytes& message)>;
    // Answers a PIN prompt of the host: the PIN to try, or nothing to leave the prompt open.
    using PINSource = std::function<std::optional<std::string>(std::uint32_t flags, std::int32_t throttle)>;

    PairingPipe() = default;
    // The handlers hold raw pointers to the pipe and its sides, so it must stay at one address.
    PairingPipe(const PairingPipe&) = delete;
    PairingPipe& operator=(const PairingPipe&) = delete;
    // No handler may outlive the pipe, and no queued work may keep a session alive.
    ~PairingPipe() {
        for (PairingSide* side : {&host, &device}) {
            if (side->session) side->session->invalidate();
        }
        // Shutdown wakes readers blocked in read, so that join returns. The descriptors are closed
        // only after the join, because a closed number could be reused while a reader still has
        // it.
        for (int fd : fds_) {
            if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : readers_) t.join();
        for (int fd : fds_) {
            if (fd >= 0) ::close(fd);
        }
        // Work drained from one queue may have posted to the other, hence the second round.
        for (int round = 0; round < 2; ++round) {
            host.queue->sync([] {});
            device.queue->sync([] {});
        }
    }

    PairingSide host{"pairing-host"};
    PairingSide device{"pairing-device"};
    Tamper tamper;
    PINSource pins;
    // Carry the messages through a socket pair, each framed by a 16-bit length, instead of
    // handing them across in memory.
    bool overSocket = false;

    // Both sessions must exist before wiring, since each side's send handler takes a weak pointer
    // to the other session. The configure functions run after wiring, so handlers they set come
    // last. With activateNow false the test calls activate itself.
    void start(std::uint32_t hostType, std::uint32_t deviceType, const std::function<void(FXPairingSession&)>& configureHost,
               const std::function<void(FXPairingSession&)>& configureDevice, bool activateNow = true) {
        host.session = FXPairingSession::create(host.queue, hostType);
        device.session = FXPairingSession::create(device.queue, deviceType);
        if (overSocket) {
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) std::abort();
            readers_.emplace_back([fd = fds_[0], s = std::weak_ptr<FXPairingSession>(host.session)] { readLoop(fd, s); });
            readers_.emplace_back([fd = fds_[1], s = std::weak_ptr<FXPairingSession>(device.session)] { readLoop(fd, s); });
        }
        wire(host, device, true);
        wire(device, host, false);
        if (configureHost) configureHost(*host.session);
        if (configureDevice) configureDevice(*device.session);
        if (activateNow) activate();
    }

    void activate() {
        // The device goes first so that it is active when the host's opening message arrives.
        device.session->activate();
        host.session->activate();
    }

    // True means that both sides have completed, with or without an error. The timeout is applied
    // to each side in turn.
    bool bothDone(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return host.done.wait(timeout).has_value() && device.done.wait(timeout).has_value();
    }

private:
    static bool readExactly(int fd, std::uint8_t* out, std::size_t n) {
        while (n > 0) {
            ssize_t r = ::read(fd, out, n);
            if (r <= 0) return false;
            out += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }
    static void writeAll(int fd, const Bytes& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            ssize_t w = ::write(fd, data.data() + done, data.size() - done);
            if (w <= 0) return;
            done += static_cast<std::size_t>(w);
        }
    }
    static void readLoop(int fd, std::weak_ptr<FXPairingSession> session) {
        for (;;) {
            std::uint8_t header[2];
            if (!readExactly(fd, header, 2)) return;
            // The high byte comes first: {0x01, 0x2C} gives 1 * 256 + 44 = 300 bytes.
            Bytes message((header[0] << 8) | header[1]);
            if (!readExactly(fd, message.data(), message.size())) return;
            // The session is held only while it takes one message, so this thread does not keep it
            // alive between messages.
            auto s = session.lock();
            if (!s) return;
            s->receivedData(message);
        }
    }

    int fds_[2] = {-1, -1};
    std::vector<std::thread> readers_;

    // Sessions are captured as weak pointers: a strong one stored in a handler would keep a
    // session alive through its peer or through itself.
    void wire(PairingSide& self, PairingSide& peer, bool isHost) {
        std::weak_ptr<FXPairingSession> peerSession = peer.session;
        auto* selfPtr = &self;
        self.session->setSendDataHandler([this, selfPtr, peerSession, isHost](std::uint32_t flags, const Bytes& data) {
            int index;
            {
                std::lock_guard<std::mutex> g(selfPtr->lock);
                selfPtr->sendFlags.push_back(flags);
                // The flags list doubles as the message counter: after the first push its size is
                // 1 and the index 0.
                index = static_cast<int>(selfPtr->sendFlags.size()) - 1;
            }
            // The lock is already released here, because delivery may run handlers that take it.
            Bytes copy = data;
            if (tamper) tamper(isHost, index, copy);
            if (overSocket) {
                Bytes frame{static_cast<std::uint8_t>(copy.size() >> 8), static_cast<std::uint8_t>(copy.size())};
                frame.insert(frame.end(), copy.begin(), copy.end());
                writeAll(fds_[isHost ? 0 : 1], frame);
                return;
            }
            if (auto p = peerSession.lock()) p->receivedData(copy);
        });
        self.session->setCompletionHandler([selfPtr](std::optional<Error> error) {
            {
                std::lock_guard<std::mutex> g(selfPtr->lock);
                // The entry is added before done is set, so a waiting test finds completions[0].
                selfPtr->completions.push_back(error);
            }
            selfPtr->done.set(error);
        });
        self.session->setCopyIdentityHandler([selfPtr](std::uint64_t, Error*) { return selfPtr->identity; });
        self.session->setFindPeerHandler([selfPtr](const FXPairedPeer& p, std::uint64_t, Error*) -> std::shared_ptr<FXPairedPeer> {
            std::lock_guard<std::mutex> g(selfPtr->lock);
            auto it = selfPtr->store.find(p.identifier);
            if (it == selfPtr->store.end()) return nullptr;
            return std::make_shared<FXPairedPeer>(it->second);
        });
        self.session->setSavePeerHandler([selfPtr](const FXPairedPeer& p, std::uint64_t, Error* error) {
            std::lock_guard<std::mutex> g(selfPtr->lock);
            if (selfPtr->failSave) {
                if (error) *error = Error("test", 1, "disk full");
                return false;
            }
            selfPtr->store[p.identifier] = p;
            return true;
        });
        self.session->setShowPINHandler([selfPtr](std::uint32_t, const std::string& pin) {
            std::lock_guard<std::mutex> g(selfPtr->lock);
            selfPtr->shownPINs.push_back(pin);
        });
        self.session->setHidePINHandler([selfPtr] {
            std::lock_guard<std::mutex> g(selfPtr->lock);
            ++selfPtr->hides;
        });
        if (isHost) {
            std::weak_ptr<FXPairingSession> own = self.session;
            self.session->setPromptForPINHandler([this, selfPtr, own](std::uint32_t flags, std::int32_t throttle) {
                {
                    std::lock_guard<std::mutex> g(selfPtr->lock);
                    selfPtr->prompts.emplace_back(flags, throttle);
                }
                // The prompt is already recorded, even if it stays unanswered. pins runs without
                // the lock because it may block, as shownPIN does.
                if (!pins) return;
                if (auto pin = pins(flags, throttle)) {
                    if (auto s = own.lock()) s->tryPIN(*pin);
                }
            });
        }
    }
};

// The PIN the device shows, once it has shown one.
inline std::string shownPIN(const PairingSide& device) {
    // Stays empty if no PIN appears before waitUntil gives up.
    std::string pin;
    waitUntil([&] {
        std::lock_guard<std::mutex> g(device.lock);
        if (device.shownPINs.empty()) return false;
        pin = device.shownPINs.back();
        return true;
    });
    return pin;
}

}  // namespace tandrel::test
