#include "kalibro/quant/nuq.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "kalibro/common/cpu_internal.h"
#include "kalibro/common/helpers.h"
#include "kalibro/common/log.h"
#include "kalibro/common/quant_math.h"
#include "kalibro/common/status.h"
#include "kalibro/quant/arq.h"
#include "kalibro/quant/nuq_internal.h"

namespace VexaCommon {
namespace {

constexpr unsigned int kNuqBits = 8;
constexpr int kCodeMin = -128;
constexpr int kCodeMax = 127;
constexpr unsigned int kMaxUpdates = 200;

template <typename T>
int CheckNuqQuantParams(const T* data, unsigned int length, const util::FloatData& scale, const util::IntData& offset) {
    if (data == nullptr) {
        KALIBRO_LOG_AS(ERROR, CheckNuqQuantParams, "Empty data pointer!\n");
        return BAD_PARAMETERS_ERROR;
    }
    if (length == 0) {
        KALIBRO_LOG_AS(ERROR, CheckNuqQuantParams, "The length cannot be 0!\n");
        return BAD_PARAMETERS_ERROR;
    }
    for (unsigned int i = 0; i < length; ++i) {
        if (util::IsInvalid(data[i])) {
            KALIBRO_LOG_AS(ERROR, CheckNuqQuantParams, "The data contains invalid values!\n");
            return BAD_PARAMETERS_ERROR;
        }
    }
    if (scale.length == 0) {
        KALIBRO_LOG_AS(ERROR, CheckNuqQuantParams, "The scale.length should not be 0!\n");
        return BAD_PARAMETERS_ERROR;
    }
    if (length % scale.length != 0) {
        KALIBRO_LOG_AS(ERROR, CheckNuqQuantParams,
                       "The length of data should be an integer multiple of scale.length!\n");
        return BAD_PARAMETERS_ERROR;
    }
    if (offset.length != scale.length) {
        KALIBRO_LOG_AS(ERROR, CheckNuqQuantParams, "The offset.length should be same as scale.length!\n");
        return BAD_PARAMETERS_ERROR;
    }
    // The views come from the caller (through ctypes too): a null array with a
    // non-zero length would be written through.
    if (scale.data == nullptr || offset.data == nullptr) {
        KALIBRO_LOG_AS(ERROR, CheckNuqQuantParams, "Empty scale or offset pointer!\n");
        return BAD_PARAMETERS_ERROR;
    }
    return SUCCESS;
}

// (T)(-o) + w: the level relative to the offset, x ~ s * (w - o). Negating in
// 64 bits keeps o = 0 at +0, so the symmetric mode forms exactly 0 + w.
template <typename T>
inline T LevelMinusOffset(T w, int o) {
    return static_cast<T>(-static_cast<int64_t>(o)) + w;
}

inline float CodeOf(float x, float s, int o) {
    return x / s + static_cast<float>(o);
}
inline double CodeOf(double x, float s, int o) {
    return x / static_cast<double>(s) + static_cast<double>(o);
}

// work = the weights mapped to the code domain, code = x / s + o clamped to
// [-128, 127], without rounding.
template <typename T>
void MapToCodes(const T* data, std::vector<T>& work, size_t length, const util::FloatData& scale,
                const util::IntData& offset) {
    work.resize(length);
    const size_t channels = scale.length;
    const size_t n = length / channels;
    const T lo = static_cast<T>(kCodeMin);
    const T hi = static_cast<T>(kCodeMax);
    for (size_t c = 0; c < channels; ++c) {
        const float s = scale.data[c];
        const int o = offset.data[c];
        for (size_t i = c * n; i < (c + 1) * n; ++i) {
            work[i] = util::Clamp(CodeOf(data[i], s, o), lo, hi);
        }
    }
}

// Least-squares scale of x ~ s * u: float numerator by fused multiply-adds,
// each square formed in double and rounded to float.
inline float FitScale(const float* x, const float* w, size_t n, int o) {
    float num = 0.0f;
    float den = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        const float u = LevelMinusOffset(w[i], o);
        num = std::fma(x[i], u, num);
        den = den + static_cast<float>(static_cast<double>(u) * static_cast<double>(u));
    }
    return num / den;
}
inline float FitScale(const double* x, const double* w, size_t n, int o) {
    double num = 0.0;
    double den = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double u = LevelMinusOffset(w[i], o);
        num = num + x[i] * u;
        den = den + u * u;
    }
    return static_cast<float>(num / den);
}

// o = round(mean(w - x / s)); the running sum is rounded to T after each element.
template <typename T>
int FitOffset(const T* x, const T* w, size_t n, float s) {
    const double sd = static_cast<double>(s) + 1e-6;
    T acc = 0;
    for (size_t i = 0; i < n; ++i) {
        acc = static_cast<T>(static_cast<double>(acc) + (static_cast<double>(w[i]) - static_cast<double>(x[i]) / sd));
    }
    return util::SaturateToInt32(static_cast<double>(util::RoundHalfAway(acc / static_cast<T>(n))));
}

// One refinement step of every channel's scale (and offset).
template <typename T>
void RefitChannels(const T* data, const std::vector<T>& work, size_t length, bool withOffset,
                   const util::FloatData& scale, const util::IntData& offset) {
    const size_t channels = scale.length;
    const size_t n = length / channels;
    for (size_t c = 0; c < channels; ++c) {
        const T* x = data + c * n;
        const T* w = work.data() + c * n;
        float s = FitScale(x, w, n, offset.data[c]);
        if (util::IsNan(s)) {
            s = 1.0f;
        } else if (!(s > 0.0f) || std::isinf(s)) {
            // No usable fit: the next mapping and the k-means weights would
            // divide by it. The channel keeps its scale for this step.
            s = scale.data[c];
        }
        scale.data[c] = s;
        if (withOffset) {
            offset.data[c] = FitOffset(x, w, n, s);
        }
    }
}

