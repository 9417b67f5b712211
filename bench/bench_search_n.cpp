// SearchN throughput: value-shift evaluations per second (items/s counts
// values x 16 shifts). Baseline_* runs the plain definition (one error pass per
// shift into the scratch buffer, then sequential group sums) in the same binary.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <random>
#include <vector>

#include "kalibro/kalibro.h"

namespace {

constexpr int kValues = 1000000;
constexpr int kChannels = 256;

std::vector<std::vector<float>> MakeChannels(int channels, int perChannel) {
    std::mt19937 rng(7);
    std::normal_distribution<float> dist(0.0f, 3000.0f);
    std::vector<std::vector<float>> lists(channels, std::vector<float>(perChannel));
    for (auto& list : lists) {
        for (float& v : list) {
            v = dist(rng);
        }
    }
    return lists;
}

struct Setup {
    std::vector<std::vector<float>> lists;
    std::vector<float> scales;
    std::vector<float> quant;
    std::vector<double> errors;
    std::vector<int> shiftBits;
    std::vector<float> output;
    VexaTfOp::SearchnQuantParam<float> param{};

    Setup(int channels, bool perTensor)
        : lists(MakeChannels(channels, kValues / channels)),
          scales(channels, 0.5f),
          quant(static_cast<size_t>(kValues)),
          errors(static_cast<size_t>(kValues)),
          shiftBits(channels),
          output(channels) {
        param = {perTensor,    shiftBits.data(), quant.data(), errors.data(), nullptr,
                 scales.data(), output.data()};
    }
};

// The plain definition: per shift one element pass, then group sums in float.
void BaselineSearch(Setup& s) {
    const int channels = static_cast<int>(s.lists.size());
    const int perList = static_cast<int>(s.lists[0].size());
    const int total = perList * channels;
    for (int i = 0; i < total; ++i) {
        s.quant[i] = std::round(s.lists[i / perList][i % perList] / s.scales[i / perList]);
    }
    const int groups = s.param.perTensor ? 1 : channels;
    const int groupLength = s.param.perTensor ? total : perList;
    std::vector<double> sums(static_cast<size_t>(groups) * 16);
    for (int n = 1; n <= 16; ++n) {
        VexaCommon::EvaluateShiftNErrorCpu<float>(total, s.quant.data(), s.errors.data(), 1 << n);
        for (int g = 0; g < groups; ++g) {
            float acc = 0.0f;
            for (int j = g * groupLength; j < (g + 1) * groupLength; ++j) {
                acc = static_cast<float>(static_cast<double>(acc) + s.errors[j]);
            }
            sums[g * 16 + n - 1] = acc;
        }
    }
    benchmark::DoNotOptimize(sums.data());
}

void SetThreads(benchmark::State& state) {
    omp_set_num_threads(static_cast<int>(state.range(0)));
}

void BM_SearchNInternelCpu(benchmark::State& state, bool perTensor) {
    SetThreads(state);
    Setup s(kChannels, perTensor);
    for (auto _ : state) {
        VexaTfOp::SearchNInternelCpu(s.lists, s.shiftBits.data(), s.param);
        benchmark::DoNotOptimize(s.shiftBits.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t{kValues} * 16);
}

void BM_Baseline_SearchN(benchmark::State& state, bool perTensor) {
    SetThreads(state);
    Setup s(kChannels, perTensor);
    for (auto _ : state) {
        BaselineSearch(s);
    }
    state.SetItemsProcessed(state.iterations() * int64_t{kValues} * 16);
}

BENCHMARK_CAPTURE(BM_SearchNInternelCpu, per_channel_256, false)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchNInternelCpu, per_tensor, true)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Baseline_SearchN, per_channel_256, false)->Arg(1)->Unit(benchmark::kMillisecond);

// Integer search: 256 channels of 4096 values; threads share out the channels.
void BM_SearchShiftBits(benchmark::State& state) {
    SetThreads(state);
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> dist(-2000000, 2000000);
    std::vector<std::vector<int>> data(kChannels, std::vector<int>(4096));
    for (auto& list : data) {
        for (int& v : list) {
            v = dist(rng);
        }
    }
    std::vector<int> shiftBits;
    for (auto _ : state) {
        shiftBits.clear();
        VexaCommon::SearchShiftBits(data, shiftBits);
        benchmark::DoNotOptimize(shiftBits.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t{kChannels} * 4096 * 16);
}
BENCHMARK(BM_SearchShiftBits)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
