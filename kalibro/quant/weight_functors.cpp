/*
 * Adapts raw-pointer operator parameters to the ARQ, NUQ and ULQ kernels and carries quantization
 * factors from one call to the next. FindMaxMin and NuqFunctor calibrate a weight and leave its
 * scale and offset in the saved buffers; the identity functors and FakeQuantWithNuq read those
 * buffers, so they must have been filled first. On the ULQ side, clip bounds are checked against
 * the last legal pair, turned into a scale and offset for fake quantization, and can be rebuilt
 * from that pair. The functors hold no state of their own: it lives in buffers the caller passes
 * in.
 */
#include "kalibro/quant/weight_functors.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "kalibro/common/helpers.h"
#include "kalibro/common/log.h"
#include "kalibro/common/parallel.h"
#include "kalibro/common/quant_math.h"
#include "kalibro/common/status.h"
#include "kalibro/quant/arq.h"
#include "kalibro/quant/nuq.h"

namespace VexaTfOp {
namespace {

// Added to the ULQ scale so that equal clip bounds give s = 1e-6 instead of a zero divisor.
constexpr float kUlqScaleLift = 1e-6f;
// Scales below this are replaced by 1 before they are saved or handed out.
constexpr float kSmallScale = 1e-6f;
// DBL_EPSILON rounded to float (0x25800000): below it the code is not divided.
constexpr float kNoDivideScale = 2.220446e-16f;

// 2^(numBits + shift) in double; the exponent is formed in double so that no
// bit width overflows it.
double Pow2(int numBits, int shift = 0) {
    return std::pow(2.0, static_cast<double>(numBits) + static_cast<double>(shift));
}

// (level - o) in the ARQ convention; o = 0 adds +0, as the symmetric formula
// (o + level) does, so signed zeros come out alike.
float LevelMinusOffset(float level, int o) {
    // The offset is negated in 64 bits because -INT_MIN does not fit in an int.
    return static_cast<float>(-static_cast<int64_t>(o)) + level;
}

// The operator's output factors from its persistent state, c < C.
template <typename Param>
void RestoreSaved(const Param& param) {
    for (int c = 0; c < param.channelNum; ++c) {
        param.scale[c] = param.savedScale[c];
        param.offset[c] = param.savedOffset[c];
    }
}

// The K levels sorted by value, each distinct value with the lowest index it
// holds, so that the nearest level is found by binary search with the result
// of a first-to-last scan that keeps the lower index on equal distances.
class NearestLevel {
public:
    // The stable sort keeps equal levels in index order, so the first one met carries the lower
    // index and the rest are skipped. Clusters {5, -3, 5, 0} become values {-3, 0, 5} with indices
    // {1, 3, 0}.
    NearestLevel(const int* clusters, int count) {
        std::vector<int> order(static_cast<size_t>(count));
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [clusters](int a, int b) { return clusters[a] < clusters[b]; });
        for (int k : order) {
            const float level = static_cast<float>(clusters[k]);
            if (values_.empty() || values_.back() != level) {
                values_.push_back(level);
                index_.push_back(k);
            }
        }
    }

    // Starts at the first level not below x and walks outwards both ways. With values {-3, 0, 5},
    // indices {1, 3, 0} and x = 2.5, levels 5 and 0 are both 2.5 away, and 5 wins because its
    // index 0 is below 3.
    float operator()(float x) const {
        // A NaN would fail the comparisons below and come out as the initial 0, so it is returned
        // here.
        if (util::IsNan(x)) {
            return x;
        }
        const size_t n = values_.size();
        const size_t pos = static_cast<size_t>(std::lower_bound(values_.begin(), values_.end(), x) - values_.begin());
        // Rounded distances grow monotonically away from x on either side, but
        // may repeat: every level at the smallest distance competes on index.
        float best = std::numeric_limits<float>::infinity();
        // Starting at the largest int lets a level at infinite distance still be accepted: for an
        // infinite x the distances all tie with best, and the lowest index decides.
        int bestIndex = std::numeric_limits<int>::max();
        float bestValue = 0.0f;
        // Returns true while level j is at the smallest distance seen so far, which keeps a walk
        // going through ties; the first farther level ends it.
        const auto consider = [&](size_t j) {
            const float d = std::fabs(x - values_[j]);
            if (d < best || (d == best && index_[j] < bestIndex)) {
                best = d;
                bestIndex = index_[j];
                bestValue = values_[j];
                return true;
            }
            return d == best;
        };
        for (size_t j = pos; j < n && consider(j); ++j) {
        }
        // best carries over from the upward walk, so a lower level has to be nearer, or equally
        // near with a lower index, to replace the result.
        for (size_t j = pos; j > 0 && consider(j - 1); --j) {
        }
        return bestValue;
    }

private:
    std::vector<float> values_;
    std::vector<int> index_;
};

}  // namespace

