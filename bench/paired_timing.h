/*
 * Adapts a plain call count to kalibro_bench::RunPaired, which does all the timing; the count is
 * the only Pairing member set here.
 */
#ifndef BENCH_PAIRED_TIMING_H
#define BENCH_PAIRED_TIMING_H

// Kept until bench_checkedc_str.cpp and bench_checkedc_mem.cpp include bench_support.h themselves.

#include "bench_support.h"

namespace bench_support {

// Overloads differ by argument count: each before-callable follows the callable it belongs to.
template <typename Ours, typename OursBefore, typename Baseline, typename BaseBefore>
void RunPaired(benchmark::State& state, int calls, Ours ours, OursBefore oursBefore, Baseline baseline,
               BaseBefore baseBefore) {
    kalibro_bench::RunPaired(state, kalibro_bench::Pairing{calls}, ours, oursBefore, baseline, baseBefore);
}

template <typename Ours, typename Baseline>
void RunPaired(benchmark::State& state, int calls, Ours ours, Baseline baseline) {
    kalibro_bench::RunPaired(state, kalibro_bench::Pairing{calls}, ours, baseline);
}

}  // namespace bench_support

#endif
