/*
 * Computes one balance factor per channel from the largest absolute activation and the largest
 * absolute weight of that channel. DMQBalance checks its arguments, reduces both tensors to
 * per-channel maxima and turns each pair of maxima into a factor. Channels with a near-zero
 * maximum are first marked with a factor of 0 and then filled in by ProcessZeroChannel, which
 * needs the factors of all other channels to be in place already. The DMQBalancer functor wraps
 * raw pointers for this path, copies the result and ends with a range check.
 */
#include "kalibro/aux/dmq.h"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <vector>

#include "kalibro/aux/dmq_internal.h"
#include "kalibro/common/helpers.h"
#include "kalibro/common/log.h"
#include "kalibro/common/quant_math.h"
#include "kalibro/common/status.h"

namespace VexaCommon {
namespace internal {

// The path is picked at run time, so the scalar loop and AbsMaxAvx2 have to agree on every input,
// NaN included; otherwise factors would differ between machines.
float AbsMax(const float* p, size_t n) {
#if KALIBRO_X86
    if (util::internal::ActiveIsa() == util::internal::Isa::kAvx2) {
        return AbsMaxAvx2(p, n);
    }
#endif
    float result = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        const float v = std::fabs(p[i]);
        // False for NaN, so a block holding nothing but NaN returns 0 and DMQBalance later treats
        // it like an all-zero channel.
        if (v > result) {
            result = v;
        }
    }
    return result;
}

}  // namespace internal

namespace {

// Both bounds are inclusive. The weight exponent is 1 minus the strength, so it stays in the same
// range and neither tensor drops out of the factor.
constexpr float kMinStrength = 0.2f;
constexpr float kMaxStrength = 0.8f;

// Maximum of channel c's block; an infinite maximum is reported and fails.
int FindMaxValue(const float* data, size_t blockLength, unsigned int c, float& maxValue) {
    maxValue = internal::AbsMax(data + static_cast<size_t>(c) * blockLength, blockLength);
    // AbsMax never returns NaN, which leaves infinity as the only non-finite maximum to reject.
    if (std::isinf(maxValue)) {
        KALIBRO_LOG(ERROR, "channel[%u] max value is illegal!\n", c);
        return BAD_PARAMETERS_ERROR;
    }
    return SUCCESS;
}

// Starting from 0 is enough because the inputs are absolute maxima and thus never negative.
float LargestOf(const std::vector<float>& values) {
    float result = 0.0f;
    for (float v : values) {
        if (v > result) {
            result = v;
        }
    }
    return result;
}

}  // namespace

int CheckDMQBParam(const util::FloatData& act, const util::FloatData& wts, float migrationStrength,
                   unsigned int channelNum, const float* balanceFactor) {
    if (act.data == nullptr || act.length == 0) {
        KALIBRO_LOG(ERROR, "act pointer is null or length is 0!\n");
        return BAD_PARAMETERS_ERROR;
    }
    if (wts.data == nullptr || wts.length == 0) {
        KALIBRO_LOG(ERROR, "wts pointer is null or length is 0!\n");
        return BAD_PARAMETERS_ERROR;
    }
    // A NaN strength would make every factor NaN: rejected like an out-of-range one.
    if (!(migrationStrength >= kMinStrength && migrationStrength <= kMaxStrength)) {
        KALIBRO_LOG(ERROR, "migrationStrength: %f not support, should be in [0.2, 0.8]!\n",
                    static_cast<double>(migrationStrength));
        return BAD_PARAMETERS_ERROR;
    }
    // Has to come before the divisibility test, where a zero channelNum would be an integer
    // division by zero.
    if (channelNum == 0) {
        KALIBRO_LOG(ERROR, "channelNum is 0!\n");
        return BAD_PARAMETERS_ERROR;
    }
    if (act.length % channelNum != 0 || wts.length % channelNum != 0) {
        KALIBRO_LOG(ERROR, "act.length: %u or wts.length: %u cannot be divisible by channelNum: %u!\n", act.length,
                    wts.length, channelNum);
        return BAD_PARAMETERS_ERROR;
    }
    if (balanceFactor == nullptr) {
        KALIBRO_LOG(ERROR, "balanceFactor is null!\n");
        return BAD_PARAMETERS_ERROR;
    }
    return SUCCESS;
}