// The sequential nearest-centre rule: the first k with the smallest |v - c_k|
// below FLT_MAX wins; without such a centre the assignment stays.
template <typename T>
inline void ScanNearest(T v, const std::vector<T>& centers, unsigned int& assign) {
    T best = static_cast<T>(FLT_MAX);
    for (size_t k = 0; k < centers.size(); ++k) {
        const T d = std::fabs(v - centers[k]);
        if (d < best) {
            best = d;
            assign = static_cast<unsigned int>(k);
        }
    }
}

// Nearest-centre search in O(log K) with the scan's exact result. For a fixed
// v the rounded difference v - c is monotone in c, so |v - c| falls towards v
// from below and rises away from it above: the centres at the smallest
// distance form one run on each side of v's insertion point. Equal centres
// are merged keeping their lowest index; the runs of distinct centres with
// equal rounded distance are walked, and the lowest index among the winners
// is the scan's choice.
//
// The insertion point comes from a uniform grid over the centres' span: the
// bucket of v (computed in double, off by far less than one bucket) bounds it
// between the insertion points of the neighbouring buckets' edges, and a
// branch-free binary search runs inside those bounds, which usually hold one
// or two centres.
template <typename T>
class NearestCentre {
public:
    explicit NearestCentre(const std::vector<T>& centers) : centers_(centers) {
        std::vector<std::pair<T, unsigned int>> order;
        order.reserve(centers.size());
        for (size_t k = 0; k < centers.size(); ++k) {
            const T c = centers[k];
            if (util::IsNan(c)) {
                continue;  // never nearer than anything
            }
            if (std::isinf(c)) {
                scanOnly_ = true;  // the difference to an infinite v is NaN: no monotone order
            }
            order.emplace_back(c, static_cast<unsigned int>(k));
        }
        std::sort(order.begin(), order.end(),
                  [](const std::pair<T, unsigned int>& a, const std::pair<T, unsigned int>& b) {
                      return a.first < b.first || (a.first == b.first && a.second < b.second);
                  });
        for (const auto& e : order) {
            if (values_.empty() || !(values_.back() == e.first)) {
                values_.push_back(e.first);
                index_.push_back(e.second);
            }
        }
        if (!scanOnly_) {
            BuildGrid();
        }
    }

    void Assign(T v, unsigned int& assign) const {
        if (scanOnly_ || !std::isfinite(v)) {
            ScanNearest(v, centers_, assign);
            return;
        }
        const size_t p = InsertionPoint(v);
        const T inf = std::numeric_limits<T>::infinity();
        T dLeft = inf;
        unsigned int kLeft = UINT32_MAX;
        if (p > 0) {
            dLeft = std::fabs(v - values_[p - 1]);
            kLeft = index_[p - 1];
            for (size_t j = p - 1; j > 0 && std::fabs(v - values_[j - 1]) == dLeft; --j) {
                kLeft = std::min(kLeft, index_[j - 1]);
            }
        }
        T dRight = inf;
        unsigned int kRight = UINT32_MAX;
        if (p < values_.size()) {
            dRight = std::fabs(v - values_[p]);
            kRight = index_[p];
            for (size_t j = p + 1; j < values_.size() && std::fabs(v - values_[j]) == dRight; ++j) {
                kRight = std::min(kRight, index_[j]);
            }
        }
        // Which side is nearer is a coin toss for a branch: select with masks.
        const unsigned int leftMask = 0u - static_cast<unsigned int>(dLeft <= dRight);
        const unsigned int rightMask = 0u - static_cast<unsigned int>(dRight <= dLeft);
        const unsigned int k = std::min(kLeft | ~leftMask, kRight | ~rightMask);
        const T limit = static_cast<T>(FLT_MAX);
        if (static_cast<int>(dLeft < limit) | static_cast<int>(dRight < limit)) {
            assign = k;
        }
    }

private:
    void BuildGrid() {
        const size_t m = values_.size();
        if (m < 2) {
            return;
        }
        const double first = static_cast<double>(values_.front());
        const double span = static_cast<double>(values_.back()) - first;
        const size_t buckets = std::min<size_t>(std::max<size_t>(4 * m, 16), 4096);
        const double perUnit = static_cast<double>(buckets) / span;
        if (!std::isfinite(perUnit) || !(perUnit > 0.0)) {
            return;  // a span too small or too large for a grid: plain binary search
        }
        // edge[j] = insertion point of first + j / perUnit, j = 0 .. buckets.
        std::vector<uint32_t> edge(buckets + 1);
        size_t p = 0;
        for (size_t j = 0; j <= buckets; ++j) {
            const double e = first + static_cast<double>(j) / perUnit;
            while (p < m && static_cast<double>(values_[p]) < e) {
                ++p;
            }
            edge[j] = static_cast<uint32_t>(p);
        }
        lower_.resize(buckets);
        upper_.resize(buckets);
        size_t window = 0;
        for (size_t b = 0; b < buckets; ++b) {
            lower_[b] = b < 2 ? 0u : edge[b - 1];
            upper_[b] = b + 2 >= buckets ? static_cast<uint32_t>(m) : edge[b + 2];
            window = std::max<size_t>(window, upper_[b] - lower_[b]);
        }
        first_ = first;
        perUnit_ = perUnit;
        if (window <= kMaxWindow) {
            // Centres from upper_[b] on are not below any v of bucket b, and
            // the padding is +inf: counting over a fixed window past the
            // bound adds nothing, and the fixed trip count never mispredicts.
            window_ = window;
            padded_ = values_;
            padded_.resize(m + window, std::numeric_limits<T>::infinity());
        }
    }

