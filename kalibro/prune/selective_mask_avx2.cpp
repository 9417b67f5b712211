#include "kalibro/prune/selective_mask_internal.h"

#if KALIBRO_X86

#include <immintrin.h>

namespace SelectiveMaskGenKernel {
namespace internal {

namespace {

#define KALIBRO_SELECTIVE_TARGET __attribute__((target("avx2")))

// Eight positions starting at i; when inner is not a multiple of eight the
// last run starts at inner - 8 and overlaps the one before it.
inline uint64_t RunStart(uint64_t i0, uint64_t inner) {
    return i0 + kSelectLanes <= inner ? i0 : inner - kSelectLanes;
}

// Without NaN the magnitudes are totally ordered, and an entry's place in the
// stable order is the number of entries before it: larger ones, and equal
// ones at lower positions. Entry k is kept when fewer than keepNum precede it.
template <uint32_t M>
KALIBRO_SELECTIVE_TARGET bool SelectGroup(const float* weight, float* mask, const uint64_t* rowAt, uint32_t real,
                                          float* ws, uint64_t inner, uint32_t keepNum) {
    // Gather first: the whole group is read before any of its mask rows is
    // written, whatever the caller's buffers share.
    __m256 nan = _mm256_setzero_ps();
    for (uint32_t k = 0; k < M; ++k) {
        float* dst = ws + k * inner;
        const float* src = k < real ? weight + rowAt[k] : nullptr;
        for (uint64_t i0 = 0; i0 < inner; i0 += kSelectLanes) {
            const uint64_t i = RunStart(i0, inner);
            const __m256 x = src != nullptr ? _mm256_loadu_ps(src + i) : _mm256_setzero_ps();
            nan = _mm256_or_ps(nan, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
            _mm256_storeu_ps(dst + i, x);
        }
    }
    if (_mm256_movemask_ps(nan) != 0) {
        return false;
    }
    const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    const __m256i keep = _mm256_set1_epi32(static_cast<int>(keepNum));
    const __m256 one = _mm256_set1_ps(1.0f);
    for (uint64_t i0 = 0; i0 < inner; i0 += kSelectLanes) {
        const uint64_t i = RunStart(i0, inner);
        __m256 mag[M];
        __m256i before[M];
        for (uint32_t k = 0; k < M; ++k) {
            mag[k] = _mm256_and_ps(_mm256_loadu_ps(ws + k * inner + i), absMask);
            // As if entry k followed every later entry.
            before[k] = _mm256_set1_epi32(static_cast<int>(M - 1 - k));
        }
        for (uint32_t j = 0; j + 1 < M; ++j) {
            for (uint32_t k = j + 1; k < M; ++k) {
                const __m256i jFirst = _mm256_castps_si256(_mm256_cmp_ps(mag[j], mag[k], _CMP_GE_OQ));
                before[k] = _mm256_sub_epi32(before[k], jFirst);
                before[j] = _mm256_add_epi32(before[j], jFirst);
            }
        }
        for (uint32_t k = 0; k < real; ++k) {
            const __m256 kept = _mm256_castsi256_ps(_mm256_cmpgt_epi32(keep, before[k]));
            _mm256_storeu_ps(mask + rowAt[k] + i, _mm256_and_ps(kept, one));
        }
    }
    return true;
}

#undef KALIBRO_SELECTIVE_TARGET

using SelectFn = bool (*)(const float*, float*, const uint64_t*, uint32_t, float*, uint64_t, uint32_t);

template <uint32_t... Ms>
struct SelectTable {
    static constexpr SelectFn kFns[] = {SelectGroup<Ms>...};
};

}  // namespace

bool SelectGroupAvx2(const float* weight, float* mask, const uint64_t* rowAt, uint32_t real, float* ws, uint64_t inner,
                     uint32_t m, uint32_t keepNum) {
    // Indexed by m - 2.
    using Table = SelectTable<2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16>;
    static_assert(sizeof(Table::kFns) / sizeof(SelectFn) == kSelectMaxGroup - 1, "one entry per group size");
    return Table::kFns[m - 2](weight, mask, rowAt, real, ws, inner, keepNum);
}

}  // namespace internal
}  // namespace SelectiveMaskGenKernel

#endif
