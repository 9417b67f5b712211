// librankfit: EVBMF rank estimate and the fast filter decomposition test.

#include "binding.h"
#include "rankfit/tensor_decomposition.h"

namespace kalibro_py {
namespace {

// Range check that turns an out-of-range Python integer into a ValueError naming the argument.
// Without it the cast would wrap: 2147483648 would become -2147483648. Zero and negative values
// pass, so whether they make sense is left to the library.
int32_t Int32(long long v, const char* what) {
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
        throw py::value_error(std::string(what) + " must fit 32 bits, not " + std::to_string(v));
    }
    return static_cast<int32_t>(v);
}

// Fills ConvInfo by position, so the order of the initializers must follow the order of its
// fields. Braced initializers are evaluated left to right, so when several values are out of range
// the first one in this order is reported.
TensorDecompose::ConvInfo Info(std::pair<long long, long long> channels, std::pair<long long, long long> kernel,
                               std::pair<long long, long long> stride, std::pair<long long, long long> dilation,
                               long long groups) {
    return {Int32(channels.first, "channels"), Int32(channels.second, "channels"), Int32(kernel.first, "kernel"),
            Int32(kernel.second, "kernel"),    Int32(stride.first, "stride"),      Int32(stride.second, "stride"),
            Int32(dilation.first, "dilation"), Int32(dilation.second, "dilation"), Int32(groups, "groups")};
}

int GetRankPy(const py::object& singularValues, std::pair<long long, long long> channels,
              std::pair<long long, long long> kernel) {
    py::array s = Vector(singularValues, Dtype::kFloat64, "singular_values");
    // The length rule below needs just channels and kernel, so stride, dilation and groups are
    // filled with ones.
    TensorDecompose::ConvInfo info = Info(channels, kernel, {1, 1}, {1, 1}, 1);
    // The product is formed in 64 bits because two 32-bit minima can multiply past the int range.
    // Channels (64, 128) with kernel (3, 3) give 64 * 3 = 192 expected values.
    const long long expected =
        static_cast<long long>(std::min(info.channels0, info.channels1)) * std::min(info.kernel0, info.kernel1);
    // Must come before the call: GetRank gets a bare pointer and a count, and that count has to
    // agree with the sizes in info.
    if (s.size() != expected) {
        throw py::value_error("singular_values must have min(channels) * min(kernel) = " + std::to_string(expected) +
                              " entries, not " + std::to_string(s.size()));
    }
    const int count = CheckedCount<int>(s.size(), "singular_values");
    const double* values = static_cast<const double*>(s.data());
    // Set inside the lambda through the reference capture, because the lambda's own return value
    // is a status.
    int rank = 0;
    // GetRank has no failure status: unusable input gives count (no reduction).
    PassOn(RunCaptured([&] {
               rank = GetRank(&info, values, count);
               return SUCCESS;
           }).output);
    return rank;
}

// The result goes back to Python as it is; there is no status to check, and the checks made here
// are the 32-bit ranges in Info.
int FastFilterConvPy(std::pair<long long, long long> channels, std::pair<long long, long long> kernel,
                     std::pair<long long, long long> stride, std::pair<long long, long long> dilation,
                     long long groups) {
    const TensorDecompose::ConvInfo info = Info(channels, kernel, stride, dilation, groups);
    return FastFilterConv(&info);
}

}  // namespace

void BindRank(py::module_& m) {
    py::options options;
    // The signature text is written by hand in the Doc calls, so pybind11 must not add its own.
    options.disable_function_signatures();
    using namespace pybind11::literals;
    // The default is a pair of long long to match the parameter type. The temporary doc string may
    // die after the statement because pybind11 copies the text.
    m.def("get_rank", &GetRankPy, "singular_values"_a, "channels"_a, "kernel"_a = std::make_pair(1LL, 1LL),
          Doc("get_rank(singular_values: numpy.ndarray, channels: tuple[int, int], kernel: tuple[int, int] = (1, 1)) "
              "-> int",
              R"(EVBMF estimate of how many components a low-rank decomposition keeps.

singular_values : numpy.ndarray, float64, shape (min(channels) * min(kernel),)
    The singular values of the layer's weight matrix, non-increasing (as
    numpy.linalg.svd returns them).
channels : (int, int)   the layer's two channel counts, e.g. (in, out)
kernel : (int, int)     kernel size; (1, 1) for a dense layer

Returns the rank: the EVBMF count clamped to a window of the size and rounded
to a multiple of 16 (at least 16), never above len(singular_values). Values
the estimate cannot use (NaN, infinite, negative) give len(singular_values),
i.e. no reduction. The library's warning for a raw estimate of 0 is issued
as a KalibroWarning.
)")
              .c_str());
    m.def("fast_filter_conv", &FastFilterConvPy, "channels"_a, "kernel"_a, "stride"_a = std::make_pair(1LL, 1LL),
          "dilation"_a = std::make_pair(1LL, 1LL), "groups"_a = 1,
          Doc("fast_filter_conv(channels: tuple[int, int], kernel: tuple[int, int], stride: tuple[int, int] = (1, 1), "
              "dilation: tuple[int, int] = (1, 1), groups: int = 1) -> int",
              "0 when the convolution does not qualify for the fast filter decomposition, else its kind 1..4.")
              .c_str());
}

}  // namespace kalibro_py
