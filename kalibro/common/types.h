#ifndef KALIBRO_COMMON_TYPES_H
#define KALIBRO_COMMON_TYPES_H

#include <cstddef>
#include <cstdint>

#include "kalibro/common/export.h"

namespace util {

// Non-owning views passed by value across the C entry points: member order,
// types and size are binary interface with the Python caller.
struct FloatData {
    uint32_t length;
    float* data;
};

struct IntData {
    uint32_t length;
    int* data;
};

static_assert(sizeof(FloatData) == 16 && offsetof(FloatData, length) == 0 && offsetof(FloatData, data) == 8,
              "FloatData layout is binary interface");
static_assert(sizeof(IntData) == 16 && offsetof(IntData, length) == 0 && offsetof(IntData, data) == 8,
              "IntData layout is binary interface");

enum WeightFormat : int {
    CO_CI_KH_KW = 0,  // channel c owns the block [c * n / C, (c + 1) * n / C)
    KH_KW_CI_CO = 1,  // element j belongs to channel j mod C
};

// CPU device tag: selects the only specialisation of every functor.
struct ThreadPoolDevice {};

}  // namespace util

namespace VexaTfOp {

// Normal finite test for scales handed back to the operator layer; NaN fails.
KALIBRO_API bool ValueCheck(float value);

}  // namespace VexaTfOp

#endif
