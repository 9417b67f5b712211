#ifndef KALIBRO_PRUNE_MASK_H
#define KALIBRO_PRUNE_MASK_H

#include <cstdint>

#include "kalibro/common/export.h"
#include "kalibro/common/types.h"

// Two-dimensional channel masks: a rows x cols 0/1 mask over (row channel,
// column channel) pairs, built from per-channel flags and applied to a tensor
// by broadcasting over its other dimensions.
namespace VexaTfOp {

// Tensor element idx reads mask element ((idx / rowStride) mod rows) * cols +
// (idx / colStride) mod cols of the row-major mask.
struct MaskParam {
    int32_t length;     // tensor elements
    int32_t rowStride;  // elements between consecutive row-channel indices
    int32_t colStride;  // elements between consecutive column-channel indices
    int32_t rows;       // mask rows
    int32_t cols;       // mask columns
};

template <typename T>
struct MaskGenParam {
    int32_t rows;    // carried with the parameter, not read
    int32_t cols;    // mask columns
    int32_t length;  // mask elements, rows * cols
    T* outMask;      // the mask the operator outputs
    T* savedMask;    // the stored mask, kept by the caller
};

template <typename Device, typename T>
struct MaskOut;
template <typename Device, typename T>
struct GenerateMask;
template <typename Device, typename T>
struct IdentityMask;

// output[idx] = mask entry of idx * input[idx] for idx in [0, length). A zero
// stride, rows or cols is ZERO_SIZE_ERROR, a negative one BAD_PARAMETERS_ERROR;
// nothing is written then.
template <typename T>
struct KALIBRO_API MaskOut<util::ThreadPoolDevice, T> {
    int operator()(MaskParam param, const T* mask, const T* input, T* output) const;
};

// Mask element idx is 1 when rowFlags[idx / cols] and colFlags[idx mod cols]
// are both non-zero (NaN counts as non-zero), else 0; written to outMask and
// savedMask. cols 0 is ZERO_SIZE_ERROR, negative BAD_PARAMETERS_ERROR, nothing
// written then.
template <typename T>
struct KALIBRO_API GenerateMask<util::ThreadPoolDevice, T> {
    int operator()(const T* rowFlags, const T* colFlags, MaskGenParam<T> param) const;
};

// outMask = savedMask over length elements.
template <typename T>
struct KALIBRO_API IdentityMask<util::ThreadPoolDevice, T> {
    int operator()(MaskGenParam<T> param) const;
};

}  // namespace VexaTfOp

#endif
