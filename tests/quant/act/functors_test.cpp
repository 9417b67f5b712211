/*
 * Runs the IFMR, HFMG and ARQ activation functors on small batches and checks status, factors,
 * batch counter and gathered state. For IFMR and HFMG the caller owns a counter that tells the
 * functor which batch it is on; data gathers in the input's accumulated vector or in histogram
 * bins, and the call that reaches batchNum writes the factors. Those are compared bit for bit with
 * a direct kernel call on the same data. The ARQ functor takes no counter and derives its factors
 * from one batch. Results supplies the output buffers, preset to sentinels so that a write can be
 * seen.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <vector>

#include "kalibro/common/status.h"
#include "kalibro/quant/act_functors.h"
#include "quant/act/act_test_util.h"
#include "support/batch_contract.h"

using act_test::Bits;
using act_test::OutputCapture;
using util::ThreadPoolDevice;
using VexaCommon::DataBin;
using VexaCommon::InputData;

namespace {

// Neither value is an expected factor in these tests, so finding one in a buffer means that
// nothing wrote there.
constexpr float kSentinelScale = -123.0f;
constexpr int kSentinelOffset = -12345;

// Owns the four buffers a functor can write to. Both parameter objects only point into this
// struct, so it must outlive the functor call.
struct Results {
    float scaleResult = kSentinelScale;
    int offsetResult = kSentinelOffset;
    float scale = kSentinelScale;
    int offset = kSentinelOffset;

    // Builds a fresh set of pointers on each use; the buffers behind them persist, so factors set
    // before a call are seen by the functor.
    VexaTfOp::DataQuantParam<float> Ifmr() { return {&scaleResult, &offsetResult, &scale, &offset}; }
    VexaTfOp::HfmgDataQuantParam<float> hfmg{&scaleResult, &offsetResult, &scale, &offset};  // passed by reference

    // The hfmg member holds addresses of this object's own fields. A copy would carry pointers to
    // the source's buffers, so copying is disabled.
    Results() = default;
    Results(const Results&) = delete;
    Results& operator=(const Results&) = delete;
    // Looks at the two result buffers only; scale and offset may differ from the sentinels and
    // this still returns true.
    bool Untouched() const { return scaleResult == kSentinelScale && offsetResult == kSentinelOffset; }
    // Floats are stored as bit patterns, so comparing two snapshots also tells 0 from -0 and can
    // match a NaN with itself.
    std::tuple<uint32_t, int, uint32_t, int> Snapshot() const {
        return {Bits(scaleResult), offsetResult, Bits(scale), offset};
    }
    void Clear() {
        scaleResult = scale = kSentinelScale;
        offsetResult = offset = kSentinelOffset;
    }
};

std::vector<uint32_t> BinCounts(const std::vector<DataBin<float>>& bins) {
    std::vector<uint32_t> counts;
    for (const auto& bin : bins)
        counts.push_back(bin.count);
    return counts;
}

// Captures edges as well as counts, bit for bit, so a rebuild of the bins that happens to keep the
// counts still shows up as a change.
std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> BinSnapshot(const std::vector<DataBin<float>>& bins) {
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> out;
    for (const auto& bin : bins)
        out.emplace_back(bin.count, Bits(bin.lowerBound), Bits(bin.upperBound));
    return out;
}

// The values after the bit width must stay equal to those of the direct kernel parameters in
// BatchCounterContract, or the bitwise comparison there no longer tests the same calibration.
// Passing 0 bits is how the failure test provokes a kernel error.
vexa_tf::IfmrParam IfmrCalib(unsigned int bits = 8) {
    return {0u, bits, true, 0.7f, 1.3f, 0.01f, 0.999999f, 0.999999f};
}

// Gives repeatable data without a random generator. Values lie between -1 and 1 + 2 * base: base
// 0.9 reaches up to about 2.8, base -0.4 only to about 0.2, so batches differ in range and one
// batch alone would not give the factors of all.
std::vector<float> Batch(int n, float base) {
    std::vector<float> x(n);
    for (int j = 0; j < n; ++j) {
        x[j] = base + std::sin(static_cast<float>(j)) * (1.0f + base);
    }
    return x;
}

TEST(ActQuantIfmrFunctor, BatchCounterContract) {
    const VexaTfOp::QuantIfmrFunctor<ThreadPoolDevice, float> functor;
    const std::vector<std::vector<float>> batches{Batch(50, 0.1f), Batch(30, -0.4f), Batch(70, 0.9f)};
    VexaTfOp::InputParam<float> input{{}, 0, nullptr};
    Results res;
    int counter = 0;
    int batchNum = 3;
    std::vector<float> all;
    // Plays batch b, counted from 1. The lambda refers to counter, input and res outside it, so
    // state carries over from one call to the next.
    auto call = [&](int b) {
        // Calls past batchNum reuse the last batch; such data must not be accumulated, which is
        // why the expected list grows only while b <= batchNum.
        const std::vector<float>& batch = batches[std::min(b, batchNum) - 1];
        input.data = batch.data();
        input.length = static_cast<int>(batch.size());
        if (b <= batchNum) {
            all.insert(all.end(), batch.begin(), batch.end());
        }
        const int ret = functor(IfmrCalib(), counter, batchNum, input, res.Ifmr());
        EXPECT_EQ(input.accumulated, all);
        if (b == batchNum) {
            // The factors equal one IFMR run over every value.
            float scale = 0.0f;
            int offset = 0;
            const VexaCommon::IfmrParam direct{0u, 8u, true, 0.7f, 1.3f, 0.01f, 0.999999f, 0.999999f};
            EXPECT_EQ(VexaCommon::IfmrQuant(all.data(), static_cast<unsigned int>(all.size()), direct,
                                            util::FloatData{1, &scale}, util::IntData{1, &offset}),
                      SUCCESS);
            EXPECT_EQ(Bits(res.scaleResult), Bits(scale));
            EXPECT_EQ(res.offsetResult, offset);
            // IFMR fills the plain scale buffer as well as the result buffer, unlike the ARQ
            // functor below.
            EXPECT_EQ(Bits(res.scale), Bits(scale));
        }
        return ret;
    };
    kalibro_test::ExpectBatchCounterContract(
        batchNum, counter, call, [&] { return res.Snapshot(); }, [&] { res.Clear(); },
        [&] { return input.accumulated; });
}

TEST(ActQuantIfmrFunctor, SingleBatchCalibratesAtOnce) {
    const VexaTfOp::QuantIfmrFunctor<ThreadPoolDevice, float> functor;
    const std::vector<float> zeros(16, 0.0f);
    VexaTfOp::InputParam<float> input{{}, 16, zeros.data()};
    Results res;
    int counter = 0;
    // With batchNum 1 the first call is also the last. Sixteen zeros span no range, so the scale
    // falls back to 1 and the offset to -128, the lowest signed 8-bit level.
    int batchNum = 1;
    ASSERT_EQ(functor(IfmrCalib(), counter, batchNum, input, res.Ifmr()), SUCCESS);
    EXPECT_EQ(res.scaleResult, 1.0f);
    EXPECT_EQ(res.offsetResult, -128);
}

TEST(ActQuantIfmrFunctor, InferenceModeHandsBackTheGivenFactors) {
    const VexaTfOp::QuantIfmrFunctor<ThreadPoolDevice, float> functor;
    const std::vector<float> batch{1.25f, 100.0f};
    VexaTfOp::InputParam<float> input{{}, 2, batch.data()};
    Results res;
    // In this mode the factors are inputs: they are set before the call and must come back in the
    // result buffers.
    res.scale = 0.5f;
    res.offset = 0;
    int counter = 0;
    int batchNum = 1;
    vexa_tf::IfmrParam p = IfmrCalib();
    p.calibration = 1;
    ASSERT_EQ(functor(p, counter, batchNum, input, res.Ifmr()), SUCCESS);
    // The stored values are quantized and scaled back. 1.25 / 0.5 = 2.5 rounds away from zero to 3
    // and returns as 1.5; 100 / 0.5 = 200 is clamped to 127 and returns as 63.5.
    EXPECT_EQ(input.accumulated, (std::vector<float>{1.5f, 63.5f}));
    EXPECT_EQ(res.scaleResult, 0.5f);
    EXPECT_EQ(res.offsetResult, 0);
}

TEST(ActQuantIfmrFunctor, FailuresLeaveResultsAndCountTheBatch) {
    const VexaTfOp::QuantIfmrFunctor<ThreadPoolDevice, float> functor;
    const std::vector<float> batch{1.0f, 2.0f};
    Results res;
    int batchNum = 2;

    // A negative length appends nothing.
    VexaTfOp::InputParam<float> input{{}, -1, batch.data()};
    int counter = 0;
    {
        OutputCapture capture;
        EXPECT_EQ(functor(IfmrCalib(), counter, batchNum, input, res.Ifmr()), BAD_PARAMETERS_ERROR);
        EXPECT_EQ(capture.Lines(), "[ERROR][operator()][N] input.length = -1 should not be negative.\n");
    }
    EXPECT_TRUE(input.accumulated.empty());
    // The counter moves even though the call was rejected, so a bad batch still uses up one of the
    // batchNum places.
    EXPECT_EQ(counter, 1);

    // The kernel fails at the last batch (b = 0 with an offset): its lines and
    // status pass through, results stay unwritten, the batch is counted.
    input.length = 2;
    // States the starting point of the second case: one batch counted out of two, so the next call
    // is the last and reaches the kernel.
    counter = 1;
    {
        OutputCapture capture;
        EXPECT_EQ(functor(IfmrCalib(0), counter, batchNum, input, res.Ifmr()), GENERIC_ERROR);
        EXPECT_EQ(capture.Lines(),
                  "[ERROR][IfmrQuantWithOffset][N] [IfmrQuantWithOffset]maxLimit should not be zero.\n"
                  "[ERROR][IfmrQuantCalibration][N] IfmrQuantWithOffset failed.\n");
    }
    EXPECT_EQ(counter, 2);
    EXPECT_TRUE(res.Untouched());
}

TEST(ActQuantHfmgFunctor, BatchCounterContract) {
    const VexaTfOp::QuantHfmgFunctor<ThreadPoolDevice, float> functor;
    // The 64 bins here must match the 64 given to HfmgMerge and HfmgCompute below, or the two
    // histograms cannot be compared.
    VexaTfOp::HfmgParam param{8, true, 64};
    const std::vector<std::vector<float>> batches{Batch(500, 0.2f), Batch(800, 2.0f)};
    std::vector<DataBin<float>> bins;
    std::vector<DataBin<float>> expectedBins;
    Results res;
    int counter = 0;
    int batchNum = 2;
    auto call = [&](int b) {
        if (b > batchNum) {
            // A later call changes nothing, not even with a null batch.
            InputData<float> null{4, nullptr};
            return functor(bins, param, counter, batchNum, null, res.hfmg);
        }
        InputData<float> in{static_cast<uint32_t>(batches[b - 1].size()), batches[b - 1].data()};
        // Grows a second histogram by direct merges beside the functor's own. Past the last batch
        // it is not touched, because the early return above comes first.
        EXPECT_EQ(VexaCommon::HfmgMerge(64, expectedBins, in), SUCCESS);
        const int ret = functor(bins, param, counter, batchNum, in, res.hfmg);
        EXPECT_EQ(BinCounts(bins), BinCounts(expectedBins));
        if (b == batchNum) {
            float scale = 0.0f;
            int offset = 0;
            EXPECT_EQ(VexaCommon::HfmgCompute(expectedBins, scale, offset, VexaCommon::HfmgAlgoParam{8, true, 64}),
                      SUCCESS);
            EXPECT_EQ(Bits(res.scaleResult), Bits(scale));
            EXPECT_EQ(res.offsetResult, offset);
        }
        return ret;
    };
    kalibro_test::ExpectBatchCounterContract(
        batchNum, counter, call, [&] { return res.Snapshot(); }, [&] { res.Clear(); },
        [&] { return BinSnapshot(bins); });
}

TEST(ActQuantHfmgFunctor, NullBatchAndEmptyCalibration) {
    const VexaTfOp::QuantHfmgFunctor<ThreadPoolDevice, float> functor;
    VexaTfOp::HfmgParam param{8, false, 16};
    std::vector<DataBin<float>> bins;
    Results res;
    int counter = 0;
    int batchNum = 2;
    InputData<float> null{4, nullptr};
    // A null pointer with a nonzero length is an error, and no bins are created for it.
    EXPECT_EQ(functor(bins, param, counter, batchNum, null, res.hfmg), INVALID_DATA_ERROR);
    EXPECT_EQ(counter, 1);  // already advanced
    EXPECT_TRUE(bins.empty());

    // Only empty batches: the last call has no histogram to compute from.
    const float one = 1.0f;
    InputData<float> empty{0, &one};
    // An empty batch is no error for the merge itself, so the failure comes from computing factors
    // on a vector that still has no bins.
    EXPECT_EQ(functor(bins, param, counter, batchNum, empty, res.hfmg), EMPTY_CONTAINER_ERROR);
    EXPECT_EQ(counter, 2);
    EXPECT_TRUE(res.Untouched());
}

TEST(ActArqFunctor, Table) {
    struct Row {
        const char* name;
        std::vector<float> data;
        bool withOffset;
        int status;
        float scale;
        int offset;
    };
    // Symmetric rows divide the dominant magnitude by 128 if that value is negative and by 127 if
    // positive: {-3, 2} gives 3 / 128, and the tie {2, -2} takes the negative side. With an
    // offset, 5 / 255 is the step, zero sits 153 steps above the minimum, and -128 + 153 = 25. The
    // tiny addend is DBL_EPSILON, which is part of the kernel's divisor and needed for equal bits.
    const Row rows[] = {
        {"symmetric_negative_dominant",
         {-3.0f, 2.0f},
         false,
         SUCCESS,
         static_cast<float>(3.0 / (128.0 + 2.220446049250313e-16)),
         0},
        {"with_offset", {-3.0f, 2.0f}, true, SUCCESS, static_cast<float>(5.0 / 255.0), 25},
        {"zeros_with_offset", {0.0f, 0.0f, 0.0f}, true, SUCCESS, 1.0f, -128},
        {"zeros_symmetric", {0.0f, 0.0f}, false, SUCCESS, 1.0f, 0},
        {"tie_takes_min", {2.0f, -2.0f}, false, SUCCESS, static_cast<float>(2.0 / (128.0 + 2.220446049250313e-16)), 0},
        {"nan_after_first_is_skipped",
         {1.0f, NAN, 2.0f},
         false,
         SUCCESS,
         static_cast<float>(2.0 / (127.0 + 2.220446049250313e-16)),
         0},
    };
    const VexaTfOp::ActArqFunctor<ThreadPoolDevice, float> functor;
    for (const Row& r : rows) {
        InputData<float> in{static_cast<uint32_t>(r.data.size()), r.data.data()};
        VexaTfOp::HfmgParam param{8, r.withOffset, 0};
        Results res;
        EXPECT_EQ(functor(in, param, res.hfmg), r.status) << r.name;
        EXPECT_EQ(Bits(res.scaleResult), Bits(r.scale)) << r.name << ": " << res.scaleResult;
        EXPECT_EQ(res.offsetResult, r.offset) << r.name;
        // Only the result pair is written, so this buffer must still hold its sentinel.
        EXPECT_EQ(res.scale, kSentinelScale) << "scale buffer is not used";
    }
}

TEST(ActArqFunctor, EmptyOrNullBatchWritesNothing) {
    const VexaTfOp::ActArqFunctor<ThreadPoolDevice, float> functor;
    VexaTfOp::HfmgParam param{8, true, 0};
    Results res;
    const float one = 1.0f;
    InputData<float> empty{0, &one};
    // Unlike an HFMG merge, which accepts a batch of length 0, ARQ has no earlier data to fall
    // back on and reports an error.
    EXPECT_EQ(functor(empty, param, res.hfmg), ZERO_SIZE_ERROR);
    InputData<float> null{3, nullptr};
    EXPECT_EQ(functor(null, param, res.hfmg), INVALID_DATA_ERROR);
    EXPECT_TRUE(res.Untouched());
}

}  // namespace
