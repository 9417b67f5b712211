/*
 * Stateless numeric helpers: they validate or normalise scales and factors, multiply dimensions
 * into an element count, and convert between half and single precision by moving bit fields. The
 * checks report through a status code, and some also change their argument in place. The array
 * casts apply the scalar conversions element by element.
 */
#include "kalibro/common/helpers.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "kalibro/common/log.h"
#include "kalibro/common/status.h"

namespace VexaTfOp {

// True only for normal finite magnitudes: zero, subnormals and infinities fall outside the bounds,
// and NaN fails both comparisons.
bool ValueCheck(float value) {
    const float magnitude = std::fabs(value);
    return magnitude >= FLT_MIN && magnitude <= FLT_MAX;
}

}  // namespace VexaTfOp

namespace util {

// Anything below FLT_EPSILON, including zero and negative values, is replaced by 1 in the caller's
// variable and counts as success.
int ProcessScale(float& scale) {
    if (scale < FLT_EPSILON) {
        scale = 1.0f;
        return SUCCESS;
    }
    if (std::fabs(scale) > FLT_MAX) {
        KALIBRO_LOG(ERROR, "Not support scale is +inf.\n");
        return NUMERICAL_ERROR;
    }
    // FLT_EPSILON is 2^-23, so 8388608 still passes because its reciprocal equals the limit, while
    // 1e7 gives 1e-7 and is refused.
    if (1.0f / scale < FLT_EPSILON) {
        KALIBRO_LOG(ERROR, "Not support scale greater than 1 / FLT_EPSILON.\n");
        return NUMERICAL_ERROR;
    }
    return SUCCESS;
}

int ProcessScale(double& scale) {
    if (scale < DBL_EPSILON) {
        scale = 1.0;
        return SUCCESS;
    }
    if (std::fabs(scale) > DBL_MAX) {
        KALIBRO_LOG(ERROR, "Not support scale is +inf.\n");
        return NUMERICAL_ERROR;
    }
    if (1.0 / scale < DBL_EPSILON) {
        KALIBRO_LOG(ERROR, "Not support scale greater than 1 / DBL_EPSILON.\n");
        return NUMERICAL_ERROR;
    }
    return SUCCESS;
}

// An empty list gives 0, not the empty product 1. On an error length keeps the product of the
// dimensions before the failing one: {2, 3, 0} fails with length 6.
int GetLengthByDim(const std::vector<int>& dims, long& length) {
    length = 1;
    if (dims.empty()) {
        length = 0;
        return SUCCESS;
    }
    int64_t product = 1;
    for (size_t i = 0; i < dims.size(); ++i) {
        const int64_t d = dims[i];
        // Dividing INT64_MAX by d tests the product before it is formed, since signed overflow
        // would be undefined. The d <= 0 test comes first and so also guards the division.
        if (d <= 0 || (i > 0 && INT64_MAX / d < product)) {
            KALIBRO_LOG(ERROR, "Overflow is detected during calculating dataSize!");
            return BAD_PARAMETERS_ERROR;
        }
        product *= d;
        length = product;
    }
    return SUCCESS;
}

// Stops at the first factor out of range. Both ends are accepted, 8388608 being 2^23, and a length
// of 0 succeeds.
int CheckBalanceFactor(const float* factors, unsigned int length) {
    for (unsigned int i = 0; i < length; ++i) {
        const float f = factors[i];
        if (f < FLT_EPSILON || f > 8388608.0f) {
            KALIBRO_LOG(ERROR, "tensor balance factor out of range[FLT_EPSILON, 1/FLT_EPSILON]: %f.\n",
                        static_cast<double>(f));
            return FACTOR_RANGE_ERROR;
        }
    }
    return SUCCESS;
}

std::string OnnxTypeToString(int type) {
    constexpr int kOnnxFloat16 = 10;
    return type == kOnnxFloat16 ? "FLOAT16" : "FLOAT32";
}

float Fp16ToFp32(unsigned short half) {
    const uint32_t sign = (static_cast<uint32_t>(half) & 0x8000u) << 16;
    const uint32_t exponent = (half >> 10) & 0x1Fu;
    uint32_t mantissa = half & 0x3FFu;
    uint32_t bits;
    if (exponent == 0 && mantissa == 0) {
        bits = sign;
    } else if (exponent == 0) {
        // Subnormal: normalise the mantissa, lowering the exponent per shift.
        uint32_t biased = 113;
        // Mantissa 1, which is 2^-24, takes nine shifts and ends with biased = 103, and 103 - 127
        // = -24.
        for (;;) {
            --biased;
            if ((mantissa << 1) & 0x400u) {
                break;
            }
            mantissa <<= 1;
        }
        // The leading one now sits at bit 9 and becomes the implicit bit, so the mask drops it and
        // the nine bits left shift by 14 instead of 13.
        bits = sign | (biased << 23) | ((mantissa & 0x1FFu) << 14);
    } else if (exponent == 31) {
        bits = sign | 0x7F800000u | (mantissa << 13);
    } else {
        // Adding 112 moves the exponent bias from 15 to 127: 0x3C00 has exponent 15, which becomes
        // 127 and gives 1.0.
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    }
    float result;
    std::memcpy(&result, &bits, sizeof(result));
    return result;
}

unsigned short Fp32ToFp16(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    const uint32_t sign = (bits >> 16) & 0x8000u;
    // NaN must be caught first, as it would fail the magnitude test below. Its sign is kept and
    // its payload dropped.
    if (value != value) {
        return static_cast<unsigned short>(sign | 0x7E00u);
    }
    // The truncating formula would carry the exponent into the sign bit here.
    if (std::fabs(value) >= 65536.0f) {
        return static_cast<unsigned short>(sign | 0x7C00u);
    }
    // Magnitudes below 2^-14 become a signed zero, so half subnormals that Fp16ToFp32 can read are
    // not produced here.
    if ((bits & 0x7F800000u) > 0x387FFFFFu) {
        // Subtracting 112 << 10 rebiases the exponent, and the shift cuts the low 13 mantissa bits
        // towards zero. For 1.0, 0x1FC00 - 0x1C000 = 0x3C00; 65535 truncates to 0x7BFF, which is
        // 65504.
        return static_cast<unsigned short>((sign | (((bits >> 13) & 0x3FFFFu) - 0x1C000u)) & 0xFFFFu);
    }
    return static_cast<unsigned short>(sign);
}

void DataCastToFloat32Functor<ThreadPoolDevice, unsigned short>::operator()(const unsigned short* in, float* out,
                                                                            int count) const {
    for (int i = 0; i < count; ++i) {
        out[i] = Fp16ToFp32(in[i]);
    }
}

void DataCastToFloat16Functor<ThreadPoolDevice, float>::operator()(const float* in, unsigned short* out,
                                                                   int count) const {
    for (int i = 0; i < count; ++i) {
        out[i] = Fp32ToFp16(in[i]);
    }
}

}  // namespace util

namespace VexaCommon {

void ProcessScale(const float* in, float* scale, int* offset, int count, bool reciprocal) {
    constexpr float kMinScale = 1e-6f;
    for (int i = 0; i < count; ++i) {
        float v = std::fabs(in[i]);
        if (v < kMinScale) {
            // Lifting tiny magnitudes keeps the reciprocal finite: an input of 0 becomes 1e-6, or
            // about 1e6 when reciprocal is set. The sign is already gone, so -0.5 gives 0.5 or 2.
            v = v + kMinScale;
        }
        if (reciprocal) {
            v = 1.0f / v;
        }
        scale[i] = v;
        offset[i] = 0;
    }
}

}  // namespace VexaCommon
