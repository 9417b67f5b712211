#ifndef KALIBRO_COMMON_CPU_INTERNAL_H
#define KALIBRO_COMMON_CPU_INTERNAL_H

// The one place that decides which instruction set the kernels use. Each family
// asks ActiveIsa() once per call and picks its kernels with one switch; vector
// code lives in <family>_avx2.cpp, built only where KALIBRO_X86 is set.

#if defined(__x86_64__) || defined(__i386__)
#define KALIBRO_X86 1
#else
#define KALIBRO_X86 0
#endif

namespace util {
namespace internal {

enum class Isa {
    kScalar,  // the portable path, the only one on other processors
    kAvx2,    // AVX2 with FMA
};

// The processor's best set, detected once. KALIBRO_ISA=scalar in the
// environment (read once, at the first call) forces the portable path.
Isa ActiveIsa();

constexpr Isa kAllIsas[] = {Isa::kScalar, Isa::kAvx2};

// Whether this process can run `isa` (kScalar always).
bool IsAvailable(Isa isa);

const char* IsaName(Isa isa);

// For tests only: runs the kernels on `isa` (which must be available) until
// the guard goes out of scope. Not for concurrent use with running kernels.
class ScopedIsaForTesting {
public:
    explicit ScopedIsaForTesting(Isa isa);
    ~ScopedIsaForTesting();
    ScopedIsaForTesting(const ScopedIsaForTesting&) = delete;
    ScopedIsaForTesting& operator=(const ScopedIsaForTesting&) = delete;

private:
    int previous_;
};

}  // namespace internal
}  // namespace util

#endif