// For bounds -1 and 1 at 8 bits, s is about 0.007844, the lowest code is round(-127.48) = -127,
// and the offset handed back is -128 + 127 = -1.
int UlqFunctor<util::ThreadPoolDevice, float>::operator()(Input<float> in, Output<float> out, int numBits) const {
    const int levels = util::SaturateToInt32(Pow2(numBits) - 1.0);
    const float s = (*in.clipMax - *in.clipMin) / static_cast<float>(levels) + kUlqScaleLift;
    *out.scale = s;
    // Rounding to a whole code puts real 0 exactly on the grid, at the cost of moving the clip
    // range by up to half a step.
    const int lowest = util::SaturateToInt32(util::RoundHalfAway(*in.clipMin / s));
    *out.offset = lowest;
    *out.clipMaxOut = *in.clipMax;
    *out.clipMinOut = *in.clipMin;
    // Ulq reads the scale and the lowest code through the output buffers, so both must be stored
    // before this call. The offset may be converted to the ARQ convention only afterwards.
    VexaCommon::Ulq<float>(in.data, out.data, in.length, util::FloatData{1u, out.scale}, util::IntData{1u, out.offset},
                           numBits);
    *out.offset = util::SaturateToInt32(-Pow2(numBits, -1) - static_cast<double>(lowest));
    return SUCCESS;
}

int ClipCalculate<util::ThreadPoolDevice, float>::operator()(const float* scale, const int* offset, float* clipMax,
                                                             float* clipMin, int numBits) const {
    // Undoes the conversion in double, where negating the offset cannot overflow. Offset -1 at 8
    // bits gives 1 - 128 = -127, so the bounds become -127 * s and 128 * s.
    const int lowCode = util::SaturateToInt32(-static_cast<double>(*offset) - Pow2(numBits, -1));
    // May saturate at the int maximum for wide bit widths, which is why the sum with lowCode is
    // formed in 64 bits.
    const int levels = util::SaturateToInt32(Pow2(numBits) - 1.0);
    *clipMax = static_cast<float>(static_cast<int64_t>(levels) + lowCode) * *scale;
    *clipMin = *scale * static_cast<float>(lowCode);
    return SUCCESS;
}

int ClipCheckFunctor<util::ThreadPoolDevice, float>::operator()(float* clipMax, float* clipMin, float& lastMax,
                                                                float& lastMin, bool zeroMin) const {
    // Pinned before the check, so that the maximum is judged against a minimum of 0.
    if (zeroMin) {
        *clipMin = 0.0f;
    }
    (void)VexaCommon::ClipCheck<float>(*clipMax, *clipMin, lastMax, lastMin);
    // The flag from ClipCheck is dropped: restoring both bounds still counts as success.
    return SUCCESS;
}

int ClipRecord<util::ThreadPoolDevice, float>::operator()(float* clipMax, float* clipMin, float& lastMax,
                                                          float& lastMin) const {
    // Stored without a legality test. These are the values ClipCheckFunctor falls back on, so the
    // bounds passed in should already be legal.
    lastMax = *clipMax;
    lastMin = *clipMin;
    return SUCCESS;
}

template <typename T>
int GetBatchNum<util::ThreadPoolDevice, T>::operator()(const T& counter, int& batchNum) const {
    batchNum = util::SaturateToInt32(static_cast<double>(counter));
    return SUCCESS;
}

