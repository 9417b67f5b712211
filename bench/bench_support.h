#ifndef BENCH_BENCH_SUPPORT_H
#define BENCH_BENCH_SUPPORT_H

// Inputs the benchmarks share.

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

}  // namespace kalibro_bench

#endif
