#ifndef KALIBRO_AUX_DMQ_H
#define KALIBRO_AUX_DMQ_H

#include <cstdint>
#include <vector>

#include "kalibro/common/export.h"
#include "kalibro/common/types.h"

// DMQ balancing: one factor per channel, max|act_c|^a / max|wts_c|^(1 - a),
// that shifts quantization difficulty between activations and weights.
// Both tensors are channel-major: channel c owns the contiguous block of
// length / channelNum values starting at c * (length / channelNum).
namespace VexaCommon {

// BAD_PARAMETERS_ERROR, reported as "CheckDMQBParam", for: empty act, empty
// wts, a migration strength outside [0.2, 0.8] or NaN, channelNum 0, lengths not
// divisible by channelNum, a null balanceFactor (checked in this order).
KALIBRO_API int CheckDMQBParam(const util::FloatData& act, const util::FloatData& wts, float migrationStrength,
                               unsigned int channelNum, const float* balanceFactor);

// Writes channelNum factors. Channels whose activation or weight maximum is
// below FLT_EPSILON get factors derived from the regular channels
// (ProcessZeroChannel); all-zero activations or weights give factors of 1.
// An infinite channel maximum is BAD_PARAMETERS_ERROR; NaN values are skipped.
// balanceFactor is untouched on every failure.
KALIBRO_API int DMQBalance(const util::FloatData& act, const util::FloatData& wts, float migrationStrength,
                           unsigned int channelNum, float* balanceFactor);

// Replaces the factors of the marked channels (factor below FLT_EPSILON): a
// channel without activations scales its weight maximum to the largest scaled
// weight maximum of the regular channels, a channel without weights its
// activation maximum to the largest scaled activation maximum, a channel
// without either gets 1. Without a usable regular channel every factor is 1.
KALIBRO_API void ProcessZeroChannel(std::vector<float>& actMax, std::vector<float>& wtsMax, float* balanceFactor);

}  // namespace VexaCommon

namespace DMQBalancerKernel {

struct DMQBalancerParam {
    float migrationStrength;  // a, in [0.2, 0.8]
    uint32_t channelNum;
    uint32_t actLength;
    uint32_t wtsLength;
    float* factorCopy;  // caller-owned, channelNum floats
};

template <typename Device, typename T>
struct DMQBalancer;

// DMQBalance, then a copy of the factors into param.factorCopy and the range
// check util::CheckBalanceFactor (FACTOR_RANGE_ERROR; the factors stay written).
template <>
struct KALIBRO_API DMQBalancer<util::ThreadPoolDevice, float> {
    int operator()(const float* act, const float* wts, DMQBalancerParam& param, float* balanceFactor) const;
};

}  // namespace DMQBalancerKernel

#endif
