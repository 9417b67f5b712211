#include "kalibro/aux/dmq_internal.h"

#if KALIBRO_X86
#include <immintrin.h>

#include <cmath>

namespace VexaCommon {
namespace internal {

// _mm256_max_ps(a, m) is a > m ? a : m per lane (m when a is NaN): the scalar
// rule, in four independent accumulators to hide the latency.
__attribute__((target("avx2"))) float AbsMaxAvx2(const float* p, size_t n) {
    const __m256 signMask = _mm256_set1_ps(-0.0f);
    __m256 m0 = _mm256_setzero_ps();
    __m256 m1 = m0;
    __m256 m2 = m0;
    __m256 m3 = m0;
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        m0 = _mm256_max_ps(_mm256_andnot_ps(signMask, _mm256_loadu_ps(p + i)), m0);
        m1 = _mm256_max_ps(_mm256_andnot_ps(signMask, _mm256_loadu_ps(p + i + 8)), m1);
        m2 = _mm256_max_ps(_mm256_andnot_ps(signMask, _mm256_loadu_ps(p + i + 16)), m2);
        m3 = _mm256_max_ps(_mm256_andnot_ps(signMask, _mm256_loadu_ps(p + i + 24)), m3);
    }
    for (; i + 8 <= n; i += 8) {
        m0 = _mm256_max_ps(_mm256_andnot_ps(signMask, _mm256_loadu_ps(p + i)), m0);
    }
    m0 = _mm256_max_ps(_mm256_max_ps(m0, m1), _mm256_max_ps(m2, m3));
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, m0);
    float result = 0.0f;
    for (float v : lanes) {
        if (v > result) {
            result = v;
        }
    }
    for (; i < n; ++i) {
        const float v = std::fabs(p[i]);
        if (v > result) {
            result = v;
        }
    }
    return result;
}

}  // namespace internal
}  // namespace VexaCommon

#endif
