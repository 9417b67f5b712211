/*
 * Builds equal-width histograms of tensor values and derives a quantization scale and offset from
 * them. HfmgDistribute creates the bins from the first batch, and HfmgMerge folds each later batch
 * in by rebuilding the bins over the widened range. HfmgCompute then trims the range step by step,
 * rates each candidate by its loss and hands the best one to CalScaleOffset. The only state
 * between calls is the caller's bin vector, so batches have to be merged before the result is
 * computed. ActArqCalibration needs no histogram and works from a given minimum and maximum.
 */
#include "kalibro/quant/hfmg.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "kalibro/common/helpers.h"
#include "kalibro/common/quant_math.h"
#include "kalibro/common/status.h"
#include "kalibro/quant/hfmg_internal.h"

namespace VexaCommon {
namespace {

using internal::BinIndex;
using util::SaturateToInt32;
using util::SaturateToUint32;

// 2^-52 as a float: scales below it are replaced by 1.
constexpr float kMinScale = 2.220446049250313e-16f;

bool UseAvx2() {
    return util::internal::ActiveIsa() == util::internal::Isa::kAvx2;
}

// Strict-improvement scan from the first element: a NaN is skipped unless it
// comes first.
template <typename T>
void ScanMinMax(const T* data, uint32_t length, T& minValue, T& maxValue) {
#if KALIBRO_X86
    // The vector scan is taken only when the first element is a number; a leading NaN goes to the
    // scalar path below, which is seeded with it.
    if constexpr (std::is_same<T, float>::value) {
        if (!util::IsNan(data[0]) && UseAvx2()) {
            internal::HfmgScanMinMaxAvx2(data, length, minValue, maxValue);
            return;
        }
    }
#endif
    // Needs at least one element: for length 0 this would read past the data and length - 1 would
    // wrap. Both callers return before that.
    minValue = data[0];
    maxValue = data[0];
    util::ScanMinMax(data + 1, length - 1, minValue, maxValue);
}

// The argument is a sum of two values in int32 range, so it is exact in double and only the final
// saturation can change it.
int32_t SaturatedOffset(int64_t value) {
    return SaturateToInt32(static_cast<double>(value));
}

}  // namespace

// Appends numBins bins, bin i spanning minValue + i * binWidth to minValue + (i + 1) * binWidth,
// and counts the input into them. The upper bound of one bin and the lower bound of the next come
// from the same fma expression, so they are identical and leave no gap.
template <typename T>
void HfmgDistributeInter(int numBins, T minValue, T binWidth, std::vector<DataBin<T>>& bins,
                         const InputData<T>& input) {
    if (numBins <= 0) {
        return;
    }
    const size_t base = bins.size();
    bins.reserve(base + static_cast<size_t>(numBins));
    for (int i = 0; i < numBins; ++i) {
        bins.push_back(
            {0u, std::fma(static_cast<T>(i), binWidth, minValue), std::fma(static_cast<T>(i + 1), binWidth, minValue)});
    }
    // A second set appended to a non-empty vector counts into its own bins.
    DataBin<T>* newBins = bins.data() + base;
    // Constant or nearly constant data gives a width too small to divide by, so the whole batch is
    // counted in the middle bin, for example bin 5 of 10.
    if (binWidth < static_cast<T>(FLT_EPSILON)) {
        newBins[numBins / 2].count += input.length;
        return;
    }
    if (input.data == nullptr) {
        return;
    }
    // The largest value divides to numBins rather than numBins - 1: with minimum 0, width 0.5 and
    // 4 bins, 2.0 gives 4. The last valid index is therefore passed along with each lookup.
    const uint32_t last = static_cast<uint32_t>(numBins) - 1;
#if KALIBRO_X86
    if constexpr (std::is_same<T, float>::value) {
        // Integers up to 2^24 are exact in float, so every bin index is too; larger histograms
        // take the scalar loop.
        if (last <= (1u << 24) && UseAvx2()) {
            internal::HfmgCountBinsAvx2(input.data, input.length, minValue, binWidth, last, newBins);
            return;
        }
    }
#endif
    for (uint32_t j = 0; j < input.length; ++j) {
        ++newBins[BinIndex(input.data[j], minValue, binWidth, last)].count;
    }
}

// Adds the old counts to newBins, which must already have their bounds. Over an unchanged range
// this goes index by index; otherwise each old bin is shared between the new bins that hold its
// two ends. HfmgMerge only widens the range at a constant bin count, so a new bin is not narrower
// than an old one. The split preserves the total.
template <typename T>
void HfmgMergeInter(std::vector<DataBin<T>>& oldBins, std::vector<DataBin<T>>& newBins, bool sameRange, T minValue,
                    T binWidth) {
    // Indices stay inside both vectors even if their sizes differ.
    const size_t n = std::min(oldBins.size(), newBins.size());
    // Without this, n - 1 would wrap for an empty vector.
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
        // Counts are taken as evenly spread over the old bin. If [1, 2] holds 10 and its ends fall
        // into new bins [0, 1.5] and [1.5, 3], the fraction is (1.5 - 1) / 1 = 0.5, so 5 go to
        // each.
        float fraction;
        if constexpr (std::is_same<T, float>::value) {
            fraction = (newBins[loIdx].upperBound - old.lowerBound) / (old.upperBound - old.lowerBound);
        } else {
            fraction =
                static_cast<float>((newBins[loIdx].upperBound - old.lowerBound) / (old.upperBound - old.lowerBound));
        }
        // A fraction rounded above 1 must not move more than the bin holds.
        const uint32_t part =
            std::min(c, SaturateToUint32(static_cast<double>(std::floor(fraction * static_cast<float>(c)))));
        // Since part never exceeds c, the unsigned remainder cannot wrap. The limit matters for
        // large counts as well: 16777219 becomes 16777220 as a float.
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
    // An empty batch is a success and adds no bins, so a later HfmgMerge still starts from an
    // empty vector.
    if (input.length == 0) {
        return SUCCESS;
    }
    T minValue;
    T maxValue;
    ScanMinMax(input.data, input.length, minValue, maxValue);
    HfmgDistributeInter(numBins, minValue, (maxValue - minValue) / static_cast<T>(numBins), bins, input);
    return SUCCESS;
}

// The bin count is fixed by the first batch; a later call with another numBins is refused. The
// caller's bins stay untouched until the final swap.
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
    // The range only grows. Four bins over [0, 4] merged with data spanning [-2, 6] become four
    // bins of width 2 starting at -2.
    const T newMin = oldMin < dataMin ? oldMin : dataMin;
    const T newMax = oldMax > dataMax ? oldMax : dataMax;
    const T binWidth = (newMax - newMin) / static_cast<T>(numBins);
    // Absolute tolerance on both ends: a shift below FLT_EPSILON counts as no shift, and the old
    // counts are then added without splitting.
    const bool sameRange = std::fabs(newMax - oldMax) < static_cast<T>(FLT_EPSILON) &&
                           std::fabs(newMin - oldMin) < static_cast<T>(FLT_EPSILON);
    std::vector<DataBin<T>> newBins;
    HfmgDistributeInter(numBins, newMin, binWidth, newBins, input);
    HfmgMergeInter(bins, newBins, sameRange, newMin, binWidth);
    bins.swap(newBins);
    return SUCCESS;
}

