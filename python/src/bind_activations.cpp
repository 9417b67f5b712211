// Activation calibration: IFMR and HFMG calibrators fed batch by batch, and
// fake quantization of activations with one scale and offset.

#include <cstring>

#include "binding.h"
#include "kalibro/quant/hfmg.h"
#include "kalibro/quant/ifmr.h"

namespace kalibro_py {
namespace {

// A float batch of any shape; its dtype must match the calibrator's (fixed by
// the first batch).
py::array CheckBatch(const py::object& obj, Dtype& dtype) {
    // The dtype argument belongs to the calibrator and is both read and written: kOther means no
    // batch has fixed it yet. It is assigned only after every check here has passed, so a batch
    // refused by this function does not change it.
    py::array a = AsArray(obj, "batch");
    const Dtype d = RequireFloat(a, "batch");
    RequireContiguous(a, "batch");
    if (dtype != Dtype::kOther && d != dtype) {
        throw py::type_error(std::string("batch must have dtype ") + DtypeName(dtype) +
                             " like the batches before it, not " + DtypeName(d));
    }
    dtype = d;
    return a;
}

// The factors of a calibrator, computed once after the last batch seen.
struct Factors {
    // Says whether scale and offset match the data seen so far. Observe clears it, and Compute
    // sets it together with both values.
    bool ready = false;
    float scale = 0.0f;
    int offset = 0;
};

// Keeps a copy of every observed value and runs the search lazily, on the first read of scale or
// offset after a batch. Between resets only one of the two value vectors is filled, the one
// matching dtype_.
class Ifmr {
public:
    Ifmr(long long numBits, bool withOffset, float startRatio, float endRatio, float step, float maxPercentile,
         float minPercentile) {
        // The test runs on the signed 64-bit argument, before narrowing: a num_bits of -1 cast to
        // unsigned would become 4294967295.
        if (numBits < 0 || numBits > 64) {
            throw py::value_error("num_bits must lie in [0, 64], not " + std::to_string(numBits));
        }
        // Positional initialisation, so the order must follow the member declarations of
        // IfmrParam.
        param_ = {0u,           static_cast<unsigned>(numBits), withOffset, startRatio, endRatio, step, maxPercentile,
                  minPercentile};
    }

    void Observe(const py::object& batch) {
        py::array a = CheckBatch(batch, dtype_);
        // CheckBatch must run first, because Size() picks its vector by dtype_. The new total is
        // checked before anything is appended, so an oversized batch leaves the stored values as
        // they were, and the cast to unsigned int in Compute cannot lose bits.
        const uint64_t total = Size() + static_cast<uint64_t>(a.size());
        CheckedCount<unsigned int>(static_cast<py::ssize_t>(total), "the observed values");
        if (dtype_ == Dtype::kFloat32) {
            Append(values32_, a);
        } else {
            Append(values64_, a);
        }
        factors_.ready = false;
    }

    float Scale() { return Compute().scale; }
    int Offset() { return Compute().offset; }
    // Before the first batch dtype_ is kOther and the float64 vector is measured; it is empty
    // then, so the result is 0.
    uint64_t Size() const { return dtype_ == Dtype::kFloat32 ? values32_.size() : values64_.size(); }
    // Returning dtype_ to kOther lets the next batch choose either float type again. The
    // constructor's parameters in param_ are kept.
    void Reset() {
        values32_.clear();
        values64_.clear();
        dtype_ = Dtype::kOther;
        factors_ = {};
    }

private:
    // Walks the array as one flat run of a.size() elements, whatever its shape, which is why
    // CheckBatch insists on contiguous data. T must match the array's dtype, since the pointer is
    // cast without a check. Copying lets the caller reuse its batch buffer afterwards.
    template <typename T>
    static void Append(std::vector<T>& values, const py::array& a) {
        const T* p = static_cast<const T*>(a.data());
        values.insert(values.end(), p, p + a.size());
    }

    // Returns the cached factors when they are current. If the library call throws, factors_ is
    // not assigned and ready stays false, so the next read tries again.
    const Factors& Compute() {
        if (factors_.ready) {
            return factors_;
        }
        float scale = 0.0f;
        int offset = 0;
        // One-element views onto the locals, through which the kernel hands back its results.
        const util::FloatData scaleView{1, &scale};
        const util::IntData offsetView{1, &offset};
        const unsigned int length = static_cast<unsigned int>(Size());
        // Calibration mode only reads the values.
        CallChecked("Ifmr", [&] {
            // With no batch observed, dtype_ is kOther and the float32 branch is taken with length
            // 0, leaving the kernel to decide the outcome.
            return dtype_ == Dtype::kFloat64
                       ? VexaCommon::IfmrQuant(values64_.data(), length, param_, scaleView, offsetView)
                       : VexaCommon::IfmrQuant(values32_.data(), length, param_, scaleView, offsetView);
        });
        factors_ = {true, scale, offset};
        return factors_;
    }

