#include "kalibro/aux/softmax_internal.h"

#if KALIBRO_X86
#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "kalibro/common/transpose_avx2_internal.h"

namespace VexaTfOp {
namespace internal {

namespace {

// The strict-greater scan, as a select (maxss is exactly x > m ? x : m).
__attribute__((target("avx2"))) float ScanMax(const float* p, size_t n, float start) {
    float result = start;
    for (size_t i = 0; i < n; ++i) {
        result = p[i] > result ? p[i] : result;
    }
    return result;
}

// Four lanes of the element definition with the cube as hi = (d*d)*d, for d
// that is finite and not a power of two (see Uncertain). pow returns hi or
// the neighbour of hi toward the exact cube hi + lo (it stays within 0.54 ulp,
// and where |lo| < 7/16 ulp(hi) only hi is that close). hi + 2*lo is that
// neighbour where |lo| > ulp / 4 and hi otherwise. A lane is certain where
// both round to the same float; *agree gets a bit per such lane.
__attribute__((target("avx2,fma"))) inline __m128 PolynomialLanes(__m128 d, __m128 dPlusOne, __m256d a, __m256d b,
                                                                  int* agree) {
    const __m256d wide = _mm256_cvtps_pd(d);
    const __m256d square = _mm256_mul_pd(wide, wide);
    const __m256d t = _mm256_fmadd_pd(a, square, _mm256_cvtps_pd(dPlusOne));
    const __m256d hi = _mm256_mul_pd(square, wide);
    const __m256d lo = _mm256_fmsub_pd(square, wide, hi);
    const __m128 fast = _mm256_cvtpd_ps(_mm256_fmadd_pd(b, hi, t));
    const __m256d neighbour = _mm256_fmadd_pd(lo, _mm256_set1_pd(2.0), hi);
    const __m128 other = _mm256_cvtpd_ps(_mm256_fmadd_pd(b, neighbour, t));
    *agree = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_castps_si128(fast), _mm_castps_si128(other))));
    return fast;
}

// Lanes whose cube is not covered by PolynomialLanes: d infinite or NaN, d a
// power of two, and every subnormal d (a superset of the subnormal powers of
// two). For a normal d the double cube is a power of two only where d is one:
// among 24-bit significands M only 2^23 has M^3 within half an ulp of a power
// of two. Zero is covered: pow(+-0, 3) is +-0 = hi.
__attribute__((target("avx2"))) inline int Uncertain(__m256 d) {
    const __m256i bits = _mm256_and_si256(_mm256_castps_si256(d), _mm256_set1_epi32(0x7FFFFFFF));
    const __m256i exponentMask = _mm256_set1_epi32(0x7F800000);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i exponent = _mm256_and_si256(bits, exponentMask);
    const __m256i noMantissa = _mm256_cmpeq_epi32(_mm256_and_si256(bits, _mm256_set1_epi32(0x007FFFFF)), zero);
    const __m256i powerOrSubnormal = _mm256_andnot_si256(
        _mm256_cmpeq_epi32(bits, zero), _mm256_or_si256(noMantissa, _mm256_cmpeq_epi32(exponent, zero)));
    return _mm256_movemask_ps(
        _mm256_castsi256_ps(_mm256_or_si256(powerOrSubnormal, _mm256_cmpeq_epi32(exponent, exponentMask))));
}

}  // namespace

__attribute__((target("avx2"))) void SumEightGroupsAvx2(const float* p, int64_t n, float* sums) {
    // Lane k is group k's chain: eight values of each group are transposed so
    // that column j holds element i + j of every group, added in order j.
    __m256 acc = _mm256_loadu_ps(sums);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 r[8];
        for (int k = 0; k < 8; ++k) {
            r[k] = _mm256_loadu_ps(p + k * n + i);
        }
        util::internal::Transpose8x8Avx2(r);
        for (int k = 0; k < 8; ++k) {
            acc = _mm256_add_ps(acc, r[k]);
        }
    }
    _mm256_storeu_ps(sums, acc);
    for (int k = 0; k < 8; ++k) {
        float sum = sums[k];
        for (int64_t j = i; j < n; ++j) {
            sum += p[k * n + j];
        }
        sums[k] = sum;
    }
}

__attribute__((target("avx2"))) void DivideRunAvx2(float* p, size_t n, float sum) {
    const __m256 divisor = _mm256_set1_ps(sum);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(p + i, _mm256_div_ps(_mm256_loadu_ps(p + i), divisor));
    }
    for (; i < n; ++i) {
        p[i] = p[i] / sum;
    }
}

__attribute__((target("avx2"))) float RunMaxAvx2(const float* p, size_t n, float start) {
    // _mm256_max_ps(x, m) is x > m ? x : m per lane (m when x is NaN).
    __m256 m0 = _mm256_set1_ps(start);
    __m256 m1 = m0;
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        m0 = _mm256_max_ps(_mm256_loadu_ps(p + i), m0);
        m1 = _mm256_max_ps(_mm256_loadu_ps(p + i + 8), m1);
    }
    // The lanes hold no NaN, and equal values other than zeros have equal
    // bits, so any order of folding them gives the scan's value.
    __m256 m = _mm256_max_ps(m0, m1);
    m = _mm256_max_ps(m, _mm256_permute2f128_ps(m, m, 1));
    m = _mm256_max_ps(m, _mm256_shuffle_ps(m, m, _MM_SHUFFLE(1, 0, 3, 2)));
    m = _mm256_max_ps(m, _mm256_shuffle_ps(m, m, _MM_SHUFFLE(2, 3, 0, 1)));
    const float result = ScanMax(p + i, n - i, _mm256_cvtss_f32(m));
    // Equal non-zero values have equal bits; only a zero maximum may differ
    // in sign from the first one met in order.
    return result == 0.0f ? ScanMax(p, n, start) : result;
}