// Records successively narrower candidate ranges as inclusive index pairs. The untrimmed range
// 0..n - 1 is not recorded itself, and one or two bins produce no range at all, which HfmgCompute
// reports as an error.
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
    // Each side must gather about 1/100000 of all counts per step, rounded up: 250000 counts give
    // 3. At least 1 is required, so empty bins do not end a scan.
    unsigned int stepSize = SaturateToUint32(std::ceil(static_cast<float>(total) / 100000.0));
    if (stepSize == 0) {
        stepSize = 1;
    }
    // Trimming stops once the span is down to a quarter of the bins, for example 512 of 2048.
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
            // The body runs before its test, so the left side advances by at least one bin.
            // Whichever side is then cut has moved at least that far, which guarantees that the
            // outer loop ends.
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
            // The side that needed more bins for the same count is the sparser tail, and only that
            // one is cut. If the left scan took 3 bins and the right one 1, start moves by 3; a
            // tie cuts the right end.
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
int HfmgCalculateLoss(std::vector<DataBin<T>>& bins, unsigned int dstBinNum, unsigned int startBin, unsigned int endBin,
                      float& loss) {
    if (dstBinNum == 0) {
        return ZERO_SIZE_ERROR;
    }
    if (bins.empty()) {
        return EMPTY_CONTAINER_ERROR;
    }
    // Built here for a single range; HfmgCompute builds one context and shares it among all its
    // candidates.
    const internal::HfmgLossContext<T> context(bins);
    context.AddLoss(dstBinNum, startBin, endBin, loss);
    return SUCCESS;
}

