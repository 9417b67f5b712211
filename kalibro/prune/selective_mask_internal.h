#ifndef KALIBRO_PRUNE_SELECTIVE_MASK_INTERNAL_H
#define KALIBRO_PRUNE_SELECTIVE_MASK_INTERNAL_H

// Internal to the N-out-of-M masks: the vector path that ranks eight inner
// positions of a group at a time. It marks exactly what the stable order
// keeps. Nothing here is exported.

#include <cstdint>

#include "kalibro/common/cpu_internal.h"

namespace SelectiveMaskGenKernel {
namespace internal {

// Inner positions ranked side by side, and the longest group ranked so.
constexpr uint64_t kSelectLanes = 8;
constexpr uint32_t kSelectMaxGroup = 16;

#if KALIBRO_X86
// One group whose real channels have their weight and mask rows at
// rowAt[0, real) (inner elements each), 2 <= m <= kSelectMaxGroup and
// inner >= kSelectLanes: gathers the group into its m compacted rows at ws
// (filler rows zero), then writes 1 or 0 at every position of the real mask
// rows. Returns false, having written no mask, when a magnitude is NaN.
bool SelectGroupAvx2(const float* weight, float* mask, const uint64_t* rowAt, uint32_t real, float* ws, uint64_t inner,
                     uint32_t m, uint32_t keepNum);
#endif

}  // namespace internal
}  // namespace SelectiveMaskGenKernel

#endif
