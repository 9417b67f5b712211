/*
 * Scores channels by the size of their weights and writes masks of 1 (keep) and 0 (prune) for each
 * group. ComputeRemainOut validates the parameters, then calls ComputeSumNorm once per input
 * tensor; each call adds group-normalised norms to a running total per channel. SortNorms then
 * orders each group by that total, and the lowest pruneNums entries become 0. The norms buffer
 * must be zero before each ComputeSumNorm call, while sumNorms carries over between calls.
 * IdentityOutChannel copies existing masks in the same container layout, and CalPruneNum turns a
 * ratio into a channel count.
 */
#include "kalibro/prune/bcp.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "kalibro/common/log.h"
#include "kalibro/common/parallel.h"
#include "kalibro/common/quant_math.h"
#include "kalibro/common/status.h"
#include "kalibro/prune/bcp_internal.h"
#include "kalibro/prune/prune_internal.h"

namespace VexaCommon {
namespace {

// One step of a channel's sum of squares. Float elements are squared and added
// in double, and the sum is rounded back to float at every step.
inline float AddSquare(float acc, float x) {
    // The square of a float is exact in double, so only the addition and the narrowing round. The
    // result depends on element order: 16777216 plus 1 squared narrows back to 16777216, so small
    // terms added late can vanish. Every path through SumSquares must therefore keep the same
    // order within a channel.
    return static_cast<float>(static_cast<double>(acc) + static_cast<double>(x) * static_cast<double>(x));
}
inline double AddSquare(double acc, double x) {
    return acc + x * x;
}

// Channels summed side by side when each channel's elements lie innerJump
// apart: independent chains hide the latency of the per-step rounding.
constexpr int64_t kLanes = 8;

// Whether the float vector paths run.
template <typename T>
bool UseVectorPath() {
#if KALIBRO_X86
    // The instruction set is tested at run time; double always takes the scalar path.
    return std::is_same<T, float>::value && util::internal::ActiveIsa() == util::internal::Isa::kAvx2;
#else
    return false;
#endif
}

// Sums of squares of channels [c0, c1), each in element order.
template <typename T>
void SumSquares(const T* data, int64_t count, int64_t jump, int64_t channels, int64_t c0, int64_t c1, T* acc) {
    const bool vec = UseVectorPath<T>();
    (void)vec;
    // Data repeats in periods of channels * jump elements, in which channel c owns the jump
    // consecutive elements starting at c * jump. Both factors must be positive, or the division
    // below fails; CheckSumNormInputs ensures it.
    const int64_t period = channels * jump;
    const int64_t reps = count / period;
    for (int64_t r = 0; r < reps; ++r) {
        const T* p = data + r * period;
        int64_t c = c0;
#if KALIBRO_X86
        // The AVX2 helpers take float pointers, so this branch must be discarded at compile time
        // for double.
        if constexpr (std::is_same<T, float>::value) {
            if (vec && jump == 1) {
                internal::AddSquaresRowAvx2(p + c0, acc + c0, c1 - c0);
                continue;
            }
            // Whole blocks of kBcpBlock channels go to the vector helper; c keeps its place, so
            // the loops below take over the remaining channels.
            for (; vec && c + internal::kBcpBlock <= c1; c += internal::kBcpBlock) {
                internal::SumSquaresBlockAvx2(p + c * jump, jump, acc + c);
            }
        }
#endif
        if (jump == 1) {
            for (; c < c1; ++c) {
                acc[c] = AddSquare(acc[c], p[c]);
            }
            continue;
        }
        for (; c + kLanes <= c1; c += kLanes) {
            // A local copy of the running sums is updated in the inner loops and stored back once
            // per period. The lanes advance together over t, yet each channel still meets its own
            // elements in order.
            T a[kLanes];
            for (int64_t l = 0; l < kLanes; ++l) {
                a[l] = acc[c + l];
            }
            const T* q = p + c * jump;
            for (int64_t t = 0; t < jump; ++t) {
                for (int64_t l = 0; l < kLanes; ++l) {
                    a[l] = AddSquare(a[l], q[l * jump + t]);
                }
            }
            for (int64_t l = 0; l < kLanes; ++l) {
                acc[c + l] = a[l];
            }
        }
        for (; c < c1; ++c) {
            const T* q = p + c * jump;
            for (int64_t t = 0; t < jump; ++t) {
                acc[c] = AddSquare(acc[c], q[t]);
            }
        }
    }
    // A last, partial period.
    const int64_t base = reps * period;
    // The tail can end inside a channel. With 4 channels, jump 3 and count 16, one full period
    // covers 12 elements; channel 0 takes 12 to 14, channel 1 takes only 15, and channels 2 and 3
    // start past the end, so their loops do not run.
    for (int64_t c = c0; c < c1; ++c) {
        const int64_t lo = base + c * jump;
        const int64_t hi = std::min(count, lo + jump);
        for (int64_t idx = lo; idx < hi; ++idx) {
            acc[c] = AddSquare(acc[c], data[idx]);
        }
    }
}

// The caller's guarantees on the parameter that cost nothing to check.
int CheckPruneParam(const PruneParam& param, const char* func) {
    if (param.numChannels < 0) {
        KALIBRO_LOG_NAMED(ERROR, func, "bcp algorithm: pruneParam.numChannels is negative.");
        return BAD_PARAMETERS_ERROR;
    }
    // The sign test comes first because a negative numGroups would turn into a huge size_t in the
    // comparisons.
    if (param.numGroups < 0 || static_cast<size_t>(param.numGroups) != param.groupSizes.size() ||
        static_cast<size_t>(param.numGroups) != param.pruneNums.size()) {
        KALIBRO_LOG_NAMED(ERROR, func,
                          "bcp algorithm: pruneParam.numGroups does not match the sizes of groupSizes and pruneNums.");
        return BAD_PARAMETERS_ERROR;
    }
    // Summed in 64 bits so that large group sizes cannot overflow before the comparison. Equality
    // with numChannels is what lets callers lay the groups end to end over exactly numChannels
    // entries.
    int64_t sum = 0;
    for (int32_t size : param.groupSizes) {
        if (size < 0) {
            KALIBRO_LOG_NAMED(ERROR, func, "bcp algorithm: pruneParam.groupSizes has a negative entry.");
            return BAD_PARAMETERS_ERROR;
        }
        sum += size;
    }
    if (sum != param.numChannels) {
        KALIBRO_LOG_NAMED(ERROR, func, "bcp algorithm: pruneParam.groupSizes do not add up to pruneParam.numChannels.");
        return BAD_PARAMETERS_ERROR;
    }
    return SUCCESS;
}

// Arrays needed in an output (or stored-mask) container: one per group, and
// the concatenation with two groups or more.
size_t MaskArrays(const PruneParam& param) {
    // A single group needs no concatenation, since its own mask already covers every channel: 1
    // group needs 1 array, 3 groups need 4.
    return static_cast<size_t>(param.numGroups) + (param.numGroups >= 2 ? 1 : 0);
}

// Checks only the number of arrays; each array must itself have room for its group, and the last
// one for all channels when there are two groups or more.
int CheckMaskArrays(const PruneParam& param, size_t arrays) {
    if (arrays < MaskArrays(param)) {
        KALIBRO_LOG_AS(ERROR, operator(), "bcp algorithm: out channel container holds %zu arrays, %zu needed.", arrays,
                       MaskArrays(param));
        return BAD_PARAMETERS_ERROR;
    }
    return SUCCESS;
}

template <typename T>
int CheckSumNormInputs(int innerJump, const PruneParam& param, int count, const std::vector<T>& norms,
                       const std::vector<T>& sumNorms, const std::vector<int>& groupIds) {
    // Zero sizes are reported first and with their own code, before the general parameter check.
    // This also keeps the count % numChannels below from dividing by zero.
    if (innerJump == 0 || param.numChannels == 0) {
        KALIBRO_LOG_AS(ERROR, ComputeSumNorm, "bcp algorithm: innerJump or pruneParam.numChannels is 0.");
        return ZERO_SIZE_ERROR;
    }
    if (innerJump < 0) {
        KALIBRO_LOG_AS(ERROR, ComputeSumNorm, "bcp algorithm: innerJump is negative.");
        return BAD_PARAMETERS_ERROR;
    }
    int ret = CheckPruneParam(param, "ComputeSumNorm");
    if (ret != SUCCESS) {
        return ret;
    }
    if (count <= 0 || count % param.numChannels != 0) {
        KALIBRO_LOG_AS(ERROR, ComputeSumNorm,
                       "bcp algorithm: count %d is not a positive multiple of pruneParam.numChannels %d.", count,
                       param.numChannels);
        return BAD_PARAMETERS_ERROR;
    }
    // The cast is sound because CheckPruneParam has already rejected a negative numChannels.
    const size_t channels = static_cast<size_t>(param.numChannels);
    if (norms.size() < channels || sumNorms.size() < channels || groupIds.size() < channels) {
        KALIBRO_LOG_AS(ERROR, ComputeSumNorm,
                       "bcp algorithm: norms, sumNorms or groupIds hold fewer than pruneParam.numChannels entries.");
        return BAD_PARAMETERS_ERROR;
    }
    // Group ids index groupSizes and the per-group extremes in ComputeSumNorm, so each one is
    // checked before any sum is formed.
    for (size_t k = 0; k < channels; ++k) {
        if (groupIds[k] < 0 || groupIds[k] >= param.numGroups) {
            KALIBRO_LOG_AS(ERROR, ComputeSumNorm, "bcp algorithm: groupIds[%zu] = %d is not a group.", k, groupIds[k]);
            return BAD_PARAMETERS_ERROR;
        }
    }
    return SUCCESS;
}

}  // namespace

// Returns how many channels to prune, working from the number to keep. For 100 channels, ratio
// 0.3, divisor 32 and align16, keep goes from 70 up to 80 (a multiple of 16), then down to 64 (a
// multiple of 32), so the result is 36. Without channels or with a NaN ratio nothing is pruned.
int CalPruneNum(int numChannels, int divisor, float pruneRatio, bool align16) {
    if (numChannels <= 0 || util::IsNan(pruneRatio)) {
        return 0;
    }
    const int d = std::max(divisor, 1);
    const float c = static_cast<float>(numChannels);
    float keep = c - util::RoundHalfAway(c * pruneRatio);
    if (align16) {
        // Rounds the kept count up to a multiple of 16, capped at the channel count; a result of 0
        // is raised to 16 or to all channels if there are fewer.
        keep = std::min(c, 16.0f * std::ceil(keep * 0.0625f));
        if (std::trunc(keep) == 0.0f) {
            keep = std::min(c, 16.0f);
        }
    }
    if (d > 1) {
        const float df = static_cast<float>(d);
        // Rounds down, unlike the step above, and does so at ratio 0 too: 100 channels with
        // divisor 32 keep 96, so 4 are pruned.
        keep = std::min(c, df * std::floor(keep / df));
    }
    // keep is below c only through the ratio; a count brought to 0 or below
    // keeps at least one divisor's worth.
    int k;
    // Comparing before converting keeps infinite or out-of-range values away from the int cast.
    // For 40 channels, ratio 0.5 and divisor 32, keep falls from 20 to 0, is raised to 32 here,
    // and the function returns 8.
    if (keep >= c) {
        k = numChannels;
    } else if (keep < 1.0f) {
        k = std::min(d, numChannels);
    } else {
        k = static_cast<int>(keep);
    }
    return std::max(numChannels - k, 0);
}

// Adds one tensor's scores to sumNorms and leaves its normalised norms in norms. Sums accumulate
// onto whatever norms holds on entry, so the caller must clear it first.
template <typename T>
int ComputeSumNorm(int innerJump, PruneParam param, int count, const T* data, std::vector<T>& norms,
                   std::vector<T>& sumNorms, std::vector<int> groupIds) {
    const int ret = CheckSumNormInputs(innerJump, param, count, norms, sumNorms, groupIds);
    if (ret != SUCCESS) {
        return ret;
    }
    const int64_t channels = param.numChannels;
    const int perChannel = count / param.numChannels;
    T* acc = norms.data();
    // Each thread owns whole channels: the sums keep element order at any
    // thread count.
    util::ParallelForBlocks(channels, [&](int64_t c0, int64_t c1) {
        SumSquares(data, count, innerJump, channels, c0, c1, acc);
        for (int64_t k = c0; k < c1; ++k) {
            // The divisor is the elements per channel times the size of the channel's group. It is
            // the same for all channels of a group, so it does not favour one over another.
            const int divisor = perChannel * param.groupSizes[groupIds[k]];
            acc[k] = static_cast<T>(std::sqrt(static_cast<double>(acc[k])) / static_cast<double>(divisor));
        }
    });
    const size_t groups = static_cast<size_t>(param.numGroups);
    // Starting from opposite infinities lets the first ordinary norm of a group set both extremes.
    std::vector<T> maxs(groups, -std::numeric_limits<T>::infinity());
    std::vector<T> mins(groups, std::numeric_limits<T>::infinity());
    for (int64_t k = 0; k < channels; ++k) {
        const int g = groupIds[k];
        if (acc[k] > maxs[g]) {
            maxs[g] = acc[k];
        }
        if (acc[k] < mins[g]) {
            mins[g] = acc[k];
        }
    }
    for (int64_t k = 0; k < channels; ++k) {
        const int g = groupIds[k];
        // Equal extremes, as in a group of one channel, would divide by zero; such a group gets 0
        // and adds nothing to sumNorms. Otherwise norms 1, 3, 2, 5 become 0, 0.5, 0.25, 1, which
        // puts tensors of different magnitude on one scale before they are added.
        if (maxs[g] == mins[g]) {
            acc[k] = static_cast<T>(0);
        } else {
            acc[k] = (acc[k] - mins[g]) / (maxs[g] - mins[g]);
            sumNorms[k] += acc[k];
        }
    }
    return SUCCESS;
}

// Returns positions within the group, not channel numbers, ordered by ascending total. The group's
// channels must be consecutive in groupIds, because only the first match is looked up and the next
// n entries are taken as the group. An unknown or empty group, or one reaching past sumNorms,
// gives an empty result.
template <typename T>
std::vector<int> SortNorms(int group, const PruneParam& param, const std::vector<int>& groupIds,
                           const std::vector<T>& sumNorms) {
    if (group < 0 || static_cast<size_t>(group) >= param.groupSizes.size() || param.groupSizes[group] <= 0) {
        return {};
    }
    const size_t n = static_cast<size_t>(param.groupSizes[group]);
    const auto first = std::find(groupIds.begin(), groupIds.end(), group);
    const size_t start = static_cast<size_t>(first - groupIds.begin());
    if (first == groupIds.end() || start + n > sumNorms.size()) {
        return {};
    }
    std::vector<int> order(n);
    for (size_t i = 0; i < n; ++i) {
        order[i] = static_cast<int>(i);
    }
    // Scratch space is allocated only for groups larger than kInsertionOrderMax.
    std::vector<int> scratch(n > internal::kInsertionOrderMax ? n : 0);
    const T* key = sumNorms.data() + start;
    internal::StableOrder(
        order.data(), n, [key](int a, int b) { return key[a] < key[b]; }, scratch.data());
    return order;
}

template <typename T>
int ComputeRemainOut<util::ThreadPoolDevice, T>::operator()(std::vector<const T*> inputs, std::vector<int> counts,
                                                            std::vector<int> innerJumps, PruneParam param,
                                                            std::vector<T*> outputs) const {
    if (outputs.empty()) {
        KALIBRO_LOG(ERROR, "out channel container is empty.");
        return EMPTY_CONTAINER_ERROR;
    }
    int ret = CheckPruneParam(param, __func__);
    if (ret != SUCCESS) {
        return ret;
    }
    ret = CheckMaskArrays(param, outputs.size());
    if (ret != SUCCESS) {
        return ret;
    }
    if (inputs.size() < counts.size() || innerJumps.size() < counts.size()) {
        KALIBRO_LOG(ERROR, "bcp algorithm: %zu counts but %zu inputs and %zu innerJumps.", counts.size(), inputs.size(),
                    innerJumps.size());
        return BAD_PARAMETERS_ERROR;
    }
    const size_t channels = static_cast<size_t>(param.numChannels);
    // Groups occupy consecutive runs of channels: sizes 2 and 3 give ids 0, 0, 1, 1, 1. This is
    // the layout SortNorms relies on, and the checked size total keeps next within bounds.
    std::vector<int> groupIds(channels, 0);
    size_t next = 0;
    for (int g = 0; g < param.numGroups; ++g) {
        for (int i = 0; i < param.groupSizes[g]; ++i) {
            groupIds[next++] = g;
        }
    }
    std::vector<T> norms(channels, static_cast<T>(0));
    std::vector<T> sumNorms(channels, static_cast<T>(0));
    for (size_t t = 0; t < counts.size(); ++t) {
        ret = ComputeSumNorm(innerJumps[t], param, counts[t], inputs[t], norms, sumNorms, groupIds);
        if (ret != SUCCESS) {
            KALIBRO_LOG(ERROR, "bcp algorithm: ComputeRemainOut failed.");
            return ret;
        }
        // Without this reset the next tensor's squares would be added to this tensor's normalised
        // norms.
        std::fill(norms.begin(), norms.end(), static_cast<T>(0));
    }
    // With no groups there are no channels either, so there is no mask to write.
    if (param.numGroups == 0) {
        return SUCCESS;
    }
    size_t offset = 0;
    for (int g = 0; g < param.numGroups; ++g) {
        const std::vector<int> order = SortNorms(g, param, groupIds, sumNorms);
        for (size_t i = 0; i < order.size(); ++i) {
            // Order runs from the smallest total up, so the first pruneNums entries are dropped.
            // Totals 0.9, 0.1, 0.5 with one channel to prune give order 1, 2, 0 and the mask 1, 0,
            // 1.
            outputs[g][order[i]] = i >= param.pruneNums[g] ? static_cast<T>(1) : static_cast<T>(0);
        }
        if (param.numGroups >= 2) {
            // The concatenated mask goes to the last array of the container, even when it holds
            // more arrays than needed; offset is the first channel of group g.
            std::copy(outputs[g], outputs[g] + param.groupSizes[g], outputs.back() + offset);
        }
        offset += static_cast<size_t>(param.groupSizes[g]);
    }
    return SUCCESS;
}

template <typename T>
int IdentityOutChannel<util::ThreadPoolDevice, T>::operator()(const PruneParam& param, const std::vector<T*>& inputs,
                                                              const std::vector<T*>& outputs) const {
    if (inputs.empty() || outputs.empty()) {
        KALIBRO_LOG(ERROR, "out channel container is empty.");
        return EMPTY_CONTAINER_ERROR;
    }
    int ret = CheckPruneParam(param, __func__);
    if (ret == SUCCESS) {
        // The smaller container decides, since both are indexed by the same groups.
        ret = CheckMaskArrays(param, std::min(inputs.size(), outputs.size()));
    }
    if (ret != SUCCESS) {
        return ret;
    }
    for (int g = 0; g < param.numGroups; ++g) {
        // Skipping empty groups keeps their pointers out of memcpy, which requires valid pointers
        // even for zero bytes.
        if (param.groupSizes[g] != 0) {
            std::memcpy(outputs[g], inputs[g], static_cast<size_t>(param.groupSizes[g]) * sizeof(T));
        }
    }
    if (param.numGroups >= 2 && param.numChannels != 0) {
        // The stored concatenation is copied as it is, not rebuilt from the group masks. Each
        // container's own last array is used, so the two may differ in length.
        std::memcpy(outputs.back(), inputs.back(), static_cast<size_t>(param.numChannels) * sizeof(T));
    }
    return SUCCESS;
}

// The template bodies are defined in this source file, so other element types need their own
// instantiation here to link.
template int ComputeSumNorm<float>(int, PruneParam, int, const float*, std::vector<float>&, std::vector<float>&,
                                   std::vector<int>);
template int ComputeSumNorm<double>(int, PruneParam, int, const double*, std::vector<double>&, std::vector<double>&,
                                    std::vector<int>);
template std::vector<int> SortNorms<float>(int, const PruneParam&, const std::vector<int>&, const std::vector<float>&);
template std::vector<int> SortNorms<double>(int, const PruneParam&, const std::vector<int>&,
                                            const std::vector<double>&);
template struct ComputeRemainOut<util::ThreadPoolDevice, float>;
template struct ComputeRemainOut<util::ThreadPoolDevice, double>;
template struct IdentityOutChannel<util::ThreadPoolDevice, float>;
template struct IdentityOutChannel<util::ThreadPoolDevice, double>;

}  // namespace VexaCommon
