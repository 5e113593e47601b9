// Property reads of a client's device proxy while many client queues create and release
// assertions, connect and disconnect on it, beside the floor: a plain copy of a state
// snapshot. Run pinned to two cores (bench/run does), as on a small machine.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <vector>

#include "AssertingEndpoint.hpp"

using namespace tandrel;

namespace {

// A device on a stand-in endpoint, and client queues that keep it busy until stopped.
class Load {
public:
    explicit Load(int queues) {
        auto created = ConnectableDevice::create(test::authenticatedInfo(fake_.endpoint, 1));
        if (!created.ok()) return;
        device_ = created.value();
        for (int i = 0; i < queues; ++i) {
            auto queue = SerialQueue::create("load-" + std::to_string(i));
            queues_.push_back(queue);
            cycle(queue, i);
        }
    }
    ~Load() {
        stopping_ = true;
        test::waitUntil([&] { return running_.load() == 0; }, std::chrono::seconds(60));
    }
    const std::shared_ptr<ConnectableDevice>& device() const { return device_; }

private:
    // One round of a client's work; the next is queued once its answer arrived.
    void cycle(const QueuePtr& queue, int kind) {
        if (stopping_) return;
        ++running_;
        auto next = [this, queue, kind] {
            --running_;
            cycle(queue, kind);
        };
        queue->async([this, queue, kind, next] {
            benchmark::DoNotOptimize(device_->connectionFlags());
            switch (kind % 3) {
                case 0:
                    device_->createTunnelUsageAssertion(queue, [next](Result<std::shared_ptr<TunnelUsageAssertion>> r) {
                        if (r.ok()) r.value()->releaseAssertion();
                        next();
                    });
                    break;
                case 1:
                    device_->connect(queue, ConnectableDevice::Completion([next](std::optional<Error>) { next(); }));
                    break;
                default:
                    device_->disconnect(queue, [next](Result<void>) { next(); });
            }
        });
    }

    test::AssertingEndpoint fake_;
    std::shared_ptr<ConnectableDevice> device_;
    std::vector<QueuePtr> queues_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> running_{0};
};

void BM_SnapshotCopy(benchmark::State& state) {
    Load load(0);
    if (!load.device()) return state.SkipWithError("no device");
    const ConnectableDeviceState snapshot = load.device()->currentStateSnapshot();
    for (auto _ : state) {
        ConnectableDeviceState copy = snapshot;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_SnapshotCopy);

void BM_CurrentStateSnapshotUnderLoad(benchmark::State& state) {
    Load load(static_cast<int>(state.range(0)));
    if (!load.device()) return state.SkipWithError("no device");
    for (auto _ : state) benchmark::DoNotOptimize(load.device()->currentStateSnapshot());
}
BENCHMARK(BM_CurrentStateSnapshotUnderLoad)->Arg(0)->Arg(64)->UseRealTime();

void BM_NameUnderLoad(benchmark::State& state) {
    Load load(static_cast<int>(state.range(0)));
    if (!load.device()) return state.SkipWithError("no device");
    for (auto _ : state) benchmark::DoNotOptimize(load.device()->name());
}
BENCHMARK(BM_NameUnderLoad)->Arg(0)->Arg(64)->UseRealTime();

}  // namespace
