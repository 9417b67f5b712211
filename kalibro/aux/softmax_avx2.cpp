#include "kalibro/aux/softmax_internal.h"

#if KALIBRO_X86
#include <immintrin.h>

#include <cstdint>

namespace VexaTfOp {
namespace internal {

namespace {

__attribute__((target("avx2"))) float ScanMax(const float* p, size_t n, float start) {
    float result = start;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] > result) {
            result = p[i];
        }
    }
    return result;
}

// Four lanes of the element definition with the cube as hi = (d*d)*d. pow
// returns hi where the cube is zero, and for a finite cube that is not a power
// of two it returns hi or hi's neighbour toward the exact cube hi + lo (it
// stays within 0.54 ulp). A lane is certain where both candidates round to the
// same float; *slow gets a bit per lane that is not (powers of two, infinities
// and NaN included).
__attribute__((target("avx2,fma"))) inline __m128 PolynomialLanes(__m128 d, __m128 dPlusOne, __m256d a, __m256d b,
                                                                  int* slow) {
    const __m256i exponentMask = _mm256_set1_epi64x(static_cast<int64_t>(util::kDoubleExponentMask));
    const __m256i mantissaMask = _mm256_set1_epi64x(static_cast<int64_t>(util::kDoubleMantissaMask));
    const __m256i zero = _mm256_setzero_si256();
    const __m256d wide = _mm256_cvtps_pd(d);
    const __m256d square = _mm256_mul_pd(wide, wide);
    const __m256d t = _mm256_fmadd_pd(a, square, _mm256_cvtps_pd(dPlusOne));
    const __m256d hi = _mm256_mul_pd(square, wide);
    const __m256d lo = _mm256_fmsub_pd(square, wide, hi);
    const __m128 fast = _mm256_cvtpd_ps(_mm256_fmadd_pd(b, hi, t));
    const __m256i bits = _mm256_castpd_si256(hi);
    // Opposite signs of hi and lo: the exact cube is smaller in magnitude, the
    // next bit pattern down.
    const __m256i step = _mm256_or_si256(_mm256_cmpgt_epi64(zero, _mm256_xor_si256(bits, _mm256_castpd_si256(lo))),
                                         _mm256_set1_epi64x(1));
    const __m128 other = _mm256_cvtpd_ps(_mm256_fmadd_pd(b, _mm256_castsi256_pd(_mm256_add_epi64(bits, step)), t));
    const __m128i agree = _mm_cmpeq_epi32(_mm_castps_si128(fast), _mm_castps_si128(other));
    const __m256i exponent = _mm256_and_si256(bits, exponentMask);
    const __m256i noMantissa = _mm256_cmpeq_epi64(_mm256_and_si256(bits, mantissaMask), zero);
    // Non-zero powers of two, infinities and NaN.
    const __m256i uncertain = _mm256_or_si256(_mm256_andnot_si256(_mm256_cmpeq_epi64(exponent, zero), noMantissa),
                                              _mm256_cmpeq_epi64(exponent, exponentMask));
    *slow = (_mm256_movemask_pd(_mm256_castsi256_pd(uncertain)) | ~_mm_movemask_ps(_mm_castsi128_ps(agree))) & 0xF;
    return fast;
}

}  // namespace

__attribute__((target("avx2"))) float RunMaxAvx2(const float* p, size_t n, float start) {
    // _mm256_max_ps(x, m) is x > m ? x : m per lane (m when x is NaN).
    __m256 m0 = _mm256_set1_ps(start);
    __m256 m1 = m0;
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        m0 = _mm256_max_ps(_mm256_loadu_ps(p + i), m0);
        m1 = _mm256_max_ps(_mm256_loadu_ps(p + i + 8), m1);
    }
    alignas(32) float lanes[16];
    _mm256_store_ps(lanes, m0);
    _mm256_store_ps(lanes + 8, m1);
    const float result = ScanMax(p + i, n - i, ScanMax(lanes, 16, start));
    // Equal non-zero values have equal bits; only a zero maximum may differ
    // in sign from the first one met in order.
    return result == 0.0f ? ScanMax(p, n, start) : result;
}

__attribute__((target("avx2,fma"))) void ApproximateExpRunAvx2(const float* in, float* out, size_t n, float maxValue,
                                                               float threshold, double a, double b) {
    const __m256 vMax = _mm256_set1_ps(maxValue);
    const __m256 vThreshold = _mm256_set1_ps(threshold);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256d va = _mm256_set1_pd(a);
    const __m256d vb = _mm256_set1_pd(b);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(in + i), vMax);
        const __m256 dPlusOne = _mm256_add_ps(d, one);
        const __m256 cut = _mm256_cmp_ps(d, vThreshold, _CMP_LE_OQ);
        int slowLow = 0;
        int slowHigh = 0;
        const __m128 low =
            PolynomialLanes(_mm256_castps256_ps128(d), _mm256_castps256_ps128(dPlusOne), va, vb, &slowLow);
        const __m128 high =
            PolynomialLanes(_mm256_extractf128_ps(d, 1), _mm256_extractf128_ps(dPlusOne, 1), va, vb, &slowHigh);
        const __m256 value = _mm256_set_m128(high, low);
        _mm256_storeu_ps(out + i, _mm256_blendv_ps(value, _mm256_setzero_ps(), cut));
        const int slow = (slowLow | (slowHigh << 4)) & ~_mm256_movemask_ps(cut);
        if (slow != 0) {
            for (int k = 0; k < 8; ++k) {
                if ((slow >> k) & 1) {
                    out[i + k] = Polynomial(in[i + k] - maxValue, a, b);
                }
            }
        }
    }
    for (; i < n; ++i) {
        const float d = in[i] - maxValue;
        out[i] = d <= threshold ? 0.0f : Polynomial(d, a, b);
    }
}

}  // namespace internal
}  // namespace VexaTfOp

#endif
