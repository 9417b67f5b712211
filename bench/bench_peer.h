#ifndef BENCH_BENCH_PEER_H
#define BENCH_BENCH_PEER_H

// Ours against the peer a user would reach for, in one process: every
// iteration runs both, alternating, each timed with the thread's CPU clock,
// so load from other processes hits both sides alike. The reported time is
// ours per iteration; counters carry both times per item and the ratio
// ours / peer (below 1: ours is faster). Register with Peer() below.

#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdint>

namespace kalibro_bench {

inline double ThreadSeconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// ours() and peer() each process `items` items per call.
template <typename Ours, typename PeerFn>
void RunAgainstPeer(benchmark::State& state, int64_t items, Ours ours, PeerFn peer) {
    double oursTotal = 0;
    double peerTotal = 0;
    bool oursFirst = true;
    for (auto _ : state) {
        // Swapping the order each iteration keeps cache warm-up even.
        for (int k = 0; k < 2; ++k) {
            const bool runOurs = (k == 0) == oursFirst;
            const double t0 = ThreadSeconds();
            if (runOurs) {
                ours();
            } else {
                peer();
            }
            const double dt = ThreadSeconds() - t0;
            if (runOurs) {
                oursTotal += dt;
                state.SetIterationTime(dt);
            } else {
                peerTotal += dt;
            }
        }
        oursFirst = !oursFirst;
    }
    const double n = static_cast<double>(state.iterations()) * static_cast<double>(items);
    state.counters["ours_ns"] = benchmark::Counter(oursTotal * 1e9 / n);
    state.counters["peer_ns"] = benchmark::Counter(peerTotal * 1e9 / n);
    state.counters["ratio"] = benchmark::Counter(peerTotal > 0 ? oursTotal / peerTotal : 0);
    state.SetItemsProcessed(static_cast<int64_t>(n));
}

// For ->Apply(Peer): manual time (ours only); mean, median and spread of 5 repetitions.
inline void Peer(benchmark::internal::Benchmark* b) {
    b->UseManualTime()->Repetitions(5)->ReportAggregatesOnly(true);
}

}  // namespace kalibro_bench

#endif
