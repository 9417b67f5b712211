// sprintf_s / snprintf_s against the C library's snprintf on the same cases,
// and strcpy_s / strcat_s against strcpy / strcat with a hand-written bounds
// check. Items are formatted strings or copied strings.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_peer.h"
#include "checkedc/checkedc.h"

namespace {

constexpr size_t kBuf = 256;

// Each corpus calls fn(buf, size, format, args...) for its cases and returns
// the number of cases.
template <typename Fn>
int MixedCorpus(char* buf, Fn fn) {
    fn(buf, kBuf, "%d", 12345);
    fn(buf, kBuf, "%08x|%-6u|", 0xBEEFu, 77u);
    fn(buf, kBuf, "%-10s|%5s", "name", "val");
    fn(buf, kBuf, "%c%c%c", 'a', 'b', 'c');
    fn(buf, kBuf, "id=%5d name=%s", 42, "tensor_0");
    fn(buf, kBuf, "%.3f", 3.14159265);
    fn(buf, kBuf, "%g", 0.000123456);
    fn(buf, kBuf, "%+lld", -9876543210LL);
    fn(buf, kBuf, "%s:%d", "key", 7);
    fn(buf, kBuf, "%10.4f|%e", 2.5, 1e-9);
    return 10;
}

template <typename Fn>
int IntegerCorpus(char* buf, Fn fn) {
    fn(buf, kBuf, "%d", 12345);
    fn(buf, kBuf, "%d %d %d", -1, 0, 2147483647);
    fn(buf, kBuf, "%08x|%-6u|%#o", 0xBEEFu, 77u, 8u);
    fn(buf, kBuf, "%+lld", -9876543210LL);
    fn(buf, kBuf, "%5d/%-5d/%.3d", 3, 4, 5);
    fn(buf, kBuf, "%llu", 18446744073709551615ULL);
    return 6;
}

template <typename Fn>
int StringCorpus(char* buf, Fn fn) {
    fn(buf, kBuf, "%s", "a short string");
    fn(buf, kBuf, "%-12s|%12s|", "left", "right");
    fn(buf, kBuf, "%s/%s/%s", "usr", "local", "lib");
    fn(buf, kBuf, "%.5s%c", "truncate me", '!');
    fn(buf, kBuf, "prefix text %s suffix text", "middle");
    return 5;
}

const auto kSprintfS = [](char* b, size_t n, const char* f, auto... a) { return sprintf_s(b, n, f, a...); };
const auto kSnprintfS = [](char* b, size_t n, const char* f, auto... a) { return snprintf_s(b, n, n - 1, f, a...); };
const auto kLibc = [](char* b, size_t n, const char* f, auto... a) { return std::snprintf(b, n, f, a...); };

template <typename Corpus, typename Fn>
void RunCorpus(benchmark::State& state, Corpus corpus, Fn fn) {
    char buf[kBuf];
    int items = 0;
    for (auto _ : state) {
        items += corpus(buf, fn);
        benchmark::DoNotOptimize(buf);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(items);
}

void BM_Mixed_sprintf_s(benchmark::State& s) {
    RunCorpus(
        s, [](char* b, auto f) { return MixedCorpus(b, f); }, kSprintfS);
}
void BM_Mixed_snprintf_s(benchmark::State& s) {
    RunCorpus(
        s, [](char* b, auto f) { return MixedCorpus(b, f); }, kSnprintfS);
}
void BM_Mixed_libc_snprintf(benchmark::State& s) {
    RunCorpus(
        s, [](char* b, auto f) { return MixedCorpus(b, f); }, kLibc);
}
void BM_Integer_sprintf_s(benchmark::State& s) {
    RunCorpus(
        s, [](char* b, auto f) { return IntegerCorpus(b, f); }, kSprintfS);
}
void BM_Integer_snprintf_s(benchmark::State& s) {
    RunCorpus(
        s, [](char* b, auto f) { return IntegerCorpus(b, f); }, kSnprintfS);
}
void BM_Integer_libc_snprintf(benchmark::State& s) {
    RunCorpus(
        s, [](char* b, auto f) { return IntegerCorpus(b, f); }, kLibc);
}
void BM_String_sprintf_s(benchmark::State& s) {
    RunCorpus(
        s, [](char* b, auto f) { return StringCorpus(b, f); }, kSprintfS);
}
void BM_String_snprintf_s(benchmark::State& s) {
    RunCorpus(
        s, [](char* b, auto f) { return StringCorpus(b, f); }, kSnprintfS);
}
void BM_String_libc_snprintf(benchmark::State& s) {
    RunCorpus(
        s, [](char* b, auto f) { return StringCorpus(b, f); }, kLibc);
}

BENCHMARK(BM_Mixed_sprintf_s);
BENCHMARK(BM_Mixed_snprintf_s);
BENCHMARK(BM_Mixed_libc_snprintf);
BENCHMARK(BM_Integer_sprintf_s);
BENCHMARK(BM_Integer_snprintf_s);
BENCHMARK(BM_Integer_libc_snprintf);
BENCHMARK(BM_String_sprintf_s);
BENCHMARK(BM_String_snprintf_s);
BENCHMARK(BM_String_libc_snprintf);

// ---- floats as the record file prints them ------------------------------------------

// Finite floats uniform over bit patterns, and weights-like values from N(0, 0.05^2).
const std::vector<double>& FloatCorpus() {
    static const std::vector<double> values = [] {
        std::vector<double> v;
        std::mt19937 rng(11);
        std::normal_distribution<float> normal(0.0f, 0.05f);
        while (v.size() < 4096) {
            const uint32_t bits = rng();
            float f;
            std::memcpy(&f, &bits, sizeof(f));
            if (std::isfinite(f)) {
                v.push_back(f);
                v.push_back(normal(rng));
            }
        }
        return v;
    }();
    return values;
}

// state.range(0) picks the format.
void BM_FloatFormat(benchmark::State& state) {
    static const char* const kFormats[] = {"%.9g", "%e", "%f"};
    const char* format = kFormats[state.range(0)];
    state.SetLabel(format);
    const std::vector<double>& values = FloatCorpus();
    char buf[kBuf];
    kalibro_bench::RunAgainstPeer(
        state, static_cast<int64_t>(values.size()),
        [&] {
            for (double v : values) {
                benchmark::DoNotOptimize(sprintf_s(buf, kBuf, format, v));
            }
        },
        [&] {
            for (double v : values) {
                benchmark::DoNotOptimize(std::snprintf(buf, kBuf, format, v));
            }
        });
}
BENCHMARK(BM_FloatFormat)->DenseRange(0, 2)->Apply(kalibro_bench::Peer);

// ---- short string copies --------------------------------------------------------

// The baseline: strcpy / strcat behind the checks a careful caller writes.
int CheckedStrcpy(char* dest, size_t destMax, const char* src) {
    if (dest == nullptr || src == nullptr || destMax == 0) {
        return 1;
    }
    const size_t n = std::strlen(src);
    if (n >= destMax) {
        dest[0] = '\0';
        return 1;
    }
    std::strcpy(dest, src);
    return 0;
}

int CheckedStrcat(char* dest, size_t destMax, const char* src) {
    if (dest == nullptr || src == nullptr || destMax == 0) {
        return 1;
    }
    const size_t d = strnlen(dest, destMax);
    const size_t n = std::strlen(src);
    if (d == destMax || d + n >= destMax) {
        dest[0] = '\0';
        return 1;
    }
    std::strcat(dest + d, src);
    return 0;
}

template <int (*Copy)(char*, size_t, const char*)>
void BM_Copy(benchmark::State& state) {
    const std::string src(static_cast<size_t>(state.range(0)), 'q');
    char dest[128];
    for (auto _ : state) {
        benchmark::DoNotOptimize(Copy(dest, sizeof dest, src.c_str()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

template <int (*Cat)(char*, size_t, const char*)>
void BM_Cat(benchmark::State& state) {
    const std::string half(static_cast<size_t>(state.range(0)) / 2, 'q');
    char dest[128];
    for (auto _ : state) {
        std::memcpy(dest, half.c_str(), half.size() + 1);
        benchmark::DoNotOptimize(Cat(dest, sizeof dest, half.c_str()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_TEMPLATE(BM_Copy, strcpy_s)->Arg(16)->Arg(32)->Arg(64);
BENCHMARK_TEMPLATE(BM_Copy, CheckedStrcpy)->Arg(16)->Arg(32)->Arg(64);
BENCHMARK_TEMPLATE(BM_Cat, strcat_s)->Arg(16)->Arg(32)->Arg(64);
BENCHMARK_TEMPLATE(BM_Cat, CheckedStrcat)->Arg(16)->Arg(32)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
