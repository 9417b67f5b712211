#ifndef RANKFIT_EXACT_LOG_INTERNAL_H
#define RANKFIT_EXACT_LOG_INTERNAL_H

#include <cstdint>

#include "kalibro/common/cpu_internal.h"

// Logarithms for the EVBMF objective, whose sums depend on every bit of every
// ln z: each value handed out here is the library's std::log to the bit.
//
// The objective takes ln z for z = a·k, with a fixed per spectrum and k per
// evaluation. ln a and ln k are taken once, as unevaluated sums hi + lo good
// to about 2^-70, and ln z = ln a + ln k − r/z with r = a·k − z exact. Where
// the sum lies within 0.46 ulp of a double, that double is the correctly
// rounded ln z and also the library's result (whose error stays below
// 0.52 ulp); every other lane (about one in twelve) is left to std::log.

namespace TensorDecompose {
namespace internal {

#if KALIBRO_X86
// hi[i] + lo[i] = ln a[i] to within 2^-70 absolute, for positive, normal,
// finite a[i]; hi[i] is NaN for every other a[i]. hi may be a.
void LogHiLoAvx2(const double* a, double* hi, double* lo, uint32_t n);

// The kernel's logarithms lane by lane (AddNoiseTermsAvx2 sums the same
// values in place), for checking them one by one.
// For one evaluation of the objective over a block: z[i] = a[i] * k with
// a[i] = (s[i] * factor)^2, and lz[i] = std::log(z[i]), except at the indices
// listed in redo, whose lz[i] the caller must take from std::log; signal lists
// the indices with z[i] > xBar, in order. laHi/laLo come from LogHiLoAvx2(a),
// lkHi/lkLo from LogHiLoAvx2(k). redo and signal hold n + 1 entries.
struct ScaledLogsBlock {
    double* z;
    double* lz;
    uint32_t* redo;
    uint32_t* signal;
    uint32_t redoCount;
    uint32_t signalCount;
};
struct ScaledLogsInput {
    const double* s;
    double factor;  // 1.0 leaves s as it is
    const double* laHi;
    const double* laLo;
    double k;
    double lkHi;
    double lkLo;
    double xBar;
};
void ScaledLogsAvx2(const ScaledLogsInput& in, uint32_t begin, uint32_t n, ScaledLogsBlock& out);

// The noise sum of the objective over a block, the same bits as the one-pass
// loop: returns noise + Σ (z − std::log(z)) over the block's z <= xBar in
// index order (ScaledLogsAvx2's logarithms, the uncertain ones taken from
// std::log). z is stored, and signal lists the indices with z > xBar in order
// (n + 1 entries).
struct NoiseBlock {
    double* z;
    uint32_t* signal;
    uint32_t signalCount;
};
double AddNoiseTermsAvx2(const ScaledLogsInput& in, uint32_t begin, uint32_t n, double noise, NoiseBlock& out);

// {1/c, -ln(1/c) as high and low part} for the 128 reduction intervals.
struct LogTableEntry {
    double invc;
    double logcHi;
    double logcLo;
};
extern const LogTableEntry kLogTable[128];
#endif

}  // namespace internal
}  // namespace TensorDecompose

#endif
