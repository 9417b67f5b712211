#ifndef KALIBRO_PRUNE_BCP_H
#define KALIBRO_PRUNE_BCP_H

#include <cstdint>
#include <vector>

#include "kalibro/common/export.h"
#include "kalibro/common/types.h"

// BCP channel pruning: several tensors share a channel dimension; each adds,
// per channel, its L2 norm normalised within the channel's group, and in every
// group the channels with the smallest sums are pruned.
namespace VexaCommon {

struct PruneParam {
    int32_t numChannels = 0;            // C
    std::vector<int32_t> reservedList;  // carried along, never read
    int32_t numGroups = 0;              // entries of groupSizes and pruneNums
    std::vector<int32_t> groupSizes;    // consecutive channel groups, adding up to C
    std::vector<uint32_t> pruneNums;    // channels pruned per group
};

// Number of channels to prune for a ratio, in single precision: the kept count
// is optionally aligned up to 16, then brought down to a multiple of divisor.
// Always in [0, numChannels - 1] (0 for numChannels <= 0): a divisor below 1
// counts as 1, a kept count brought to 0 or below keeps min(divisor,
// numChannels), and a NaN ratio prunes nothing.
KALIBRO_API int CalPruneNum(int numChannels, int divisor, float pruneRatio, bool align16);

// Adds one tensor's normalised per-channel norms to sumNorms. Element idx
// belongs to channel (idx / innerJump) mod numChannels; each channel is summed
// in element order, so the result does not depend on the thread count. norms
// must be zero on entry and holds the normalised norms on return.
// innerJump or numChannels 0 is ZERO_SIZE_ERROR; a negative one, a count that
// is not a positive multiple of numChannels, vectors shorter than numChannels,
// group ids outside the groups or an inconsistent param is
// BAD_PARAMETERS_ERROR; nothing is written then.
template <typename T>
KALIBRO_API int ComputeSumNorm(int innerJump, PruneParam param, int count, const T* data, std::vector<T>& norms,
                               std::vector<T>& sumNorms, std::vector<int> groupIds);

// The group's channel positions 0 .. groupSizes[group] - 1 by increasing
// summed norm; equal sums keep channel order. Empty for a group that does not
// exist or does not fit the vectors.
template <typename T>
KALIBRO_API std::vector<int> SortNorms(int group, const PruneParam& param, const std::vector<int>& groupIds,
                                       const std::vector<T>& sumNorms);

extern template KALIBRO_API int ComputeSumNorm<float>(int, PruneParam, int, const float*, std::vector<float>&,
                                                      std::vector<float>&, std::vector<int>);
extern template KALIBRO_API int ComputeSumNorm<double>(int, PruneParam, int, const double*, std::vector<double>&,
                                                       std::vector<double>&, std::vector<int>);
extern template KALIBRO_API std::vector<int> SortNorms<float>(int, const PruneParam&, const std::vector<int>&,
                                                              const std::vector<float>&);
extern template KALIBRO_API std::vector<int> SortNorms<double>(int, const PruneParam&, const std::vector<int>&,
                                                               const std::vector<double>&);

template <typename Device, typename T>
struct ComputeRemainOut;
template <typename Device, typename T>
struct IdentityOutChannel;

// One 0/1 mask per group (outputs[g], groupSizes[g] elements) and, with two
// groups or more, their concatenation in one more array of numChannels
// elements. Tensor t is inputs[t] with counts[t] elements and innerJumps[t].
// No output is written on any failure: EMPTY_CONTAINER_ERROR for no outputs,
// BAD_PARAMETERS_ERROR for an inconsistent param, too few outputs, inputs or
// inner jumps, else the status of the first failing tensor.
template <typename T>
struct KALIBRO_API ComputeRemainOut<util::ThreadPoolDevice, T> {
    int operator()(std::vector<const T*> inputs, std::vector<int> counts, std::vector<int> innerJumps, PruneParam param,
                   std::vector<T*> outputs) const;
};

// Copies stored masks through, in the layout of ComputeRemainOut's outputs.
template <typename T>
struct KALIBRO_API IdentityOutChannel<util::ThreadPoolDevice, T> {
    int operator()(const PruneParam& param, const std::vector<T*>& inputs, const std::vector<T*>& outputs) const;
};

}  // namespace VexaCommon

#endif
