// DMQ balance factors between activations and weights.

#include "binding.h"
#include "kalibro/aux/dmq.h"

namespace kalibro_py {
namespace {

// Validates both arrays, runs the library into local buffers and copies the factors into a new
// array once the call has succeeded. A failure raises from CallChecked, so no partly filled result
// reaches Python.
py::array_t<float> DmqBalance(const py::object& activations, const py::object& weights, double migrationStrength) {
    py::array act = AsArray(activations, "activations");
    py::array wts = AsArray(weights, "weights");
    RequireDtype(act, Dtype::kFloat32, "activations");
    RequireDtype(wts, Dtype::kFloat32, "weights");
    // At least one axis is needed because shape(0) is read below as the channel count. The upper
    // limit is the largest py::ssize_t, so in effect the rank is unbounded.
    RequireNdim(act, 1, std::numeric_limits<py::ssize_t>::max(), "activations");
    RequireNdim(wts, 1, std::numeric_limits<py::ssize_t>::max(), "weights");
    RequireContiguous(act, "activations");
    RequireContiguous(wts, "weights");
    RequireFinite(act, "activations");
    RequireFinite(wts, "weights");
    RequireInRange(static_cast<double>(migrationStrength), 0.2, 0.8, "migration_strength");
    // Axis 0 alone has to agree; the remaining axes may differ in number and size. Shapes (8, 32)
    // and (8, 3, 3) pass with 8 channels, with 256 and 72 values.
    if (act.shape(0) != wts.shape(0)) {
        throw py::value_error("activations and weights must have the same channel count on axis 0, not " +
                              std::to_string(act.shape(0)) + " and " + std::to_string(wts.shape(0)));
    }
    const uint32_t channels = CheckedCount<uint32_t>(act.shape(0), "the channel axis");
    // Filled by position: strength, channel count, then the two element counts. The trailing
    // pointer starts null because its buffer is allocated next.
    DMQBalancerKernel::DMQBalancerParam param{static_cast<float>(migrationStrength), channels,
                                              CheckedCount<uint32_t>(act.size(), "activations"),
                                              CheckedCount<uint32_t>(wts.size(), "weights"), nullptr};
    // Scratch space with one float per channel, lent to the kernel through factorCopy. It must be
    // attached before the call and stay alive until the call returns.
    std::vector<float> copy(channels);
    param.factorCopy = copy.data();
    std::vector<float> factors(channels);
    CallChecked("dmq_balance", [&] {
        return DMQBalancerKernel::DMQBalancer<util::ThreadPoolDevice, float>()(
            static_cast<const float*>(act.data()), static_cast<const float*>(wts.data()), param, factors.data());
    });
    py::array_t<float> out(static_cast<py::ssize_t>(channels));
    std::copy(factors.begin(), factors.end(), out.mutable_data());
    return out;
}

}  // namespace

void BindBalance(py::module_& m) {
    // Turns off pybind11's generated signatures while this object lives; the docstring below
    // supplies its own.
    py::options options;
    options.disable_function_signatures();
    using namespace pybind11::literals;
    m.def("dmq_balance", &DmqBalance, "activations"_a, "weights"_a, "migration_strength"_a = 0.5,
          Doc("dmq_balance(activations: numpy.ndarray, weights: numpy.ndarray, migration_strength: float = 0.5) -> "
              "numpy.ndarray",
              R"(DMQ balance factors: max|act_c|^a / max|wts_c|^(1 - a) per channel.

activations : numpy.ndarray, float32, channel-major: shape (C, ...), channel c
    owning the contiguous block activations[c] (transpose an (N, C) batch).
weights : numpy.ndarray, float32, channel-major: shape (C, ...).
migration_strength : float a in [0.2, 0.8].

Returns float32 (C,). Dividing the activations of channel c by factor[c] and
multiplying the weights of channel c by it leaves the product unchanged.
A strength outside [0.2, 0.8] (or NaN) and NaN or infinite data raise
ValueError (the data's naming the first bad index) before the library is
called; factors outside [FLT_EPSILON, 1/FLT_EPSILON] raise KalibroError
(FACTOR_RANGE_ERROR).
)")
              .c_str());
}

}  // namespace kalibro_py
