/*
 * Derives a quantization scale and offset for a tensor, or applies given ones by fake-quantizing
 * the tensor in place; the calibration field picks the path. Calibration runs in a fixed order:
 * the percentile selections trim the range, a list of clipping ratios becomes candidate scales, a
 * parallel search picks the candidate with the least error, and the factors are computed afresh
 * from the winner's index. The stages share the trimmed range and that index. The later inference
 * call reads the scale and offset that calibration wrote through the two views.
 */
#include "kalibro/quant/ifmr.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "kalibro/common/helpers.h"
#include "kalibro/common/log.h"
#include "kalibro/common/parallel.h"
#include "kalibro/common/quant_math.h"
#include "kalibro/common/status.h"
#include "kalibro/quant/ifmr_internal.h"

namespace VexaCommon {
namespace {

using internal::IfmrCandidates;

// 2^-52 as a float (bits 0x25800000): the smallest scale fake quantization accepts.
constexpr float kMinInferenceScale = 2.220446049250313e-16f;
// Beyond 2^24 float candidate indices are no longer exact.
constexpr float kMaxCandidateCount = 16777216.0f;
// Selections of at most this many values scan the data once through a bounded
// heap instead of copying it.
constexpr unsigned int kHeapSelectLimit = 65536;

// Total orders for the percentile selections: NaN ranks behind every number.
template <typename T>
struct RanksAbove {
    // Plain comparisons with NaN are false, which would make NaN equivalent to every number and
    // break the strict weak ordering the heap and nth_element calls need. The second clause puts
    // any number ahead of NaN, and two NaNs compare as equivalent.
    bool operator()(T a, T b) const { return a > b || (util::IsNan(b) && !util::IsNan(a)); }
};
template <typename T>
struct RanksBelow {
    bool operator()(T a, T b) const { return a < b || (util::IsNan(b) && !util::IsNan(a)); }
};

// The k-th value (1-based, 1 <= k <= length) in the order `before`.
template <typename T, typename Before>
T KthInOrder(const T* data, unsigned int length, unsigned int k, Before before) {
    // The integer division makes the heap path apply only when k is at most an eighth of the data:
    // 800 values allow k up to 100, and fewer than 8 values take the copy path. Both paths return
    // the same value.
    if (k <= kHeapSelectLimit && k <= length / 8) {
        // Heap top = the latest in order among the k best so far.
        std::vector<T> heap(data, data + k);
        std::make_heap(heap.begin(), heap.end(), before);
        for (unsigned int j = k; j < length; ++j) {
            // A value that ties with the top is not inserted, since swapping equals would leave
            // the k-th value unchanged.
            if (before(data[j], heap.front())) {
                // pop_heap moves the top to the back, where it is overwritten, and push_heap then
                // restores the heap, so the size stays k.
                std::pop_heap(heap.begin(), heap.end(), before);
                heap.back() = data[j];
                std::push_heap(heap.begin(), heap.end(), before);
            }
        }
        return heap.front();
    }
    std::vector<T> copy(data, data + length);
    // nth_element reorders its input, so it works on a copy. The caller's data stays untouched for
    // the second selection and the candidate search.
    std::nth_element(copy.begin(), copy.begin() + (k - 1), copy.end(), before);
    return copy[k - 1];
}

// Number of values beyond a percentile cut, in unsigned 32-bit arithmetic
// (a floor above length wraps to a huge size that the caller rejects).
unsigned int CutSize(unsigned int length, float percentile) {
    // With percentile 1 the subtraction below would give 0, which the caller rejects; 1 selects
    // the extreme value itself. Floats next to 1 differ from it by far more than this tolerance,
    // so the test amounts to equality.
    if (std::fabs(percentile - 1.0f) < kMinInferenceScale) {
        return 1;
    }
    // For 1000 values and percentile 0.75, 750 are kept and the cut is 250, so the 250th largest
    // (or smallest) value becomes the limit. The length is rounded to float first, which is
    // inexact above 2^24.
    const float kept = std::floor(static_cast<float>(length) * percentile);
    return length - util::SaturateToUint32(static_cast<double>(kept));
}

// The search and the final factors both take their ratio from here, so an index stands for the
// same ratio in both. With startRatio 0.5 and step 0.25, index 2 gives 1.0.
float CandidateRatio(const IfmrParam& param, unsigned int i) {
    return std::fma(param.step, static_cast<float>(i), param.startRatio);
}

// -round(min / scale) - 2^(b-1), saturated to the int range.
int AsymmetricOffset(double roundedQuotient, unsigned int numBits) {
    // Works in 64 bits because negating the smallest int, or subtracting the base from it, would
    // overflow 32. For 8 bits and a rounded quotient of -100 the offset is 100 - 128 = -28; a
    // minimum of 0 gives -128.
    const int64_t base = util::SaturateToInt32(util::HalfRange(numBits));
    const int64_t q = util::SaturateToInt32(roundedQuotient);
    return util::SaturateToInt32(static_cast<double>(-q - base));
}

// Number of steps between the lowest and highest code, which divides the range to give the scale:
// 2 * 128 - 1 = 255 for 8 bits.
unsigned int AsymmetricLimit(unsigned int numBits) {
    return util::SaturateToUint32(2.0 * util::HalfRange(numBits) - 1.0);
}

// Signed codes reach one step further on the negative side: for 8 bits the limit is 127 when
// positive and 128 otherwise. One bit leaves 0 on the positive side, which callers must test
// before dividing.
unsigned int SymmetricLimit(unsigned int numBits, bool positive) {
    const double half = util::HalfRange(numBits);
    return util::SaturateToUint32(positive ? half - 1.0 : half);
}

// Runs ahead of both modes, because calibration writes element 0 of the two views and inference
// reads it.
int CheckIfmrQuantParams(const void* data, const util::FloatData& scale, const util::IntData& offset) {
    if (data == nullptr || scale.data == nullptr || offset.data == nullptr) {
        KALIBRO_LOG(ERROR, "Empty pointer, all input tensor is empty\n");
        return BAD_PARAMETERS_ERROR;
    }
    if (scale.length != 1 || offset.length != 1) {
        KALIBRO_LOG(ERROR, "scale.length = %u and offset.length = %u should be 1.\n", scale.length, offset.length);
        return BAD_PARAMETERS_ERROR;
    }
    return SUCCESS;
}

// ---- asymmetric search and factors --------------------------------------

template <typename T>
int IfmrQuantWithOffset(const T* data, unsigned int length, const MaxMinValue<T>& maxMin, const IfmrParam& param,
                        unsigned int count, unsigned int& best) {
    // Only the upper clip moves with the ratio; the lower one stays at the trimmed minimum. For 8
    // bits, minimum -1, maximum 1.55 and ratio 1, the scale is 2.55 / 255 = 0.01.
    const unsigned int maxLimit = AsymmetricLimit(param.numBits);
    if (maxLimit == 0) {
        KALIBRO_LOG(ERROR, "[%s]maxLimit should not be zero.\n", __func__);
        return GENERIC_ERROR;
    }
    // Scales are prepared and checked in candidate order on this thread, so the
    // check's messages come out in a fixed order.
    IfmrCandidates<T> candidates;
    for (unsigned int i = 0; i < count; ++i) {
        const float ratio = CandidateRatio(param, i);
        T clipMax;
        T s;
        if constexpr (std::is_same<T, float>::value) {
            clipMax = ratio * maxMin.maxValue;
            s = (clipMax - maxMin.minValue) / static_cast<float>(maxLimit);
        } else {
            clipMax = static_cast<double>(ratio) * maxMin.maxValue;
            s = (clipMax - maxMin.minValue) / static_cast<double>(maxLimit);
        }
        // A negative ratio can push the upper clip below the minimum and make the scale negative.
        // Skipped candidates leave gaps, so Add stores i: a position in the list need not equal
        // the candidate's index.
        if (s < 0 || util::ProcessScale(s) != SUCCESS) {
            continue;
        }
        candidates.Add(i, maxMin.minValue, clipMax, s);
    }
    // If no candidate passed, best becomes 0 and the result is still SUCCESS. The factors are then
    // built from startRatio, and their own scale check decides the outcome.
    best = internal::EvaluateCandidates(data, length, candidates);
    return SUCCESS;
}

// Turns the winning ratio into the stored factors. With maximum 1.55, minimum -1, ratio 1 and 8
// bits, the scale is about 0.01 and the offset -28. The scale is written before it is checked, so
// a failure leaves it overwritten and the offset unchanged.
int CalScaleWithOffset(float maxValue, float minValue, float ratio, unsigned int numBits, const util::FloatData& scale,
                       const util::IntData& offset) {
    const unsigned int maxLimit = AsymmetricLimit(numBits);
    scale.data[0] = std::fma(maxValue, ratio, -minValue) / static_cast<float>(maxLimit);
    const int ret = util::ProcessScale(scale.data[0]);
    if (ret != SUCCESS) {
        KALIBRO_LOG(ERROR, "[%s]scale failed.\n", __func__);
        return ret;
    }
    // Has to follow the scale check, as it divides by the stored scale.
    offset.data[0] = AsymmetricOffset(util::RoundHalfAway(minValue / scale.data[0]), numBits);
    return SUCCESS;
}

// The double overload narrows the upper clip and the scale to float. The offset is computed from
// the stored float scale, not from a double intermediate, so it matches the scale that inference
// will read.
int CalScaleWithOffset(double maxValue, double minValue, float ratio, unsigned int numBits,
                       const util::FloatData& scale, const util::IntData& offset) {
    const unsigned int maxLimit = AsymmetricLimit(numBits);
    const float clipMax = static_cast<float>(static_cast<double>(ratio) * maxValue);
    scale.data[0] = static_cast<float>((static_cast<double>(clipMax) - minValue) / static_cast<double>(maxLimit));
    const int ret = util::ProcessScale(scale.data[0]);
    if (ret != SUCCESS) {
        KALIBRO_LOG(ERROR, "[%s]scale failed.\n", __func__);
        return ret;
    }
    offset.data[0] = AsymmetricOffset(util::RoundHalfAway(minValue / static_cast<double>(scale.data[0])), numBits);
    return SUCCESS;
}

// ---- symmetric search and factors ---------------------------------------

template <typename T>
T DominantExtreme(const MaxMinValue<T>& maxMin) {
    // A tie goes to the minimum: for the range [-2, 2] this returns -2, which selects the larger
    // negative limit. The sign of the result matters to the callers as well as its magnitude.
    return std::fabs(maxMin.maxValue) > std::fabs(maxMin.minValue) ? maxMin.maxValue : maxMin.minValue;
}

// Here the ratio shrinks or widens both sides together, giving the range [-clip, clip]. For 8
// bits, maximum 1.27, minimum -0.5 and ratio 1, the limit is 127 and the scale 1.27 / 127 = 0.01.
template <typename T>
int IfmrQuantWithoutOffset(const T* data, unsigned int length, const MaxMinValue<T>& maxMin, const IfmrParam& param,
                           unsigned int count, unsigned int& best) {
    const T dominant = DominantExtreme(maxMin);
    const unsigned int maxLimit = SymmetricLimit(param.numBits, dominant > 0);
    if (maxLimit == 0) {
        KALIBRO_LOG(ERROR, "[%s]maxLimit should not be zero.\n", __func__);
        return GENERIC_ERROR;
    }
    const float maxAbs = std::fabs(static_cast<float>(dominant));
    IfmrCandidates<T> candidates;
    for (unsigned int i = 0; i < count; ++i) {
        // The clip is formed in single precision for double data too, in line with the float
        // factors computed after the search.
        const float clip = CandidateRatio(param, i) * maxAbs;
        T s;
        if constexpr (std::is_same<T, float>::value) {
            s = clip / static_cast<float>(maxLimit);
        } else {
            s = static_cast<double>(clip) / static_cast<double>(maxLimit);
        }
        if (util::ProcessScale(s) != SUCCESS) {
            KALIBRO_LOG(ERROR, "[%s]scale is illegal.\n", __func__);
            continue;
        }
        candidates.Add(i, -static_cast<T>(clip), static_cast<T>(clip), s);
    }
    best = internal::EvaluateCandidates(data, length, candidates);
    return SUCCESS;
}

// Both limits are tested, so one bit is refused here whatever the sign of the dominant extreme,
// while the search refuses it only when that extreme is positive.
template <typename T>
int CalScaleWithoutOffset(const MaxMinValue<T>& maxMin, float ratio, unsigned int numBits, const util::FloatData& scale,
                          const util::IntData& offset) {
    const unsigned int negativeLimit = SymmetricLimit(numBits, false);
    const unsigned int positiveLimit = SymmetricLimit(numBits, true);
    if (negativeLimit == 0 || positiveLimit == 0) {
        KALIBRO_LOG(ERROR, "[%s]min or max should not be zero.\n", __func__);
        return NUMERICAL_ERROR;
    }
    const float dominant = static_cast<float>(DominantExtreme(maxMin));
    const float maxAbs = std::fabs(dominant);
    // The product of two floats is exact in double, so narrowing it rounds once and yields the
    // same clip as the single-precision product in the search.
    const float clip = static_cast<float>(static_cast<double>(ratio) * static_cast<double>(maxAbs));
    scale.data[0] = clip / static_cast<float>(dominant > 0 ? positiveLimit : negativeLimit);
    const int ret = util::ProcessScale(scale.data[0]);
    if (ret != SUCCESS) {
        KALIBRO_LOG(ERROR, "[%s]scale failed.\n", __func__);
        return ret;
    }
    offset.data[0] = 0;
    return SUCCESS;
}

// ---- stages ---------------------------------------------------------------

template <typename T>
int IfmrQuantCalibration(T* data, unsigned int length, const IfmrParam& param, const util::FloatData& scale,
                         const util::IntData& offset) {
    // Rejected before anything is allocated: a zero or NaN step, or a count
    // beyond exact float indices, would ask for billions of candidates.
    const float quotient = (param.endRatio - param.startRatio) / param.step + 1.0f;
    // The negated comparison catches NaN as well as infinity, since a NaN comparison is false. A
    // negative step is accepted if endRatio lies below startRatio, because the quotient is then
    // positive.
    if (param.step == 0.0f || !(std::fabs(quotient) <= FLT_MAX) || quotient > kMaxCandidateCount) {
        KALIBRO_LOG(ERROR,
                    "startRatio = %f, endRatio = %f and step = %f do not give a finite candidate count of at most "
                    "16777216.\n",
                    static_cast<double>(param.startRatio), static_cast<double>(param.endRatio),
                    static_cast<double>(param.step));
        return BAD_PARAMETERS_ERROR;
    }
    // Truncation keeps whole steps: ratios 0.5 to 1.0 with step 0.25 give a quotient of 3 and the
    // candidates 0.5, 0.75 and 1.0. A step pointing away from endRatio gives no candidates, and
    // casting a negative quotient to unsigned could be undefined, hence the test. With none,
    // startRatio is used.
    const unsigned int count = quotient < 1.0f ? 0u : static_cast<unsigned int>(quotient);

    MaxMinValue<T> maxMin{};
    int ret = FindMaxAndMinValueWithPercentile(data, length, maxMin, param.maxPercentile, param.minPercentile);
    if (ret != SUCCESS) {
        KALIBRO_LOG(ERROR, "FindMaxAndMinValueWithPercentile failed.\n");
        return ret;
    }
    unsigned int best = 0;
    if (param.withOffset) {
        ret = IfmrQuantWithOffset(data, length, maxMin, param, count, best);
        if (ret != SUCCESS) {
            KALIBRO_LOG(ERROR, "IfmrQuantWithOffset failed.\n");
            return ret;
        }
        // The search hands back an index, not a scale, so the ratio is rebuilt from it and the
        // factors are computed in the precision in which they are stored.
        ret = CalScaleWithOffset(maxMin.maxValue, maxMin.minValue, CandidateRatio(param, best), param.numBits, scale,
                                 offset);
        if (ret != SUCCESS) {
            KALIBRO_LOG(ERROR, "CalScaleWithOffset failed.\n");
            return ret;
        }
        return SUCCESS;
    }
    ret = IfmrQuantWithoutOffset(data, length, maxMin, param, count, best);
    if (ret != SUCCESS) {
        KALIBRO_LOG(ERROR, "IfmrQuantWithoutOffset failed.\n");
        return ret;
    }
    ret = CalScaleWithoutOffset(maxMin, CandidateRatio(param, best), param.numBits, scale, offset);
    if (ret != SUCCESS) {
        KALIBRO_LOG(ERROR, "CalScaleWithoutOffset failed.\n");
        return ret;
    }
    return SUCCESS;
}

// Each value is divided by the scale, rounded, shifted by the offset, clamped to the code range
// and mapped back. With scale 0.01 and offset -28, 0.257 becomes 26, then code -2, then 26 again,
// and 0.26 is stored. Too small a scale is refused before any value changes.
template <typename T>
int ClipAndQuant(T* data, unsigned int length, unsigned int numBits, float scale, int offset) {
    if (scale < kMinInferenceScale) {
        KALIBRO_LOG(ERROR, "scale value should not be less than zero!\n");
        return NUMERICAL_ERROR;
    }
    const util::QuantBounds bounds = util::GetQuantBounds(numBits);
    for (unsigned int j = 0; j < length; ++j) {
        const T quotient = data[j] / static_cast<T>(scale);
        int64_t q = util::SaturateToInt32(static_cast<double>(util::RoundHalfAway(quotient)));
        // The sum is taken in 64 bits, because a saturated quotient plus the offset may leave the
        // int range before the clamp brings it back.
        q = util::Clamp<int64_t>(q + offset, bounds.lo, bounds.hi);
        // The product is formed in single precision for double data as well, so the stored values
        // are floats widened to T.
        data[j] = static_cast<T>(static_cast<float>(q - offset) * scale);
    }
    return SUCCESS;
}

template <typename T>
int IfmrQuantInference(T* data, unsigned int length, const IfmrParam& param, const util::FloatData& scale,
                       const util::IntData& offset) {
    const int ret = ClipAndQuant(data, length, param.numBits, scale.data[0], offset.data[0]);
    if (ret != SUCCESS) {
        KALIBRO_LOG(ERROR, "ClipAndQuant failed.\n");
        return ret;
    }
    return SUCCESS;
}

// Checks the arguments common to both modes, then dispatches. Data is modified in inference mode
// only; calibration just reads it and writes the two views.
template <typename T>
int IfmrQuantInternel(T* data, unsigned int length, const IfmrParam& param, const util::FloatData& scale,
                      const util::IntData& offset) {
    if (CheckIfmrQuantParams(data, scale, offset) != SUCCESS) {
        KALIBRO_LOG(ERROR, "CheckIfmrQuantParams failed.");
        return BAD_PARAMETERS_ERROR;
    }
    if (param.calibration > 1) {
        KALIBRO_LOG(ERROR, "ifmrParam.calibration = %u.\n", param.calibration);
        return BAD_PARAMETERS_ERROR;
    }
    if (param.calibration == 0) {
        return IfmrQuantCalibration<T>(data, length, param, scale, offset);
    }
    return IfmrQuantInference(data, length, param, scale, offset);
}

}  // namespace

// Selects each end of the range independently. maxMin is written only on success, so a failing
// call leaves the caller's values as they were.
template <typename T>
int FindMaxAndMinValueWithPercentile(T* data, unsigned int length, MaxMinValue<T>& maxMin, float maxPercentile,
                                     float minPercentile) {
    const unsigned int maxSize = CutSize(length, maxPercentile);
    const unsigned int minSize = CutSize(length, minPercentile);
    // Establishes the 1 <= k <= length that KthInOrder relies on. Empty data always ends here: its
    // cut is either 0 or larger than the length.
    if (maxSize == 0 || minSize == 0 || maxSize > length || minSize > length) {
        KALIBRO_LOG(ERROR, "maxSize > length may rise array bound error!\n");
        return NUMERICAL_ERROR;
    }
    if (data == nullptr) {
        KALIBRO_LOG(ERROR, "Empty pointer, all input tensor is empty\n");
        return BAD_PARAMETERS_ERROR;
    }
    const T upper = KthInOrder(data, length, maxSize, RanksAbove<T>());
    const T lower = KthInOrder(data, length, minSize, RanksBelow<T>());
    // Forcing zero into the range gives the asymmetric scale a span that starts at or below 0:
    // values from 3 to 5 yield a minimum of 0. A NaN selection fails the comparison and also
    // becomes 0.
    maxMin.maxValue = upper > 0 ? upper : static_cast<T>(0);
    maxMin.minValue = lower < 0 ? lower : static_cast<T>(0);
    return SUCCESS;
}

// The template body lives in this source file, so other translation units can link only to the
// types instantiated here.
template KALIBRO_API int FindMaxAndMinValueWithPercentile<float>(float*, unsigned int, MaxMinValue<float>&, float,
                                                                 float);
template KALIBRO_API int FindMaxAndMinValueWithPercentile<double>(double*, unsigned int, MaxMinValue<double>&, float,
                                                                  float);

int IfmrQuant(float* data, unsigned int length, const IfmrParam& ifmrParam, const util::FloatData& scale,
              const util::IntData& offset) {
    return IfmrQuantInternel(data, length, ifmrParam, scale, offset);
}

int IfmrQuant(double* data, unsigned int length, const IfmrParam& ifmrParam, const util::FloatData& scale,
              const util::IntData& offset) {
    return IfmrQuantInternel(data, length, ifmrParam, scale, offset);
}

// ---- the candidate search --------------------------------------------------
//
// count x length quantize-dequantize errors. Several candidates are evaluated
// per pass over the data, each with its own running single-precision sum in
// element order, so no candidates x length error buffer is needed and every
// loss is bit-identical to the plain per-candidate loop.

namespace internal {
namespace {

// Candidates per pass of the portable path.
constexpr unsigned int kPortableGroup = 8;

// The error is taken against the unclamped x, so clipped outliers count. For x 1.5, range [0, 1],
// scale 0.25 and length 4, q is 4, the restored value 1, and the term 0.25 / 4 = 0.0625. Dividing
// each term, not the final sum, is part of the rounding that the vector kernel reproduces.
inline float ElementError(float x, float lo, float hi, float s, float len) {
    const float c = util::Clamp(x, lo, hi);
    const float q = util::RoundHalfAway(c / s);
    const float d = static_cast<float>(static_cast<double>(q) * static_cast<double>(s));
    const float diff = d - x;
    return diff * diff / len;
}

// Stays in double until the finished term is narrowed, as the running sums are single precision
// for both types.
inline float ElementError(double x, double lo, double hi, double s, double len) {
    const double c = util::Clamp(x, lo, hi);
    const double q = util::RoundHalfAway(c / s);
    const double diff = x - s * q;
    return static_cast<float>(diff * diff / len);
}

// The data is walked once for the whole group, yet each sum still receives its terms in element
// order; regrouping the additions would change the rounding. m must not exceed kPortableGroup, the
// size of sums.
template <typename T>
void LossGroupPortable(const T* data, unsigned int length, const T* lo, const T* hi, const T* s, unsigned int m,
                       float* out) {
    float sums[kPortableGroup] = {};
    const T len = static_cast<T>(length);
    for (unsigned int j = 0; j < length; ++j) {
        const T x = data[j];
        for (unsigned int k = 0; k < m; ++k) {
            sums[k] += ElementError(x, lo[k], hi[k], s[k], len);
        }
    }
    std::copy(sums, sums + m, out);
}

// Runs `loss(g, m)` for the groups of at most `group` candidates in
// [begin, end).
template <typename Loss>
void ForGroups(int64_t begin, int64_t end, unsigned int group, Loss&& loss) {
    // The last group may be short: 20 candidates in groups of 8 give calls with g = 0, 8 and 16
    // and sizes 8, 8 and 4.
    for (int64_t g = begin; g < end; g += group) {
        loss(g, static_cast<unsigned int>(std::min<int64_t>(group, end - g)));
    }
}

}  // namespace

// The work is split by candidate, not by data, so one thread forms each complete sum and the
// blocks write separate parts of losses. That array needs room for candidates.Size() values.
template <typename T>
void CandidateLosses(const T* data, unsigned int length, const IfmrCandidates<T>& candidates, float* losses) {
    const int64_t n = static_cast<int64_t>(candidates.Size());
    // The dispatch point of the family: float data takes the vector kernel.
    const bool avx2 = std::is_same<T, float>::value && util::internal::ActiveIsa() == util::internal::Isa::kAvx2;
    const T* lo = candidates.lo.data();
    const T* hi = candidates.hi.data();
    const T* s = candidates.scale.data();
    util::ParallelForBlocks(n, [&](int64_t begin, int64_t end) {
        if (length == 0) {
            std::fill(losses + begin, losses + end, 0.0f);
            return;
        }
#if KALIBRO_X86
        // The kernel takes float pointers, so the call must be discarded at compile time for
        // double. The inner test is made at run time, because AVX2 instructions cannot run on a
        // processor that lacks them.
        if constexpr (std::is_same<T, float>::value) {
            if (avx2) {
                ForGroups(begin, end, kIfmrAvx2Group, [&](int64_t g, unsigned int m) {
                    IfmrLossGroupAvx2(data, length, lo + g, hi + g, s + g, m, losses + g);
                });
                return;
            }
        }
#endif
        ForGroups(begin, end, kPortableGroup, [&](int64_t g, unsigned int m) {
            LossGroupPortable(data, length, lo + g, hi + g, s + g, m, losses + g);
        });
    });
    (void)avx2;
}

// Maps the winning list position back to the original candidate index. With losses NaN, 0.3, 0.2,
// 0.2 and stored indices 1, 2, 4, 5, position 2 wins and 4 is returned.
template <typename T>
unsigned int EvaluateCandidates(const T* data, unsigned int length, const IfmrCandidates<T>& candidates) {
    if (candidates.Size() == 0) {
        return 0;
    }
    std::vector<float> losses(candidates.Size());
    CandidateLosses(data, length, candidates, losses.data());
    size_t best = candidates.Size();
    for (size_t k = 0; k < losses.size(); ++k) {
        // A NaN accepted as the first best would never be replaced, since no loss compares less
        // than it.
        if (util::IsNan(losses[k])) {
            continue;
        }
        // best equal to Size() means that nothing has been chosen yet, and testing it first avoids
        // reading past the end of losses. The strict comparison keeps the earlier candidate on a
        // tie.
        if (best == candidates.Size() || losses[k] < losses[best]) {
            best = k;
        }
    }
    return best == candidates.Size() ? 0u : candidates.index[best];
}

template void CandidateLosses<float>(const float*, unsigned int, const IfmrCandidates<float>&, float*);
template void CandidateLosses<double>(const double*, unsigned int, const IfmrCandidates<double>&, float*);
template unsigned int EvaluateCandidates<float>(const float*, unsigned int, const IfmrCandidates<float>&);
template unsigned int EvaluateCandidates<double>(const double*, unsigned int, const IfmrCandidates<double>&);

}  // namespace internal
}  // namespace VexaCommon
