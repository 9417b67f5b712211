#ifndef KALIBRO_QUANT_IFMR_H
#define KALIBRO_QUANT_IFMR_H

#include "kalibro/common/export.h"
#include "kalibro/common/types.h"

// IFMR activation calibration: percentile cut of the outliers, then a search
// over clipping ratios for the least quantize-dequantize error.
namespace VexaCommon {

struct IfmrParam {
    unsigned int calibration;  // 0 = calibrate scale/offset, 1 = fake-quantize in place
    unsigned int numBits;
    bool withOffset;
    float startRatio;
    float endRatio;
    float step;
    float maxPercentile;  // fraction of values kept below the upper cut
    float minPercentile;  // fraction of values kept above the lower cut
};

// Outlier-trimmed range: maxValue >= 0 and minValue <= 0 by construction.
template <typename T>
struct MaxMinValue {
    T maxValue;
    T minValue;
};

// Calibration (calibration 0) writes scale.data[0] and offset.data[0] from the
// read-only data; inference (calibration 1) reads them and fake-quantizes data
// in place. Both views must have length 1.
KALIBRO_API int IfmrQuant(float* data, unsigned int length, const IfmrParam& ifmrParam, const util::FloatData& scale,
                          const util::IntData& offset);
KALIBRO_API int IfmrQuant(double* data, unsigned int length, const IfmrParam& ifmrParam, const util::FloatData& scale,
                          const util::IntData& offset);

// The maxSize-th largest value (kept if positive, else 0) and the minSize-th
// smallest (kept if negative, else 0), sizes derived from the percentiles.
// A NaN order statistic gives 0; NaNs rank behind every number in both orders.
template <typename T>
KALIBRO_API int FindMaxAndMinValueWithPercentile(T* data, unsigned int length, MaxMinValue<T>& maxMin,
                                                 float maxPercentile, float minPercentile);

}  // namespace VexaCommon

#endif