template <typename T>
int UpdateBatchNum<util::ThreadPoolDevice, T>::operator()(T& counter) const {
    // A float counter stays at 2^24 = 16777216 once it gets there, since adding 1 rounds back to
    // the same value; a double counts exactly up to 2^53.
    counter = counter + static_cast<T>(1);
    return SUCCESS;
}

int FindMaxMin<util::ThreadPoolDevice, float>::operator()(int length, const float* data, WeightQuantParam param) const {
    // Tested before the casts to unsigned, which would turn -1 into 4294967295.
    if (length < 0 || param.channelNum < 1) {
        KALIBRO_LOG(ERROR,
                    "length = %d, channelNum = %d: a weight needs a length of 0 or more and at least one channel.\n",
                    length, param.channelNum);
        return BAD_PARAMETERS_ERROR;
    }
    const unsigned int channels = static_cast<unsigned int>(param.channelNum);
    const VexaCommon::ArqParam arqParam{static_cast<uint32_t>(param.numBits), true, false};
    const int ret = VexaCommon::WtsArqCalibrationCpuKernel<float>(
        data, static_cast<unsigned int>(length), arqParam, util::FloatData{channels, param.scale},
        util::IntData{channels, param.offset}, util::KH_KW_CI_CO);
    // Leaving before the copies keeps the factors saved by an earlier successful call.
    if (ret != SUCCESS) {
        return ret;
    }
    std::copy(param.scale, param.scale + channels, param.savedScale);
    std::copy(param.offset, param.offset + channels, param.savedOffset);
    return SUCCESS;
}

int IdentityScaleOffset<util::ThreadPoolDevice, float>::operator()(WeightQuantParam param) const {
    // Stands in for a new calibration: the outputs repeat what FindMaxMin last saved.
    RestoreSaved(param);
    return SUCCESS;
}

int ArqQuantFunctor<util::ThreadPoolDevice, float>::operator()(VexaCommon::Input<float> in,
                                                               VexaCommon::Output<float> out, int numBits) const {
    if (in.length < 0 || in.channelNum < 1) {
        KALIBRO_LOG(ERROR,
                    "length = %d, channelNum = %d: a weight needs a length of 0 or more and at least one channel.\n",
                    in.length, in.channelNum);
        return BAD_PARAMETERS_ERROR;
    }
    const unsigned int channels = static_cast<unsigned int>(in.channelNum);
    const unsigned int length = static_cast<unsigned int>(in.length);
    // These wrap the caller's output buffers: calibration writes the factors through them and the
    // quantization step reads the same memory. Unlike FindMaxMin, nothing goes to persistent
    // state.
    const util::FloatData scale{channels, out.scale};
    const util::IntData offset{channels, out.offset};
    const VexaCommon::ArqParam arqParam{static_cast<uint32_t>(numBits), true, false};
    const int ret =
        VexaCommon::WtsArqCalibrationCpuKernel<float>(in.data, length, arqParam, scale, offset, util::KH_KW_CI_CO);
    if (ret != SUCCESS) {
        return ret;
    }
    VexaCommon::ArqClipAndQuantKhKwCiCo<float>(in.data, out.data, length, numBits, scale, offset);
    return SUCCESS;
}

