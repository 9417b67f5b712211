/*
 * Chooses between the scalar and AVX2 kernels: processor detection, which the environment can hold
 * to scalar, is cached on first use, and a test guard can override it through one atomic.
 */
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "kalibro/common/cpu_internal.h"

namespace util {
namespace internal {
namespace {

constexpr int kNotForced = -1;

// Set only by ScopedIsaForTesting.
std::atomic<int> g_forcedIsa{kNotForced};

Isa DetectBest() {
#if KALIBRO_X86
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        return Isa::kAvx2;
    }
#endif
    return Isa::kScalar;
}

Isa DetectOnce() {
    const char* requested = std::getenv("KALIBRO_ISA");
    if (requested != nullptr && std::strcmp(requested, "scalar") == 0) {
        return Isa::kScalar;
    }
    return DetectBest();
}

}  // namespace

// The override is reloaded on each call, so a guard works even after detection has been cached.
Isa ActiveIsa() {
    static const Isa detected = DetectOnce();
    const int forced = g_forcedIsa.load(std::memory_order_relaxed);
    return forced == kNotForced ? detected : static_cast<Isa>(forced);
}

// Asks DetectBest directly, so KALIBRO_ISA=scalar does not make AVX2 unavailable here.
bool IsAvailable(Isa isa) {
    return isa == Isa::kScalar || DetectBest() == isa;
}

const char* IsaName(Isa isa) {
    return isa == Isa::kAvx2 ? "avx2" : "scalar";
}

// Keeping the previous override lets nested guards unwind in reverse order.
ScopedIsaForTesting::ScopedIsaForTesting(Isa isa)
    : previous_(g_forcedIsa.exchange(static_cast<int>(isa), std::memory_order_relaxed)) {}

ScopedIsaForTesting::~ScopedIsaForTesting() {
    g_forcedIsa.store(previous_, std::memory_order_relaxed);
}

}  // namespace internal
}  // namespace util
