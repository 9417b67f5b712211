// NUQ k-means kernels with AVX2; bit-identical to the scalar definitions in
// nuq_internal.h and nuq.cpp.

#include <cstdint>

#include "kalibro/quant/nuq_internal.h"

#if KALIBRO_X86
#include <immintrin.h>

namespace VexaCommon {
namespace internal {
namespace {

// The low 32 bits of four 64-bit lanes (compare masks or small counts).
__attribute__((target("avx2"))) inline __m128i Low32Lanes(__m256d mask) {
    // The index vector moves lanes 0, 2, 4 and 6, the low halves of the four 64-bit lanes, into
    // the lower 128 bits, and the cast drops the rest. An all-ones compare mask thus stays -1 as a
    // 32-bit integer.
    const __m256i even = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    return _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(_mm256_castpd_si256(mask), even));
}

}  // namespace

// Handles eight values per step and leaves the last n % 8 to the scalar NuqPosition. A small table
// is solved by comparing with every threshold, a larger one by looking up the bucket and comparing
// within its window. Both count the thresholds <= v, so the choice affects speed and not the
// result.
__attribute__((target("avx2"))) void NuqPositionsAvx2(const float* values, size_t n,
                                                      const NuqPositionTable<float>& table, uint32_t* out) {
    const __m256 lo = _mm256_set1_ps(table.lo);
    const __m256 perUnit = _mm256_set1_ps(table.perUnit);
    const __m256 last = _mm256_set1_ps(table.lastBucket);
    const __m256 zero = _mm256_setzero_ps();
    const int* base = reinterpret_cast<const int*>(table.base);
    size_t i = 0;
    if (table.count <= kNuqCompareAll) {
        // Few thresholds: the position is the number of them <= v.
        __m256 t[kNuqCompareAll];
        for (uint32_t j = 0; j < table.count; ++j) {
            t[j] = _mm256_set1_ps(table.padded[j]);
        }
        // This loop advances i past every full group of eight, so the grid loop below finds none
        // left and control falls through to the tail.
        for (; i + 8 <= n; i += 8) {
            const __m256 v = _mm256_loadu_ps(values + i);
            __m256i p = _mm256_setzero_si256();
            for (uint32_t j = 0; j < table.count; ++j) {
                // A true compare is all ones, that is -1, so subtracting it adds 1 to the lane.
                // With thresholds 1, 3 and 5 and v = 3, two compares hold and p ends as 2; a value
                // equal to a threshold counts as past it, as with the scalar >=.
                p = _mm256_sub_epi32(p, _mm256_castps_si256(_mm256_cmp_ps(v, t[j], _CMP_GE_OQ)));
            }
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), p);
        }
    }
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(values + i);
        __m256 q = _mm256_mul_ps(_mm256_sub_ps(v, lo), perUnit);
        // Clamping must come before the conversion: the result indexes base, and an index below 0
        // or above lastBucket would read outside it. With lo = -1, perUnit = 4 and lastBucket = 7,
        // v = 0.3 gives 5.2 and bucket 5, while v = 9 gives 40 and is held at 7.
        q = _mm256_min_ps(_mm256_max_ps(q, zero), last);
        const __m256i s = _mm256_i32gather_epi32(base, _mm256_cvttps_epi32(q), 4);
        __m256i p = s;
        // s + j can run past the last threshold; the +inf padding there compares false for a
        // finite v, so the loop needs no bound per lane.
        for (uint32_t j = 0; j < table.window; ++j) {
            const __m256 t =
                _mm256_i32gather_ps(table.padded, _mm256_add_epi32(s, _mm256_set1_epi32(static_cast<int>(j))), 4);
            p = _mm256_sub_epi32(p, _mm256_castps_si256(_mm256_cmp_ps(v, t, _CMP_GE_OQ)));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), p);
    }
    for (; i < n; ++i) {
        out[i] = NuqPosition(values[i], table);
    }
}

