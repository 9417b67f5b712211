// Weight quantization: ARQ (fake-quantized weights and integer codes) and NUQ.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "binding.h"
#include "kalibro/quant/arq.h"
#include "kalibro/quant/nuq.h"

namespace kalibro_py {
namespace {

// Refuses what the cast would wrap: -1 would turn into 4294967295. Zero passes, so a caller that
// needs a positive value must test for it separately.
unsigned int Unsigned32(long long value, const char* what) {
    if (value < 0 || value > static_cast<long long>(std::numeric_limits<unsigned int>::max())) {
        throw py::value_error(std::string(what) + " must lie in [0, 4294967295], not " + std::to_string(value));
    }
    return static_cast<unsigned int>(value);
}

// The names are compared exactly, including case, and an unknown one is refused here before any
// array is allocated.
util::WeightFormat ParseLayout(const std::string& layout) {
    if (layout == "CO_CI_KH_KW") {
        return util::CO_CI_KH_KW;
    }
    if (layout == "KH_KW_CI_CO") {
        return util::KH_KW_CI_CO;
    }
    throw py::value_error("layout must be 'CO_CI_KH_KW' or 'KH_KW_CI_CO', not '" + layout + "'");
}

// A float32/float64, C-contiguous weight tensor of at least one dimension.
struct Weights {
    // Holds a reference to the caller's array, which keeps the raw pointers taken from it valid
    // while the struct lives.
    py::array array;
    Dtype dtype;
    // The total number of elements, not bytes, in the unsigned type that is passed to the kernels.
    unsigned int length;
};

// Each entry point in this file calls this first. The kernels get just a pointer and a length, so
// the element type and the gap-free C order have to be settled before a pointer is taken.
Weights CheckWeights(const py::handle& obj, const char* what) {
    // The dtype and length are placeholders until the checks below fill them in.
    Weights w{AsArray(obj, what), Dtype::kOther, 0};
    w.dtype = RequireFloat(w.array, what);
    // A zero-dimensional array is refused because Arq and Nuq read an axis length: shape(0), or
    // the last axis at ndim() - 1.
    RequireNdim(w.array, 1, std::numeric_limits<py::ssize_t>::max(), what);
    RequireContiguous(w.array, what);
    w.length = CheckedCount<unsigned int>(w.array.size(), what);
    return w;
}

// The output tensor: the caller's own array in place, else a new one.
py::array OutputFor(const Weights& w, bool inplace) {
    // In place, the returned object is the caller's own array, so the result tuple holds the same
    // object that was passed in. The writeable check runs before the library is called.
    if (inplace) {
        RequireWriteable(w.array, "weights");
        return w.array;
    }
    return EmptyLike(w.array);
}

// Runs ARQ for one element type and fills scale and offset through the views. The channel-first
// layout is done by one library call; the channel-last layout goes through separate check,
// calibrate and quantize steps, because the first path has no layout argument.
template <typename T>
int ArqTyped(const Weights& w, py::array& out, const VexaCommon::ArqParam& param, util::WeightFormat layout,
             const util::FloatData& scale, const util::IntData& offset) {
    const T* in = static_cast<const T*>(w.array.data());
    T* dst = static_cast<T*>(out.mutable_data());
    if (layout == util::CO_CI_KH_KW) {
        // ArqQuant works in place and leaves the data unchanged on failure.
        if (dst != in) {
            // In place, both pointers are equal and there is nothing to copy; memcpy also forbids
            // overlapping ranges.
            std::memcpy(dst, in, sizeof(T) * w.length);
        }
        return VexaCommon::ArqQuant<T>(dst, w.length, param, scale, offset);
    }
    // The check and the calibration take the input and do not receive dst. Both must succeed
    // before the last step writes, so a failure leaves an in-place array as it was.
    int ret = VexaCommon::CheckArqQuantParams(in, w.length, param, scale, offset);
    if (ret != SUCCESS) {
        return ret;
    }
    ret = VexaCommon::WtsArqCalibrationCpuKernel<T>(in, w.length, param, scale, offset, util::KH_KW_CI_CO);
    if (ret != SUCCESS) {
        return ret;
    }
    // Uses the scale and offset that the calibration has just stored, so it cannot be moved ahead
    // of it. It returns no status, hence the fixed SUCCESS below.
    VexaCommon::ArqClipAndQuantKhKwCiCo<T>(in, dst, w.length, static_cast<int>(param.numBits), scale, offset);
    return SUCCESS;
}

py::tuple Arq(const py::object& weights, long long numBits, bool channelWise, bool withOffset,
              const std::string& layoutName, bool inplace) {
    const Weights w = CheckWeights(weights, "weights");
    const util::WeightFormat layout = ParseLayout(layoutName);
    const VexaCommon::ArqParam param{Unsigned32(numBits, "num_bits"), channelWise, withOffset};
    // The output channel is the first axis or the last. A (3, 3, 16, 32) tensor has 32 channels as
    // 'KH_KW_CI_CO' but 3 as 'CO_CI_KH_KW'. The number of axes need not be four, so a dense matrix
    // works too.
    const py::ssize_t channelDim = layout == util::CO_CI_KH_KW ? 0 : w.array.ndim() - 1;
    const uint32_t channels = channelWise ? CheckedCount<uint32_t>(w.array.shape(channelDim), "channel axis") : 1;
    py::array_t<float> scale(channels);
    py::array_t<int32_t> offset(channels);
    py::array out = OutputFor(w, inplace);
    // The views point straight into the NumPy arrays, so what the kernel writes is what the caller
    // receives, with no copy afterwards.
    const util::FloatData scaleView{channels, scale.mutable_data()};
    const util::IntData offsetView{channels, offset.mutable_data()};
    CallChecked("arq", [&] {
        // CheckWeights admits two element types, so anything other than float32 is float64 here.
        return w.dtype == Dtype::kFloat32 ? ArqTyped<float>(w, out, param, layout, scaleView, offsetView)
                                          : ArqTyped<double>(w, out, param, layout, scaleView, offsetView);
    });
    return py::make_tuple(out, scale, offset);
}

// Scale and offset vectors of equal purpose: float32 and int32, 1-D.
struct Factors {
    py::array scale;
    py::array offset;
    // The views point into the two arrays above. Copying the struct keeps them valid, because a
    // copied py::array refers to the same buffer.
    util::FloatData scaleView;
    util::IntData offsetView;
};

// Checks the element types first, since the views below cast the data pointers without a check of
// their own.
Factors CheckFactors(const py::object& scale, const py::object& offset) {
    Factors f{Vector(scale, Dtype::kFloat32, "scale"), Vector(offset, Dtype::kInt32, "offset"), {}, {}};
    // The kernels only read these through the views' mutable pointers.
    f.scaleView = {CheckedCount<uint32_t>(f.scale.size(), "scale"),
                   const_cast<float*>(static_cast<const float*>(f.scale.data()))};
    f.offsetView = {CheckedCount<uint32_t>(f.offset.size(), "offset"),
                    const_cast<int*>(static_cast<const int*>(f.offset.data()))};
    return f;
}

// Codes wider than 8 bits: the library stores each code's low byte; the rest
// comes from a double-precision estimate of the same code, which lies within
// one of it, so the value congruent to the byte modulo 256 nearest to the
// estimate is the code itself.
py::dtype CodeDtype(long long numBits) {
    // The smallest of three widths that holds the code: 8 bits give int8, 9 to 16 give int16, 17
    // to 32 give int32.
    return py::dtype(numBits <= 8 ? "int8" : (numBits <= 16 ? "int16" : "int32"));
}

// Inclusive bounds of a signed code. A double holds integers of this size exactly, so comparisons
// with them do not round.
struct CodeRange {
    double lo;
    double hi;
};

CodeRange RangeOf(long long numBits) {
    // Two's complement bounds: for 8 bits half is 128 and the range is [-128, 127]; for 12 bits it
    // is [-2048, 2047].
    const double half = std::ldexp(1.0, static_cast<int>(numBits) - 1);
    return {-half, half - 1.0};
}

// Widens in place: the low bytes sit at the start of `codes`, read from the
// back so no byte is overwritten before it is used. `estimate(i)` is the code
// before clamping; `clamp` clamps it as the kernel does (ARQ) or leaves it
// (NUQ). Returns the first element whose code leaves the range, or -1.
template <typename Code, typename Estimate>
py::ssize_t WidenCodes(void* codes, size_t length, CodeRange range, bool clamp, Estimate estimate) {
    // Both pointers refer to the same buffer. Reading it through a character type is allowed
    // whatever the element type is.
    const signed char* low = static_cast<const signed char*>(codes);
    Code* out = static_cast<Code*>(codes);
    py::ssize_t outside = -1;
    // Going backwards, element j is written at or beyond byte j, so the lower bytes are still
    // intact. With int16, element 3 covers bytes 6 and 7 while bytes 0 to 2 are yet to be read.
    // The test before the decrement makes length 0 do nothing.
    for (size_t j = length; j-- > 0;) {
        // Read before the write below, since for j = 0 the element overlaps its own low byte.
        const double byte = static_cast<double>(low[j]);
        double e = estimate(j);
        if (clamp) {
            // The estimate must be clamped if the kernel clamped the code. With 12 bits an
            // estimate of 5000 belongs to the stored code 2047, whose low byte is -1. Clamped, the
            // next step finds -1 + 8 * 256 = 2047; unclamped it would find 5119.
            e = std::min(std::max(e, range.lo), range.hi);
        }
        // Picks the multiple of 256 that brings the byte closest to the estimate. Code 300 has low
        // byte 44; with an estimate of 301, (301 - 44) / 256 rounds to 1 and 44 + 256 gives 300.
        // An estimate that is off by one therefore does no harm.
        const double code = byte + 256.0 * std::nearbyint((e - byte) / 256.0);
        // The negated form also catches NaN. Converting a value outside the range to Code could be
        // undefined, so 0 is stored instead.
        if (!(code >= range.lo && code <= range.hi)) {
            // Overwritten by each later hit, and as the loop runs downwards the lowest index is
            // the one returned.
            outside = static_cast<py::ssize_t>(j);
            out[j] = 0;
        } else {
            out[j] = static_cast<Code>(code);
        }
    }
    return outside;
}

// Chooses the element type by the same limits as CodeDtype; the two must stay in step, or the
// writes would not match the size of the array's elements.
template <typename Estimate>
py::ssize_t Widen(py::array& codes, size_t length, long long numBits, bool clamp, Estimate estimate) {
    const CodeRange range = RangeOf(numBits);
    if (numBits <= 8) {
        // Up to 8 bits the low byte is already the whole code, so clamped codes need no work.
        // Unclamped ones are still examined: code 130 is stored as -126, the estimate brings it
        // back to 130, and that is above 127, so it is reported.
        return clamp ? -1 : WidenCodes<int8_t>(codes.mutable_data(), length, range, clamp, estimate);
    }
    if (numBits <= 16) {
        return WidenCodes<int16_t>(codes.mutable_data(), length, range, clamp, estimate);
    }
    return WidenCodes<int32_t>(codes.mutable_data(), length, range, clamp, estimate);
}

// The unclamped code of element i, computed in double. Channels are consecutive blocks, so with 4
// elements per channel element 9 belongs to channel 2. perChannel must not be zero; for an empty
// tensor WidenCodes never asks for an estimate.
template <typename T>
double ArqEstimate(const T* in, size_t i, size_t perChannel, const std::vector<float>& scales, const int* offsets) {
    const size_t c = i / perChannel;
    const double q = static_cast<double>(in[i]) / static_cast<double>(scales[c]);
    // std::round takes halves away from zero, so 2.5 becomes 3 and -2.5 becomes -3; the offset is
    // added after rounding.
    return std::round(q) + static_cast<double>(offsets[c]);
}

py::array ArqCodes(const py::object& weights, const py::object& scale, const py::object& offset, long long numBits) {
    const Weights w = CheckWeights(weights, "weights");
    const Factors f = CheckFactors(scale, offset);
    // Has to come before the cast to unsigned below and before the shift width is used in RangeOf.
    RequireInRange(numBits, 2, 32, "num_bits");
    // More than one scale means channel-wise; a single scale is applied to the whole tensor.
    const VexaCommon::ArqParam param{static_cast<unsigned>(numBits), f.scaleView.length > 1, false};
    // Allocated at the final width from the start. The kernel then fills just the first length
    // bytes: for 10 weights at 20 bits the array has 40 bytes and the low bytes occupy the first
    // 10.
    py::array codes(CodeDtype(numBits), ShapeOf(w.array));
    char* out = static_cast<char*>(codes.mutable_data());
    CallChecked("arq_codes", [&] {
        int ret;
        if (w.dtype == Dtype::kFloat32) {
            // The kernel's parameter is a mutable pointer, while the caller's array may be
            // read-only, so the pointer is taken as const and cast.
            float* in = const_cast<float*>(static_cast<const float*>(w.array.data()));
            ret = VexaCommon::ArqQuantReal<float>(in, w.length, param, f.scaleView, f.offsetView, out);
        } else {
            double* in = const_cast<double*>(static_cast<const double*>(w.array.data()));
            ret = VexaCommon::ArqQuantReal<double>(in, w.length, param, f.scaleView, f.offsetView, out);
        }
        // After a failure the low bytes cannot be relied on, so widening runs only on success. Up
        // to 8 bits the kernel's bytes are the final codes.
        if (ret == SUCCESS && numBits > 8) {
            // The scales the kernel used: one below FLT_EPSILON becomes 1.
            std::vector<float> used(f.scaleView.data, f.scaleView.data + f.scaleView.length);
            for (float& s : used) {
                s = s < FLT_EPSILON ? 1.0f : s;
            }
            // Each scale owns an equal block: 12 weights with 3 scales give blocks of 4.
            const size_t perChannel = w.length / used.size();
            if (w.dtype == Dtype::kFloat32) {
                const float* in = static_cast<const float*>(w.array.data());
                // The returned index is dropped, because clamped codes fit the range and leave no
                // element to report.
                Widen(codes, w.length, numBits, true,
                      [&](size_t i) { return ArqEstimate(in, i, perChannel, used, f.offsetView.data); });
            } else {
                const double* in = static_cast<const double*>(w.array.data());
                Widen(codes, w.length, numBits, true,
                      [&](size_t i) { return ArqEstimate(in, i, perChannel, used, f.offsetView.data); });
            }
        }
        return ret;
    });
    return codes;
}

// Calibration, then each weight becomes (level - offset) * scale, formed as
// the NUQ kernel forms it: -offset widened through 64 bits (so a zero offset
// adds +0), plus the level, times the scale, all in T.
template <typename T>
int NuqTyped(const Weights& w, py::array& out, const VexaCommon::NuqParam& param, const util::FloatData& scale,
             const util::IntData& offset, std::vector<int32_t>& clusters) {
    // The calibration fills work with one level per weight and centers with the distinct levels;
    // neither refers to the caller's memory.
    std::vector<T> work;
    std::vector<T> centers;
    const T* in = static_cast<const T*>(w.array.data());
    const int ret = VexaCommon::NuqCalibrationCpuKernel<T>(in, work, centers, w.length, param, scale, offset);
    if (ret != SUCCESS) {
        return ret;
    }
    // Writing starts only after the calibration has succeeded. dst may be the same memory as in,
    // which does no harm since the loop below reads work and no longer reads in.
    T* dst = static_cast<T*>(out.mutable_data());
    const size_t n = w.length / scale.length;
    for (size_t c = 0; c < scale.length; ++c) {
        const T s = static_cast<T>(scale.data[c]);
        // Negating in 64 bits also covers the smallest int32, whose negation does not fit 32 bits.
        const T minusOffset = static_cast<T>(-static_cast<int64_t>(offset.data[c]));
        for (size_t i = c * n; i < (c + 1) * n; ++i) {
            // With level 5, offset -3 and scale 0.5 the weight becomes (3 + 5) * 0.5 = 4. The
            // order of operations matters for the last bits of the result, so it should not be
            // rearranged.
            dst[i] = (minusOffset + work[i]) * s;
        }
    }
    // Converts the levels from T to int32 for the caller; the weights above were formed from work,
    // not from these.
    clusters.assign(centers.begin(), centers.end());
    return SUCCESS;
}

py::tuple Nuq(const py::object& weights, long long numClusters, long long numSteps, bool withOffset, bool channelWise,
              bool inplace) {
    const Weights w = CheckWeights(weights, "weights");
    // Tested here because Unsigned32 would let 0 through, and because a negative count gets a
    // clearer message this way.
    if (numClusters < 1) {
        throw py::value_error("num_clusters must be at least 1, not " + std::to_string(numClusters));
    }
    // The fields are filled by position, and withOffset stands between the two counts, unlike in
    // the parameter list above.
    const VexaCommon::NuqParam param{Unsigned32(numClusters, "num_clusters"), withOffset,
                                     Unsigned32(numSteps, "num_steps")};
    // Channels are on axis 0 here, with no choice of layout.
    const uint32_t channels = channelWise ? CheckedCount<uint32_t>(w.array.shape(0), "channel axis") : 1;
    py::array_t<float> scale(channels);
    py::array_t<int32_t> offset(channels);
    py::array out = OutputFor(w, inplace);
    const util::FloatData scaleView{channels, scale.mutable_data()};
    const util::IntData offsetView{channels, offset.mutable_data()};
    std::vector<int32_t> clusters;
    CallChecked("nuq", [&] {
        return w.dtype == Dtype::kFloat32 ? NuqTyped<float>(w, out, param, scaleView, offsetView, clusters)
                                          : NuqTyped<double>(w, out, param, scaleView, offsetView, clusters);
    });
    // Created after the call because the number of levels returned is taken from the calibration
    // and not assumed to equal num_clusters.
    py::array_t<int32_t> clusterArray(static_cast<py::ssize_t>(clusters.size()));
    std::copy(clusters.begin(), clusters.end(), clusterArray.mutable_data());
    return py::make_tuple(out, scale, offset, clusterArray);
}

py::array NuqCodes(const py::object& weights, const py::object& scale, const py::object& offset, long long numBits) {
    const Weights w = CheckWeights(weights, "weights");
    // CheckWeights also admits float32, but NuqReal is given a double pointer, so the type is
    // narrowed here before the cast.
    RequireDtype(w.array, Dtype::kFloat64, "weights");
    const Factors f = CheckFactors(scale, offset);
    RequireInRange(numBits, 2, 32, "num_bits");
    py::array codes(CodeDtype(numBits), ShapeOf(w.array));
    char* out = static_cast<char*>(codes.mutable_data());
    double* in = const_cast<double*>(static_cast<const double*>(w.array.data()));
    // Set inside the lambda and examined after CallChecked, so a library failure is reported ahead
    // of a code that does not fit.
    py::ssize_t outside = -1;
    CallChecked("nuq_codes", [&] {
        const int ret = VexaCommon::NuqReal(in, w.length, f.scaleView, f.offsetView, out);
        // An empty scale array would make the division below divide by zero.
        if (ret == SUCCESS && f.scaleView.length > 0) {
            const size_t perChannel = w.length / f.scaleView.length;
            // Unlike in ArqCodes this runs for 8 bits and fewer too, because the codes are not
            // clamped and the range test in WidenCodes is what finds the ones that do not fit.
            outside = Widen(codes, w.length, numBits, false, [&](size_t i) {
                const size_t c = i / perChannel;
                const double q = in[i] / static_cast<double>(f.scaleView.data[c]);
                return static_cast<double>(f.offsetView.data[c]) + std::round(q);
            });
        }
        return ret;
    });
    // The index is the lowest offending position in flat order. Raising here discards the codes
    // array, so the zero stored for such an element never reaches the caller.
    if (outside >= 0) {
        // NUQ codes are not clamped: one that does not fit is refused, never wrapped.
        const CodeRange range = RangeOf(numBits);
        throw py::value_error("weights[" + IndexText(w.array, outside) + "] has a code outside the " +
                              std::to_string(numBits) + "-bit range [" +
                              std::to_string(static_cast<long long>(range.lo)) + ", " +
                              std::to_string(static_cast<long long>(range.hi)) + "]; pass a larger num_bits");
    }
    return codes;
}

}  // namespace

void BindWeights(py::module_& m) {
    py::options options;
    options.disable_function_signatures();
    using namespace pybind11::literals;
    // noconvert on the flags makes pybind11 insist on a real bool; otherwise None or a number
    // would be accepted by its truth value. Arguments after kw_only must be named, so the flags
    // cannot be swapped by position.
    m.def(
        "arq", &Arq, "weights"_a, "num_bits"_a = 8, py::kw_only(), "channel_wise"_a.noconvert() = true,
        "with_offset"_a.noconvert() = false, "layout"_a = "CO_CI_KH_KW", "inplace"_a.noconvert() = false,
        Doc("arq(weights: numpy.ndarray, num_bits: int = 8, *, channel_wise: bool = True, with_offset: bool = False, "
            "layout: str = 'CO_CI_KH_KW', inplace: bool = False) -> tuple[numpy.ndarray, numpy.ndarray, numpy.ndarray]",
            R"(ARQ weight quantization: min/max scale and offset per output channel,
then fake quantization (quantize, clamp, dequantize).

Parameters
----------
weights : numpy.ndarray, float32 or float64, C-contiguous, ndim >= 1
    For layout 'CO_CI_KH_KW' the output channel is axis 0 (channel c owns
    the contiguous block weights[c]); for 'KH_KW_CI_CO' it is the last axis.
    A dense (out, in) matrix is 'CO_CI_KH_KW'.
num_bits : int
    Bit width b of the codes, at least 2; codes lie in [-2^(b-1), 2^(b-1)-1].
channel_wise : bool
    One scale/offset per output channel (True) or one for the tensor.
with_offset : bool
    Asymmetric quantization: the channel minimum maps to -2^(b-1).
layout : str
    'CO_CI_KH_KW' or 'KH_KW_CI_CO'.
inplace : bool
    Write the fake-quantized weights into `weights` itself (must be
    writeable) instead of a new array. On failure nothing is written.

Returns
-------
(quantized, scale, offset)
    quantized : same shape and dtype as weights (weights itself if inplace)
    scale : float32, shape (C,)   C = channels, or 1 when not channel_wise
    offset : int32, shape (C,)

Raises
------
TypeError, ValueError
    wrong dtype, not an ndarray, not C-contiguous, bad layout name; checked
    before the library is called.
KalibroError
    any library failure, e.g. NaN in the weights (BAD_PARAMETERS_ERROR) or
    an infinite value (NUMERICAL_ERROR), with the library's message lines.
)")
            .c_str());
    // num_bits has to be the width the factors were made for, since neither the scale nor the
    // offset records it.
    m.def("arq_codes", &ArqCodes, "weights"_a, "scale"_a, "offset"_a, "num_bits"_a = 8,
          Doc("arq_codes(weights: numpy.ndarray, scale: numpy.ndarray, offset: numpy.ndarray, num_bits: int = 8) -> "
              "numpy.ndarray",
              R"(Integer ARQ codes of weights for given factors (layout CO_CI_KH_KW).

Parameters
----------
weights : numpy.ndarray, float32 or float64, C-contiguous
    Channel c owns the contiguous block c of len(scale) equal blocks.
scale : numpy.ndarray, float32, shape (C,)
offset : numpy.ndarray, int32, shape (C,)
num_bits : int
    b in [2, 32]; codes are clamped to [-2^(b-1), 2^(b-1)-1].

Returns
-------
numpy.ndarray of the weights' shape: round(w / scale) + offset, as int8 for
b <= 8, int16 for b <= 16, int32 above (never wrapped).
Neither weights nor scale is modified (an illegal scale is replaced by a
legal one in a private copy, as the library does).
)")
              .c_str());
    // The keyword-only arguments are listed in the order of Nuq's parameters, since pybind11
    // matches names to parameters by position.
    m.def("nuq", &Nuq, "weights"_a, "num_clusters"_a = 16, py::kw_only(), "num_steps"_a = 0,
          "with_offset"_a.noconvert() = false, "channel_wise"_a.noconvert() = true, "inplace"_a.noconvert() = false,
          Doc("nuq(weights: numpy.ndarray, num_clusters: int = 16, *, num_steps: int = 0, with_offset: bool = False, "
              "channel_wise: bool = True, inplace: bool = False) -> tuple[numpy.ndarray, numpy.ndarray, numpy.ndarray, "
              "numpy.ndarray]",
              R"(NUQ non-uniform weight quantization (layout CO_CI_KH_KW).

Starts from 8-bit ARQ factors, clusters the weights' 8-bit code values into
num_clusters integer levels (weighted 1-D k-means) and refits each channel's
scale (and offset) by least squares for num_steps steps.

Parameters
----------
weights : numpy.ndarray, float32 or float64, C-contiguous, ndim >= 1
    Output channel on axis 0.
num_clusters : int
    K >= 1, the number of levels (16 for a 4-bit code book).
num_steps : int
    Least-squares refinement steps (0: the ARQ factors stay).
with_offset, channel_wise, inplace : bool
    As for arq. NaN or infinite weights are rejected by the library.

Returns
-------
(quantized, scale, offset, clusters)
    quantized : same shape and dtype as weights
    scale : float32 (C,);  offset : int32 (C,)
    clusters : int32 (K,), the levels in the 8-bit code domain; each weight
    is (level - offset[c]) * scale[c].
)")
              .c_str());
    // Takes the factors in the same order as arq_codes, but the weights must be float64, so
    // float32 weights have to be converted by the caller first.
    m.def("nuq_codes", &NuqCodes, "weights"_a, "scale"_a, "offset"_a, "num_bits"_a = 8,
          Doc("nuq_codes(weights: numpy.ndarray, scale: numpy.ndarray, offset: numpy.ndarray, num_bits: int = 8) -> "
              "numpy.ndarray",
              R"(NUQ codes: offset[c] + round(w / scale[c]), not clamped.

weights : float64, C-contiguous (channel c owns block c); scale : float32 (C,);
offset : int32 (C,); num_bits : b in [2, 32].
Returns the codes in the weights' shape as int8 for b <= 8, int16 for b <= 16,
int32 above. A code outside [-2^(b-1), 2^(b-1)-1] raises ValueError naming the
weight: codes never wrap around.
)")
              .c_str());
}

}  // namespace kalibro_py
