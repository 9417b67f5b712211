// memcpy_s / memmove_s / memset_s against the C library's memcpy / memmove /
// memset on the same buffers, alternating in one process (paired_timing.h):
// ratio = checked / C library per call. Sizes from 16 B to 1 MiB.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/paired_timing.h"
#include "checkedc/checkedc.h"

namespace {

// Enough calls per timed batch that the clock's own cost stays small.
int CallsFor(size_t n) {
    return n <= 4096 ? 4096 : 8;
}

using CheckedCopy = int (*)(void*, size_t, const void*, size_t);
using LibcCopy = void* (*)(void*, const void*, size_t);

template <CheckedCopy Checked, LibcCopy Libc>
void BM_Copy(benchmark::State& state) {
    size_t n = static_cast<size_t>(state.range(0));
    benchmark::DoNotOptimize(n);
    std::vector<unsigned char> src(n, 0x5A);
    std::vector<unsigned char> dst(n);
    unsigned char* d = dst.data();
    const unsigned char* s = src.data();
    bench_support::RunPaired(
        state, CallsFor(n),
        [&] {
            benchmark::DoNotOptimize(Checked(d, n, s, n));
            benchmark::ClobberMemory();
        },
        [&] {
            benchmark::DoNotOptimize(Libc(d, s, n));
            benchmark::ClobberMemory();
        });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void BM_Memcpy(benchmark::State& state) {
    BM_Copy<memcpy_s, std::memcpy>(state);
}

void BM_Memmove(benchmark::State& state) {
    BM_Copy<memmove_s, std::memmove>(state);
}

void BM_Memset(benchmark::State& state) {
    size_t n = static_cast<size_t>(state.range(0));
    benchmark::DoNotOptimize(n);
    std::vector<unsigned char> dst(n);
    unsigned char* d = dst.data();
    bench_support::RunPaired(
        state, CallsFor(n),
        [&] {
            benchmark::DoNotOptimize(memset_s(d, n, 0x3C, n));
            benchmark::ClobberMemory();
        },
        [&] {
            benchmark::DoNotOptimize(std::memset(d, 0x3C, n));
            benchmark::ClobberMemory();
        });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

#define CHECKEDC_MEM_SIZES Arg(16)->Arg(32)->Arg(64)->Arg(128)->Arg(256)->Arg(4096)->Arg(1 << 20)
BENCHMARK(BM_Memcpy)->CHECKEDC_MEM_SIZES;
BENCHMARK(BM_Memmove)->CHECKEDC_MEM_SIZES;
BENCHMARK(BM_Memset)->CHECKEDC_MEM_SIZES;

}  // namespace

BENCHMARK_MAIN();
