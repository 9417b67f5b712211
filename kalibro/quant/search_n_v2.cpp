/*
 * Chooses a right shift from running error sums, so no batch's values have to be kept once they
 * are scored. The functor checks a batch, splits it into channel lists, and passes them to the
 * accumulate step, which scales, rounds and adds sixteen sums per group to the caller's
 * accumulators. On the call whose number equals batchNum, the find step turns those accumulators
 * into shifts. The accumulators and the batch counter are the only state between calls, and the
 * sizing of the accumulators depends on the counter reaching 1 on the first call.
 */
#include "kalibro/quant/search_n_v2.h"

#include <cstdint>

#include "kalibro/common/log.h"
#include "kalibro/common/parallel.h"
#include "kalibro/common/quant_math.h"
#include "kalibro/common/status.h"
#include "kalibro/quant/search_n_internal.h"

namespace VexaCommon {

// Every check comes before the first write to accError, so an error return leaves the sums as they
// were.
template <typename T>
int SearchNV2AccumulateError(std::vector<std::vector<T>>& data, std::vector<std::vector<T>>& accError,
                             const util::FloatData& scale, bool perTensor) {
    if (data.empty()) {
        return EMPTY_CONTAINER_ERROR;
    }
    const size_t lists = data.size();
    const size_t perList = data[0].size();
    // Equal lengths let channel c start at c * perList in the flat buffer below.
    for (size_t c = 1; c < lists; ++c) {
        if (data[c].size() != perList) {
            KALIBRO_LOG(ERROR, "Batch list %zu has %zu values, list 0 has %zu.\n", c, data[c].size(), perList);
            return BAD_PARAMETERS_ERROR;
        }
    }
    // One scale per list is needed even when perTensor is set, because values are scaled by
    // channel before they are pooled.
    if (scale.length < lists) {
        KALIBRO_LOG(ERROR, "%u scales for %zu lists.\n", scale.length, lists);
        return BAD_PARAMETERS_ERROR;
    }
    const size_t groups = perTensor ? 1 : lists;
    // With perTensor only accError[0] is updated, and extra lists are accepted because the functor
    // allocates one per channel in either mode.
    if (perTensor ? accError.empty() : accError.size() != lists) {
        KALIBRO_LOG(ERROR, "%zu accumulator lists for %zu groups.\n", accError.size(), groups);
        return BAD_PARAMETERS_ERROR;
    }
    for (size_t g = 0; g < groups; ++g) {
        if (accError[g].size() != static_cast<size_t>(internal::kNumShifts)) {
            KALIBRO_LOG(ERROR, "Accumulator list %zu has %zu sums, expected 16.\n", g, accError[g].size());
            return BAD_PARAMETERS_ERROR;
        }
    }

    const size_t total = lists * perList;
    // Lists lie back to back, so three lists of 4 values form either three groups of 4 or, with
    // perTensor, one chain of 12 without copying.
    std::vector<T> rounded(total);
    // Channels are independent: each one's 16 sums are its own element-order
    // chains, so splitting the channels over threads changes no bit.
    util::ParallelFor(static_cast<int64_t>(lists), [&](int64_t c) {
        const T s = static_cast<T>(scale.data[c]);
        const T* in = data[c].data();
        T* out = rounded.data() + c * perList;
        for (size_t j = 0; j < perList; ++j) {
            out[j] = util::RoundHalfAway(static_cast<T>(in[j] / s));
        }
    });
    const size_t groupLength = perTensor ? total : perList;
    util::ParallelFor(static_cast<int64_t>(groups), [&](int64_t g) {
        // These sums start from zero for this batch and are then added as subtotals, so dividing
        // the same data into other batches can change the last bits of the result.
        T sums[internal::kNumShifts];
        internal::SumShiftErrors<internal::SearchNV2Sums<T>>(
            rounded.data() + g * groupLength, static_cast<int64_t>(groupLength), 0, internal::kNumShifts, sums);
        for (int k = 0; k < internal::kNumShifts; ++k) {
            accError[g][k] += sums[k];
        }
    });
    return SUCCESS;
}

template KALIBRO_API int SearchNV2AccumulateError<float>(std::vector<std::vector<float>>&,
                                                         std::vector<std::vector<float>>&, const util::FloatData&,
                                                         bool);
template KALIBRO_API int SearchNV2AccumulateError<double>(std::vector<std::vector<double>>&,
                                                          std::vector<std::vector<double>>&, const util::FloatData&,
                                                          bool);

// The strict comparison keeps the smaller shift on a tie: sums 5, 3, 3 followed by larger ones
// give best = 1 and thus shift 2. With perTensor every entry is filled from accError[0].
template <typename T>
int SearchNV2FindBestNCpu(std::vector<std::vector<T>>& accError, util::IntData& shiftBits, bool perTensor) {
    if (shiftBits.length == 0) {
        return SUCCESS;
    }
    if (accError.empty()) {
        return EMPTY_CONTAINER_ERROR;
    }
    if (!perTensor && accError.size() < shiftBits.length) {
        KALIBRO_LOG(ERROR, "%zu accumulator lists for %u channels.\n", accError.size(), shiftBits.length);
        return BAD_PARAMETERS_ERROR;
    }
    for (uint32_t c = 0; c < shiftBits.length; ++c) {
        const std::vector<T>& list = perTensor ? accError[0] : accError[c];
        size_t best = 0;
        for (size_t k = 1; k < list.size(); ++k) {
            if (list[k] < list[best]) {
                best = k;
            }
        }
        shiftBits.data[c] = static_cast<int>(best) + 1;
    }
    return SUCCESS;
}

template KALIBRO_API int SearchNV2FindBestNCpu<float>(std::vector<std::vector<float>>&, util::IntData&, bool);
template KALIBRO_API int SearchNV2FindBestNCpu<double>(std::vector<std::vector<double>>&, util::IntData&, bool);

}  // namespace VexaCommon