    size_t InsertionPoint(T v) const {
        size_t lo = 0;
        size_t hi = values_.size();
        if (!lower_.empty()) {
            const double q = (static_cast<double>(v) - first_) * perUnit_;
            const size_t last = lower_.size() - 1;
            const size_t b = q < 1.0 ? 0 : (q >= static_cast<double>(last) ? last : static_cast<size_t>(q));
            lo = lower_[b];
            hi = upper_[b];
            if (!padded_.empty()) {
                const T* w = padded_.data() + lo;
                size_t below = 0;
                for (size_t j = 0; j < window_; ++j) {
                    below += static_cast<size_t>(w[j] < v);
                }
                return lo + below;
            }
        }
        return LowerBound(v, lo, hi);
    }

    // First position in [lo, hi) whose centre is not below v, or hi. Branch
    // free: the values searched come in no useful order, so a branch per step
    // would be mispredicted half the time.
    size_t LowerBound(T v, size_t lo, size_t hi) const {
        size_t len = hi - lo;
        if (len == 0) {
            return lo;
        }
        const T* base = values_.data() + lo;
        while (len > 1) {
            const size_t half = len / 2;
            base = base[half - 1] < v ? base + half : base;
            len -= half;
        }
        return static_cast<size_t>(base - values_.data()) + (*base < v ? 1 : 0);
    }

    const std::vector<T>& centers_;
    std::vector<T> values_;            // distinct non-NaN centres, increasing
    std::vector<unsigned int> index_;  // lowest original index of each
    std::vector<uint32_t> lower_;      // per bucket: bounds of the insertion point
    std::vector<uint32_t> upper_;
    static constexpr size_t kMaxWindow = 8;
    std::vector<T> padded_;  // values_ and window_ times +inf, when the window is small
    size_t window_ = 0;
    double first_ = 0.0;
    double perUnit_ = 0.0;
    bool scanOnly_ = false;
};

template <typename T>
void AssignAll(const std::vector<T>& values, const std::vector<T>& centers, std::vector<unsigned int>& assign) {
    const NearestCentre<T> nearest(centers);
    for (size_t i = 0; i < values.size(); ++i) {
        nearest.Assign(values[i], assign[i]);
    }
}

// Value scan for the fast paths: whether every value is finite, and the
// largest magnitude.
template <typename T>
struct ValueRange {
    bool finite = true;
    double maxAbs = 0.0;
};

template <typename T>
ValueRange<T> ScanValues(const std::vector<T>& values) {
    ValueRange<T> r;
    for (const T v : values) {
        const double a = std::fabs(static_cast<double>(v));
        if (!(a <= static_cast<double>(std::numeric_limits<T>::max()))) {
            r.finite = false;
        } else if (a > r.maxAbs) {
            r.maxAbs = a;
        }
    }
    return r;
}

// Magnitudes up to 2^120 keep every |v - c| below FLT_MAX, the scan's
// starting distance: each value then gets a centre whatever its history.
constexpr double kSafeMagnitude = 0x1p120;

template <typename T>
bool EveryValueHasACentre(const std::vector<T>& centers, const ValueRange<T>& range) {
    if (!range.finite || range.maxAbs > kSafeMagnitude) {
        return false;
    }
    for (const T c : centers) {
        if (std::fabs(static_cast<double>(c)) <= kSafeMagnitude) {
            return true;
        }
    }
    return false;
}

inline int64_t OrderKey(float f) {
    int32_t b;
    std::memcpy(&b, &f, sizeof(b));
    return b >= 0 ? static_cast<int64_t>(b) : -static_cast<int64_t>(b & 0x7FFFFFFF);
}
inline float FromOrderKey(int64_t key, float) {
    const int32_t b = static_cast<int32_t>(key >= 0 ? key : -key);
    float f;
    std::memcpy(&f, &b, sizeof(f));
    return key >= 0 ? f : -f;
}
inline int64_t OrderKey(double f) {
    int64_t b;
    std::memcpy(&b, &f, sizeof(b));
    return b >= 0 ? b : -(b & INT64_MAX);
}
inline double FromOrderKey(int64_t key, double) {
    const int64_t b = key >= 0 ? key : -key;
    double f;
    std::memcpy(&f, &b, sizeof(f));
    return key >= 0 ? f : -f;
}

// The nearest-centre rule as positions among thresholds. With distinct
// centres a < b adjacent in value, |v - a| (rounded) rises and |v - b| falls
// as v goes from a to b, so b's win is a suffix of [a, b]: the threshold is
// its first value, found by bisection on the ordered floats. When every two
// distinct centres differ by more than twice the rounding error of any
// |v - c| the data can form, a farther centre is never at the nearest
// distance, so the two neighbours decide: position(v) = the number of
// thresholds <= v, and the centre is the lowest index holding that value.
// Build refuses (and the plain search runs) when that does not hold.
template <typename T>
class PositionTable {
public:
    bool Build(const std::vector<T>& centers, double valueMaxAbs) {
        order_.clear();
        double centreMaxAbs = 0.0;
        for (size_t k = 0; k < centers.size(); ++k) {
            const T c = centers[k];
            if (!std::isfinite(c)) {
                return false;
            }
            centreMaxAbs = std::max(centreMaxAbs, std::fabs(static_cast<double>(c)));
            order_.emplace_back(c, static_cast<unsigned int>(k));
        }
        const double magnitude = valueMaxAbs + centreMaxAbs;
        if (!(magnitude <= kSafeMagnitude)) {
            return false;
        }
        std::sort(order_.begin(), order_.end(),
                  [](const std::pair<T, unsigned int>& a, const std::pair<T, unsigned int>& b) {
                      return a.first < b.first || (a.first == b.first && a.second < b.second);
                  });
        // Every |v - c| is below 2^e, its rounding error at most 2^e * eps / 4:
        // a gap above twice that separates any two distances. The gap is
        // asked to exceed 2^e * 2 eps, a margin for its own rounding.
        int e = 0;
        std::frexp(std::max(magnitude, 0x1p-60), &e);
        const double minGap = std::ldexp(2.0 * std::numeric_limits<T>::epsilon(), e);
        values_.clear();
        index_.clear();
        for (const auto& o : order_) {
            if (!values_.empty() && values_.back() == o.first) {
                continue;  // equal centres: the lowest index wins every tie
            }
            if (!values_.empty() && !(static_cast<double>(o.first - values_.back()) > minGap)) {
                return false;
            }
            values_.push_back(o.first);
            index_.push_back(o.second);
        }
        thresholds_.clear();
        for (size_t j = 1; j < values_.size(); ++j) {
            thresholds_.push_back(Threshold(values_[j - 1], values_[j], index_[j] < index_[j - 1]));
        }
        BuildGrid();
        return true;
    }

