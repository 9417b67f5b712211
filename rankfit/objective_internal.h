#ifndef RANKFIT_OBJECTIVE_INTERNAL_H
#define RANKFIT_OBJECTIVE_INTERNAL_H

#include <cstdint>

#include "kalibro/common/cpu_internal.h"
#include "rankfit/exact_log_internal.h"

namespace TensorDecompose {
namespace internal {

// x̄ = (τ̄ + 1)(α/τ̄ + 1) with τ̄ = 2.5129·√α, shared by EVBMF and its objective.
double ThresholdFactor(double alpha);

// The EVBMF objective for noise variance sigma2 over the n values x = s[i]
// (scaled: x = s[i] * factor, the product rounded before it is squared).
double Objective(const double* s, uint32_t n, double factor, bool scaled, double sigma2, unsigned int L,
                 unsigned int M);

#if KALIBRO_X86
// The same objective, the same bits, for many evaluations over one spectrum
// on processors with AVX2: the squares and their logarithms are taken once.
class PreparedSpectrum {
public:
    // scratch holds 2 n values and outlives the object; s must too.
    PreparedSpectrum(const double* s, uint32_t n, double factor, bool scaled, double* scratch);

    double Objective(double sigma2, unsigned int L, unsigned int M) const;

private:
    uint32_t n_;
    ScaledLogsInput in_;
};
#endif

}  // namespace internal
}  // namespace TensorDecompose

#endif
