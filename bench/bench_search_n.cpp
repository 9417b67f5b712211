// SearchN throughput: value-shift evaluations per second (items/s counts
// values x 16 shifts). The *VsPlain benchmarks pair a kernel on one thread with
// its plain definition (bench_support.h RunPaired, thread CPU time): ratio =
// kernel time / plain time. For the float search the plain definition is one
// error pass per shift into the scratch buffer, then sequential group sums.
// The 16M runs give the time at 1 and 2 threads.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <random>
#include <vector>

#include "bench_support.h"
#include "kalibro/kalibro.h"

namespace {

// With 256 channels, 1000000 / 256 gives 3906 values per channel, so a default Setup holds 999936
// values.
constexpr int kValues = 1000000;
constexpr int kChannels = 256;

// The fixed seed makes the lists repeatable: two calls with the same sizes return identical
// values, which lets a kernel and its baseline run on separate but equal inputs.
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

// Owns every buffer one search reads or writes. param holds raw pointers into these vectors, so
// they must not be resized, and a copied Setup would still point at the buffers of the one it was
// copied from.
struct Setup {
    std::vector<std::vector<float>> lists;
    std::vector<float> scales;
    std::vector<float> quant;
    std::vector<double> errors;
    std::vector<int> shiftBits;
    std::vector<float> output;
    VexaTfOp::SearchnQuantParam<float> param{};

    // The division drops any remainder, so quant and errors, sized by values, hold at least as
    // many entries as the lists have in total.
    Setup(int channels, bool perTensor, int values = kValues)
        : lists(MakeChannels(channels, values / channels)),
          scales(channels, 0.5f),
          quant(static_cast<size_t>(values)),
          errors(static_cast<size_t>(values)),
          shiftBits(channels),
          output(channels) {
        // Filled by position, so the order must follow the field order of SearchnQuantParam. It
        // runs in the body, once all the vectors have their final storage.
        param = {perTensor, shiftBits.data(), quant.data(), errors.data(), nullptr, scales.data(), output.data()};
    }
};

// The plain definition: per shift one element pass, then group sums in float.
void BaselineSearch(Setup& s) {
    const int channels = static_cast<int>(s.lists.size());
    // The length of the first list stands for all of them; the index arithmetic below relies on
    // equal lengths.
    const int perList = static_cast<int>(s.lists[0].size());
    const int total = perList * channels;
    for (int i = 0; i < total; ++i) {
        // Flattens the lists channel after channel: with perList 3906, i = 4000 is element 94 of
        // channel 1. A value of 3.3 at scale 0.5 becomes round(6.6) = 7.
        s.quant[i] = std::round(s.lists[i / perList][i % perList] / s.scales[i / perList]);
    }
    // Per tensor, a single group spans all the values and yields one row of sums; otherwise each
    // channel is its own group.
    const int groups = s.param.perTensor ? 1 : channels;
    const int groupLength = s.param.perTensor ? total : perList;
    std::vector<double> sums(static_cast<size_t>(groups) * 16);
    for (int n = 1; n <= 16; ++n) {
        // Each shift overwrites s.errors, so its group sums have to be taken before the next n.
        // The factor runs from 2 (n = 1) to 65536 (n = 16).
        VexaCommon::EvaluateShiftNErrorCpu<float>(total, s.quant.data(), s.errors.data(), 1 << n);
        for (int g = 0; g < groups; ++g) {
            float acc = 0.0f;
            for (int j = g * groupLength; j < (g + 1) * groupLength; ++j) {
                // The addition is done in double and rounded back to float at every element, so
                // the result depends on element order; summing in another order or in parts could
                // change the bits.
                acc = static_cast<float>(static_cast<double>(acc) + s.errors[j]);
            }
            // Row g holds the 16 shifts of one group, with shift n in column n - 1: group 2, shift
            // 5 goes to index 36.
            sums[g * 16 + n - 1] = acc;
        }
    }
    // No best shift is picked here; the sums are the end product, and this keeps the compiler from
    // discarding the work.
    benchmark::DoNotOptimize(sums.data());
}

void SetThreads(benchmark::State& state) {
    // The setting outlasts the benchmark that makes it, so each benchmark here sets its own thread
    // count before running.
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

void BM_SearchNInternelCpuVsPlain(benchmark::State& state, bool perTensor) {
    // Thread CPU time covers just the calling thread, so work handed to other threads would go
    // uncounted.
    omp_set_num_threads(1);
    Setup s(kChannels, perTensor);
    // A second Setup gives the baseline its own scratch and output buffers while the shared seed
    // keeps its input equal to the kernel's.
    Setup plain(kChannels, perTensor);
    kalibro_bench::RunPaired(
        state, {},
        [&] {
            VexaTfOp::SearchNInternelCpu(s.lists, s.shiftBits.data(), s.param);
            benchmark::DoNotOptimize(s.shiftBits.data());
        },
        [&] { BaselineSearch(plain); });
    state.SetItemsProcessed(state.iterations() * int64_t{kValues} * 16);
}

// The captured bool is perTensor and Arg is the thread count.
BENCHMARK_CAPTURE(BM_SearchNInternelCpu, per_channel_256, false)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchNInternelCpu, per_tensor, true)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchNInternelCpuVsPlain, per_channel_256, false)
    ->Apply(kalibro_bench::Paired)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchNInternelCpuVsPlain, per_tensor, true)
    ->Apply(kalibro_bench::Paired)
    ->Unit(benchmark::kMillisecond);

