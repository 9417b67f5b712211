#ifndef KALIBRO_QUANT_ARQ_INTERNAL_H
#define KALIBRO_QUANT_ARQ_INTERNAL_H

// Internal to the ARQ kernels: the scalar element definitions and the vector
// paths that must reproduce them bit for bit. Nothing here is exported.

#include <cstddef>

#include "kalibro/common/quant_math.h"

#if defined(__x86_64__) || defined(__i386__)
#define KALIBRO_ARQ_X86 1
#else
#define KALIBRO_ARQ_X86 0
#endif

namespace VexaCommon {
namespace detail {

template <typename T>
inline void UpdateMinMax(T x, T& minV, T& maxV) {
    if (x < minV) {
        minV = x;
    }
    if (x > maxV) {
        maxV = x;
    }
}

// Folds a lane's extremes into the running pair; a lane that took nothing
// still holds the start values and changes neither.
template <typename T>
inline void FoldMinMax(T laneMin, T laneMax, T& minV, T& maxV) {
    if (laneMin < minV) {
        minV = laneMin;
    }
    if (laneMax > maxV) {
        maxV = laneMax;
    }
}

// Fake quantization of one element: q = round(x / s) + o clamped to [lo, hi],
// then (float)(q - o) * s. The code is carried in double (exact for every
// integer involved), which equals the int arithmetic wherever that is defined
// and lets a NaN stay NaN instead of becoming an undefined conversion.
inline float FakeQuant(float x, float s, double o, double lo, double hi) {
    const float r = util::RoundHalfAway(x / s);
    const double q = util::Clamp(static_cast<double>(r) + o, lo, hi);
    return static_cast<float>(q - o) * s;
}
inline double FakeQuant(double x, float s, double o, double lo, double hi) {
    const double r = util::RoundHalfAway(x / static_cast<double>(s));
    const double q = util::Clamp(r + o, lo, hi);
    return static_cast<double>(static_cast<float>(q - o) * s);
}

}  // namespace detail

namespace simd {

bool ContainsNan(const float* data, size_t n);
bool ContainsNan(const double* data, size_t n);

#if KALIBRO_ARQ_X86
inline bool HasAvx2() {
    return __builtin_cpu_supports("avx2");
}

// Block min/max in independent lanes; the extremes do not depend on the order.
void ScanMinMaxAvx2(const float* p, size_t n, float& minV, float& maxV);
// mins[k] / maxs[k] take p[r * stride + k] for k < n and every r < rows.
void UpdateLanesAvx2(const float* p, size_t stride, size_t rows, size_t n, float* mins, float* maxs);
// One channel's block with scale s and offset o. Requires lo - o and hi - o to
// be integers of magnitude at most 2^24 (exact in float).
void FakeQuantBlockAvx2(const float* in, float* out, size_t n, float s, int o, int lo, int hi);
// Element k takes scales[k] and offsets[k], k < n; same requirement per offset.
void FakeQuantRowAvx2(const float* in, float* out, size_t n, const float* scales, const int* offsets, int lo,
                      int hi);
#endif

}  // namespace simd
}  // namespace VexaCommon

#endif
