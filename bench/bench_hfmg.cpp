// HFMG: 8 batches of 10^6 activations merged into 2048 bins, then the range
// search (HfmgCompute), single-threaded (HFMG has no parallel regions). Each
// benchmark times its baseline, the plain definition from tests/oracle (one
// division and floor per value; one candidate at a time, pow per cube), paired
// with it on the thread's CPU clock (bench_support.h RunPaired): ratio = kernel
// time / baseline time, counter identical = 1 when both gave the same bits.

#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "kalibro/quant/hfmg.h"
#include "oracle/hfmg.h"

namespace {

using Bins = std::vector<VexaCommon::DataBin<float>>;
using Ranges = std::vector<std::pair<unsigned int, unsigned int>>;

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

Bins MergeAll() {
    Bins bins;
    for (const auto& batch : Batches()) {
        VexaCommon::HfmgMerge(kBins, bins, VexaCommon::InputData<float>{kLength, batch.data()});
    }
    return bins;
}

Bins PlainMergeAll() {
    Bins bins;
    for (const auto& batch : Batches()) {
        oracle::OracleMerge(kBins, bins, batch);
    }
    return bins;
}

struct Factors {
    float scale = 0.0f;
    int offset = 0;
    bool operator==(const Factors& o) const {
        return std::memcmp(&scale, &o.scale, sizeof(scale)) == 0 && offset == o.offset;
    }
};

Factors Compute(Bins& bins, const VexaCommon::HfmgAlgoParam& param) {
    Factors f;
    VexaCommon::HfmgCompute(bins, f.scale, f.offset, param);
    return f;
}

// The search as defined: every candidate's loss on its own, first strict
// minimum, then the closed-form factors.
Factors PlainCompute(Bins& bins, const VexaCommon::HfmgAlgoParam& param) {
    Ranges ranges;
    VexaCommon::HfmgGetSearchRange(bins, ranges);
    const unsigned int levels = 1u << param.numBits;
    size_t best = 0;
    float bestLoss = 0.0f;
    for (size_t k = 0; k < ranges.size(); ++k) {
        const float loss = oracle::OracleLoss(bins, levels, ranges[k].first, ranges[k].second, 0.0f);
        if (k == 0 || loss < bestLoss) {
            best = k;
            bestLoss = loss;
        }
    }
    const float width = (bins.back().upperBound - bins.front().lowerBound) / static_cast<float>(bins.size());
    const float minVal = std::fma(static_cast<float>(ranges[best].first), width, bins.front().lowerBound);
    const float maxVal = std::fma(static_cast<float>(ranges[best].second + 1), width, bins.front().lowerBound);
    Factors f;
    if (param.withOffset) {
        VexaCommon::CalScaleOffset(maxVal > 0 ? maxVal : 0.0f, minVal < 0 ? minVal : 0.0f, f.scale, f.offset, param);
    } else {
        VexaCommon::CalScaleOffset(std::fabs(maxVal) > std::fabs(minVal) ? maxVal : minVal, 0.0f, f.scale, f.offset,
                                   param);
    }
    return f;
}

bool SameBins(const Bins& a, const Bins& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0;
}

void BM_HfmgMerge8(benchmark::State& state) {
    Batches();
    Bins ours;
    Bins plain;
    kalibro_bench::RunPaired(
        state, {}, [&] { ours = MergeAll(); }, [&] { plain = PlainMergeAll(); });
    state.counters["identical"] = SameBins(ours, plain) ? 1 : 0;
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kLength) * kBatches);
}
BENCHMARK(BM_HfmgMerge8)->Apply(kalibro_bench::Paired)->Unit(benchmark::kMillisecond);

void BM_HfmgCompute(benchmark::State& state) {
    Bins bins = MergeAll();
    const VexaCommon::HfmgAlgoParam param{8, state.range(0) != 0, kBins};
    Factors ours;
    Factors plain;
    kalibro_bench::RunPaired(
        state, {}, [&] { ours = Compute(bins, param); }, [&] { plain = PlainCompute(bins, param); });
    state.counters["identical"] = ours == plain ? 1 : 0;
    state.counters["scale"] = ours.scale;
}
BENCHMARK(BM_HfmgCompute)
    ->ArgName("offset")
    ->Arg(1)
    ->Arg(0)
    ->Apply(kalibro_bench::Paired)
    ->Unit(benchmark::kMillisecond);

void BM_HfmgTotal(benchmark::State& state) {
    Batches();
    const VexaCommon::HfmgAlgoParam param{8, true, kBins};
    Factors ours;
    Factors plain;
    kalibro_bench::RunPaired(
        state, {},
        [&] {
            Bins bins = MergeAll();
            ours = Compute(bins, param);
        },
        [&] {
            Bins bins = PlainMergeAll();
            plain = PlainCompute(bins, param);
        });
    state.counters["identical"] = ours == plain ? 1 : 0;
}
BENCHMARK(BM_HfmgTotal)->Apply(kalibro_bench::Paired)->Unit(benchmark::kMillisecond);

// 16M activations (two batches of 8M) merged at 1 and 2 OpenMP threads: HFMG
// runs on the calling thread, so the thread count must not matter. Baseline:
// one plain read of the same data (the merge reads each batch twice: its
// range, then its bins). The merged bins are searched once at the end.
void BM_HfmgScaling16M(benchmark::State& state) {
    constexpr unsigned int kHalf = 8u << 20;
    std::vector<std::vector<float>> batches(2, std::vector<float>(kHalf));
    for (unsigned int j = 0; j < 2 * kHalf; ++j) {
        batches[j / kHalf][j % kHalf] = Batches()[j % kBatches][(static_cast<uint64_t>(j) * 7919u) % kLength];
    }
    const int previous = omp_get_max_threads();
    omp_set_num_threads(static_cast<int>(state.range(0)));
    const VexaCommon::HfmgAlgoParam param{8, true, kBins};
    Bins bins;
    kalibro_bench::RunPaired(
        state, {},
        [&] {
            for (const auto& batch : batches) {
                VexaCommon::HfmgMerge(kBins, bins, VexaCommon::InputData<float>{kHalf, batch.data()});
            }
        },
        [&] { bins.clear(); },
        [&] {
            float m = 0.0f;
            for (const auto& batch : batches) {
                for (float v : batch) {
                    m = v > m ? v : m;
                }
            }
            benchmark::DoNotOptimize(m);
        },
        [] {});
    state.counters["scale"] = Compute(bins, param).scale;
    omp_set_num_threads(previous);
}
BENCHMARK(BM_HfmgScaling16M)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Apply(kalibro_bench::Paired)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
