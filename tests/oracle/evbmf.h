/*
 * Estimates how many leading values of a spectrum stand above the noise. Evbmf derives bounds for
 * the noise variance, rescales the problem, lets ArgMin minimise Sigma2 between them, and counts
 * the values above the resulting threshold. Sigma2 is built from the small array helpers, whose
 * order of operations fixes the exact bits of the result. Optional pointers expose the search
 * inputs and the evaluated points.
 */
#ifndef TESTS_RANKFIT_EVBMF_REFERENCE_H
#define TESTS_RANKFIT_EVBMF_REFERENCE_H

// The rank estimator as it was first written: every step of the objective
// materialises its own fresh array and sums it in index order. Kept as the
// oracle of the fused objective (bit-identical values, identical ranks) and as
// the baseline of bench_rankfit.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace evbmf_reference {

using Array = std::vector<double>;

inline Array Map(const Array& a, double (*op)(double)) {
    Array out(a.size());
    for (size_t i = 0; i < a.size(); ++i) {
        out[i] = op(a[i]);
    }
    return out;
}

// The length comes from a, so b must hold at least as many elements.
template <typename Op>
Array Zip(const Array& a, const Array& b, Op op) {
    Array out(a.size());
    for (size_t i = 0; i < a.size(); ++i) {
        out[i] = op(a[i], b[i]);
    }
    return out;
}

// The array element is the left operand: Scalar(z, x, Sub) yields z - x.
template <typename Op>
Array Scalar(const Array& a, double x, Op op) {
    Array out(a.size());
    for (size_t i = 0; i < a.size(); ++i) {
        out[i] = op(a[i], x);
    }
    return out;
}

template <typename Keep>
Array Select(const Array& a, Keep keep) {
    Array out;
    for (double v : a) {
        if (keep(v)) {
            out.push_back(v);
        }
    }
    return out;
}

// Adds strictly from left to right; another order could round differently and break bit equality.
inline double Sum(const Array& a) {
    double acc = 0.0;
    for (double v : a) {
        acc += v;
    }
    return acc;
}

inline double Log(double x) {
    return std::log(x);
}
inline double Sqrt(double x) {
    return std::sqrt(x);
}
inline double Add(double a, double b) {
    return a + b;
}
inline double Sub(double a, double b) {
    return a - b;
}
inline double Mul(double a, double b) {
    return a * b;
}
inline double Div(double a, double b) {
    return a / b;
}

// Needs alpha > 0, as zero would divide zero by zero. For alpha = 1, tauBar is 2.5129 and the
// result is about 4.911.
inline double ThresholdFactor(double alpha) {
    const double tauBar = 2.5129 * std::sqrt(alpha);
    return (tauBar + 1.0) * (alpha / tauBar + 1.0);
}

// Larger root of a quadratic: half of d + sqrt(d*d - 4*alpha), with d = z - (alpha + 1). Callers
// pass only z above ThresholdFactor(alpha), which exceeds (1 + sqrt(alpha))^2 and so keeps the
// radicand positive. For alpha = 1 and z = 6, d = 4 and the result is about 3.732.
inline Array Tau(const Array& z, double alpha) {
    const Array d = Scalar(z, alpha + 1.0, Sub);
    Array root = Zip(d, d, Mul);
    root = Scalar(root, 4.0 * alpha, Sub);
    root = Map(root, Sqrt);
    return Scalar(Zip(d, root, Add), 0.5, Mul);
}

// Callers guarantee L, M > 0 and a non-empty s.
inline double Sigma2(double sigma2, unsigned int L, unsigned int M, const Array& s) {
    const double alpha = static_cast<double>(L) / static_cast<double>(M);
    const double xBar = ThresholdFactor(alpha);
    Array z = Zip(s, s, Mul);
    z = Scalar(z, 1.0 / (static_cast<double>(M) * sigma2), Mul);
    // Values above the threshold count as signal and go through Tau; the rest contribute only z -
    // log(z). A value equal to xBar belongs to the second group.
    const Array z1 = Select(z, [xBar](double v) { return v > xBar; });
    const Array z2 = Select(z, [xBar](double v) { return v <= xBar; });
    const Array t = Tau(z1, alpha);
    const double term1 = Sum(Zip(z2, Map(z2, Log), Sub));
    const double term2 = Sum(Zip(z1, t, Sub));
    const double term3 = Sum(Map(Zip(Scalar(t, 1.0, Add), z1, Div), Log));
    const double term4 = Sum(Map(Scalar(Scalar(t, 1.0 / alpha, Mul), 1.0, Add), Log));
    // The fused step rounds once, after adding the other terms in this order; a separate product
    // and sum could differ in the last bit.
    return std::fma(alpha, term4, term1 + term2 + term3);
}

