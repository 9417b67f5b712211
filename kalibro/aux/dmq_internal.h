#ifndef KALIBRO_AUX_DMQ_INTERNAL_H
#define KALIBRO_AUX_DMQ_INTERNAL_H

// Internal to the DMQ kernels; nothing here is exported.

#include <cstddef>

#if defined(__x86_64__)
#define KALIBRO_DMQ_X86 1
#else
#define KALIBRO_DMQ_X86 0
#endif

namespace VexaCommon {
namespace internal {

// Largest |x| of p[0 .. n), starting from 0; a value replaces the running
// maximum only when strictly greater, so NaN values never count. Every |x| of
// equal value has the same bits, so the result does not depend on the order
// in which the values are visited.
float AbsMax(const float* p, size_t n);

#if KALIBRO_DMQ_X86
float AbsMaxAvx2(const float* p, size_t n);
#endif

}  // namespace internal
}  // namespace VexaCommon

#endif
