#include "kalibro/prune/bcp_internal.h"

#if KALIBRO_BCP_X86
#include <immintrin.h>
#endif

namespace VexaCommon {
namespace simd {

#if KALIBRO_BCP_X86

namespace {

// One step of four channels: widen, square and add in double, round the sum
// to float. The sum is carried widened back to double between steps.
__attribute__((target("avx2"))) inline __m256d Step(__m256d acc, __m128 x) {
    const __m256d xd = _mm256_cvtps_pd(x);
    const __m256d sum = _mm256_add_pd(acc, _mm256_mul_pd(xd, xd));
    return _mm256_cvtps_pd(_mm256_cvtpd_ps(sum));
}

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
        acc[k] = static_cast<float>(static_cast<double>(acc[k]) + static_cast<double>(x[k]) * static_cast<double>(x[k]));
    }
}

// Eight quads of channels, each an independent chain (enough to hide the
// latency of a step). Each pass first transposes a whole cache line of every
// channel into a small tile, so no line is fetched twice however the rows
// alias in the cache, then runs the quads' steps interleaved.
__attribute__((target("avx2"))) void SumSquaresBlockAvx2(const float* p, int64_t jump, float* acc) {
    constexpr int kQuads = static_cast<int>(kBcpBlock / 4);
    constexpr int kSteps = 16;  // elements of one channel per pass: a 64-byte line
    constexpr int64_t kPrefetch = 16 * kSteps;
    __m256d a[kQuads];
    for (int q = 0; q < kQuads; ++q) {
        a[q] = _mm256_cvtps_pd(_mm_loadu_ps(acc + 4 * q));
    }
    __m128 tile[kSteps][kQuads];
    int64_t t = 0;
    for (; t + kSteps <= jump; t += kSteps) {
        for (int q = 0; q < kQuads; ++q) {
            const float* r = p + 4 * q * jump + t;
            // 32 rows far apart defeat the hardware prefetcher: ask a few
            // lines ahead (a hint only; it never faults).
            for (int l = 0; l < 4; ++l) {
                _mm_prefetch(reinterpret_cast<const char*>(r + l * jump + kPrefetch), _MM_HINT_T0);
            }
            for (int s = 0; s < kSteps; s += 4) {
                __m128 r0 = _mm_loadu_ps(r + s);
                __m128 r1 = _mm_loadu_ps(r + jump + s);
                __m128 r2 = _mm_loadu_ps(r + 2 * jump + s);
                __m128 r3 = _mm_loadu_ps(r + 3 * jump + s);
                _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
                tile[s][q] = r0;
                tile[s + 1][q] = r1;
                tile[s + 2][q] = r2;
                tile[s + 3][q] = r3;
            }
        }
        for (int s = 0; s < kSteps; ++s) {
            for (int q = 0; q < kQuads; ++q) {
                a[q] = Step(a[q], tile[s][q]);
            }
        }
    }
    for (; t < jump; ++t) {
        for (int q = 0; q < kQuads; ++q) {
            const float* r = p + 4 * q * jump + t;
            a[q] = Step(a[q], _mm_setr_ps(r[0], r[jump], r[2 * jump], r[3 * jump]));
        }
    }
    for (int q = 0; q < kQuads; ++q) {
        _mm_storeu_ps(acc + 4 * q, _mm256_cvtpd_ps(a[q]));
    }
}

#endif

}  // namespace simd
}  // namespace VexaCommon
