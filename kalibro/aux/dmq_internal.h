#ifndef KALIBRO_AUX_DMQ_INTERNAL_H
#define KALIBRO_AUX_DMQ_INTERNAL_H

// Internal to the DMQ kernels; nothing here is exported.

#include <cstddef>

#include "kalibro/common/cpu_internal.h"

namespace VexaCommon {
namespace internal {

// Largest |x| of p[0 .. n), starting from 0; a value replaces the running
// maximum only when strictly greater, so NaN values never count. Every |x| of
// equal value has the same bits, so the result does not depend on the order
// in which the values are visited.
float AbsMax(const float* p, size_t n);

#if KALIBRO_X86
float AbsMaxAvx2(const float* p, size_t n);
#endif

}  // namespace internal
}  // namespace VexaCommon

#endif