    const internal::NuqPositionTable<T>& Table() const { return table_; }
    unsigned int Centre(uint32_t position) const { return index_[position]; }
    size_t Positions() const { return values_.size(); }

private:
    // The first v in (a, b] where b is the nearer (or, at equal distance, the
    // lower index); b itself qualifies.
    static T Threshold(T a, T b, bool bFirst) {
        int64_t lo = OrderKey(a);
        int64_t hi = OrderKey(b);
        // Keys of doubles of both signs are more than INT64_MAX apart.
        auto gap = [](int64_t from, int64_t to) { return static_cast<uint64_t>(to) - static_cast<uint64_t>(from); };
        while (gap(lo, hi) > 1) {
            const int64_t mid = static_cast<int64_t>(static_cast<uint64_t>(lo) + gap(lo, hi) / 2);
            const T v = FromOrderKey(mid, a);
            const T da = v - a;
            const T db = b - v;
            if (bFirst ? db <= da : db < da) {
                hi = mid;
            } else {
                lo = mid;
            }
        }
        return FromOrderKey(hi, a);
    }

    // A grid fine enough that a bucket holds at most two thresholds, up to
    // 2^16 buckets.
    void BuildGrid() {
        const size_t m = thresholds_.size();
        table_ = internal::NuqPositionTable<T>{};
        if (m == 0) {
            base_.assign(1, 0);
            padded_.clear();
            table_.base = base_.data();
            table_.padded = nullptr;
            return;
        }
        const float lo = static_cast<float>(thresholds_.front());
        const double span = static_cast<double>(static_cast<float>(thresholds_.back())) - static_cast<double>(lo);
        size_t buckets = 16;
        while (buckets < 4 * m) {
            buckets *= 2;
        }
        uint32_t window = 0;
        for (;;) {
            const float perUnit =
                span > 0.0 ? static_cast<float>(std::min(static_cast<double>(buckets) / span, 1e30)) : 0.0f;
            const float last = static_cast<float>(buckets - 1);
            counts_.assign(buckets, 0);
            for (const T t : thresholds_) {
                ++counts_[internal::NuqBucket(static_cast<float>(t), lo, perUnit, last)];
            }
            window = *std::max_element(counts_.begin(), counts_.end());
            table_.lo = lo;
            table_.perUnit = perUnit;
            table_.lastBucket = last;
            if (window <= 2 || buckets >= (size_t{1} << 16) || perUnit == 0.0f) {
                break;
            }
            buckets *= 4;
        }
        base_.resize(counts_.size());
        uint32_t below = 0;
        for (size_t b = 0; b < counts_.size(); ++b) {
            base_[b] = below;
            below += counts_[b];
        }
        padded_ = thresholds_;
        padded_.resize(m + window, std::numeric_limits<T>::infinity());
        table_.base = base_.data();
        table_.padded = padded_.data();
        table_.window = window;
        table_.count = static_cast<uint32_t>(m);
    }

    std::vector<std::pair<T, unsigned int>> order_;
    std::vector<T> values_;            // distinct centres, increasing
    std::vector<unsigned int> index_;  // lowest original index of each
    std::vector<T> thresholds_;
    std::vector<uint32_t> counts_;
    std::vector<uint32_t> base_;
    std::vector<T> padded_;
    internal::NuqPositionTable<T> table_{};
};

inline bool UseAvx2() {
#if KALIBRO_X86
    return util::internal::ActiveIsa() == util::internal::Isa::kAvx2;
#else
    return false;
#endif
}

template <typename T>
void Positions(const T* values, size_t n, const internal::NuqPositionTable<T>& table, bool avx2, uint32_t* out) {
#if KALIBRO_X86
    if (avx2) {
        internal::NuqPositionsAvx2(values, n, table, out);
        return;
    }
#else
    (void)avx2;
#endif
    for (size_t i = 0; i < n; ++i) {
        out[i] = internal::NuqPosition(values[i], table);
    }
}

constexpr size_t kBlock = 256;

// Runs of bit-identical k-means weights (one per channel, as Weight gives
// them): the accumulation then reads a weight per run, not per element.
// Empty when the runs are too short to pay.
struct WeightRuns {
    std::vector<size_t> starts;  // and the end as the last entry
    std::vector<double> weights;
};

inline WeightRuns FindWeightRuns(const std::vector<double>& weights) {
    WeightRuns runs;
    const size_t n = weights.size();
    for (size_t i = 0; i < n; ++i) {
        if (i == 0 || std::memcmp(&weights[i], &weights[i - 1], sizeof(double)) != 0) {
            if (runs.starts.size() * 16 > n) {
                return WeightRuns{};
            }
            runs.starts.push_back(i);
            runs.weights.push_back(weights[i]);
        }
    }
    runs.starts.push_back(n);
    return runs;
}

