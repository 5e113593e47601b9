// Drives both pairing roles with arbitrary message sequences: either one session fed raw
// messages, or a real host and device whose messages are altered in transit. Every session must
// end (or wait for its peer) without crashing, and a pair must never hang.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/pairing/FXPairingSession.hpp"
#include "platform/pairing/PairingAttemptLimiter.hpp"
#include "platform/pairing/PairingMessage.hpp"

using namespace tandrel;

namespace {

struct Done {
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
    void add() {
        std::lock_guard<std::mutex> g(m);
        ++count;
        cv.notify_all();
    }
    bool waitFor(int n) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(10), [&] { return count >= n; });
    }
};

const std::shared_ptr<FXPairingIdentity>& identity(int which) {
    static const std::shared_ptr<FXPairingIdentity> ids[2] = {FXPairingIdentity::generate(), FXPairingIdentity::generate()};
    return ids[which];
}

void configure(FXPairingSession& s, int self, bool fixedPIN, bool acl, Done& done) {
    auto peer = std::make_shared<FXPairedPeer>(identity(1 - self)->identifier);
    peer->publicKey = identity(1 - self)->publicKey;
    s.setCopyIdentityHandler([self](std::uint64_t, Error*) { return identity(self); });
    s.setFindPeerHandler([peer](const FXPairedPeer& p, std::uint64_t, Error*) {
        return p.identifier == peer->identifier ? peer : nullptr;
    });
    s.setSavePeerHandler([](const FXPairedPeer&, std::uint64_t, Error*) { return true; });
    s.setCompletionHandler([&done](std::optional<Error>) { done.add(); });
    s.setPromptForPINHandler([](std::uint32_t, std::int32_t) {});
    s.setShowPINHandler([](std::uint32_t, const std::string&) {});
    s.setHidePINHandler([] {});
    if (fixedPIN) s.setFixedPIN("123456");
    if (acl) s.setAcl(PairingDictionary{{"TandrelAutomationRecord", true}});
    s.setAttemptLimiter(std::make_shared<PairingAttemptLimiter>());
}

void oneSession(std::uint8_t config, ByteView rest) {
    static const QueuePtr queue = SerialQueue::create("fuzz-pairing");
    Done done;
    auto session = FXPairingSession::create(queue, 1 + (config & 3));
    configure(*session, (config & 1) ? 1 : 0, config & 4, config & 8, done);
    session->setSendDataHandler([](std::uint32_t, const Bytes&) {});
    session->activate();
    std::size_t pos = 0;
    while (pos + 2 <= rest.size()) {
        std::size_t len = (rest[pos] << 8 | rest[pos + 1]) % 1024;
        pos += 2;
        len = std::min(len, rest.size() - pos);
        if (len == 0) {
            session->tryPIN("123456");
        } else {
            session->receivedData(rest.subspan(pos, len));
        }
        pos += len;
    }
    queue->sync([] {});
    session->invalidate();
    queue->sync([] {});
}

void pair(std::uint8_t config, ByteView rest) {
    static const QueuePtr hostQueue = SerialQueue::create("fuzz-pairing-host");
    static const QueuePtr deviceQueue = SerialQueue::create("fuzz-pairing-device");
    const bool verify = config & 0x20;
    Done done;
    auto host = FXPairingSession::create(hostQueue, verify ? 3 : 1);
    auto device = FXPairingSession::create(deviceQueue, verify ? 4 : 2);
    configure(*host, 0, !verify, config & 8, done);
    configure(*device, 1, !verify, false, done);
    // Alterations: (direction and message index, offset, xor mask) triples.
    auto wire = [rest](FXPairingSession& self, std::weak_ptr<FXPairingSession> peer, bool fromHost) {
        auto counter = std::make_shared<int>(0);
        self.setSendDataHandler([rest, peer, fromHost, counter](std::uint32_t, const Bytes& data) {
            Bytes m = data;
            const int index = (*counter)++;
            for (std::size_t i = 0; i + 4 <= rest.size(); i += 4) {
                if ((rest[i] & 0x80) != (fromHost ? 0x80 : 0) || (rest[i] & 0x7F) != index || m.empty()) continue;
                std::size_t offset = (rest[i + 1] << 8 | rest[i + 2]);
                if (offset >= m.size()) {
                    m.resize(offset % (m.size() + 1));  // cut short
                } else {
                    m[offset] ^= rest[i + 3];
                }
            }
            if (auto p = peer.lock()) p->receivedData(m);
        });
    };
    wire(*host, device, true);
    wire(*device, host, false);
    device->activate();
    host->activate();
    if (!done.waitFor(2)) {
        // The host always ends; a device that finished its part first ends too.
        __builtin_trap();
    }
    host->invalidate();
    device->invalidate();
    hostQueue->sync([] {});
    deviceQueue->sync([] {});
}

}  // namespace

// OpenSSL keeps an error queue and random generators per thread in thread-specific data, which
// the leak checker cannot see while the dispatch pool's threads run, and its unwinder cannot
// walk into the library to tell them apart. The unit tests check the engine for leaks instead.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 16384) return 0;
    ByteView input(data, size);
    PairingMessage::decode(input);
    const std::uint8_t config = input[0];
    if (config & 0x10) {
        pair(config, input.subspan(1));
    } else {
        oneSession(config, input.subspan(1));
    }
    return 0;
}
