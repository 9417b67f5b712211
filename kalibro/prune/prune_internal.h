#ifndef KALIBRO_PRUNE_PRUNE_INTERNAL_H
#define KALIBRO_PRUNE_PRUNE_INTERNAL_H

// Internal to the pruning kernels: the one ordering both the N-out-of-M
// selection and the BCP channel ranking use. Nothing here is exported.

#include <cstddef>

namespace VexaCommon {
namespace internal {

// Up to this length the order is the insertion sort an introspective sort
// falls back to for short ranges, step for step (so even an inconsistent
// comparator, as NaN keys make it, gives that same order).
constexpr size_t kInsertionOrderMax = 16;

// Insertion sort of a[0, n) under the strict comparator `less`; stable.
template <typename Index, typename Less>
void InsertionOrder(Index* a, size_t n, Less less) {
    for (size_t i = 1; i < n; ++i) {
        const Index v = a[i];
        size_t j = i;
        if (less(v, a[0])) {
            for (; j > 0; --j) {
                a[j] = a[j - 1];
            }
        } else {
            for (; j > 0 && less(v, a[j - 1]); --j) {
                a[j] = a[j - 1];
            }
        }
        a[j] = v;
    }
}

// Stable order of a[0, n) under `less` whatever the length: equal keys keep
// their order, so ties go to the lower position and the result never depends
// on a library's sort. Longer ranges are sorted in runs of kInsertionOrderMax,
// then merged bottom-up through `scratch` (n entries). The merge only ever
// reads inside its runs, so an inconsistent comparator cannot take it outside
// the range.
template <typename Index, typename Less>
void StableOrder(Index* a, size_t n, Less less, Index* scratch) {
    if (n <= kInsertionOrderMax) {
        InsertionOrder(a, n, less);
        return;
    }
    for (size_t b = 0; b < n; b += kInsertionOrderMax) {
        InsertionOrder(a + b, n - b < kInsertionOrderMax ? n - b : kInsertionOrderMax, less);
    }
    Index* src = a;
    Index* dst = scratch;
    for (size_t width = kInsertionOrderMax; width < n; width *= 2) {
        for (size_t lo = 0; lo < n; lo += 2 * width) {
            const size_t mid = lo + width < n ? lo + width : n;
            const size_t hi = mid + width < n ? mid + width : n;
            size_t l = lo;
            size_t r = mid;
            size_t o = lo;
            while (l < mid && r < hi) {
                // Take from the right run only when strictly smaller: stability.
                dst[o++] = less(src[r], src[l]) ? src[r++] : src[l++];
            }
            while (l < mid) {
                dst[o++] = src[l++];
            }
            while (r < hi) {
                dst[o++] = src[r++];
            }
        }
        Index* t = src;
        src = dst;
        dst = t;
    }
    if (src != a) {
        for (size_t i = 0; i < n; ++i) {
            a[i] = src[i];
        }
    }
}

}  // namespace internal
}  // namespace VexaCommon

#endif
