#ifndef KALIBRO_QUANT_ARQ_H
#define KALIBRO_QUANT_ARQ_H

#include <cstddef>
#include <cstdint>

#include "kalibro/common/export.h"
#include "kalibro/common/types.h"

// ARQ: uniform min/max weight quantization, one float scale and one int offset
// per output channel (or per tensor). The kernels are single-threaded and
// allocate nothing; every buffer belongs to the caller.
namespace VexaCommon {

// Passed by value to the C entry points: member order, types and size are
// binary interface with the Python caller.
struct ArqParam {
    uint32_t numBits;  // bit width b of the integer codes, 2..32
    bool channelWise;  // one pair per output channel; only the parameter check reads it
    bool withOffset;   // asymmetric: the channel minimum maps to -2^(b-1)
};

static_assert(sizeof(ArqParam) == 8 && offsetof(ArqParam, numBits) == 0 && offsetof(ArqParam, channelWise) == 4 &&
                  offsetof(ArqParam, withOffset) == 5,
              "ArqParam layout is binary interface");

// Validates the inputs of an ARQ call; BAD_PARAMETERS_ERROR with a reason
// reported under "CheckArqParams". Scale and offset data pointers are not tested.
KALIBRO_API int CheckArqQuantParams(const float* data, unsigned int length, const ArqParam& arqParam,
                                    const util::FloatData& scale, const util::IntData& offset);
KALIBRO_API int CheckArqQuantParams(const double* data, unsigned int length, const ArqParam& arqParam,
                                    const util::FloatData& scale, const util::IntData& offset);

// Writes scale.length scales and offsets from each channel's min and max.
// No validation of its own; NUMERICAL_ERROR on an illegal scale (that channel's
// scale keeps the rejected value, later channels are untouched).
template <typename T>
KALIBRO_API int WtsArqCalibrationCpuKernel(const T* data, unsigned int length, const ArqParam& arqParam,
                                           const util::FloatData& scale, const util::IntData& offset,
                                           util::WeightFormat format);

// Fake-quantizes in[j] into out[j] with channel j mod scale.length (layout
// KH_KW_CI_CO); in and out may be the same buffer. BAD_PARAMETERS_ERROR, out
// untouched, when numBits lies outside 0..32 or a non-empty tensor has no channel.
template <typename T>
KALIBRO_API int ArqClipAndQuantKhKwCiCo(const T* in, T* out, unsigned int length, int numBits,
                                        const util::FloatData& scale, const util::IntData& offset);

// Check, calibrate (CO_CI_KH_KW) and fake-quantize data in place. A null
// scale or offset array is rejected after the check. The data is unchanged on
// every failure.
template <typename T>
KALIBRO_API int ArqQuant(T* data, unsigned int length, const ArqParam& arqParam, const util::FloatData& scale,
                         const util::IntData& offset);

// Check, then write the low 8 bits of each element's integer code (layout
// CO_CI_KH_KW) into out[0 .. length) using the given scales and offsets. data
// and the scale array are not modified; null scale, offset or out arrays are
// rejected after the check.
template <typename T>
KALIBRO_API int ArqQuantReal(T* data, unsigned int length, const ArqParam& arqParam, const util::FloatData& scale,
                             const util::IntData& offset, char* out);
template <typename T>
KALIBRO_API int ArqQuantRealKernel(T* data, unsigned int length, const ArqParam& arqParam, const util::FloatData& scale,
                                   const util::IntData& offset, char* out);

extern template KALIBRO_API int WtsArqCalibrationCpuKernel<float>(const float*, unsigned int, const ArqParam&,
                                                                  const util::FloatData&, const util::IntData&,
                                                                  util::WeightFormat);
extern template KALIBRO_API int WtsArqCalibrationCpuKernel<double>(const double*, unsigned int, const ArqParam&,
                                                                   const util::FloatData&, const util::IntData&,
                                                                   util::WeightFormat);
extern template KALIBRO_API int ArqClipAndQuantKhKwCiCo<float>(const float*, float*, unsigned int, int,
                                                               const util::FloatData&, const util::IntData&);
extern template KALIBRO_API int ArqClipAndQuantKhKwCiCo<double>(const double*, double*, unsigned int, int,
                                                                const util::FloatData&, const util::IntData&);
extern template KALIBRO_API int ArqQuant<float>(float*, unsigned int, const ArqParam&, const util::FloatData&,
                                                const util::IntData&);
extern template KALIBRO_API int ArqQuant<double>(double*, unsigned int, const ArqParam&, const util::FloatData&,
                                                 const util::IntData&);
extern template KALIBRO_API int ArqQuantReal<float>(float*, unsigned int, const ArqParam&, const util::FloatData&,
                                                    const util::IntData&, char*);
extern template KALIBRO_API int ArqQuantReal<double>(double*, unsigned int, const ArqParam&, const util::FloatData&,
                                                     const util::IntData&, char*);
extern template KALIBRO_API int ArqQuantRealKernel<float>(float*, unsigned int, const ArqParam&, const util::FloatData&,
                                                          const util::IntData&, char*);
extern template KALIBRO_API int ArqQuantRealKernel<double>(double*, unsigned int, const ArqParam&,
                                                           const util::FloatData&, const util::IntData&, char*);

}  // namespace VexaCommon

// C entry points for the Python layer; structures arrive by value.
extern "C" {
KALIBRO_API int ArqQuantFloatPython(float* data, unsigned int length, VexaCommon::ArqParam arqParam,
                                    util::FloatData scale, util::IntData offset);
KALIBRO_API int ArqQuantDoublePython(double* data, unsigned int length, VexaCommon::ArqParam arqParam,
                                     util::FloatData scale, util::IntData offset);
// Symmetric integer codes with the given scales: ArqParam {numBits,
// channelWise = scale.length > 1, withOffset = false}.
KALIBRO_API int QuantRealDoublePython(double* data, unsigned int length, util::FloatData scale, util::IntData offset,
                                      unsigned int numBits, char* out);
}

#endif
