#ifndef KALIBRO_QUANT_ULQ_INTERNAL_H
#define KALIBRO_QUANT_ULQ_INTERNAL_H

// Internal to the ULQ kernels: the scalar element definition and the vector
// path that reproduces it bit for bit. Nothing here is exported.

#include <cstddef>

#include "kalibro/common/cpu_internal.h"
#include "kalibro/common/quant_math.h"

#if defined(__x86_64__) || defined(__i386__)
#define KALIBRO_ULQ_X86 1
#else
#define KALIBRO_ULQ_X86 0
#endif

namespace VexaCommon {
namespace ulq_internal {

// One float element: clamp into [clipMin, clipMax] (a NaN passes through),
// round(c / s) in float, product in double rounded to float.
inline float UlqElement(float x, float clipMin, float clipMax, float s) {
    const float c = x < clipMin ? clipMin : (x > clipMax ? clipMax : x);
    return static_cast<float>(static_cast<double>(util::RoundHalfAway(c / s)) * static_cast<double>(s));
}

#if KALIBRO_ULQ_X86
// Through the one dispatch point, so KALIBRO_ISA=scalar reaches this family too.
inline bool HasAvx2() {
    return util::internal::ActiveIsa() == util::internal::Isa::kAvx2;
}

// UlqElement over in[0 .. n) into out; in and out may be the same buffer.
void UlqBlockAvx2(const float* in, float* out, size_t n, float clipMin, float clipMax, float s);
#endif

}  // namespace ulq_internal
}  // namespace VexaCommon

#endif