// Buckets are found in float, as in NuqBucket, while thresholds are compared in double. The float
// rounding therefore only picks where the window starts, and the position itself is decided at
// full precision.
__attribute__((target("avx2"))) void NuqPositionsAvx2(const double* values, size_t n,
                                                      const NuqPositionTable<double>& table, uint32_t* out) {
    const __m128 lo = _mm_set1_ps(table.lo);
    const __m128 perUnit = _mm_set1_ps(table.perUnit);
    const __m128 last = _mm_set1_ps(table.lastBucket);
    const __m128 zero = _mm_setzero_ps();
    const int* base = reinterpret_cast<const int*>(table.base);
    const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    size_t i = 0;
    if (table.count <= kNuqCompareAll) {
        __m256d t[kNuqCompareAll];
        for (uint32_t j = 0; j < table.count; ++j) {
            t[j] = _mm256_set1_pd(table.padded[j]);
        }
        for (; i + 4 <= n; i += 4) {
            const __m256d v = _mm256_loadu_pd(values + i);
            __m256i p = _mm256_setzero_si256();
            for (uint32_t j = 0; j < table.count; ++j) {
                p = _mm256_sub_epi64(p, _mm256_castpd_si256(_mm256_cmp_pd(v, t[j], _CMP_GE_OQ)));
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), Low32Lanes(_mm256_castsi256_pd(p)));
        }
    }
    for (; i + 4 <= n; i += 4) {
        const __m256d v = _mm256_loadu_pd(values + i);
        // The narrowing has to round as the cast to float in NuqPosition does, or a value near a
        // bucket edge could start from a different base entry.
        __m128 q = _mm_mul_ps(_mm_sub_ps(_mm256_cvtpd_ps(v), lo), perUnit);
        q = _mm_min_ps(_mm_max_ps(q, zero), last);
        const __m128i s = _mm_i32gather_epi32(base, _mm_cvttps_epi32(q), 4);
        __m128i p = s;
        for (uint32_t j = 0; j < table.window; ++j) {
            // The masked form: the plain one starts from an undefined register.
            const __m256d t = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), table.padded,
                                                       _mm_add_epi32(s, _mm_set1_epi32(static_cast<int>(j))), all, 8);
            p = _mm_sub_epi32(p, Low32Lanes(_mm256_cmp_pd(v, t, _CMP_GE_OQ)));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), p);
    }
    for (; i < n; ++i) {
        out[i] = NuqPosition(values[i], table);
    }
}

constexpr size_t kAccumulateBlock = 256;

// add(i, position of values[i]) for i in order, positions taken by blocks.
template <typename T, typename Add>
__attribute__((target("avx2"))) inline void ForEachPosition(const T* values, size_t n, const NuqPositionTable<T>& table,
                                                            Add add) {
    uint32_t pos[kAccumulateBlock];
    for (size_t start = 0; start < n; start += kAccumulateBlock) {
        const size_t len = n - start < kAccumulateBlock ? n - start : kAccumulateBlock;
        NuqPositionsAvx2(values + start, len, table, pos);
        // Positions don't depend on the running sums and can be found in parallel, but the
        // additions stay one by one because floating-point sums depend on their order.
        for (size_t j = 0; j < len; ++j) {
            add(start + j, pos[j]);
        }
    }
}

// The slot updates are SSE2, part of every x86-64 processor.
__attribute__((target("avx2"))) void NuqAccumulateAvx2(const float* values, const float* products, size_t n,
                                                       const double* weights, size_t stride,
                                                       const NuqPositionTable<float>& table, float* pairs) {
    ForEachPosition(values, n, table, [&](size_t i, uint32_t k) {
        // The two floats of pair k are moved as one 8-byte load and store; the double type serves
        // only as a carrier for their bits.
        double* slot = reinterpret_cast<double*>(pairs + 2 * static_cast<size_t>(k));
        const __m128d sums = _mm_cvtps_pd(_mm_castpd_ps(_mm_load_sd(slot)));
        // _mm_set_pd takes the high lane first: the weight goes to pairs[2k] and the product to
        // pairs[2k + 1].
        const __m128d terms = _mm_set_pd(static_cast<double>(products[i]), weights[i * stride]);
        // The sums go back to float after each element; carrying them on in double would round
        // differently from the scalar path.
        _mm_store_sd(slot, _mm_castps_pd(_mm_cvtpd_ps(_mm_add_pd(sums, terms))));
    });
}

__attribute__((target("avx2"))) void NuqAccumulateAvx2(const double* values, const double* products, size_t n,
                                                       const double* weights, size_t stride,
                                                       const NuqPositionTable<double>& table, double* pairs) {
    ForEachPosition(values, n, table, [&](size_t i, uint32_t k) {
        double* slot = pairs + 2 * static_cast<size_t>(k);
        _mm_storeu_pd(slot, _mm_add_pd(_mm_loadu_pd(slot), _mm_set_pd(products[i], weights[i * stride])));
    });
}

