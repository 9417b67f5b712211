// strcpy_s / strncpy_s against the C library's strcpy / strncpy on the same
// strings, alternating in one process (bench_support.h): ratio = checked / C
// library per call. strncpy gets count = the string's length, so it writes
// exactly the characters (no padding) and strncpy_s the same plus the
// terminator.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/bench_support.h"
#include "checkedc/checkedc.h"

namespace {

constexpr int kCalls = 4096;
constexpr size_t kDestMax = 128;

// Room for the string: kDestMax, or twice the length for long strings.
size_t DestMaxFor(size_t length) {
    return length < kDestMax ? kDestMax : 2 * length;
}

// A value the compiler cannot see through. A single register operand: with
// benchmark::DoNotOptimize's "+m,r" on a local that a lambda captures by
// reference, GCC 12 dropped the local's initial store and the calls timed
// were the capacity-0 failure path.
size_t Opaque(size_t v) {
    asm volatile("" : "+r"(v));
    return v;
}

// Source and destination in one heap block, 2 KiB apart modulo 4 KiB: neither
// side's loads wait on stores to a nearby or 4 KiB-aliased address, which
// would time the stack layout instead of the copy.
struct Buffers {
    std::vector<char> bytes = std::vector<char>(16384, 'q');
    char* src;
    char* dest;
    explicit Buffers(size_t length) : src(bytes.data()), dest(bytes.data() + 8192 + 2048) { src[length] = '\0'; }
};

// Both sides must have copied the string, or the timing is of something else.
bool Copied(benchmark::State& state, int rc, const Buffers& b) {
    if (rc != 0 || std::strcmp(b.dest, b.src) != 0) {
        state.SkipWithError("the checked call did not copy the string");
        return false;
    }
    return true;
}

void BM_Strcpy(benchmark::State& state) {
    Buffers b(static_cast<size_t>(state.range(0)));
    const char* s = b.src;
    char* dest = b.dest;
    const size_t destMax = Opaque(kDestMax);
    if (!Copied(state, strcpy_s(dest, destMax, s), b)) {
        return;
    }
    kalibro_bench::RunPaired(
        state, kalibro_bench::Pairing{kCalls},
        [&] {
            benchmark::DoNotOptimize(strcpy_s(dest, destMax, s));
            benchmark::ClobberMemory();
        },
        [&] {
            benchmark::DoNotOptimize(std::strcpy(dest, s));
            benchmark::ClobberMemory();
        });
}

void BM_Strncpy(benchmark::State& state) {
    Buffers b(static_cast<size_t>(state.range(0)));
    const char* s = b.src;
    char* dest = b.dest;
    const size_t destMax = Opaque(DestMaxFor(static_cast<size_t>(state.range(0))));
    const size_t count = Opaque(static_cast<size_t>(state.range(0)));
    if (!Copied(state, strncpy_s(dest, destMax, s, count), b)) {
        return;
    }
    kalibro_bench::RunPaired(
        state, kalibro_bench::Pairing{kCalls},
        [&] {
            benchmark::DoNotOptimize(strncpy_s(dest, destMax, s, count));
            benchmark::ClobberMemory();
        },
        [&] {
            benchmark::DoNotOptimize(std::strncpy(dest, s, count));
            benchmark::ClobberMemory();
        });
}

BENCHMARK(BM_Strcpy)->Arg(8)->Arg(64);
BENCHMARK(BM_Strncpy)->Arg(8)->Arg(64)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
