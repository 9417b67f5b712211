#ifndef KALIBRO_COMMON_PARALLEL_H
#define KALIBRO_COMMON_PARALLEL_H

#include <omp.h>

#include <algorithm>
#include <cstdint>

#include "kalibro/common/message_sink.h"

namespace util {

struct BlockRange {
    int64_t begin;
    int64_t end;
};

// The static schedule every parallel loop uses: thread t of T takes the
// contiguous block of n / T iterations starting at t * q + min(t, r), the first
// r = n mod T threads taking one extra.
inline BlockRange StaticBlock(int64_t n, int64_t threads, int64_t thread) {
    if (n <= 0 || threads <= 0) {
        return {0, 0};
    }
    const int64_t q = n / threads;
    const int64_t r = n % threads;
    const int64_t begin = thread * q + std::min(thread, r);
    return {begin, begin + q + (thread < r ? 1 : 0)};
}

// Installs a message sink on this thread for its lifetime.
class ScopedMessageSink {
public:
    explicit ScopedMessageSink(KalibroMessageSink sink) : previous_(KalibroExchangeMessageSink(sink)) {}
    ~ScopedMessageSink() { KalibroExchangeMessageSink(previous_); }
    ScopedMessageSink(const ScopedMessageSink&) = delete;
    ScopedMessageSink& operator=(const ScopedMessageSink&) = delete;

private:
    KalibroMessageSink previous_;
};

// Runs body(begin, end) once per thread over its static block, in one OpenMP
// parallel region with the runtime's default team. Inside an active region the
// team is a single thread unless nesting was enabled by the host. Each worker
// reports to the caller's message sink while it runs the body, so the lines of
// one call reach whoever made it.
template <typename Body>
void ParallelForBlocks(int64_t n, Body&& body) {
    if (n <= 0) {
        return;
    }
    const KalibroMessageSink caller = KalibroCurrentMessageSink();
#pragma omp parallel
    {
        const ScopedMessageSink sink(caller);
        const BlockRange block = StaticBlock(n, omp_get_num_threads(), omp_get_thread_num());
        if (block.begin < block.end) {
            body(block.begin, block.end);
        }
    }
}

// Runs body(i) for every i in [0, n) under the static schedule.
template <typename Body>
void ParallelFor(int64_t n, Body&& body) {
    ParallelForBlocks(n, [&body](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            body(i);
        }
    });
}

}  // namespace util

#endif
