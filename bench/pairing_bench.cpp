// Pair-setup and pair-verify between two in-process sessions, each beside its floor: the
// exponentiations and signatures the protocol needs, as straight library calls. Stream
// throughput.
#include <benchmark/benchmark.h>

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "platform/crypto/Random.hpp"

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

// Both sides on one queue measure the computation alone; on two queues they also pay for the
// hand-offs between threads.
struct Pair {
    explicit Pair(bool oneQueue = false)
        : host{SerialQueue::create("bench-host"), FXPairingIdentity::generate(), {}, nullptr},
          device{oneQueue ? host.queue : SerialQueue::create("bench-device"), FXPairingIdentity::generate(), {}, nullptr} {}

    Side host;
    Side device;
    std::mutex m;
    std::condition_variable cv;
    int done = 0;
    int remaining = 0;
    bool finished = false;
    bool verify = false;
    bool ok = true;
    // Run on the queue after the last exchange of a batch, before run() returns.
    std::function<void()> afterBatch;

    void wire(Side& self, Side& peer) {
        std::weak_ptr<FXPairingSession> p = peer.session;
        self.session->setSendDataHandler([p](std::uint32_t, const Bytes& data) {
            if (auto s = p.lock()) s->receivedData(data);
        });
        self.session->setCompletionHandler([this](std::optional<Error> e) {
            std::lock_guard<std::mutex> g(m);
            ok = ok && !e;
            if (++done < 2) return;
            // The next exchange starts from the queue itself, so a batch wakes no thread between
            // exchanges.
            if (--remaining > 0) {
                host.queue->async([this] { start(); });
                return;
            }
            if (afterBatch) {
                host.queue->async([this] {
                    afterBatch();
                    std::lock_guard<std::mutex> g(m);
                    finished = true;
                    cv.notify_all();
                });
                return;
            }
            finished = true;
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

    void start() {
        {
            std::lock_guard<std::mutex> g(m);
            done = 0;
        }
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
    }

    // Runs count exchanges one after the other; more than one only with both sides on one queue.
    bool run(bool verifying, int count = 1) {
        {
            std::lock_guard<std::mutex> g(m);
            verify = verifying;
            remaining = count;
            finished = false;
        }
        start();
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return finished; });
        return ok;
    }
};

// Arg 1: both sessions on one queue, measured in CPU time of the whole process (the computation,
// however loaded the machine); arg 0: on two queues, measured in real time (with the hand-offs).
void BM_PairSetup(benchmark::State& state) {
    Pair pair(state.range(0) == 1);
    for (auto _ : state) {
        if (!pair.run(false)) state.SkipWithError("pair-setup failed");
    }
}
BENCHMARK(BM_PairSetup)->Arg(1)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairSetup)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PairVerify(benchmark::State& state) {
    Pair pair(state.range(0) == 1);
    if (!pair.run(false)) state.SkipWithError("pair-setup failed");
    for (auto _ : state) {
        if (!pair.run(true)) state.SkipWithError("pair-verify failed");
    }
}
BENCHMARK(BM_PairVerify)->Arg(1)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairVerify)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn randomBits(int bits) {
    Bn b(BN_new());
    BN_rand(b.get(), bits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_set_flags(b.get(), BN_FLG_CONSTTIME);
    return b;
}

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

PKey keygen(int type) {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(type, nullptr);
    if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1) std::abort();
    EVP_PKEY_CTX_free(ctx);
    return PKey(key, EVP_PKEY_free);
}

// Two Ed25519 identities, their key objects made once, signing and verifying what pair-setup
// and pair-verify sign (80 bytes), as straight library calls.
struct Signatures {
    PKey host = keygen(EVP_PKEY_ED25519);
    PKey device = keygen(EVP_PKEY_ED25519);
    Bytes message = randomBytes(80);

    void signAndVerifyBoth() {
        for (EVP_PKEY* key : {host.get(), device.get()}) {
            std::uint8_t signature[64], raw[32];
            std::size_t n = sizeof signature, rawLength = sizeof raw;
            EVP_MD_CTX* sign = EVP_MD_CTX_new();
            EVP_DigestSignInit(sign, nullptr, nullptr, nullptr, key);
            EVP_DigestSign(sign, signature, &n, message.data(), message.size());
            EVP_MD_CTX_free(sign);
            // The verifier knows only the raw public key, as in the protocol.
            EVP_PKEY_get_raw_public_key(key, raw, &rawLength);
            PKey pub(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw, rawLength), EVP_PKEY_free);
            EVP_MD_CTX* verify = EVP_MD_CTX_new();
            EVP_DigestVerifyInit(verify, nullptr, nullptr, nullptr, pub.get());
            if (EVP_DigestVerify(verify, signature, n, message.data(), message.size()) != 1) std::abort();
            EVP_MD_CTX_free(verify);
        }
    }
};

