#ifndef KALIBRO_QUANT_NUQ_INTERNAL_H
#define KALIBRO_QUANT_NUQ_INTERNAL_H

// Internal to the NUQ kernels: the position of a value among the Lloyd
// thresholds, shared by the scalar path and the vector path that reproduces
// it. Nothing here is exported.

#include <cstddef>
#include <cstdint>

#include "kalibro/common/cpu_internal.h"

namespace VexaCommon {
namespace internal {

// Sorted thresholds t_1 < ... < t_{m-1} and a grid of buckets over them. The
// bucket of v is a monotone function of v, so a threshold in an earlier
// bucket is below every v of bucket b and one in a later bucket above it:
// position(v) = base[b] + the number of the window thresholds from base[b] on
// that are <= v. Thresholds past bucket b's own compare false, and the padding
// after the last is +inf.
template <typename T>
struct NuqPositionTable {
    float lo;          // the bucket's formula, in float for both types
    float perUnit;     // buckets per unit, > 0 or 0 for a single bucket
    float lastBucket;  // buckets - 1
    const uint32_t* base;
    const T* padded;  // the thresholds, then window times +inf
    uint32_t window;
    uint32_t count;  // thresholds
};

// Up to this many thresholds the vector path compares with all of them
// instead of gathering from the grid.
constexpr uint32_t kNuqCompareAll = 16;

// Both paths evaluate exactly this; each step is monotone in v.
inline uint32_t NuqBucket(float v, float lo, float perUnit, float lastBucket) {
    float q = (v - lo) * perUnit;
    q = q < 0.0f ? 0.0f : q;
    q = q > lastBucket ? lastBucket : q;
    return static_cast<uint32_t>(q);
}

template <typename T>
inline uint32_t NuqPosition(T v, const NuqPositionTable<T>& t) {
    const uint32_t s = t.base[NuqBucket(static_cast<float>(v), t.lo, t.perUnit, t.lastBucket)];
    uint32_t p = s;
    for (uint32_t j = 0; j < t.window; ++j) {
        p += static_cast<uint32_t>(v >= t.padded[s + j]);
    }
    return p;
}

// One Lloyd accumulation over values[0, n): with k the position of values[i],
// pairs[2k] = (T)((double)pairs[2k] + w) and pairs[2k + 1] += products[i], in
// element order; w = weights[i * stride] (stride 0: one weight for all).
// Both sums share one double addition: for floats the double sum rounded to
// float is the float sum (53 >= 2 * 24 + 2), and W is added in double anyway.

// Per-candidate seeding potentials: sums[c] += min(dist[i], (T)d^2) with
// d = values[i] - candidates[c], the square and comparison in double, each sum
// sequential over i. At most kMaxSeedCandidates candidates; ends, when not
// null, receives the sums at every block end (ends[b * kMaxSeedCandidates + c]).
constexpr size_t kMaxSeedCandidates = 8;
// Seeding keeps the running sums at the ends of blocks of this many elements.
constexpr size_t kSeedBlock = 256;

#if KALIBRO_X86
// Defined in nuq_avx2.cpp; the same results as NuqPosition for finite values.
void NuqPositionsAvx2(const float* values, size_t n, const NuqPositionTable<float>& table, uint32_t* out);
void NuqPositionsAvx2(const double* values, size_t n, const NuqPositionTable<double>& table, uint32_t* out);
void NuqAccumulateAvx2(const float* values, const float* products, size_t n, const double* weights, size_t stride,
                       const NuqPositionTable<float>& table, float* pairs);
void NuqAccumulateAvx2(const double* values, const double* products, size_t n, const double* weights, size_t stride,
                       const NuqPositionTable<double>& table, double* pairs);
void NuqPotentialsAvx2(const float* values, const float* dist, size_t n, const float* candidates, size_t count,
                       float* sums, float* ends);
void NuqPotentialsAvx2(const double* values, const double* dist, size_t n, const double* candidates, size_t count,
                       double* sums, double* ends);
// dist[i] = min(dist[i], (T)d^2), d = values[i] - center.
void NuqUpdateDistancesAvx2(const float* values, float* dist, size_t n, float center);
void NuqUpdateDistancesAvx2(const double* values, double* dist, size_t n, double center);
#endif

}  // namespace internal
}  // namespace VexaCommon

#endif
