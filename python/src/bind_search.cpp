// Shift-bit search (SearchN and SearchNV2) driven batch by batch through the
// operator functors, with the batch state owned here.

#include <climits>
#include <cmath>

#include "binding.h"
#include "kalibro/quant/search_n.h"
#include "kalibro/quant/search_n_v2.h"

namespace kalibro_py {
namespace {

// Observed batches are accumulated with an open-ended batch count; reading the
// result runs the functor's last batch on an empty batch.
constexpr int kOpenBatchNum = INT_MAX;

// Moves the kept state into the functor's input for one call and back after
// it, also when the call throws; the functors leave it unchanged on failure.
template <typename State>
class Lend {
public:
    // Moves instead of copying, because the kept state can be large: with SearchN it holds the
    // values of all batches so far. While the loan lasts the owner is in a moved-from state and
    // must not be read.
    Lend(State& owner, State& borrower) : owner_(owner), borrower_(borrower) { borrower_ = std::move(owner_); }
    // A copy would move the state back a second time, from a borrower that has already been
    // emptied.
    Lend(const Lend&) = delete;
    Lend& operator=(const Lend&) = delete;
    // Runs on return and on an exception alike. The borrower must still exist at this point, so a
    // Lend has to be declared after the object it lends to; locals are destroyed in reverse order.
    ~Lend() { owner_ = std::move(borrower_); }

private:
    State& owner_;
    State& borrower_;
};

// Keeps what a search needs between calls. Observe checks a batch and passes it to Step, which
// adds it to the state; ShiftBits closes the search with an empty batch and caches the result.
// Further batches may follow a result, and the next read then searches over all of them again.
class ShiftBitSearch {
public:
    ShiftBitSearch(const py::object& scales, std::string layout, bool perTensor, const std::string& method)
        : layout_(std::move(layout)), perTensor_(perTensor) {
        py::array s = Vector(scales, Dtype::kFloat32, "scales");
        if (s.size() == 0) {
            throw py::value_error("scales must hold at least one scale");
        }
        const float* p = static_cast<const float*>(s.data());
        // A zero, negative or NaN scale gives no integer-domain values to search over.
        for (py::ssize_t c = 0; c < s.size(); ++c) {
            // Written as a negated comparison so that NaN, for which p > 0 is false, is caught as
            // well. The isfinite test then catches positive infinity.
            if (!(p[c] > 0.0f) || !std::isfinite(p[c])) {
                throw py::value_error("scales[" + std::to_string(c) + "] is " + Repr(static_cast<double>(p[c])) +
                                      "; the scales must be positive and finite");
            }
        }
        // The scales are copied, so later changes to the caller's array do not affect the search.
        scales_.assign(p, p + CheckedCount<int>(s.size(), "scales"));
        if (layout_ != "NCHW" && layout_ != "NCDHW" && layout_ != "NHWC" && layout_ != "NDHWC") {
            throw py::value_error("layout must be 'NCHW', 'NCDHW', 'NHWC' or 'NDHWC', not '" + layout_ + "'");
        }
        // v2_ starts as true, so 'v2' needs no branch of its own and any name other than the two
        // is refused.
        if (method == "n") {
            v2_ = false;
        } else if (method != "v2") {
            throw py::value_error("method must be 'v2' (SearchNV2) or 'n' (SearchN), not '" + method + "'");
        }
        // A single scale means the values form one group, and CheckShape then puts no demand on
        // the axes.
        channelWise_ = scales_.size() > 1;
        shape_ = {1, static_cast<int>(scales_.size())};
        if (!v2_) {
            // There must be at least one inner vector, because Step reads channelData[0] to size
            // its buffers. The state for SearchNV2 starts empty.
            channelData_.resize(channelWise_ ? scales_.size() : 1);
        }
    }