int NuqFunctor<util::ThreadPoolDevice, float>::operator()(float* data, int length, WeightNuqQuantParam param,
                                                          VexaCommon::ThrustParam<float>& /* thrust */) const {
    // Only negative values are refused here, before they are cast to unsigned; zero counts go on
    // to the kernel.
    if (length < 0 || param.channelNum < 0 || param.numClusters < 0 || param.numSteps < 0) {
        KALIBRO_LOG(ERROR, "length = %d, channelNum = %d, numClusters = %d, numSteps = %d: none may be negative.\n",
                    length, param.channelNum, param.numClusters, param.numSteps);
        return BAD_PARAMETERS_ERROR;
    }
    const unsigned int channels = static_cast<unsigned int>(param.channelNum);
    const util::FloatData scale{channels, param.scale};
    const util::IntData offset{channels, param.offset};
    const VexaCommon::NuqParam nuqParam{static_cast<uint32_t>(param.numClusters), param.withOffset,
                                        static_cast<uint32_t>(param.numSteps)};
    // work receives one level per weight and centers the K levels. Both are locals, so data is
    // rewritten only after the status check.
    std::vector<float> work;
    std::vector<float> centers;
    const int ret = VexaCommon::NuqCalibrationCpuKernel<float>(data, work, centers, static_cast<unsigned int>(length),
                                                               nuqParam, scale, offset);
    if (ret != SUCCESS) {
        return ret;
    }
    // The output channel is the outermost axis, so a channel is one contiguous block: 12 weights
    // in 3 channels give n = 4, and channel 1 owns elements 4 to 7.
    const size_t n = static_cast<size_t>(length) / channels;
    for (size_t c = 0; c < channels; ++c) {
        const float s = param.scale[c];
        const int o = param.offset[c];
        for (size_t i = c * n; i < (c + 1) * n; ++i) {
            // Uses the scale as calibrated, so this loop must run before small scales are replaced
            // by 1. Level 5 with offset 2 and scale 0.5 gives 1.5.
            data[i] = LevelMinusOffset(work[i], o) * s;
        }
    }
    // Stored as integers, the form in which FakeQuantWithNuq reads the levels back.
    for (int k = 0; k < param.numClusters; ++k) {
        param.clusters[k] = util::SaturateToInt32(static_cast<double>(centers[static_cast<size_t>(k)]));
    }
    // The saved scale later serves as a divisor, so a tiny one, say 1e-7, is stored as 1. Output
    // and saved copy receive the same value.
    for (size_t c = 0; c < channels; ++c) {
        if (param.scale[c] < kSmallScale) {
            param.scale[c] = 1.0f;
        }
        param.savedScale[c] = param.scale[c];
        param.savedOffset[c] = param.offset[c];
    }
    return SUCCESS;
}

int IdentityWeightNuq<util::ThreadPoolDevice, float>::operator()(const float* in, float* out, int length) const {
    if (length > 0) {
        std::copy(in, in + length, out);
    }
    return SUCCESS;
}

int IdentityScaleOffsetNuq<util::ThreadPoolDevice, float>::operator()(WeightNuqQuantParam param) const {
    RestoreSaved(param);
    return SUCCESS;
}

void FakeQuantWithNuq<util::ThreadPoolDevice, float>::operator()(WeightNuqQuantParam param, const float* in, float* out,
                                                                 int length) const {
    if (length <= 0) {
        return;
    }
    if (param.numClusters < 1) {
        // No level to snap to: the weights pass through unchanged.
        std::copy(in, in + length, out);
        return;
    }
    if (param.channelNum < 1) {
        return;
    }
    // For 8 bits the code range is -128 to 127.
    const float lo = static_cast<float>(util::SaturateToInt32(-Pow2(param.numBits, -1)));
    const float hi = static_cast<float>(util::SaturateToInt32(Pow2(param.numBits, -1) - 1.0));
    // The levels belong to the whole tensor, so they are sorted once and shared by the channels.
    const NearestLevel nearest(param.clusters, param.numClusters);
    const size_t channels = static_cast<size_t>(param.channelNum);
    const size_t total = static_cast<size_t>(length);
    const size_t n = total / channels;
    for (size_t c = 0; c < channels; ++c) {
        const float s = param.savedScale[c];
        const int o = param.savedOffset[c];
        for (size_t i = c * n; i < (c + 1) * n; ++i) {
            // Below the threshold the raw weight itself serves as the code, without the offset.
            // Otherwise, with s = 0.5, o = 2 and in = 1.2, the code is 4.4; if the nearest level
            // is 5, the output is (5 - 2) * 0.5 = 1.5.
            const float code = s < kNoDivideScale ? in[i] : in[i] / s + static_cast<float>(o);
            out[i] = LevelMinusOffset(nearest(util::Clamp(code, lo, hi)), o) * s;
        }
    }
    // Elements past the last whole channel block belong to no channel: they
    // snap to the nearest level of the raw value.
    for (size_t i = channels * n; i < total; ++i) {
        // With 14 weights and 3 channels, n is 4 and elements 12 and 13 end up here, with no
        // clamp, scale or offset applied.
        out[i] = nearest(in[i]);
    }
}

