// The road of one convolution layer through post-training quantization,
// driven the way the framework's operator layer drives libkalibro:
//
//   1. weights: ARQ per output channel (scales, offsets, fake-quantized weights);
//   2. per calibration batch: the activation functor (IFMR or HFMG) and the
//      shift-bit functor (SearchN) on the layer's output, with the batch state
//      owned here, as the operator layer owns it;
//   3. the factors go to the record file through the three record writers,
//      under the semaphore the host initialises.
//
// The weights come first because the layer output that SearchN scores is
// computed with the fake-quantized weights, and its per-channel scales are
// activation scale x weight scale.

#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// The in-tree example borrows the library's static-schedule parallel loop.
#include "kalibro/common/parallel.h"
#include "kalibro/kalibro.h"
#include "ptq/npy.h"
#include "ptq/options.h"
#include "ptq/report.h"
#include "ptq/synthetic.h"

namespace {

// A problem with the user's input or environment: one line on standard
// error, exit status 1.
struct UserError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Applies when --batches is not given; main lowers it to the sample count, so 3 samples run as 3
// batches.
constexpr int kDefaultBatches = 4;
// Tables of up to twice this many channels are printed whole; longer ones show this many rows from
// the start and from the end.
constexpr size_t kChannelsShownEachEnd = 8;
constexpr size_t kMaxRecordLinesShown = 200;

// IFMR settings of the calibration configuration a deployment typically uses.
constexpr float kIfmrStartRatio = 0.7f;
constexpr float kIfmrEndRatio = 1.3f;
constexpr float kIfmrStep = 0.01f;
constexpr float kIfmrPercentile = 0.999999f;

using Clock = std::chrono::steady_clock;

// The double representation keeps fractions of a millisecond, which an integer millisecond count
// would drop for short stages.
double Millis(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Shapes and data of the layer, filled by BuildLayer and read-only afterwards. Both tensors are
// flat with the last axis running fastest, so weight [o, i, y, x] sits at ((o * ci + i) * kh + y)
// * kw + x. The weights stay in double whatever the file held, while the activations are narrowed
// to float.
struct Layer {
    std::string weightsSource = "synthetic";
    std::string activationsSource = "synthetic";
    // Selects the precision ARQ runs in, see QuantizeLayerWeights. Its activation counterpart only
    // changes a word in the report.
    bool weightsDouble = false;
    bool activationsDouble = false;
    uint64_t co = 0, ci = 0, kh = 0, kw = 0;  // weights [Co, Ci, Kh, Kw]
    uint64_t n = 0, h = 0, w = 0;             // activations [N, Ci, H, W]
    uint64_t padH = 0, padW = 0, stride = 1;
    uint64_t ho = 0, wo = 0;  // output [N, Co, Ho, Wo]
    std::vector<double> weights;
    std::vector<float> activations;
};

// Reads one tensor and rejects what later steps could not handle, in the order rank, empty axes,
// element count, values. Code that uses the result may therefore index four axes, divide by
// products of them and cast counts to int without checking again. what is "weights" or
// "activations" and also selects the layout named in the message.
ptq::NpyArray LoadNpy(const char* what, const std::string& path) {
    ptq::NpyArray array;
    std::string error;
    if (!ptq::ReadNpy(path, array, error)) {
        throw UserError(std::string(what) + " file '" + path + "': " + error);
    }
    if (array.shape.size() != 4) {
        throw UserError(std::string(what) + " file '" + path + "': shape (" + ptq::Dims(array.shape) +
                        ") does not match the layout " +
                        (std::string(what) == "weights" ? "[Co, Ci, Kh, Kw]" : "[N, Ci, H, W]") +
                        " (4 dimensions needed, found " + std::to_string(array.shape.size()) + ")");
    }
    // An empty axis would make later divisors zero, such as the values per output channel or, with
    // no samples, the batch count.
    for (uint64_t d : array.shape) {
        if (d == 0) {
            throw UserError(std::string(what) + " file '" + path + "': shape (" + ptq::Dims(array.shape) +
                            ") has an empty dimension");
        }
    }
    // The kernels take 32-bit element counts.
    if (array.Count() > static_cast<uint64_t>(INT_MAX)) {
        throw UserError(std::string(what) + " file '" + path + "': " + std::to_string(array.Count()) +
                        " values are more than one run handles (" + std::to_string(INT_MAX) + ")");
    }
    for (uint64_t i = 0; i < array.values.size(); ++i) {
        const double v = array.values[i];
        // v != v holds only for NaN. The magnitude test catches infinities and also finite doubles
        // such as 1e39 that have no float32 counterpart, which matters because the activations and
        // the fake-quantized weights are narrowed to float later.
        if (v != v || std::fabs(v) > static_cast<double>(FLT_MAX)) {
            char buf[64];
            std::snprintf(buf, sizeof(buf), "%g", v);
            throw UserError(std::string(what) + " file '" + path + "': value " + buf + " at flat index " +
                            std::to_string(i) + (v != v || std::isinf(v) ? " is not finite" : " exceeds float32"));
        }
    }
    return array;
}

// Settles all shapes before any computing starts. A side given as a file fixes its own shape, and
// a synthetic side adapts to it: synthetic weights take their input channel count from the
// activations, and synthetic activations take theirs from the weights. The order of the blocks
// matters, since each fallback reads fields that the file blocks above have set.
Layer BuildLayer(const ptq::Options& opts) {
    Layer L;
    ptq::NpyArray weights;
    ptq::NpyArray acts;
    if (!opts.weightsPath.empty()) {
        weights = LoadNpy("weights", opts.weightsPath);
        L.weightsSource = opts.weightsPath;
    }
    if (!opts.activationsPath.empty()) {
        acts = LoadNpy("activations", opts.activationsPath);
        L.activationsSource = opts.activationsPath;
    }

    if (!opts.weightsPath.empty()) {
        L.co = weights.shape[0];
        L.ci = weights.shape[1];
        L.kh = weights.shape[2];
        L.kw = weights.shape[3];
        L.weightsDouble = weights.isDouble;
        L.weights = std::move(weights.values);
    }
    if (!opts.activationsPath.empty()) {
        L.n = acts.shape[0];
        L.h = acts.shape[2];
        L.w = acts.shape[3];
        L.activationsDouble = acts.isDouble;
        // Only two files can disagree here; with one file the synthetic side is generated to
        // match.
        if (!opts.weightsPath.empty() && acts.shape[1] != L.ci) {
            throw UserError("activations have " + std::to_string(acts.shape[1]) + " input channels (shape " +
                            ptq::Dims(acts.shape) + ") but the weights have " + std::to_string(L.ci) + " (shape " +
                            ptq::Dims({L.co, L.ci, L.kh, L.kw}) + ")");
        }
        L.ci = acts.shape[1];
        L.activations.resize(acts.values.size());
        for (size_t i = 0; i < acts.values.size(); ++i) {
            L.activations[i] = static_cast<float>(acts.values[i]);
        }
    }
    if (opts.weightsPath.empty()) {
        L.co = ptq::kSynthOutChannels;
        L.ci = opts.activationsPath.empty() ? ptq::kSynthInChannels : L.ci;
        L.kh = ptq::kSynthKernel;
        L.kw = ptq::kSynthKernel;
        L.weights = ptq::SyntheticWeights(L.co, L.ci, L.kh, L.kw);
    }
    if (opts.activationsPath.empty()) {
        L.n = ptq::kSynthSamples;
        // The input is made at least as large as the kernel, so even --pad 0 fits: a 21 x 21
        // kernel gets a 21 x 21 input instead of 16 x 16.
        L.h = std::max(ptq::kSynthSpatial, L.kh);
        L.w = std::max(ptq::kSynthSpatial, L.kw);
        // Tested before anything is allocated. With a kernel of at most 16 x 16, each input
        // channel needs 8 * 16 * 16 = 2048 values, so 1048576 channels is the first count over the
        // limit.
        if (L.n * L.ci * L.h * L.w > static_cast<uint64_t>(INT_MAX)) {
            throw UserError("weights with " + std::to_string(L.ci) +
                            " input channels are too large for "
                            "synthetic activations; pass --activations");
        }
        const std::vector<double> a = ptq::SyntheticActivations(L.n, L.ci, L.h, L.w);
        L.activations.assign(a.begin(), a.end());
    }

    L.stride = static_cast<uint64_t>(opts.stride);
    // A kernel of 3 gets padding 1 by default, and an explicit --pad applies to both axes. For an
    // even kernel the division rounds down, so 4 gets 2 and at stride 1 the output is one larger
    // than the input.
    L.padH = opts.pad >= 0 ? static_cast<uint64_t>(opts.pad) : L.kh / 2;
    L.padW = opts.pad >= 0 ? static_cast<uint64_t>(opts.pad) : L.kw / 2;
    // The sizes are unsigned, so without this test the subtractions below would wrap around to
    // huge output sizes.
    if (L.h + 2 * L.padH < L.kh || L.w + 2 * L.padW < L.kw) {
        throw UserError("kernel " + std::to_string(L.kh) + " x " + std::to_string(L.kw) +
                        " does not fit the padded input " + std::to_string(L.h + 2 * L.padH) + " x " +
                        std::to_string(L.w + 2 * L.padW));
    }
    // Counts the kernel positions: input 16, padding 1 and kernel 3 leave 15 steps, which gives 16
    // rows at stride 1 and 15 / 2 + 1 = 8 at stride 2.
    L.ho = (L.h + 2 * L.padH - L.kh) / L.stride + 1;
    L.wo = (L.w + 2 * L.padW - L.kw) / L.stride + 1;
    // The output length and its dimensions are handed to SearchN as int, and ShiftBitSearch
    // allocates buffers for the output of all samples.
    if (L.n * L.co * L.ho * L.wo > static_cast<uint64_t>(INT_MAX)) {
        throw UserError("the layer output has " + std::to_string(L.n * L.co * L.ho * L.wo) +
                        " values, more than one run handles (" + std::to_string(INT_MAX) + "); use fewer samples");
    }
    return L;
}

// out[s][o][y][x] for the samples [s0, s1): float inputs, double sums in a
// fixed order, one (sample, output channel) plane per loop iteration.
void Convolve(const Layer& L, const std::vector<float>& weights, uint64_t s0, uint64_t s1, std::vector<float>& out) {
    // Samples are numbered from s0 in the input but from 0 in out, which holds just this batch.
    // assign resizes out, so the caller can reuse one vector for batches of different size.
    const uint64_t planes = (s1 - s0) * L.co;
    out.assign(planes * L.ho * L.wo, 0.0f);
    util::ParallelFor(static_cast<int64_t>(planes), [&](int64_t p) {
        // With 16 output channels, p = 19 is the second sample of the batch and output channel 3.
        // Each p owns a separate stretch of out, so the iterations need no locking.
        const uint64_t s = s0 + static_cast<uint64_t>(p) / L.co;
        const uint64_t o = static_cast<uint64_t>(p) % L.co;
        float* dst = out.data() + static_cast<uint64_t>(p) * L.ho * L.wo;
        const int64_t h = static_cast<int64_t>(L.h);
        const int64_t w = static_cast<int64_t>(L.w);
        const int64_t kh = static_cast<int64_t>(L.kh);
        const int64_t kw = static_cast<int64_t>(L.kw);
        for (uint64_t y = 0; y < L.ho; ++y) {
            // Kernel rows that land inside the input: 0 <= top + ky < H.
            const int64_t top = static_cast<int64_t>(y * L.stride) - static_cast<int64_t>(L.padH);
            // Positions in the padding count as zero and are skipped instead of stored. With top =
            // -1 and kernel 3 the rows are 1 and 2; with top = 14 and height 16 they are 0 and 1.
            // When the kernel lies wholly in the padding the range is empty and the output stays
            // 0. The arithmetic is signed because top and left can be negative.
            const int64_t kyLo = std::max<int64_t>(0, -top);
            const int64_t kyHi = std::min(kh, h - top);
            for (uint64_t x = 0; x < L.wo; ++x) {
                const int64_t left = static_cast<int64_t>(x * L.stride) - static_cast<int64_t>(L.padW);
                const int64_t kxLo = std::max<int64_t>(0, -left);
                const int64_t kxHi = std::min(kw, w - left);
                double acc = 0.0;
                for (uint64_t i = 0; i < L.ci; ++i) {
                    const float* src = L.activations.data() + (s * L.ci + i) * L.h * L.w;
                    // Start of the kernel plane for output channel o and input channel i. The
                    // weights come in as a parameter, not from L, because the layer output must
                    // reflect the fake-quantized values.
                    const float* k = weights.data() + ((o * L.ci + i) * L.kh) * L.kw;
                    for (int64_t ky = kyLo; ky < kyHi; ++ky) {
                        const float* row = src + (top + ky) * w;
                        const float* krow = k + ky * kw;
                        for (int64_t kx = kxLo; kx < kxHi; ++kx) {
                            acc += static_cast<double>(row[left + kx]) * static_cast<double>(krow[kx]);
                        }
                    }
                }
                dst[y * L.wo + x] = static_cast<float>(acc);
            }
        }
    });
}

// Runs ARQ on the weights in their own precision; wq receives the
// fake-quantized weights.
template <typename T>
int QuantizeWeights(const Layer& L, const VexaCommon::ArqParam& param, std::vector<float>& scale,
                    std::vector<int>& offset, std::vector<double>& wq) {
    // The quantizer works in place on this copy, so L.weights keeps the original values that the
    // SQNR is measured against.
    std::vector<T> data(L.weights.begin(), L.weights.end());
    // The views only point into the caller's vectors, which must already hold one entry per output
    // channel.
    const util::FloatData scaleView{static_cast<uint32_t>(L.co), scale.data()};
    const util::IntData offsetView{static_cast<uint32_t>(L.co), offset.data()};
    const int status =
        VexaCommon::ArqQuant(data.data(), static_cast<unsigned>(data.size()), param, scaleView, offsetView);
    // Copied whatever the status is; the caller has to check the status before it uses wq.
    wq.assign(data.begin(), data.end());
    return status;
}

// The record file before anything is written: an existing file must be a
// readable, writable regular file that the parser accepts, since the writers
// rewrite it from what they parse (an unreadable file would parse as empty).
bool CheckRecordFile(const std::string& path) {
    // Returns false when there is no file yet and true when an existing one passed every test; all
    // other outcomes throw. It changes nothing on disk, so it can run both before the calibration
    // and again just before writing.
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        // Only "does not exist" counts as a new record. Other failures, such as a directory that
        // may not be searched, are reported.
        if (errno == ENOENT) {
            return false;
        }
        throw UserError("record file '" + path + "': " + std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        throw UserError("record file '" + path + "' is not a regular file");
    }
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        throw UserError("record file '" + path + "' cannot be read: " + std::strerror(errno));
    }
    // Opening was only a test for read permission; the parser is given the path, not this handle.
    std::fclose(f);
    // Asks for write permission without opening the file for writing, which could truncate it.
    if (access(path.c_str(), W_OK) != 0) {
        throw UserError("record file '" + path + "' cannot be written: " + std::strerror(errno));
    }
    // The parsed model is thrown away; only the status matters here.
    vexa_tf::InnerData model("InnerScaleOffsetRecord", vexa_tf::FieldType::FIELD_MESSAGE, 0);
    const int status = vexa_tf::ParseRecordFile(path, model);
    if (status != SUCCESS) {
        const char* why = status == UNKNOWN_KEY_ERROR ? "a field name the record format does not know"
                                                      : "the file is not a valid record file";
        throw UserError("record file '" + path + "' is rejected by the record parser (" + ptq::StatusText(status) +
                        ": " + why + "); it was left unchanged");
    }
    return true;
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened yields an empty
// string, not an error.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The layer's block in the canonical text the writers produce.
std::string LayerBlock(const std::string& text, const std::string& layer) {
    const std::string head = "record {\n  key: \"" + layer + "\"\n";
    size_t at = 0;
    // A match counts only at the start of a line, that is at position 0 or right after a newline.
    // Any other hit is passed over by one character and the search goes on.
    while ((at = text.find(head, at)) != std::string::npos && at != 0 && text[at - 1] != '\n') {
        ++at;
    }
    if (at == std::string::npos) {
        return "";
    }
    const size_t end = text.find("\n}\n", at);
    // The block ends at the first closing brace that stands alone in the first column; indented
    // braces of nested blocks do not match. The 3 takes in the newline, the brace and the newline
    // after it, so a block from 0 with its end found at 40 is 43 characters long.
    return end == std::string::npos ? text.substr(at) : text.substr(at, end + 3 - at);
}

// Collects what the steps produce. The calibration and shift-bit objects write into it through
// pointers and references, so it has to outlive them and stay in place while they run, and
// shiftBits must not be resized once ShiftBitSearch has been built.
struct Results {
    std::vector<float> scaleW;
    std::vector<int> offsetW;
    std::vector<int> shiftBits;
    std::vector<ptq::Sqnr> channelSqnr;
    ptq::Sqnr weightSqnr;
    ptq::Sqnr activationSqnr;
    float scaleD = 0.0f;
    int offsetD = 0;
    uint64_t calibratedValues = 0;
    uint64_t lastBatchSamples = 0;
    double msWeights = 0, msActivations = 0, msConvolution = 0, msSearchN = 0, msRecords = 0, msTotal = 0;
    bool recordCreated = false;
    std::string recordPath;
    std::string recordText;
};

// Always throws, so code after a call to it runs only on success. main prints the text and exits
// with status 1.
void Fail(const char* call, int status) {
    throw UserError(std::string(call) + " failed (" + ptq::StatusText(status) + ")");
}

// Step 1, weights: ARQ per output channel. Returns the fake-quantized weights
// the layer output is computed with.
std::vector<float> QuantizeLayerWeights(const ptq::Options& opts, const Layer& L, Results& R) {
    const Clock::time_point t0 = Clock::now();
    // Sized before the call because ARQ receives bare pointers to these vectors together with the
    // channel count.
    R.scaleW.assign(L.co, 0.0f);
    R.offsetW.assign(L.co, 0);
    VexaCommon::ArqParam arq{};
    arq.numBits = static_cast<unsigned>(opts.bits);
    arq.channelWise = true;
    arq.withOffset = opts.weightOffset;
    std::vector<double> wq;
    // float32 weights are quantized as float and float64 weights as double, so the factors come
    // from the data in the precision of its file.
    const int arqStatus = L.weightsDouble ? QuantizeWeights<double>(L, arq, R.scaleW, R.offsetW, wq)
                                          : QuantizeWeights<float>(L, arq, R.scaleW, R.offsetW, wq);
    if (arqStatus != SUCCESS) {
        Fail("ArqQuant", arqStatus);
    }
    R.msWeights = Millis(t0, Clock::now());
    // Turns a flat index into an output channel. The synthetic layer has 32 * 3 * 3 = 288 weights
    // per channel, so index 600 belongs to channel 2.
    const uint64_t perChannel = L.ci * L.kh * L.kw;
    R.channelSqnr.assign(L.co, ptq::Sqnr{});
    for (uint64_t i = 0; i < L.weights.size(); ++i) {
        R.channelSqnr[i / perChannel].Add(L.weights[i], wq[i]);
        R.weightSqnr.Add(L.weights[i], wq[i]);
    }
    return std::vector<float>(wq.begin(), wq.end());
}

// Step 2, activations: the calibration functor of --algo, one call per batch.
// The batch state lives here between calls, as in the operator layer; the
// activation scale and offset come out at the last batch.
class ActivationCalibration {
public:
    // Sets up both algorithms whatever --algo says; Batch then uses one of them. The parameter
    // structs hold addresses of members of this object and of fields of R, so a copied object
    // would still write to the members of the first one.
    ActivationCalibration(const ptq::Options& opts, int batchNum, Results& R)
        : opts_(opts), batchNum_(batchNum), R_(R) {
        const unsigned bits = static_cast<unsigned>(opts.bits);
        // 0 while calibrating; MeasureActivations sets 1 to apply factors that are already known.
        ifmr_.calibration = 0;
        ifmr_.numBits = bits;
        // The activations are calibrated with an offset in every run; --with-offset and
        // --no-offset affect the weights alone.
        ifmr_.withOffset = true;
        ifmr_.startRatio = kIfmrStartRatio;
        ifmr_.endRatio = kIfmrEndRatio;
        ifmr_.step = kIfmrStep;
        ifmr_.maxPercentile = kIfmrPercentile;
        ifmr_.minPercentile = kIfmrPercentile;
        // The first two addresses lie in R, so the factors land there without a copy step after
        // the last batch.
        ifmrQuant_ = {&R.scaleD, &R.offsetD, &kernelScale_, &kernelOffset_};
        hfmg_.numBits = bits;
        hfmg_.withOffset = true;
        hfmg_.numBins = static_cast<unsigned>(opts.bins);
        hfmgQuant_ = {&R.scaleD, &R.offsetD, &kernelScale_, &kernelOffset_};
    }

    // Must be called once per batch, in order and on the same object, because the functors build
    // on the state from earlier calls. length counts values, not samples, and fits an int since
    // the whole tensor was limited to that.
    void Batch(const float* batch, uint64_t length) {
        const Clock::time_point t0 = Clock::now();
        int status;
        if (opts_.algo == "ifmr") {
            ifmrInput_.length = static_cast<int>(length);
            ifmrInput_.data = batch;
            status = VexaTfOp::QuantIfmrFunctor<util::ThreadPoolDevice, float>()(ifmr_, counter_, batchNum_, ifmrInput_,
                                                                                 ifmrQuant_);
        } else {
            VexaCommon::InputData<float> hfmgInput{};
            hfmgInput.length = static_cast<uint32_t>(length);
            hfmgInput.data = batch;
            status = VexaTfOp::QuantHfmgFunctor<util::ThreadPoolDevice, float>()(bins_, hfmg_, counter_, batchNum_,
                                                                                 hfmgInput, hfmgQuant_);
        }
        if (status != SUCCESS) {
            Fail(opts_.algo == "ifmr" ? "QuantIfmrFunctor" : "QuantHfmgFunctor", status);
        }
        // Added up over the batches, so the report shows the total for the stage and the number of
        // values seen.
        R_.msActivations += Millis(t0, Clock::now());
        R_.calibratedValues += length;
    }

private:
    const ptq::Options& opts_;
    int batchNum_;
    Results& R_;
    // Starts at 0 and is handed to every functor call with the batch total. Nothing in this class
    // changes it, so the counting is left to the functor.
    int counter_ = 0;
    float kernelScale_ = 0.0f;
    int kernelOffset_ = 0;
    vexa_tf::IfmrParam ifmr_{};
    VexaTfOp::InputParam<float> ifmrInput_{};
    VexaTfOp::DataQuantParam<float> ifmrQuant_{};
    // Histogram state of HFMG, kept from one batch to the next; it stays empty under IFMR.
    std::vector<VexaCommon::DataBin<float>> bins_;
    VexaTfOp::HfmgParam hfmg_{};
    VexaTfOp::HfmgDataQuantParam<float> hfmgQuant_{};
};

// Step 3, shift bits: each batch's layer output goes to SearchNFunctor, whose
// per-channel scales are activation scale x weight scale; one shift bit per
// output channel comes out at the last batch.
class ShiftBitSearch {
public:
    // Allocates for the output of all samples, not of one batch: the synthetic layer needs 8 * 16
    // * 16 * 16 = 32768 entries in each of the two buffers. The scales start at 1 as placeholders
    // until the last batch.
    ShiftBitSearch(const Layer& L, int batchNum, Results& R)
        : L_(L),
          batchNum_(batchNum),
          R_(R),
          quantBuffer_(L.n * L.co * L.ho * L.wo),
          errorBuffer_(L.n * L.co * L.ho * L.wo),
          deqScales_(L.co, 1.0f),
          shiftOutput_(L.co, 0.0f) {
        // Must come before data() is taken below, since resizing the vector afterwards could leave
        // quant_.shiftBits pointing at freed memory.
        R.shiftBits.assign(L.co, 0);
        shape_.channelWise = true;
        shape_.format = "NCHW";
        input_.channelData.resize(L.co);
        // Together with channelWise above this asks for one shift bit per output channel instead
        // of one for the layer.
        quant_.perTensor = false;
        quant_.shiftBits = R.shiftBits.data();
        quant_.quantBuffer = quantBuffer_.data();
        quant_.errorBuffer = errorBuffer_.data();
        quant_.scales = deqScales_.data();
        quant_.output = shiftOutput_.data();
    }

    // The layer output of `samples` samples; `last` for the final batch, when
    // the activation factors are known.
    void Batch(std::vector<float>& output, uint64_t samples, bool last) {
        const Clock::time_point t0 = Clock::now();
        // R_.scaleD has its final value only after the activation calibration has seen this same
        // batch, so Run calls that first. Earlier batches go in with the scales still at 1.
        if (last) {
            // The accumulator of output channel c counts in units of
            // activation scale x weight scale of c.
            for (uint64_t c = 0; c < L_.co; ++c) {
                // An activation scale of 0.02 and a weight scale of 0.005 give 0.0001 for the
                // channel.
                deqScales_[c] = R_.scaleD * R_.scaleW[c];
            }
        }
        // Rebuilt on every call because batches can differ by one sample when the split is uneven.
        shape_.shape = {static_cast<int>(samples), static_cast<int>(L_.co), static_cast<int>(L_.ho),
                        static_cast<int>(L_.wo)};
        input_.length = static_cast<int>(output.size());
        input_.data = output.data();
        const int status =
            VexaTfOp::SearchNFunctor<util::ThreadPoolDevice, float>()(shape_, counter_, batchNum_, input_, quant_);
        if (status != SUCCESS) {
            Fail("SearchNFunctor", status);
        }
        R_.msSearchN += Millis(t0, Clock::now());
    }

private:
    const Layer& L_;
    int batchNum_;
    Results& R_;
    int counter_ = 0;
    std::vector<float> quantBuffer_;
    std::vector<double> errorBuffer_;
    std::vector<float> deqScales_;
    std::vector<float> shiftOutput_;
    VexaTfOp::Param shape_{};
    VexaTfOp::SearchnInputParam<float> input_{};
    VexaTfOp::SearchnQuantParam<float> quant_{};
};

// Quality of the activation factors on the last batch: fake quantization
// (quantize, clamp, dequantize) with the factors found.
void MeasureActivations(const ptq::Options& opts, const Layer& L, uint64_t batches, Results& R) {
    const uint64_t sampleSize = L.ci * L.h * L.w;
    // Has to be the same split as in Run, taken for the last batch: 10 samples in 4 batches give 3
    // * 10 / 4 = 7, so samples 7 to 9 are measured, and R.lastBatchSamples is 3.
    const uint64_t s0 = (batches - 1) * L.n / batches;
    const float* batch = L.activations.data() + s0 * sampleSize;
    // Quantization overwrites its input, so it gets a copy, and the loop below compares that copy
    // with the untouched activations.
    std::vector<float> fake(batch, batch + R.lastBatchSamples * sampleSize);
    VexaCommon::IfmrParam inference{};
    inference.calibration = 1;
    inference.numBits = static_cast<unsigned>(opts.bits);
    inference.withOffset = true;
    // The views need writable memory; local copies keep the factors in R out of the call's reach.
    float scale = R.scaleD;
    int offset = R.offsetD;
    const util::FloatData scaleView{1, &scale};
    const util::IntData offsetView{1, &offset};
    const int status =
        VexaCommon::IfmrQuant(fake.data(), static_cast<unsigned>(fake.size()), inference, scaleView, offsetView);
    if (status != SUCCESS) {
        Fail("IfmrQuant (fake quantization of the last batch)", status);
    }
    for (size_t i = 0; i < fake.size(); ++i) {
        R.activationSqnr.Add(batch[i], fake[i]);
    }
}

// Step 4, records: the record is created by the activation writer, so the
// weight and shift-bit writers find it.
void WriteRecords(const ptq::Options& opts, Results& R) {
    const Clock::time_point t0 = Clock::now();
    // The answer decides whether the file is created here and, later, whether a failure may delete
    // it.
    const bool existed = CheckRecordFile(opts.recordPath);
    if (!existed) {
        // The "x" makes the open fail if the file has appeared since the check, where a plain "w"
        // would empty it.
        std::FILE* f = std::fopen(opts.recordPath.c_str(), "wx");
        if (f == nullptr) {
            throw UserError("record file '" + opts.recordPath + "' cannot be created: " + std::strerror(errno));
        }
        std::fclose(f);
        R.recordCreated = true;
    }
    VexaTfOp::Initializer& host = VexaTfOp::Initializer::GetInstance();
    // The instance is shared by the whole process, and initialising a semaphore twice is
    // undefined, so the flag guards it. The arguments 0 and 1 mean shared between threads only,
    // and free at the start.
    if (!host.initialized) {
        sem_init(&host.sem, 0, 1);
        host.initialized = true;
    }
    // 8 bits become "INT8". Only the activation writer receives this name.
    const std::string dstType = "INT" + std::to_string(opts.bits);
    const int co = static_cast<int>(R.scaleW.size());
    int status = VexaTfOp::WriteDataToRecordFile(&R.scaleD, &R.offsetD, opts.layer, opts.recordPath, dstType);
    if (status != SUCCESS) {
        // Removes the still useless file only if this run created it; a record that was there
        // before may hold other layers and is kept.
        if (R.recordCreated) {
            std::remove(opts.recordPath.c_str());
        }
        Fail("WriteDataToRecordFile", status);
    }
    // Uses the same layer name as the writer above, so the weight factors join the record of that
    // layer. co is the length of both arrays.
    status = VexaTfOp::WriteWeightToRecordFile(R.scaleW.data(), R.offsetW.data(), co, opts.layer, opts.recordPath);
    if (status != SUCCESS) {
        Fail("WriteWeightToRecordFile", status);
    }
    status = VexaTfOp::WriteShiftNToRecordFile(R.shiftBits.data(), co, opts.layer, opts.recordPath);
    if (status != SUCCESS) {
        Fail("WriteShiftNToRecordFile", status);
    }
    R.msRecords = Millis(t0, Clock::now());
}

// The written record must parse back; keeps its path and text for the report.
void ReadBackRecord(const ptq::Options& opts, Results& R) {
    vexa_tf::InnerData check("InnerScaleOffsetRecord", vexa_tf::FieldType::FIELD_MESSAGE, 0);
    const int status = vexa_tf::ParseRecordFile(opts.recordPath, check);
    if (status != SUCCESS) {
        throw UserError("record file '" + opts.recordPath + "' does not parse back after writing (" +
                        ptq::StatusText(status) + ")");
    }
    char resolved[PATH_MAX];
    // The report shows the absolute path with links resolved; if that fails, the path as the user
    // typed it. realpath needs a buffer of PATH_MAX bytes.
    R.recordPath = realpath(opts.recordPath.c_str(), resolved) != nullptr ? resolved : opts.recordPath;
    R.recordText = ReadText(opts.recordPath);
}

// The four steps of the README in order; steps 2 and 3 advance batch by batch.
Results Run(const ptq::Options& opts, const Layer& L, uint64_t batches) {
    // Declared before the two step objects that point into it, so it is destroyed after them.
    Results R;
    const Clock::time_point start = Clock::now();
    const std::vector<float> convWeights = QuantizeLayerWeights(opts, L, R);

    const int batchNum = static_cast<int>(batches);
    ActivationCalibration activations(opts, batchNum, R);
    ShiftBitSearch search(L, batchNum, R);
    const uint64_t sampleSize = L.ci * L.h * L.w;
    std::vector<float> output;
    for (uint64_t k = 0; k < batches; ++k) {
        // Integer arithmetic spreads the remainder: 10 samples in 4 batches split at 0, 2, 5, 7
        // and 10. Each end is the next start, so every sample is used exactly once, and since main
        // keeps batches at or below the sample count, no batch is empty.
        const uint64_t s0 = k * L.n / batches;
        const uint64_t s1 = (k + 1) * L.n / batches;
        // Runs before the shift-bit search of the same batch, because on the last batch the search
        // needs the activation scale this call delivers.
        activations.Batch(L.activations.data() + s0 * sampleSize, (s1 - s0) * sampleSize);
        const Clock::time_point t0 = Clock::now();
        Convolve(L, convWeights, s0, s1, output);
        R.msConvolution += Millis(t0, Clock::now());
        search.Batch(output, s1 - s0, k + 1 == batches);
        // After the loop this holds the size of the last batch, which MeasureActivations relies
        // on.
        R.lastBatchSamples = s1 - s0;
    }
    MeasureActivations(opts, L, batches, R);

    WriteRecords(opts, R);
    // Taken before the file is read back, so that check is not in the total. The quality
    // measurement and the buffer setup are in it, which is why the stages add up to less.
    R.msTotal = Millis(start, Clock::now());
    ReadBackRecord(opts, R);
    return R;
}

// The column widths repeat those of the header line in Print; change both together.
void PrintChannelRow(const Results& R, size_t c) {
    std::printf("  %7zu  %16s  %8d  %9d  %9s\n", c, ptq::FloatText(R.scaleW[c]).c_str(), R.offsetW[c], R.shiftBits[c],
                R.channelSqnr[c].Text().c_str());
}

void Print(const ptq::Options& opts, const Layer& L, uint64_t batches, const Results& R) {
    const unsigned bits = static_cast<unsigned>(opts.bits);
    const bool ifmr = opts.algo == "ifmr";
    std::printf("Post-training quantization of one convolution layer\n");
    std::printf("  layer         %s\n", opts.layer.c_str());
    std::printf("  weights       %s [Co, Ci, Kh, Kw], %s, %s\n", ptq::Dims({L.co, L.ci, L.kh, L.kw}).c_str(),
                L.weightsDouble ? "float64" : "float32", L.weightsSource.c_str());
    std::printf("  activations   %s [N, Ci, H, W], %s, %s\n", ptq::Dims({L.n, L.ci, L.h, L.w}).c_str(),
                L.activationsDouble ? "float64 (calibrated as float32)" : "float32", L.activationsSource.c_str());
    // Smallest and largest batch of the split in Run: 10 samples in 4 batches give 10 / 4 = 2 and
    // 13 / 4 = 3, printed as "2 to 3". When they are equal one number is shown.
    const uint64_t fewest = L.n / batches;
    const uint64_t most = (L.n + batches - 1) / batches;
    const std::string perBatch =
        fewest == most ? std::to_string(most) : std::to_string(fewest) + " to " + std::to_string(most);
    std::printf("  batches       %llu, %s sample%s each\n", static_cast<unsigned long long>(batches), perBatch.c_str(),
                most == 1 ? "" : "s");
    std::printf("  output        %s [N, Co, Ho, Wo], stride %llu, pad %llu x %llu\n",
                ptq::Dims({L.n, L.co, L.ho, L.wo}).c_str(), static_cast<unsigned long long>(L.stride),
                static_cast<unsigned long long>(L.padH), static_cast<unsigned long long>(L.padW));
    std::printf(
        "  algorithms    activations %s, %u bit, with offset; weights ARQ per channel, %u bit, %s;\n"
        "                shift bits SearchN per channel\n",
        ifmr ? "IFMR" : "HFMG", bits, bits, opts.weightOffset ? "with offset" : "symmetric");

    std::printf("\nWeight factors (ARQ) and shift bits (SearchN) per output channel\n");
    std::printf("  %7s  %16s  %8s  %9s  %9s\n", "channel", "scale_w", "offset_w", "shift_bit", "SQNR dB");
    if (L.co <= 2 * kChannelsShownEachEnd) {
        for (size_t c = 0; c < L.co; ++c) {
            PrintChannelRow(R, c);
        }
    } else {
        for (size_t c = 0; c < kChannelsShownEachEnd; ++c) {
            PrintChannelRow(R, c);
        }
        // With 17 channels the rows are 0 to 7 and 9 to 16, and this line reports 1 more. The
        // subtraction cannot wrap, because this branch needs more than twice the shown count.
        std::printf("  %7s  (%llu more channels, all in the record file)\n", "...",
                    static_cast<unsigned long long>(L.co - 2 * kChannelsShownEachEnd));
        for (size_t c = L.co - kChannelsShownEachEnd; c < L.co; ++c) {
            PrintChannelRow(R, c);
        }
    }

    if (ifmr) {
        std::printf("\nActivation factors (IFMR over %llu batches, %llu values)\n",
                    static_cast<unsigned long long>(batches), static_cast<unsigned long long>(R.calibratedValues));
    } else {
        std::printf("\nActivation factors (HFMG over %llu batches, %llu values, %ld bins)\n",
                    static_cast<unsigned long long>(batches), static_cast<unsigned long long>(R.calibratedValues),
                    opts.bins);
    }
    std::printf("  scale_d   %s\n", ptq::FloatText(R.scaleD).c_str());
    std::printf("  offset_d  %d\n", R.offsetD);

    const std::string n = std::to_string(batches);
    const char* algo = ifmr ? "IFMR" : "HFMG";
    std::printf("\nQuantization quality (SQNR after fake quantization)\n");
    std::printf("  %-34s %s dB\n", "weights", R.weightSqnr.Text().c_str());
    std::printf("  %-34s %s dB\n", ("activations, last batch (" + n + " of " + n + ")").c_str(),
                R.activationSqnr.Text().c_str());

    std::printf("\nTime per stage\n");
    // Labels are built as std::string since some contain the algorithm or batch count. Each
    // duration sums its stage over all batches.
    const std::pair<std::string, double> stages[] = {
        {"weights: ARQ", R.msWeights},
        {std::string("activations: ") + algo + ", " + n + " batches", R.msActivations},
        {"layer output: convolution", R.msConvolution},
        {"shift bits: SearchN, " + n + " batches", R.msSearchN},
        {"record file: 3 writers", R.msRecords},
        {"total", R.msTotal},
    };
    for (const auto& stage : stages) {
        std::printf("  %-34s %10.3f ms\n", stage.first.c_str(), stage.second);
    }

    std::printf("\nRecord file %s (%s)\n", R.recordPath.c_str(), R.recordCreated ? "created" : "updated");
    size_t lines = 0;
    for (char ch : R.recordText) {
        // Adds 1 per newline, the comparison being 0 or 1, so a last line without a newline is not
        // counted.
        lines += ch == '\n';
    }
    if (lines <= kMaxRecordLinesShown) {
        std::fputs(R.recordText.c_str(), stdout);
    } else {
        // A record file can hold many layers; past the limit only the block of the layer just
        // written is printed.
        std::printf("(%zu lines; the record of layer %s:)\n", lines, opts.layer.c_str());
        std::fputs(LayerBlock(R.recordText, opts.layer).c_str(), stdout);
    }
}

}  // namespace

// Parses the options, builds the layer, runs the steps and prints the report. The exit status is 0
// on success or after --help, 1 for a problem with input, files or memory, and 2 for a command
// line that does not parse. The report is printed only after Run has returned, so a failed step
// leaves no half report.
int main(int argc, char** argv) {
    ptq::Options opts;
    std::string error;
    if (!ptq::ParseOptions(argc, argv, opts, error)) {
        std::fprintf(stderr, "ptq_layer: error: %s\n", error.c_str());
        return 2;
    }
    if (opts.help) {
        std::fputs(ptq::UsageText(), stdout);
        return 0;
    }
    try {
        const Layer layer = BuildLayer(opts);
        uint64_t batches =
            opts.batches > 0 ? static_cast<uint64_t>(opts.batches) : std::min<uint64_t>(kDefaultBatches, layer.n);
        // More batches than samples would leave some of them empty. This also covers the default,
        // which is already capped and so never trips it.
        if (batches > layer.n) {
            throw UserError("--batches " + std::to_string(batches) + " exceeds the " + std::to_string(layer.n) +
                            " samples of the activations (first axis)");
        }
        // Fail on a bad record file before the work, not after it.
        CheckRecordFile(opts.recordPath);
        const Results results = Run(opts, layer, batches);
        std::fflush(stdout);
        Print(opts, layer, batches, results);
    } catch (const UserError& e) {
        // Pushes out buffered standard output first, so the error line comes last when both
        // streams go to the same place.
        std::fflush(stdout);
        std::fprintf(stderr, "ptq_layer: error: %s\n", e.what());
        return 1;
    } catch (const std::bad_alloc&) {
        std::fflush(stdout);
        std::fprintf(stderr, "ptq_layer: error: out of memory\n");
        return 1;
    }
    return 0;
}
