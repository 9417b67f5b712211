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
    py::array a = AsArray(obj, "batch");
    const Dtype d = RequireFloat(a, "batch");
    RequireContiguous(a, "batch");
    RequireFinite(a, "batch");
    // kOther marks a calibrator that has seen no batch, so the first one may be float32 or
    // float64. After a float32 batch, a float64 one raises TypeError instead of being converted.
    if (dtype != Dtype::kOther && d != dtype) {
        throw py::type_error(std::string("batch must have dtype ") + DtypeName(dtype) +
                             " like the batches before it, not " + DtypeName(d));
    }
    // Set last, so a first batch refused by a check above leaves the calibrator free to take
    // either dtype. The parameter is a reference to the caller's dtype_, which the callers read
    // right after this returns.
    dtype = d;
    return a;
}

// The factors of a calibrator, computed once after the last batch seen.
struct Factors {
    // Cleared by Observe and Reset, set by Compute once the library call has succeeded. The two
    // values below mean nothing while it is false.
    bool ready = false;
    float scale = 0.0f;
    int offset = 0;
};

// The bit widths the calibrators are meant for; wider ones saturate in float.
constexpr long long kMinBits = 2;
constexpr long long kMaxBits = 16;

double RequirePercentile(double value, const char* what) {
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused too. 0 fails and 1 passes.
    if (!(value > 0.0 && value <= 1.0)) {
        throw py::value_error(std::string(what) + " must lie in (0, 1], not " + Repr(value));
    }
    return value;
}

// Collects every observed value and runs the calibration lazily. Observe appends to the vector
// that matches dtype_ and drops the cached factors; Scale and Offset both go through Compute,
// which refills the cache when it is stale. Nothing is computed while batches arrive, so observing
// many batches in a row costs one calibration at the next read.
class Ifmr {
public:
    Ifmr(long long numBits, bool withOffset, double startRatio, double endRatio, double step, double maxPercentile,
         double minPercentile) {
        RequireInRange(numBits, kMinBits, kMaxBits, "num_bits");
        RequirePositive(startRatio, "start_ratio");
        RequirePositive(endRatio, "end_ratio");
        // Equal ratios pass: 1.0 and 1.0 is a valid, single-point range.
        if (startRatio > endRatio) {
            throw py::value_error("start_ratio must not exceed end_ratio, not " + Repr(startRatio) + " > " +
                                  Repr(endRatio));
        }
        RequirePositive(step, "step");
        RequirePercentile(maxPercentile, "max_percentile");
        RequirePercentile(minPercentile, "min_percentile");
        // The fields are filled by position, so the order must follow IfmrParam. Swapping two
        // neighbours of one type, such as the percentiles, would still compile. The casts are
        // required because braces refuse to narrow long long or double implicitly.
        param_ = {0u,
                  static_cast<unsigned>(numBits),
                  withOffset,
                  static_cast<float>(startRatio),
                  static_cast<float>(endRatio),
                  static_cast<float>(step),
                  static_cast<float>(maxPercentile),
                  static_cast<float>(minPercentile)};
    }

    void Observe(const py::object& batch) {
        py::array a = CheckBatch(batch, dtype_);
        // Size() picks its vector by dtype_, which CheckBatch has just set. The running total is
        // checked before anything is appended, so a batch that would pass the limit leaves the
        // stored values alone, and Compute can cast the size to unsigned int without losing bits.
        const uint64_t total = Size() + static_cast<uint64_t>(a.size());
        CheckedCount<unsigned int>(static_cast<py::ssize_t>(total), "the observed values");
        if (dtype_ == Dtype::kFloat32) {
            Append(values32_, a);
        } else {
            Append(values64_, a);
        }
        // Done after the append: a batch refused earlier leaves the cached factors valid, since
        // they still describe the stored values.
        factors_.ready = false;
    }

