#ifndef KALIBRO_AUX_SOFTMAX_INTERNAL_H
#define KALIBRO_AUX_SOFTMAX_INTERNAL_H

// Internal to the fast softmax: the element definition and the vector paths
// that reproduce it bit for bit. Nothing here is exported.

#include <cmath>
#include <cstddef>

#include "kalibro/common/quant_math.h"

#include "kalibro/common/cpu_internal.h"

namespace VexaTfOp {
namespace internal {

// b*d^3 + (a*d^2 + (d + 1)) as two double fused multiply-adds. For float, d + 1
// is a float sum and the cube is pow's value (util::PowCube).
inline float Polynomial(float d, double a, double b) {
    const double wide = static_cast<double>(d);
    const double t = std::fma(a, wide * wide, static_cast<double>(d + 1.0f));
    return static_cast<float>(std::fma(b, util::PowCube(d), t));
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

// out[k] = threshold cut of Polynomial(in[k] - maxValue) for k < n. Lanes whose
// cube lies near a rounding boundary take the scalar definition.
void ApproximateExpRunAvx2(const float* in, float* out, size_t n, float maxValue, float threshold, double a, double b);
#endif

}  // namespace internal
}  // namespace VexaTfOp

#endif
