#ifndef KALIBRO_QUANT_IFMR_INTERNAL_H
#define KALIBRO_QUANT_IFMR_INTERNAL_H

// Internal to the IFMR kernels (not exported): the candidate search, which the
// tests compare with a plain definition on every instruction set.

#include <cstddef>
#include <vector>

#include "kalibro/common/cpu_internal.h"

namespace VexaCommon {
namespace internal {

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
// not depend on the thread count or the instruction set.
template <typename T>
void CandidateLosses(const T* data, unsigned int length, const IfmrCandidates<T>& candidates, float* losses);

// Index (among all candidates) of the first strictly smallest loss; NaN losses
// never win. 0 when there is no evaluated candidate.
template <typename T>
unsigned int EvaluateCandidates(const T* data, unsigned int length, const IfmrCandidates<T>& candidates);

#if KALIBRO_X86
// Candidates per pass of the AVX2 kernel (ifmr_avx2.cpp): out[k] is the loss
// of candidate k < m <= kIfmrAvx2Group, float data only.
constexpr unsigned int kIfmrAvx2Group = 32;
void IfmrLossGroupAvx2(const float* data, unsigned int length, const float* lo, const float* hi, const float* s,
                       unsigned int m, float* out);
#endif

}  // namespace internal
}  // namespace VexaCommon

#endif
