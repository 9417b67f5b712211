// sprintf_s / snprintf_s against the C library's snprintf on the same cases,
// and strcpy_s / strcat_s against strcpy / strcat with a hand-written bounds
// check, each pair in one benchmark (bench_support.h RunPaired). Items are
// formatted strings or copied strings.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "checkedc/checkedc.h"

namespace {

// Compares checked formatting and string copying with their C library counterparts. For
// formatting, a corpus function makes a fixed list of calls through whatever printf-like callable
// it is given, so both sides format identical cases; RunCorpus turns corpus and callable into the
// two closures that RunPaired times. Floats have their own benchmark, which runs one format at a
// time over 4096 prepared values. The copy benchmarks at the end use CheckedStrcpy and
// CheckedStrcat as the baseline, so both sides pay for a bounds check.
constexpr size_t kBuf = 256;

// Each corpus calls fn(buf, size, format, args...) for its cases and returns
// the number of cases.
template <typename Fn>
int MixedCorpus(char* buf, Fn fn) {
    // Each call overwrites buf from the start. The count returned below must match the number of
    // fn calls, because RunCorpus divides the time by it; adding a case means raising it.
    fn(buf, kBuf, "%d", 12345);
    // Gives "0000beef|77    |": zero padding on the left, then space padding on the right.
    fn(buf, kBuf, "%08x|%-6u|", 0xBEEFu, 77u);
    fn(buf, kBuf, "%-10s|%5s", "name", "val");
    fn(buf, kBuf, "%c%c%c", 'a', 'b', 'c');
    fn(buf, kBuf, "id=%5d name=%s", 42, "tensor_0");
    fn(buf, kBuf, "%.3f", 3.14159265);
    fn(buf, kBuf, "%g", 0.000123456);
    // The value does not fit in 32 bits, so this exercises the long long path; the + flag adds
    // nothing to a negative number.
    fn(buf, kBuf, "%+lld", -9876543210LL);
    fn(buf, kBuf, "%s:%d", "key", 7);
    fn(buf, kBuf, "%10.4f|%e", 2.5, 1e-9);
    return 10;
}

template <typename Fn>
int IntegerCorpus(char* buf, Fn fn) {
    fn(buf, kBuf, "%d", 12345);
    fn(buf, kBuf, "%d %d %d", -1, 0, 2147483647);
    // The # flag puts a leading 0 on the octal number, so 8 prints as 010.
    fn(buf, kBuf, "%08x|%-6u|%#o", 0xBEEFu, 77u, 8u);
    fn(buf, kBuf, "%+lld", -9876543210LL);
    // Shows width, left alignment and precision side by side: "    3/4    /005".
    fn(buf, kBuf, "%5d/%-5d/%.3d", 3, 4, 5);
    // The largest unsigned 64-bit value, 20 digits long.
    fn(buf, kBuf, "%llu", 18446744073709551615ULL);
    return 6;
}

template <typename Fn>
int StringCorpus(char* buf, Fn fn) {
    fn(buf, kBuf, "%s", "a short string");
    fn(buf, kBuf, "%-12s|%12s|", "left", "right");
    fn(buf, kBuf, "%s/%s/%s", "usr", "local", "lib");
    // The precision cuts the string to five characters, so the result is "trunc!".
    fn(buf, kBuf, "%.5s%c", "truncate me", '!');
    fn(buf, kBuf, "prefix text %s suffix text", "middle");
    return 5;
}

// These generic lambdas give the three functions one signature, (buffer, size, format, arguments),
// so a corpus can call any of them. String literals arrive as const char* because the pack is
// taken by value.
const auto kSprintfS = [](char* b, size_t n, const char* f, auto... a) { return sprintf_s(b, n, f, a...); };
// snprintf_s takes a separate character limit; n - 1 leaves room for the terminator in a buffer of
// n.
const auto kSnprintfS = [](char* b, size_t n, const char* f, auto... a) { return snprintf_s(b, n, n - 1, f, a...); };
const auto kLibc = [](char* b, size_t n, const char* f, auto... a) { return std::snprintf(b, n, f, a...); };

// Calls of each side per timed batch: enough that the clock's cost stays small.
constexpr int kBatchCalls = 256;

// A function template cannot be passed as an argument until its Fn is fixed. Wrapping it in a
// generic lambda lets RunCorpus call the same corpus with different formatters.
const auto kMixed = [](char* b, auto fn) { return MixedCorpus(b, fn); };
const auto kInteger = [](char* b, auto fn) { return IntegerCorpus(b, fn); };
const auto kString = [](char* b, auto fn) { return StringCorpus(b, fn); };

// One pass over a corpus with ours against the same pass with the C library's
// snprintf; times per formatted string.
template <typename Corpus, typename Fn>
void RunCorpus(benchmark::State& state, Corpus corpus, Fn ours) {
    char buf[kBuf];
    // An untimed pass that yields the number of cases and also warms up the buffer.
    const int cases = corpus(buf, kLibc);
    const auto pass = [&](auto fn) {
        // fn is copied into the closure because it is a parameter of pass and is gone once pass
        // returns. corpus and buf belong to RunCorpus and outlive the timing, so references are
        // enough.
        return [&, fn] {
            corpus(buf, fn);
            benchmark::DoNotOptimize(buf);
            benchmark::ClobberMemory();
        };
    };
    kalibro_bench::RunPaired(state, {kBatchCalls, static_cast<double>(cases)}, pass(ours), pass(kLibc));
    // For the mixed corpus one iteration counts 256 * 10 = 2560 strings.
    state.SetItemsProcessed(state.iterations() * kBatchCalls * cases);
}

void BM_Mixed_sprintf_s(benchmark::State& s) {
    RunCorpus(s, kMixed, kSprintfS);
}
void BM_Mixed_snprintf_s(benchmark::State& s) {
    RunCorpus(s, kMixed, kSnprintfS);
}
void BM_Integer_sprintf_s(benchmark::State& s) {
    RunCorpus(s, kInteger, kSprintfS);
}
void BM_Integer_snprintf_s(benchmark::State& s) {
    RunCorpus(s, kInteger, kSnprintfS);
}
void BM_String_sprintf_s(benchmark::State& s) {
    RunCorpus(s, kString, kSprintfS);
}
void BM_String_snprintf_s(benchmark::State& s) {
    RunCorpus(s, kString, kSnprintfS);
}

BENCHMARK(BM_Mixed_sprintf_s)->Apply(kalibro_bench::Paired);
BENCHMARK(BM_Mixed_snprintf_s)->Apply(kalibro_bench::Paired);
BENCHMARK(BM_Integer_sprintf_s)->Apply(kalibro_bench::Paired);
BENCHMARK(BM_Integer_snprintf_s)->Apply(kalibro_bench::Paired);
BENCHMARK(BM_String_sprintf_s)->Apply(kalibro_bench::Paired);
BENCHMARK(BM_String_snprintf_s)->Apply(kalibro_bench::Paired);

// ---- floats as the record file prints them ------------------------------------------

// Finite floats uniform over bit patterns, and weights-like values from N(0, 0.05^2).
const std::vector<double>& FloatCorpus() {
    static const std::vector<double> values = [] {
        std::vector<double> v;
        std::mt19937 rng(11);
        std::normal_distribution<float> normal(0.0f, 0.05f);
        // Each accepted pattern adds two values, so the loop ends at exactly 4096: 2048 from
        // random bits and 2048 from the normal distribution, interleaved.
        while (v.size() < 4096) {
            const uint32_t bits = rng();
            float f;
            std::memcpy(&f, &bits, sizeof(f));
            // Drops infinities and NaNs, which would print as words rather than digits. Values are
            // stored as double, the type a float is promoted to in a variadic call.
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
    // Nine significant digits are enough to read a float back exactly. With %f the largest floats
    // have 39 digits before the point, about 47 characters in all, well inside kBuf.
    static const char* const kFormats[] = {"%.9g", "%e", "%f"};
    const char* format = kFormats[state.range(0)];
    state.SetLabel(format);
    const std::vector<double>& values = FloatCorpus();
    char buf[kBuf];
    kalibro_bench::RunPaired(
        state, {1, static_cast<double>(values.size())},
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
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values.size()));
}
BENCHMARK(BM_FloatFormat)->DenseRange(0, 2)->Apply(kalibro_bench::Paired);

// ---- short string copies --------------------------------------------------------

// The baseline: strcpy / strcat behind the checks a careful caller writes.
int CheckedStrcpy(char* dest, size_t destMax, const char* src) {
    if (dest == nullptr || src == nullptr || destMax == 0) {
        return 1;
    }
    const size_t n = std::strlen(src);
    // Equality is refused too, since the terminator needs a byte: with destMax = 128 a length of
    // 127 fits and 128 does not. On refusal dest becomes an empty string.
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
    // The bounded scan stops at destMax, so a dest without a terminator is detected instead of
    // being read past its end.
    const size_t d = strnlen(dest, destMax);
    const size_t n = std::strlen(src);
    if (d == destMax || d + n >= destMax) {
        dest[0] = '\0';
        return 1;
    }
    // Starting at dest + d, the terminator already found, spares strcat a second walk over the
    // existing text.
    std::strcat(dest + d, src);
    return 0;
}

void BM_Strcpy(benchmark::State& state) {
    const std::string src(static_cast<size_t>(state.range(0)), 'q');
    char dest[128];
    kalibro_bench::RunPaired(
        state, {kBatchCalls},
        [&] {
            benchmark::DoNotOptimize(strcpy_s(dest, sizeof dest, src.c_str()));
            benchmark::ClobberMemory();
        },
        [&] {
            benchmark::DoNotOptimize(CheckedStrcpy(dest, sizeof dest, src.c_str()));
            benchmark::ClobberMemory();
        });
    state.SetItemsProcessed(state.iterations() * kBatchCalls);
}

// Each call first restores the first half in dest (timed on both sides alike).
void BM_Strcat(benchmark::State& state) {
    const std::string half(static_cast<size_t>(state.range(0)) / 2, 'q');
    char dest[128];
    kalibro_bench::RunPaired(
        state, {kBatchCalls},
        [&] {
            // Copies the terminator as well, so each append starts from the same length. Without
            // this reset, 32-character halves would fill the 128 bytes after a few calls and the
            // rest of the batch would time the refusal path.
            std::memcpy(dest, half.c_str(), half.size() + 1);
            benchmark::DoNotOptimize(strcat_s(dest, sizeof dest, half.c_str()));
            benchmark::ClobberMemory();
        },
        [&] {
            std::memcpy(dest, half.c_str(), half.size() + 1);
            benchmark::DoNotOptimize(CheckedStrcat(dest, sizeof dest, half.c_str()));
            benchmark::ClobberMemory();
        });
    state.SetItemsProcessed(state.iterations() * kBatchCalls);
}

// The argument is the final string length in both benchmarks: 64 means one 64-character copy here,
// and 32 + 32 for BM_Strcat.
BENCHMARK(BM_Strcpy)->Arg(16)->Arg(32)->Arg(64)->Apply(kalibro_bench::Paired);
BENCHMARK(BM_Strcat)->Arg(16)->Arg(32)->Arg(64)->Apply(kalibro_bench::Paired);

}  // namespace

BENCHMARK_MAIN();