int CopyDataToHost<util::ThreadPoolDevice, float>::operator()(DataQuantFactors f) const {
    *f.scaleOut = *f.scale;
    *f.offsetOut = *f.offset;
    return ValueCheck(*f.scale) ? SUCCESS : COPY_SCALE_ERROR;
}

int CopyDataToHost<util::ThreadPoolDevice, float>::operator()(RetrainDataQuantParam d, RetrainWeightQuantParam w,
                                                              BnParam bn, float* dataScale, float* fusedScale) const {
    *dataScale = *d.scale;
    *d.scaleOut = *d.scale;
    *d.offsetOut = *d.offset;
    // Checked before fusing, so a bad activation scale leaves the weight outputs unwritten.
    if (!ValueCheck(*d.scale)) {
        return COPY_SCALE_ERROR;
    }
    return FuseScaleWCpu(w, bn, fusedScale);
}

int FuseScaleWCpu(RetrainWeightQuantParam w, BnParam bn, float* fusedScale) {
    for (int c = 0; c < w.channelNum; ++c) {
        // With scale 0.02, gamma 1.5, variance 0.24, epsilon 0.01 and factor 2, this is 0.03 / 0.5
        // * 2 = 0.12.
        const float num = w.scale[c] * bn.gamma[c];
        const double den = std::sqrt(static_cast<double>(std::fabs(bn.variance[c] + *bn.epsilon)));
        float f = static_cast<float>(std::fabs((static_cast<double>(num) / den) * static_cast<double>(*bn.factor)));
        // A zero gamma therefore yields 1 rather than an error. NaN fails this comparison and
        // infinity is not small, so both reach the ValueCheck below.
        if (f < kSmallScale) {
            f = 1.0f;
        }
        fusedScale[c] = f;
        w.scaleOut[c] = f;
        w.offsetOut[c] = w.offset[c];
        // Stops at the first bad channel; outputs of later channels keep their previous contents.
        if (!ValueCheck(f)) {
            return FUSE_SCALE_ERROR;
        }
    }
    return SUCCESS;
}

int FetchScaleFunctor<util::ThreadPoolDevice, float>::operator()(float* dst, const float* src, int count) const {
    // A block copies its index range [begin, end) to the same positions, so blocks can run in any
    // order as long as dst and src do not overlap.
    util::ParallelForBlocks(count,
                            [dst, src](int64_t begin, int64_t end) { std::copy(src + begin, src + end, dst + begin); });
    return SUCCESS;
}

int ScaleArqInit<util::ThreadPoolDevice, float>::operator()(int length, const float* data, float* maxOut, float* minOut,
                                                            VexaCommon::WeightUlqParam param) const {
    // The namespace must be spelled out, because the plain name means this functor itself. The
    // same holds for ProcessScale below.
    return VexaCommon::ScaleArqInit<float>(length, data, maxOut, minOut, param);
}

int WtsFakeQuantFunctor<util::ThreadPoolDevice, float>::operator()(VexaCommon::Input<float> in, float* out,
                                                                   const float* scale, int numBits,
                                                                   bool reciprocal) const {
    // reciprocal has to match how the scales were stored, as chosen by WeightUlqParam::reciprocal
    // in ScaleArqInit. Channels are innermost here, unlike in the NUQ functors.
    return VexaCommon::WtsFakeQuant<float>(in, out, scale, numBits, reciprocal);
}

void ProcessScale<util::ThreadPoolDevice, float>::operator()(const float* in, float* scale, int* offset, int count,
                                                             bool reciprocal) const {
    VexaCommon::ProcessScale(in, scale, offset, count, reciprocal);
}

// The counter templates are defined in this source file, so other units can link only the types
// instantiated here; a new counter type needs its own pair of lines. The float functors above are
// full specializations and need none.
template struct GetBatchNum<util::ThreadPoolDevice, float>;
template struct GetBatchNum<util::ThreadPoolDevice, double>;
template struct UpdateBatchNum<util::ThreadPoolDevice, float>;
template struct UpdateBatchNum<util::ThreadPoolDevice, double>;

}  // namespace VexaTfOp