    // Scale and Offset can be read in either order. The first read runs Compute and the second
    // takes its value from the same cached result, so the two always belong together.
    float Scale() { return Compute().scale; }
    int Offset() { return Compute().offset; }
    // Before the first batch dtype_ is kOther, which selects the empty values64_ and gives 0.
    uint64_t Size() const { return dtype_ == Dtype::kFloat32 ? values32_.size() : values64_.size(); }
    void Reset() {
        values32_.clear();
        values64_.clear();
        // Going back to kOther lets the next batch choose a new dtype. The parameters in param_
        // stay as constructed, and the cleared vectors keep their capacity for the next round.
        dtype_ = Dtype::kOther;
        factors_ = {};
    }

private:
    template <typename T>
    static void Append(std::vector<T>& values, const py::array& a) {
        // Reads the array as one flat run of T. This holds because CheckBatch has required
        // contiguous data and Observe chooses T from the dtype it recorded.
        const T* p = static_cast<const T*>(a.data());
        values.insert(values.end(), p, p + a.size());
    }

    // Returns the cached factors or runs the calibration over all stored values. The results go to
    // locals first: when the library call fails, CallChecked raises before factors_ is assigned,
    // ready stays false and the next read tries again.
    const Factors& Compute() {
        if (factors_.ready) {
            return factors_;
        }
        float scale = 0.0f;
        int offset = 0;
        // One-element views over the two locals, through which the library hands back its results.
        // They must not outlive this call.
        const util::FloatData scaleView{1, &scale};
        const util::IntData offsetView{1, &offset};
        const unsigned int length = static_cast<unsigned int>(Size());
        // Calibration mode only reads the values.
        CallChecked("Ifmr", [&] {
            // With no batch observed, dtype_ is kOther and the float32 branch runs with length 0;
            // the library's status then decides what the caller gets.
            return dtype_ == Dtype::kFloat64
                       ? VexaCommon::IfmrQuant(values64_.data(), length, param_, scaleView, offsetView)
                       : VexaCommon::IfmrQuant(values32_.data(), length, param_, scaleView, offsetView);
        });
        factors_ = {true, scale, offset};
        return factors_;
    }

    VexaCommon::IfmrParam param_{};
    Dtype dtype_ = Dtype::kOther;
    // At most one of the two vectors holds values at a time, because dtype_ cannot change between
    // two resets.
    std::vector<float> values32_;
    std::vector<double> values64_;
    Factors factors_;
};

// Follows the same protocol as Ifmr, with Observe marking the factors stale and Compute refreshing
// them on read, but folds each batch into a histogram at once. Memory therefore depends on the
// number of bins and not on how many values were seen, and the original values cannot be
// recovered.
class Hfmg {
public:
    Hfmg(long long numBits, bool withOffset, long long numBins) {
        RequireInRange(numBits, kMinBits, kMaxBits, "num_bits");
        // Fewer than three bins leave no range to search.
        RequireInRange(numBins, 3, std::numeric_limits<int>::max(), "num_bins");
        // Filled by position. The int limit checked above also lets Observe cast numBins back to
        // int without changing it.
        param_ = {static_cast<unsigned>(numBits), withOffset, static_cast<unsigned>(numBins)};
    }

    void Observe(const py::object& batch) {
        py::array a = CheckBatch(batch, dtype_);
        // Each batch is checked on its own, with no running total as in Ifmr, because the merge
        // receives one batch at a time.
        const uint32_t length = CheckedCount<uint32_t>(a.size(), "batch");
        const int numBins = static_cast<int>(param_.numBins);
        CallChecked("Hfmg.observe", [&] {
            if (dtype_ == Dtype::kFloat32) {
                // Borrows the array's memory without copying. The local handle a keeps the array
                // alive until the merge has returned.
                const VexaCommon::InputData<float> input{length, static_cast<const float*>(a.data())};
                return VexaCommon::HfmgMerge<float>(numBins, bins32_, input);
            }
            const VexaCommon::InputData<double> input{length, static_cast<const double*>(a.data())};
            return VexaCommon::HfmgMerge<double>(numBins, bins64_, input);
        });
        factors_.ready = false;
    }

    float Scale() { return Compute().scale; }
    int Offset() { return Compute().offset; }

    // Before the first batch dtype_ is kOther, so this exports the empty float32 histogram: two
    // arrays of length 0.
    py::tuple Histogram() const { return dtype_ == Dtype::kFloat64 ? Export(bins64_) : Export(bins32_); }

