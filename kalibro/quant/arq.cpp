#include "kalibro/quant/arq.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "kalibro/common/cpu_internal.h"
#include "kalibro/common/helpers.h"
#include "kalibro/common/log.h"
#include "kalibro/common/quant_math.h"
#include "kalibro/common/status.h"
#include "kalibro/quant/arq_internal.h"

namespace VexaCommon {
namespace {

using internal::ArqKernels;
using internal::FakeQuant;

constexpr ArqKernels kScalarKernels = {
    internal::ContainsNanScalar<float>,
    internal::ContainsNanScalar<double>,
    internal::AllWithinScalar<float>,
    internal::AllWithinScalar<double>,
    util::ScanMinMax<float>,
    internal::ScanMinMaxNanScalar<float>,
    [](const float* p, size_t stride, size_t rows, size_t n, float* mins, float* maxs) {
        for (size_t r = 0; r < rows; ++r) {
            for (size_t k = 0; k < n; ++k) {
                util::UpdateMinMax(p[r * stride + k], mins[k], maxs[k]);
            }
        }
    },
    nullptr,
    nullptr,
};

// The dispatch point of the family: one choice per exported call.
const ArqKernels& SelectKernels() {
#if KALIBRO_X86
    if (util::internal::ActiveIsa() == util::internal::Isa::kAvx2) {
        return internal::kArqAvx2Kernels;
    }
#endif
    return kScalarKernels;
}

struct ArqConstants {
    float pf;  // 2^(b-1)
    float mf;  // 2^(b-1) - 1
};

inline ArqConstants GetArqConstants(unsigned int numBits) {
    const double p = util::HalfRange(numBits);
    return {static_cast<float>(p), static_cast<float>(p - 1.0)};
}

// Symmetric scale from the selected extreme; double extremes are narrowed first.
inline float SymmetricScale(float v, const ArqConstants& k) {
    return v > 0.0f ? v / k.mf : v / (-k.pf);
}

inline float RangeScale(float range, float d) {
    return range / d;
}
inline float RangeScale(double range, float d) {
    return static_cast<float>(range / static_cast<double>(d));
}

// Offset that maps the clipped minimum to -2^(b-1). Offsets wider than the
// 32-bit range only arise near numBits = 32; they saturate.
inline int OffsetOf(float minClipped, float s, const ArqConstants& k) {
    return util::SaturateToInt32(static_cast<double>(util::RoundHalfAway(-minClipped / s)) +
                                 static_cast<double>(-k.pf));
}
inline int OffsetOf(double minClipped, float s, const ArqConstants& k) {
    return util::SaturateToInt32(static_cast<double>(-k.pf) +
                                 util::RoundHalfAway(-minClipped / static_cast<double>(s)));
}

// Turns one channel's extremes into its scale and offset. On an illegal scale
// the rejected value stays in scale[c] and offset[c] is not written.
template <typename T>
int FinishChannel(T minV, T maxV, bool withOffset, const ArqConstants& k, float* scaleOut, int* offsetOut) {
    if (!withOffset) {
        const T v = std::fabs(maxV) > std::fabs(minV) ? maxV : minV;
        *scaleOut = SymmetricScale(static_cast<float>(v), k);
    } else {
        const T maxClipped = maxV >= static_cast<T>(0) ? maxV : static_cast<T>(0);
        const T minClipped = minV <= static_cast<T>(0) ? minV : static_cast<T>(0);
        const T range = maxClipped - minClipped;
        *scaleOut = RangeScale(range, k.pf + k.mf);
    }
    const int ret = util::ProcessScale(*scaleOut);
    if (ret != SUCCESS) {
        KALIBRO_LOG_AS(ERROR, WtsArqCalibrationCpuKernel, "ArqQuantCPU scale is illegal.\n");
        return ret;
    }
    if (!withOffset) {
        *offsetOut = 0;
    } else {
        const T minClipped = minV <= static_cast<T>(0) ? minV : static_cast<T>(0);
        *offsetOut = OffsetOf(minClipped, *scaleOut, k);
    }
    return SUCCESS;
}

// Min and max of a contiguous block. The result is the same whatever the visit
// order (NaN never updates; only the sign of a zero extreme could differ, and
// no scale or offset depends on it), so the scan runs in independent lanes.
inline void ScanMinMax(const ArqKernels& kernels, const float* p, size_t n, float& minV, float& maxV) {
    kernels.scanMinMax(p, n, minV, maxV);
}
inline void ScanMinMax(const ArqKernels& /*kernels*/, const double* p, size_t n, double& minV, double& maxV) {
    constexpr size_t kLanes = 8;
    double mins[kLanes];
    double maxs[kLanes];
    for (size_t l = 0; l < kLanes; ++l) {
        mins[l] = minV;
        maxs[l] = maxV;
    }
    size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        for (size_t l = 0; l < kLanes; ++l) {
            mins[l] = p[i + l] < mins[l] ? p[i + l] : mins[l];
            maxs[l] = p[i + l] > maxs[l] ? p[i + l] : maxs[l];
        }
    }
    for (size_t l = 0; l < kLanes; ++l) {
        util::FoldMinMax(mins[l], maxs[l], minV, maxV);
    }
    util::ScanMinMax(p + i, n - i, minV, maxV);
}

// Lane update over `rows` rows of `stride` elements: lane k takes p[r * stride + k].
inline void UpdateLanes(const ArqKernels& kernels, const float* p, size_t stride, size_t rows, size_t n, float* mins,
                        float* maxs) {
    kernels.updateLanes(p, stride, rows, n, mins, maxs);
}
inline void UpdateLanes(const ArqKernels& /*kernels*/, const double* p, size_t stride, size_t rows, size_t n,
                        double* mins, double* maxs) {
    for (size_t r = 0; r < rows; ++r) {
        const double* pr = p + r * stride;
        for (size_t k = 0; k < n; ++k) {
            mins[k] = pr[k] < mins[k] ? pr[k] : mins[k];
            maxs[k] = pr[k] > maxs[k] ? pr[k] : maxs[k];
        }
    }
}

template <typename T>
int CalibrateCoCiKhKw(const ArqKernels& kernels, const T* data, unsigned int length, bool withOffset,
                      const ArqConstants& k, const util::FloatData& scale, const util::IntData& offset) {
    const size_t channels = scale.length;
    const size_t n = length / channels;
    for (size_t c = 0; c < channels; ++c) {
        T minV = static_cast<T>(FLT_MAX);
        T maxV = static_cast<T>(-FLT_MAX);
        ScanMinMax(kernels, data + c * n, n, minV, maxV);
        const int ret = FinishChannel(minV, maxV, withOffset, k, scale.data + c, offset.data + c);
        if (ret != SUCCESS) {
            return ret;
        }
    }
    return SUCCESS;
}

// Lane width for the KH_KW_CI_CO scan: the channel count, or for few channels a
// multiple of it (at least 64 and a multiple of 8) so that rows stay long
// enough to vectorise. Lane l always belongs to channel l mod C.
inline size_t KhKwCiCoLaneWidth(size_t channels) {
    if (channels >= 64) {
        return channels;
    }
    size_t m = (64 + channels - 1) / channels;
    while ((channels * m) % 8 != 0) {
        ++m;
    }
    return channels * m;
}

// One read of every element: the tensor is viewed as rows of `width` lanes and
// the lanes are kept in a fixed stack block, a block of lanes at a time.
// Channels are finished in index order, so a failure leaves later channels
// untouched exactly as a channel-by-channel scan would.
template <typename T>
int CalibrateKhKwCiCo(const ArqKernels& kernels, const T* data, unsigned int length, bool withOffset,
                      const ArqConstants& k, const util::FloatData& scale, const util::IntData& offset) {
    // 32 KiB of stack: a 4096-channel float tensor is read in a single sweep.
    constexpr size_t kBlock = 16384 / sizeof(T);
    T mins[kBlock];
    T maxs[kBlock];
    const size_t channels = scale.length;
    const size_t width = KhKwCiCoLaneWidth(channels);
    const size_t rows = length / width;
    const size_t tail = length - rows * width;
    for (size_t b0 = 0; b0 < width; b0 += kBlock) {
        const size_t bw = std::min(kBlock, width - b0);
        std::fill(mins, mins + bw, static_cast<T>(FLT_MAX));
        std::fill(maxs, maxs + bw, static_cast<T>(-FLT_MAX));
        UpdateLanes(kernels, data + b0, width, rows, bw, mins, maxs);
        if (tail > b0) {
            UpdateLanes(kernels, data + rows * width + b0, width, 1, std::min(bw, tail - b0), mins, maxs);
        }
        if (width == channels) {
            for (size_t l = 0; l < bw; ++l) {
                const size_t c = b0 + l;
                const int ret = FinishChannel(mins[l], maxs[l], withOffset, k, scale.data + c, offset.data + c);
                if (ret != SUCCESS) {
                    return ret;
                }
            }
        } else {
            // width < kBlock here: a single block holds every lane.
            for (size_t c = 0; c < channels; ++c) {
                T minV = static_cast<T>(FLT_MAX);
                T maxV = static_cast<T>(-FLT_MAX);
                for (size_t l = c; l < width; l += channels) {
                    util::FoldMinMax(mins[l], maxs[l], minV, maxV);
                }
                const int ret = FinishChannel(minV, maxV, withOffset, k, scale.data + c, offset.data + c);
                if (ret != SUCCESS) {
                    return ret;
                }
            }
        }
    }
    return SUCCESS;
}

// The float fast path clamps round(x / s) to [lo - o, hi - o] in float, which is
// exact when both bounds are integers of magnitude at most 2^24.
inline bool FloatClampExact(int lo, int hi, int o) {
    constexpr int64_t kExact = int64_t{1} << 24;
    const int64_t lower = static_cast<int64_t>(lo) - o;
    const int64_t upper = static_cast<int64_t>(hi) - o;
    return lower >= -kExact && upper <= kExact;
}

inline void FakeQuantBlock(const ArqKernels& kernels, const float* in, float* out, size_t n, float s, int o,
                           const util::QuantBounds& b) {
    if (kernels.fakeQuantBlock != nullptr && FloatClampExact(b.lo, b.hi, o)) {
        kernels.fakeQuantBlock(in, out, n, s, o, b.lo, b.hi);
        return;
    }
    const double od = o;
    for (size_t i = 0; i < n; ++i) {
        out[i] = FakeQuant(in[i], s, od, b.lo, b.hi);
    }
}
inline void FakeQuantBlock(const ArqKernels& /*kernels*/, const double* in, double* out, size_t n, float s, int o,
                           const util::QuantBounds& b) {
    const double od = o;
    for (size_t i = 0; i < n; ++i) {
        out[i] = FakeQuant(in[i], s, od, b.lo, b.hi);
    }
}

// In place, layout CO_CI_KH_KW: channel c owns the block [c * n, (c + 1) * n).
template <typename T>
void ArqClipAndQuantCoCiKhKw(const ArqKernels& kernels, T* data, unsigned int length, const ArqParam& arqParam,
                             const util::FloatData& scale, const util::IntData& offset) {
    const util::QuantBounds b = util::GetQuantBounds(arqParam.numBits);
    const size_t channels = scale.length;
    const size_t n = length / channels;
    for (size_t c = 0; c < channels; ++c) {
        FakeQuantBlock(kernels, data + c * n, data + c * n, n, scale.data[c], offset.data[c], b);
    }
}

// Element j of a KH_KW_CI_CO tensor takes channel j mod period.
template <typename T>
void FakeQuantRowsScalar(const T* in, T* out, size_t length, const float* scales, const int* offsets, size_t period,
                         const util::QuantBounds& b) {
    size_t c = 0;
    for (size_t j = 0; j < length; ++j) {
        out[j] = FakeQuant(in[j], scales[c], static_cast<double>(offsets[c]), b.lo, b.hi);
        if (++c == period) {
            c = 0;
        }
    }
}

// `vector`: the kernels' row form applies (every offset passed FloatClampExact).
inline void FakeQuantRows(const ArqKernels& kernels, const float* in, float* out, size_t length, const float* scales,
                          const int* offsets, size_t period, const util::QuantBounds& b, bool vector) {
    if (vector) {
        for (size_t base = 0; base < length; base += period) {
            const size_t cnt = std::min(period, length - base);
            kernels.fakeQuantRow(in + base, out + base, cnt, scales, offsets, b.lo, b.hi);
        }
        return;
    }
    FakeQuantRowsScalar(in, out, length, scales, offsets, period, b);
}

inline void FakeQuantRows(const ArqKernels& /*kernels*/, const double* in, double* out, size_t length,
                          const float* scales, const int* offsets, size_t period, const util::QuantBounds& b,
                          bool /*vector*/) {
    FakeQuantRowsScalar(in, out, length, scales, offsets, period, b);
}

inline bool ContainsNan(const ArqKernels& kernels, const float* data, size_t n) {
    return kernels.containsNanFloat(data, n);
}
inline bool ContainsNan(const ArqKernels& kernels, const double* data, size_t n) {
    return kernels.containsNanDouble(data, n);
}

// The checks that follow the NaN scan, in order; the first failure is printed
// only when `report` is set.
int CheckArqLayout(unsigned int length, const ArqParam& arqParam, const util::FloatData& scale,
                   const util::IntData& offset, bool report) {
    if (scale.length != offset.length) {
        if (report) {
            KALIBRO_LOG_AS(ERROR, CheckArqParams, "scale.length = %u, offset.length = %u\n", scale.length,
                           offset.length);
        }
        return BAD_PARAMETERS_ERROR;
    }
    if (scale.length > 1 && !arqParam.channelWise) {
        if (report) {
            KALIBRO_LOG_AS(ERROR, CheckArqParams, "arqParam.channelWise = %u, scale.length = %u\n", 0u, scale.length);
        }
        return BAD_PARAMETERS_ERROR;
    }
    if (scale.length == 0) {
        if (report) {
            KALIBRO_LOG_AS(ERROR, CheckArqParams, "scale.length = %u should not be 0.\n", scale.length);
        }
        return BAD_PARAMETERS_ERROR;
    }
    if (length % scale.length != 0) {
        if (report) {
            KALIBRO_LOG_AS(ERROR, CheckArqParams, "input data length = %u, scale.length = %u\n", length, scale.length);
        }
        return BAD_PARAMETERS_ERROR;
    }
    if (arqParam.numBits < 2) {
        if (report) {
            KALIBRO_LOG_AS(ERROR, CheckArqParams, "arqParam.numBits = %u, it should be greater than 2.\n",
                           arqParam.numBits);
        }
        return BAD_PARAMETERS_ERROR;
    }
    // Codes and offsets are 32-bit integers: a wider range has no representation.
    if (arqParam.numBits > 32) {
        if (report) {
            KALIBRO_LOG_AS(ERROR, CheckArqParams, "arqParam.numBits = %u, it should not be greater than 32.\n",
                           arqParam.numBits);
        }
        return BAD_PARAMETERS_ERROR;
    }
    return SUCCESS;
}

template <typename T>
int CheckArqQuantParamsImpl(const ArqKernels& kernels, const T* data, unsigned int length, const ArqParam& arqParam,
                            const util::FloatData& scale, const util::IntData& offset) {
    if (data == nullptr) {
        KALIBRO_LOG_AS(ERROR, CheckArqParams, "Empty pointer\n");
        return BAD_PARAMETERS_ERROR;
    }
    if (length == 0) {
        KALIBRO_LOG_AS(ERROR, CheckArqParams, "input data length = 0.\n");
        return BAD_PARAMETERS_ERROR;
    }
    if (ContainsNan(kernels, data, length)) {
        KALIBRO_LOG_AS(ERROR, CheckArqParams, "Exist NaN in input data, cannot do ARQ quantize.\n");
        return BAD_PARAMETERS_ERROR;
    }
    return CheckArqLayout(length, arqParam, scale, offset, true);
}

// Below this magnitude no channel's scale can be rejected: the symmetric scale
// is at most 2^20 / 1 and the range scale 2^21 / 3, both finite and under
// 1 / FLT_EPSILON = 2^23, whatever the width (2^(b-1) - 1 >= 1 from b = 2 on).
constexpr float kTameBound = 1048576.0f;

inline bool AllTame(const ArqKernels& kernels, const float* data, size_t n) {
    return kernels.allWithinFloat(data, n, kTameBound);
}
inline bool AllTame(const ArqKernels& kernels, const double* data, size_t n) {
    return kernels.allWithinDouble(data, n, static_cast<double>(kTameBound));
}

inline bool ScanMinMaxNan(const ArqKernels& kernels, const float* p, size_t n, float& minV, float& maxV) {
    return kernels.scanMinMaxNan(p, n, minV, maxV);
}
inline bool ScanMinMaxNan(const ArqKernels& /*kernels*/, const double* p, size_t n, double& minV, double& maxV) {
    return internal::ScanMinMaxNanScalar(p, n, minV, maxV);
}

// The sequence in one read and one read+write sweep where nothing can fail.
// Every failure must be reported before anything is written (a write cannot be
// undone in place), so the first sweep proves the whole tensor free of NaN and
// of magnitudes that could reject a scale, keeping the extremes of up to one
// stack block of channels on the way; the second calibrates and quantizes
// channel by channel, scanning again only channels beyond the block. False:
// something could fail and nothing was written. The caller has validated
// everything but the values.
template <typename T>
bool QuantizeTame(const ArqKernels& kernels, T* data, unsigned int length, const ArqParam& arqParam,
                  const util::FloatData& scale, const util::IntData& offset) {
    constexpr size_t kHeld = 16384 / sizeof(T);  // 32 KiB of stack for both arrays
    T mins[kHeld];
    T maxs[kHeld];
    const size_t channels = scale.length;
    const size_t n = length / channels;
    const size_t held = std::min(channels, kHeld);
    const T bound = static_cast<T>(kTameBound);
    for (size_t c = 0; c < held; ++c) {
        mins[c] = static_cast<T>(FLT_MAX);
        maxs[c] = static_cast<T>(-FLT_MAX);
        if (ScanMinMaxNan(kernels, data + c * n, n, mins[c], maxs[c]) || !(maxs[c] <= bound) || !(mins[c] >= -bound)) {
            return false;
        }
    }
    if (held < channels && !AllTame(kernels, data + held * n, (channels - held) * n)) {
        return false;
    }
    const ArqConstants k = GetArqConstants(arqParam.numBits);
    const util::QuantBounds b = util::GetQuantBounds(arqParam.numBits);
    for (size_t c = 0; c < channels; ++c) {
        T* block = data + c * n;
        T minV = static_cast<T>(FLT_MAX);
        T maxV = static_cast<T>(-FLT_MAX);
        if (c < held) {
            minV = mins[c];
            maxV = maxs[c];
        } else {
            ScanMinMax(kernels, block, n, minV, maxV);
        }
        // Cannot fail on tame values.
        (void)FinishChannel(minV, maxV, arqParam.withOffset, k, scale.data + c, offset.data + c);
        FakeQuantBlock(kernels, block, block, n, scale.data[c], offset.data[c], b);
    }
    return true;
}

// The checked calibrate-then-quantize sequence shared by ArqQuant and the C
// entry points. On failure `failure` is the line for the caller's own report.
// The parameter check leaves the view pointers alone, but the Python layer can
// hand in a null array with a non-zero length; nothing may follow it.
template <typename T>
int ArqQuantSequence(T* data, unsigned int length, const ArqParam& arqParam, const util::FloatData& scale,
                     const util::IntData& offset, const char* calibrationFailure, const char*& failure) {
    if (data != nullptr && length != 0 && scale.data != nullptr && offset.data != nullptr &&
        CheckArqLayout(length, arqParam, scale, offset, false) == SUCCESS &&
        QuantizeTame(SelectKernels(), data, length, arqParam, scale, offset)) {
        return SUCCESS;
    }
    failure = "CheckArqQuantParams failed.";
    int ret = CheckArqQuantParams(data, length, arqParam, scale, offset);
    if (ret != SUCCESS) {
        return ret;
    }
    if (scale.data == nullptr || offset.data == nullptr) {
        failure = scale.data == nullptr ? "scale.data is a null pointer." : "offset.data is a null pointer.";
        return BAD_PARAMETERS_ERROR;
    }
    failure = calibrationFailure;
    ret = WtsArqCalibrationCpuKernel<T>(data, length, arqParam, scale, offset, util::CO_CI_KH_KW);
    if (ret != SUCCESS) {
        return ret;
    }
    ArqClipAndQuantCoCiKhKw<T>(SelectKernels(), data, length, arqParam, scale, offset);
    return SUCCESS;
}

inline float QuotientForCode(float x, float s) {
    return x / s;
}
inline double QuotientForCode(double x, float s) {
    return x / static_cast<double>(s);
}

}  // namespace

