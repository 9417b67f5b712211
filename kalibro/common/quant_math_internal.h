#ifndef KALIBRO_COMMON_QUANT_MATH_INTERNAL_H
#define KALIBRO_COMMON_QUANT_MATH_INTERNAL_H

// Vector forms of the quantisation arithmetic, for the <family>_avx2.cpp files
// only. Each reproduces its scalar counterpart in quant_math.h bit for bit.

#include <cstddef>

#include "kalibro/common/cpu_internal.h"
#include "kalibro/common/quant_math.h"

#if KALIBRO_X86
#include <immintrin.h>

namespace util {
namespace internal {
namespace avx2 {

// Round half away from zero: trunc(t + copysign(0.49999997f, t)). The constant
// is the float just below 0.5, so exact halves still round up through the
// addition's own rounding while values just below a half never reach the next
// integer. NaN stays NaN.
__attribute__((target("avx2"))) inline __m256 RoundHalfAway(__m256 t) {
    const __m256 signMask = _mm256_set1_ps(-0.0f);
    const __m256 almostHalf = _mm256_castsi256_ps(_mm256_set1_epi32(0x3EFFFFFF));
    const __m256 bias = _mm256_or_ps(almostHalf, _mm256_and_ps(t, signMask));
    return _mm256_round_ps(_mm256_add_ps(t, bias), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
}

// util::ScanMinMax over p[0, n) in independent lanes. The extremes do not
// depend on the visit order (NaN never updates); only which zero an extreme of
// 0 carries may differ from the element-order scan.
void ScanMinMax(const float* p, size_t n, float& minV, float& maxV);
// The same scan, also telling whether p[0, n) holds a NaN (the extremes are
// then of no use).
bool ScanMinMaxNan(const float* p, size_t n, float& minV, float& maxV);

}  // namespace avx2
}  // namespace internal
}  // namespace util

#endif

#endif