// The first pass collects the largest scaled maxima of the regular channels, the second fills the
// gaps from them. With strength 0.5, actMax {4, 0} and wtsMax {1, 4}, the incoming factors are {2,
// 0}; productMax is 2 * 1 = 2, so channel 1 gets 2 / 4 = 0.5 and its scaled weight maximum is also
// 2.
void ProcessZeroChannel(std::vector<float>& actMax, std::vector<float>& wtsMax, float* balanceFactor) {
    const size_t channels = actMax.size();
    float ratioMax = 0.0f;
    float productMax = 0.0f;
    for (size_t c = 0; c < channels; ++c) {
        // Marked channels hold 0 and are skipped, which also keeps the division below away from
        // zero.
        if (balanceFactor[c] >= FLT_EPSILON) {
            const float ratio = actMax[c] / balanceFactor[c];
            const float product = balanceFactor[c] * wtsMax[c];
            if (ratio > ratioMax) {
                ratioMax = ratio;
            }
            if (product > productMax) {
                productMax = product;
            }
        }
    }
    // Reached when each channel lacks one side, as with actMax {3, 0} and wtsMax {0, 5}: both are
    // marked and the maxima stay 0. Returning here also protects the division by ratioMax below.
    if (ratioMax < FLT_EPSILON || productMax < FLT_EPSILON) {
        for (size_t c = 0; c < channels; ++c) {
            balanceFactor[c] = 1.0f;
        }
        return;
    }
    for (size_t c = 0; c < channels; ++c) {
        // Chosen by the maxima rather than the factor, so a channel with both maxima present keeps
        // its computed factor.
        if (actMax[c] < FLT_EPSILON) {
            balanceFactor[c] = wtsMax[c] < FLT_EPSILON ? 1.0f : productMax / wtsMax[c];
        } else if (wtsMax[c] < FLT_EPSILON) {
            // Makes actMax / factor equal ratioMax: a maximum of 6 with ratioMax 2 gives 3, and 6
            // / 3 is 2 again.
            balanceFactor[c] = actMax[c] / ratioMax;
        }
    }
}

int DMQBalance(const util::FloatData& act, const util::FloatData& wts, float migrationStrength, unsigned int channelNum,
               float* balanceFactor) {
    const int ret = CheckDMQBParam(act, wts, migrationStrength, channelNum, balanceFactor);
    if (ret != SUCCESS) {
        return ret;
    }
    // Exact and at least 1, because CheckDMQBParam has ruled out empty tensors and lengths that
    // leave a remainder.
    const size_t actBlock = act.length / channelNum;
    const size_t wtsBlock = wts.length / channelNum;
    std::vector<float> actMax(channelNum, 0.0f);
    std::vector<float> wtsMax(channelNum, 0.0f);
    // Finishes before balanceFactor is first written, so an infinite value in the last channel
    // still leaves the output untouched.
    for (unsigned int c = 0; c < channelNum; ++c) {
        if (FindMaxValue(act.data, actBlock, c, actMax[c]) != SUCCESS) {
            KALIBRO_LOG(ERROR, "find act max value fail.\n");
            return BAD_PARAMETERS_ERROR;
        }
        if (FindMaxValue(wts.data, wtsBlock, c, wtsMax[c]) != SUCCESS) {
            KALIBRO_LOG(ERROR, "find wts max value fail.\n");
            return BAD_PARAMETERS_ERROR;
        }
    }
    if (LargestOf(actMax) < FLT_EPSILON || LargestOf(wtsMax) < FLT_EPSILON) {
        for (unsigned int c = 0; c < channelNum; ++c) {
            balanceFactor[c] = 1.0f;
        }
        return SUCCESS;
    }
    const double actPower = static_cast<double>(migrationStrength);
    const double wtsPower = static_cast<double>(1.0f - migrationStrength);
    bool marked = false;
    for (unsigned int c = 0; c < channelNum; ++c) {
        // Without this branch a zero weight maximum would divide by zero. The 0 only serves as a
        // mark and is replaced before returning.
        if (actMax[c] < FLT_EPSILON || wtsMax[c] < FLT_EPSILON) {
            balanceFactor[c] = 0.0f;
            marked = true;
        } else {
            // For strength 0.5, maxima of 16 and 4 give 4 / 2 = 2, which brings both to 8: 16 / 2
            // and 4 * 2.
            balanceFactor[c] = static_cast<float>(std::pow(static_cast<double>(actMax[c]), actPower) /
                                                  std::pow(static_cast<double>(wtsMax[c]), wtsPower));
        }
    }
    if (marked) {
        ProcessZeroChannel(actMax, wtsMax, balanceFactor);
    }
    return SUCCESS;
}

}  // namespace VexaCommon

namespace DMQBalancerKernel {

int DMQBalancer<util::ThreadPoolDevice, float>::operator()(const float* act, const float* wts, DMQBalancerParam& param,
                                                           float* balanceFactor) const {
    // The views are read-only here; FloatData carries a mutable pointer.
    const util::FloatData actView{param.actLength, const_cast<float*>(act)};
    const util::FloatData wtsView{param.wtsLength, const_cast<float*>(wts)};
    const int ret = VexaCommon::DMQBalance(actView, wtsView, param.migrationStrength, param.channelNum, balanceFactor);
    if (ret != SUCCESS) {
        return ret;
    }
    // Runs only after DMQBalance succeeded, so factorCopy keeps its old contents when the
    // parameters are rejected.
    for (uint32_t c = 0; c < param.channelNum; ++c) {
        param.factorCopy[c] = balanceFactor[c];
    }
    return util::CheckBalanceFactor(param.factorCopy, param.channelNum);
}

}  // namespace DMQBalancerKernel