// Every point the search evaluated, in order, with its objective.
struct Evaluation {
    // Candidate variance in the scaled units of the search, not yet multiplied back by
    // Search::scale.
    double x;
    double f;
};

// Bounded Brent search; bounds are valid (finite, 0 <= lower <= upper).
inline double ArgMin(double lower, double upper, unsigned int L, unsigned int M, const Array& s, double xatol,
                     unsigned int maxfun, std::vector<Evaluation>* trace = nullptr) {
    constexpr double kGolden = 0.3819660112501051;
    constexpr double kSqrtEps = 1.4832396974191326e-08;
    auto eval = [&](double x) {
        const double f = Sigma2(x, L, M, s);
        if (trace != nullptr) {
            trace->push_back({x, f});
        }
        return f;
    };
    double a = lower;
    double b = upper;
    // Starts at the golden-section point, about 0.382 of the way from a to b.
    double xf = a + kGolden * (b - a);
    // nfc and fulc hold the second and third best points, with fnfc and ffulc as their objectives.
    // All begin at xf, and e = 0 forces the first step to be a golden-section one.
    double nfc = xf;
    double fulc = xf;
    double rat = 0.0;
    double e = 0.0;
    double fx = eval(xf);
    double ffulc = fx;
    double fnfc = fx;
    unsigned int num = 1;
    double xm = 0.5 * (a + b);
    double tol1 = kSqrtEps * std::fabs(xf) + xatol / 3.0;
    double tol2 = 2.0 * tol1;
    // Stops once the farther end of the bracket lies within tol2 of xf.
    while (std::fabs(xf - xm) > (tol2 - 0.5 * (b - a))) {
        bool golden = true;
        if (std::fabs(e) > tol1) {
            golden = false;
            // Fits a parabola through the three remembered points; its minimum lies at xf + p / q.
            // The sign is moved into p so that q is not negative and the checks below can multiply
            // by it.
            double r = (xf - nfc) * (fx - ffulc);
            double q = (xf - fulc) * (fx - fnfc);
            double p = (xf - fulc) * q - (xf - nfc) * r;
            q = 2.0 * (q - r);
            if (q > 0.0) {
                p = -p;
            }
            q = std::fabs(q);
            r = e;
            e = rat;
            // The parabolic step counts only if it is shorter than half the step before last and
            // lands strictly inside (a, b). Otherwise the golden step takes over, which also
            // covers q = 0.
            if (std::fabs(p) < std::fabs(0.5 * q * r) && p > q * (a - xf) && p < q * (b - xf)) {
                rat = p / q;
                const double x = xf + rat;
                if ((x - a) < tol2 || (b - x) < tol2) {
                    // Too close to an end of the bracket, so step by tol1 towards the midpoint
                    // instead.
                    rat = tol1 * (xm < xf ? -1.0 : 1.0);
                }
            } else {
                golden = true;
            }
        }
        if (golden) {
            // Steps into the larger side of the bracket: with xf at or right of the midpoint, e is
            // negative and x moves left.
            e = (xf >= xm ? a : b) - xf;
            rat = kGolden * e;
        }
        const double si = rat < 0.0 ? -1.0 : 1.0;
        const double absRat = std::fabs(rat);
        // Moves by at least tol1, since nearer points would barely differ in objective.
        const double x = xf + si * (absRat > tol1 ? absRat : tol1);
        const double fu = eval(x);
        // An equal or better point becomes the new best, and the old best closes the bracket on
        // the side away from it. A worse point becomes a bracket end itself and may still replace
        // a remembered point.
        if (fu <= fx) {
            if (x >= xf) {
                a = xf;
            } else {
                b = xf;
            }
            fulc = nfc;
            ffulc = fnfc;
            nfc = xf;
            fnfc = fx;
            xf = x;
            fx = fu;
        } else {
            if (x < xf) {
                a = x;
            } else {
                b = x;
            }
            if (fu <= fnfc || nfc == xf) {
                fulc = nfc;
                ffulc = fnfc;
                nfc = x;
                fnfc = fu;
            } else if (fu <= ffulc || fulc == xf || fulc == nfc) {
                fulc = x;
                ffulc = fu;
            }
        }
        xm = 0.5 * (a + b);
        // Rounded once here, whereas the initial tolerance uses a plain product and sum; the two
        // forms are not interchangeable bit for bit.
        tol1 = std::fma(kSqrtEps, std::fabs(xf), xatol / 3.0);
        tol2 = 2.0 * tol1;
        num += 1;
        // num includes the initial evaluation, and the limit is checked only after a step, so even
        // maxfun = 1 can evaluate two points.
        if (num >= maxfun) {
            break;
        }
    }
    return xf;
}

