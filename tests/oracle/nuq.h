/*
 * Reduces weights to at most K distinct whole-number codes shared by the channels, and fits a
 * scale and offset per channel to them. Nuq drives it: the library calibration gives starting
 * scales and offsets, MapToCodes moves the data into code range, and Kmeans replaces the mapped
 * values with weighted cluster centres. Its loop alternates a refit against the original data with
 * a new mapping and clustering, and data is overwritten only at the end. Casts and summation order
 * affect the last bits of the results.
 */
#ifndef KALIBRO_TESTS_ORACLE_NUQ_H
#define KALIBRO_TESTS_ORACLE_NUQ_H

// The plain sequential definition of NUQ, written out step by step as the
// oracle for the library's kernels (and the baseline of the benchmark): full
// sort for the median, linear threshold search, the O(N * K) nearest-centre
// scan. Offsets follow the ARQ convention, code = x / s + o, x ~ s * (w - o).

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

#include "kalibro/quant/arq.h"

namespace nuq_oracle {

// Sorts its own copy, so the caller's order survives. v must not be empty; {1, 2, 3, 10} gives
// 2.5.
template <typename T>
T Median(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    if (n % 2 == 1) {
        return v[(n - 1) / 2];
    }
    return (v[n / 2 - 1] + v[n / 2]) * static_cast<T>(0.5);
}

// Cost of one value once candidate joins the centres. The comparison happens in double, before the
// square is narrowed to T.
template <typename T>
T MinWithSquare(T dist, T value, T candidate) {
    const T d = value - candidate;
    const double dd = static_cast<double>(d) * static_cast<double>(d);
    return static_cast<double>(dist) < dd ? dist : static_cast<T>(dd);
}

template <typename T>
void KmeansInit(const std::vector<T>& values, std::vector<T>& centers) {
    const size_t K = centers.size();
    const size_t N = values.size();
    // For K = 16, log gives 2.77, so L is 4 and the thresholds below sit at 1/5 to 4/5 of the
    // total cost.
    const int L = static_cast<int>(std::log(static_cast<double>(K))) + 2;
    centers[0] = Median(values);
    std::vector<T> D(N);
    for (size_t i = 0; i < N; ++i) {
        const T d = values[i] - centers[0];
        D[i] = static_cast<T>(static_cast<double>(d) * static_cast<double>(d));
    }
    // Outlives the rounds over k: if no prefix sum exceeds a threshold, as when the costs are all
    // zero, the slot keeps its earlier value.
    std::vector<T> slot(L + 1, static_cast<T>(0));
    std::vector<T> P(N);
    for (size_t k = 1; k < K; ++k) {
        T run = 0;
        for (size_t i = 0; i < N; ++i) {
            run = run + D[i];
            P[i] = run;
        }
        const T step = static_cast<T>(static_cast<double>(P[N - 1]) / (static_cast<double>(L) + 1.0));
        T bestPot = 0;
        T best = 0;
        for (int t = 1; t <= L; ++t) {
            const T threshold = static_cast<T>(t) * step;
            if (threshold < P[0]) {
                slot[t] = values[0];
            } else {
                for (size_t i = 0; i < N; ++i) {
                    if (P[i] > threshold) {
                        slot[t] = values[i];
                        break;
                    }
                }
            }
            // Total cost if this candidate became centre k; the lowest wins, and a tie keeps the
            // earlier threshold's candidate.
            T pot = 0;
            for (size_t i = 0; i < N; ++i) {
                pot = pot + MinWithSquare(D[i], values[i], slot[t]);
            }
            if (t == 1 || pot < bestPot) {
                bestPot = pot;
                best = slot[t];
            }
        }
        centers[k] = best;
        if (k < K - 1) {
            for (size_t i = 0; i < N; ++i) {
                D[i] = MinWithSquare(D[i], values[i], best);
            }
        }
    }
}

// The strict comparison gives ties to the lower index, so of two equal centres the later one gets
// no values.
template <typename T>
void Assign(const std::vector<T>& values, const std::vector<T>& centers, std::vector<unsigned>& assign) {
    for (size_t i = 0; i < values.size(); ++i) {
        T best = static_cast<T>(FLT_MAX);
        for (size_t k = 0; k < centers.size(); ++k) {
            const T d = std::fabs(values[i] - centers[k]);
            if (d < best) {
                best = d;
                assign[i] = static_cast<unsigned>(k);
            }
        }
    }
}

template <typename T>
void Kmeans(std::vector<T>& values, unsigned K, const std::vector<double>& weights, std::vector<T>& out) {
    const size_t N = values.size();
    std::vector<T> centers(K, static_cast<T>(0));
    KmeansInit(values, centers);
    std::vector<unsigned> assign(N, 0);
    // The first shift is measured against zeros, so starting centres that are practically all zero
    // end the loop without an update.
    std::vector<T> previous(K, static_cast<T>(0));
    for (int updates = 0;;) {
        Assign(values, centers, assign);
        T shift = 0;
        for (unsigned k = 0; k < K; ++k) {
            shift = shift + std::fabs(centers[k] - previous[k]);
        }
        if (static_cast<double>(shift) < 1e-6) {
            break;
        }
        previous = centers;
        std::vector<T> W(K, static_cast<T>(0));
        std::vector<T> X(K, static_cast<T>(0));
        for (size_t i = 0; i < N; ++i) {
            const unsigned k = assign[i];
            W[k] = static_cast<T>(static_cast<double>(W[k]) + weights[i]);
            X[k] = X[k] + static_cast<T>(static_cast<double>(values[i]) * weights[i]);
        }
        for (unsigned k = 0; k < K; ++k) {
            // An empty cluster has zero weight and zero sum; dividing by 1 puts its centre at 0
            // instead of NaN.
            centers[k] = X[k] / (W[k] < static_cast<T>(FLT_EPSILON) ? static_cast<T>(1) : W[k]);
        }
        if (++updates == 200) {
            break;
        }
    }
    // Rounding can move the nearest-centre borders or make centres equal, so the values are
    // assigned again before being replaced.
    for (T& c : centers) {
        c = std::round(c);
    }
    Assign(values, centers, assign);
    for (size_t i = 0; i < N; ++i) {
        values[i] = centers[assign[i]];
    }
    out = centers;
}

// An error in code units grows by the scale when mapped back, hence squared scale ratios. Scales
// {1, 2} give squares 1 and 4, so weights 0.2 and 0.8 for the elements of each channel.
inline std::vector<double> Weight(unsigned count, const std::vector<float>& scale, unsigned group) {
    std::vector<double> t(scale.size());
    double m = scale[0];
    for (float s : scale) {
        m = std::min(m, static_cast<double>(s));
    }
    double S = 0;
    for (size_t c = 0; c < scale.size(); ++c) {
        const double q = scale[c] / m;
        t[c] = q * q;
        S += t[c];
    }
    std::vector<double> r(count);
    for (unsigned i = 0; i < count; ++i) {
        r[i] = t[i / group] / S;
    }
    return r;
}

// Clamps but does not round, so the clustering sees fractional positions. The data size must be a
// multiple of the channel count.
template <typename T>
void MapToCodes(const std::vector<T>& data, std::vector<T>& work, const std::vector<float>& scale,
                const std::vector<int>& offset) {
    const size_t n = data.size() / scale.size();
    work = data;
    for (size_t i = 0; i < data.size(); ++i) {
        const size_t c = i / n;
        T v = work[i] / static_cast<T>(scale[c]) + static_cast<T>(offset[c]);
        work[i] = v < -128 ? static_cast<T>(-128) : (v > 127 ? static_cast<T>(127) : v);
    }
}

// Defined for float and double only. A float product is exact in double, so just the final cast
// rounds.
template <typename T>
T Square(T u);
template <>
inline float Square(float u) {
    return static_cast<float>(static_cast<double>(u) * static_cast<double>(u));
}
template <>
inline double Square(double u) {
    return u * u;
}
// Float fuses product and sum with a single rounding, while the double overload writes them as
// separate operations.
inline float Mac(float acc, float x, float u) {
    return std::fma(x, u, acc);
}
inline double Mac(double acc, double x, double u) {
    return acc + x * u;
}

struct Result {
    std::vector<float> scale;
    std::vector<int> offset;
};

// The whole calibration and the rewritten weights; inputs assumed valid.
template <typename T>
void Nuq(std::vector<T>& data, unsigned channels, unsigned K, bool withOffset, unsigned steps,
         std::vector<float>& scale, std::vector<int>& offset, std::vector<T>& centers) {
    const unsigned length = static_cast<unsigned>(data.size());
    const unsigned n = length / channels;
    scale.assign(channels, 0.0f);
    offset.assign(channels, 0);
    VexaCommon::WtsArqCalibrationCpuKernel<T>(data.data(), length, {8, true, withOffset}, {channels, scale.data()},
                                              {channels, offset.data()}, util::CO_CI_KH_KW);
    std::vector<T> work;
    MapToCodes(data, work, scale, offset);
    Kmeans(work, K, Weight(length, scale, n), centers);
    for (unsigned j = 0; j < steps; ++j) {
        for (unsigned c = 0; c < channels; ++c) {
            T num = 0;
            T den = 0;
            for (unsigned i = c * n; i < (c + 1) * n; ++i) {
                // Widening to 64 bits before negating keeps the smallest int from overflowing.
                const T u = static_cast<T>(-static_cast<int64_t>(offset[c])) + work[i];
                num = Mac(num, data[i], u);
                den = den + Square(u);
            }
            // Least-squares scale for x ~ s * u: data {2, 4} with u {1, 2} gives 10 / 5 = 2.
            float s = static_cast<float>(num / den);
            // 0 / 0 arises when the channel's codes all equal its offset.
            if (std::isnan(s)) {
                s = 1.0f;
            } else if (!(s > 0) || std::isinf(s)) {
                // A zero, negative or infinite fit falls back to the channel's previous scale.
                s = scale[c];
            }
            scale[c] = s;
            // Uses the scale just fitted: the offset is the rounded mean of code minus x / s.
            if (withOffset) {
                T acc = 0;
                for (unsigned i = c * n; i < (c + 1) * n; ++i) {
                    acc = static_cast<T>(static_cast<double>(acc) +
                                         (static_cast<double>(work[i]) -
                                          static_cast<double>(data[i]) / (static_cast<double>(s) + 1e-6)));
                }
                offset[c] = static_cast<int>(std::round(acc / static_cast<T>(n)));
            }
        }
        // Stopping here keeps work matched to the scales and offsets just fitted to it; remapping
        // would change the codes.
        if (j + 1 == steps) {
            break;
        }
        MapToCodes(data, work, scale, offset);
        Kmeans(work, K, Weight(length, scale, n), centers);
    }
    // Must precede the rewrite, so that data is rebuilt with the same scales the caller receives.
    for (float& s : scale) {
        if (s < FLT_EPSILON) {
            s = 1.0f;
        }
    }
    for (unsigned i = 0; i < length; ++i) {
        const unsigned c = i / n;
        data[i] = (static_cast<T>(-static_cast<int64_t>(offset[c])) + work[i]) * static_cast<T>(scale[c]);
    }
}

}  // namespace nuq_oracle

#endif
