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

// acc = (float)((double)acc + (double)e * (double)e) lane by lane, the
// SearchNSums step; acc holds float values widened to double.
__attribute__((target("avx2"))) inline void AddFloatSquares(__m256 e, __m256d& accLow, __m256d& accHigh) {
    const __m256d low = _mm256_cvtps_pd(_mm256_castps256_ps128(e));
    const __m256d high = _mm256_cvtps_pd(_mm256_extractf128_ps(e, 1));
    accLow = _mm256_cvtps_pd(_mm256_cvtpd_ps(_mm256_add_pd(accLow, _mm256_mul_pd(low, low))));
    accHigh = _mm256_cvtps_pd(_mm256_cvtpd_ps(_mm256_add_pd(accHigh, _mm256_mul_pd(high, high))));
}

// Whether every value of x[0, m) is an integer in [-2^31, 2^31) (ToIntBlock),
// converted into xi: truncation and back gives x itself only for those (out
// of range and NaN convert to -2^31, which compares unequal but for -2^31).
__attribute__((target("avx2"))) bool ToIntBlockAvx2(const float* x, int m, int* xi) {
    int j = 0;
    int exact = -1;
    for (; j + 8 <= m; j += 8) {
        const __m256 v = _mm256_loadu_ps(x + j);
        const __m256i i = _mm256_cvttps_epi32(v);
        exact &= _mm256_movemask_ps(_mm256_cmp_ps(_mm256_cvtepi32_ps(i), v, _CMP_EQ_OQ));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(xi + j), i);
    }
    return (exact & 0xFF) == 0xFF && ToIntBlock(x + j, m - j, xi + j);
}

// SumShiftErrors<SearchNSums> for kHalves * 8 shifts from k0 on: blocks of
// integers take the shift form in lanes, other blocks the scalar float errors;
// then every shift's chain advances one element at a time in its lane.
template <int kHalves>
__attribute__((target("avx2"))) void SumFloatHalves(const float* x, int64_t n, int k0, float* sums) {
    ShiftLanes lanes[kHalves];
    __m256d acc[2 * kHalves];
    float factor[kNumShifts];
    float inverse[kNumShifts];
    const std::vector<int>& table = ShiftFactorTable();
    for (int k = 0; k < kNumShifts; ++k) {
        factor[k] = static_cast<float>(table[k + 1]);
        inverse[k] = 1.0f / factor[k];
    }
    for (int h = 0; h < kHalves; ++h) {
        lanes[h] = MakeShiftLanes(k0 + 8 * h);
        acc[2 * h] = _mm256_setzero_pd();
        acc[2 * h + 1] = _mm256_setzero_pd();
    }
    alignas(32) int xi[kBlock];
    alignas(32) float err[kBlock * 8 * kHalves];
    for (int64_t j0 = 0; j0 < n; j0 += kBlock) {
        const int m = static_cast<int>(n - j0 < kBlock ? n - j0 : kBlock);
        const float* xb = x + j0;
        if (ToIntBlockAvx2(xb, m, xi)) {
            // The floor form (ShiftErrorFloorIntPow2) is the truncating one
            // without the bias: the arithmetic shift floors.
            const __m256i noBias = _mm256_setzero_si256();
            for (int j = 0; j < m; ++j) {
                const __m256i v = _mm256_set1_epi32(xi[j]);
                for (int h = 0; h < kHalves; ++h) {
                    AddFloatSquares(_mm256_cvtepi32_ps(ShiftErrors(v, noBias, lanes[h])), acc[2 * h], acc[2 * h + 1]);
                }
            }
            continue;
        }
        for (int j = 0; j < m; ++j) {
            for (int k = 0; k < 8 * kHalves; ++k) {
                err[j * 8 * kHalves + k] = ShiftErrorPow2(xb[j], factor[k0 + k], inverse[k0 + k]);
            }
        }
        for (int j = 0; j < m; ++j) {
            for (int h = 0; h < kHalves; ++h) {
                AddFloatSquares(_mm256_load_ps(err + j * 8 * kHalves + 8 * h), acc[2 * h], acc[2 * h + 1]);
            }
        }
    }
    for (int h = 0; h < kHalves; ++h) {
        _mm_storeu_ps(sums + k0 + 8 * h, _mm256_cvtpd_ps(acc[2 * h]));
        _mm_storeu_ps(sums + k0 + 8 * h + 4, _mm256_cvtpd_ps(acc[2 * h + 1]));
    }
}

}  // namespace

void SumSearchNErrorsAvx2(const float* x, int64_t n, int n0, int n1, float* sums) {
    float all[kNumShifts];
    const bool low = n0 < 8;
    const bool high = n1 > 8;
    if (low && high) {
        SumFloatHalves<2>(x, n, 0, all);
    } else {
        SumFloatHalves<1>(x, n, low ? 0 : 8, all);
    }
    for (int k = n0; k < n1; ++k) {
        sums[k] = all[k];
    }
}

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