int CheckArqQuantParams(const float* data, unsigned int length, const ArqParam& arqParam, const util::FloatData& scale,
                        const util::IntData& offset) {
    return CheckArqQuantParamsImpl(SelectKernels(), data, length, arqParam, scale, offset);
}

int CheckArqQuantParams(const double* data, unsigned int length, const ArqParam& arqParam, const util::FloatData& scale,
                        const util::IntData& offset) {
    return CheckArqQuantParamsImpl(SelectKernels(), data, length, arqParam, scale, offset);
}

template <typename T>
int WtsArqCalibrationCpuKernel(const T* data, unsigned int length, const ArqParam& arqParam,
                               const util::FloatData& scale, const util::IntData& offset, util::WeightFormat format) {
    if (scale.length == 0) {
        return SUCCESS;
    }
    const ArqKernels& kernels = SelectKernels();
    const ArqConstants k = GetArqConstants(arqParam.numBits);
    if (format == util::KH_KW_CI_CO) {
        return CalibrateKhKwCiCo(kernels, data, length, arqParam.withOffset, k, scale, offset);
    }
    return CalibrateCoCiKhKw(kernels, data, length, arqParam.withOffset, k, scale, offset);
}

template <typename T>
int ArqClipAndQuantKhKwCiCo(const T* in, T* out, unsigned int length, int numBits, const util::FloatData& scale,
                            const util::IntData& offset) {
    if (numBits < 0 || numBits > 32) {
        KALIBRO_LOG(ERROR, "numBits = %d, it should be within [0, 32].\n", numBits);
        return BAD_PARAMETERS_ERROR;
    }
    if (length == 0) {
        return SUCCESS;
    }
    if (scale.length == 0) {
        KALIBRO_LOG(ERROR, "scale.length = 0, there is no channel to quantize with.\n");
        return BAD_PARAMETERS_ERROR;
    }
    const util::QuantBounds b = util::GetQuantBounds(static_cast<unsigned int>(numBits));
    const size_t channels = scale.length;
    const size_t used = std::min<size_t>(channels, length);
    const ArqKernels& kernels = SelectKernels();
    bool vector = std::is_same<T, float>::value && kernels.fakeQuantRow != nullptr;
    for (size_t c = 0; c < used && vector; ++c) {
        vector = FloatClampExact(b.lo, b.hi, offset.data[c]);
    }
    if (!vector || channels >= 64) {
        FakeQuantRows(kernels, in, out, length, scale.data, offset.data, channels, b, vector);
        return SUCCESS;
    }
    // Few channels: repeat them across a wider row so the vector loop has work.
    const size_t width = KhKwCiCoLaneWidth(channels);
    float scales[512 + 64];
    int offsets[512 + 64];
    for (size_t l = 0; l < width; ++l) {
        scales[l] = scale.data[l % channels];
        offsets[l] = offset.data[l % channels];
    }
    FakeQuantRows(kernels, in, out, length, scales, offsets, width, b, vector);
    return SUCCESS;
}

