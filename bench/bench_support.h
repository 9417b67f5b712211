#ifndef BENCH_BENCH_SUPPORT_H
#define BENCH_BENCH_SUPPORT_H

// What the benchmarks share: inputs, the clocks, and the runner that times a
// kernel against its baseline in the same process.

#include <benchmark/benchmark.h>
#include <omp.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <random>
#include <vector>

namespace kalibro_bench {

// n weights drawn from N(0, 0.05^2) with a fixed seed, as a trained layer's.
inline std::vector<float> NormalWeights(size_t n) {
    std::vector<float> v(n);
    std::mt19937 rng(42);
    std::normal_distribution<float> dist(0.0f, 0.05f);
    for (float& x : v) {
        x = dist(rng);
    }
    return v;
}

// CPU time of the calling thread: on a shared machine wall time mostly
// measures the neighbours, so work done on the calling thread is timed by it.
inline double ThreadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Wall time, for work spread over a thread team or waiting on I/O, of which
// the calling thread's CPU time sees only a part.
inline double WallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

enum class Clock { kThreadCpu, kWall };

// The clock for work split over the OpenMP team: one thread's CPU time when
// the team is that thread, else the wall clock (waiting threads are no work).
inline Clock TeamClock() {
    return omp_get_max_threads() == 1 ? Clock::kThreadCpu : Clock::kWall;
}

inline double Now(Clock clock) {
    return clock == Clock::kWall ? WallSeconds() : ThreadSeconds();
}

inline double Median(std::vector<double> v) {
    if (v.empty()) {
        return 0.0;
    }
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

struct Pairing {
    int calls = 1;       // calls of each side per timed batch: enough that the clock's cost stays small
    double items = 1.0;  // items one call processes; ours_ns and base_ns are per item
    Clock clock = Clock::kThreadCpu;
};

// Runs before() untimed, then fn() `calls` times; seconds for the calls.
template <typename Fn, typename Before>
double TimeBatch(Clock clock, int calls, Fn& fn, Before& before) {
    before();
    const double start = Now(clock);
    for (int i = 0; i < calls; ++i) {
        fn();
    }
    return Now(clock) - start;
}

struct PairedTimes {
    double oursNs = 0.0;
    double baseNs = 0.0;
    double Ratio() const { return baseNs > 0.0 ? oursNs / baseNs : 0.0; }
};

// Ours against its baseline in one process. Every iteration times one batch
// of each side, alternating which goes first, so load from other processes
// hits both alike and neither always runs on the other's warm cache.
// oursBefore / baseBefore run untimed before each batch of their side (fresh
// inputs for in-place kernels). The iteration time is ours (register with
// ->Apply(Paired)). Counters: ours_ns and base_ns, the medians over the
// iterations of the time per item, and ratio = ours / baseline (below 1: ours
// is faster). Kept out of line so the timed calls are not specialised on what
// the benchmark's setup knows (say, where its buffers lie), as a library
// caller's would not be.
template <typename Ours, typename OursBefore, typename Base, typename BaseBefore>
__attribute__((noinline)) PairedTimes RunPaired(benchmark::State& state, const Pairing& how, Ours&& ours,
                                                OursBefore&& oursBefore, Base&& base, BaseBefore&& baseBefore) {
    std::vector<double> oursSeconds;
    std::vector<double> baseSeconds;
    bool oursFirst = true;
    for (auto _ : state) {
        if (!oursFirst) {
            baseSeconds.push_back(TimeBatch(how.clock, how.calls, base, baseBefore));
        }
        const double o = TimeBatch(how.clock, how.calls, ours, oursBefore);
        if (oursFirst) {
            baseSeconds.push_back(TimeBatch(how.clock, how.calls, base, baseBefore));
        }
        oursSeconds.push_back(o);
        state.SetIterationTime(o);
        oursFirst = !oursFirst;
    }
    const double nsPerItem = 1e9 / (static_cast<double>(how.calls) * how.items);
    const PairedTimes t{Median(oursSeconds) * nsPerItem, Median(baseSeconds) * nsPerItem};
    state.counters["ours_ns"] = t.oursNs;
    state.counters["base_ns"] = t.baseNs;
    state.counters["ratio"] = t.Ratio();
    return t;
}

template <typename Ours, typename Base>
PairedTimes RunPaired(benchmark::State& state, const Pairing& how, Ours&& ours, Base&& base) {
    const auto nothing = [] {};
    return RunPaired(state, how, ours, nothing, base, nothing);
}

// For ->Apply(Paired): the reported time is ours alone.
inline void Paired(benchmark::internal::Benchmark* b) {
    b->UseManualTime();
}

}  // namespace kalibro_bench

#endif