    void Observe(const py::object& batch) {
        py::array a = AsArray(batch, "batch");
        RequireDtype(a, Dtype::kFloat32, "batch");
        RequireContiguous(a, "batch");
        const int length = CheckedCount<int>(a.size(), "batch");
        RequireFinite(a, "batch");
        std::vector<int> shape = CheckShape(a);
        // Keeps the counter below kOpenBatchNum. If it reached that number, an observed batch
        // would count as the last one.
        if (counter_ >= kOpenBatchNum - 1) {
            throw py::value_error("too many batches");
        }
        // Stored only once the checks have passed. The closing call in ShiftBits has no data of
        // its own and reuses this latest shape.
        shape_ = std::move(shape);
        const float* data = static_cast<const float*>(a.data());
        CallChecked("ShiftBitSearch.observe", [&] { return Step(data, length, kOpenBatchNum); });
        // Marks the cached bits as out of date. If the call above throws, this line is not reached
        // and the earlier result stays valid, as the batch was not counted.
        ready_ = false;
    }

    py::array_t<int32_t> ShiftBits() {
        if (!ready_) {
            // Gives the empty batch a valid address to point at although its length is 0.
            const float none = 0.0f;
            // Naming the next call as the final one makes the functor run the search. After three
            // batches the counter is 3, so last is 4 and the empty batch is the fourth call.
            // Reading again without a new batch uses the cache and makes no call.
            const int last = counter_ + 1;
            CallChecked("ShiftBitSearch", [&] { return Step(&none, 0, last); });
            ready_ = true;
        }
        // A fresh array each time, so a caller who edits it does not change the cached bits.
        py::array_t<int32_t> out(static_cast<py::ssize_t>(shiftBits_.size()));
        std::copy(shiftBits_.begin(), shiftBits_.end(), out.mutable_data());
        return out;
    }

    int Batches() const { return counter_; }

private:
    // The channel axis of the layout must have one entry per scale.
    std::vector<int> CheckShape(const py::array& a) const {
        std::vector<int> shape;
        for (py::ssize_t d = 0; d < a.ndim(); ++d) {
            shape.push_back(CheckedCount<int>(a.shape(d), "a batch dimension"));
        }
        // With one scale there is no channel axis to match, so any number of dimensions is
        // accepted.
        if (!channelWise_) {
            return shape;
        }
        const py::ssize_t n = a.ndim();
        const bool channelFirst = layout_ == "NCHW" || layout_ == "NCDHW";
        // The nested choice gives 4 for NCHW, 4 or 2 for NHWC and 5 for the two layouts with
        // depth. An NHWC batch of shape (32, 10) wants 2 and passes; one with three axes wants 4
        // and is refused.
        const py::ssize_t want = layout_ == "NCHW" ? 4 : (layout_ == "NHWC" ? (n == 2 ? 2 : 4) : 5);
        if (n != want) {
            throw py::value_error("a " + layout_ + " batch must have " + std::to_string(want) +
                                  (layout_ == "NHWC" ? " (or 2: (N, C))" : "") + " dimensions, not " +
                                  std::to_string(n));
        }
        // Channel-first layouts have the channels on axis 1, the others on the last axis. For the
        // (32, 10) batch that is 10, which needs ten scales.
        const py::ssize_t channels = a.shape(channelFirst ? 1 : n - 1);
        if (channels != static_cast<py::ssize_t>(scales_.size())) {
            throw py::value_error("the batch has " + std::to_string(channels) + " channels, the search " +
                                  std::to_string(scales_.size()) + " scales");
        }
        return shape;
    }

