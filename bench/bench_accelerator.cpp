// Accelerator emulation functors on 16M elements against a plain parallel copy
// of 16M floats with the same team (bench_support.h RunPaired): ratio =
// functor time / copy time, 1 when the functor runs at copy bandwidth.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "bench_support.h"
#include "kalibro/common/parallel.h"
#include "kalibro/quant/accelerator.h"

namespace {

// Measures four quantization functors on a shared 16M-element input. Each benchmark fills a
// parameter struct, wraps one functor call in a lambda that writes floats, and hands it to
// RunAgainstCopy. That function owns the output and copy buffers, makes one call before timing,
// then lets RunPaired time the functor against a block-parallel memcpy. The inputs come from fixed
// seeds and are built on first use, then only read.
constexpr int kLength = 16 * 1024 * 1024;
using util::ThreadPoolDevice;

// The lambda runs on the first call only. Later calls return the same vector, so the data()
// pointers kept in the parameter structs stay valid.
const std::vector<float>& Floats() {
    static const std::vector<float> v = [] {
        std::vector<float> r(kLength);
        std::mt19937 rng(42);
        std::uniform_real_distribution<float> dist(-3e4f, 3e4f);
        for (float& x : r) {
            x = dist(rng);
        }
        return r;
    }();
    return v;
}

const std::vector<int8_t>& Int8s() {
    static const std::vector<int8_t> v = [] {
        std::vector<int8_t> r(kLength);
        std::mt19937 rng(7);
        for (int8_t& x : r) {
            // The cast keeps the low 8 bits of each draw, so the data covers the whole int8 range,
            // negative values included.
            x = static_cast<int8_t>(rng());
        }
        return r;
    }();
    return v;
}

// Times body against a plain copy; reports the body's time.
void RunAgainstCopy(benchmark::State& state, const std::function<void(float*)>& body) {
    // The baseline copies floats even when the body reads int8 input, so BM_WeightQuant reads one
    // byte per element where the copy reads four.
    const std::vector<float>& src = Floats();
    std::vector<float> copy(kLength);
    std::vector<float> out(kLength);
    body(out.data());  // touch the pages once
    // One call per timed batch and kLength items per call, which makes the times per element.
    kalibro_bench::RunPaired(
        state, {1, kLength, kalibro_bench::TeamClock()},
        [&] {
            body(out.data());
            benchmark::ClobberMemory();
        },
        [&] {
            // begin and end count floats, not bytes, so only the memcpy length is multiplied by
            // sizeof(float).
            util::ParallelForBlocks(kLength, [&](int64_t begin, int64_t end) {
                std::memcpy(copy.data() + begin, src.data() + begin, static_cast<size_t>(end - begin) * sizeof(float));
            });
            benchmark::ClobberMemory();
        });
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kLength);
}

void BM_Quant(benchmark::State& state) {
    const VexaTfOp::QuantInputParam<float> param{kLength, Floats().data(), 0.01f, 3.0f, 8};
    RunAgainstCopy(state, [&](float* out) {
        benchmark::DoNotOptimize(VexaTfOp::LumoraQuantFunctor<ThreadPoolDevice, float>()(param, out));
    });
}
BENCHMARK(BM_Quant)->Apply(kalibro_bench::Paired)->Unit(benchmark::kMillisecond);

// Layouts: 0 per tensor, 1 channel innermost (C = 64), 2 channel in the middle
// (C = 64, innerSize = 4096).
void BM_WeightQuant(benchmark::State& state) {
    const int layout = static_cast<int>(state.range(0));
    const std::vector<int8_t> offset(64, 3);
    // The layout number becomes two flags: 0 gives false and false, 1 gives true and false, 2
    // gives true and true. In layout 2 the 64 x 4096 block repeats 16777216 / 262144 = 64 times.
    const VexaTfOp::WeightQuantInputParam<float> param{kLength, Int8s().data(), offset.data(), 4096,
                                                       64,      layout != 0,    layout == 2};
    RunAgainstCopy(state, [&](float* out) {
        benchmark::DoNotOptimize(VexaTfOp::LumoraWeightQuantFunctor<ThreadPoolDevice, float>()(param, out));
    });
}
BENCHMARK(BM_WeightQuant)->DenseRange(0, 2)->Apply(kalibro_bench::Paired)->Unit(benchmark::kMillisecond);

void BM_Dequant(benchmark::State& state) {
    const int layout = static_cast<int>(state.range(0));
    std::vector<uint64_t> scales(64);
    for (size_t c = 0; c < scales.size(); ++c) {
        const float m = 0.001f * static_cast<float>(c + 1);
        uint32_t bits;
        std::memcpy(&bits, &m, sizeof(bits));
        // Each entry packs the bits of a float in its low 32 bits and a small integer from 0 to 7
        // above them. For c = 9 that is the pattern of 0.01f with 9 % 8 = 1 at bit 32. The
        // widening cast must come before the shift, as a 32-bit value cannot be shifted by 32.
        scales[c] = bits | (static_cast<uint64_t>(c % 8) << 32);
    }
    // The channel count comes before the inner size here, the reverse of WeightQuantInputParam
    // above.
    const VexaTfOp::DequantInputParam<float> param{1,    kLength,     Floats().data(), scales.data(), 64,
                                                   4096, layout != 0, layout == 2,     "bench"};
    RunAgainstCopy(state, [&](float* out) {
        benchmark::DoNotOptimize(VexaTfOp::LumoraDequantFunctor<ThreadPoolDevice, float>()(param, out));
    });
}
BENCHMARK(BM_Dequant)->DenseRange(0, 2)->Apply(kalibro_bench::Paired)->Unit(benchmark::kMillisecond);

void BM_AntiQuant(benchmark::State& state) {
    const VexaTfOp::AntiQuantInputParam<float> param{kLength, Floats().data(), 0.037f};
    RunAgainstCopy(state, [&](float* out) {
        benchmark::DoNotOptimize(VexaTfOp::LumoraAntiQuantFunctor<ThreadPoolDevice, float>()(param, out));
    });
}
BENCHMARK(BM_AntiQuant)->Apply(kalibro_bench::Paired)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
