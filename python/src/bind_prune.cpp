// Sparsity and pruning: N-out-of-M masks and BCP channel masks.

#include <cmath>

#include "binding.h"
#include "kalibro/prune/bcp.h"
#include "kalibro/prune/selective_mask.h"

namespace kalibro_py {
namespace {

// Takes a long long so that a negative argument arrives intact and raises ValueError. Cast
// directly, -1 would become 4294967295.
uint32_t Count32(long long value, const char* what) {
    if (value < 0 || value > static_cast<long long>(std::numeric_limits<uint32_t>::max())) {
        throw py::value_error(std::string(what) + " must lie in [0, 4294967295], not " + std::to_string(value));
    }
    return static_cast<uint32_t>(value);
}

// Workspace of the compacted surviving channels, sized the way the kernel
// derives it (group count in single precision); empty when the kernel will
// reject the shape anyway.
template <typename T>
std::vector<T> MaskWorkspace(const SelectiveMaskGenKernel::SelectivePruneParam& p, const T* flags) {
    // Protects the index into shape and the division by groupSize below.
    if (p.axis >= p.shape.size() || p.groupSize == 0) {
        return {};
    }
    uint64_t outer = 1;
    uint64_t inner = 1;
    // outer is the product of the dimensions before the axis and inner of those after it; the axis
    // itself counts as 1. Shape (8, 6, 3, 3) with axis 1 gives outer 8 and inner 9.
    for (size_t d = 0; d < p.shape.size(); ++d) {
        (d < p.axis ? outer : inner) *= d == p.axis ? 1 : p.shape[d];
    }
    uint64_t kept = 0;
    for (uint32_t c = 0; c < p.shape[p.axis]; ++c) {
        // Uses the truncation rule promised for channel_flags: 0.9 becomes 0 and drops the
        // channel, while 1.0 and -1.0 keep it.
        kept += static_cast<int32_t>(flags[c]) != 0 ? 1 : 0;
    }
    // Rounds up so that a last, partly filled group still gets its full size. With 6 surviving
    // channels, groups of 4, outer 8 and inner 9, that is 2 groups and 2 * 8 * 4 * 9 = 576
    // entries, though the survivors fill just 432.
    const float groups = std::ceil(static_cast<float>(kept) / static_cast<float>(p.groupSize));
    const uint64_t total =
        static_cast<uint64_t>(static_cast<double>(groups) * static_cast<double>(outer)) * p.groupSize * inner;
    if (total > std::numeric_limits<uint32_t>::max()) {
        return {};
    }
    // The elements start at zero, including the padding of a partly filled last group. With no
    // surviving channel the total is 0 and the vector is empty.
    return std::vector<T>(total);
}

template <typename T>
int MaskTyped(const py::array& w, const py::array& flags, SelectiveMaskGenKernel::SelectivePruneParam param,
              py::array& mask) {
    const T* f = static_cast<const T*>(flags.data());
    // Sized while param is still intact, since the call below moves from it. The vector owns the
    // memory the kernel borrows, so it has to live until the kernel returns.
    std::vector<T> workspace = MaskWorkspace(param, f);
    // An empty vector may return a null data pointer, so the kernel is given the address of this
    // one element instead.
    T dummy{};
    return SelectiveMaskGenKernel::ComputeMask<util::ThreadPoolDevice, T>()(
        static_cast<const T*>(w.data()), f, workspace.empty() ? &dummy : workspace.data(), std::move(param),
        static_cast<T*>(mask.mutable_data()));
}

// Normalises the axis, builds the parameters and default flags, then has the kernel write into a
// zeroed mask. The shape and flag checks come first because MaskWorkspace and the kernel index raw
// pointers by these sizes.
py::array NOutOfMMask(const py::object& weights, long long n, long long m, long long axis,
                      const py::object& channelFlags) {
    py::array w = AsArray(weights, "weights");
    const Dtype d = RequireFloat(w, "weights");
    RequireContiguous(w, "weights");
    RequireNdim(w, 1, std::numeric_limits<py::ssize_t>::max(), "weights");
    const long long ndim = w.ndim();
    // Checked before the wrap below. With 2 dimensions, axis -1 becomes 1, while -3 and 2 raise.
    if (axis < -ndim || axis >= ndim) {
        throw py::value_error("axis " + std::to_string(axis) + " is out of range for " + std::to_string(ndim) +
                              " dimensions");
    }
    if (axis < 0) {
        axis += ndim;
    }
    // Filled by position, with m, the group size, ahead of n: the reverse of the Python argument
    // order. Swapping them would compile and give a different mask.
    SelectiveMaskGenKernel::SelectivePruneParam param{
        static_cast<uint32_t>(axis), Count32(m, "m"), Count32(n, "n"), {}};
    for (py::ssize_t i = 0; i < w.ndim(); ++i) {
        param.shape.push_back(CheckedCount<uint32_t>(w.shape(i), "a weight dimension"));
    }
    // Called for its check alone. Dimensions that each fit 32 bits can still multiply past the
    // limit: 65536 * 65536 is 4294967296, one more than uint32_t holds.
    CheckedCount<uint32_t>(w.size(), "weights");
    py::array flags;
    if (channelFlags.is_none()) {
        // Built in the weights' dtype because MaskTyped reads weights and flags through the same
        // type T.
        flags = py::array(w.dtype(), std::vector<py::ssize_t>{w.shape(axis)});
        if (d == Dtype::kFloat32) {
            std::fill_n(static_cast<float*>(flags.mutable_data()), w.shape(axis), 1.0f);
        } else {
            std::fill_n(static_cast<double*>(flags.mutable_data()), w.shape(axis), 1.0);
        }
    } else {
        flags = Vector(channelFlags, d, "channel_flags");
        // MaskWorkspace reads one flag for each index along the axis, so a shorter array would be
        // read past its end.
        if (flags.size() != w.shape(axis)) {
            throw py::value_error("channel_flags must have " + std::to_string(w.shape(axis)) +
                                  " entries (the weights' axis length), not " + std::to_string(flags.size()));
        }
    }
    // Channels whose flag drops them are not written by the kernel: they stay 0.
    py::array mask = EmptyLike(w);
    // Clearing bytes works for both dtypes, since a float or double with all bits zero is 0.0.
    std::fill_n(static_cast<char*>(mask.mutable_data()), mask.nbytes(), 0);
    CallChecked("n_out_of_m_mask", [&] {
        // Moves param into the call, so this lambda can be run just once. d selects the T that
        // matches the raw memory of w, flags and mask.
        return d == Dtype::kFloat32 ? MaskTyped<float>(w, flags, std::move(param), mask)
                                    : MaskTyped<double>(w, flags, std::move(param), mask);
    });
    return mask;
}

// Goes through long long so that a value such as 2147483648 is still exact when the range test
// sees it and raises ValueError. An object that is not iterable, or an entry that is not an
// integer, raises from pybind11. An empty sequence gives an empty vector, which callers must
// check.
std::vector<int32_t> IntList(const py::object& obj, const char* what) {
    std::vector<int32_t> out;
    for (const py::handle& item : obj) {
        const long long v = item.cast<long long>();
        if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
            throw py::value_error(std::string(what) + " entries must fit 32 bits, not " + std::to_string(v));
        }
        out.push_back(static_cast<int32_t>(v));
    }
    return out;
}

// Collects raw pointers into the arrays and output vectors for the kernel. Both containers stay
// owned by the caller, and the vectors must not be resized while the pointers are in use.
template <typename T>
int BcpTyped(const std::vector<py::array>& tensors, const std::vector<int>& counts, const std::vector<int>& jumps,
             const VexaCommon::PruneParam& param, std::vector<std::vector<T>>& outputs) {
    std::vector<const T*> inputs;
    for (const py::array& t : tensors) {
        inputs.push_back(static_cast<const T*>(t.data()));
    }
    std::vector<T*> outs;
    for (std::vector<T>& o : outputs) {
        outs.push_back(o.data());
    }
    return VexaCommon::ComputeRemainOut<util::ThreadPoolDevice, T>()(inputs, counts, jumps, param, outs);
}

// Gathers the tensors and group settings, lets the kernel write its masks into vectors of the
// tensors' dtype, and returns the one that covers every channel. The argument checks finish before
// any output is allocated.
py::array BcpMask(const py::object& tensors, const py::object& innerJumps, const py::object& groupSizes,
                  const py::object& pruneNums) {
    std::vector<py::array> arrays;
    Dtype d = Dtype::kOther;
    std::vector<int> counts;
    for (const py::handle& t : tensors) {
        py::array a = AsArray(t, "each tensor");
        const Dtype td = RequireFloat(a, "each tensor");
        // The first tensor sets the dtype and later ones must match it, because BcpTyped casts all
        // the data pointers to one T.
        if (d != Dtype::kOther && td != d) {
            throw py::type_error("all tensors must have one dtype");
        }
        d = td;
        RequireContiguous(a, "each tensor");
        counts.push_back(CheckedCount<int>(a.size(), "a tensor"));
        // Keeps a reference to each array, so its data stays valid even when tensors is a
        // generator that holds on to nothing.
        arrays.push_back(a);
    }
    // arrays[0] supplies the dtype of the result further down, so it has to exist.
    if (arrays.empty()) {
        throw py::value_error("tensors must hold at least one array");
    }
    const std::vector<int32_t> jumps = IntList(innerJumps, "inner_jumps");
    if (jumps.size() != arrays.size()) {
        throw py::value_error("inner_jumps must have one entry per tensor");
    }
    VexaCommon::PruneParam param;
    param.groupSizes = IntList(groupSizes, "group_sizes");
    const std::vector<int32_t> prune = IntList(pruneNums, "prune_nums");
    if (param.groupSizes.empty() || prune.size() != param.groupSizes.size()) {
        throw py::value_error("group_sizes and prune_nums must have one entry per group (at least one)");
    }
    // Summed in 64 bits and narrowed afterwards by CheckedCount. Two groups of 2000000000 add up
    // to 4000000000, which would already have overflowed an int32_t.
    int64_t channels = 0;
    for (size_t g = 0; g < prune.size(); ++g) {
        if (param.groupSizes[g] < 1 || prune[g] < 0) {
            throw py::value_error("group sizes must be positive and prune counts non-negative");
        }
        channels += param.groupSizes[g];
        param.pruneNums.push_back(static_cast<uint32_t>(prune[g]));
    }
    param.numChannels = CheckedCount<int32_t>(channels, "the channel count");
    param.numGroups = static_cast<int32_t>(prune.size());
    // One mask per group, plus the concatenation with two groups or more.
    const bool concatenated = prune.size() >= 2;
    py::array mask(arrays[0].dtype(), std::vector<py::ssize_t>{static_cast<py::ssize_t>(channels)});
    const std::vector<int> jumpInts(jumps.begin(), jumps.end());
    // The argument is used for its type alone: run(float{}) makes T float and run(double{}) makes
    // it double, so the buffers match the dtype of mask.
    auto run = [&](auto tag) {
        using T = decltype(tag);
        std::vector<std::vector<T>> outputs;
        // Groups of 4 and 6 give outputs of 4, 6 and then 10 entries for the concatenation. A
        // single group of 8 gives one output of 8, which is already the full mask. Either way the
        // last output has one entry for each channel.
        for (int32_t size : param.groupSizes) {
            outputs.emplace_back(size);
        }
        if (concatenated) {
            outputs.emplace_back(channels);
        }
        const int ret = BcpTyped<T>(arrays, counts, jumpInts, param, outputs);
        // back() is the full mask in both layouts. After a failure mask stays unfilled, but the
        // returned status makes CallChecked raise before it could be handed out.
        if (ret == SUCCESS) {
            std::copy(outputs.back().begin(), outputs.back().end(), static_cast<T*>(mask.mutable_data()));
        }
        return ret;
    };
    CallChecked("bcp_mask", [&] { return d == Dtype::kFloat32 ? run(float{}) : run(double{}); });
    return mask;
}

}  // namespace

