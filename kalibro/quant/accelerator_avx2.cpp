/*
 * Runs the activation quantization and dequantization arithmetic on eight floats at a time and
 * gives the remaining n mod 8 elements to the scalar helpers. Block and run lengths decide which
 * elements land in that tail, so a change to a vector formula needs the same change in its scalar
 * counterpart, or results would vary with the split. Loads and stores are unaligned because a run
 * may start at any element. The target attribute enables AVX2 for single functions, so callers
 * must check the CPU first.
 */
#include "kalibro/quant/accelerator_internal.h"

#if KALIBRO_ACCEL_X86
#include <immintrin.h>

namespace VexaTfOp {
namespace internal {
namespace {

// Round half away from zero: the truncation plus one step away from zero when
// the (exact) fraction reaches one half. A blend, not an addition of zero, so
// -0.3 stays -0.0 as roundf gives.
__attribute__((target("avx2"))) inline __m256 RoundHalfAway8(__m256 x) {
    const __m256 signMask = _mm256_set1_ps(-0.0f);
    const __m256 t = _mm256_round_ps(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    // An infinite x makes this NaN, which fails the ordered compare below, so the infinity is
    // kept.
    const __m256 frac = _mm256_andnot_ps(signMask, _mm256_sub_ps(x, t));
    // One with the sign of x: -2.5 truncates to -2, its fraction reaches 0.5, and adding -1 gives
    // -3. Adding 0.5 before truncating would wrongly take 0.49999997 to 1.
    const __m256 away = _mm256_or_ps(_mm256_and_ps(x, signMask), _mm256_set1_ps(1.0f));
    const __m256 up = _mm256_cmp_ps(frac, _mm256_set1_ps(0.5f), _CMP_GE_OQ);
    return _mm256_blendv_ps(t, _mm256_add_ps(t, away), up);
}

// Ordered compares: a NaN passes through both selections unchanged.
__attribute__((target("avx2"))) inline __m256 Saturate8(__m256 t) {
    const __m256 hi = _mm256_set1_ps(kSaturateHi);
    const __m256 lo = _mm256_set1_ps(kSaturateLo);
    t = _mm256_blendv_ps(t, hi, _mm256_cmp_ps(t, hi, _CMP_GT_OQ));
    return _mm256_blendv_ps(t, lo, _mm256_cmp_ps(t, lo, _CMP_LT_OQ));
}

__attribute__((target("avx2"))) inline __m256 Dequant8(__m256 x, __m256 a, __m256 pow2, __m256 fused) {
    const __m256 v = _mm256_mul_ps(a, x);
    // Floor acts like an arithmetic right shift, also below zero: with a = 1 and pow2 = 8, 1001
    // becomes 125 and -1001 becomes -126.
    const __m256 shifted = Saturate8(_mm256_floor_ps(_mm256_div_ps(v, pow2)));
    const __m256 noShift = _mm256_cmp_ps(pow2, _mm256_set1_ps(1.0f), _CMP_EQ_OQ);
    // Lanes with pow2 equal to 1 take the product itself, neither floored nor saturated.
    const __m256 r = _mm256_blendv_ps(shifted, v, noShift);
    return _mm256_div_ps(_mm256_mul_ps(r, fused), a);
}

}  // namespace

__attribute__((target("avx2"))) void QuantBlockAvx2(const float* in, float* out, int64_t n, float scale, float offset,
                                                    float lo, float hi) {
    const __m256 vs = _mm256_set1_ps(scale);
    const __m256 vo = _mm256_set1_ps(offset);
    const __m256 vlo = _mm256_set1_ps(lo);
    const __m256 vhi = _mm256_set1_ps(hi);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // The offset is added before clamping and removed after it. With scale 10, offset 5 and
        // bounds -128 and 127, an input of 13 gives 135, is clamped to 127 and is stored as 122.
        const __m256 q = _mm256_add_ps(RoundHalfAway8(_mm256_mul_ps(_mm256_loadu_ps(in + i), vs)), vo);
        __m256 c = _mm256_blendv_ps(q, vhi, _mm256_cmp_ps(q, vhi, _CMP_GT_OQ));
        c = _mm256_blendv_ps(c, vlo, _mm256_cmp_ps(q, vlo, _CMP_LT_OQ));
        _mm256_storeu_ps(out + i, _mm256_sub_ps(c, vo));
    }
    for (; i < n; ++i) {
        out[i] = QuantElement(in[i], scale, offset, lo, hi);
    }
}

__attribute__((target("avx2"))) void DequantRunAvx2(const float* in, float* out, int64_t n, float a, float pow2,
                                                    float fused) {
    const __m256 va = _mm256_set1_ps(a);
    const __m256 vp = _mm256_set1_ps(pow2);
    const __m256 vf = _mm256_set1_ps(fused);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(out + i, Dequant8(_mm256_loadu_ps(in + i), va, vp, vf));
    }
    for (; i < n; ++i) {
        out[i] = DequantElement(in[i], a, pow2, fused);
    }
}

__attribute__((target("avx2"))) void DequantTableAvx2(const float* in, float* out, int64_t n, float a,
                                                      const float* pow2, const float* fused) {
    const __m256 va = _mm256_set1_ps(a);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // Each lane loads its own scale, so one vector can span several channels.
        _mm256_storeu_ps(out + i,
                         Dequant8(_mm256_loadu_ps(in + i), va, _mm256_loadu_ps(pow2 + i), _mm256_loadu_ps(fused + i)));
    }
    for (; i < n; ++i) {
        out[i] = DequantElement(in[i], a, pow2[i], fused[i]);
    }
}

}  // namespace internal
}  // namespace VexaTfOp

#endif
