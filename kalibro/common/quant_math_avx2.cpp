/*
 * Finds the minimum and maximum of a float array with AVX2, up to 32 values per step, and can also
 * report whether a NaN was met. Both entry points share one template, which folds its vector lanes
 * into the caller's running pair and finishes the tail with the scalar update. Callers must
 * already know that the CPU supports AVX2.
 */
#include "kalibro/common/quant_math_internal.h"

#if KALIBRO_X86

namespace util {
namespace internal {
namespace avx2 {

namespace {

// Lanes of min/max; with kNan also an unordered compare per two vectors, whose
// result says whether a NaN was met.
template <bool kNan>
__attribute__((target("avx2"), always_inline)) inline bool ScanLanes(const float* p, size_t n, float& minV,
                                                                     float& maxV) {
    // Every lane starts from the caller's pair, so accumulators that see no data (n below 32) fold
    // back without effect.
    __m256 mn[4];
    __m256 mx[4];
    for (int a = 0; a < 4; ++a) {
        mn[a] = _mm256_set1_ps(minV);
        mx[a] = _mm256_set1_ps(maxV);
    }
    __m256 nan = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        __m256 x[4];
        for (int a = 0; a < 4; ++a) {
            x[a] = _mm256_loadu_ps(p + i + 8 * a);
            // min_ps(x, m) is x < m ? x : m, exactly the scalar update.
            mn[a] = _mm256_min_ps(x[a], mn[a]);
            mx[a] = _mm256_max_ps(x[a], mx[a]);
        }
        if (kNan) {
            // An unordered compare is true when either operand is NaN, so two compares cover all
            // four vectors.
            nan = _mm256_or_ps(
                nan, _mm256_or_ps(_mm256_cmp_ps(x[0], x[1], _CMP_UNORD_Q), _mm256_cmp_ps(x[2], x[3], _CMP_UNORD_Q)));
        }
    }
    for (; i + 8 <= n; i += 8) {
        const __m256 x = _mm256_loadu_ps(p + i);
        mn[0] = _mm256_min_ps(x, mn[0]);
        mx[0] = _mm256_max_ps(x, mx[0]);
        if (kNan) {
            nan = _mm256_or_ps(nan, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
        }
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
    bool found = kNan && _mm256_movemask_ps(nan) != 0;
    // For n = 45, one step of 32 and one of 8 leave 5 values here.
    for (; i < n; ++i) {
        UpdateMinMax(p[i], minV, maxV);
        found |= kNan && IsNan(p[i]);
    }
    return found;
}

}  // namespace

__attribute__((target("avx2"))) void ScanMinMax(const float* p, size_t n, float& minV, float& maxV) {
    (void)ScanLanes<false>(p, n, minV, maxV);
}

__attribute__((target("avx2"))) bool ScanMinMaxNan(const float* p, size_t n, float& minV, float& maxV) {
    return ScanLanes<true>(p, n, minV, maxV);
}

}  // namespace avx2
}  // namespace internal
}  // namespace util

#endif
