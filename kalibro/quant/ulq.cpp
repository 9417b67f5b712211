/*
 * Simulates quantization by clamping, scaling, rounding and scaling back, and maintains the bounds
 * and scales this needs. Ulq works with one scale and offset, UlqDiff sums the gradients for the
 * upper and lower bound, and ClipCheck rolls illegal bounds back to the last legal ones. For
 * channel-wise weights ScaleArqInit derives the scales and WtsFakeQuant applies them; both give
 * value i to channel i mod channelNum and need the same reciprocal setting. No state is kept here
 * between calls: bounds, scales and shapes live with the caller.
 */
#include "kalibro/quant/ulq.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "kalibro/common/log.h"
#include "kalibro/common/parallel.h"
#include "kalibro/common/quant_math.h"
#include "kalibro/common/status.h"
#include "kalibro/quant/ulq_internal.h"

namespace VexaCommon {
namespace {

// Below it a scale counts as zero in the retrain path (0x358637BD).
constexpr float kScaleFloor = 1e-6f;

void UlqBlock(const float* in, float* out, size_t n, float clipMin, double clipMax, float s) {
    const float hi = static_cast<float>(clipMax);
#if KALIBRO_ULQ_X86
    if (ulq_internal::HasAvx2()) {
        ulq_internal::UlqBlockAvx2(in, out, n, clipMin, hi, s);
        return;
    }
#endif
    for (size_t i = 0; i < n; ++i) {
        out[i] = ulq_internal::UlqElement(in[i], clipMin, hi, s);
    }
}

void UlqBlock(const double* in, double* out, size_t n, float clipMin, double clipMax, float s) {
    const double lo = static_cast<double>(clipMin);
    const double sd = static_cast<double>(s);
    for (size_t i = 0; i < n; ++i) {
        const double x = in[i];
        const double c = x < lo ? lo : (x > clipMax ? clipMax : x);
        out[i] = sd * util::RoundHalfAway(c / sd);
    }
}

// e = (round(t) - t) / 255 with the precision of each type.
inline float RoundingResidue(float t) {
    // The difference is taken in double and narrowed to float once. The factor is the float 1/255
    // widened, not the double 1/255 of the overload below, so the two can differ slightly for
    // equal t.
    const double diff = static_cast<double>(util::RoundHalfAway(t)) - static_cast<double>(t);
    return static_cast<float>(diff * static_cast<double>(1.0f / 255.0f));
}
inline double RoundingResidue(double t) {
    return (util::RoundHalfAway(t) - t) * (1.0 / 255.0);
}

// acc + a * g: one fused multiply-add for float, separate product and sum for double.
inline float Accumulate(float acc, float a, float g) {
    return std::fma(a, g, acc);
}
inline double Accumulate(double acc, double a, double g) {
    return acc + a * g;
}

}  // namespace

template <typename T>
void Ulq(const T* in, T* out, int length, const util::FloatData& scale, const util::IntData& offset, int numBits) {
    if (length <= 0) {
        return;
    }
    const float s = scale.data[0];
    const int o = offset.data[0];
    // The bounds are the lowest and highest of 2^numBits steps starting at the offset. With 8
    // bits, o = -128 and s = 0.5 they are -64 and 63.5, so 70 comes out as 63.5 and 10.3 as 10.5
    // (20.6 rounded to 21).
    const double clipMax =
        (static_cast<double>(o) + std::pow(2.0, static_cast<double>(numBits)) - 1.0) * static_cast<double>(s);
    const float clipMin = static_cast<float>(o) * s;
    // Every element is independent: any split gives the same bits.
    util::ParallelForBlocks(length, [&](int64_t begin, int64_t end) {
        UlqBlock(in + begin, out + begin, static_cast<size_t>(end - begin), clipMin, clipMax, s);
    });
}

template <typename T>
std::vector<T> UlqDiff(const T* x, const T* grad, int length, std::vector<T> params) {
    T gMax = 0;
    T gMin = 0;
    if (length <= 0 || params.size() < 4) {
        return {gMax, gMin};
    }
    const T upperTest = params[0];
    const T lowerTest = params[1];
    const T range = params[2] - params[3];
    // This depends only on params, so one value serves both outer branches. range is a divisor
    // here and in the loop: params[2] and params[3] must differ.
    const T outside = RoundingResidue(params[3] * static_cast<T>(255) / range);
    for (int i = 0; i < length; ++i) {
        const T g = grad[i];
        // The weights of g for gMax and gMin add up to 1 in the outer branches and to 0 in the
        // middle one, which also takes values equal to a threshold. With range = 2, x = 0.5 gives
        // 63.75, rounded to 64, so e = 0.25 / 255, about 0.00098.
        if (x[i] > upperTest) {
            gMax = Accumulate(gMax, static_cast<T>(1) + outside, g);
            gMin = Accumulate(gMin, -outside, g);
        } else if (x[i] < lowerTest) {
            gMax = Accumulate(gMax, outside, g);
            gMin = Accumulate(gMin, static_cast<T>(1) - outside, g);
        } else {
            const T e = RoundingResidue(x[i] * static_cast<T>(255) / range);
            gMax = Accumulate(gMax, e, g);
            gMin = Accumulate(gMin, -e, g);
        }
    }
    return {gMax, gMin};
}

template <typename T>
bool ClipCheck(T& clipMax, T& clipMin, T& lastMax, T& lastMin) {
    // This must come first: a NaN makes the comparisons further down false and would be stored as
    // a last legal bound.
    if (util::IsNan(clipMax) || util::IsNan(clipMin)) {
        // A NaN bound is rejected like an illegal one; the other bound is
        // judged on its own sign.
        const bool maxLegal = !util::IsNan(clipMax) && clipMax >= static_cast<T>(0);
        const bool minLegal = !util::IsNan(clipMin) && clipMin <= static_cast<T>(0);
        if (maxLegal) {
            lastMax = clipMax;
        } else {
            clipMax = lastMax;
        }
        if (minLegal) {
            lastMin = clipMin;
        } else {
            clipMin = lastMin;
        }
        return !maxLegal && !minLegal;
    }
    // Equal or crossed bounds say nothing about which one is wrong, so both are rolled back. The
    // result is true only when both bounds were replaced.
    if (clipMax <= clipMin) {
        clipMax = lastMax;
        clipMin = lastMin;
        return true;
    }
    // Here clipMin < clipMax < 0, so clipMin is legal without a test. With last bounds 6 and -6,
    // the pair -1 and -3 becomes 6 and -3, and lastMin becomes -3.
    if (clipMax < static_cast<T>(0)) {
        clipMax = lastMax;
        lastMin = clipMin;
        return false;
    }
    lastMax = clipMax;
    if (clipMin > static_cast<T>(0)) {
        clipMin = lastMin;
    } else {
        lastMin = clipMin;
    }
    return false;
}

template <typename T>
int ScaleArqInit(int length, const T* data, T* maxOut, T* minOut, WeightUlqParam param) {
    // qmax = 2^(b-1) is kept in double: no integer conversion to overflow.
    const double qmax = std::pow(2.0, static_cast<double>(param.numBits) - 1.0);
    // One bit would give qmax = 1 and a posDivisor of 0.
    if (qmax < 2.0) {
        KALIBRO_LOG(ERROR, "The numBits = %d should be greater than 1!\n", param.numBits);
        return BAD_PARAMETERS_ERROR;
    }
    const int channels = param.channelNum;
    if (channels < 1) {
        if (length <= 0) {
            return SUCCESS;
        }
        KALIBRO_LOG(ERROR, "The channelNum = %d should be greater than 0!\n", channels);
        return BAD_PARAMETERS_ERROR;
    }
    // Starting from 0 keeps 0 inside each range: a channel of only positive values reports a
    // minimum of 0.
    for (int c = 0; c < channels; ++c) {
        maxOut[c] = 0;
        minOut[c] = 0;
    }
    int c = 0;
    for (int i = 0; i < length; ++i) {
        const T v = data[i];
        if (maxOut[c] < v) {
            maxOut[c] = v;
        }
        if (minOut[c] > v) {
            minOut[c] = v;
        }
        if (++c == channels) {
            c = 0;
        }
    }
    const float negDivisor = static_cast<float>(qmax);
    const float posDivisor = static_cast<float>(qmax - 1.0);
    for (int k = 0; k < channels; ++k) {
        // The larger magnitude picks the divisor, and a tie takes the positive side. With 8 bits,
        // -6.4 and 2.54 give 6.4 / 128 = 0.05, while -1 and 1 give 1 / 127.
        const float s = -minOut[k] > maxOut[k] ? -minOut[k] / negDivisor : maxOut[k] / posDivisor;
        // An all-zero channel gets scale 1, which is its own reciprocal, instead of a 0 that would
        // later be divided by.
        if (s < kScaleFloor) {
            param.scale[k] = 1.0f;
        } else {
            param.scale[k] = param.reciprocal ? 1.0f / s : s;
        }
    }
    return SUCCESS;
}

template <typename T>
int WtsFakeQuant(const Input<T>& input, T* out, const float* scale, int numBits, bool reciprocal) {
    const double half = std::pow(2.0, static_cast<double>(numBits) - 1.0);
    const float lo = -static_cast<float>(half);
    const float hi = static_cast<float>(half - 1.0);
    if (input.length < 1) {
        return SUCCESS;
    }
    const int channels = input.channelNum;
    if (channels < 1) {
        KALIBRO_LOG(ERROR, "The channelNum = %d should be greater than 0!\n", channels);
        return BAD_PARAMETERS_ERROR;
    }
    int c = 0;
    for (int i = 0; i < input.length; ++i) {
        float s = scale[c];
        // The stored value is lifted before it is inverted, so a stored 0 becomes 1e-6 and neither
        // division below meets 0.
        if (s < kScaleFloor) {
            s = s + kScaleFloor;
        }
        if (reciprocal) {
            s = 1.0f / s;
        }
        // With 8 bits and s = 0.05, 1.23 becomes 24.6, then 25, and comes out as 1.25; 10 becomes
        // 200, is limited to 127 and comes out as 6.35.
        float q = util::RoundHalfAway(input.data[i] / s);
        q = q < lo ? lo : (q > hi ? hi : q);
        out[i] = q * s;
        if (++c == channels) {
            c = 0;
        }
    }
    return SUCCESS;
}

template <typename T>
void TransposeAB(T* data, int length, std::vector<int>& shape) {
    // A rejected call leaves data and shape untouched and reports only through the log, as there
    // is no return value.
    if (shape.size() < 2) {
        KALIBRO_LOG(ERROR, "The shape dimensions less than 2!\n");
        return;
    }
    // 64-bit product; a negative dimension or a product beyond any int length
    // cannot match.
    int64_t total = 1;
    bool matches = true;
    for (int d : shape) {
        if (d < 0 || __builtin_mul_overflow(total, static_cast<int64_t>(d), &total)) {
            matches = false;
            break;
        }
    }
    if (!matches || total != static_cast<int64_t>(length)) {
        KALIBRO_LOG(ERROR, "The length and length calculated by shape are different!\n");
        return;
    }
    if (length == 0) {
        std::swap(shape[0], shape[1]);
        return;
    }
    const size_t rows = static_cast<size_t>(shape[0]);
    const size_t cols = static_cast<size_t>(shape[1]);
    size_t inner = 1;
    for (size_t k = 2; k < shape.size(); ++k) {
        inner *= static_cast<size_t>(shape[k]);
    }
    // Blocks would overwrite each other in place, so the move reads from a copy. rows and cols
    // were taken before the swap and keep describing the old layout.
    const std::vector<T> copy(data, data + length);
    std::swap(shape[0], shape[1]);
    for (size_t a = 0; a < rows; ++a) {
        for (size_t b = 0; b < cols; ++b) {
            // Block (a, b) moves to (b, a) as a whole. For shape {2, 3, 4} inner is 4, and block a
            // = 0, b = 2 moves from offset 8 to offset 16.
            std::memcpy(data + (b * rows + a) * inner, copy.data() + (a * cols + b) * inner, inner * sizeof(T));
        }
    }
}

template KALIBRO_API void Ulq<float>(const float*, float*, int, const util::FloatData&, const util::IntData&, int);
template KALIBRO_API void Ulq<double>(const double*, double*, int, const util::FloatData&, const util::IntData&, int);
template KALIBRO_API std::vector<float> UlqDiff<float>(const float*, const float*, int, std::vector<float>);
template KALIBRO_API std::vector<double> UlqDiff<double>(const double*, const double*, int, std::vector<double>);
template KALIBRO_API bool ClipCheck<float>(float&, float&, float&, float&);
template KALIBRO_API bool ClipCheck<double>(double&, double&, double&, double&);
template KALIBRO_API int ScaleArqInit<float>(int, const float*, float*, float*, WeightUlqParam);
template KALIBRO_API int WtsFakeQuant<float>(const Input<float>&, float*, const float*, int, bool);
template KALIBRO_API void TransposeAB<float>(float*, int, std::vector<int>&);
template KALIBRO_API void TransposeAB<double>(double*, int, std::vector<int>&);

}  // namespace VexaCommon
