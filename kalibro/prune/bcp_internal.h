#ifndef KALIBRO_PRUNE_BCP_INTERNAL_H
#define KALIBRO_PRUNE_BCP_INTERNAL_H

// Internal to BCP: the vector paths of the per-channel sums of squares. They
// reproduce the scalar step acc = (float)((double)acc + (double)x * x) bit for
// bit, keeping every channel's sum in element order. Nothing here is exported.

#include <cstdint>

#include "kalibro/common/cpu_internal.h"

namespace VexaCommon {
namespace internal {

#if KALIBRO_X86
// Channels summed side by side by SumSquaresBlockAvx2.
constexpr int64_t kBcpBlock = 8;

// acc[k] += x[k]^2 for k < n, one step per channel.
void AddSquaresRowAvx2(const float* x, float* acc, int64_t n);

// Channels l < kBcpBlock own the runs p[l * jump, l * jump + jump); each run
// is added to acc[l] in order.
void SumSquaresBlockAvx2(const float* p, int64_t jump, float* acc);
#endif

}  // namespace internal
}  // namespace VexaCommon

#endif
