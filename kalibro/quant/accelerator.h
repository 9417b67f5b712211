#ifndef KALIBRO_QUANT_ACCELERATOR_H
#define KALIBRO_QUANT_ACCELERATOR_H

#include <cstdint>
#include <string>

#include "kalibro/common/export.h"
#include "kalibro/common/types.h"

// Element-by-element emulation, in float arithmetic, of the accelerator's
// activation quantization, weight offset removal, dequantization with its
// packed per-channel scales and anti-quantization, so that the deployed
// behaviour can be compared with the float model on the CPU. Every functor runs
// one parallel loop in which iteration i writes only out[i]; results do not
// depend on the thread count. out holds param.length floats.
//
// Channel of element i in the channel-wise forms: with useInnerSize,
// c = (i mod (C * innerSize)) / innerSize (channel axis in the middle, slabs of
// innerSize elements); without it, c = i mod C (channel axis innermost).
// Without channelWise, channel 0 serves every element.
namespace VexaTfOp {

template <typename T>
struct QuantInputParam {
    int length;
    const T* data;
    T scale;   // multiplier applied to the input: the reciprocal of the step
    T offset;  // integer offset held as a float
    int numBits;
};

template <typename T>
struct WeightQuantInputParam {
    int length;
    const int8_t* weight;
    const int8_t* offset;  // per-channel weight offsets (offset[0] per tensor)
    int innerSize;
    int channelNum;  // C
    bool channelWise;
    bool useInnerSize;
};

// Packed dequantization scale, one 64-bit word per channel: bits 0-31 hold the
// binary32 pattern of the float multiplier m, bits 32-39 the right-shift count
// N; bits 40-63 are not read.
template <typename T>
struct DequantInputParam {
    int multiplier;  // the input is multiplied by it before the shift, the result divided by it after
    int length;
    const T* data;  // accumulator values held as float
    const uint64_t* deqScale;
    int channelNum;  // C, the number of packed scales
    int innerSize;
    bool channelWise;
    bool useInnerSize;
    std::string layerName;  // names the operator for the host's own reports; never read here
};

template <typename T>
struct AntiQuantInputParam {
    int length;
    const T* data;
    T scale;
};

template <typename Device, typename T>
struct LumoraQuantFunctor;
template <typename Device, typename T>
struct LumoraWeightQuantFunctor;
template <typename Device, typename T>
struct LumoraDequantFunctor;
template <typename Device, typename T>
struct LumoraAntiQuantFunctor;

// out[i] = clamp(round(data[i] * scale) + offset, -2^(b-1), 2^(b-1) - 1) - offset:
// the integer code with the offset removed. SUCCESS.
template <>
struct KALIBRO_API LumoraQuantFunctor<util::ThreadPoolDevice, float> {
    int operator()(QuantInputParam<float> param, float* out) const;
};

// out[i] = weight[i] - offset[c]. BAD_PARAMETERS_ERROR, nothing written, when a
// channel-wise layout has no channel (C < 1, or innerSize < 1 with useInnerSize).
template <>
struct KALIBRO_API LumoraWeightQuantFunctor<util::ThreadPoolDevice, float> {
    int operator()(WeightQuantInputParam<float> param, float* out) const;
};

// LumoraDequantInternelCpu on a copy of param.
template <>
struct KALIBRO_API LumoraDequantFunctor<util::ThreadPoolDevice, float> {
    int operator()(DequantInputParam<float> param, float* out) const;
};

// out[i] = data[i] * scale. SUCCESS.
template <>
struct KALIBRO_API LumoraAntiQuantFunctor<util::ThreadPoolDevice, float> {
    int operator()(AntiQuantInputParam<float> param, float* out) const;
};

// With a = multiplier, x = a * data[i]; when N[c] != 0, x = floor(x / 2^N[c])
// saturated to [-32768, 32767]; out[i] = x * (2^N[c] * m[c]) / a.
// BAD_PARAMETERS_ERROR, nothing written, when there is no packed scale (C < 1)
// or a channel-wise layout with useInnerSize has innerSize < 1.
template <typename T>
KALIBRO_API int LumoraDequantInternelCpu(DequantInputParam<T> param, T* out);

// deqScale[i] = dataScale * weightScale[i] in order. The caller holds the
// record-file semaphore of Initializer during the call: on the first product
// that is not a normal finite float (the failing element written) the semaphore
// is posted once on the caller's behalf and DEQ_SCALE_ERROR returned. On
// success the semaphore is left to the caller.
template <typename T>
KALIBRO_API int ComputeDeqScale(T* deqScale, const T* weightScale, T dataScale, int count);

extern template KALIBRO_API int LumoraDequantInternelCpu<float>(DequantInputParam<float>, float*);
extern template KALIBRO_API int ComputeDeqScale<float>(float*, const float*, float, int);

}  // namespace VexaTfOp

#endif
