// NUQ calibration of 1M float weights (numSteps = 5, with offset) against the
// same calibration with the plain O(N * K) nearest-centre scan, which is the
// test oracle. Both give the same bits; the counter "speedup" is plain / fast,
// timed in the same iteration. Both are single-threaded, so they are timed by
// the thread's CPU clock, which a loaded machine disturbs far less than the
// wall clock.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdint>
#include <random>
#include <vector>

#include "kalibro/quant/nuq.h"
#include "tests/quant/nuq/nuq_reference.h"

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

double ThreadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void BM_NuqCalibrationFastVsPlainScan(benchmark::State& state) {
    const unsigned K = static_cast<unsigned>(state.range(0));
    double fast = 0;
    double plain = 0;
    for (auto _ : state) {
        std::vector<float> data = Weights();
        std::vector<float> scale(kChannels);
        std::vector<int> offset(kChannels);
        const double t0 = ThreadSeconds();
        const int ret = VexaCommon::NuqKernel<float>(data.data(), kLength, {K, true, kSteps}, {kChannels, scale.data()},
                                                     {kChannels, offset.data()});
        const double t1 = ThreadSeconds();
        benchmark::DoNotOptimize(ret);
        std::vector<float> ref = Weights();
        std::vector<float> refScale;
        std::vector<int> refOffset;
        std::vector<float> centers;
        nuq_ref::Nuq(ref, kChannels, K, true, kSteps, refScale, refOffset, centers);
        const double t2 = ThreadSeconds();
        if (ref != data || refScale != scale) {
            state.SkipWithError("fast and plain calibrations differ");
            return;
        }
        fast += t1 - t0;
        plain += t2 - t1;
        state.SetIterationTime(t1 - t0);
    }
    state.counters["fast_s"] = fast / static_cast<double>(state.iterations());
    state.counters["plain_s"] = plain / static_cast<double>(state.iterations());
    state.counters["speedup"] = plain / fast;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kLength);
}
BENCHMARK(BM_NuqCalibrationFastVsPlainScan)
    ->Arg(16)
    ->Arg(256)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
