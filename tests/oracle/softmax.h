#ifndef TESTS_ORACLE_SOFTMAX_H
#define TESTS_ORACLE_SOFTMAX_H

// The fast softmax written out plainly: pow for every cube, the maxima, sums
// and quotients one element after another in index order.

#include <cmath>
#include <cstddef>
#include <vector>

#include "kalibro/kalibro.h"

namespace oracle {

// One element of the exponential step, with pow called for every cube.
inline float ReferencePolynomial(float d, float a, float b) {
    const double wide = static_cast<double>(d);
    const double t = std::fma(static_cast<double>(a), wide * wide, static_cast<double>(d + 1.0f));
    return static_cast<float>(std::fma(static_cast<double>(b), std::pow(wide, 3.0), t));
}
inline double ReferencePolynomial(double d, float a, float b) {
    const double t = std::fma(static_cast<double>(a), d * d, d + 1.0);
    return std::fma(static_cast<double>(b), std::pow(d, 3.0), t);
}

// Sequential in index order; exps receives the step before the division.
template <typename T>
std::vector<T> ReferenceSoftmax(const std::vector<T>& in, const VexaTfOp::SoftmaxParam& p,
                                std::vector<T>* exps = nullptr) {
    const int g = p.shape[static_cast<size_t>(p.axis)];
    const size_t groups = in.size() / static_cast<size_t>(g);
    std::vector<T> maxima(groups, static_cast<T>(-3.4028234663852886e38));
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] > maxima[i / g])
            maxima[i / g] = in[i];
    }
    std::vector<T> out(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        const T d = in[i] - maxima[i / g];
        out[i] = d <= static_cast<T>(p.threshold) ? T(0) : ReferencePolynomial(d, p.quadraticCoef, p.cubicCoef);
    }
    if (exps != nullptr)
        *exps = out;
    std::vector<T> sums(groups, T(0));
    for (size_t i = 0; i < in.size(); ++i)
        sums[i / g] += out[i];
    for (size_t i = 0; i < in.size(); ++i)
        out[i] = out[i] / sums[i / g];
    return out;
}

}  // namespace oracle

#endif
