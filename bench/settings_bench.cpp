#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "shared/settings/Defaults.hpp"

using namespace tandrel;

namespace {

void useTemporarySettings() {
    static const bool done = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "settings-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        ::setenv("XDG_CONFIG_HOME", pattern.c_str(), 1);
        Defaults::hostTunnelHeartbeatInterval().setWrappedValue(7);
        return true;
    }();
    (void)done;
}

// A read checks the suite file for a change, then looks the key up and converts it.
void BM_ReadUnchangedSetting(benchmark::State& state) {
    useTemporarySettings();
    for (auto _ : state) benchmark::DoNotOptimize(Defaults::hostTunnelHeartbeatInterval().wrappedValue());
}
BENCHMARK(BM_ReadUnchangedSetting);

void BM_ReadVersionSetting(benchmark::State& state) {
    useTemporarySettings();
    for (auto _ : state)
        benchmark::DoNotOptimize(ControlChannelConnectionWireProtocolVersion::hostMinimumSupported("Wristel6,1", true));
}
BENCHMARK(BM_ReadVersionSetting);

// A write takes the lock, reads the file, writes a new one and renames it into place.
void BM_WriteSetting(benchmark::State& state) {
    useTemporarySettings();
    std::int64_t n = 0;
    for (auto _ : state) Defaults::hostTunnelHeartbeatInterval().setWrappedValue(++n);
}
BENCHMARK(BM_WriteSetting);

}  // namespace