template <typename T>
int ArqQuant(T* data, unsigned int length, const ArqParam& arqParam, const util::FloatData& scale,
             const util::IntData& offset) {
    const char* failed = nullptr;
    const int ret = ArqQuantSequence(data, length, arqParam, scale, offset,
                                     "WtsArqCalibrationCpuKernel of format CO_CI_KH_KW failed.", failed);
    if (ret != SUCCESS) {
        KALIBRO_LOG(ERROR, "%s\n", failed);
    }
    return ret;
}

template <typename T>
int ArqQuantRealKernel(T* data, unsigned int length, const ArqParam& arqParam, const util::FloatData& scale,
                       const util::IntData& offset, char* out) {
    int ret = CheckArqQuantParams(data, length, arqParam, scale, offset);
    if (ret != SUCCESS) {
        KALIBRO_LOG(ERROR, "CheckArqQuantParams failed.\n");
        return ret;
    }
    if (scale.data == nullptr || offset.data == nullptr || out == nullptr) {
        KALIBRO_LOG(ERROR, "%s is a null pointer.\n",
                    scale.data == nullptr ? "scale.data" : (offset.data == nullptr ? "offset.data" : "out"));
        return BAD_PARAMETERS_ERROR;
    }
    const util::QuantBounds b = util::GetQuantBounds(arqParam.numBits);
    const double lo = b.lo;
    const double hi = b.hi;
    const size_t channels = scale.length;
    const size_t n = length / channels;
    for (size_t c = 0; c < channels; ++c) {
        float s = scale.data[c];
        ret = util::ProcessScale(s);
        // A NaN scale passes the legality check but yields no code at all.
        if (ret == SUCCESS && util::IsNan(s)) {
            ret = NUMERICAL_ERROR;
        }
        if (ret != SUCCESS) {
            KALIBRO_LOG(ERROR, "ArqQuantRealCPU scale is illegal.\n");
            return ret;
        }
        const double o = offset.data[c];
        const T* x = data + c * n;
        char* dst = out + c * n;
        for (size_t i = 0; i < n; ++i) {
            const double r = static_cast<double>(util::RoundHalfAway(QuotientForCode(x[i], s)));
            const int q = static_cast<int>(util::Clamp(r + o, lo, hi));
            dst[i] = static_cast<char>(static_cast<unsigned char>(static_cast<unsigned int>(q) & 0xFFu));
        }
    }
    return SUCCESS;
}

