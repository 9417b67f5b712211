/*
 * Keeps an equal-width histogram up to date with new values and measures the squared error of
 * representing part of it with fewer levels. OracleMerge rebuilds the bins over the combined range
 * and redistributes old counts; OracleLoss then integrates the distance to the nearest level
 * centre across those bins. Both rely on bins that are contiguous, ordered and evenly wide, and
 * neither accepts an empty input where it reads the first element.
 */
#ifndef KALIBRO_TESTS_ORACLE_HFMG_H
#define KALIBRO_TESTS_ORACLE_HFMG_H

// HFMG written out plainly: the histogram merge and the loss of one range.

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "kalibro/quant/hfmg.h"

namespace oracle {

using VexaCommon::DataBin;

// The merge as written down: strict-improvement scans, one division and floor
// per value, old bins split at most once.
template <typename T>
inline void OracleMerge(int numBins, std::vector<DataBin<T>>& bins, const std::vector<T>& x) {
    // Needs at least one value in x.
    T mn = x[0];
    T mx = x[0];
    for (T v : x) {
        if (v < mn)
            mn = v;
        if (v > mx)
            mx = v;
    }
    auto index = [](T v, T lo, T w, uint32_t last) {
        const T f = std::floor((v - lo) / w);
        // NaN and non-positive positions go to bin 0, and huge ones are capped before the cast,
        // which would be undefined out of range. The maximum lands exactly on numBins and is
        // pulled back into the last bin.
        const uint32_t i = (f != f || f <= 0) ? 0u : (f >= T(4294967295.0) ? 4294967295u : static_cast<uint32_t>(f));
        return i < last ? i : last;
    };
    auto fill = [&](T lo, T w, std::vector<DataBin<T>>& out) {
        for (int i = 0; i < numBins; ++i) {
            // Each edge is computed from lo rather than by adding widths, so neighbouring bins
            // share bit-identical boundaries and no error accumulates.
            out.push_back({0u, std::fma(T(i), w, lo), std::fma(T(i + 1), w, lo)});
        }
        // With almost no spread, dividing by w would be meaningless, so every value goes to the
        // middle bin.
        if (w < T(FLT_EPSILON)) {
            out[numBins / 2].count += static_cast<uint32_t>(x.size());
            return;
        }
        for (T v : x) {
            ++out[index(v, lo, w, numBins - 1)].count;
        }
    };
    if (bins.empty()) {
        fill(mn, (mx - mn) / T(numBins), bins);
        return;
    }
    const T oldMin = bins.front().lowerBound;
    const T oldMax = bins.back().upperBound;
    const T newMin = oldMin < mn ? oldMin : mn;
    const T newMax = oldMax > mx ? oldMax : mx;
    const T w = (newMax - newMin) / T(numBins);
    std::vector<DataBin<T>> out;
    fill(newMin, w, out);
    // If neither end moved noticeably, counts carry over by index, which avoids splitting bins
    // through rounding alone. This needs numBins to be at least the old bin count.
    const bool same = std::fabs(newMax - oldMax) < T(FLT_EPSILON) && std::fabs(newMin - oldMin) < T(FLT_EPSILON);
    for (size_t i = 0; i < bins.size(); ++i) {
        if (same) {
            out[i].count += bins[i].count;
            continue;
        }
        const uint32_t hi = index(bins[i].upperBound, newMin, w, numBins - 1);
        const uint32_t lo = index(bins[i].lowerBound, newMin, w, numBins - 1);
        if (hi == lo) {
            out[hi].count += bins[i].count;
            continue;
        }
        // Splits a straddling bin in proportion to its overlap with the lower new bin. A bin 2..6
        // with count 5 and a boundary at 4 gives floor(2.5) = 2 below and 3 above, so the total is
        // preserved.
        const float frac =
            static_cast<float>((out[lo].upperBound - bins[i].lowerBound) / (bins[i].upperBound - bins[i].lowerBound));
        const uint32_t part = static_cast<uint32_t>(std::floor(frac * static_cast<float>(bins[i].count)));
        out[lo].count += part;
        out[hi].count += bins[i].count - part;
    }
    bins = out;
}

// The loss of range [start, end] on dst levels, added to loss.
template <typename T>
inline float OracleLoss(const std::vector<DataBin<T>>& bins, unsigned int dst, unsigned int start, unsigned int end,
                        float loss) {
    const unsigned int n = static_cast<unsigned int>(bins.size());
    const T srcWidth = (bins.back().upperBound - bins.front().lowerBound) / static_cast<T>(n);
    // Eight bins of width 0.5 spread over four levels give a level width of 1.
    const T dstWidth = static_cast<T>(end - start + 1) * srcWidth / static_cast<T>(dst);
    if (dstWidth < static_cast<T>(FLT_EPSILON)) {
        // A degenerate level width yields 0, not the loss passed in.
        return 0.0f;
    }
    const T half = dstWidth * static_cast<T>(0.5);
    auto index = [&](T pos) {
        long long i = static_cast<long long>(std::floor(pos / dstWidth));
        // Positions outside the range clamp to the first or last level, so bins beyond start or
        // end are charged their distance to that level.
        return i < 0 ? 0LL : (i > dst - 1 ? static_cast<long long>(dst - 1) : i);
    };
    auto add = [&](T density, double a, double b, float times) {
        // Integral of the squared distance from b to a, both measured from a level centre. A
        // negative times marks a single piece; otherwise the piece is repeated times times.
        const double part = (std::pow(a, 3.0) - std::pow(b, 3.0)) / 3.0;
        if constexpr (std::is_same<T, float>::value) {
            if (times < 0) {
                loss = std::fma(density, static_cast<float>(part), loss);
            } else {
                loss = std::fma(times, density * static_cast<float>(part), loss);
            }
        } else {
            if (times < 0) {
                loss = loss + static_cast<float>(density * part);
            } else {
                loss = std::fma(times, static_cast<float>(density * part), loss);
            }
        }
    };
    for (unsigned int i = 0; i < n; ++i) {
        const T density = static_cast<T>(bins[i].count) / srcWidth;
        // The signed casts let bins before start have negative positions; unsigned subtraction
        // would wrap.
        const T srcBegin = static_cast<T>(static_cast<int>(i) - static_cast<int>(start)) * srcWidth;
        const T srcEnd = srcBegin + srcWidth;
        const long long b = index(srcBegin);
        const long long e = index(srcEnd);
        const T centerB = static_cast<T>(b) * dstWidth + half;
        if (b == e) {
            add(density, srcEnd - centerB, srcBegin - centerB, -1.0f);
        } else {
            // A bin crossing levels is split three ways: the rest of level b, the e - b - 1 whole
            // levels between, and the beginning of level e.
            add(density, half, srcBegin - centerB, -1.0f);
            add(density, half, -half, static_cast<float>(e - b - 1));
            const T centerE = static_cast<T>(e) * dstWidth + half;
            add(density, srcEnd - centerE, -half, -1.0f);
        }
    }
    return loss;
}

}  // namespace oracle

#endif
