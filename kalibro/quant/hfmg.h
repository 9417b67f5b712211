#ifndef KALIBRO_QUANT_HFMG_H
#define KALIBRO_QUANT_HFMG_H

#include <cstdint>
#include <utility>
#include <vector>

#include "kalibro/common/export.h"
#include "kalibro/common/types.h"

// HFMG histogram calibration: a histogram of equal-width bins that widens batch
// by batch, then a search over shrinking bin ranges for the least quantization
// loss. Templates exported for T = float and T = double; nothing is printed.
namespace VexaCommon {

template <typename T>
struct DataBin {
    uint32_t count;  // wraps modulo 2^32
    T lowerBound;
    T upperBound;
};

template <typename T>
struct InputData {
    uint32_t length;
    const T* data;
};

struct HfmgAlgoParam {
    unsigned int numBits;
    bool withOffset;
    unsigned int numBins;  // filled by the functors; the functions take the bin count as an argument
};

// Folds one batch into the histogram (builds it when empty). An empty batch
// leaves it unchanged. INVALID_DATA_ERROR for null data or a non-empty
// histogram with another bin count; ZERO_SIZE_ERROR for numBins <= 0.
template <typename T>
KALIBRO_API int HfmgMerge(int numBins, std::vector<DataBin<T>>& bins, const InputData<T>& input);

// Appends numBins bins over the batch's range and counts the batch into them.
template <typename T>
KALIBRO_API int HfmgDistribute(int numBins, std::vector<DataBin<T>>& bins, const InputData<T>& input);

// Appends numBins bins starting at minValue and counts the batch into them.
template <typename T>
KALIBRO_API void HfmgDistributeInter(int numBins, T minValue, T binWidth, std::vector<DataBin<T>>& bins,
                                     const InputData<T>& input);

// Adds the old counts into the new (wider, same-sized) bins.
template <typename T>
KALIBRO_API void HfmgMergeInter(std::vector<DataBin<T>>& oldBins, std::vector<DataBin<T>>& newBins, bool sameRange,
                                T minValue, T binWidth);

// Appends the candidate ranges (first and last bin, inclusive) in search order.
template <typename T>
KALIBRO_API void HfmgGetSearchRange(std::vector<DataBin<T>>& bins,
                                    std::vector<std::pair<unsigned int, unsigned int>>& ranges);

// Adds to loss the quantization error of range [startBin, endBin] on dstBinNum levels.
template <typename T>
KALIBRO_API int HfmgCalculateLoss(std::vector<DataBin<T>>& bins, unsigned int dstBinNum, unsigned int startBin,
                                  unsigned int endBin, float& loss);

// Chooses the range of least loss and turns it into scale and offset.
// EMPTY_CONTAINER_ERROR (outputs untouched) for an empty histogram or one
// without a candidate range (2 bins or fewer).
template <typename T>
KALIBRO_API int HfmgCompute(std::vector<DataBin<T>>& bins, float& scale, int& offset, const HfmgAlgoParam& param);

template <typename T>
KALIBRO_API void CalScaleOffset(T maxValue, T minValue, float& scale, int& offset, const HfmgAlgoParam& param);

// Note the order: minValue first. Writes scale.data[0] / offset.data[0] only on success.
template <typename T>
KALIBRO_API int ActArqCalibration(T minValue, T maxValue, const util::FloatData& scale, const util::IntData& offset,
                                  const HfmgAlgoParam& param);

}  // namespace VexaCommon

#endif