// One lane per candidate, each lane's sum sequential over the elements. The
// scalar term "D < d^2 (in double) ? D : (T)d^2" is min(D, (T)d^2): rounding
// is monotone, a NaN D takes the square as min_ps does, and neither side can
// be -0. For floats the double square is exact, so (float)d^2 is the float
// product d * d.
__attribute__((target("avx2"))) void NuqPotentialsAvx2(const float* values, const float* dist, size_t n,
                                                       const float* candidates, size_t count, float* sums,
                                                       float* ends) {
    // Lanes past count hold a candidate of value 0. They are accumulated too but left out of sums,
    // while ends receives all eight lanes. count must not exceed the eight entries of this array.
    alignas(32) float c[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (size_t k = 0; k < count; ++k) {
        c[k] = candidates[k];
    }
    const __m256 cand = _mm256_load_ps(c);
    __m256 acc = _mm256_setzero_ps();
    for (size_t start = 0; start < n; start += kSeedBlock) {
        const size_t end = start + kSeedBlock < n ? start + kSeedBlock : n;
        for (size_t i = start; i < end; ++i) {
            const __m256 d = _mm256_sub_ps(_mm256_set1_ps(values[i]), cand);
            // A value 5 with dist 4 against candidates 2 and 4 has squares 9 and 1, so the two
            // lanes grow by 4 and 1.
            acc = _mm256_add_ps(acc, _mm256_min_ps(_mm256_set1_ps(dist[i]), _mm256_mul_ps(d, d)));
        }
        if (ends != nullptr) {
            // acc is not reset between blocks, so each row is a running total. For n = 600 the
            // rows start at ends[0], ends[8] and ends[16], and the last equals the final sums.
            _mm256_storeu_ps(ends + start / kSeedBlock * kMaxSeedCandidates, acc);
        }
    }
    alignas(32) float result[8];
    _mm256_store_ps(result, acc);
    for (size_t k = 0; k < count; ++k) {
        sums[k] = result[k];
    }
}

__attribute__((target("avx2"))) void NuqPotentialsAvx2(const double* values, const double* dist, size_t n,
                                                       const double* candidates, size_t count, double* sums,
                                                       double* ends) {
    alignas(32) double c[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (size_t k = 0; k < count; ++k) {
        c[k] = candidates[k];
    }
    const __m256d candLo = _mm256_load_pd(c);
    const __m256d candHi = _mm256_load_pd(c + 4);
    __m256d accLo = _mm256_setzero_pd();
    __m256d accHi = _mm256_setzero_pd();
    // Up to four candidates fit the low register. The upper half is then skipped, accHi stays
    // zero, and those zeros are what ends receives.
    const bool both = count > 4;
    for (size_t start = 0; start < n; start += kSeedBlock) {
        const size_t end = start + kSeedBlock < n ? start + kSeedBlock : n;
        for (size_t i = start; i < end; ++i) {
            const __m256d v = _mm256_set1_pd(values[i]);
            const __m256d di = _mm256_set1_pd(dist[i]);
            const __m256d dLo = _mm256_sub_pd(v, candLo);
            accLo = _mm256_add_pd(accLo, _mm256_min_pd(di, _mm256_mul_pd(dLo, dLo)));
            if (both) {
                const __m256d dHi = _mm256_sub_pd(v, candHi);
                accHi = _mm256_add_pd(accHi, _mm256_min_pd(di, _mm256_mul_pd(dHi, dHi)));
            }
        }
        if (ends != nullptr) {
            double* e = ends + start / kSeedBlock * kMaxSeedCandidates;
            _mm256_storeu_pd(e, accLo);
            _mm256_storeu_pd(e + 4, accHi);
        }
    }
    alignas(32) double result[8];
    _mm256_store_pd(result, accLo);
    _mm256_store_pd(result + 4, accHi);
    for (size_t k = 0; k < count; ++k) {
        sums[k] = result[k];
    }
}

// The same min as the potentials, one element per lane.
__attribute__((target("avx2"))) void NuqUpdateDistancesAvx2(const float* values, float* dist, size_t n, float center) {
    const __m256 c = _mm256_set1_ps(center);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(values + i), c);
        _mm256_storeu_ps(dist + i, _mm256_min_ps(_mm256_loadu_ps(dist + i), _mm256_mul_ps(d, d)));
    }
    for (; i < n; ++i) {
        const float d = values[i] - center;
        const float dd = d * d;
        dist[i] = dist[i] < dd ? dist[i] : dd;
    }
}

// Called once per new centre, this keeps the smaller of the old distance and the new square. With
// value 3 and dist 9, a centre at 1 gives 4, which replaces the 9; a later centre at 7 gives 16
// and leaves the 4.
__attribute__((target("avx2"))) void NuqUpdateDistancesAvx2(const double* values, double* dist, size_t n,
                                                            double center) {
    const __m256d c = _mm256_set1_pd(center);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d d = _mm256_sub_pd(_mm256_loadu_pd(values + i), c);
        _mm256_storeu_pd(dist + i, _mm256_min_pd(_mm256_loadu_pd(dist + i), _mm256_mul_pd(d, d)));
    }
    for (; i < n; ++i) {
        const double d = values[i] - center;
        const double dd = d * d;
        dist[i] = dist[i] < dd ? dist[i] : dd;
    }
}

}  // namespace internal
}  // namespace VexaCommon

#endif
