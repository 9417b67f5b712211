#ifndef KALIBRO_PRUNE_SELECTIVE_MASK_H
#define KALIBRO_PRUNE_SELECTIVE_MASK_H

#include <cstdint>
#include <vector>

#include "kalibro/common/export.h"
#include "kalibro/common/types.h"

// N-out-of-M structured sparsity: along one axis the surviving channels are
// grouped M at a time, and at every position of the other dimensions only the
// N entries of largest magnitude in a group are kept.
namespace SelectiveMaskGenKernel {

struct SelectivePruneParam {
    uint32_t axis;                // index into shape of the grouped axis
    uint32_t groupSize;           // M
    uint32_t keepNum;             // N
    std::vector<uint32_t> shape;  // dense row-major weight, outermost first
};

// Product of dims[begin, end) in wrapping 32-bit arithmetic; 1 when begin >=
// end. end must not exceed dims.size().
KALIBRO_API unsigned int ComputeProduct(const std::vector<unsigned int>& dims, unsigned int begin, unsigned int end);

// Orders the candidates by decreasing |data[candidate]| (equal magnitudes keep
// their order: the lower position first) and keeps the first n; a list
// shorter than n keeps all of its candidates.
template <typename T>
KALIBRO_API void GetNOutOfM(unsigned int n, std::vector<unsigned int>& candidates, const T* data);

extern template KALIBRO_API void GetNOutOfM<float>(unsigned int, std::vector<unsigned int>&, const float*);
extern template KALIBRO_API void GetNOutOfM<double>(unsigned int, std::vector<unsigned int>&, const double*);

template <typename Device, typename T>
struct ComputeMask;
template <typename Device, typename T>
struct IdentityMask;

// Writes 1 (kept) or 0 into the mask elements of the channels whose flag
// truncates to a non-zero integer; the other channels' elements are left as
// the caller set them. The workspace receives the compacted surviving
// channels (groupsPerOuter * M per outer index, zero fillers completing the
// last group) and must hold that many times inner elements per outer index.
// A zero shape or groupSize is ZERO_SIZE_ERROR; an axis not below the rank,
// keepNum > groupSize, or a shape or workspace beyond 2^32 - 1 elements is
// BAD_PARAMETERS_ERROR. Nothing is written on failure.
template <typename T>
struct KALIBRO_API ComputeMask<util::ThreadPoolDevice, T> {
    int operator()(const T* weight, const T* channelFlags, T* workspace, SelectivePruneParam param, T* mask) const;
};

// Copies length elements; always SUCCESS.
template <typename T>
struct KALIBRO_API IdentityMask<util::ThreadPoolDevice, T> {
    int operator()(unsigned int length, const T* input, T* output) const;
};

}  // namespace SelectiveMaskGenKernel

#endif
