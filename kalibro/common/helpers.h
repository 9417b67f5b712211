#ifndef KALIBRO_COMMON_HELPERS_H
#define KALIBRO_COMMON_HELPERS_H

#include <string>
#include <vector>

#include "kalibro/common/export.h"
#include "kalibro/common/types.h"

namespace util {

// Scale legality check: tiny or negative scales become 1, +inf and scales
// above 1/epsilon are rejected with NUMERICAL_ERROR (scale unchanged).
KALIBRO_API int ProcessScale(float& scale);
KALIBRO_API int ProcessScale(double& scale);

// Product of the dimensions with an overflow guard; an empty shape has length 0.
KALIBRO_API int GetLengthByDim(const std::vector<int>& dims, long& length);

// Every factor must lie in [FLT_EPSILON, 1/FLT_EPSILON] (NaN passes).
KALIBRO_API int CheckBalanceFactor(const float* factors, unsigned int length);

KALIBRO_API std::string OnnxTypeToString(int type);

KALIBRO_API float Fp16ToFp32(unsigned short half);
// Truncating conversion; magnitudes of 65536 and above and infinities saturate
// to the signed infinity, NaN stays a NaN of the same sign.
KALIBRO_API unsigned short Fp32ToFp16(float value);

template <typename Device, typename T>
struct DataCastToFloat32Functor;
template <typename Device, typename T>
struct DataCastToFloat16Functor;

template <>
struct KALIBRO_API DataCastToFloat32Functor<ThreadPoolDevice, unsigned short> {
    void operator()(const unsigned short* in, float* out, int count) const;
};

template <>
struct KALIBRO_API DataCastToFloat16Functor<ThreadPoolDevice, float> {
    void operator()(const float* in, unsigned short* out, int count) const;
};

}  // namespace util

namespace VexaCommon {

// Retrain-path scale preparation: |in| lifted by 1e-6 when below it,
// optionally inverted; offsets zeroed. in and scale may alias.
KALIBRO_API void ProcessScale(const float* in, float* scale, int* offset, int count, bool reciprocal);

}  // namespace VexaCommon

#endif