    // One functor call; the batch counter and the accumulation change only
    // when the call succeeds.
    int Step(const float* data, int length, int batchNum) {
        // The functor advances this copy, so a failed call leaves counter_ where it was.
        int counter = counter_;
        const size_t channels = scales_.size();
        // Sized for one entry per scale even in per-tensor mode.
        std::vector<int> bits(channels, 0);
        std::vector<float> output(channels, 0.0f);
        int ret;
        if (v2_) {
            VexaCommon::SearchnV2InputParam<float> input{{}, length, data};
            // Has to follow the declaration of input, so that the error sums move back before
            // input is destroyed.
            Lend lend(v2AccError_, input.accError);
            VexaTfOp::DataParam param{shape_, channelWise_, layout_.c_str(), output.data()};
            VexaTfOp::SearchnV2QuantParam<float> quant{
                perTensor_, bits.data(), nullptr, nullptr, nullptr, scales_.data(), 0, static_cast<unsigned>(channels)};
            ret = VexaTfOp::SearchNV2Functor<util::ThreadPoolDevice, float>()(param, counter, batchNum, input, quant);
        } else {
            VexaTfOp::SearchnInputParam<float> input{{}, length, data};
            Lend lend(channelData_, input.channelData);
            // Assumes the channels hold equally many values: 3 channels of 100 give 300. The size
            // is read before the call, which is enough because the closing batch adds no values.
            const size_t values = input.channelData.size() * input.channelData[0].size();
            // The work buffers are needed for the search alone, so while batches are still being
            // collected they stay empty and cost no memory.
            std::vector<float> quantBuffer(batchNum == kOpenBatchNum ? 0 : values);
            std::vector<double> errorBuffer(quantBuffer.size());
            VexaTfOp::Param param{shape_, channelWise_, layout_.c_str()};
            VexaTfOp::SearchnQuantParam<float> quant{perTensor_, bits.data(),    quantBuffer.data(), errorBuffer.data(),
                                                     nullptr,    scales_.data(), output.data()};
            ret = VexaTfOp::SearchNFunctor<util::ThreadPoolDevice, float>()(param, counter, batchNum, input, quant);
        }
        if (ret == SUCCESS) {
            counter_ = counter;
            // Collecting calls leave the previous bits alone; their local bits vector is just
            // dropped.
            if (batchNum != kOpenBatchNum) {
                shiftBits_ = std::move(bits);
            }
        }
        return ret;
    }

    std::vector<float> scales_;
    std::string layout_;
    bool perTensor_;
    bool v2_ = true;
    bool channelWise_ = false;
    // Shape of the latest batch that passed the checks, or {1, C} before the first.
    std::vector<int> shape_;
    // Successful functor calls, closing ones included, so it can exceed the number of observed
    // batches.
    int counter_ = 0;
    // True while shiftBits_ covers everything observed so far.
    bool ready_ = false;
    std::vector<int> shiftBits_;
    std::vector<std::vector<float>> v2AccError_;   // SearchNV2: 16 sums per channel
    std::vector<std::vector<float>> channelData_;  // SearchN: every value, per channel
};

}  // namespace

void BindSearch(py::module_& m) {
    py::options options;
    options.disable_function_signatures();
    using namespace pybind11::literals;
    // Although shift_bits is a property, reading it after a new batch runs the search and raises
    // num_batches by one. Two batches, one read and a second read give 3, not 4.
    py::class_<ShiftBitSearch>(m, "ShiftBitSearch", R"(Shift-bit search over batches (SearchNV2 or SearchN).

Finds, per output channel (or once with per_tensor=True), the right shift N
in 1..16 whose shift-and-saturate-to-int16 round trip of the integer-domain
values round(x / scales[c]) loses least over all batches.

scales : numpy.ndarray, float32, shape (C,)
    One scale per channel (typically activation scale x weight scale), each
    positive and finite (else ValueError); with C == 1 the values are not
    grouped by channel.
layout : 'NCHW', 'NCDHW', 'NHWC' or 'NDHWC'
    Where the channel axis of each batch is; 'NHWC' also takes (N, C)
    matrices (the output of a dense layer).
method : 'v2' keeps 16 running error sums per channel (SearchNV2); 'n'
    keeps every value and searches once at the end (SearchN).

observe(batch): batch is float32, C-contiguous, with C channels on the
layout's channel axis; a NaN or infinite value raises ValueError naming its
index, before the batch counts. `shift_bits` (int32, shape (C,)) runs the search on
everything observed so far.
)")
        .def(py::init<const py::object&, std::string, bool, const std::string&>(), "scales"_a, "layout"_a = "NCHW",
             "per_tensor"_a.noconvert() = false, "method"_a = "v2",
             Doc("__init__(self, scales: numpy.ndarray, layout: str = 'NCHW', per_tensor: bool = False, "
                 "method: str = 'v2') -> None",
                 "See help(ShiftBitSearch).")
                 .c_str())
        .def("observe", &ShiftBitSearch::Observe, "batch"_a,
             Doc("observe(self, batch: numpy.ndarray) -> None", "Add one batch (float32, C-contiguous).").c_str())
        .def_property_readonly("shift_bits", &ShiftBitSearch::ShiftBits,
                               "int32 array (C,): the chosen shift per channel.")
        .def_property_readonly("num_batches", &ShiftBitSearch::Batches,
                               "Functor calls made so far (batches, plus one per search).");
}

}  // namespace kalibro_py
