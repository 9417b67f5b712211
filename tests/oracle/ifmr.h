/*
 * Picks the clipping ratio that minimises the mean squared rounding error and turns it into a
 * scale and offset. OraclePercentile first trims the extremes, OracleIfmr then tries each ratio on
 * the trimmed range, and OracleError scores every element against it. The final factors are
 * recomputed from the winning ratio with slightly different arithmetic from the search, so the two
 * formulas must not be merged. The input must hold at least one element.
 */
#ifndef KALIBRO_TESTS_ORACLE_IFMR_H
#define KALIBRO_TESTS_ORACLE_IFMR_H

// IFMR written out plainly: percentile cut, one error buffer per candidate
// summed in element order, then the factors of the best candidate.

#include <algorithm>
#include <cmath>
#include <functional>
#include <type_traits>
#include <vector>

#include "kalibro/common/helpers.h"
#include "kalibro/common/status.h"
#include "kalibro/quant/ifmr.h"

namespace oracle {

using VexaCommon::IfmrParam;
using VexaCommon::MaxMinValue;

template <typename T>
inline MaxMinValue<T> OraclePercentile(const std::vector<T>& x, float maxP, float minP) {
    const unsigned int n = static_cast<unsigned int>(x.size());
    auto size = [n](float p) -> unsigned int {
        // Without this case p = 1 would give size 0, and the index size - 1 would wrap. Otherwise
        // n = 8 and p = 0.75 give 8 - 6 = 2, the second most extreme value.
        if (std::fabs(p - 1.0f) < 2.220446049250313e-16f) {
            return 1;
        }
        const float f = std::floor(static_cast<float>(n) * p);
        return n - static_cast<unsigned int>(f < 0 ? 0 : f);
    };
    std::vector<T> down(x);
    std::vector<T> up(x);
    std::sort(down.begin(), down.end(), std::greater<T>());
    std::sort(up.begin(), up.end());
    const T hi = down[size(maxP) - 1];
    const T lo = up[size(minP) - 1];
    // Extends the range to zero: purely positive data gets a minimum of 0, purely negative data a
    // maximum of 0.
    return {hi > 0 ? hi : T(0), lo < 0 ? lo : T(0)};
}

struct OracleResult {
    float scale;
    int offset;
};

inline float OracleError(float x, float lo, float hi, float s, unsigned int n) {
    // Clamps before rounding but compares with the original x below, so the cost of clipping is
    // part of the error.
    const float c = x < lo ? lo : (x > hi ? hi : x);
    const float q = std::round(c / s);
    // The product is formed in double and rounded once to float; the rest stays in float.
    const float d = static_cast<float>(static_cast<double>(q) * static_cast<double>(s));
    return (d - x) * (d - x) / static_cast<float>(n);
}

inline float OracleError(double x, double lo, double hi, double s, unsigned int n) {
    const double c = x < lo ? lo : (x > hi ? hi : x);
    const double q = std::round(c / s);
    // Computes everything in double and narrows only the finished term, so both overloads feed a
    // float sum.
    return static_cast<float>((x - s * q) * (x - s * q) / static_cast<double>(n));
}

// Calibration as written down: an error buffer per candidate, summed in element
// order; rejected or negative candidates take no part in the choice.
template <typename T>
inline OracleResult OracleIfmr(const std::vector<T>& x, const IfmrParam& p) {
    const MaxMinValue<T> mm = OraclePercentile(x, p.maxPercentile, p.minPercentile);
    const float quotient = (p.endRatio - p.startRatio) / p.step + 1.0f;
    // A start of 0.5, end of 1.5 and step of 0.25 give 5 candidates, both ends included. A
    // quotient below 1 or NaN gives none.
    const unsigned int count = quotient >= 1.0f ? static_cast<unsigned int>(quotient) : 0u;
    const unsigned int n = static_cast<unsigned int>(x.size());
    const double half = std::pow(2.0, static_cast<double>(p.numBits) - 1.0);
    // The end with the larger magnitude, the minimum on a tie; its sign later selects the number
    // of steps.
    const T dominant = std::fabs(mm.maxValue) > std::fabs(mm.minValue) ? mm.maxValue : mm.minValue;
    const float maxAbs = std::fabs(static_cast<float>(dominant));
    std::vector<float> errors(n);
    bool found = false;
    float bestLoss = 0.0f;
    unsigned int best = 0;
    for (unsigned int i = 0; i < count; ++i) {
        const float r = std::fma(p.step, static_cast<float>(i), p.startRatio);
        T lo;
        T hi;
        T s;
        if (p.withOffset) {
            const unsigned int limit = static_cast<unsigned int>(std::pow(2.0, p.numBits) - 1.0);
            if constexpr (std::is_same<T, float>::value) {
                // Only the maximum is scaled by the ratio; the minimum stays at its percentile
                // value.
                hi = r * mm.maxValue;
                s = (hi - mm.minValue) / static_cast<float>(limit);
            } else {
                hi = static_cast<double>(r) * mm.maxValue;
                s = (hi - mm.minValue) / static_cast<double>(limit);
            }
            lo = mm.minValue;
            // A negative scale is dropped before ProcessScale is called.
            if (s < 0 || util::ProcessScale(s) != SUCCESS) {
                continue;
            }
        } else {
            // For 8 bits, a positive dominant end is divided by 127 and a negative one by 128.
            const unsigned int limit = static_cast<unsigned int>(dominant > 0 ? half - 1.0 : half);
            const float clip = r * maxAbs;
            if constexpr (std::is_same<T, float>::value) {
                s = clip / static_cast<float>(limit);
            } else {
                s = static_cast<double>(clip) / static_cast<double>(limit);
            }
            lo = -static_cast<T>(clip);
            hi = static_cast<T>(clip);
            if (util::ProcessScale(s) != SUCCESS) {
                continue;
            }
        }
        for (unsigned int j = 0; j < n; ++j) {
            errors[j] = OracleError(x[j], lo, hi, s, n);
        }
        // Accumulated in float in element order, because both affect rounding and could change
        // which candidate wins.
        float loss = 0.0f;
        for (unsigned int j = 0; j < n; ++j) {
            loss += errors[j];
        }
        // The strict comparison keeps the earliest of equal candidates.
        if (!found || loss < bestLoss) {
            found = true;
            bestLoss = loss;
            best = i;
        }
    }
    // If no candidate was accepted, best is still 0 and startRatio is used.
    const float r = std::fma(p.step, static_cast<float>(best), p.startRatio);
    OracleResult out{};
    if (p.withOffset) {
        const unsigned int limit = static_cast<unsigned int>(std::pow(2.0, p.numBits) - 1.0);
        if constexpr (std::is_same<T, float>::value) {
            // Fuses the ratio product with the subtraction, unlike the search, which rounds the
            // product first.
            out.scale = std::fma(mm.maxValue, r, -mm.minValue) / static_cast<float>(limit);
        } else {
            // For double data the clipped maximum is narrowed to float before the scale is formed.
            const float clipMax = static_cast<float>(static_cast<double>(r) * mm.maxValue);
            out.scale = static_cast<float>((static_cast<double>(clipMax) - mm.minValue) / limit);
        }
        util::ProcessScale(out.scale);
        // With a minimum of -1, a scale of 0.01 and 8 bits, the offset is 100 - 128 = -28. It uses
        // the scale as ProcessScale leaves it, so that call must come first.
        out.offset = -static_cast<int>(std::round(mm.minValue / static_cast<T>(out.scale))) - static_cast<int>(half);
    } else {
        const float dom = static_cast<float>(dominant);
        // Multiplies in double and then narrows, while the search multiplied in float.
        const float clip = static_cast<float>(static_cast<double>(r) * static_cast<double>(std::fabs(dom)));
        out.scale = clip / static_cast<float>(static_cast<unsigned int>(dom > 0 ? half - 1.0 : half));
        util::ProcessScale(out.scale);
        out.offset = 0;
    }
    return out;
}

}  // namespace oracle

#endif
