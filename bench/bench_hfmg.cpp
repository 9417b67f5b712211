// HFMG: 8 batches of 10^6 activations merged into 2048 bins, then the range
// search (HfmgCompute), single-threaded.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "kalibro/quant/hfmg.h"

namespace {

constexpr int kBins = 2048;
constexpr int kBatches = 8;
constexpr unsigned int kLength = 1000000;

const std::vector<std::vector<float>>& Batches() {
    static const std::vector<std::vector<float>> batches = [] {
        std::mt19937 gen(7);
        std::vector<std::vector<float>> b(kBatches, std::vector<float>(kLength));
        for (int k = 0; k < kBatches; ++k) {
            std::normal_distribution<float> normal(0.1f * static_cast<float>(k), 1.0f + 0.1f * static_cast<float>(k));
            for (float& v : b[k]) {
                v = normal(gen);
            }
        }
        return b;
    }();
    return batches;
}

std::vector<VexaCommon::DataBin<float>> MergeAll() {
    std::vector<VexaCommon::DataBin<float>> bins;
    for (const auto& batch : Batches()) {
        VexaCommon::HfmgMerge(kBins, bins, VexaCommon::InputData<float>{kLength, batch.data()});
    }
    return bins;
}

void BM_HfmgMerge8(benchmark::State& state) {
    Batches();
    for (auto _ : state) {
        auto bins = MergeAll();
        benchmark::DoNotOptimize(bins.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kLength) * kBatches);
}
BENCHMARK(BM_HfmgMerge8)->Unit(benchmark::kMillisecond);

void BM_HfmgCompute(benchmark::State& state) {
    auto bins = MergeAll();
    const VexaCommon::HfmgAlgoParam param{8, state.range(0) != 0, kBins};
    float scale = 0.0f;
    int offset = 0;
    for (auto _ : state) {
        const int ret = VexaCommon::HfmgCompute(bins, scale, offset, param);
        benchmark::DoNotOptimize(ret);
    }
    state.counters["scale"] = scale;
}
BENCHMARK(BM_HfmgCompute)->ArgName("offset")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_HfmgTotal(benchmark::State& state) {
    Batches();
    const VexaCommon::HfmgAlgoParam param{8, true, kBins};
    float scale = 0.0f;
    int offset = 0;
    for (auto _ : state) {
        auto bins = MergeAll();
        const int ret = VexaCommon::HfmgCompute(bins, scale, offset, param);
        benchmark::DoNotOptimize(ret);
    }
}
BENCHMARK(BM_HfmgTotal)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
