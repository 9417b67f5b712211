#ifndef KALIBRO_QUANT_SEARCH_N_V2_H
#define KALIBRO_QUANT_SEARCH_N_V2_H

// SearchNV2: the SearchN shift choice without keeping calibration values. Each
// batch is divided by its channel scales, rounded, scored for all 16 shifts
// (float-path error: quotient floored), and only 16 running error sums per
// group survive between batches. Sequential; memory is one batch plus 16 sums
// per group.

#include <vector>

#include "kalibro/common/export.h"
#include "kalibro/common/types.h"
#include "kalibro/quant/search_n.h"

namespace VexaCommon {

// Caller-owned batch state of SearchNV2Functor: accError keeps one list of 16
// running sums per group (entry k for N = k + 1) between calls.
template <typename T>
struct SearchnV2InputParam {
    std::vector<std::vector<T>> accError;
    int length;     // values in this batch
    const T* data;  // this batch
};

// data: this batch grouped into lists of equal length; scale: one scale per
// list. Adds to accError[g][N - 1] the sum (in T, index order, from 0) of the
// batch's squared errors of group g (one group of all values when perTensor).
// Returns EMPTY_CONTAINER_ERROR for no list (accError untouched) and
// BAD_PARAMETERS_ERROR, with an ERROR line, for unequal lists, too few scales
// or accumulators that are not one list of 16 per group.
template <typename T>
KALIBRO_API int SearchNV2AccumulateError(std::vector<std::vector<T>>& data, std::vector<std::vector<T>>& accError,
                                         const util::FloatData& scale, bool perTensor);

// shiftBits.data[c] = 1 + index of the first strictly smallest sum of
// accError[0] (perTensor) or accError[c], for c < shiftBits.length; 1 for an
// empty list. EMPTY_CONTAINER_ERROR without accumulators, BAD_PARAMETERS_ERROR
// when per-channel lists are missing.
template <typename T>
KALIBRO_API int SearchNV2FindBestNCpu(std::vector<std::vector<T>>& accError, util::IntData& shiftBits, bool perTensor);

}  // namespace VexaCommon

namespace VexaTfOp {

struct DataParam {
    std::vector<int> shape;
    bool channelWise;
    const char* format;  // "NCHW", "NCDHW", "NHWC" or "NDHWC"
    float* output;       // one shift per accumulator list, as floats
};

template <typename T>
struct SearchnV2QuantParam {
    bool perTensor;            // one shift for the whole tensor
    int* shiftBits;            // one entry per channel
    float* quantBuffer;        // not read
    double* errorBuffer;       // not read
    void* reserved;            // not read
    const float* scales;       // one per channel
    int reservedCount;         // not read
    unsigned int numChannels;  // accumulator lists
};

template <typename Device, typename T>
struct SearchNV2Functor;

// Called once per batch with the caller's batchCounter and input.accError.
// Batch 1 shapes accError to numChannels lists of exactly 16 sums (padding with
// 0, cutting longer lists; existing entries keep their values, so start a
// calibration with empty accumulators). Batches 1 ... batchNum add their
// errors; batch batchNum writes shiftBits and param.output. Later calls
// return SUCCESS and change nothing. Grouping as SearchNFunctor, into
// numChannels lists when channelWise; violations are rejected with
// BAD_PARAMETERS_ERROR before the accumulators are touched.
template <>
struct KALIBRO_API SearchNV2Functor<util::ThreadPoolDevice, float> {
    int operator()(DataParam& param, int& batchCounter, int& batchNum, VexaCommon::SearchnV2InputParam<float>& input,
                   SearchnV2QuantParam<float>& quantParam) const;
};

}  // namespace VexaTfOp

#endif
