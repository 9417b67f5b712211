#include "kalibro/common/quant_math_internal.h"

#if KALIBRO_X86

namespace util {
namespace internal {
namespace avx2 {

__attribute__((target("avx2"))) void ScanMinMax(const float* p, size_t n, float& minV, float& maxV) {
    __m256 mn[4];
    __m256 mx[4];
    for (int a = 0; a < 4; ++a) {
        mn[a] = _mm256_set1_ps(minV);
        mx[a] = _mm256_set1_ps(maxV);
    }
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        for (int a = 0; a < 4; ++a) {
            const __m256 x = _mm256_loadu_ps(p + i + 8 * a);
            // min_ps(x, m) is x < m ? x : m, exactly the scalar update.
            mn[a] = _mm256_min_ps(x, mn[a]);
            mx[a] = _mm256_max_ps(x, mx[a]);
        }
    }
    for (; i + 8 <= n; i += 8) {
        const __m256 x = _mm256_loadu_ps(p + i);
        mn[0] = _mm256_min_ps(x, mn[0]);
        mx[0] = _mm256_max_ps(x, mx[0]);
    }
    float laneMin[8];
    float laneMax[8];
    for (int a = 0; a < 4; ++a) {
        _mm256_storeu_ps(laneMin, mn[a]);
        _mm256_storeu_ps(laneMax, mx[a]);
        for (int l = 0; l < 8; ++l) {
            FoldMinMax(laneMin[l], laneMax[l], minV, maxV);
        }
    }
    util::ScanMinMax(p + i, n - i, minV, maxV);
}

}  // namespace avx2
}  // namespace internal
}  // namespace util

#endif