namespace {

// For each 8-bit lane mask: the kept lanes' indices packed to the front, and
// for each kept lane its position among them.
struct LaneTables {
    int32_t pack[256][8];
    int32_t unpack[256][8];
    int32_t count[256];
};

constexpr LaneTables MakeLaneTables() {
    LaneTables t{};
    for (int mask = 0; mask < 256; ++mask) {
        int kept = 0;
        for (int lane = 0; lane < 8; ++lane) {
            if ((mask >> lane) & 1) {
                t.pack[mask][kept] = lane;
                t.unpack[mask][lane] = kept;
                ++kept;
            }
        }
        t.count[mask] = kept;
    }
    return t;
}

constexpr LaneTables kLanes = MakeLaneTables();

constexpr size_t kChunk = 1024;

// The polynomial of d[0, n) into out, n a multiple of 8 (the scalar definition
// in uncertain lanes).
__attribute__((target("avx2,fma"))) void PolynomialRun(const float* d, float* out, size_t n, double a, double b) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256d va = _mm256_set1_pd(a);
    const __m256d vb = _mm256_set1_pd(b);
    for (size_t i = 0; i < n; i += 8) {
        const __m256 v = _mm256_loadu_ps(d + i);
        const __m256 vPlusOne = _mm256_add_ps(v, one);
        int agreeLow = 0;
        int agreeHigh = 0;
        const __m128 low =
            PolynomialLanes(_mm256_castps256_ps128(v), _mm256_castps256_ps128(vPlusOne), va, vb, &agreeLow);
        const __m128 high =
            PolynomialLanes(_mm256_extractf128_ps(v, 1), _mm256_extractf128_ps(vPlusOne, 1), va, vb, &agreeHigh);
        _mm256_storeu_ps(out + i, _mm256_set_m128(high, low));
        const int slow = (~(agreeLow | (agreeHigh << 4)) | Uncertain(v)) & 0xFF;
        if (slow != 0) {
            for (int k = 0; k < 8; ++k) {
                if ((slow >> k) & 1) {
                    out[i + k] = Polynomial(d[i + k], a, b);
                }
            }
        }
    }
}

constexpr size_t kBlocks = kChunk / 8;

// Runs the polynomial on the `kept` packed differences and spreads the values
// back over the blocks of eight outputs they came from, zeros between.
__attribute__((target("avx2,fma"))) void SpreadPacked(float* packed, float* values, size_t kept, float* const* outs,
                                                      const uint8_t* masks, size_t blocks, double a, double b) {
    const size_t rounded = (kept + 7) / 8 * 8;
    for (size_t k = kept; k < rounded; ++k) {
        packed[k] = 0.0f;
    }
    if (rounded > 0) {
        PolynomialRun(packed, values, rounded, a, b);
    }
    const __m256i laneBits = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    size_t taken = 0;
    for (size_t k = 0; k < blocks; ++k) {
        const int keep = masks[k];
        const __m256i order = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLanes.unpack[keep]));
        const __m256 spread = _mm256_permutevar8x32_ps(_mm256_loadu_ps(values + taken), order);
        const __m256i keepLanes = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(keep), laneBits), laneBits);
        _mm256_storeu_ps(outs[k], _mm256_and_ps(spread, _mm256_castsi256_ps(keepLanes)));
        taken += static_cast<size_t>(kLanes.count[keep]);
    }
}

}  // namespace

// Values at or below the threshold are common (most of a wide group), so the
// differences above it are packed together, the polynomial runs on those
// only, and the results are spread back with zeros between. Each group's
// last n mod 8 values take the scalar definition.
__attribute__((target("avx2,fma"))) void ApproximateExpRunsAvx2(const float* in, float* out, size_t n, size_t groups,
                                                                const float* maxima, float threshold, double a,
                                                                double b) {
    alignas(32) float packed[kChunk + 8];
    alignas(32) float values[kChunk + 8];
    float* outs[kBlocks];
    uint8_t masks[kBlocks];
    size_t kept = 0;
    size_t blocks = 0;
    const __m256 vThreshold = _mm256_set1_ps(threshold);
    for (size_t g = 0; g < groups; ++g) {
        const float* x = in + g * n;
        float* y = out + g * n;
        const float maxValue = maxima[g];
        const __m256 vMax = _mm256_set1_ps(maxValue);
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(x + i), vMax);
            // NaN differences are kept: the polynomial makes them NaN.
            const int keep = ~_mm256_movemask_ps(_mm256_cmp_ps(d, vThreshold, _CMP_LE_OQ)) & 0xFF;
            const __m256i order = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLanes.pack[keep]));
            _mm256_storeu_ps(packed + kept, _mm256_permutevar8x32_ps(d, order));
            kept += static_cast<size_t>(kLanes.count[keep]);
            outs[blocks] = y + i;
            masks[blocks] = static_cast<uint8_t>(keep);
            if (++blocks == kBlocks) {
                SpreadPacked(packed, values, kept, outs, masks, blocks, a, b);
                kept = 0;
                blocks = 0;
            }
        }
        for (; i < n; ++i) {
            const float d = x[i] - maxValue;
            y[i] = d <= threshold ? 0.0f : Polynomial(d, a, b);
        }
    }
    SpreadPacked(packed, values, kept, outs, masks, blocks, a, b);
}

}  // namespace internal
}  // namespace VexaTfOp

#endif
