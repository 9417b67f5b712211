// librankfit: GetRank on a 512x512x3x3 layer, and the checked copy / fill
// against the C library's memcpy / memset in the same run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "rankfit/rankfit.h"

namespace {

// A non-increasing spectrum shaped like a trained layer's: a decaying signal
// part on top of a noise bulk.
std::vector<double> LayerSpectrum(int n)
{
    std::vector<double> s(n);
    for (int i = 0; i < n; ++i) {
        const double x = static_cast<double>(i) / n;
        s[i] = 40.0 * std::exp(-static_cast<double>(i) / 60.0) + 3.0 * std::sqrt(1.0 - x) + 0.1;
    }
    return s;
}

void BM_GetRank_512x512_k3(benchmark::State& state)
{
    TensorDecompose::ConvInfo info{512, 512, 3, 3, 1, 1, 1, 1, 1};
    const std::vector<double> s = LayerSpectrum(1536);
    int rank = 0;
    for (auto _ : state) {
        rank = GetRank(&info, s.data(), static_cast<int>(s.size()));
        benchmark::DoNotOptimize(rank);
    }
    state.counters["rank"] = rank;
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.size()));
}
BENCHMARK(BM_GetRank_512x512_k3)->Unit(benchmark::kMicrosecond);

// Sizes come from state.range so the compiler cannot inline a fixed-size
// memcpy into the baseline.
template <int (*Fn)(void*, size_t, const void*, size_t)>
void BM_CheckedCopy(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> src(n, 0x5A);
    std::vector<unsigned char> dst(n);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Fn(dst.data(), n, src.data(), n));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}

void BM_LibcMemcpy(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> src(n, 0x5A);
    std::vector<unsigned char> dst(n);
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::memcpy(dst.data(), src.data(), n));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}

template <int (*Fn)(void*, size_t, int, size_t)>
void BM_CheckedFill(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> dst(n);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Fn(dst.data(), n, 0x3C, n));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}

void BM_LibcMemset(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> dst(n);
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::memset(dst.data(), 0x3C, n));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}

BENCHMARK(BM_LibcMemcpy)->Arg(64)->Arg(4096);
BENCHMARK_TEMPLATE(BM_CheckedCopy, memcpy_s)->Arg(64)->Arg(4096);
BENCHMARK_TEMPLATE(BM_CheckedCopy, memcpy_sOptAsm)->Arg(64)->Arg(4096);
BENCHMARK_TEMPLATE(BM_CheckedCopy, memcpy_sOptTc)->Arg(64)->Arg(4096);
BENCHMARK(BM_LibcMemset)->Arg(64)->Arg(4096);
BENCHMARK_TEMPLATE(BM_CheckedFill, memset_s)->Arg(64)->Arg(4096);
BENCHMARK_TEMPLATE(BM_CheckedFill, memset_sOptAsm)->Arg(64)->Arg(4096);
BENCHMARK_TEMPLATE(BM_CheckedFill, memset_sOptTc)->Arg(64)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
