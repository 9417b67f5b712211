#ifndef KALIBRO_QUANT_ARQ_INTERNAL_H
#define KALIBRO_QUANT_ARQ_INTERNAL_H

// Internal to the ARQ kernels: the scalar element definition and the table of
// float kernels an instruction set provides. Nothing here is exported.

#include <cmath>
#include <cstddef>

#include "kalibro/common/cpu_internal.h"
#include "kalibro/common/quant_math.h"

namespace VexaCommon {
namespace internal {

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

template <typename T>
bool ContainsNanScalar(const T* data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (util::IsNan(data[i])) {
            return true;
        }
    }
    return false;
}

// Whether every |x| <= bound; NaN is not.
template <typename T>
bool AllWithinScalar(const T* data, size_t n, T bound) {
    for (size_t i = 0; i < n; ++i) {
        if (!(std::fabs(data[i]) <= bound)) {
            return false;
        }
    }
    return true;
}

// util::ScanMinMax of p[0, n) into the running pair, returning whether a NaN
// was met (the extremes are then of no use).
template <typename T>
bool ScanMinMaxNanScalar(const T* p, size_t n, T& minV, T& maxV) {
    bool nan = false;
    for (size_t i = 0; i < n; ++i) {
        util::UpdateMinMax(p[i], minV, maxV);
        nan |= util::IsNan(p[i]);
    }
    return nan;
}

// The kernels of one instruction set; each reproduces the scalar definition
// bit for bit. Double data always takes the scalar code.
struct ArqKernels {
    bool (*containsNanFloat)(const float* data, size_t n);
    bool (*containsNanDouble)(const double* data, size_t n);
    bool (*allWithinFloat)(const float* data, size_t n, float bound);
    bool (*allWithinDouble)(const double* data, size_t n, double bound);
    // Block min/max into the running pair (util::ScanMinMax).
    void (*scanMinMax)(const float* p, size_t n, float& minV, float& maxV);
    bool (*scanMinMaxNan)(const float* p, size_t n, float& minV, float& maxV);
    // mins[k] / maxs[k] take p[r * stride + k] for k < n and every r < rows.
    void (*updateLanes)(const float* p, size_t stride, size_t rows, size_t n, float* mins, float* maxs);
    // Vector fake quantization; null where the scalar element loop is the
    // kernel. Both require lo - o and hi - o to be integers of magnitude at
    // most 2^24 (exact in float). Block: one channel with scale s, offset o.
    void (*fakeQuantBlock)(const float* in, float* out, size_t n, float s, int o, int lo, int hi);
    // Row: element k takes scales[k] and offsets[k], k < n.
    void (*fakeQuantRow)(const float* in, float* out, size_t n, const float* scales, const int* offsets, int lo,
                         int hi);
};

#if KALIBRO_X86
// Defined in arq_avx2.cpp.
extern const ArqKernels kArqAvx2Kernels;
#endif

}  // namespace internal
}  // namespace VexaCommon

#endif