// One Lloyd accumulation of elements [begin, end) through the position
// table, every element with the weight at *w (advanced per element when
// stride is 1, fixed when 0): the sums per position, in element order.
template <typename T>
void AccumulateRange(const std::vector<T>& values, const std::vector<T>& products, size_t begin, size_t end,
                     const double* w, size_t stride, const PositionTable<T>& table, bool avx2, T* sumW, T* sumX) {
    uint32_t pos[kBlock];
    for (size_t start = begin; start < end; start += kBlock) {
        const size_t len = std::min(kBlock, end - start);
        Positions(values.data() + start, len, table.Table(), avx2, pos);
        const T* xw = products.data() + start;
        if (stride == 0) {
            const double weight = *w;
            for (size_t j = 0; j < len; ++j) {
                const uint32_t k = pos[j];
                sumW[k] = static_cast<T>(static_cast<double>(sumW[k]) + weight);
                sumX[k] = sumX[k] + xw[j];
            }
        } else {
            const double* wj = w + (start - begin);
            for (size_t j = 0; j < len; ++j) {
                const uint32_t k = pos[j];
                sumW[k] = static_cast<T>(static_cast<double>(sumW[k]) + wj[j]);
                sumX[k] = sumX[k] + xw[j];
            }
        }
    }
}

template <typename T>
void AccumulateByPosition(const std::vector<T>& values, const std::vector<double>& weights,
                          const std::vector<T>& products, const WeightRuns& runs, const PositionTable<T>& table,
                          bool avx2, T* sumW, T* sumX) {
#if KALIBRO_X86
    if (avx2) {
        std::vector<T> pairs(2 * table.Positions(), static_cast<T>(0));
        if (runs.weights.empty()) {
            internal::NuqAccumulateAvx2(values.data(), products.data(), values.size(), weights.data(), 1, table.Table(),
                                        pairs.data());
        }
        for (size_t r = 0; r < runs.weights.size(); ++r) {
            const size_t begin = runs.starts[r];
            internal::NuqAccumulateAvx2(values.data() + begin, products.data() + begin, runs.starts[r + 1] - begin,
                                        &runs.weights[r], 0, table.Table(), pairs.data());
        }
        for (size_t p = 0; p < table.Positions(); ++p) {
            sumW[p] = pairs[2 * p];
            sumX[p] = pairs[2 * p + 1];
        }
        return;
    }
#endif
    if (runs.weights.empty()) {
        AccumulateRange(values, products, 0, values.size(), weights.data(), 1, table, avx2, sumW, sumX);
        return;
    }
    for (size_t r = 0; r < runs.weights.size(); ++r) {
        AccumulateRange(values, products, runs.starts[r], runs.starts[r + 1], &runs.weights[r], 0, table, avx2, sumW,
                        sumX);
    }
}

// Candidate potentials: sums[c] = sum over i of min(D[i], d^2), d = v[i] -
// candidates[c], the square and comparison in double, each sum sequential
// in T. All candidates of a centre share one pass. With ends, each sum's
// value at the end of every block of kSeedBlock elements is kept too
// (ends[b * kMaxSeedCandidates + c]).
template <typename T>
void Potentials(const std::vector<T>& values, const std::vector<T>& dist, const T* candidates, size_t count,
                bool finite, bool avx2, T* sums, T* ends) {
    const size_t n = values.size();
#if KALIBRO_X86
    if (avx2) {
        internal::NuqPotentialsAvx2(values.data(), dist.data(), n, candidates, count, sums, ends);
        return;
    }
#else
    (void)avx2;
#endif
    for (size_t c = 0; c < count; ++c) {
        sums[c] = 0;
    }
    for (size_t start = 0; start < n; start += internal::kSeedBlock) {
        const size_t end = std::min(n, start + internal::kSeedBlock);
        if (finite) {
            // "D < d^2 in double ? D : (T)d^2" is min(D, (T)d^2) (rounding is
            // monotone, neither is -0), and (T)d^2 is the product d * d in T
            // (for floats the double square is exact). Without NaN the two
            // forms agree to the bit.
            for (size_t i = start; i < end; ++i) {
                const T v = values[i];
                const T di = dist[i];
                for (size_t c = 0; c < count; ++c) {
                    const T d = v - candidates[c];
                    const T dd = d * d;
                    sums[c] = sums[c] + (di < dd ? di : dd);
                }
            }
        } else {
            for (size_t i = start; i < end; ++i) {
                const T v = values[i];
                const double di = static_cast<double>(dist[i]);
                for (size_t c = 0; c < count; ++c) {
                    const T d = v - candidates[c];
                    const double dd = static_cast<double>(d) * static_cast<double>(d);
                    sums[c] = sums[c] + (di < dd ? dist[i] : static_cast<T>(dd));
                }
            }
        }
        if (ends != nullptr) {
            std::copy(sums, sums + count, ends + start / internal::kSeedBlock * internal::kMaxSeedCandidates);
        }
    }
}

// D[i] = min(D[i], d^2) with d = v[i] - center, the square and comparison
// in double.
template <typename T>
void UpdateDistances(const std::vector<T>& values, std::vector<T>& dist, T center, bool avx2) {
#if KALIBRO_X86
    if (avx2) {
        internal::NuqUpdateDistancesAvx2(values.data(), dist.data(), values.size(), center);
        return;
    }
#else
    (void)avx2;
#endif
    for (size_t i = 0; i < values.size(); ++i) {
        const T d = values[i] - center;
        const double dd = static_cast<double>(d) * static_cast<double>(d);
        if (!(static_cast<double>(dist[i]) < dd)) {
            dist[i] = static_cast<T>(dd);
        }
    }
}

// The running sums of D and the first one above a threshold. Squares are
// never negative, so with finite values the sums never fall: only the sums
// at block ends are kept, the block is found by bisection and its sums are
// formed again from the previous block's end, in the same order. Otherwise
// (a NaN breaks the order) every sum is kept and searched linearly.
template <typename T>
class RunningSums {
public:
    RunningSums(size_t n, bool finite) : finite_(finite), n_(n) {
        if (finite_) {
            ends_.resize((n + internal::kSeedBlock - 1) / internal::kSeedBlock);
        } else {
            all_.resize(n);
        }
    }