template <typename T>
int ArqQuantReal(T* data, unsigned int length, const ArqParam& arqParam, const util::FloatData& scale,
                 const util::IntData& offset, char* out) {
    return ArqQuantRealKernel<T>(data, length, arqParam, scale, offset, out);
}

template KALIBRO_API int WtsArqCalibrationCpuKernel<float>(const float*, unsigned int, const ArqParam&,
                                                           const util::FloatData&, const util::IntData&,
                                                           util::WeightFormat);
template KALIBRO_API int WtsArqCalibrationCpuKernel<double>(const double*, unsigned int, const ArqParam&,
                                                            const util::FloatData&, const util::IntData&,
                                                            util::WeightFormat);
template KALIBRO_API int ArqClipAndQuantKhKwCiCo<float>(const float*, float*, unsigned int, int, const util::FloatData&,
                                                        const util::IntData&);
template KALIBRO_API int ArqClipAndQuantKhKwCiCo<double>(const double*, double*, unsigned int, int,
                                                         const util::FloatData&, const util::IntData&);
template KALIBRO_API int ArqQuant<float>(float*, unsigned int, const ArqParam&, const util::FloatData&,
                                         const util::IntData&);
template KALIBRO_API int ArqQuant<double>(double*, unsigned int, const ArqParam&, const util::FloatData&,
                                          const util::IntData&);
