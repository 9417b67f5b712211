// ARQ on a 4096 x 4096 float weight against the memory floor of a
// calibrate-then-quantize pass: one read of the buffer, then one read and one
// write of it. BM_ArqQuantVsOnePass times ArqQuant against one in-place
// read+write pass over a buffer of the same size (bench_support.h RunPaired):
// ratio = kernel time / pass time.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_support.h"
#include "kalibro/quant/arq.h"

namespace {

constexpr unsigned kRows = 4096;
constexpr unsigned kCols = 4096;
constexpr unsigned kLength = kRows * kCols;

std::vector<float>& Weights() {
    static std::vector<float> w = kalibro_bench::NormalWeights(kLength);
    return w;
}

void SetCounters(benchmark::State& state) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kLength);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kLength * sizeof(float) * 3);
}

// Memory floor: a read-only pass (an OR of the bit patterns, which the compiler
// vectorises), then a scaling pass (read + write).
void BM_MemoryFloor(benchmark::State& state) {
    std::vector<float> w = Weights();
    for (auto _ : state) {
        const uint32_t* bits = reinterpret_cast<const uint32_t*>(w.data());
        uint32_t acc = 0;
        for (unsigned i = 0; i < kLength; ++i) {
            acc |= bits[i];
        }
        benchmark::DoNotOptimize(acc);
        const float k = (acc & 0x40000000u) != 0 ? 0.5f : 1.0f;
        float* p = w.data();
        for (unsigned i = 0; i < kLength; ++i) {
            p[i] = p[i] * k;
        }
        benchmark::ClobberMemory();
    }
    SetCounters(state);
}
BENCHMARK(BM_MemoryFloor)->Unit(benchmark::kMillisecond);

// ArqQuant: check, CO_CI_KH_KW calibration, in-place fake quantization.
void BM_ArqQuantCoCiKhKw(benchmark::State& state) {
    const unsigned channels = static_cast<unsigned>(state.range(0));
    const bool withOffset = state.range(1) != 0;
    std::vector<float> w = Weights();
    std::vector<float> scale(channels);
    std::vector<int> offset(channels);
    const VexaCommon::ArqParam param{8, channels > 1, withOffset};
    for (auto _ : state) {
        const int ret =
            VexaCommon::ArqQuant<float>(w.data(), kLength, param, {channels, scale.data()}, {channels, offset.data()});
        benchmark::DoNotOptimize(ret);
        benchmark::ClobberMemory();
    }
    SetCounters(state);
}
BENCHMARK(BM_ArqQuantCoCiKhKw)->ArgsProduct({{256, 4096}, {0, 1}})->Unit(benchmark::kMillisecond);

// One in-place read+write pass: every element scaled by a factor the compiler
// cannot fold.
void ScalePass(std::vector<float>& w, float k) {
    float* p = w.data();
    for (unsigned i = 0; i < kLength; ++i) {
        p[i] = p[i] * k;
    }
    benchmark::ClobberMemory();
}

void BM_ArqQuantVsOnePass(benchmark::State& state) {
    const unsigned channels = static_cast<unsigned>(state.range(0));
    const bool withOffset = state.range(1) != 0;
    std::vector<float> w = Weights();
    std::vector<float> other = Weights();
    std::vector<float> scale(channels);
    std::vector<int> offset(channels);
    const VexaCommon::ArqParam param{8, channels > 1, withOffset};
    const auto kernel = [&] {
        const int ret =
            VexaCommon::ArqQuant<float>(w.data(), kLength, param, {channels, scale.data()}, {channels, offset.data()});
        benchmark::DoNotOptimize(ret);
        benchmark::ClobberMemory();
    };
    volatile float factor = 1.0f;
    const auto baseline = [&] { ScalePass(other, factor); };
    kernel();
    baseline();
    kalibro_bench::RunPaired(state, {}, kernel, baseline);
    SetCounters(state);
}
BENCHMARK(BM_ArqQuantVsOnePass)
    ->ArgsProduct({{1, 256, 4096}, {0, 1}})
    ->Apply(kalibro_bench::Paired)
    ->Unit(benchmark::kMillisecond);

// The KH_KW_CI_CO sequence of the functor path: calibration, then in-place
// fake quantization.
void BM_ArqKhKwCiCo(benchmark::State& state) {
    const unsigned channels = static_cast<unsigned>(state.range(0));
    const bool withOffset = state.range(1) != 0;
    std::vector<float> w = Weights();
    std::vector<float> scale(channels);
    std::vector<int> offset(channels);
    const VexaCommon::ArqParam param{8, channels > 1, withOffset};
    for (auto _ : state) {
        const util::FloatData s{channels, scale.data()};
        const util::IntData o{channels, offset.data()};
        const int ret =
            VexaCommon::WtsArqCalibrationCpuKernel<float>(w.data(), kLength, param, s, o, util::KH_KW_CI_CO);
        VexaCommon::ArqClipAndQuantKhKwCiCo<float>(w.data(), w.data(), kLength, 8, s, o);
        benchmark::DoNotOptimize(ret);
        benchmark::ClobberMemory();
    }
    SetCounters(state);
}
BENCHMARK(BM_ArqKhKwCiCo)->ArgsProduct({{256, 4096}, {0, 1}})->Unit(benchmark::kMillisecond);

// Calibration alone, both layouts: KH_KW_CI_CO reads the tensor once too.
void BM_ArqCalibration(benchmark::State& state) {
    const unsigned channels = static_cast<unsigned>(state.range(0));
    const util::WeightFormat format = state.range(1) != 0 ? util::KH_KW_CI_CO : util::CO_CI_KH_KW;
    const std::vector<float>& w = Weights();
    std::vector<float> scale(channels);
    std::vector<int> offset(channels);
    const VexaCommon::ArqParam param{8, true, true};
    for (auto _ : state) {
        const int ret = VexaCommon::WtsArqCalibrationCpuKernel<float>(
            w.data(), kLength, param, {channels, scale.data()}, {channels, offset.data()}, format);
        benchmark::DoNotOptimize(ret);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kLength);
}
BENCHMARK(BM_ArqCalibration)->ArgsProduct({{256, 4096}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
