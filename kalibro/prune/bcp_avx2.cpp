#include "kalibro/prune/bcp_internal.h"

#if KALIBRO_X86

#include <immintrin.h>

#include "kalibro/common/transpose_avx2_internal.h"

namespace VexaCommon {
namespace internal {

namespace {

#define KALIBRO_BCP_TARGET __attribute__((target("avx2,fma")))

// The defined step on eight channels: widen, square and add in double, round
// the sum to float.
KALIBRO_BCP_TARGET inline __m256 ExactStep(__m256 acc, __m256 x) {
    const __m256d a0 = _mm256_cvtps_pd(_mm256_castps256_ps128(acc));
    const __m256d a1 = _mm256_cvtps_pd(_mm256_extractf128_ps(acc, 1));
    const __m256d x0 = _mm256_cvtps_pd(_mm256_castps256_ps128(x));
    const __m256d x1 = _mm256_cvtps_pd(_mm256_extractf128_ps(x, 1));
    const __m128 s0 = _mm256_cvtpd_ps(_mm256_add_pd(a0, _mm256_mul_pd(x0, x0)));
    const __m128 s1 = _mm256_cvtpd_ps(_mm256_add_pd(a1, _mm256_mul_pd(x1, x1)));
    return _mm256_insertf128_ps(_mm256_castps128_ps256(s0), s1, 1);
}

// Lanes whose fused steps from `start` to `end` are proven equal to the
// defined steps, given the largest residual magnitude `res` of the run.
//
// A fused step f = fl(acc + x*x) rounds once; the defined step rounds the
// double sum, then to float. They differ only when the double sum is exactly
// a float midpoint adjacent to f, which needs the exact sum within 2^-29 half
// ulps of that midpoint. When start and end are positive normal floats at or
// above 2^-102 with the same exponent, every sum of the run lies in that
// binade (the sums only grow), so acc - f is exact and the residual
// r = fl(acc + x*x - f) is the exact remainder rounded once: a midpoint case
// makes |r| exactly half an ulp, 2^(e-24), which is a normal float. A run of
// exact zeros is exact too.
KALIBRO_BCP_TARGET inline int ProvenLanes(__m256 start, __m256 end, __m256 res) {
    const __m256i s = _mm256_castps_si256(start);
    const __m256i e = _mm256_castps_si256(end);
    const __m256i inRange = _mm256_and_si256(_mm256_cmpgt_epi32(s, _mm256_set1_epi32(0x0C800000 - 1)),
                                             _mm256_cmpgt_epi32(_mm256_set1_epi32(0x7F800000), s));
    const __m256i signExp = _mm256_set1_epi32(static_cast<int>(0xFF800000u));
    const __m256i sameBinade = _mm256_cmpeq_epi32(_mm256_and_si256(s, signExp), _mm256_and_si256(e, signExp));
    const __m256i halfUlp =
        _mm256_sub_epi32(_mm256_and_si256(s, _mm256_set1_epi32(0x7F800000)), _mm256_set1_epi32(24 << 23));
    const __m256i belowHalf = _mm256_cmpgt_epi32(halfUlp, _mm256_castps_si256(res));
    const __m256i fused = _mm256_and_si256(_mm256_and_si256(inRange, sameBinade), belowHalf);
    const __m256i zeros = _mm256_cmpeq_epi32(_mm256_or_si256(s, e), _mm256_setzero_si256());
    return _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_or_si256(fused, zeros)));
}

#undef KALIBRO_BCP_TARGET

}  // namespace

__attribute__((target("avx2"))) void AddSquaresRowAvx2(const float* x, float* acc, int64_t n) {
    int64_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m256d s0 = _mm256_cvtps_pd(_mm_loadu_ps(acc + k));
        const __m256d s1 = _mm256_cvtps_pd(_mm_loadu_ps(acc + k + 4));
        const __m256d x0 = _mm256_cvtps_pd(_mm_loadu_ps(x + k));
        const __m256d x1 = _mm256_cvtps_pd(_mm_loadu_ps(x + k + 4));
        _mm_storeu_ps(acc + k, _mm256_cvtpd_ps(_mm256_add_pd(s0, _mm256_mul_pd(x0, x0))));
        _mm_storeu_ps(acc + k + 4, _mm256_cvtpd_ps(_mm256_add_pd(s1, _mm256_mul_pd(x1, x1))));
    }
    for (; k < n; ++k) {
        acc[k] =
            static_cast<float>(static_cast<double>(acc[k]) + static_cast<double>(x[k]) * static_cast<double>(x[k]));
    }
}

// Eight channels, one per lane. Each run of eight elements per channel is
// transposed in registers and summed with fused steps (one rounding, short
// latency); a run the check cannot prove is summed again with the defined
// steps from its start. Only the first run of a channel, runs that cross a
// power of two and runs with non-finite or tiny sums take that path.
__attribute__((target("avx2,fma"))) void SumSquaresBlockAvx2(const float* p, int64_t jump, float* acc) {
    // Eight rows far apart defeat the hardware prefetcher: ask a few lines
    // ahead (a hint only; it never faults).
    constexpr int64_t kPrefetch = 256;
    const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    __m256 a = _mm256_loadu_ps(acc);
    int64_t t = 0;
    for (; t + 8 <= jump; t += 8) {
        if ((t & 15) == 0) {
            for (int l = 0; l < 8; ++l) {
                _mm_prefetch(reinterpret_cast<const char*>(p + l * jump + t + kPrefetch), _MM_HINT_T0);
            }
        }
        __m256 x[8];
        for (int l = 0; l < 8; ++l) {
            x[l] = _mm256_loadu_ps(p + l * jump + t);
        }
        util::internal::Transpose8x8Avx2(x);
        const __m256 start = a;
        __m256 res = _mm256_setzero_ps();
        for (int s = 0; s < 8; ++s) {
            const __m256 f = _mm256_fmadd_ps(x[s], x[s], a);
            const __m256 r = _mm256_fmadd_ps(x[s], x[s], _mm256_sub_ps(a, f));
            res = _mm256_max_ps(res, _mm256_and_ps(r, absMask));
            a = f;
        }
        if (ProvenLanes(start, a, res) != 0xFF) {
            a = start;
            for (int s = 0; s < 8; ++s) {
                a = ExactStep(a, x[s]);
            }
        }
    }
    for (; t < jump; ++t) {
        const float* q = p + t;
        a = ExactStep(a, _mm256_setr_ps(q[0], q[jump], q[2 * jump], q[3 * jump], q[4 * jump], q[5 * jump], q[6 * jump],
                                        q[7 * jump]));
    }
    _mm256_storeu_ps(acc, a);
}

}  // namespace internal
}  // namespace VexaCommon

#endif
