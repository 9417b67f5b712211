// memcpy_s / memmove_s / memset_s against the C library's memcpy / memmove /
// memset on the same buffers, alternating in one process (bench_support.h):
// ratio = checked / C library per call. Sizes from 16 B to 1 MiB.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/bench_support.h"
#include "checkedc/checkedc.h"

namespace {

// Enough calls per timed batch that the clock's own cost stays small.
int CallsFor(size_t n) {
    return n <= 4096 ? 4096 : 8;
}

// A value the compiler cannot see through (a single register operand; see
// bench_checkedc_str.cpp for what "+m,r" did to a captured local).
size_t Opaque(size_t v) {
    asm volatile("" : "+r"(v));
    return v;
}

// The checked call must have done the work, or the timing is of something else.
bool Succeeded(benchmark::State& state, int rc, const unsigned char* d, unsigned char expected, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (d[i] != expected) {
            rc = -1;
            break;
        }
    }
    if (rc != 0) {
        state.SkipWithError("the checked call did not write the buffer");
        return false;
    }
    return true;
}

using CheckedCopy = int (*)(void*, size_t, const void*, size_t);
using LibcCopy = void* (*)(void*, const void*, size_t);

template <CheckedCopy Checked, LibcCopy Libc>
void BM_Copy(benchmark::State& state) {
    const size_t n = Opaque(static_cast<size_t>(state.range(0)));
    std::vector<unsigned char> src(n, 0x5A);
    std::vector<unsigned char> dst(n);
    unsigned char* d = dst.data();
    const unsigned char* s = src.data();
    if (!Succeeded(state, Checked(d, n, s, n), d, 0x5A, n)) {
        return;
    }
    kalibro_bench::RunPaired(
        state, kalibro_bench::Pairing{CallsFor(n)},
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
    const size_t n = Opaque(static_cast<size_t>(state.range(0)));
    std::vector<unsigned char> dst(n);
    unsigned char* d = dst.data();
    if (!Succeeded(state, memset_s(d, n, 0x3C, n), d, 0x3C, n)) {
        return;
    }
    kalibro_bench::RunPaired(
        state, kalibro_bench::Pairing{CallsFor(n)},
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
