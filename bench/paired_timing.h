#ifndef BENCH_PAIRED_TIMING_H
#define BENCH_PAIRED_TIMING_H

// Ours against a baseline in one process. Each benchmark iteration times one
// batch of calls of each, in alternating order, on the thread's CPU clock, so
// load from other processes hits both alike. Counters: the median time per
// call of each side (ns) and ratio = ours / baseline (below 1 is faster).
// Run with --benchmark_repetitions=5 for the median of five.

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <vector>

namespace bench_support {

inline double ThreadCpuNs() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

inline double Median(std::vector<double> v) {
    if (v.empty()) {
        return 0.0;
    }
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

// Runs before() untimed, then calls fn() `calls` times; ns per call.
template <typename Fn, typename Before>
double TimeBatch(Fn& fn, Before& before, int calls) {
    before();
    const double t0 = ThreadCpuNs();
    for (int i = 0; i < calls; ++i) {
        fn();
    }
    return (ThreadCpuNs() - t0) / calls;
}

// oursBefore / baseBefore run untimed before each batch of their side.
template <typename Ours, typename OursBefore, typename Baseline, typename BaseBefore>
void RunPaired(benchmark::State& state, int calls, Ours ours, OursBefore oursBefore, Baseline baseline,
               BaseBefore baseBefore) {
    std::vector<double> oursNs;
    std::vector<double> baseNs;
    bool oursFirst = true;
    for (auto _ : state) {
        if (oursFirst) {
            oursNs.push_back(TimeBatch(ours, oursBefore, calls));
            baseNs.push_back(TimeBatch(baseline, baseBefore, calls));
        } else {
            baseNs.push_back(TimeBatch(baseline, baseBefore, calls));
            oursNs.push_back(TimeBatch(ours, oursBefore, calls));
        }
        oursFirst = !oursFirst;
    }
    const double o = Median(oursNs);
    const double b = Median(baseNs);
    state.counters["ours_ns"] = o;
    state.counters["base_ns"] = b;
    state.counters["ratio"] = b > 0.0 ? o / b : 0.0;
}

template <typename Ours, typename Baseline>
void RunPaired(benchmark::State& state, int calls, Ours ours, Baseline baseline) {
    const auto nothing = [] {};
    RunPaired(state, calls, ours, nothing, baseline, nothing);
}

}  // namespace bench_support

#endif
