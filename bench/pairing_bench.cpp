// Pair-setup and pair-verify between two in-process sessions, and stream throughput.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/pairing/FXPairingSession.hpp"
#include "platform/pairing/PairingAttemptLimiter.hpp"

using namespace tandrel;

namespace {

struct Side {
    QueuePtr queue;
    std::shared_ptr<FXPairingIdentity> identity = FXPairingIdentity::generate();
    std::map<std::string, FXPairedPeer> store;
    std::shared_ptr<FXPairingSession> session;
};

struct Pair {
    Side host{SerialQueue::create("bench-host"), FXPairingIdentity::generate(), {}, nullptr};
    Side device{SerialQueue::create("bench-device"), FXPairingIdentity::generate(), {}, nullptr};
    std::mutex m;
    std::condition_variable cv;
    int done = 0;
    bool ok = true;

    void wire(Side& self, Side& peer) {
        std::weak_ptr<FXPairingSession> p = peer.session;
        self.session->setSendDataHandler([p](std::uint32_t, const Bytes& data) {
            if (auto s = p.lock()) s->receivedData(data);
        });
        self.session->setCompletionHandler([this](std::optional<Error> e) {
            std::lock_guard<std::mutex> g(m);
            ok = ok && !e;
            ++done;
            cv.notify_all();
        });
        self.session->setCopyIdentityHandler([&self](std::uint64_t, Error*) { return self.identity; });
        self.session->setFindPeerHandler([&self](const FXPairedPeer& peer, std::uint64_t, Error*) -> std::shared_ptr<FXPairedPeer> {
            auto it = self.store.find(peer.identifier);
            return it == self.store.end() ? nullptr : std::make_shared<FXPairedPeer>(it->second);
        });
        self.session->setSavePeerHandler([&self](const FXPairedPeer& peer, std::uint64_t, Error*) {
            self.store[peer.identifier] = peer;
            return true;
        });
    }

    bool run(bool verify) {
        done = 0;
        host.session = FXPairingSession::create(host.queue, verify ? 3 : 1);
        device.session = FXPairingSession::create(device.queue, verify ? 4 : 2);
        wire(host, device);
        wire(device, host);
        if (!verify) {
            host.session->setFixedPIN("246810");
            device.session->setFixedPIN("246810");
            device.session->setAttemptLimiter(std::make_shared<PairingAttemptLimiter>());
        }
        device.session->activate();
        host.session->activate();
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return done == 2; });
        return ok;
    }
};

void BM_PairSetup(benchmark::State& state) {
    Pair pair;
    for (auto _ : state) {
        if (!pair.run(false)) state.SkipWithError("pair-setup failed");
    }
}
BENCHMARK(BM_PairSetup)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PairVerify(benchmark::State& state) {
    Pair pair;
    if (!pair.run(false)) state.SkipWithError("pair-setup failed");
    for (auto _ : state) {
        if (!pair.run(true)) state.SkipWithError("pair-verify failed");
    }
}
BENCHMARK(BM_PairVerify)->Unit(benchmark::kMillisecond)->UseRealTime();

// Sealed messages per second through a "main" stream.
void BM_StreamSeal(benchmark::State& state) {
    Pair pair;
    if (!pair.run(false)) state.SkipWithError("pair-setup failed");
    auto sealer = pair.host.session->openStreamWithName("main").value();
    Bytes message(static_cast<std::size_t>(state.range(0)), 0x5A);
    for (auto _ : state) {
        auto sealed = sealer->encryptData(message);
        benchmark::DoNotOptimize(sealed.value().data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StreamSeal)->Arg(256)->Arg(16 * 1024);

// The same, each message also opened by the peer's stream.
void BM_StreamSealOpen(benchmark::State& state) {
    Pair pair;
    if (!pair.run(false)) state.SkipWithError("pair-setup failed");
    auto sealer = pair.host.session->openStreamWithName("main").value();
    auto opener = pair.device.session->openStreamWithName("main").value();
    Bytes message(static_cast<std::size_t>(state.range(0)), 0x5A);
    for (auto _ : state) {
        auto sealed = sealer->encryptData(message);
        auto opened = opener->decryptData(sealed.value());
        benchmark::DoNotOptimize(opened.value().data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StreamSealOpen)->Arg(256)->Arg(16 * 1024);

}  // namespace