    void Form(const std::vector<T>& dist) {
        T run = 0;
        for (size_t i = 0; i < n_; ++i) {
            run = run + dist[i];
            if (!finite_) {
                all_[i] = run;
            } else if ((i + 1) % internal::kSeedBlock == 0 || i + 1 == n_) {
                ends_[i / internal::kSeedBlock] = run;
            }
        }
    }

    // The sums of D taken from one candidate's potential pass.
    void TakeEnds(const std::vector<T>& laneEnds, size_t lane) {
        for (size_t b = 0; b < ends_.size(); ++b) {
            ends_[b] = laneEnds[b * internal::kMaxSeedCandidates + lane];
        }
    }

    bool Finite() const { return finite_; }
    T Total() const { return finite_ ? ends_.back() : all_.back(); }

    // The first i whose running sum exceeds threshold, or n.
    size_t FirstAbove(T threshold, const std::vector<T>& dist) const {
        if (!finite_) {
            return static_cast<size_t>(
                std::find_if(all_.begin(), all_.end(), [threshold](T p) { return p > threshold; }) - all_.begin());
        }
        const size_t b = static_cast<size_t>(std::upper_bound(ends_.begin(), ends_.end(), threshold) - ends_.begin());
        if (b == ends_.size()) {
            return n_;
        }
        T run = b == 0 ? static_cast<T>(0) : ends_[b - 1];
        const size_t end = std::min(n_, (b + 1) * internal::kSeedBlock);
        for (size_t i = b * internal::kSeedBlock; i < end; ++i) {
            run = run + dist[i];
            if (run > threshold) {
                return i;
            }
        }
        return end - 1;  // not reached: the block's last sum is its end
    }

private:
    bool finite_;
    size_t n_;
    std::vector<T> ends_;
    std::vector<T> all_;
};

template <typename T>
void Seed(const std::vector<T>& values, std::vector<T>& centers, bool finite) {
    const size_t numCenters = centers.size();
    const size_t n = values.size();
    if (numCenters == 0 || n == 0) {
        return;
    }
    // The vector kernels agree on every value but for NaN payloads.
    const bool avx2 = UseAvx2() && finite;
    const size_t tries = static_cast<size_t>(static_cast<int>(std::log(static_cast<double>(numCenters))) + 2);
    centers[0] = Median(values);
    std::vector<T> dist(n);
    for (size_t i = 0; i < n; ++i) {
        const T d = values[i] - centers[0];
        dist[i] = static_cast<T>(static_cast<double>(d) * static_cast<double>(d));
    }
    RunningSums<T> sums(n, finite);
    sums.Form(dist);
    const size_t blocks = (n + internal::kSeedBlock - 1) / internal::kSeedBlock;
    const size_t chunks = (tries + internal::kMaxSeedCandidates - 1) / internal::kMaxSeedCandidates;
    // Per chunk of candidates, their sums at block ends: the chosen one's are
    // the next centre's running sums.
    std::vector<std::vector<T>> laneEnds(finite ? chunks : 0, std::vector<T>(blocks * internal::kMaxSeedCandidates));
    // A slot whose threshold finds no element keeps its earlier candidate.
    std::vector<T> candidates(tries, static_cast<T>(0));
    std::vector<T> potentials(tries);
    for (size_t k = 1; k < numCenters; ++k) {
        const T step = static_cast<T>(static_cast<double>(sums.Total()) / (static_cast<double>(tries) + 1.0));
        for (size_t t = 0; t < tries; ++t) {
            const T threshold = static_cast<T>(static_cast<int>(t + 1)) * step;
            const size_t i = sums.FirstAbove(threshold, dist);
            if (i < n) {
                candidates[t] = values[i];
            }
        }
        for (size_t chunk = 0; chunk < chunks; ++chunk) {
            const size_t t = chunk * internal::kMaxSeedCandidates;
            const size_t count = std::min(internal::kMaxSeedCandidates, tries - t);
            Potentials(values, dist, candidates.data() + t, count, finite, avx2, potentials.data() + t,
                       finite ? laneEnds[chunk].data() : nullptr);
        }
        size_t chosen = 0;
        for (size_t t = 1; t < tries; ++t) {
            if (potentials[t] < potentials[chosen]) {
                chosen = t;
            }
        }
        centers[k] = candidates[chosen];
        if (k + 1 < numCenters) {
            UpdateDistances(values, dist, centers[k], avx2);
            if (finite) {
                // The chosen candidate's potential sums are those of the new D.
                sums.TakeEnds(laneEnds[chosen / internal::kMaxSeedCandidates], chosen % internal::kMaxSeedCandidates);
            } else {
                sums.Form(dist);
            }
        }
    }
}

