#include "kalibro/quant/ulq_internal.h"

#if KALIBRO_ULQ_X86
#include <immintrin.h>
#endif

namespace VexaCommon {
namespace ulq_internal {

#if KALIBRO_ULQ_X86

namespace {

// Round half away from zero: r = trunc(|t|), plus one when |t| - r >= 0.5
// (that difference is exact), with t's sign put back. Infinities and NaN pass
// through unchanged, a -0 stays -0.
__attribute__((target("avx2"))) inline __m256 RoundHalfAway(__m256 t) {
    const __m256 signMask = _mm256_set1_ps(-0.0f);
    const __m256 a = _mm256_andnot_ps(signMask, t);
    const __m256 r = _mm256_round_ps(a, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m256 up = _mm256_cmp_ps(_mm256_sub_ps(a, r), _mm256_set1_ps(0.5f), _CMP_GE_OQ);
    const __m256 rounded = _mm256_add_ps(r, _mm256_and_ps(up, _mm256_set1_ps(1.0f)));
    return _mm256_or_ps(rounded, _mm256_and_ps(t, signMask));
}

// The product of two floats is exact in double, so rounding it to float is
// the float product: one multiply per lane.
__attribute__((target("avx2"))) inline __m256 Element(__m256 x, __m256 lo, __m256 hi, __m256 s) {
    const __m256 upper = _mm256_blendv_ps(x, hi, _mm256_cmp_ps(x, hi, _CMP_GT_OQ));
    const __m256 c = _mm256_blendv_ps(upper, lo, _mm256_cmp_ps(x, lo, _CMP_LT_OQ));
    return _mm256_mul_ps(RoundHalfAway(_mm256_div_ps(c, s)), s);
}

}  // namespace

__attribute__((target("avx2"))) void UlqBlockAvx2(const float* in, float* out, size_t n, float clipMin, float clipMax,
                                                  float s) {
    const __m256 lo = _mm256_set1_ps(clipMin);
    const __m256 hi = _mm256_set1_ps(clipMax);
    const __m256 sv = _mm256_set1_ps(s);
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256 a = _mm256_loadu_ps(in + i);
        const __m256 b = _mm256_loadu_ps(in + i + 8);
        _mm256_storeu_ps(out + i, Element(a, lo, hi, sv));
        _mm256_storeu_ps(out + i + 8, Element(b, lo, hi, sv));
    }
    for (; i < n; ++i) {
        out[i] = UlqElement(in[i], clipMin, clipMax, s);
    }
}

#endif

}  // namespace ulq_internal
}  // namespace VexaCommon
