#ifndef KALIBRO_QUANT_ACCELERATOR_INTERNAL_H
#define KALIBRO_QUANT_ACCELERATOR_INTERNAL_H

// Internal to the accelerator emulation: the scalar element definitions and
// the vector paths that reproduce them bit for bit. Nothing here is exported.

#include <cmath>
#include <cstdint>

#include "kalibro/common/cpu_internal.h"
#include "kalibro/common/quant_math.h"

#if defined(__x86_64__) || defined(__i386__)
#define KALIBRO_ACCEL_X86 1
#else
#define KALIBRO_ACCEL_X86 0
#endif

namespace VexaTfOp {
namespace internal {

constexpr float kSaturateHi = 32767.0f;
constexpr float kSaturateLo = -32768.0f;

// Code with the offset removed. The sum is formed in double as the target
// does; for two floats that equals the float sum, which the vector path uses.
inline float QuantElement(float x, float scale, float offset, float lo, float hi) {
    const float q =
        static_cast<float>(static_cast<double>(util::RoundHalfAway(x * scale)) + static_cast<double>(offset));
    if (q < lo) {
        return lo - offset;
    }
    return (q > hi ? hi : q) - offset;
}

// pow2 = 2^N as float, fused = pow2 * m. N != 0 exactly when pow2 != 1.
inline float DequantElement(float x, float a, float pow2, float fused) {
    float v = a * x;
    if (pow2 != 1.0f) {
        const float t = std::floor(v / pow2);
        v = t > kSaturateHi ? kSaturateHi : (t < kSaturateLo ? kSaturateLo : t);
    }
    return v * fused / a;
}

#if KALIBRO_ACCEL_X86
// Through the one dispatch point, so KALIBRO_ISA=scalar reaches this family too.
inline bool HasAvx2() {
    return util::internal::ActiveIsa() == util::internal::Isa::kAvx2;
}

void QuantBlockAvx2(const float* in, float* out, int64_t n, float scale, float offset, float lo, float hi);
// One channel for the whole run.
void DequantRunAvx2(const float* in, float* out, int64_t n, float a, float pow2, float fused);
// Element j takes pow2[j] and fused[j].
void DequantTableAvx2(const float* in, float* out, int64_t n, float a, const float* pow2, const float* fused);
#endif

}  // namespace internal
}  // namespace VexaTfOp

#endif