namespace VexaTfOp {

// The counter advances before any check, so a rejected batch still uses up its number. With
// batchNum = 3, calls 1 to 3 accumulate, call 3 also searches, and call 4 returns SUCCESS without
// touching the sums.
int SearchNV2Functor<util::ThreadPoolDevice, float>::operator()(DataParam& param, int& batchCounter, int& batchNum,
                                                                VexaCommon::SearchnV2InputParam<float>& input,
                                                                SearchnV2QuantParam<float>& quantParam) const {
    ++batchCounter;
    const bool accumulate = batchCounter <= batchNum;
    const uint32_t channels = quantParam.numChannels;
    internal::GroupPlan plan;
    // Everything the batch needs is checked before the accumulators change.
    if (accumulate) {
        if (input.length > 0 && input.data == nullptr) {
            KALIBRO_LOG(ERROR, "Empty pointer, input.data is null with input.length = %d.\n", input.length);
            return BAD_PARAMETERS_ERROR;
        }
        // Channel-wise with no channel: the batch yields no list at all.
        if (channels == 0 && param.channelWise) {
            return EMPTY_CONTAINER_ERROR;
        }
        if (channels == 0) {
            KALIBRO_LOG(ERROR, "numChannels is 0: there is no channel to search.\n");
            return BAD_PARAMETERS_ERROR;
        }
        // Ungrouped data forms a single list, while four channels would have four accumulator
        // lists, which the accumulate step accepts only with perTensor.
        if (!param.channelWise && !quantParam.perTensor && channels != 1) {
            KALIBRO_LOG(ERROR,
                        "Without channel-wise grouping the search needs perTensor or one channel, got %u channels.\n",
                        channels);
            return BAD_PARAMETERS_ERROR;
        }
        // Every batch is scored on its own, so its lists must be equal now.
        const std::vector<int64_t> sizes(param.channelWise ? channels : 1, 0);
        int ret = internal::MakeGroupPlan(param.shape, param.channelWise, param.format,
                                          static_cast<int64_t>(sizes.size()), plan);
        if (ret == SUCCESS) {
            ret = internal::CheckEqualLengths(plan, input.length, sizes);
        }
        if (ret != SUCCESS) {
            return ret;
        }
    }
    if (batchCounter == 1) {
        input.accError.resize(channels);
        for (std::vector<float>& list : input.accError) {
            // Only newly created entries become zero; sums already present are kept, so a new
            // calibration has to begin with cleared accumulators.
            list.resize(VexaCommon::internal::kNumShifts, 0.0f);
        }
    }
    // Past the last batch the plan still has its default values, so this return must precede the
    // grouping.
    if (!accumulate) {
        return SUCCESS;
    }
    {
        std::vector<std::vector<float>> grouped(param.channelWise ? channels : 1);
        internal::AppendGrouped(plan, input.data, input.length, grouped);
        // The cast only satisfies the field type of FloatData; the accumulate step just reads the
        // scales.
        const util::FloatData scale{channels, const_cast<float*>(quantParam.scales)};
        const int ret = VexaCommon::SearchNV2AccumulateError(grouped, input.accError, scale, quantParam.perTensor);
        if (ret != SUCCESS) {
            return ret;
        }
    }
    if (batchCounter == batchNum) {
        util::IntData bits{channels, quantParam.shiftBits};
        const int ret = VexaCommon::SearchNV2FindBestNCpu(input.accError, bits, quantParam.perTensor);
        if (ret != SUCCESS) {
            return ret;
        }
        // The bound is the accumulator count fixed on the first call, so numChannels must stay the
        // same across batches, and shiftBits and output need that many entries.
        for (size_t c = 0; c < input.accError.size(); ++c) {
            param.output[c] = static_cast<float>(quantParam.shiftBits[c]);
        }
    }
    return SUCCESS;
}

}  // namespace VexaTfOp