    void Reset() {
        bins32_.clear();
        bins64_.clear();
        dtype_ = Dtype::kOther;
        factors_ = {};
    }

private:
    template <typename T>
    static py::tuple Export(const std::vector<VexaCommon::DataBin<T>>& bins) {
        const py::ssize_t n = static_cast<py::ssize_t>(bins.size());
        py::array_t<uint32_t> counts(n);
        // Neighbouring bins share an edge, so n bins need n + 1 edges: the lower bound of each
        // bin, then the upper bound of the last. Bins 0-1, 1-2 and 2-3 give the edges 0, 1, 2, 3.
        // An empty histogram gets no edges rather than one unset entry.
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

    // Works like Ifmr::Compute, from the histogram instead of the values: factors_ changes only
    // after the library call has succeeded.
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

// Runs the IFMR kernel in its inference mode on x itself or on a fresh copy. The copy is made
// inside the checked call, just before the kernel overwrites it.
py::array FakeQuant(const py::object& x, float scale, int offset, long long numBits, bool inplace) {
    py::array a = AsArray(x, "x");
    const Dtype d = RequireFloat(a, "x");
    RequireContiguous(a, "x");
    const unsigned int length = CheckedCount<unsigned int>(a.size(), "x");
    // Must come before the cast to unsigned below, where -1 would turn into 4294967295.
    if (numBits < 0 || numBits > 64) {
        throw py::value_error("num_bits must lie in [0, 64], not " + std::to_string(numBits));
    }
    // Copying the handle shares the array, so with inplace the caller gets the same object back.
    // Otherwise out is pointed at new memory of the same shape and dtype.
    py::array out = a;
    if (inplace) {
        RequireWriteable(a, "x");
    } else {
        out = EmptyLike(a);
    }
    // Just the mode and the bit width are set here; the other fields keep their initial values.
    // Mode 1 makes the kernel apply a given scale and offset instead of searching for them.
    VexaCommon::IfmrParam param{};
    param.calibration = 1;
    param.numBits = static_cast<unsigned>(numBits);
    float s = scale;
    int o = offset;
    // The same views that carry results out in Ifmr::Compute carry the inputs in here.
    const util::FloatData scaleView{1, &s};
    const util::IntData offsetView{1, &o};
    const size_t bytes = a.nbytes();
    const void* src = a.data();
    // mutable_data() raises for a read-only array. In place that case has already been caught by
    // RequireWriteable, which can name the argument.
    void* dst = out.mutable_data();
    CallChecked("fake_quant", [&] {
        // The kernel works in place and changes the data only on success.
        if (dst != src) {
            std::memcpy(dst, src, bytes);
        }
        return d == Dtype::kFloat32
                   ? VexaCommon::IfmrQuant(static_cast<float*>(dst), length, param, scaleView, offsetView)
                   : VexaCommon::IfmrQuant(static_cast<double*>(dst), length, param, scaleView, offsetView);
    });
    return out;
}

}  // namespace

void BindActivations(py::module_& m) {
    // The docstrings carry their own typed signatures, so pybind11's generated ones are turned
    // off. The setting lasts as long as this object, so it must stay in scope for all definitions
    // below.
    py::options options;
    options.disable_function_signatures();
    using namespace pybind11::literals;
    // scale and offset are properties, yet reading one can run the whole calibration and raise.
    // noconvert on with_offset makes pybind11 refuse None or a number, which it would otherwise
    // turn into a bool, so a misplaced positional argument raises TypeError.
    py::class_<Ifmr>(m, "Ifmr", R"(IFMR activation calibration over batches.

Call observe(batch) for every calibration batch (float32 or float64 arrays of
any shape, C-contiguous, all of one dtype, every value finite; the values are
copied and kept), then read `scale` and `offset`: the first read after new
batches runs IFMR on all values seen (percentile cut of the outliers, then the
clipping ratio in [start_ratio, end_ratio] with the least quantize-dequantize
error). One scale and offset per tensor.

The parameters are checked here (ValueError): num_bits in [2, 16],
0 < start_ratio <= end_ratio, step > 0 (all finite), percentiles in (0, 1].
A NaN or infinite value in a batch raises ValueError naming its index, before
anything is kept. Library failures raise KalibroError.
)")
        .def(py::init<long long, bool, double, double, double, double, double>(), "num_bits"_a = 8,
             "with_offset"_a.noconvert() = true, "start_ratio"_a = 0.7, "end_ratio"_a = 1.3, "step"_a = 0.01,
             "max_percentile"_a = 0.999999, "min_percentile"_a = 0.999999,
             Doc("__init__(self, num_bits: int = 8, with_offset: bool = True, start_ratio: float = 0.7, "
                 "end_ratio: float = 1.3, step: float = 0.01, max_percentile: float = 0.999999, "
                 "min_percentile: float = 0.999999) -> None",
                 "See help(Ifmr).")
                 .c_str())
        .def("observe", &Ifmr::Observe, "batch"_a,
             Doc("observe(self, batch: numpy.ndarray) -> None",
                 "Add one batch (float32/float64, C-contiguous, finite values).")
                 .c_str())
        .def_property_readonly("scale", &Ifmr::Scale, "Activation scale (float, the float32 value).")
        .def_property_readonly("offset", &Ifmr::Offset, "Activation offset (int).")
        .def_property_readonly("num_values", &Ifmr::Size, "Number of values observed.")
        .def("reset", &Ifmr::Reset, Doc("reset(self) -> None", "Forget every batch.").c_str());

    // Each read of histogram builds new arrays, so changing them from Python does not touch the
    // calibrator.
    py::class_<Hfmg>(m, "Hfmg", R"(HFMG histogram activation calibration over batches.

observe(batch) folds each batch (float32 or float64 ndarray, any shape,
C-contiguous, one dtype throughout, every value finite) into a histogram of
num_bins equal bins that widens as needed; only the histogram is kept.
`scale` and `offset` are computed from it (the range of least quantization
loss) on first read after new batches.

The parameters are checked here (ValueError): num_bits in [2, 16], num_bins
at least 3 (fewer leave no range to search). A NaN or infinite value in a
batch raises ValueError naming its index, before the histogram changes.
)")
        .def(py::init<long long, bool, long long>(), "num_bits"_a = 8, "with_offset"_a.noconvert() = true,
             "num_bins"_a = 1024,
             Doc("__init__(self, num_bits: int = 8, with_offset: bool = True, num_bins: int = 1024) -> None",
                 "See help(Hfmg).")
                 .c_str())
        .def("observe", &Hfmg::Observe, "batch"_a,
             Doc("observe(self, batch: numpy.ndarray) -> None", "Fold one batch into the histogram.").c_str())
        .def_property_readonly("scale", &Hfmg::Scale, "Activation scale (float, the float32 value).")
        .def_property_readonly("offset", &Hfmg::Offset, "Activation offset (int).")
        .def_property_readonly("histogram", &Hfmg::Histogram,
                               "(counts uint32 (B,), edges (B+1,) of the batch dtype); empty before a batch.")
        .def("reset", &Hfmg::Reset, Doc("reset(self) -> None", "Forget the histogram.").c_str());

    // kw_only forces inplace to be named, so a stray fifth positional argument cannot cause x to
    // be overwritten.
    m.def("fake_quant", &FakeQuant, "x"_a, "scale"_a, "offset"_a, "num_bits"_a = 8, py::kw_only(),
          "inplace"_a.noconvert() = false,
          Doc("fake_quant(x: numpy.ndarray, scale: float, offset: int, num_bits: int = 8, *, inplace: bool = False) "
              "-> numpy.ndarray",
              R"(Fake-quantize activations with one scale and offset.

Each value becomes (clamp(round(x / scale) + offset, lo, hi) - offset) * scale
with [lo, hi] the num_bits range (the IFMR inference kernel).

x : numpy.ndarray, float32 or float64, C-contiguous, any shape.
Returns a new array of x's shape and dtype, or x itself with inplace=True.
A scale below 2^-52 raises KalibroError (NUMERICAL_ERROR); x is then unchanged.
)")
              .c_str());
}

}  // namespace kalibro_py
