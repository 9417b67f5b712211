#ifndef KALIBRO_QUANT_ACT_FUNCTORS_H
#define KALIBRO_QUANT_ACT_FUNCTORS_H

#include <vector>

#include "kalibro/common/export.h"
#include "kalibro/common/types.h"
#include "kalibro/quant/hfmg.h"
#include "kalibro/quant/ifmr.h"

// Operator-layer entry points of activation calibration. The batch counters,
// the accumulation (values or histogram) and every result buffer belong to the
// caller and persist between calls: batches 1..batchNum are accumulated, the
// factors are produced during call batchNum, later calls change nothing.
namespace vexa_tf {

// Same fields, order and types as VexaCommon::IfmrParam.
struct IfmrParam {
    unsigned int calibration;
    unsigned int numBits;
    bool withOffset;
    float startRatio;
    float endRatio;
    float step;
    float maxPercentile;
    float minPercentile;
};

}  // namespace vexa_tf

namespace VexaTfOp {

template <typename T>
struct InputParam {
    std::vector<T> accumulated;  // every value seen so far
    int length;                  // values in this batch
    const T* data;               // this batch
};

template <typename T>
struct DataQuantParam {
    float* scaleResult;  // handed back to the operator layer
    int* offsetResult;
    float* scale;  // one-element buffers the kernel writes into
    int* offset;
};

template <typename T>
struct HfmgDataQuantParam {
    float* scaleResult;
    int* offsetResult;
    float* scale;
    int* offset;
};

// Same layout as VexaCommon::HfmgAlgoParam.
struct HfmgParam {
    unsigned int numBits;
    bool withOffset;
    unsigned int numBins;
};

template <typename Device, typename T>
struct QuantIfmrFunctor;
template <typename Device, typename T>
struct QuantHfmgFunctor;
template <typename Device, typename T>
struct ActArqFunctor;

// Appends each batch to input.accumulated and runs IFMR at the last batch. A
// negative length or a null batch with values is BAD_PARAMETERS_ERROR and
// appends nothing.
template <typename T>
struct KALIBRO_API QuantIfmrFunctor<util::ThreadPoolDevice, T> {
    int operator()(vexa_tf::IfmrParam ifmrParam, int& batchCounter, int& batchNum, InputParam<T>& input,
                   DataQuantParam<T> quantParam) const;
};

// Folds each batch into the histogram and runs HFMG at the last batch.
template <typename T>
struct KALIBRO_API QuantHfmgFunctor<util::ThreadPoolDevice, T> {
    int operator()(std::vector<VexaCommon::DataBin<T>>& bins, HfmgParam& hfmgParam, int& batchCounter, int& batchNum,
                   VexaCommon::InputData<T>& input, HfmgDataQuantParam<T>& quantParam) const;
};

// Scale and offset at once from the batch's minimum and maximum, written to
// scaleResult / offsetResult (no scale check). ZERO_SIZE_ERROR for an empty
// batch, INVALID_DATA_ERROR for a null one; nothing written on failure.
template <typename T>
struct KALIBRO_API ActArqFunctor<util::ThreadPoolDevice, T> {
    int operator()(VexaCommon::InputData<T>& input, HfmgParam& hfmgParam, HfmgDataQuantParam<T>& quantParam) const;
};

}  // namespace VexaTfOp

#endif