// The weighted Lloyd iterations and the final assignment, each through the
// position table where it holds and the plain search elsewhere. Returns false
// when a plain search would depend on assignments the table never stored (a
// value with no centre below FLT_MAX after a table pass): the caller then
// reruns with the plain search alone.
template <typename T>
bool Lloyd(std::vector<T>& values, const std::vector<double>& weights, const std::vector<T>& products,
           std::vector<T>& centers, const ValueRange<T>& range, bool allowTable) {
    const size_t n = values.size();
    const size_t K = centers.size();
    const bool avx2 = UseAvx2();
    const WeightRuns runs = allowTable ? FindWeightRuns(weights) : WeightRuns{};
    std::vector<unsigned int> assign(n, 0);
    std::vector<T> previous(K, static_cast<T>(0));
    std::vector<T> sumW(K);
    std::vector<T> sumX(K);
    std::vector<T> posW(K);
    std::vector<T> posX(K);
    const T guard = static_cast<T>(FLT_EPSILON);
    PositionTable<T> table;
    bool usedTable = false;
    // A plain search that follows a table pass must assign every value.
    auto plainAssign = [&]() {
        if (usedTable && !EveryValueHasACentre(centers, range)) {
            return false;
        }
        AssignAll(values, centers, assign);
        return true;
    };
    for (unsigned int updates = 0; updates < kMaxUpdates; ++updates) {
        const bool byTable = allowTable && table.Build(centers, range.maxAbs);
        if (!byTable && !plainAssign()) {
            return false;
        }
        T shift = 0;
        for (size_t k = 0; k < K; ++k) {
            shift = shift + std::fabs(centers[k] - previous[k]);
        }
        if (static_cast<double>(shift) < 1e-6) {
            break;
        }
        previous = centers;
        std::fill(sumW.begin(), sumW.end(), static_cast<T>(0));
        std::fill(sumX.begin(), sumX.end(), static_cast<T>(0));
        if (byTable) {
            usedTable = true;
            std::fill(posW.begin(), posW.end(), static_cast<T>(0));
            std::fill(posX.begin(), posX.end(), static_cast<T>(0));
            AccumulateByPosition(values, weights, products, runs, table, avx2, posW.data(), posX.data());
            for (size_t p = 0; p < table.Positions(); ++p) {
                sumW[table.Centre(static_cast<uint32_t>(p))] = posW[p];
                sumX[table.Centre(static_cast<uint32_t>(p))] = posX[p];
            }
        } else {
            // Element order fixes the bits of the sums.
            for (size_t i = 0; i < n; ++i) {
                const unsigned int k = assign[i];
                sumW[k] = static_cast<T>(static_cast<double>(sumW[k]) + weights[i]);
                sumX[k] = sumX[k] + products[i];
            }
        }
        for (size_t k = 0; k < K; ++k) {
            centers[k] = sumX[k] / (sumW[k] < guard ? static_cast<T>(1) : sumW[k]);
        }
    }
    for (T& c : centers) {
        c = util::RoundHalfAway(c);
    }
    if (allowTable && table.Build(centers, range.maxAbs)) {
        uint32_t pos[kBlock];
        for (size_t start = 0; start < n; start += kBlock) {
            const size_t len = std::min(kBlock, n - start);
            Positions(values.data() + start, len, table.Table(), avx2, pos);
            for (size_t j = 0; j < len; ++j) {
                values[start + j] = centers[table.Centre(pos[j])];
            }
        }
        return true;
    }
    if (!plainAssign()) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        values[i] = centers[assign[i]];
    }
    return true;
}

template <typename T>
int CalibrateChecked(const T* data, std::vector<T>& work, std::vector<T>& centers, unsigned int length,
                     const NuqParam& nuqParam, const util::FloatData& scale, const util::IntData& offset) {
    const ArqParam arqParam{kNuqBits, true, nuqParam.withOffset};
    int ret = WtsArqCalibrationCpuKernel<T>(data, length, arqParam, scale, offset, util::CO_CI_KH_KW);
    if (ret != SUCCESS) {
        KALIBRO_LOG_AS(ERROR, NuqCalibrationCpuKernel, "NuqCalibrationCpuKernel run ARQ init failed! \n");
        return ret;
    }
    const unsigned int n = length / scale.length;
    MapToCodes(data, work, length, scale, offset);
    std::vector<double> weights = Weight(length, scale, n);
    Kmeans(work, nuqParam.numClusters, weights, centers);
    for (unsigned int step = 0; step < nuqParam.numSteps; ++step) {
        RefitChannels(data, work, length, nuqParam.withOffset, scale, offset);
        if (step + 1 == nuqParam.numSteps) {
            break;
        }
        MapToCodes(data, work, length, scale, offset);
        weights = Weight(length, scale, n);
        Kmeans(work, nuqParam.numClusters, weights, centers);
    }
    for (unsigned int c = 0; c < scale.length; ++c) {
        if (util::ProcessScale(scale.data[c]) != SUCCESS) {
            KALIBRO_LOG_AS(ERROR, NuqCalibrationCpuKernel, "NUQ scale is illegal.\n");
            return NUMERICAL_ERROR;
        }
    }
    return SUCCESS;
}

}  // namespace

std::vector<double> Weight(unsigned int count, const util::FloatData& scale, unsigned int group) {
    std::vector<double> result(count, 0.0);
    const size_t channels = scale.length;
    if (channels == 0 || group == 0) {
        return result;
    }
    std::vector<double> t(channels);
    double m = static_cast<double>(scale.data[0]);
    for (size_t c = 1; c < channels; ++c) {
        const double s = static_cast<double>(scale.data[c]);
        if (s < m) {
            m = s;
        }
    }
    double sum = 0.0;
    for (size_t c = 0; c < channels; ++c) {
        const double q = static_cast<double>(scale.data[c]) / m;
        t[c] = q * q;
        sum = sum + t[c];
    }
    for (size_t c = 0; c < channels; ++c) {
        t[c] = t[c] / sum;
    }
    // Elements beyond channels * group have no channel and keep weight 0.
    const size_t covered = std::min<size_t>(count, channels * static_cast<size_t>(group));
    for (size_t i = 0; i < covered; ++i) {
        result[i] = t[i / group];
    }
    return result;
}

template <typename T>
T Median(std::vector<T> values) {
    const size_t n = values.size();
    if (n == 0) {
        return static_cast<T>(0);
    }
    const auto mid = values.begin() + static_cast<std::ptrdiff_t>(n / 2);
    if (n % 2 == 1) {
        std::nth_element(values.begin(), mid, values.end());
        return *mid;
    }
    std::nth_element(values.begin(), mid, values.end());
    const T b = *mid;
    const T a = *std::max_element(values.begin(), mid);
    return (a + b) * static_cast<T>(0.5);
}

template <typename T>
void KmeansInit(std::vector<T>& values, std::vector<T>& centers) {
    Seed(values, centers, ScanValues(values).finite);
}

