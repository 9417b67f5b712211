#ifndef KALIBRO_QUANT_IFMR_DETAIL_H
#define KALIBRO_QUANT_IFMR_DETAIL_H

#include <cstdint>
#include <vector>

// Internal to the IFMR kernels (not exported); the tests compile
// ifmr_search.cpp themselves to compare the fast paths with a plain definition.
namespace VexaCommon {
namespace detail {

// Truncating conversions with defined results out of range: NaN gives 0,
// values beyond the type's range give its nearest limit.
__attribute__((always_inline)) inline int32_t SaturateToInt32(double value) {
    if (!(value == value)) {
        return 0;
    }
    if (value <= -2147483648.0) {
        return INT32_MIN;
    }
    if (value >= 2147483647.0) {
        return INT32_MAX;
    }
    return static_cast<int32_t>(value);
}

inline uint32_t SaturateToUint32(double value) {
    if (!(value > 0.0)) {
        return 0;
    }
    if (value >= 4294967295.0) {
        return UINT32_MAX;
    }
    return static_cast<uint32_t>(value);
}

// Evaluated candidates of one search: the clamp range [lo, hi] and the checked
// scale of each, with its index among all candidates.
template <typename T>
struct IfmrCandidates {
    std::vector<unsigned int> index;
    std::vector<T> lo;
    std::vector<T> hi;
    std::vector<T> scale;

    void Add(unsigned int i, T clipLo, T clipHi, T s) {
        index.push_back(i);
        lo.push_back(clipLo);
        hi.push_back(clipHi);
        scale.push_back(s);
    }
    size_t Size() const { return index.size(); }
};

// losses[k] = sum over j in element order, from 0, of the single-precision
// error of element j under candidate k. Candidates are spread over the threads
// in static blocks; each loss is formed by one thread alone, so the result does
// not depend on the thread count. allowSimd false forces the portable path.
template <typename T>
void CandidateLosses(const T* data, unsigned int length, const IfmrCandidates<T>& candidates, float* losses,
                     bool allowSimd = true);

// Index (among all candidates) of the first strictly smallest loss; NaN losses
// never win. 0 when there is no evaluated candidate.
template <typename T>
unsigned int EvaluateCandidates(const T* data, unsigned int length, const IfmrCandidates<T>& candidates);

}  // namespace detail
}  // namespace VexaCommon

#endif
