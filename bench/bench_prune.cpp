// Pruning kernels against the memory passes they cannot beat, in one binary:
// BCP channel selection against one read of the weight, the N-out-of-M mask
// against one gather + scatter pass, MaskOut against a plain copy. Each kernel
// benchmark is paired with its baseline (bench_support.h RunPaired, on the
// team's clock): ratio = kernel time / baseline time.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "kalibro/common/parallel.h"
#include "kalibro/kalibro.h"

namespace {

constexpr int64_t kLength = 4096 * 4096;

const std::vector<float>& Weights() {
    static const std::vector<float> w = kalibro_bench::NormalWeights(kLength);
    return w;
}

template <typename K, typename B>
void RunAgainst(benchmark::State& state, K&& kernel, B&& baseline) {
    kalibro_bench::RunPaired(state, {1, 1.0, kalibro_bench::TeamClock()}, kernel, baseline);
}

// One read of every element (an OR of the bit patterns, which vectorises),
// split over the threads like the kernels.
uint32_t ReadPass(const float* data, int64_t n) {
    std::vector<uint32_t> partial(static_cast<size_t>(omp_get_max_threads()) + 1, 0);
    util::ParallelForBlocks(n, [&](int64_t begin, int64_t end) {
        const uint32_t* bits = reinterpret_cast<const uint32_t*>(data);
        uint32_t acc = 0;
        for (int64_t i = begin; i < end; ++i) {
            acc |= bits[i];
        }
        partial[static_cast<size_t>(omp_get_thread_num())] |= acc;
    });
    uint32_t acc = 0;
    for (uint32_t p : partial) {
        acc |= p;
    }
    return acc;
}

void BM_ReadPass(benchmark::State& state) {
    const std::vector<float>& w = Weights();
    for (auto _ : state) {
        benchmark::DoNotOptimize(ReadPass(w.data(), kLength));
    }
    state.SetBytesProcessed(state.iterations() * kLength * static_cast<int64_t>(sizeof(float)));
}
BENCHMARK(BM_ReadPass)->Unit(benchmark::kMillisecond)->UseRealTime();

// BCP on one 4096 x 4096 weight: 4096 channels in 4 groups of 1024, a quarter
// of each pruned. innerJump 4096: a channel per row; 1: a channel per column.
void BM_ComputeRemainOut(benchmark::State& state) {
    const int jump = static_cast<int>(state.range(0));
    const std::vector<float>& w = Weights();
    VexaCommon::PruneParam param;
    param.numChannels = 4096;
    param.numGroups = 4;
    param.groupSizes = {1024, 1024, 1024, 1024};
    param.pruneNums = {256, 256, 256, 256};
    std::vector<std::vector<float>> masks{std::vector<float>(1024), std::vector<float>(1024), std::vector<float>(1024),
                                          std::vector<float>(1024), std::vector<float>(4096)};
    std::vector<float*> outputs;
    for (auto& m : masks) {
        outputs.push_back(m.data());
    }
    const VexaCommon::ComputeRemainOut<util::ThreadPoolDevice, float> op;
    auto kernel = [&] {
        const int ret = op({w.data()}, {static_cast<int>(kLength)}, {jump}, param, outputs);
        benchmark::DoNotOptimize(ret);
    };
    RunAgainst(state, kernel, [&] { benchmark::DoNotOptimize(ReadPass(w.data(), kLength)); });
    state.SetBytesProcessed(state.iterations() * kLength * static_cast<int64_t>(sizeof(float)));
}
BENCHMARK(BM_ComputeRemainOut)->Arg(4096)->Arg(1)->Apply(kalibro_bench::Paired)->Unit(benchmark::kMillisecond);

// N-out-of-M on a [512, 512, 3, 3] weight, M = 4, N = 2, axis 1, every channel
// surviving. The baseline moves the same rows: gather into the workspace,
// scatter back into the mask.
constexpr uint32_t kCo = 512;
constexpr uint32_t kCi = 512;
constexpr uint32_t kInner = 9;
constexpr int64_t kConvLength = int64_t{kCo} * kCi * kInner;

void GatherScatter(const float* weight, float* ws, float* mask) {
    const int64_t rows = int64_t{kCo} * kCi;
    util::ParallelForBlocks(rows, [&](int64_t begin, int64_t end) {
        for (int64_t r = begin; r < end; ++r) {
            std::memcpy(ws + r * kInner, weight + r * kInner, kInner * sizeof(float));
        }
    });
    util::ParallelForBlocks(rows, [&](int64_t begin, int64_t end) {
        for (int64_t r = begin; r < end; ++r) {
            std::memcpy(mask + r * kInner, ws + r * kInner, kInner * sizeof(float));
        }
    });
}

void BM_ComputeMask(benchmark::State& state) {
    const float* w = Weights().data();
    const std::vector<float> flags(kCi, 1.0f);
    std::vector<float> ws(kConvLength);
    std::vector<float> mask(kConvLength);
    const SelectiveMaskGenKernel::SelectivePruneParam param{1, 4, 2, {kCo, kCi, 3, 3}};
    const SelectiveMaskGenKernel::ComputeMask<util::ThreadPoolDevice, float> op;
    auto kernel = [&] {
        const int ret = op(w, flags.data(), ws.data(), param, mask.data());
        benchmark::DoNotOptimize(ret);
        benchmark::ClobberMemory();
    };
    RunAgainst(state, kernel, [&] {
        GatherScatter(w, ws.data(), mask.data());
        benchmark::ClobberMemory();
    });
    state.SetItemsProcessed(state.iterations() * kConvLength);
}
BENCHMARK(BM_ComputeMask)->Apply(kalibro_bench::Paired)->Unit(benchmark::kMillisecond);

// MaskOut over 16M elements: a [4, 4, 1024, 1024] weight with a 1024 x 1024
// mask on its last two dimensions (colStride 1), and a [1024, 1024, 4, 4] one
// with the mask on its first two (colStride 16). Baseline: a plain copy.
void CopyPass(const float* in, float* out, int64_t n) {
    util::ParallelForBlocks(n, [&](int64_t begin, int64_t end) {
        std::memcpy(out + begin, in + begin, static_cast<size_t>(end - begin) * sizeof(float));
    });
}

void BM_MaskOut(benchmark::State& state) {
    const int32_t colStride = static_cast<int32_t>(state.range(0));
    const std::vector<float>& in = Weights();
    std::vector<float> out(kLength);
    std::vector<float> mask(1024 * 1024);
    for (size_t i = 0; i < mask.size(); ++i) {
        mask[i] = static_cast<float>((i * 7) % 3 != 0);
    }
    const VexaTfOp::MaskParam param{static_cast<int32_t>(kLength), 1024 * colStride, colStride, 1024, 1024};
    const VexaTfOp::MaskOut<util::ThreadPoolDevice, float> op;
    auto kernel = [&] {
        const int ret = op(param, mask.data(), in.data(), out.data());
        benchmark::DoNotOptimize(ret);
        benchmark::ClobberMemory();
    };
    RunAgainst(state, kernel, [&] {
        CopyPass(in.data(), out.data(), kLength);
        benchmark::ClobberMemory();
    });
    state.SetBytesProcessed(state.iterations() * kLength * static_cast<int64_t>(2 * sizeof(float)));
}
BENCHMARK(BM_MaskOut)->Arg(1)->Arg(16)->Apply(kalibro_bench::Paired)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
