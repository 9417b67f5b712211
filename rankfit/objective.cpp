#include <cmath>

#include "rankfit/objective_internal.h"

namespace TensorDecompose {
namespace internal {
namespace {

constexpr double kTauFactor = 2.5129;

// The objective's constants for one variance, and its four sums.
struct ObjectiveSums {
    ObjectiveSums(double sigma2, unsigned int L, unsigned int M)
        : alpha(static_cast<double>(L) / static_cast<double>(M)),
          xBar(ThresholdFactor(alpha)),
          k(1.0 / (static_cast<double>(M) * sigma2)),
          shift(alpha + 1.0),
          fourAlpha(4.0 * alpha),
          invAlpha(1.0 / alpha) {}

    // The terms of a z > x̄.
    void AddSignal(double z) {
        const double d = z - shift;
        const double tau = (d + std::sqrt(d * d - fourAlpha)) * 0.5;
        excess += z - tau;
        ratio += std::log((tau + 1.0) / z);
        shrink += std::log(tau * invAlpha + 1.0);
    }

    double Result() const {
        return std::fma(alpha, shrink, noise + excess + ratio);
    }

    const double alpha;
    const double xBar;
    const double k;
    const double shift;
    const double fourAlpha;
    const double invAlpha;
    double noise = 0.0;   // Σ (z2 − ln z2)
    double excess = 0.0;  // Σ (z1 − τ)
    double ratio = 0.0;   // Σ ln((τ + 1) / z1)
    double shrink = 0.0;  // Σ ln(τ / α + 1)
};

// The EVBMF objective in one pass and without temporaries. Each value z
// joins exactly one group (z > x̄: the signal terms, z <= x̄: the noise term,
// NaN: neither), and each of the four sums still adds its group's terms in
// index order, so the result is the same bits as summing the materialised
// groups one after another. The library logarithm stays: it sets the bits.
// With kScaled the values are s[i] * factor, the product rounded before it is
// squared.
template <bool kScaled>
double ObjectiveOf(const double* s, uint32_t n, double factor, double sigma2, unsigned int L, unsigned int M) {
    ObjectiveSums sums(sigma2, L, M);
    for (uint32_t i = 0; i < n; ++i) {
        const double x = kScaled ? s[i] * factor : s[i];
        const double z = (x * x) * sums.k;
        if (z > sums.xBar) {
            sums.AddSignal(z);
        } else if (z <= sums.xBar) {
            sums.noise += z - std::log(z);
        }
    }
    return sums.Result();
}

}  // namespace

double ThresholdFactor(double alpha) {
    const double tauBar = kTauFactor * std::sqrt(alpha);
    return (tauBar + 1.0) * (alpha / tauBar + 1.0);
}

double Objective(const double* s, uint32_t n, double factor, bool scaled, double sigma2, unsigned int L,
                 unsigned int M) {
    return scaled ? ObjectiveOf<true>(s, n, factor, sigma2, L, M) : ObjectiveOf<false>(s, n, 1.0, sigma2, L, M);
}

#if KALIBRO_X86
// Each evaluation gets ln z for z = a k from the logarithms of a and k (see
// rankfit/exact_log_internal.h), the same bits as std::log; the four sums are
// formed as in ObjectiveOf.
PreparedSpectrum::PreparedSpectrum(const double* s, uint32_t n, double factor, bool scaled, double* scratch)
    : n_(n), in_{s, scaled ? factor : 1.0, scratch, scratch + n, 0.0, 0.0, 0.0, 0.0} {
    double* laHi = scratch;
    for (uint32_t i = 0; i < n; ++i) {
        const double x = s[i] * in_.factor;
        laHi[i] = x * x;
    }
    LogHiLoAvx2(laHi, laHi, scratch + n, n);
}

double PreparedSpectrum::Objective(double sigma2, unsigned int L, unsigned int M) const {
    ObjectiveSums sums(sigma2, L, M);
    ScaledLogsInput in = in_;
    in.k = sums.k;
    in.xBar = sums.xBar;
    LogHiLoAvx2(&in.k, &in.lkHi, &in.lkLo, 1);
    constexpr uint32_t kBlock = 512;
    double zs[kBlock];
    uint32_t signal[kBlock + 1];
    NoiseBlock block{zs, signal, 0};
    for (uint32_t base = 0; base < n_; base += kBlock) {
        const uint32_t len = n_ - base < kBlock ? n_ - base : kBlock;
        // Each sum keeps its own index order, so the groups are summed
        // apart: the noise terms in the kernel, the signal terms here.
        sums.noise = AddNoiseTermsAvx2(in, base, len, sums.noise, block);
        for (uint32_t j = 0; j < block.signalCount; ++j) {
            sums.AddSignal(zs[signal[j]]);
        }
    }
    return sums.Result();
}
#endif

}  // namespace internal
}  // namespace TensorDecompose
