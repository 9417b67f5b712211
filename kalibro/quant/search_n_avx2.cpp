// Shift-bit search kernels with AVX2; bit-identical to the scalar definitions.

#include <immintrin.h>

#include "kalibro/quant/search_n_internal.h"

#if KALIBRO_X86

namespace VexaCommon {
namespace internal {
namespace {

// Eight shifts N = k0 + 1 ... k0 + 8 in the lanes of one vector: the error of
// ShiftErrorIntPow2 for each (q * 2^N by a left shift: the clamped quotient
// times the factor stays within 32 bits).
struct ShiftLanes {
    __m256i shift;
    __m256i mask;  // 2^N - 1, the bias of a negative value
};

__attribute__((target("avx2"))) inline ShiftLanes MakeShiftLanes(int k0) {
    const __m256i shift = _mm256_add_epi32(_mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 8), _mm256_set1_epi32(k0));
    return {shift, _mm256_sub_epi32(_mm256_sllv_epi32(_mm256_set1_epi32(1), shift), _mm256_set1_epi32(1))};
}

__attribute__((target("avx2"))) inline __m256i ShiftErrors(__m256i x, __m256i sign, const ShiftLanes& lanes) {
    const __m256i biased = _mm256_add_epi32(x, _mm256_and_si256(sign, lanes.mask));
    __m256i q = _mm256_srav_epi32(biased, lanes.shift);
    q = _mm256_max_epi32(q, _mm256_set1_epi32(kInt16Low));
    q = _mm256_min_epi32(q, _mm256_set1_epi32(kInt16High));
    return _mm256_sub_epi32(_mm256_sllv_epi32(q, lanes.shift), x);
}

// acc += e * e in double, lane by lane: the scalar chain's multiply and add.
__attribute__((target("avx2"))) inline void AddSquares(__m256i e, __m256d& accLow, __m256d& accHigh) {
    const __m256d low = _mm256_cvtepi32_pd(_mm256_castsi256_si128(e));
    const __m256d high = _mm256_cvtepi32_pd(_mm256_extracti128_si256(e, 1));
    accLow = _mm256_add_pd(accLow, _mm256_mul_pd(low, low));
    accHigh = _mm256_add_pd(accHigh, _mm256_mul_pd(high, high));
}

// Sums of kHalves * 8 shifts from k0 on: one element at a time, every shift a
// lane, so each sum is the element-order chain of the definition.
template <int kHalves>
__attribute__((target("avx2"))) void SumHalves(const int* x, size_t n, int k0, double* sums) {
    ShiftLanes lanes[kHalves];
    __m256d acc[2 * kHalves];
    for (int h = 0; h < kHalves; ++h) {
        lanes[h] = MakeShiftLanes(k0 + 8 * h);
        acc[2 * h] = _mm256_setzero_pd();
        acc[2 * h + 1] = _mm256_setzero_pd();
    }
    for (size_t j = 0; j < n; ++j) {
        const __m256i v = _mm256_set1_epi32(x[j]);
        const __m256i sign = _mm256_srai_epi32(v, 31);
        for (int h = 0; h < kHalves; ++h) {
            AddSquares(ShiftErrors(v, sign, lanes[h]), acc[2 * h], acc[2 * h + 1]);
        }
    }
    for (int h = 0; h < kHalves; ++h) {
        _mm256_storeu_pd(sums + k0 + 8 * h, acc[2 * h]);
        _mm256_storeu_pd(sums + k0 + 8 * h + 4, acc[2 * h + 1]);
    }
}

}  // namespace

void SumIntErrorsAvx2(const int* x, size_t n, int n0, int n1, double* sums) {
    // Only the halves of eight shifts that [n0, n1) touches; the lanes outside
    // it are formed but not reported.
    double all[kNumShifts];
    const bool low = n0 < 8;
    const bool high = n1 > 8;
    if (low && high) {
        SumHalves<2>(x, n, 0, all);
    } else {
        SumHalves<1>(x, n, low ? 0 : 8, all);
    }
    for (int k = n0; k < n1; ++k) {
        sums[k] = all[k];
    }
}

}  // namespace internal
}  // namespace VexaCommon

#endif