    VexaCommon::IfmrParam param_{};
    Dtype dtype_ = Dtype::kOther;
    std::vector<float> values32_;
    std::vector<double> values64_;
    Factors factors_;
};

// Folds each batch into bins and keeps no values, unlike Ifmr. The bins persist from one Observe
// to the next, and the factors are computed from them lazily.
class Hfmg {
public:
    Hfmg(long long numBits, bool withOffset, long long numBins) {
        if (numBits < 0 || numBits > 64) {
            throw py::value_error("num_bits must lie in [0, 64], not " + std::to_string(numBits));
        }
        // The upper limit is that of int rather than unsigned, because Observe passes the bin
        // count to HfmgMerge as an int.
        if (numBins < 0 || numBins > std::numeric_limits<int>::max()) {
            throw py::value_error("num_bins must lie in [0, 2147483647], not " + std::to_string(numBins));
        }
        param_ = {static_cast<unsigned>(numBits), withOffset, static_cast<unsigned>(numBins)};
    }

    void Observe(const py::object& batch) {
        py::array a = CheckBatch(batch, dtype_);
        // The limit applies to a single batch, the only data the length describes.
        const uint32_t length = CheckedCount<uint32_t>(a.size(), "batch");
        const int numBins = static_cast<int>(param_.numBins);
        // The input view points straight into the array's memory without copying; the local handle
        // keeps that array alive until the merge returns.
        CallChecked("Hfmg.observe", [&] {
            if (dtype_ == Dtype::kFloat32) {
                const VexaCommon::InputData<float> input{length, static_cast<const float*>(a.data())};
                return VexaCommon::HfmgMerge<float>(numBins, bins32_, input);
            }
            const VexaCommon::InputData<double> input{length, static_cast<const double*>(a.data())};
            return VexaCommon::HfmgMerge<double>(numBins, bins64_, input);
        });
        // The merged counts make any cached factors stale, so the next read of scale or offset
        // runs HfmgCompute again.
        factors_.ready = false;
    }

    float Scale() { return Compute().scale; }
    int Offset() { return Compute().offset; }

    // Before a batch this takes the float32 branch and exports two empty arrays. Each call builds
    // new arrays, so changing them in Python does not touch the calibrator.
    py::tuple Histogram() const { return dtype_ == Dtype::kFloat64 ? Export(bins64_) : Export(bins32_); }

    void Reset() {
        bins32_.clear();
        bins64_.clear();
        dtype_ = Dtype::kOther;
        factors_ = {};
    }

private:
    // Edge i is the lower bound of bin i, and the last bin's upper bound closes the list: bins 0
    // to 1 and 1 to 2 give edges 0, 1, 2. With no bins both arrays have length 0, rather than a
    // single edge.
    template <typename T>
    static py::tuple Export(const std::vector<VexaCommon::DataBin<T>>& bins) {
        const py::ssize_t n = static_cast<py::ssize_t>(bins.size());
        py::array_t<uint32_t> counts(n);
        py::array_t<T> edges(bins.empty() ? 0 : n + 1);
        for (py::ssize_t i = 0; i < n; ++i) {
            counts.mutable_at(i) = bins[i].count;
            edges.mutable_at(i) = bins[i].lowerBound;
        }
        if (n > 0) {
            edges.mutable_at(n) = bins.back().upperBound;
        }
        return py::make_tuple(counts, edges);
    }

    // Caches in the same way as Ifmr::Compute, but reads only the bins. The results are stored
    // after the call succeeds, so a failure is not remembered as a valid pair.
    const Factors& Compute() {
        if (factors_.ready) {
            return factors_;
        }
        float scale = 0.0f;
        int offset = 0;
        CallChecked("Hfmg", [&] {
            return dtype_ == Dtype::kFloat64 ? VexaCommon::HfmgCompute<double>(bins64_, scale, offset, param_)
                                             : VexaCommon::HfmgCompute<float>(bins32_, scale, offset, param_);
        });
        factors_ = {true, scale, offset};
        return factors_;
    }

