#ifndef KALIBRO_AUX_SOFTMAX_INTERNAL_H
#define KALIBRO_AUX_SOFTMAX_INTERNAL_H

// Internal to the fast softmax: the element definition and the vector paths
// that reproduce it bit for bit. Nothing here is exported.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kalibro/common/quant_math.h"

#include "kalibro/common/cpu_internal.h"

namespace VexaTfOp {
namespace internal {

// The double next to hi on the side of the exact cube hi + lo (lo != 0): the
// only other value within pow's error bound when hi is not a power of two.
inline double CubeNeighbour(double hi, double lo) {
    uint64_t hiBits;
    uint64_t loBits;
    std::memcpy(&hiBits, &hi, sizeof(hiBits));
    std::memcpy(&loBits, &lo, sizeof(loBits));
    // Same signs: the exact cube is larger in magnitude, the next bit pattern up.
    hiBits += ((hiBits ^ loBits) >> 63) != 0 ? ~uint64_t{0} : uint64_t{1};
    double next;
    std::memcpy(&next, &hiBits, sizeof(next));
    return next;
}

// Whether pow(v, 3.0) can only be hi or its neighbour: hi finite and not a
// power of two (nor zero).
inline bool CubeHasTwoCandidates(double hi) {
    uint64_t bits;
    std::memcpy(&bits, &hi, sizeof(bits));
    return (bits & util::kDoubleMantissaMask) != 0 && (bits & util::kDoubleExponentMask) != util::kDoubleExponentMask;
}

// b*d^3 + (a*d^2 + (d + 1)) as two double fused multiply-adds. For float, d + 1
// is a float sum and the cube is pow's value. pow is called only where its
// choice could show: where hi is pow's value (util::CubeIsRounded, zero), or
// where hi and its neighbour, the only candidates, give the same float.
inline float Polynomial(float d, double a, double b) {
    const double wide = static_cast<double>(d);
    const double square = wide * wide;
    const double t = std::fma(a, square, static_cast<double>(d + 1.0f));
    const double hi = square * wide;
    const double lo = std::fma(square, wide, -hi);
    const float fast = static_cast<float>(std::fma(b, hi, t));
    // pow(+-0, 3) is +-0.
    if (util::CubeIsRounded(hi, lo) || hi == 0.0) {
        return fast;
    }
    if (CubeHasTwoCandidates(hi)) {
        const float other = static_cast<float>(std::fma(b, CubeNeighbour(hi, lo), t));
        if (std::memcmp(&fast, &other, sizeof(float)) == 0) {
            return fast;
        }
    }
    return static_cast<float>(std::fma(b, std::pow(wide, 3.0), t));
}

inline double Polynomial(double d, double a, double b) {
    const double t = std::fma(a, d * d, d + 1.0);
    return std::fma(b, std::pow(d, 3.0), t);
}

#if KALIBRO_X86
// One group's run: the running maximum of p[0 .. n) from start, as the
// sequential strict-greater scan gives it (a zero maximum, whose sign depends
// on the visit order, is rescanned in order).
float RunMaxAvx2(const float* p, size_t n, float start);

// sums[k] += p[k * n + i] for i = 0 ... n - 1 in order, for k < 8.
void SumEightGroupsAvx2(const float* p, int64_t n, float* sums);

// p[i] = p[i] / sum for i < n.
void DivideRunAvx2(float* p, size_t n, float sum);

// For each of `groups` groups of n values from in and out on:
// out[k] = threshold cut of Polynomial(in[k] - maxima[group]). Lanes whose
// cube pow might round otherwise take the scalar definition.
void ApproximateExpRunsAvx2(const float* in, float* out, size_t n, size_t groups, const float* maxima, float threshold,
                            double a, double b);
#endif

}  // namespace internal
}  // namespace VexaTfOp

#endif