// For 8 bits half is 128. With an offset, min -1.0 and max 1.55 give s = 2.55 / 255 = 0.01 and
// offset -128 + 100 = -28, so the ends land on codes -128 and 127. Without an offset only maxValue
// counts, and its sign selects the divisor.
template <typename T>
void CalScaleOffset(T maxValue, T minValue, float& scale, int& offset, const HfmgAlgoParam& param) {
    const double half = util::HalfRange(param.numBits);
    // The exponent numBits - 1 is unsigned: for 0 bits it wraps and the base saturates.
    const int64_t base = SaturateToInt32(param.numBits == 0 ? HUGE_VAL : half);
    if (param.withOffset) {
        const T range = maxValue - minValue;
        const float s = static_cast<float>(static_cast<double>(range) / (2.0 * half - 1.0));
        // A vanishing range would make the division below useless, so the scale becomes 1 and the
        // offset follows from the rounded minimum itself.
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
    // A positive extreme must fit code base - 1, a negative one can use code -base: 1.27 / 127 and
    // 1.28 / 128 both give 0.01 for 8 bits. DBL_EPSILON keeps the divisor above zero for 1 bit,
    // where base - 1 is 0.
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
    // Number of integer codes, 256 for 8 bits; 2^32 does not fit an unsigned int, hence the
    // saturation.
    const unsigned int dstBinNum = SaturateToUint32(2.0 * util::HalfRange(param.numBits));
    const internal::HfmgLossContext<T> context(bins);
    std::vector<float> losses(ranges.size());
    context.RangeLosses(dstBinNum, ranges, losses.data());
    // The value ranges.size() means that no candidate has been chosen yet. NaN losses are skipped,
    // and the strict comparison lets the earliest, widest range win a tie. If every loss is NaN,
    // the first range is used.
    size_t best = ranges.size();
    float bestLoss = 0.0f;
    for (size_t k = 0; k < ranges.size(); ++k) {
        const float loss = losses[k];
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
    // The end index is inclusive, so one is added to reach the upper edge of that bin. With front
    // -1 and width 0.01, the pair 10, 189 means -0.9 to 0.9.
    T maxVal = std::fma(static_cast<T>(ranges[best].second + 1u), srcWidth, front);
    if (param.withOffset) {
        // The range is stretched to include 0, so that real zero falls exactly on the code equal
        // to the offset: 0.5 to 3 becomes 0 to 3.
        maxVal = maxVal > 0 ? maxVal : static_cast<T>(0);
        minVal = minVal < 0 ? minVal : static_cast<T>(0);
        CalScaleOffset(maxVal, minVal, scale, offset, param);
    } else {
        // The sign of the larger bound is kept because CalScaleOffset picks its divisor by it.
        const T dominant = std::fabs(maxVal) > std::fabs(minVal) ? maxVal : minVal;
        CalScaleOffset(dominant, static_cast<T>(0), scale, offset, param);
    }
    return SUCCESS;
}

// Handles one scale and offset pair, writing element 0 only.
template <typename T>
int ActArqCalibration(T minValue, T maxValue, const util::FloatData& scale, const util::IntData& offset,
                      const HfmgAlgoParam& param) {
    if (scale.data == nullptr || offset.data == nullptr) {
        return INVALID_DATA_ERROR;
    }
    // Worked out in locals and stored only after the scale has been accepted, so a failure leaves
    // the caller's arrays as they were.
    float s = 0.0f;
    int o = 0;
    if (param.withOffset) {
        CalScaleOffset(maxValue > 0 ? maxValue : static_cast<T>(0), minValue < 0 ? minValue : static_cast<T>(0), s, o,
                       param);
    } else {
        // The magnitude is never negative, so unlike in HfmgCompute a dominant minimum also
        // divides by base - 1: -2 and 1 at 8 bits give 2 / 127.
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

// The template bodies exist only in this source, so callers elsewhere link against these explicit
// instantiations. A new template or element type has to be added here as well.
#define KALIBRO_HFMG_INSTANTIATE(T)                                                                                   \
    template KALIBRO_API int HfmgMerge<T>(int, std::vector<DataBin<T>>&, const InputData<T>&);                        \
    template KALIBRO_API int HfmgDistribute<T>(int, std::vector<DataBin<T>>&, const InputData<T>&);                   \
    template KALIBRO_API void HfmgDistributeInter<T>(int, T, T, std::vector<DataBin<T>>&, const InputData<T>&);       \
    template KALIBRO_API void HfmgMergeInter<T>(std::vector<DataBin<T>>&, std::vector<DataBin<T>>&, bool, T, T);      \
    template KALIBRO_API void HfmgGetSearchRange<T>(std::vector<DataBin<T>>&,                                         \
                                                    std::vector<std::pair<unsigned int, unsigned int>>&);             \
    template KALIBRO_API int HfmgCalculateLoss<T>(std::vector<DataBin<T>>&, unsigned int, unsigned int, unsigned int, \
                                                  float&);                                                            \
    template KALIBRO_API int HfmgCompute<T>(std::vector<DataBin<T>>&, float&, int&, const HfmgAlgoParam&);            \
    template KALIBRO_API void CalScaleOffset<T>(T, T, float&, int&, const HfmgAlgoParam&);                            \
    template KALIBRO_API int ActArqCalibration<T>(T, T, const util::FloatData&, const util::IntData&,                 \
                                                  const HfmgAlgoParam&);

KALIBRO_HFMG_INSTANTIATE(float)
KALIBRO_HFMG_INSTANTIATE(double)

#undef KALIBRO_HFMG_INSTANTIATE

}  // namespace VexaCommon