template KALIBRO_API int ArqQuantReal<float>(float*, unsigned int, const ArqParam&, const util::FloatData&,
                                             const util::IntData&, char*);
template KALIBRO_API int ArqQuantReal<double>(double*, unsigned int, const ArqParam&, const util::FloatData&,
                                              const util::IntData&, char*);
template KALIBRO_API int ArqQuantRealKernel<float>(float*, unsigned int, const ArqParam&, const util::FloatData&,
                                                   const util::IntData&, char*);
template KALIBRO_API int ArqQuantRealKernel<double>(double*, unsigned int, const ArqParam&, const util::FloatData&,
                                                    const util::IntData&, char*);

}  // namespace VexaCommon

extern "C" {

int ArqQuantFloatPython(float* data, unsigned int length, VexaCommon::ArqParam arqParam, util::FloatData scale,
                        util::IntData offset) {
    const char* failed = nullptr;
    const int ret =
        VexaCommon::ArqQuantSequence(data, length, arqParam, scale, offset,
                                     "WtsArqCalibrationCpuKernel float of format CO_CI_KH_KW failed.", failed);
    if (ret != SUCCESS) {
        KALIBRO_LOG(ERROR, "%s\n", failed);
    }
    return ret;
}

int ArqQuantDoublePython(double* data, unsigned int length, VexaCommon::ArqParam arqParam, util::FloatData scale,
                         util::IntData offset) {
    const char* failed = nullptr;
    const int ret =
        VexaCommon::ArqQuantSequence(data, length, arqParam, scale, offset,
                                     "WtsArqCalibrationCpuKernel double of format CO_CI_KH_KW failed.", failed);
    if (ret != SUCCESS) {
        KALIBRO_LOG(ERROR, "%s\n", failed);
    }
    return ret;
}

int QuantRealDoublePython(double* data, unsigned int length, util::FloatData scale, util::IntData offset,
                          unsigned int numBits, char* out) {
    const VexaCommon::ArqParam arqParam{numBits, scale.length > 1, false};
    return VexaCommon::ArqQuantRealKernel<double>(data, length, arqParam, scale, offset, out);
}

}  // extern "C"
