#ifndef KALIBRO_QUANT_WEIGHT_FUNCTORS_H
#define KALIBRO_QUANT_WEIGHT_FUNCTORS_H

#include "kalibro/common/export.h"
#include "kalibro/common/types.h"
#include "kalibro/quant/ulq.h"

// Operator-layer entry points of weight quantization. They unpack raw-pointer
// parameter structures, call the ARQ, NUQ and ULQ kernels, and move results
// between the operator's output buffers and its persistent state (saved scale
// and offset, clip bounds, batch counter), all owned by the caller. The outside
// layer decides from the batch counter which functor runs: typically FindMaxMin
// or NuqFunctor on the first batch, the identity functors and FakeQuantWithNuq
// with the saved factors afterwards.
namespace VexaCommon {

// Accepted by NuqFunctor for the host's device-side sorting; never read on the CPU.
template <typename T>
struct ThrustParam {};

}  // namespace VexaCommon

namespace VexaTfOp {

// ARQ functors. C = channelNum.
struct WeightQuantParam {
    float* scale;       // C output scales
    int* offset;        // C output offsets
    float* savedScale;  // C persistent scales
    int* savedOffset;   // C persistent offsets
    int channelNum;
    int numBits;
};

// NUQ functors, layout CO_CI_KH_KW. hostContext and hostFlags belong to the
// host's operator and pass through untouched: no functor here reads or writes
// them.
struct WeightNuqQuantParam {
    float* scale;
    int* offset;
    void* hostContext;
    float* savedScale;
    int* savedOffset;
    int* clusters;  // K integer levels
    int channelNum;
    int hostFlags;
    int numBits;
    int numClusters;  // K
    int numSteps;
    bool withOffset;
};

// ULQ forward pass: one clip maximum and one clip minimum per tensor.
template <typename T>
struct Input {
    const T* data;
    int length;
    float* clipMax;
    float* clipMin;
};

template <typename T>
struct Output {
    T* data;
    float* scale;  // one value
    int* offset;   // one value, in the ARQ convention
    float* clipMaxOut;
    float* clipMinOut;
};

// Activation factors, one value each.
struct DataQuantFactors {
    float* scale;
    int* offset;
    float* scaleOut;
    int* offsetOut;
};

struct RetrainDataQuantParam {
    float* scale;
    int* offset;
    float* scaleOut;
    int* offsetOut;
};

struct RetrainWeightQuantParam {
    float* scale;     // C
    int* offset;      // C
    float* scaleOut;  // C
    int* offsetOut;   // C
    int channelNum;   // C
};

// Batch-norm folding.
struct BnParam {
    float* gamma;     // C
    float* variance;  // C
    float* epsilon;   // one value
    float* factor;    // one value
};

template <typename Device, typename T>
struct UlqFunctor;
template <typename Device, typename T>
struct ClipCalculate;
template <typename Device, typename T>
struct ClipCheckFunctor;
template <typename Device, typename T>
struct ClipRecord;
template <typename Device, typename T>
struct GetBatchNum;
template <typename Device, typename T>
struct UpdateBatchNum;
template <typename Device, typename T>
struct FindMaxMin;
template <typename Device, typename T>
struct IdentityScaleOffset;
template <typename Device, typename T>
struct ArqQuantFunctor;
template <typename Device, typename T>
struct NuqFunctor;
template <typename Device, typename T>
struct IdentityWeightNuq;
template <typename Device, typename T>
struct IdentityScaleOffsetNuq;
template <typename Device, typename T>
struct FakeQuantWithNuq;
template <typename Device, typename T>
struct CopyDataToHost;
template <typename Device, typename T>
struct FetchScaleFunctor;
template <typename Device, typename T>
struct ScaleArqInit;
template <typename Device, typename T>
struct WtsFakeQuantFunctor;
template <typename Device, typename T>
struct ProcessScale;

// ULQ forward pass: scale s = (clipMax - clipMin) / (2^b - 1) + 1e-6, lowest
// code round(clipMin / s), fake quantization of in.data into out.data (in
// parallel), and the offset handed back in the ARQ convention,
// -2^(b-1) - lowest code. The clip bounds are copied through. SUCCESS.
template <>
struct KALIBRO_API UlqFunctor<util::ThreadPoolDevice, float> {
    int operator()(Input<float> in, Output<float> out, int numBits) const;
};

// The inverse of UlqFunctor's offset conversion: clip bounds from an ARQ scale
// and offset. SUCCESS.
template <>
struct KALIBRO_API ClipCalculate<util::ThreadPoolDevice, float> {
    int operator()(const float* scale, const int* offset, float* clipMax, float* clipMin, int numBits) const;
};

// Optionally pins the clip minimum to 0, then keeps the bounds legal against
// the last legal ones (VexaCommon::ClipCheck). SUCCESS.
template <>
struct KALIBRO_API ClipCheckFunctor<util::ThreadPoolDevice, float> {
    int operator()(float* clipMax, float* clipMin, float& lastMax, float& lastMin, bool zeroMin) const;
};

// lastMax = *clipMax, lastMin = *clipMin. SUCCESS.
template <>
struct KALIBRO_API ClipRecord<util::ThreadPoolDevice, float> {
    int operator()(float* clipMax, float* clipMin, float& lastMax, float& lastMin) const;
};

// batchNum = counter truncated toward zero (saturated at the int limits, NaN
// gives 0). SUCCESS.
template <typename T>
struct KALIBRO_API GetBatchNum<util::ThreadPoolDevice, T> {
    int operator()(const T& counter, int& batchNum) const;
};

// counter = counter + 1. SUCCESS.
template <typename T>
struct KALIBRO_API UpdateBatchNum<util::ThreadPoolDevice, T> {
    int operator()(T& counter) const;
};

// Per-channel symmetric ARQ calibration of a KH_KW_CI_CO weight into
// param.scale / param.offset, then copied into savedScale / savedOffset. On a
// calibration failure its status is returned and the saved factors are
// untouched. BAD_PARAMETERS_ERROR, nothing written, for C < 1 or a negative
// length.
template <>
struct KALIBRO_API FindMaxMin<util::ThreadPoolDevice, float> {
    int operator()(int length, const float* data, WeightQuantParam param) const;
};

// scale[c] = savedScale[c], offset[c] = savedOffset[c] for c < C. SUCCESS.
template <>
struct KALIBRO_API IdentityScaleOffset<util::ThreadPoolDevice, float> {
    int operator()(WeightQuantParam param) const;
};

// Per-channel symmetric ARQ of a KH_KW_CI_CO weight: calibration into
// out.scale / out.offset, then fake quantization into out.data. Returns the
// calibration status (out.data untouched on failure). BAD_PARAMETERS_ERROR,
// nothing written, for C < 1 or a negative length.
template <>
struct KALIBRO_API ArqQuantFunctor<util::ThreadPoolDevice, float> {
    int operator()(VexaCommon::Input<float> in, VexaCommon::Output<float> out, int numBits) const;
};

// NUQ calibration of a CO_CI_KH_KW weight, fake-quantized in place to
// (level - offset[c]) * scale[c]; the K integer levels go to clusters, and the
// factors (scales below 1e-6 replaced by 1) to savedScale / savedOffset. On a
// calibration failure its status is returned and nothing is written.
// BAD_PARAMETERS_ERROR, nothing written, for a negative length, channel count,
// cluster count or step count.
template <>
struct KALIBRO_API NuqFunctor<util::ThreadPoolDevice, float> {
    int operator()(float* data, int length, WeightNuqQuantParam param, VexaCommon::ThrustParam<float>& thrust) const;
};

// out[i] = in[i] for i < length. SUCCESS.
template <>
struct KALIBRO_API IdentityWeightNuq<util::ThreadPoolDevice, float> {
    int operator()(const float* in, float* out, int length) const;
};

// scale[c] = savedScale[c], offset[c] = savedOffset[c] for c < C. SUCCESS.
template <>
struct KALIBRO_API IdentityScaleOffsetNuq<util::ThreadPoolDevice, float> {
    int operator()(WeightNuqQuantParam param) const;
};

// NUQ fake quantization with the saved factors and levels, layout
// CO_CI_KH_KW: code = in / s + o clamped to the b-bit range (no division when
// s is below DBL_EPSILON), the nearest level (the lower index on equal
// distances), output (level - o) * s. With no level (K < 1) out = in. With no
// channel (C < 1) nothing is written.
template <>
struct KALIBRO_API FakeQuantWithNuq<util::ThreadPoolDevice, float> {
    void operator()(WeightNuqQuantParam param, const float* in, float* out, int length) const;
};

// Copies the activation factors to their output buffers, then (second form)
// folds batch normalisation into the weight scales (FuseScaleWCpu). A copied
// activation scale that is not a normal finite float (NaN included) gives
// COPY_SCALE_ERROR after the copy.
template <>
struct KALIBRO_API CopyDataToHost<util::ThreadPoolDevice, float> {
    int operator()(DataQuantFactors f) const;
    int operator()(RetrainDataQuantParam d, RetrainWeightQuantParam w, BnParam bn, float* dataScale,
                   float* fusedScale) const;
};

// Per channel, in order: f = |scale * gamma / sqrt(|variance + epsilon|) * factor|
// (1 when below 1e-6) into fusedScale, w.scaleOut, and offset copied to
// w.offsetOut. FUSE_SCALE_ERROR at the first f that is not a normal finite float
// (NaN included), that channel already written. C <= 0: SUCCESS.
KALIBRO_API int FuseScaleWCpu(RetrainWeightQuantParam w, BnParam bn, float* fusedScale);

// dst[i] = src[i] for i < count, in parallel. SUCCESS.
template <>
struct KALIBRO_API FetchScaleFunctor<util::ThreadPoolDevice, float> {
    int operator()(float* dst, const float* src, int count) const;
};

// VexaCommon::ScaleArqInit<float>.
template <>
struct KALIBRO_API ScaleArqInit<util::ThreadPoolDevice, float> {
    int operator()(int length, const float* data, float* maxOut, float* minOut, VexaCommon::WeightUlqParam param) const;
};

// VexaCommon::WtsFakeQuant<float>.
template <>
struct KALIBRO_API WtsFakeQuantFunctor<util::ThreadPoolDevice, float> {
    int operator()(VexaCommon::Input<float> in, float* out, const float* scale, int numBits, bool reciprocal) const;
};

// VexaCommon::ProcessScale.
template <>
struct KALIBRO_API ProcessScale<util::ThreadPoolDevice, float> {
    void operator()(const float* in, float* scale, int* offset, int count, bool reciprocal) const;
};

}  // namespace VexaTfOp

#endif
