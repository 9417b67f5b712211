/*
 * Turns activation batches into one scale and one offset. The two batched functors count the call,
 * fold the batch into state the caller keeps, and start the search only when the count reaches
 * batchNum; the third works from a single batch's extremes. The searches write to the working
 * scale and offset first, and these are copied to the result buffers only on success, so a failed
 * search leaves the previous results in place.
 */
#include "kalibro/quant/act_functors.h"

#include <cmath>
#include <cstddef>

#include "kalibro/common/log.h"
#include "kalibro/common/status.h"

// Only the total size and the last field's offset are compared, so two swapped fields of equal
// type would still compile; keep the field order in step by hand.
static_assert(sizeof(vexa_tf::IfmrParam) == sizeof(VexaCommon::IfmrParam) &&
                  offsetof(vexa_tf::IfmrParam, minPercentile) == offsetof(VexaCommon::IfmrParam, minPercentile),
              "the operator-side IFMR parameters mirror the kernel's");
static_assert(sizeof(VexaTfOp::HfmgParam) == sizeof(VexaCommon::HfmgAlgoParam) &&
                  offsetof(VexaTfOp::HfmgParam, numBins) == offsetof(VexaCommon::HfmgAlgoParam, numBins),
              "HfmgParam mirrors HfmgAlgoParam");

namespace VexaTfOp {
namespace {

// Values are passed by position, so the order here must follow the kernel struct's declaration.
VexaCommon::IfmrParam ToAlgoParam(const vexa_tf::IfmrParam& p) {
    return {p.calibration, p.numBits, p.withOffset, p.startRatio, p.endRatio, p.step, p.maxPercentile, p.minPercentile};
}

VexaCommon::HfmgAlgoParam ToAlgoParam(const HfmgParam& p) {
    return {p.numBits, p.withOffset, p.numBins};
}

}  // namespace

template <typename T>
int QuantIfmrFunctor<util::ThreadPoolDevice, T>::operator()(vexa_tf::IfmrParam ifmrParam, int& batchCounter,
                                                            int& batchNum, InputParam<T>& input,
                                                            DataQuantParam<T> quantParam) const {
    // Counting comes before validation, so a rejected batch still uses up its turn: with batchNum
    // = 3 and a bad second batch, the third call computes from batches 1 and 3.
    ++batchCounter;
    if (batchCounter > batchNum) {
        return SUCCESS;
    }
    if (input.length < 0) {
        KALIBRO_LOG(ERROR, "input.length = %d should not be negative.\n", input.length);
        return BAD_PARAMETERS_ERROR;
    }
    // A null pointer with length 0 passes: it appends nothing, and as the last batch it still
    // starts the search.
    if (input.length > 0 && input.data == nullptr) {
        KALIBRO_LOG(ERROR, "Empty pointer, input.data is null with input.length = %d.\n", input.length);
        return BAD_PARAMETERS_ERROR;
    }
    input.accumulated.insert(input.accumulated.end(), input.data, input.data + input.length);
    if (batchCounter < batchNum) {
        return SUCCESS;
    }
    const util::FloatData scale{1u, quantParam.scale};
    const util::IntData offset{1u, quantParam.offset};
    const int ret = VexaCommon::IfmrQuant(input.accumulated.data(), static_cast<unsigned int>(input.accumulated.size()),
                                          ToAlgoParam(ifmrParam), scale, offset);
    if (ret != SUCCESS) {
        return ret;
    }
    *quantParam.scaleResult = *quantParam.scale;
    *quantParam.offsetResult = *quantParam.offset;
    return SUCCESS;
}

template <typename T>
int QuantHfmgFunctor<util::ThreadPoolDevice, T>::operator()(std::vector<VexaCommon::DataBin<T>>& bins,
                                                            HfmgParam& hfmgParam, int& batchCounter, int& batchNum,
                                                            VexaCommon::InputData<T>& input,
                                                            HfmgDataQuantParam<T>& quantParam) const {
    ++batchCounter;
    const VexaCommon::HfmgAlgoParam algoParam = ToAlgoParam(hfmgParam);
    if (batchCounter > batchNum) {
        return SUCCESS;
    }
    // Merging precedes the last-batch test so that the final batch is in the histogram when the
    // search runs.
    int ret = VexaCommon::HfmgMerge(static_cast<int>(algoParam.numBins), bins, input);
    if (ret != SUCCESS) {
        return ret;
    }
    if (batchCounter < batchNum) {
        return SUCCESS;
    }
    ret = VexaCommon::HfmgCompute(bins, *quantParam.scale, *quantParam.offset, algoParam);
    if (ret != SUCCESS) {
        return ret;
    }
    *quantParam.scaleResult = *quantParam.scale;
    *quantParam.offsetResult = *quantParam.offset;
    return SUCCESS;
}

template <typename T>
int ActArqFunctor<util::ThreadPoolDevice, T>::operator()(VexaCommon::InputData<T>& input, HfmgParam& hfmgParam,
                                                         HfmgDataQuantParam<T>& quantParam) const {
    const VexaCommon::HfmgAlgoParam algoParam = ToAlgoParam(hfmgParam);
    // Tested before the pointer, so a batch that is both empty and null reports ZERO_SIZE_ERROR.
    if (input.length == 0) {
        return ZERO_SIZE_ERROR;
    }
    if (input.data == nullptr) {
        return INVALID_DATA_ERROR;
    }
    T minValue = input.data[0];
    T maxValue = input.data[0];
    for (uint32_t j = 1; j < input.length; ++j) {
        const T x = input.data[j];
        if (x < minValue) {
            minValue = x;
        }
        if (x > maxValue) {
            maxValue = x;
        }
    }
    float s = 0.0f;
    int o = 0;
    // The range is widened to include zero: extremes 2 and 6 become 0 and 6, and -3 and -1 become
    // -3 and 0.
    if (algoParam.withOffset) {
        VexaCommon::CalScaleOffset(maxValue > 0 ? maxValue : static_cast<T>(0),
                                   minValue < 0 ? minValue : static_cast<T>(0), s, o, algoParam);
    } else {
        // The extreme of larger magnitude keeps its sign: -5 and 3 give -5. A tie takes the
        // minimum, so -4 and 4 give -4.
        const T dominant = std::fabs(maxValue) > std::fabs(minValue) ? maxValue : minValue;
        VexaCommon::CalScaleOffset(dominant, static_cast<T>(0), s, o, algoParam);
    }
    *quantParam.scaleResult = s;
    *quantParam.offsetResult = o;
    return SUCCESS;
}

// The template bodies live in this source file, so another element type needs its own
// instantiation here to link.
template struct QuantIfmrFunctor<util::ThreadPoolDevice, float>;
template struct QuantHfmgFunctor<util::ThreadPoolDevice, float>;
template struct ActArqFunctor<util::ThreadPoolDevice, float>;

}  // namespace VexaTfOp