    VexaCommon::HfmgAlgoParam param_{};
    Dtype dtype_ = Dtype::kOther;
    std::vector<VexaCommon::DataBin<float>> bins32_;
    std::vector<VexaCommon::DataBin<double>> bins64_;
    Factors factors_;
};

// Validates the input, chooses the output array, then lets the kernel rewrite that output. All
// argument checks come before the output is allocated or any data is written.
py::array FakeQuant(const py::object& x, float scale, int offset, long long numBits, bool inplace) {
    py::array a = AsArray(x, "x");
    const Dtype d = RequireFloat(a, "x");
    RequireContiguous(a, "x");
    const unsigned int length = CheckedCount<unsigned int>(a.size(), "x");
    if (numBits < 0 || numBits > 64) {
        throw py::value_error("num_bits must lie in [0, 64], not " + std::to_string(numBits));
    }
    // Copies only the handle, so out and a share the same memory until EmptyLike supplies a
    // separate array for the default mode.
    py::array out = a;
    if (inplace) {
        RequireWriteable(a, "x");
    } else {
        out = EmptyLike(a);
    }
    VexaCommon::IfmrParam param{};
    // Selects the path that applies the given scale and offset to the data, instead of searching
    // for them as the Ifmr class does.
    param.calibration = 1;
    param.numBits = static_cast<unsigned>(numBits);
    float s = scale;
    int o = offset;
    const util::FloatData scaleView{1, &s};
    const util::IntData offsetView{1, &o};
    // Sizes and raw pointers are taken here so that the lambda below works without touching a
    // Python object.
    const size_t bytes = a.nbytes();
    const void* src = a.data();
    void* dst = out.mutable_data();
    CallChecked("fake_quant", [&] {
        // The kernel works in place and changes the data only on success.
        if (dst != src) {
            // In place, both pointers are equal and there is nothing to copy; memcpy also must not
            // be given overlapping ranges.
            std::memcpy(dst, src, bytes);
        }
        return d == Dtype::kFloat32
                   ? VexaCommon::IfmrQuant(static_cast<float*>(dst), length, param, scaleView, offsetView)
                   : VexaCommon::IfmrQuant(static_cast<double*>(dst), length, param, scaleView, offsetView);
    });
    return out;
}

}  // namespace

// Registers both calibrators and fake_quant on the module. The bit and bin counts are bound as
// long long so that a negative Python integer reaches the range checks above and gets their
// message, instead of failing argument conversion to an unsigned type.
void BindActivations(py::module_& m) {
    using namespace pybind11::literals;
    // Reading scale or offset can run the whole search and therefore raise, although both look
    // like plain attributes in Python.
    py::class_<Ifmr>(m, "Ifmr", R"(IFMR activation calibration over batches.

Ifmr(num_bits=8, with_offset=True, start_ratio=0.7, end_ratio=1.3, step=0.01,
     max_percentile=0.999999, min_percentile=0.999999)

Call observe(batch) for every calibration batch (float32 or float64 arrays of
any shape, C-contiguous, all of one dtype; the values are copied and kept),
then read `scale` and `offset`: the first read after new batches runs IFMR on
all values seen (percentile cut of the outliers, then the clipping ratio in
[start_ratio, end_ratio] with the least quantize-dequantize error). One
scale and offset per tensor. Library failures raise KalibroError.
)")
        .def(py::init<long long, bool, float, float, float, float, float>(), "num_bits"_a = 8, "with_offset"_a = true,
             "start_ratio"_a = 0.7f, "end_ratio"_a = 1.3f, "step"_a = 0.01f, "max_percentile"_a = 0.999999f,
             "min_percentile"_a = 0.999999f)
        .def("observe", &Ifmr::Observe, "batch"_a, "Add one batch (float32/float64 ndarray, C-contiguous).")
        .def_property_readonly("scale", &Ifmr::Scale, "Activation scale (float, the float32 value).")
        .def_property_readonly("offset", &Ifmr::Offset, "Activation offset (int).")
        .def_property_readonly("num_values", &Ifmr::Size, "Number of values observed.")
        .def("reset", &Ifmr::Reset, "Forget every batch.");

    py::class_<Hfmg>(m, "Hfmg", R"(HFMG histogram activation calibration over batches.

Hfmg(num_bits=8, with_offset=True, num_bins=1024)

observe(batch) folds each batch (float32 or float64 ndarray, any shape,
C-contiguous, one dtype throughout) into a histogram of num_bins equal bins
that widens as needed; only the histogram is kept. `scale` and `offset` are
computed from it (the range of least quantization loss) on first read after
new batches. num_bins must be at least 3 for a range to be searched.
)")
        .def(py::init<long long, bool, long long>(), "num_bits"_a = 8, "with_offset"_a = true, "num_bins"_a = 1024)
        .def("observe", &Hfmg::Observe, "batch"_a, "Fold one batch into the histogram.")
        .def_property_readonly("scale", &Hfmg::Scale, "Activation scale (float, the float32 value).")
        .def_property_readonly("offset", &Hfmg::Offset, "Activation offset (int).")
        .def_property_readonly("histogram", &Hfmg::Histogram,
                               "(counts uint32 (B,), edges (B+1,) of the batch dtype); empty before a batch.")
        .def("reset", &Hfmg::Reset, "Forget the histogram.");

    // The kw_only marker means inplace must be named by the caller, so a stray fifth positional
    // argument cannot cause the input to be overwritten.
    m.def("fake_quant", &FakeQuant, "x"_a, "scale"_a, "offset"_a, "num_bits"_a = 8, py::kw_only(), "inplace"_a = false,
          R"(Fake-quantize activations with one scale and offset.

Each value becomes (clamp(round(x / scale) + offset, lo, hi) - offset) * scale
with [lo, hi] the num_bits range (the IFMR inference kernel).

x : numpy.ndarray, float32 or float64, C-contiguous, any shape.
Returns a new array of x's shape and dtype, or x itself with inplace=True.
A scale below 2^-52 raises KalibroError (NUMERICAL_ERROR); x is then unchanged.
)");
}

}  // namespace kalibro_py
