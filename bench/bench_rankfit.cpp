// GetRank at flattened widths L = 256 / 1536 / 4608 against the estimator as
// first written (tests/oracle/evbmf.h: a fresh array per step of
// every objective evaluation), and GetRank after the allocator has returned
// its free memory to the system against GetRank warm. A plain numpy + scipy
// EVBMF on the same spectra is timed by bench/evbmf_reference.py. Each pair runs
// in one benchmark (bench_support.h RunPaired): ratio = ours / baseline.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cmath>
#include <vector>

#include "bench_support.h"
#include "rankfit/rankfit.h"
#include "tests/oracle/evbmf.h"

namespace {

// A non-increasing spectrum shaped like a trained layer's: a decaying signal
// part on top of a noise bulk (bench/evbmf_reference.py builds the same).
std::vector<double> LayerSpectrum(int n) {
    std::vector<double> s(n);
    for (int i = 0; i < n; ++i) {
        const double x = static_cast<double>(i) / n;
        s[i] = 40.0 * std::exp(-static_cast<double>(i) / 60.0) + 3.0 * std::sqrt(1.0 - x) + 0.1;
    }
    return s;
}

// Square layers with L = M = width: 256x256 1x1, 512x512 3x3, 1536x1536 3x3.
TensorDecompose::ConvInfo LayerOfWidth(int width) {
    const int kernel = width == 256 ? 1 : 3;
    const int channels = width / kernel;
    return TensorDecompose::ConvInfo{channels, channels, kernel, kernel, 1, 1, 1, 1, 1};
}

void BM_GetRank(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    TensorDecompose::ConvInfo info = LayerOfWidth(width);
    const std::vector<double> s = LayerSpectrum(width);
    int rank = 0;
    unsigned int raw = 0;
    kalibro_bench::RunPaired(
        state, {},
        [&] {
            rank = GetRank(&info, s.data(), width);
            benchmark::DoNotOptimize(rank);
        },
        [&] {
            raw = evbmf_reference::Evbmf(width, width, s);
            benchmark::DoNotOptimize(raw);
        });
    state.counters["rank"] = rank;
    state.counters["raw_rank_reference"] = raw;
}
BENCHMARK(BM_GetRank)->Arg(256)->Arg(1536)->Arg(4608)->Apply(kalibro_bench::Paired);

// Memory handed back to the system between calls (malloc_trim, untimed) must
// not make a call slower: ratio = trimmed / warm.
void BM_GetRankTrimmed(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    TensorDecompose::ConvInfo info = LayerOfWidth(width);
    const std::vector<double> s = LayerSpectrum(width);
    const auto call = [&] { benchmark::DoNotOptimize(GetRank(&info, s.data(), width)); };
    kalibro_bench::RunPaired(
        state, {}, call, [] { malloc_trim(0); }, call, [] {});
}
BENCHMARK(BM_GetRankTrimmed)->Arg(4608)->Apply(kalibro_bench::Paired);

}  // namespace

BENCHMARK_MAIN();
