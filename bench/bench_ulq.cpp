// ULQ fake quantization of 16M floats against a plain copy of the same buffer
// (the memory floor: one read and one write per element), both through the
// library's parallel loop, paired on the team's clock (bench_support.h
// RunPaired: ratio = ULQ time / copy time); and the sequential scalar
// definition on its own, for scale.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "bench_support.h"
#include "kalibro/common/parallel.h"
#include "kalibro/quant/ulq.h"

namespace {

constexpr int kLength = 1 << 24;

const std::vector<float>& Input() {
    static const std::vector<float> v = [] {
        std::vector<float> x(kLength);
        std::mt19937 rng(42);
        std::normal_distribution<float> dist(0.0f, 1.0f);
        for (float& e : x) {
            e = dist(rng);
        }
        return x;
    }();
    return v;
}

void SetBytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kLength * 2 * sizeof(float));
}

void BM_UlqVsCopy(benchmark::State& state) {
    const std::vector<float>& in = Input();
    std::vector<float> out(kLength, 1.0f);
    float s = 4.0f / 255.0f;
    int o = -128;
    kalibro_bench::RunPaired(
        state, {1, 1.0, kalibro_bench::TeamClock()},
        [&] {
            VexaCommon::Ulq<float>(in.data(), out.data(), kLength, {1, &s}, {1, &o}, 8);
            benchmark::ClobberMemory();
        },
        [&] {
            util::ParallelForBlocks(
                kLength, [&](int64_t b, int64_t e) { std::copy(in.data() + b, in.data() + e, out.data() + b); });
            benchmark::ClobberMemory();
        });
    SetBytes(state);
}
BENCHMARK(BM_UlqVsCopy)->Apply(kalibro_bench::Paired)->Unit(benchmark::kMillisecond);

// The sequential scalar definition, for scale.
void BM_UlqScalarDefinition(benchmark::State& state) {
    const std::vector<float>& in = Input();
    std::vector<float> out(kLength);
    const float s = 4.0f / 255.0f;
    const float clipMin = -128.0f * s;
    const float clipMax = static_cast<float>((-128.0 + 255.0) * s);
    for (auto _ : state) {
        for (int i = 0; i < kLength; ++i) {
            const float c = in[i] < clipMin ? clipMin : (in[i] > clipMax ? clipMax : in[i]);
            out[i] = static_cast<float>(static_cast<double>(std::roundf(c / s)) * static_cast<double>(s));
        }
        benchmark::ClobberMemory();
    }
    SetBytes(state);
}
BENCHMARK(BM_UlqScalarDefinition)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
