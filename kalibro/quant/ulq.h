#ifndef KALIBRO_QUANT_ULQ_H
#define KALIBRO_QUANT_ULQ_H

#include <vector>

#include "kalibro/common/export.h"
#include "kalibro/common/types.h"

// Retrain-path weight kernels: ULQ fake quantization inside learned clip
// bounds and its clip gradients, clip-bound legality, initial symmetric
// per-channel scales and weight fake quantization, and a swap of the two
// outermost axes. Channel of element i is i mod C (channel innermost).
namespace VexaCommon {

template <typename T>
struct Input {
    const T* data;
    int length;
    int channelNum;  // C; element i belongs to channel i mod C
};

template <typename T>
struct Output {
    T* data;
    float* scale;  // C scales
    int* offset;   // C offsets
};

struct WeightUlqParam {
    float* scale;     // output: C scales
    int channelNum;   // C
    int numBits;      // b
    bool reciprocal;  // store 1 / scale
};

// Per-tensor fake quantization between clipMin = o * s and clipMax =
// (o + 2^b - 1) * s with s = scale.data[0] and o = offset.data[0], the lowest
// integer code. Parallel; identical at any thread count. in and out may alias.
template <typename T>
KALIBRO_API void Ulq(const T* in, T* out, int length, const util::FloatData& scale, const util::IntData& offset,
                     int numBits);

// Gradients {gMax, gMin} of the 255-step clip quantizer with respect to its
// bounds. params: {upper test bound, lower test bound, clip max, clip min}.
template <typename T>
KALIBRO_API std::vector<T> UlqDiff(const T* x, const T* grad, int length, std::vector<T> params);

// Keeps learned clip bounds legal (max >= 0 >= min, max > min), restoring
// rejected bounds from the last legal ones; a NaN bound counts as rejected.
// True when both bounds were rejected.
template <typename T>
KALIBRO_API bool ClipCheck(T& clipMax, T& clipMin, T& lastMax, T& lastMin);

// Per-channel ranges (including 0) into maxOut / minOut and initial symmetric
// scales into param.scale. BAD_PARAMETERS_ERROR when numBits <= 1, or C < 1
// with a non-empty tensor.
template <typename T>
KALIBRO_API int ScaleArqInit(int length, const T* data, T* maxOut, T* minOut, WeightUlqParam param);

// Per-channel symmetric fake quantization; scale may hold reciprocals.
// BAD_PARAMETERS_ERROR when C < 1 with a non-empty tensor.
template <typename T>
KALIBRO_API int WtsFakeQuant(const Input<T>& input, T* out, const float* scale, int numBits, bool reciprocal);

// Swaps the two outermost axes of data in place and shape[0] with shape[1].
// Reports and changes nothing when shape has fewer than two dimensions, a
// negative dimension, or a product other than length.
template <typename T>
KALIBRO_API void TransposeAB(T* data, int length, std::vector<int>& shape);

extern template KALIBRO_API void Ulq<float>(const float*, float*, int, const util::FloatData&, const util::IntData&,
                                            int);
extern template KALIBRO_API void Ulq<double>(const double*, double*, int, const util::FloatData&, const util::IntData&,
                                             int);
extern template KALIBRO_API std::vector<float> UlqDiff<float>(const float*, const float*, int, std::vector<float>);
extern template KALIBRO_API std::vector<double> UlqDiff<double>(const double*, const double*, int, std::vector<double>);
extern template KALIBRO_API bool ClipCheck<float>(float&, float&, float&, float&);
extern template KALIBRO_API bool ClipCheck<double>(double&, double&, double&, double&);
extern template KALIBRO_API int ScaleArqInit<float>(int, const float*, float*, float*, WeightUlqParam);
extern template KALIBRO_API int WtsFakeQuant<float>(const Input<float>&, float*, const float*, int, bool);
extern template KALIBRO_API void TransposeAB<float>(float*, int, std::vector<int>&);
extern template KALIBRO_API void TransposeAB<double>(double*, int, std::vector<int>&);

}  // namespace VexaCommon

#endif