// 16M values in 256 channels, at 1 and 2 threads (wall time).
void BM_SearchNInternelCpu16M(benchmark::State& state) {
    SetThreads(state);
    constexpr int kLarge = 1 << 24;
    // 2^24 / 256 is exactly 65536 values per channel, with no remainder.
    Setup s(kChannels, false, kLarge);
    for (auto _ : state) {
        VexaTfOp::SearchNInternelCpu(s.lists, s.shiftBits.data(), s.param);
        benchmark::DoNotOptimize(s.shiftBits.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t{kLarge} * 16);
}
// Real time is needed to show the gain from a second thread, since CPU time of the main thread
// leaves out the other thread's share.
BENCHMARK(BM_SearchNInternelCpu16M)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);

std::vector<std::vector<int>> IntChannels(int channels, int perChannel) {
    std::mt19937 rng(11);
    // Values up to 2000000 in magnitude lie below 2^21, far outside the 16-bit range.
    std::uniform_int_distribution<int> dist(-2000000, 2000000);
    std::vector<std::vector<int>> data(channels, std::vector<int>(perChannel));
    for (auto& list : data) {
        for (int& v : list) {
            v = dist(rng);
        }
    }
    return data;
}

// Integer search: 256 channels of 4096 values; threads share out the channels.
void BM_SearchShiftBits(benchmark::State& state) {
    SetThreads(state);
    const std::vector<std::vector<int>> data = IntChannels(kChannels, 4096);
    std::vector<int> shiftBits;
    for (auto _ : state) {
        shiftBits.clear();
        VexaCommon::SearchShiftBits(data, shiftBits);
        benchmark::DoNotOptimize(shiftBits.data());
    }
    // One iteration counts 256 * 4096 * 16 = 16777216 evaluations.
    state.SetItemsProcessed(state.iterations() * int64_t{kChannels} * 4096 * 16);
}
BENCHMARK(BM_SearchShiftBits)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// The plain integer definition: per channel and shift, one error pass into a
// scratch list, then its sum in element order; the first strictly smallest wins.
void PlainShiftBits(const std::vector<std::vector<int>>& data, std::vector<int>& shiftBits) {
    std::vector<double> scratch;
    for (const std::vector<int>& list : data) {
        // Resizes the scratch to this list, so the sum below covers exactly its elements and
        // nothing left from a longer one.
        scratch.assign(list.size(), 0.0);
        double best = 0.0;
        int bestN = 1;
        for (int n = 1; n <= 16; ++n) {
            VexaCommon::EvaluateShiftNErrorCpu<int>(static_cast<int>(list.size()), list.data(), scratch.data(), 1 << n);
            // Accumulates in double throughout, unlike the float group sums of BaselineSearch.
            double sum = 0.0;
            for (double e : scratch) {
                sum += e;
            }
            // The first shift is taken unconditionally, so the initial best is never compared.
            // Sums of 5, 3, 3 for n = 1, 2, 3 give n = 2, because a tie keeps the earlier shift;
            // an empty list sums to 0 every time and gives 1.
            if (n == 1 || sum < best) {
                best = sum;
                bestN = n;
            }
        }
        shiftBits.push_back(bestN);
    }
}

void BM_SearchShiftBitsVsPlain(benchmark::State& state) {
    omp_set_num_threads(1);
    const std::vector<std::vector<int>> data = IntChannels(kChannels, 4096);
    std::vector<int> kernelBits;
    std::vector<int> plainBits;
    const auto kernel = [&] {
        kernelBits.clear();
        VexaCommon::SearchShiftBits(data, kernelBits);
        benchmark::DoNotOptimize(kernelBits.data());
    };
    const auto plain = [&] {
        // PlainShiftBits appends, so without this the list would grow by 256 entries per call and
        // no longer match one result per channel.
        plainBits.clear();
        PlainShiftBits(data, plainBits);
        benchmark::DoNotOptimize(plainBits.data());
    };
    kalibro_bench::RunPaired(state, {}, kernel, plain);
    // Checked once after timing, on the results of the last calls; the shifts must agree exactly
    // for every channel.
    if (kernelBits != plainBits) {
        state.SkipWithError("the kernel and the plain definition disagree");
    }
    state.SetItemsProcessed(state.iterations() * int64_t{kChannels} * 4096 * 16);
}
BENCHMARK(BM_SearchShiftBitsVsPlain)->Apply(kalibro_bench::Paired)->Unit(benchmark::kMillisecond);

// 16M integer values in 256 channels, at 1 and 2 threads (wall time).
void BM_SearchShiftBits16M(benchmark::State& state) {
    SetThreads(state);
    const std::vector<std::vector<int>> data = IntChannels(kChannels, (1 << 24) / kChannels);
    std::vector<int> shiftBits;
    for (auto _ : state) {
        shiftBits.clear();
        VexaCommon::SearchShiftBits(data, shiftBits);
        benchmark::DoNotOptimize(shiftBits.data());
    }
    // 2^24 values at 16 shifts come to 268435456 evaluations per iteration.
    state.SetItemsProcessed(state.iterations() * (int64_t{1} << 24) * 16);
}
BENCHMARK(BM_SearchShiftBits16M)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
