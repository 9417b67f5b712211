// NUQ calibration of 1M float weights (256 channels) against the same
// calibration by the plain definition in tests/oracle/nuq.h (O(N * K)
// nearest-centre scan, linear seeding searches), which is the test oracle.
// Both give the same bits. Both are single-threaded, so they are paired on
// the thread's CPU clock (bench_support.h RunPaired): ratio = fast time /
// plain time.
//
// BM_NuqWholeCall: one clustering (numSteps = 0, at most 200 Lloyd updates),
// what kalibro.nuq(w, K) runs by default. BM_NuqCalibrationFastVsPlainScan:
// five refinement steps with offset, six clusterings.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bench_support.h"
#include "kalibro/quant/nuq.h"
#include "oracle/nuq.h"

namespace {

constexpr unsigned kChannels = 256;
constexpr unsigned kLength = 1u << 20;
constexpr unsigned kSteps = 5;

const std::vector<float>& Weights() {
    static const std::vector<float> w = [] {
        std::vector<float> v(kLength);
        std::mt19937 rng(42);
        const unsigned n = kLength / kChannels;
        for (unsigned c = 0; c < kChannels; ++c) {
            std::normal_distribution<float> dist(0.01f * static_cast<float>(c % 7), 0.05f + 0.001f * c);
            for (unsigned i = 0; i < n; ++i) {
                v[c * n + i] = dist(rng);
            }
        }
        return v;
    }();
    return w;
}

// The library's calibration and the oracle's on the same weights, paired.
void PairedCalibration(benchmark::State& state, bool withOffset, unsigned steps) {
    const unsigned K = static_cast<unsigned>(state.range(0));
    std::vector<float> data;
    std::vector<float> scale(kChannels);
    std::vector<int> offset(kChannels);
    std::vector<float> ref;
    std::vector<float> refScale;
    std::vector<int> refOffset;
    std::vector<float> centers;
    kalibro_bench::RunPaired(
        state, {},
        [&] {
            const int ret = VexaCommon::NuqKernel<float>(data.data(), kLength, {K, withOffset, steps},
                                                         {kChannels, scale.data()}, {kChannels, offset.data()});
            benchmark::DoNotOptimize(ret);
        },
        [&] { data = Weights(); },
        [&] { nuq_oracle::Nuq(ref, kChannels, K, withOffset, steps, refScale, refOffset, centers); },
        [&] { ref = Weights(); });
    if (ref != data || refScale != scale) {
        state.SkipWithError("fast and plain calibrations differ");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kLength);
}

void BM_NuqCalibrationFastVsPlainScan(benchmark::State& state) {
    PairedCalibration(state, true, kSteps);
}
BENCHMARK(BM_NuqCalibrationFastVsPlainScan)
    ->Arg(16)
    ->Iterations(1)
    ->Apply(kalibro_bench::Paired)
    ->Unit(benchmark::kMillisecond);

void BM_NuqWholeCall(benchmark::State& state) {
    PairedCalibration(state, false, 0);
}
BENCHMARK(BM_NuqWholeCall)
    ->Arg(16)
    ->Arg(256)
    ->Iterations(1)
    ->Apply(kalibro_bench::Paired)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