template <typename T>
void Kmeans(std::vector<T>& values, unsigned int K, std::vector<double>& weights, std::vector<T>& centersOut) {
    const size_t n = values.size();
    if (K == 0 || n == 0) {
        centersOut.assign(K, static_cast<T>(0));
        return;
    }
    const ValueRange<T> range = ScanValues(values);
    std::vector<T> centers(K, static_cast<T>(0));
    Seed(values, centers, range.finite);
    // v * w is the same at every update: formed once.
    std::vector<T> products(n);
    for (size_t i = 0; i < n; ++i) {
        products[i] = static_cast<T>(static_cast<double>(values[i]) * weights[i]);
    }
    const bool allowTable = range.finite && range.maxAbs <= kSafeMagnitude;
    const std::vector<T> seeds = centers;
    if (!Lloyd(values, weights, products, centers, range, allowTable)) {
        centers = seeds;
        Lloyd(values, weights, products, centers, range, false);
    }
    centersOut = centers;
}

template <typename T>
int NuqCalibrationCpuKernel(const T* data, std::vector<T>& work, std::vector<T>& centers, unsigned int length,
                            const NuqParam& nuqParam, const util::FloatData& scale, const util::IntData& offset) {
    int ret = CheckNuqQuantParams(data, length, scale, offset);
    if (ret != SUCCESS) {
        KALIBRO_LOG_AS(ERROR, NuqCalibrationCpuKernel, "Check NUQ parameters failed!\n");
        return ret;
    }
    // k-means needs a centre.
    if (nuqParam.numClusters == 0) {
        KALIBRO_LOG_AS(ERROR, NuqCalibrationCpuKernel, "The numClusters should not be 0!\n");
        return BAD_PARAMETERS_ERROR;
    }
    return CalibrateChecked(data, work, centers, length, nuqParam, scale, offset);
}

template <typename T>
int NuqKernel(T* data, unsigned int length, const NuqParam& nuqParam, const util::FloatData& scale,
              const util::IntData& offset) {
    if (scale.length == 0) {
        KALIBRO_LOG(ERROR, "The scale.length should not be 0!\n");
        return BAD_PARAMETERS_ERROR;
    }
    std::vector<T> work;
    std::vector<T> centers;
    const int ret = NuqCalibrationCpuKernel<T>(data, work, centers, length, nuqParam, scale, offset);
    if (ret != SUCCESS) {
        return ret;
    }
    const size_t channels = scale.length;
    const size_t n = length / channels;
    for (size_t c = 0; c < channels; ++c) {
        const T s = static_cast<T>(scale.data[c]);
        const int o = offset.data[c];
        for (size_t i = c * n; i < (c + 1) * n; ++i) {
            data[i] = LevelMinusOffset(work[i], o) * s;
        }
    }
    return SUCCESS;
}

int NuqQuant(float* data, unsigned int length, const NuqParam& nuqParam, const util::FloatData& scale,
             const util::IntData& offset) {
    return NuqKernel<float>(data, length, nuqParam, scale, offset);
}

int NuqReal(double* data, unsigned int length, const util::FloatData& scale, const util::IntData& offset, char* out) {
    const int ret = CheckNuqQuantParams(data, length, scale, offset);
    if (ret != SUCCESS) {
        KALIBRO_LOG(ERROR, "Check NUQ parameters failed!\n");
        return ret;
    }
    if (out == nullptr) {
        KALIBRO_LOG(ERROR, "Empty output pointer!\n");
        return BAD_PARAMETERS_ERROR;
    }
    const size_t channels = scale.length;
    const size_t n = length / channels;
    for (size_t c = 0; c < channels; ++c) {
        const double s = static_cast<double>(scale.data[c]);
        const double o = static_cast<double>(offset.data[c]);
        for (size_t i = c * n; i < (c + 1) * n; ++i) {
            // No scale check: a zero scale gives an infinite or NaN code, which
            // saturates (NaN to 0) instead of being an undefined conversion.
            const int q = util::SaturateToInt32(o + util::RoundHalfAway(data[i] / s));
            out[i] = static_cast<char>(static_cast<unsigned char>(static_cast<unsigned int>(q) & 0xFFu));
        }
    }
    return SUCCESS;
}

template KALIBRO_API int NuqKernel<float>(float*, unsigned int, const NuqParam&, const util::FloatData&,
                                          const util::IntData&);
template KALIBRO_API int NuqKernel<double>(double*, unsigned int, const NuqParam&, const util::FloatData&,
                                           const util::IntData&);
template KALIBRO_API int NuqCalibrationCpuKernel<float>(const float*, std::vector<float>&, std::vector<float>&,
                                                        unsigned int, const NuqParam&, const util::FloatData&,
                                                        const util::IntData&);
template KALIBRO_API int NuqCalibrationCpuKernel<double>(const double*, std::vector<double>&, std::vector<double>&,
                                                         unsigned int, const NuqParam&, const util::FloatData&,
                                                         const util::IntData&);
template KALIBRO_API float Median<float>(std::vector<float>);
template KALIBRO_API double Median<double>(std::vector<double>);
template KALIBRO_API void KmeansInit<float>(std::vector<float>&, std::vector<float>&);
template KALIBRO_API void KmeansInit<double>(std::vector<double>&, std::vector<double>&);
template KALIBRO_API void Kmeans<float>(std::vector<float>&, unsigned int, std::vector<double>&, std::vector<float>&);
template KALIBRO_API void Kmeans<double>(std::vector<double>&, unsigned int, std::vector<double>&,
                                         std::vector<double>&);

}  // namespace VexaCommon

extern "C" {

int NuqQuantPython(double* data, unsigned int length, VexaCommon::NuqParam nuqParam, util::FloatData scale,
                   util::IntData offset) {
    return VexaCommon::NuqKernel<double>(data, length, nuqParam, scale, offset);
}

int NuqQuantRealPython(double* data, unsigned int length, util::FloatData scale, util::IntData offset, char* out) {
    return VexaCommon::NuqReal(data, length, scale, offset, out);
}

}  // extern "C"