std::size_t agree(EVP_PKEY* own, EVP_PKEY* peer, std::uint8_t (&out)[32]) {
    std::size_t n = sizeof out;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, peer);
    EVP_PKEY_derive(ctx, out, &n);
    EVP_PKEY_CTX_free(ctx);
    return n;
}

// The floor of pair-setup: the seven constant-time 3072-bit exponentiations with the exponent
// widths of the protocol (g^a, g^x and the client's S of a + u*x; the verifier g^x, g^b, v^u
// and the server's S of b), two Ed25519 signatures and two verifications.
void BM_PairSetupFloor(benchmark::State& state) {
    Bn n(BN_get_rfc3526_prime_3072(nullptr));
    Bn g(BN_new());
    BN_set_word(g.get(), 5);
    BN_CTX* ctx = BN_CTX_new();
    BN_MONT_CTX* mont = BN_MONT_CTX_new();
    BN_MONT_CTX_set(mont, n.get(), ctx);
    Bn base = randomBits(3071);
    const int widths[] = {256, 512, 1024, 512, 256, 512, 256};
    std::vector<Bn> exponents;
    for (int w : widths) exponents.push_back(randomBits(w));
    Signatures signatures;
    Bn r(BN_new());
    for (auto _ : state) {
        for (std::size_t i = 0; i < exponents.size(); ++i) {
            const BIGNUM* b = (i == 0 || i == 1 || i == 3 || i == 4) ? g.get() : base.get();
            BN_mod_exp_mont_consttime(r.get(), b, exponents[i].get(), n.get(), ctx, mont);
        }
        signatures.signAndVerifyBoth();
    }
    BN_MONT_CTX_free(mont);
    BN_CTX_free(ctx);
}
BENCHMARK(BM_PairSetupFloor)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// The floor of pair-verify: an X25519 key pair and an agreement on each side, two Ed25519
// signatures and two verifications.
void pairVerifyFloorOnce(Signatures& signatures) {
    PKey host = keygen(EVP_PKEY_X25519);
    PKey device = keygen(EVP_PKEY_X25519);
    // Each side has only the other's raw public key.
    std::uint8_t raw[2][32], a[32], b[32];
    std::size_t n = 32;
    EVP_PKEY_get_raw_public_key(host.get(), raw[0], &n);
    EVP_PKEY_get_raw_public_key(device.get(), raw[1], &n);
    PKey hostPublic(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, raw[0], 32), EVP_PKEY_free);
    PKey devicePublic(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, raw[1], 32), EVP_PKEY_free);
    if (agree(host.get(), devicePublic.get(), a) != 32 || agree(device.get(), hostPublic.get(), b) != 32 ||
        std::memcmp(a, b, 32) != 0)
        std::abort();
    signatures.signAndVerifyBoth();
}

void BM_PairVerifyFloor(benchmark::State& state) {
    Signatures signatures;
    for (auto _ : state) pairVerifyFloorOnce(signatures);
}
BENCHMARK(BM_PairVerifyFloor)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

double processSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Pair-verify (both sessions on one queue) and its floor in turn within one loop, each timed in
// CPU time of the process: at half a millisecond the machine's speed drifts between separate
// benchmarks, and alternating lets the drift hit both alike. The exchanges run in batches so the
// benchmark's own hand-off to the queue and back, one wake of each thread, is spread thin. The
// figures are medians over the batches, and the ratio the median of each batch's ratio to the
// floor beside it, so a burst of other load on the machine moves neither.
void BM_PairVerifyBesideFloor(benchmark::State& state) {
    constexpr int kBatch = 16;
    Pair pair(true);
    if (!pair.run(false)) state.SkipWithError("pair-setup failed");
    Signatures signatures;
    // The floor runs on the queue's thread right after the exchanges, so both are timed on the
    // same core: two cores of this machine can differ in speed for a whole run.
    double t1 = 0, t2 = 0;
    pair.afterBatch = [&] {
        t1 = processSeconds();
        for (int i = 0; i < kBatch; ++i) pairVerifyFloorOnce(signatures);
        t2 = processSeconds();
    };
    std::vector<double> code, floor, ratio;
    for (auto _ : state) {
        double t0 = processSeconds();
        if (!pair.run(true, kBatch)) state.SkipWithError("pair-verify failed");
        code.push_back((t1 - t0) / kBatch * 1e6);
        floor.push_back((t2 - t1) / kBatch * 1e6);
        ratio.push_back(t2 > t1 ? (t1 - t0) / (t2 - t1) : 0);
    }
    state.counters["code_us"] = median(code);
    state.counters["floor_us"] = median(floor);
    state.counters["ratio"] = median(ratio);
}
BENCHMARK(BM_PairVerifyBesideFloor)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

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
