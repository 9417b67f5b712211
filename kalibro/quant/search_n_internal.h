#ifndef KALIBRO_QUANT_SEARCH_N_INTERNAL_H
#define KALIBRO_QUANT_SEARCH_N_INTERNAL_H

// Internal to the shift-bit searches: per-value error arithmetic shared by the
// plain kernels and the fused per-group loops, and the channel grouping of the
// two functors. Nothing here is exported.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kalibro/common/cpu_internal.h"
#include "kalibro/common/quant_math.h"

namespace VexaCommon {
namespace internal {

constexpr int kNumShifts = 16;  // candidate N = 1 ... 16
constexpr int kInt16Low = -32768;
constexpr int kInt16High = 32767;

// The once-built 2^k table (k = 0 ... 16).
const std::vector<int>& ShiftFactorTable();

inline bool IsPowerOfTwo(int value) {
    return value > 0 && (value & (value - 1)) == 0;
}

// floor(y) limited to the 16-bit range, in the precision of y. NaN stays NaN
// (both clamp comparisons are false for it).
template <typename T>
inline T FloorInt16(T y) {
    return util::Clamp(std::floor(y), static_cast<T>(kInt16Low), static_cast<T>(kInt16High));
}

// e = f * clip(floor(x / f)) - x for f = 2^N. x * (1 / f) is the same real
// number as x / f, so both round identically; q * f is exact (|q| <= 2^15 times
// a power of two), so q * f - x rounds once, exactly like the fused form.
template <typename T>
inline T ShiftErrorPow2(T x, T factor, T inverse) {
    const T q = FloorInt16(x * inverse);
    return q * factor - x;
}

// Integer form: quotient truncated toward zero. For f = 2^N the truncating
// division is a biased arithmetic shift (the bias is only added to negatives).
inline int ShiftErrorIntPow2(int x, int shift, int factor) {
    const int bias = (x >> 31) & (factor - 1);
    const int q = util::Clamp((x + bias) >> shift, kInt16Low, kInt16High);
    return q * factor - x;
}

// Integer search: sums[k] for k in [n0, n1) (N = k + 1) over x[0, n), each
// (double)e * (double)e added in double in element order from 0.
using SumIntErrorsFn = void (*)(const int* x, size_t n, int n0, int n1, double* sums);

// Floor form on an integer value: floor(x / 2^N) is the arithmetic shift, and
// f * q - x is exact in 32 bits (|q * f| <= 2^31 and the difference shares
// the sign of the saturation).
inline int ShiftErrorFloorIntPow2(int x, int shift) {
    const int q = util::Clamp(x >> shift, kInt16Low, kInt16High);
    return q * (1 << shift) - x;
}

// Error and accumulation precision of the fused group sums.
// SearchN float path: e in float, e^2 in double, float accumulator widened to
// double for each addition.
struct SearchNSums {
    using Value = float;
    using Error = float;
    using Square = double;
    using Acc = float;
    static Square Sq(Error e) {
        const double d = static_cast<double>(e);
        return d * d;
    }
    static Acc Add(Acc acc, Square s) { return static_cast<float>(static_cast<double>(acc) + s); }
};

// SearchNV2: e, e^2 and the sums in T. For T = float the square is defined as
// (float)((double)e * (double)e); the double product of two floats is exact,
// so one float multiply rounds to the same value.
template <typename T>
struct SearchNV2Sums {
    using Value = T;
    using Error = T;
    using Square = T;
    using Acc = T;
    static Square Sq(Error e) { return e * e; }
    static Acc Add(Acc acc, Square s) { return acc + s; }
};

constexpr int kBlock = 128;

// Converts a block to int when every value is an integer in [-2^31, 2^31);
// false leaves xi unspecified.
template <typename T>
inline bool ToIntBlock(const T* x, int m, int* xi) {
    bool exact = true;
    for (int j = 0; j < m; ++j) {
        const T v = x[j];
        const bool inRange = v >= static_cast<T>(-2147483648.0) && v < static_cast<T>(2147483648.0);
        const int i = static_cast<int>(inRange ? v : static_cast<T>(0));
        exact &= inRange && static_cast<T>(i) == v;
        xi[j] = i;
    }
    return exact;
}

// sums[k] (N = k + 1, for k in [n0, n1)) = the per-shift error sums of x[0, n),
// each one chain in element order from 0 as defined by Sums. The values are
// scored a block at a time: the errors of a block for every shift first
// (independent, vectorisable), then the 16 chains advance together.
//
// Rounded calibration values are integers, and for an integer x the float
// definition reduces to integer arithmetic: x / 2^N is exact, its floor is
// the arithmetic shift, and the float (or double) rounding of the exact
// integer f * q - x is what the subtraction (or fused form) would round to.
// Blocks holding anything else (fractions, huge magnitudes, inf, NaN) take the
// floating-point form.
template <typename Sums>
void SumShiftErrors(const typename Sums::Value* x, int64_t n, int n0, int n1, typename Sums::Acc* sums) {
    using V = typename Sums::Value;
    using E = typename Sums::Error;
    using S = typename Sums::Square;
    using A = typename Sums::Acc;
    const std::vector<int>& table = ShiftFactorTable();
    V factor[kNumShifts];
    V inverse[kNumShifts];
    for (int k = 0; k < kNumShifts; ++k) {
        factor[k] = static_cast<V>(table[k + 1]);
        inverse[k] = static_cast<V>(1) / factor[k];
    }
    A acc[kNumShifts] = {};
    alignas(64) int xi[kBlock];
    // Rows outside [n0, n1) stay 0; their chains are not reported.
    alignas(64) S err[kNumShifts * kBlock] = {};
    for (int64_t j0 = 0; j0 < n; j0 += kBlock) {
        const int m = static_cast<int>(n - j0 < kBlock ? n - j0 : kBlock);
        const V* xb = x + j0;
        if (ToIntBlock(xb, m, xi)) {
            for (int k = n0; k < n1; ++k) {
                S* row = err + k * kBlock;
                const int shift = k + 1;
                for (int j = 0; j < m; ++j) {
                    row[j] = Sums::Sq(static_cast<E>(ShiftErrorFloorIntPow2(xi[j], shift)));
                }
            }
        } else {
            for (int k = n0; k < n1; ++k) {
                S* row = err + k * kBlock;
                for (int j = 0; j < m; ++j) {
                    row[j] = Sums::Sq(static_cast<E>(ShiftErrorPow2(xb[j], factor[k], inverse[k])));
                }
            }
        }
        for (int j = 0; j < m; ++j) {
            for (int k = 0; k < kNumShifts; ++k) {
                acc[k] = Sums::Add(acc[k], err[k * kBlock + j]);
            }
        }
    }
    for (int k = n0; k < n1; ++k) {
        sums[k] = acc[k];
    }
}

// SearchN float search: sums[k] for k in [n0, n1) over x[0, n) as
// SumShiftErrors<SearchNSums> forms them.
using SumSearchNErrorsFn = void (*)(const float* x, int64_t n, int n0, int n1, float* sums);

#if KALIBRO_X86
// Defined in search_n_avx2.cpp.
void SumIntErrorsAvx2(const int* x, size_t n, int n0, int n1, double* sums);
void SumSearchNErrorsAvx2(const float* x, int64_t n, int n0, int n1, float* sums);
#endif

}  // namespace internal
}  // namespace VexaCommon

namespace VexaTfOp {
namespace internal {

// How one batch of a functor is distributed over the channel lists.
// Value i goes to list (i / block) mod channels.
struct GroupPlan {
    enum Kind { kFirstList, kByChannel, kNothing } kind = kNothing;
    int64_t block = 1;
    int64_t channels = 1;
};

// Plans the grouping of a batch into `lists` lists: a channel-wise shape needs
// two dimensions, positive channel and block sizes and channel indices inside
// the lists. Prints one ERROR line under "operator()" and returns
// BAD_PARAMETERS_ERROR on a violation.
int MakeGroupPlan(const std::vector<int>& shape, bool channelWise, const char* format, int64_t lists, GroupPlan& plan);

// Whether lists of current sizes `sizes` all end with the same length once a
// batch of `length` values is appended by `plan`; the searches read the same
// number of values from every list. Reports like MakeGroupPlan.
int CheckEqualLengths(const GroupPlan& plan, int64_t length, const std::vector<int64_t>& sizes);

// Appends value i of data to lists[(i / block) mod channels] (or to lists[0]).
void AppendGrouped(const GroupPlan& plan, const float* data, int64_t length, std::vector<std::vector<float>>& lists);

}  // namespace internal
}  // namespace VexaTfOp

#endif