void BindPrune(py::module_& m) {
    // Generated signatures stay off while this object lives, as each docstring begins with its
    // own.
    py::options options;
    options.disable_function_signatures();
    using namespace pybind11::literals;
    // axis and channel_flags must be passed by name, which keeps them from being mixed up with n
    // and m.
    m.def("n_out_of_m_mask", &NOutOfMMask, "weights"_a, "n"_a = 2, "m"_a = 4, py::kw_only(), "axis"_a = 1,
          "channel_flags"_a = py::none(),
          Doc("n_out_of_m_mask(weights: numpy.ndarray, n: int = 2, m: int = 4, *, axis: int = 1, channel_flags: "
              "numpy.ndarray | None = None) -> numpy.ndarray",
              R"(N-out-of-M structured sparsity mask (2:4 by default).

Along `axis`, the surviving channels are taken M at a time; at every position
of the other axes only the N entries of largest magnitude in each group are
kept (ties: the lower channel first).

weights : numpy.ndarray, float32 or float64, C-contiguous (row-major)
    For a dense (out, in) matrix and for CO_CI_KH_KW convolutions, axis=1
    groups input channels.
channel_flags : optional ndarray of the weights' dtype, shape (weights.shape[axis],)
    A channel survives when its flag truncates to a non-zero integer;
    default all 1. Entries of dropped channels are 0 in the mask.

Returns a 0/1 mask of the weights' shape and dtype.
)")
              .c_str());
    m.def("bcp_mask", &BcpMask, "tensors"_a, "inner_jumps"_a, "group_sizes"_a, "prune_nums"_a,
          Doc("bcp_mask(tensors: collections.abc.Sequence[numpy.ndarray], inner_jumps: collections.abc.Sequence[int], "
              "group_sizes: collections.abc.Sequence[int], prune_nums: collections.abc.Sequence[int]) -> numpy.ndarray",
              R"(BCP channel pruning mask over a channel dimension shared by several tensors.

tensors : sequence of ndarrays, all float32 or all float64, C-contiguous
    Element i of a tensor belongs to channel (i // inner_jump) % C.
inner_jumps : sequence of int, one per tensor (e.g. the product of the axes
    after the channel axis).
group_sizes : sequence of int, consecutive channel groups adding up to C.
prune_nums : sequence of int, channels pruned in each group.

Returns a 0/1 mask of shape (C,) and the tensors' dtype: in each group the
prune_nums[g] channels with the smallest summed normalised L2 norms get 0.
)")
              .c_str());
    // Binds the library function directly, so its return value goes to Python as it is, without
    // passing through CallChecked. noconvert makes align16 accept a real bool and refuse None or a
    // number.
    m.def("cal_prune_num", &VexaCommon::CalPruneNum, "num_channels"_a, "divisor"_a, "prune_ratio"_a,
          "align16"_a.noconvert() = false,
          Doc("cal_prune_num(num_channels: int, divisor: int, prune_ratio: float, align16: bool = False) -> int",
              "Number of channels to prune for a ratio (kept count aligned to 16 and/or a divisor).")
              .c_str());
}

}  // namespace kalibro_py
