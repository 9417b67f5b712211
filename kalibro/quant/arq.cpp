#include "kalibro/quant/arq.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "kalibro/common/helpers.h"
#include "kalibro/common/log.h"
#include "kalibro/common/quant_math.h"
#include "kalibro/common/status.h"
#include "kalibro/quant/arq_internal.h"

namespace VexaCommon {
namespace detail {

struct ArqConstants {
    float pf;  // 2^(b-1)
    float mf;  // 2^(b-1) - 1
};

inline ArqConstants GetArqConstants(unsigned int numBits) {
    const double p = std::pow(2.0, static_cast<double>(numBits) - 1.0);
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
// 32-bit range only arise near numBits = 32; they saturate (as the reference
// target's conversion does) instead of being undefined.
inline int OffsetOf(float minClipped, float s, const ArqConstants& k) {
    return util::ToIntSaturated(static_cast<double>(util::RoundHalfAway(-minClipped / s)) +
                                static_cast<double>(-k.pf));
}
inline int OffsetOf(double minClipped, float s, const ArqConstants& k) {
    return util::ToIntSaturated(static_cast<double>(-k.pf) +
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
        KALIBRO_LOG_AS("ERROR", "WtsArqCalibrationCpuKernel", "ArqQuantCPU scale is illegal.\n");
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
inline void ScanMinMax(const float* p, size_t n, float& minV, float& maxV) {
#if KALIBRO_ARQ_X86
    if (simd::HasAvx2()) {
        simd::ScanMinMaxAvx2(p, n, minV, maxV);
        return;
    }
#endif
    for (size_t i = 0; i < n; ++i) {
        UpdateMinMax(p[i], minV, maxV);
    }
}
inline void ScanMinMax(const double* p, size_t n, double& minV, double& maxV) {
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
        FoldMinMax(mins[l], maxs[l], minV, maxV);
    }
    for (; i < n; ++i) {
        UpdateMinMax(p[i], minV, maxV);
    }
}

// Lane update over `rows` rows of `stride` elements: lane k takes p[r * stride + k].
inline void UpdateLanes(const float* p, size_t stride, size_t rows, size_t n, float* mins, float* maxs) {
#if KALIBRO_ARQ_X86
    if (simd::HasAvx2()) {
        simd::UpdateLanesAvx2(p, stride, rows, n, mins, maxs);
        return;
    }
#endif
    for (size_t r = 0; r < rows; ++r) {
        for (size_t k = 0; k < n; ++k) {
            UpdateMinMax(p[r * stride + k], mins[k], maxs[k]);
        }
    }
}
inline void UpdateLanes(const double* p, size_t stride, size_t rows, size_t n, double* mins, double* maxs) {
    for (size_t r = 0; r < rows; ++r) {
        const double* pr = p + r * stride;
        for (size_t k = 0; k < n; ++k) {
            mins[k] = pr[k] < mins[k] ? pr[k] : mins[k];
            maxs[k] = pr[k] > maxs[k] ? pr[k] : maxs[k];
        }
    }
}

template <typename T>
int CalibrateCoCiKhKw(const T* data, unsigned int length, bool withOffset, const ArqConstants& k,
                      const util::FloatData& scale, const util::IntData& offset) {
    const size_t channels = scale.length;
    const size_t n = length / channels;
    for (size_t c = 0; c < channels; ++c) {
        T minV = static_cast<T>(FLT_MAX);
        T maxV = static_cast<T>(-FLT_MAX);
        ScanMinMax(data + c * n, n, minV, maxV);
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
int CalibrateKhKwCiCo(const T* data, unsigned int length, bool withOffset, const ArqConstants& k,
                      const util::FloatData& scale, const util::IntData& offset) {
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
        UpdateLanes(data + b0, width, rows, bw, mins, maxs);
        if (tail > b0) {
            UpdateLanes(data + rows * width + b0, width, 1, std::min(bw, tail - b0), mins, maxs);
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
                    FoldMinMax(mins[l], maxs[l], minV, maxV);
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

inline void FakeQuantBlock(const float* in, float* out, size_t n, float s, int o, const util::QuantBounds& b) {
#if KALIBRO_ARQ_X86
    if (simd::HasAvx2() && FloatClampExact(b.lo, b.hi, o)) {
        simd::FakeQuantBlockAvx2(in, out, n, s, o, b.lo, b.hi);
        return;
    }
#endif
    const double od = o;
    for (size_t i = 0; i < n; ++i) {
        out[i] = FakeQuant(in[i], s, od, b.lo, b.hi);
    }
}
inline void FakeQuantBlock(const double* in, double* out, size_t n, float s, int o, const util::QuantBounds& b) {
    const double od = o;
    for (size_t i = 0; i < n; ++i) {
        out[i] = FakeQuant(in[i], s, od, b.lo, b.hi);
    }
}

// In place, layout CO_CI_KH_KW: channel c owns the block [c * n, (c + 1) * n).
template <typename T>
void ArqClipAndQuantCoCiKhKw(T* data, unsigned int length, const ArqParam& arqParam, const util::FloatData& scale,
                             const util::IntData& offset) {
    const util::QuantBounds b = util::GetQuantBounds(arqParam.numBits);
    const size_t channels = scale.length;
    const size_t n = length / channels;
    for (size_t c = 0; c < channels; ++c) {
        FakeQuantBlock(data + c * n, data + c * n, n, scale.data[c], offset.data[c], b);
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

inline void FakeQuantRows(const float* in, float* out, size_t length, const float* scales, const int* offsets,
                          size_t period, const util::QuantBounds& b, bool vector) {
#if KALIBRO_ARQ_X86
    if (vector) {
        for (size_t base = 0; base < length; base += period) {
            const size_t cnt = std::min(period, length - base);
            simd::FakeQuantRowAvx2(in + base, out + base, cnt, scales, offsets, b.lo, b.hi);
        }
        return;
    }
#else
    (void)vector;
#endif
    FakeQuantRowsScalar(in, out, length, scales, offsets, period, b);
}

inline void FakeQuantRows(const double* in, double* out, size_t length, const float* scales, const int* offsets,
                          size_t period, const util::QuantBounds& b, bool /*vector*/) {
    FakeQuantRowsScalar(in, out, length, scales, offsets, period, b);
}

}  // namespace detail

namespace {

template <typename T>
int CheckArqQuantParamsImpl(const T* data, unsigned int length, const ArqParam& arqParam,
                            const util::FloatData& scale, const util::IntData& offset) {
    if (data == nullptr) {
        KALIBRO_LOG_AS("ERROR", "CheckArqParams", "Empty pointer\n");
        return BAD_PARAMETERS_ERROR;
    }
    if (length == 0) {
        KALIBRO_LOG_AS("ERROR", "CheckArqParams", "input data length = 0.\n");
        return BAD_PARAMETERS_ERROR;
    }
    if (simd::ContainsNan(data, length)) {
        KALIBRO_LOG_AS("ERROR", "CheckArqParams", "Exist NaN in input data, cannot do ARQ quantize.\n");
        return BAD_PARAMETERS_ERROR;
    }
    if (scale.length != offset.length) {
        KALIBRO_LOG_AS("ERROR", "CheckArqParams", "scale.length = %u, offset.length = %u\n", scale.length,
                       offset.length);
        return BAD_PARAMETERS_ERROR;
    }
    if (scale.length > 1 && !arqParam.channelWise) {
        KALIBRO_LOG_AS("ERROR", "CheckArqParams", "arqParam.channelWise = %u, scale.length = %u\n", 0u,
                       scale.length);
        return BAD_PARAMETERS_ERROR;
    }
    if (scale.length == 0) {
        KALIBRO_LOG_AS("ERROR", "CheckArqParams", "scale.length = %u should not be 0.\n", scale.length);
        return BAD_PARAMETERS_ERROR;
    }
    if (length % scale.length != 0) {
        KALIBRO_LOG_AS("ERROR", "CheckArqParams", "input data length = %u, scale.length = %u\n", length,
                       scale.length);
        return BAD_PARAMETERS_ERROR;
    }
    if (arqParam.numBits < 2) {
        KALIBRO_LOG_AS("ERROR", "CheckArqParams", "arqParam.numBits = %u, it should be greater than 2.\n",
                       arqParam.numBits);
        return BAD_PARAMETERS_ERROR;
    }
    // Codes and offsets are 32-bit integers: a wider range has no representation.
    if (arqParam.numBits > 32) {
        KALIBRO_LOG_AS("ERROR", "CheckArqParams", "arqParam.numBits = %u, it should not be greater than 32.\n",
                       arqParam.numBits);
        return BAD_PARAMETERS_ERROR;
    }
    return SUCCESS;
}

// The checked calibrate-then-quantize sequence shared by ArqQuant and the C
// entry points; `name` and `calibrationFailed` give the caller's own report.
template <typename T, typename ReportCalibration>
int ArqQuantSequence(T* data, unsigned int length, const ArqParam& arqParam, const util::FloatData& scale,
                     const util::IntData& offset, const char* name, ReportCalibration reportCalibration) {
    int ret = CheckArqQuantParams(data, length, arqParam, scale, offset);
    if (ret != SUCCESS) {
        KALIBRO_LOG_AS("ERROR", name, "CheckArqQuantParams failed.\n");
        return ret;
    }
    ret = WtsArqCalibrationCpuKernel<T>(data, length, arqParam, scale, offset, util::CO_CI_KH_KW);
    if (ret != SUCCESS) {
        reportCalibration();
        return ret;
    }
    detail::ArqClipAndQuantCoCiKhKw<T>(data, length, arqParam, scale, offset);
    return SUCCESS;
}

inline float QuotientForCode(float x, float s) {
    return x / s;
}
inline double QuotientForCode(double x, float s) {
    return x / static_cast<double>(s);
}

}  // namespace

int CheckArqQuantParams(const float* data, unsigned int length, const ArqParam& arqParam,
                        const util::FloatData& scale, const util::IntData& offset) {
    return CheckArqQuantParamsImpl(data, length, arqParam, scale, offset);
}

int CheckArqQuantParams(const double* data, unsigned int length, const ArqParam& arqParam,
                        const util::FloatData& scale, const util::IntData& offset) {
    return CheckArqQuantParamsImpl(data, length, arqParam, scale, offset);
}

template <typename T>
int WtsArqCalibrationCpuKernel(const T* data, unsigned int length, const ArqParam& arqParam,
                               const util::FloatData& scale, const util::IntData& offset, util::WeightFormat format) {
    if (scale.length == 0) {
        return SUCCESS;
    }
    const detail::ArqConstants k = detail::GetArqConstants(arqParam.numBits);
    if (format == util::KH_KW_CI_CO) {
        return detail::CalibrateKhKwCiCo(data, length, arqParam.withOffset, k, scale, offset);
    }
    return detail::CalibrateCoCiKhKw(data, length, arqParam.withOffset, k, scale, offset);
}

template <typename T>
void ArqClipAndQuantKhKwCiCo(const T* in, T* out, unsigned int length, int numBits, const util::FloatData& scale,
                             const util::IntData& offset) {
    // No channel to take a scale from, or a width without a 32-bit range.
    if (length == 0 || scale.length == 0 || numBits < 0 || numBits > 32) {
        return;
    }
    const util::QuantBounds b = util::GetQuantBounds(static_cast<unsigned int>(numBits));
    const size_t channels = scale.length;
    const size_t used = std::min<size_t>(channels, length);
    bool vector = false;
#if KALIBRO_ARQ_X86
    if (std::is_same<T, float>::value && simd::HasAvx2()) {
        vector = true;
        for (size_t c = 0; c < used && vector; ++c) {
            vector = detail::FloatClampExact(b.lo, b.hi, offset.data[c]);
        }
    }
#endif
    if (!vector || channels >= 64) {
        detail::FakeQuantRows(in, out, length, scale.data, offset.data, channels, b, vector);
        return;
    }
    // Few channels: repeat them across a wider row so the vector loop has work.
    const size_t width = detail::KhKwCiCoLaneWidth(channels);
    float scales[512 + 64];
    int offsets[512 + 64];
    for (size_t l = 0; l < width; ++l) {
        scales[l] = scale.data[l % channels];
        offsets[l] = offset.data[l % channels];
    }
    detail::FakeQuantRows(in, out, length, scales, offsets, width, b, vector);
}

template <typename T>
int ArqQuant(T* data, unsigned int length, const ArqParam& arqParam, const util::FloatData& scale,
             const util::IntData& offset) {
    return ArqQuantSequence(data, length, arqParam, scale, offset, "ArqQuant", [] {
        KALIBRO_LOG_AS("ERROR", "ArqQuant", "WtsArqCalibrationCpuKernel of format CO_CI_KH_KW failed.\n");
    });
}

template <typename T>
int ArqQuantRealKernel(T* data, unsigned int length, const ArqParam& arqParam, const util::FloatData& scale,
                       const util::IntData& offset, char* out) {
    int ret = CheckArqQuantParams(data, length, arqParam, scale, offset);
    if (ret != SUCCESS) {
        LOG_ERROR("CheckArqQuantParams failed.\n");
        return ret;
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
            LOG_ERROR("ArqQuantRealCPU scale is illegal.\n");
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
template KALIBRO_API void ArqClipAndQuantKhKwCiCo<float>(const float*, float*, unsigned int, int,
                                                         const util::FloatData&, const util::IntData&);
template KALIBRO_API void ArqClipAndQuantKhKwCiCo<double>(const double*, double*, unsigned int, int,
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
    return VexaCommon::ArqQuantSequence(data, length, arqParam, scale, offset, "ArqQuantFloatPython", [] {
        KALIBRO_LOG_AS("ERROR", "ArqQuantFloatPython",
                       "WtsArqCalibrationCpuKernel float of format CO_CI_KH_KW failed.\n");
    });
}

int ArqQuantDoublePython(double* data, unsigned int length, VexaCommon::ArqParam arqParam, util::FloatData scale,
                         util::IntData offset) {
    return VexaCommon::ArqQuantSequence(data, length, arqParam, scale, offset, "ArqQuantDoublePython", [] {
        KALIBRO_LOG_AS("ERROR", "ArqQuantDoublePython",
                       "WtsArqCalibrationCpuKernel double of format CO_CI_KH_KW failed.\n");
    });
}

int QuantRealDoublePython(double* data, unsigned int length, util::FloatData scale, util::IntData offset,
                          unsigned int numBits, char* out) {
    const VexaCommon::ArqParam arqParam{numBits, scale.length > 1, false};
    return VexaCommon::ArqQuantRealKernel<double>(data, length, arqParam, scale, offset, out);
}

}  // extern "C"