// What the search needs from a spectrum: its bounds and the scaled values.
struct Search {
    double lower;
    double upper;
    // Factor that turns a searched variance back into the original units; 1 when no scaling took
    // place.
    double scale;
    Array searched;
};

// Raw EVBMF rank of the first L values (s holds at least L >= 1 values, M >= 1).
inline unsigned int Evbmf(int L, int M, const Array& s, Search* search = nullptr,
                          std::vector<Evaluation>* trace = nullptr) {
    const double dL = static_cast<double>(L);
    const double dM = static_cast<double>(M);
    const double alpha = dL / dM;
    const Array v(s.begin(), s.begin() + L);
    // The mean square over L * M is the upper bound; the product is taken in 64 bits so it cannot
    // overflow int.
    const double upper = Sum(Zip(v, v, Mul)) / static_cast<double>(static_cast<int64_t>(L) * M);
    // For L = M = 8, alpha is 1 and g = ceil(4) - 1 = 3, so the tail below averages the squares of
    // v[2] to v[7].
    const int g = std::min(static_cast<int>(std::ceil(dL / (alpha + 1.0))) - 1, L);
    const double sg = v[static_cast<size_t>(g)];
    // With g = 0 there is no tail. NaN makes the later comparison false, which leaves lower as it
    // is.
    double tail = std::numeric_limits<double>::quiet_NaN();
    if (g >= 1) {
        const Array tailValues(v.begin() + (g - 1), v.end());
        tail = Sum(Zip(tailValues, tailValues, Mul)) / static_cast<double>(tailValues.size());
    }
    const double xBar = ThresholdFactor(alpha);
    double lower = sg * sg / (xBar * dM);
    if (lower < tail / dM) {
        lower = tail / dM;
    }
    double scale = 1.0;
    Array searched = s;
    if (upper > 0.0 && upper <= std::numeric_limits<double>::max()) {
        // Dividing the variance by upper and the values by its square root leaves every z in
        // Sigma2 unchanged up to rounding, and puts the upper bound at 1. A zero, infinite or NaN
        // upper skips this.
        scale = upper;
        searched = Scalar(s, 1.0 / std::sqrt(upper), Mul);
    }
    const double lo = lower / scale;
    const double hi = upper / scale;
    const double kMax = std::numeric_limits<double>::max();
    // Bounds the search refuses leave the midpoint as the estimate.
    double sigma2 = (lo + hi) / 2.0;
    if (lo >= 0.0 && lo <= kMax && hi >= 0.0 && hi <= kMax && lo <= hi) {
        // The objective runs over all of s, while the bounds and the final count use only the
        // first L values.
        sigma2 = ArgMin(lo, hi, static_cast<unsigned int>(L), static_cast<unsigned int>(M), searched, 1e-5, 500, trace);
    }
    if (search != nullptr) {
        *search = Search{lo, hi, scale, searched};
    }
    sigma2 *= scale;
    // Same condition as z > xBar in Sigma2, solved for the unscaled value.
    const double threshold = std::sqrt(dM * sigma2 * xBar);
    return static_cast<unsigned int>(
        std::count_if(v.begin(), v.end(), [threshold](double x) { return x > threshold; }));
}

}  // namespace evbmf_reference

#endif
