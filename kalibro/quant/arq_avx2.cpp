// ARQ float kernels with AVX2; bit-identical to the scalar definitions.

#include <algorithm>
#include <cstdint>

#include "kalibro/common/quant_math_internal.h"
#include "kalibro/quant/arq_internal.h"

#if KALIBRO_X86

namespace VexaCommon {
namespace internal {
namespace {

using util::internal::avx2::RoundHalfAway;

// Elements folded into one accumulator between early-exit tests. It is a multiple of both 32 and
// 16, so a full block always ends on a whole step of the float and the double loops below.
constexpr size_t kNanBlock = 4096;

// An unordered compare sets a lane when either operand is NaN, so one compare tests two vectors
// and 32 floats need only two compares. The scan may read up to a block past the first NaN before
// it returns; an empty array holds none and yields false.
__attribute__((target("avx2"))) bool ContainsNanAvx2(const float* data, size_t n) {
    size_t i = 0;
    while (i + 32 <= n) {
        // The remaining count is rounded down to whole steps of 32. For n = 5000 the blocks are
        // 4096 and then 904 / 32 * 32 = 896 elements, which leaves 8 for the scalar tail.
        const size_t end = i + std::min(kNanBlock, (n - i) / 32 * 32);
        __m256 acc = _mm256_setzero_ps();
        for (; i < end; i += 32) {
            const __m256 a = _mm256_loadu_ps(data + i);
            const __m256 b = _mm256_loadu_ps(data + i + 8);
            const __m256 c = _mm256_loadu_ps(data + i + 16);
            const __m256 d = _mm256_loadu_ps(data + i + 24);
            acc = _mm256_or_ps(acc, _mm256_or_ps(_mm256_cmp_ps(a, b, _CMP_UNORD_Q), _mm256_cmp_ps(c, d, _CMP_UNORD_Q)));
        }
        if (_mm256_movemask_ps(acc) != 0) {
            return true;
        }
    }
    return ContainsNanScalar(data + i, n - i);
}

// Same scheme with four doubles per vector, hence steps of 16 elements.
__attribute__((target("avx2"))) bool ContainsNanAvx2(const double* data, size_t n) {
    size_t i = 0;
    while (i + 16 <= n) {
        const size_t end = i + std::min(kNanBlock, (n - i) / 16 * 16);
        __m256d acc = _mm256_setzero_pd();
        for (; i < end; i += 16) {
            const __m256d a = _mm256_loadu_pd(data + i);
            const __m256d b = _mm256_loadu_pd(data + i + 4);
            const __m256d c = _mm256_loadu_pd(data + i + 8);
            const __m256d d = _mm256_loadu_pd(data + i + 12);
            acc = _mm256_or_pd(acc, _mm256_or_pd(_mm256_cmp_pd(a, b, _CMP_UNORD_Q), _mm256_cmp_pd(c, d, _CMP_UNORD_Q)));
        }
        if (_mm256_movemask_pd(acc) != 0) {
            return true;
        }
    }
    return ContainsNanScalar(data + i, n - i);
}

// Folds the out-of-range masks of a block together and tests them once per block. The answer is
// true for n = 0, and a single NaN makes it false, as in the scalar version.
__attribute__((target("avx2"))) bool AllWithinAvx2(const float* data, size_t n, float bound) {
    // Clearing only the sign bit gives |x|; a NaN keeps its exponent and mantissa bits and so
    // stays a NaN for the compare.
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    const __m256 limit = _mm256_set1_ps(bound);
    size_t i = 0;
    while (i + 32 <= n) {
        const size_t end = i + std::min(kNanBlock, (n - i) / 32 * 32);
        __m256 acc = _mm256_setzero_ps();
        for (; i < end; i += 32) {
            // Not (|x| <= bound): true for NaN as for large magnitudes.
            for (int a = 0; a < 4; ++a) {
                const __m256 x = _mm256_and_ps(_mm256_loadu_ps(data + i + 8 * a), magnitude);
                acc = _mm256_or_ps(acc, _mm256_cmp_ps(x, limit, _CMP_NLE_UQ));
            }
        }
        if (_mm256_movemask_ps(acc) != 0) {
            return false;
        }
    }
    // Fewer than 32 elements are left here, and all earlier ones are within the bound.
    return AllWithinScalar(data + i, n - i, bound);
}

__attribute__((target("avx2"))) bool AllWithinAvx2(const double* data, size_t n, double bound) {
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFll));
    const __m256d limit = _mm256_set1_pd(bound);
    size_t i = 0;
    while (i + 16 <= n) {
        const size_t end = i + std::min(kNanBlock, (n - i) / 16 * 16);
        __m256d acc = _mm256_setzero_pd();
        for (; i < end; i += 16) {
            for (int a = 0; a < 4; ++a) {
                const __m256d x = _mm256_and_pd(_mm256_loadu_pd(data + i + 4 * a), magnitude);
                acc = _mm256_or_pd(acc, _mm256_cmp_pd(x, limit, _CMP_NLE_UQ));
            }
        }
        if (_mm256_movemask_pd(acc) != 0) {
            return false;
        }
    }
    return AllWithinScalar(data + i, n - i, bound);
}

// (clamp(round(x / s), lower, upper) + 0) * s. max/min return their second
// operand on NaN, so a NaN quotient stays NaN; adding +0 turns a -0 code into
// +0 as the integer code would be.
__attribute__((target("avx2"))) inline __m256 FakeQuant8(__m256 x, __m256 s, __m256 lower, __m256 upper) {
    // The bounds arrive with the offset already subtracted, so no offset is added and removed
    // again: clamp(r + o, lo, hi) - o equals clamp(r, lo - o, hi - o). With s = 0.5, o = -3 and
    // codes -8..7 the bounds are -5 and 10; x = 6 gives r = 12, clamped to 10, and the result 5.
    __m256 r = RoundHalfAway(_mm256_div_ps(x, s));
    r = _mm256_max_ps(lower, r);
    r = _mm256_min_ps(upper, r);
    r = _mm256_add_ps(r, _mm256_setzero_ps());
    return _mm256_mul_ps(r, s);
}

// Keeps one running minimum and maximum per lane k over all rows. mins and maxs are read before
// they are written, so the caller must seed them. The data is always the first operand of min and
// max, which return the second one on NaN: a NaN in the data leaves the running value as it was,
// and equal values keep the older one.
__attribute__((target("avx2"))) void UpdateLanesAvx2(const float* p, size_t stride, size_t rows, size_t n, float* mins,
                                                     float* maxs) {
    // Eight rows at a time with 32 lanes held in registers: one load and store
    // of the lane extremes per eight data vectors.
    constexpr size_t kRows = 8;
    size_t r = 0;
    // With 19 rows, two passes take rows 0 to 15 and the loop at the end takes the last three one
    // by one. Within a pass 45 lanes split into 32, 8 and 5 scalar ones.
    for (; r + kRows <= rows; r += kRows) {
        const float* pr = p + r * stride;
        size_t k = 0;
        for (; k + 32 <= n; k += 32) {
            __m256 mn[4];
            __m256 mx[4];
            for (int a = 0; a < 4; ++a) {
                mn[a] = _mm256_loadu_ps(mins + k + 8 * a);
                mx[a] = _mm256_loadu_ps(maxs + k + 8 * a);
            }
            for (size_t g = 0; g < kRows; ++g) {
                const float* q = pr + g * stride + k;
                for (int a = 0; a < 4; ++a) {
                    const __m256 x = _mm256_loadu_ps(q + 8 * a);
                    mn[a] = _mm256_min_ps(x, mn[a]);
                    mx[a] = _mm256_max_ps(x, mx[a]);
                }
            }
            for (int a = 0; a < 4; ++a) {
                _mm256_storeu_ps(mins + k + 8 * a, mn[a]);
                _mm256_storeu_ps(maxs + k + 8 * a, mx[a]);
            }
        }
        for (; k + 8 <= n; k += 8) {
            __m256 mn = _mm256_loadu_ps(mins + k);
            __m256 mx = _mm256_loadu_ps(maxs + k);
            for (size_t g = 0; g < kRows; ++g) {
                const __m256 x = _mm256_loadu_ps(pr + g * stride + k);
                mn = _mm256_min_ps(x, mn);
                mx = _mm256_max_ps(x, mx);
            }
            _mm256_storeu_ps(mins + k, mn);
            _mm256_storeu_ps(maxs + k, mx);
        }
        // Lanes are independent, so walking all eight rows of one lane before the next changes
        // nothing; within a lane the rows still come in ascending order.
        for (; k < n; ++k) {
            for (size_t g = 0; g < kRows; ++g) {
                util::UpdateMinMax(pr[g * stride + k], mins[k], maxs[k]);
            }
        }
    }
    for (; r < rows; ++r) {
        const float* pr = p + r * stride;
        size_t k = 0;
        for (; k + 8 <= n; k += 8) {
            const __m256 x = _mm256_loadu_ps(pr + k);
            _mm256_storeu_ps(mins + k, _mm256_min_ps(x, _mm256_loadu_ps(mins + k)));
            _mm256_storeu_ps(maxs + k, _mm256_max_ps(x, _mm256_loadu_ps(maxs + k)));
        }
        for (; k < n; ++k) {
            util::UpdateMinMax(pr[k], mins[k], maxs[k]);
        }
    }
}

// One channel with a single scale and offset, so the bounds are computed once. The caller
// guarantees that lo - o and hi - o are at most 2^24 in magnitude, otherwise their conversion to
// float could round.
__attribute__((target("avx2"))) void FakeQuantBlockAvx2(const float* in, float* out, size_t n, float s, int o, int lo,
                                                        int hi) {
    const __m256 sv = _mm256_set1_ps(s);
    // Widened to 64 bits before the subtraction, so the difference cannot overflow int.
    const __m256 lower = _mm256_set1_ps(static_cast<float>(static_cast<int64_t>(lo) - o));
    const __m256 upper = _mm256_set1_ps(static_cast<float>(static_cast<int64_t>(hi) - o));
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        // Both vectors are loaded and computed before either is stored, and each store covers only
        // elements already read, so out may be the same buffer as in.
        const __m256 a = FakeQuant8(_mm256_loadu_ps(in + i), sv, lower, upper);
        const __m256 b = FakeQuant8(_mm256_loadu_ps(in + i + 8), sv, lower, upper);
        _mm256_storeu_ps(out + i, a);
        _mm256_storeu_ps(out + i + 8, b);
    }
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(out + i, FakeQuant8(_mm256_loadu_ps(in + i), sv, lower, upper));
    }
    for (; i < n; ++i) {
        out[i] = FakeQuant(in[i], s, o, lo, hi);
    }
}

