#include "kalibro/quant/hfmg.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "kalibro/common/helpers.h"
#include "kalibro/common/quant_math.h"
#include "kalibro/common/status.h"
#include "kalibro/quant/hfmg_detail.h"
#include "kalibro/quant/ifmr_detail.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define KALIBRO_HFMG_AVX2 1
#endif

namespace VexaCommon {
namespace {

using detail::SaturateToInt32;
using detail::SaturateToUint32;

// 2^-52 as a float: scales below it are replaced by 1.
constexpr float kMinScale = 2.220446049250313e-16f;

// Index of value's bin (floor, saturated to [0, numBins - 1]).
template <typename T>
uint32_t BinIndex(T value, T minValue, T binWidth, uint32_t last) {
    const uint32_t idx = SaturateToUint32(static_cast<double>(std::floor((value - minValue) / binWidth)));
    return idx < last ? idx : last;
}

// Strict-improvement scan from the first element: a NaN is skipped unless it
// comes first.
template <typename T>
void ScanMinMaxPlain(const T* data, uint32_t length, T& minValue, T& maxValue) {
    minValue = data[0];
    maxValue = data[0];
    for (uint32_t j = 1; j < length; ++j) {
        const T x = data[j];
        if (x < minValue) {
            minValue = x;
        }
        if (x > maxValue) {
            maxValue = x;
        }
    }
}

#if KALIBRO_HFMG_AVX2
bool HasAvx2() {
    return __builtin_cpu_supports("avx2") != 0;
}

// The scan's result per lane, then across lanes. Equal values have equal bits
// except for zeros, where the scan keeps the first zero it meets: looked up.
__attribute__((target("avx2"))) void ScanMinMaxAvx2(const float* data, uint32_t length, float& minValue,
                                                   float& maxValue) {
    __m256 vmin = _mm256_set1_ps(data[0]);
    __m256 vmax = vmin;
    uint32_t j = 0;
    for (; j + 8 <= length; j += 8) {
        const __m256 x = _mm256_loadu_ps(data + j);
        vmin = _mm256_blendv_ps(vmin, x, _mm256_cmp_ps(x, vmin, _CMP_LT_OQ));
        vmax = _mm256_blendv_ps(vmax, x, _mm256_cmp_ps(x, vmax, _CMP_GT_OQ));
    }
    float lanesMin[8];
    float lanesMax[8];
    _mm256_storeu_ps(lanesMin, vmin);
    _mm256_storeu_ps(lanesMax, vmax);
    float mn = lanesMin[0];
    float mx = lanesMax[0];
    for (int k = 1; k < 8; ++k) {
        mn = lanesMin[k] < mn ? lanesMin[k] : mn;
        mx = lanesMax[k] > mx ? lanesMax[k] : mx;
    }
    for (; j < length; ++j) {
        mn = data[j] < mn ? data[j] : mn;
        mx = data[j] > mx ? data[j] : mx;
    }
    if (mn == 0.0f || mx == 0.0f) {
        uint32_t first = 0;
        while (data[first] != 0.0f) {
            ++first;
        }
        mn = mn == 0.0f ? data[first] : mn;
        mx = mx == 0.0f ? data[first] : mx;
    }
    minValue = mn;
    maxValue = mx;
}

// Bin indices of 8 values at a time: floor, NaN and negatives to 0, above the
// last bin to the last bin (exact while the last index fits a float mantissa).
__attribute__((target("avx2"))) void CountBinsAvx2(const float* data, uint32_t length, float minValue,
                                                  float binWidth, uint32_t last, DataBin<float>* bins) {
    const __m256 vmin = _mm256_set1_ps(minValue);
    const __m256 vwidth = _mm256_set1_ps(binWidth);
    const __m256 vlast = _mm256_set1_ps(static_cast<float>(last));
    const __m256 zero = _mm256_setzero_ps();
    alignas(32) int32_t idx[8];
    uint32_t j = 0;
    for (; j + 8 <= length; j += 8) {
        __m256 v = _mm256_floor_ps(_mm256_div_ps(_mm256_sub_ps(_mm256_loadu_ps(data + j), vmin), vwidth));
        v = _mm256_min_ps(_mm256_max_ps(v, zero), vlast);
        _mm256_store_si256(reinterpret_cast<__m256i*>(idx), _mm256_cvttps_epi32(v));
        for (int k = 0; k < 8; ++k) {
            ++bins[idx[k]].count;
        }
    }
    for (; j < length; ++j) {
        ++bins[BinIndex(data[j], minValue, binWidth, last)].count;
    }
}
#endif

template <typename T>
void ScanMinMax(const T* data, uint32_t length, T& minValue, T& maxValue) {
#if KALIBRO_HFMG_AVX2
    if constexpr (std::is_same<T, float>::value) {
        if (!util::IsNan(data[0]) && HasAvx2()) {
            ScanMinMaxAvx2(data, length, minValue, maxValue);
            return;
        }
    }
#endif
    ScanMinMaxPlain(data, length, minValue, maxValue);
}

int32_t SaturatedOffset(int64_t value) {
    return SaturateToInt32(static_cast<double>(value));
}

}  // namespace

template <typename T>
void HfmgDistributeInter(int numBins, T minValue, T binWidth, std::vector<DataBin<T>>& bins,
                         const InputData<T>& input) {
    if (numBins <= 0) {
        return;
    }
    const size_t base = bins.size();
    bins.reserve(base + static_cast<size_t>(numBins));
    for (int i = 0; i < numBins; ++i) {
        bins.push_back({0u, std::fma(static_cast<T>(i), binWidth, minValue),
                        std::fma(static_cast<T>(i + 1), binWidth, minValue)});
    }
    // A second set appended to a non-empty vector counts into its own bins.
    DataBin<T>* newBins = bins.data() + base;
    if (binWidth < static_cast<T>(FLT_EPSILON)) {
        newBins[numBins / 2].count += input.length;
        return;
    }
    if (input.data == nullptr) {
        return;
    }
    const uint32_t last = static_cast<uint32_t>(numBins) - 1;
#if KALIBRO_HFMG_AVX2
    if constexpr (std::is_same<T, float>::value) {
        if (last <= (1u << 24) && HasAvx2()) {
            CountBinsAvx2(input.data, input.length, minValue, binWidth, last, newBins);
            return;
        }
    }
#endif
    for (uint32_t j = 0; j < input.length; ++j) {
        ++newBins[BinIndex(input.data[j], minValue, binWidth, last)].count;
    }
}

template <typename T>
void HfmgMergeInter(std::vector<DataBin<T>>& oldBins, std::vector<DataBin<T>>& newBins, bool sameRange, T minValue,
                    T binWidth) {
    // Indices stay inside both vectors even if their sizes differ.
    const size_t n = std::min(oldBins.size(), newBins.size());
    if (n == 0) {
        return;
    }
    if (sameRange) {
        for (size_t i = 0; i < n; ++i) {
            newBins[i].count += oldBins[i].count;
        }
        return;
    }
    const uint32_t last = static_cast<uint32_t>(n - 1);
    for (const DataBin<T>& old : oldBins) {
        const uint32_t c = old.count;
        const uint32_t hiIdx = BinIndex(old.upperBound, minValue, binWidth, last);
        const uint32_t loIdx = BinIndex(old.lowerBound, minValue, binWidth, last);
        if (loIdx == hiIdx) {
            newBins[hiIdx].count += c;
            continue;
        }
        float fraction;
        if constexpr (std::is_same<T, float>::value) {
            fraction = (newBins[loIdx].upperBound - old.lowerBound) / (old.upperBound - old.lowerBound);
        } else {
            fraction = static_cast<float>((newBins[loIdx].upperBound - old.lowerBound) /
                                          (old.upperBound - old.lowerBound));
        }
        // A fraction rounded above 1 must not move more than the bin holds.
        const uint32_t part =
            std::min(c, SaturateToUint32(static_cast<double>(std::floor(fraction * static_cast<float>(c)))));
        newBins[loIdx].count += part;
        newBins[hiIdx].count += c - part;
    }
}

template <typename T>
int HfmgDistribute(int numBins, std::vector<DataBin<T>>& bins, const InputData<T>& input) {
    if (input.data == nullptr) {
        return INVALID_DATA_ERROR;
    }
    if (numBins <= 0) {
        return ZERO_SIZE_ERROR;
    }
    if (input.length == 0) {
        return SUCCESS;
    }
    T minValue;
    T maxValue;
    ScanMinMax(input.data, input.length, minValue, maxValue);
    HfmgDistributeInter(numBins, minValue, (maxValue - minValue) / static_cast<T>(numBins), bins, input);
    return SUCCESS;
}

template <typename T>
int HfmgMerge(int numBins, std::vector<DataBin<T>>& bins, const InputData<T>& input) {
    if (input.data == nullptr) {
        return INVALID_DATA_ERROR;
    }
    if (numBins <= 0) {
        return ZERO_SIZE_ERROR;
    }
    if (bins.empty()) {
        return HfmgDistribute(numBins, bins, input);
    }
    if (bins.size() != static_cast<size_t>(numBins)) {
        return INVALID_DATA_ERROR;
    }
    if (input.length == 0) {
        return SUCCESS;
    }
    T dataMin;
    T dataMax;
    ScanMinMax(input.data, input.length, dataMin, dataMax);
    const T oldMin = bins.front().lowerBound;
    const T oldMax = bins.back().upperBound;
    const T newMin = oldMin < dataMin ? oldMin : dataMin;
    const T newMax = oldMax > dataMax ? oldMax : dataMax;
    const T binWidth = (newMax - newMin) / static_cast<T>(numBins);
    const bool sameRange = std::fabs(newMax - oldMax) < static_cast<T>(FLT_EPSILON) &&
                           std::fabs(newMin - oldMin) < static_cast<T>(FLT_EPSILON);
    std::vector<DataBin<T>> newBins;
    HfmgDistributeInter(numBins, newMin, binWidth, newBins, input);
    HfmgMergeInter(bins, newBins, sameRange, newMin, binWidth);
    bins.swap(newBins);
    return SUCCESS;
}

template <typename T>
void HfmgGetSearchRange(std::vector<DataBin<T>>& bins, std::vector<std::pair<unsigned int, unsigned int>>& ranges) {
    const unsigned int n = static_cast<unsigned int>(bins.size());
    if (n == 0) {
        return;
    }
    uint32_t total = 0;
    for (const DataBin<T>& bin : bins) {
        total += bin.count;
    }
    unsigned int stepSize = SaturateToUint32(std::ceil(static_cast<float>(total) / 100000.0));
    if (stepSize == 0) {
        stepSize = 1;
    }
    const unsigned int minSpan = SaturateToUint32(std::ceil(static_cast<float>(n) * 0.25));
    unsigned int start = 0;
    unsigned int end = n - 1;
    if (end <= minSpan) {
        return;
    }
    while (true) {
        if (end > start) {
            unsigned int i = start;
            uint64_t leftSum = 0;
            do {
                leftSum += bins[i].count;
                ++i;
            } while (i < end && leftSum < stepSize);
            const unsigned int leftMoved = i - start;
            unsigned int rightMoved = 0;
            unsigned int j = end;
            if (i < end) {
                uint64_t rightSum = 0;
                do {
                    rightSum += bins[j].count;
                    --j;
                } while (i < j && rightSum < stepSize);
                rightMoved = end - j;
            }
            if (rightMoved < leftMoved) {
                start = i;
            } else {
                end = j;
            }
        }
        ranges.emplace_back(start, end);
        if (end <= start || end - start <= minSpan) {
            break;
        }
    }
}

template <typename T>
int HfmgCalculateLoss(std::vector<DataBin<T>>& bins, unsigned int dstBinNum, unsigned int startBin,
                      unsigned int endBin, float& loss) {
    if (dstBinNum == 0) {
        return ZERO_SIZE_ERROR;
    }
    if (bins.empty()) {
        return EMPTY_CONTAINER_ERROR;
    }
    const detail::HfmgLossContext<T> context(bins);
    context.AddLoss(dstBinNum, startBin, endBin, loss);
    return SUCCESS;
}

template <typename T>
void CalScaleOffset(T maxValue, T minValue, float& scale, int& offset, const HfmgAlgoParam& param) {
    const int64_t base =
        SaturateToInt32(std::pow(2.0, static_cast<double>(static_cast<unsigned int>(param.numBits - 1u))));
    if (param.withOffset) {
        const T range = maxValue - minValue;
        const float s =
            static_cast<float>(static_cast<double>(range) / (std::pow(2.0, static_cast<double>(param.numBits)) - 1.0));
        if (s < kMinScale) {
            scale = 1.0f;
            offset = SaturatedOffset(-base - SaturateToInt32(static_cast<double>(util::RoundHalfAway(minValue))));
            return;
        }
        scale = s;
        const T quotient = minValue / static_cast<T>(s);
        offset = SaturatedOffset(-base - SaturateToInt32(static_cast<double>(util::RoundHalfAway(quotient))));
        return;
    }
    float s;
    if (maxValue > 0) {
        s = static_cast<float>(static_cast<double>(maxValue) / (static_cast<double>(base - 1) + DBL_EPSILON));
    } else {
        s = static_cast<float>(static_cast<double>(-maxValue) / (static_cast<double>(base) + DBL_EPSILON));
    }
    scale = s < kMinScale ? 1.0f : s;
    offset = 0;
}

template <typename T>
int HfmgCompute(std::vector<DataBin<T>>& bins, float& scale, int& offset, const HfmgAlgoParam& param) {
    if (bins.empty()) {
        return EMPTY_CONTAINER_ERROR;
    }
    std::vector<std::pair<unsigned int, unsigned int>> ranges;
    HfmgGetSearchRange(bins, ranges);
    if (ranges.empty()) {
        return EMPTY_CONTAINER_ERROR;
    }
    const unsigned int dstBinNum = SaturateToUint32(std::pow(2.0, static_cast<double>(param.numBits)));
    const detail::HfmgLossContext<T> context(bins);
    size_t best = ranges.size();
    float bestLoss = 0.0f;
    for (size_t k = 0; k < ranges.size(); ++k) {
        float loss = 0.0f;
        if (dstBinNum != 0) {
            context.AddLoss(dstBinNum, ranges[k].first, ranges[k].second, loss);
        }
        if (!util::IsNan(loss) && (best == ranges.size() || loss < bestLoss)) {
            best = k;
            bestLoss = loss;
        }
    }
    if (best == ranges.size()) {
        best = 0;
    }
    const T srcWidth = context.SrcWidth();
    const T front = bins.front().lowerBound;
    T minVal = std::fma(static_cast<T>(ranges[best].first), srcWidth, front);
    T maxVal = std::fma(static_cast<T>(ranges[best].second + 1u), srcWidth, front);
    if (param.withOffset) {
        maxVal = maxVal > 0 ? maxVal : static_cast<T>(0);
        minVal = minVal < 0 ? minVal : static_cast<T>(0);
        CalScaleOffset(maxVal, minVal, scale, offset, param);
    } else {
        const T dominant = std::fabs(maxVal) > std::fabs(minVal) ? maxVal : minVal;
        CalScaleOffset(dominant, static_cast<T>(0), scale, offset, param);
    }
    return SUCCESS;
}

template <typename T>
int ActArqCalibration(T minValue, T maxValue, const util::FloatData& scale, const util::IntData& offset,
                      const HfmgAlgoParam& param) {
    if (scale.data == nullptr || offset.data == nullptr) {
        return INVALID_DATA_ERROR;
    }
    float s = 0.0f;
    int o = 0;
    if (param.withOffset) {
        CalScaleOffset(maxValue > 0 ? maxValue : static_cast<T>(0), minValue < 0 ? minValue : static_cast<T>(0), s,
                       o, param);
    } else {
        const T magnitude = std::fabs(maxValue) > std::fabs(minValue) ? std::fabs(maxValue) : std::fabs(minValue);
        CalScaleOffset(magnitude, static_cast<T>(0), s, o, param);
    }
    const int status = util::ProcessScale(s);
    if (status == SUCCESS) {
        scale.data[0] = s;
        offset.data[0] = o;
    }
    return status;
}

#define KALIBRO_HFMG_INSTANTIATE(T)                                                                                 \
    template KALIBRO_API int HfmgMerge<T>(int, std::vector<DataBin<T>>&, const InputData<T>&);                      \
    template KALIBRO_API int HfmgDistribute<T>(int, std::vector<DataBin<T>>&, const InputData<T>&);                 \
    template KALIBRO_API void HfmgDistributeInter<T>(int, T, T, std::vector<DataBin<T>>&, const InputData<T>&);     \
    template KALIBRO_API void HfmgMergeInter<T>(std::vector<DataBin<T>>&, std::vector<DataBin<T>>&, bool, T, T);    \
    template KALIBRO_API void HfmgGetSearchRange<T>(std::vector<DataBin<T>>&,                                       \
                                                    std::vector<std::pair<unsigned int, unsigned int>>&);           \
    template KALIBRO_API int HfmgCalculateLoss<T>(std::vector<DataBin<T>>&, unsigned int, unsigned int,             \
                                                  unsigned int, float&);                                            \
    template KALIBRO_API int HfmgCompute<T>(std::vector<DataBin<T>>&, float&, int&, const HfmgAlgoParam&);          \
    template KALIBRO_API void CalScaleOffset<T>(T, T, float&, int&, const HfmgAlgoParam&);                          \
    template KALIBRO_API int ActArqCalibration<T>(T, T, const util::FloatData&, const util::IntData&,               \
                                                  const HfmgAlgoParam&);

KALIBRO_HFMG_INSTANTIATE(float)
KALIBRO_HFMG_INSTANTIATE(double)

#undef KALIBRO_HFMG_INSTANTIATE

}  // namespace VexaCommon
