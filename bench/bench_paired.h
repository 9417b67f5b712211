#ifndef BENCH_BENCH_PAIRED_H
#define BENCH_BENCH_PAIRED_H

// A kernel and its baseline timed in the same iterations, alternating which
// goes first so both see the same machine load. Times are the calling
// thread's CPU time: on a shared machine wall time mostly measures the
// neighbours, and both sides run on the calling thread.

#include <benchmark/benchmark.h>

#include <ctime>

namespace kalibro_bench {

inline double ThreadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

template <typename F>
double ThreadSecondsOf(F&& f) {
    const double start = ThreadSeconds();
    f();
    return ThreadSeconds() - start;
}

// The iteration time is the kernel's (register with UseManualTime); the
// counter `speedup` is baseline time / kernel time over all iterations.
template <typename K, typename B>
void RunAgainstBaseline(benchmark::State& state, K&& kernel, B&& baseline) {
    double kernelTotal = 0.0;
    double baselineTotal = 0.0;
    bool kernelFirst = true;
    for (auto _ : state) {
        double b = kernelFirst ? 0.0 : ThreadSecondsOf(baseline);
        const double k = ThreadSecondsOf(kernel);
        if (kernelFirst) {
            b = ThreadSecondsOf(baseline);
        }
        kernelFirst = !kernelFirst;
        kernelTotal += k;
        baselineTotal += b;
        state.SetIterationTime(k);
    }
    state.counters["speedup"] = baselineTotal / kernelTotal;
}

}  // namespace kalibro_bench

#endif