// Element k has its own scale and offset, so the clamp bounds differ by lane and are rebuilt for
// each vector. scales and offsets must hold at least n entries.
__attribute__((target("avx2"))) void FakeQuantRowAvx2(const float* in, float* out, size_t n, const float* scales,
                                                      const int* offsets, int lo, int hi) {
    const __m256i lov = _mm256_set1_epi32(lo);
    const __m256i hiv = _mm256_set1_epi32(hi);
    size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m256 sv = _mm256_loadu_ps(scales + k);
        const __m256i ov = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(offsets + k));
        // lo - o and hi - o are within 2^24 (the caller checked), so neither the
        // integer difference nor its conversion rounds.
        const __m256 lower = _mm256_cvtepi32_ps(_mm256_sub_epi32(lov, ov));
        const __m256 upper = _mm256_cvtepi32_ps(_mm256_sub_epi32(hiv, ov));
        _mm256_storeu_ps(out + k, FakeQuant8(_mm256_loadu_ps(in + k), sv, lower, upper));
    }
    for (; k < n; ++k) {
        // The scalar definition adds the offset, clamps to lo..hi and subtracts it again; under
        // the 2^24 precondition this gives the same bits as the shifted bounds above.
        out[k] = FakeQuant(in[k], scales[k], offsets[k], lo, hi);
    }
}

}  // namespace

// Initialization is positional, so the entries must follow the member order of ArqKernels. The
// repeated names are overloads, and the pointer type of each member selects the float or the
// double one. The target attribute only affects code generation: whoever picks this table must
// first know that the CPU has AVX2.
extern const ArqKernels kArqAvx2Kernels = {
    ContainsNanAvx2,
    ContainsNanAvx2,
    AllWithinAvx2,
    AllWithinAvx2,
    util::internal::avx2::ScanMinMax,
    util::internal::avx2::ScanMinMaxNan,
    UpdateLanesAvx2,
    FakeQuantBlockAvx2,
    FakeQuantRowAvx2,
};

}  // namespace internal
}  // namespace VexaCommon

#endif
