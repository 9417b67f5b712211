// IFMR calibration of 10^6 activations, ratios 0.7..1.3 step 0.01 (60
// candidates in single precision), percentiles 0.999999. Items are
// candidate-element evaluations. Baseline: the plain definition (one error
// buffer per candidate, summed in element order), single-threaded, paired with
// the calibration on one thread (bench_support.h RunPaired): ratio =
// calibration time / plain search time.

#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <ctime>
#include <random>
#include <vector>

#include "bench_support.h"
#include "kalibro/common/helpers.h"
#include "kalibro/quant/ifmr.h"
#include "oracle/ifmr.h"

namespace {

constexpr unsigned int kLength = 1000000;
constexpr int kCandidates = 60;

const std::vector<float>& Activations() {
    static const std::vector<float> data = [] {
        std::mt19937 gen(42);
        std::normal_distribution<float> normal(0.2f, 1.5f);
        std::vector<float> x(kLength);
        for (unsigned int j = 0; j < kLength; ++j) {
            x[j] = normal(gen) * (j % 1000 == 7 ? 8.0f : 1.0f);
        }
        return x;
    }();
    return data;
}

VexaCommon::IfmrParam Param(bool withOffset) {
    return {0u, 8u, withOffset, 0.7f, 1.3f, 0.01f, 0.999999f, 0.999999f};
}

void BM_IfmrCalibration(benchmark::State& state) {
    const bool withOffset = state.range(0) != 0;
    const int threads = static_cast<int>(state.range(1));
    std::vector<float> x = Activations();
    const int previous = omp_get_max_threads();
    omp_set_num_threads(threads);
    float scale = 0.0f;
    int offset = 0;
    for (auto _ : state) {
        const int ret = VexaCommon::IfmrQuant(x.data(), kLength, Param(withOffset), util::FloatData{1, &scale},
                                              util::IntData{1, &offset});
        benchmark::DoNotOptimize(ret);
        benchmark::DoNotOptimize(scale);
    }
    omp_set_num_threads(previous);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kLength) * kCandidates);
    state.counters["scale"] = scale;
}
BENCHMARK(BM_IfmrCalibration)
    ->ArgNames({"offset", "threads"})
    ->Args({1, 1})
    ->Args({1, 2})
    ->Args({0, 1})
    ->Args({0, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_IfmrCalibrationDouble(benchmark::State& state) {
    const std::vector<float>& f = Activations();
    std::vector<double> x(f.begin(), f.end());
    const int previous = omp_get_max_threads();
    omp_set_num_threads(1);
    float scale = 0.0f;
    int offset = 0;
    for (auto _ : state) {
        const int ret = VexaCommon::IfmrQuant(x.data(), kLength, Param(true), util::FloatData{1, &scale},
                                              util::IntData{1, &offset});
        benchmark::DoNotOptimize(ret);
    }
    omp_set_num_threads(previous);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kLength) * kCandidates);
}
BENCHMARK(BM_IfmrCalibrationDouble)->Unit(benchmark::kMillisecond)->UseRealTime();

// Thread scaling on 16M activations (the 10^6 batch repeated with a stride):
// wall time at 1 and 2 threads, plus process_cpu = CPU time of all threads per
// call. The search reads the data once per group of 32 candidates, so it is
// compute-bound; the percentile selection before it runs on one thread.
void BM_IfmrScaling16M(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    constexpr unsigned int kLarge = 16u << 20;
    const std::vector<float>& base = Activations();
    std::vector<float> x(kLarge);
    for (unsigned int j = 0; j < kLarge; ++j) {
        x[j] = base[(static_cast<uint64_t>(j) * 7919u) % kLength];
    }
    const int previous = omp_get_max_threads();
    omp_set_num_threads(threads);
    float scale = 0.0f;
    int offset = 0;
    double cpu = 0.0;
    for (auto _ : state) {
        const std::clock_t start = std::clock();
        const int ret =
            VexaCommon::IfmrQuant(x.data(), kLarge, Param(true), util::FloatData{1, &scale}, util::IntData{1, &offset});
        cpu += static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
        benchmark::DoNotOptimize(ret);
    }
    omp_set_num_threads(previous);
    state.counters["process_cpu_ms"] = 1e3 * cpu / static_cast<double>(state.iterations());
    state.counters["scale"] = scale;
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kLarge) * kCandidates);
}
BENCHMARK(BM_IfmrScaling16M)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The calibration with offset on one thread against the plain definition of
// the asymmetric search's losses (range fixed to the data's extremes, so the
// baseline leaves out the percentile selection the calibration also does).
void BM_IfmrVsPlainSearch(benchmark::State& state) {
    const std::vector<float>& x = Activations();
    std::vector<float> data = x;
    float maxV = 0.0f;
    float minV = 0.0f;
    for (float v : x) {
        maxV = v > maxV ? v : maxV;
        minV = v < minV ? v : minV;
    }
    std::vector<float> errors(kLength);
    const int previous = omp_get_max_threads();
    omp_set_num_threads(1);
    float scale = 0.0f;
    int offset = 0;
    kalibro_bench::RunPaired(
        state, {},
        [&] {
            const int ret = VexaCommon::IfmrQuant(data.data(), kLength, Param(true), util::FloatData{1, &scale},
                                                  util::IntData{1, &offset});
            benchmark::DoNotOptimize(ret);
            benchmark::DoNotOptimize(scale);
        },
        [&] {
            float best = 0.0f;
            for (int i = 0; i < kCandidates; ++i) {
                const float r = std::fma(0.01f, static_cast<float>(i), 0.7f);
                const float clipMax = r * maxV;
                float s = (clipMax - minV) / 255.0f;
                util::ProcessScale(s);
                for (unsigned int j = 0; j < kLength; ++j) {
                    errors[j] = oracle::OracleError(x[j], minV, clipMax, s, kLength);
                }
                float loss = 0.0f;
                for (unsigned int j = 0; j < kLength; ++j) {
                    loss += errors[j];
                }
                best = i == 0 || loss < best ? loss : best;
            }
            benchmark::DoNotOptimize(best);
        });
    omp_set_num_threads(previous);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kLength) * kCandidates);
}
BENCHMARK(BM_IfmrVsPlainSearch)->Apply(kalibro_bench::Paired)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
