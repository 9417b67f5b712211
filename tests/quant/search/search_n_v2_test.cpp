/*
 * Tests a search for the shift N, from 1 to 16, that loses least when scaled values are squeezed
 * into 16 bits and back. One function adds up squared errors per list and per N, between each
 * rounded value and its floored, saturated multiple of 2^N; another picks the first N with the
 * smallest sum. The first half drives these two directly, in float and double, with hand-worked
 * numbers and a plain oracle. The second half drives the functor around them, which counts
 * batches, groups a flat tensor into channel lists, carries its sums in the input struct and
 * chooses shifts at the last batch.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kalibro/kalibro.h"
#include "oracle/search_n.h"
#include "support/batch_contract.h"
#include "support/test_support.h"

namespace {

using VexaCommon::SearchNV2AccumulateError;
using VexaCommon::SearchNV2FindBestNCpu;

// One inner vector per group: the values in a data argument, the sums in an accumulator argument.
// In the sums, index k belongs to N = k + 1.
template <typename T>
using Lists = std::vector<std::vector<T>>;

// Errors of the single value 100000 (scale 1) for N = 1 .. 16, by hand:
// N=1 saturates (65534 - 100000), N=2..5 are exact, N=6 leaves 99968, N=7
// 99968, N=8..9 99840, N=10 99328, N=11..15 98304, N=16 65536.
const double k100000[16] = {
    34466.0 * 34466.0, 0, 0, 0, 0, 1024, 1024, 25600, 25600, 451584, 2876416, 2876416, 2876416, 2876416, 2876416,
    34464.0 * 34464.0};

// Empty fixture that only carries the element type, so each TYPED_TEST runs once for float and
// once for double. Expected numbers are cast to T because float cannot hold some of the large
// squares.
template <typename T>
class SearchNV2Accumulate : public testing::Test {};
using ElementTypes = testing::Types<float, double>;
TYPED_TEST_SUITE(SearchNV2Accumulate, ElementTypes);

TYPED_TEST(SearchNV2Accumulate, SingleValueTwoBatchesDoubleTheSums) {
    using T = TypeParam;
    Lists<T> data = {{static_cast<T>(100000)}};
    Lists<T> acc = {std::vector<T>(16, 0)};
    float scale = 1.0f;
    const util::FloatData scales{1, &scale};
    ASSERT_EQ(SearchNV2AccumulateError<T>(data, acc, scales, true), SUCCESS);
    // For example, at N=10 floor(100000 / 1024) is 97, which gives back 99328; the remaining 672
    // squared is the 451584 in the table.
    for (int k = 0; k < 16; ++k) {
        // In float the first square rounds to a multiple of 128 (1187905152).
        EXPECT_EQ(acc[0][k], static_cast<T>(k100000[k])) << "N=" << k + 1;
    }
    // The same accumulators go in again without being cleared. Adding a number to itself is exact
    // in binary floating point, so plain equality holds in float too. With a single list,
    // perTensor true and false must add the same errors.
    ASSERT_EQ(SearchNV2AccumulateError<T>(data, acc, scales, false), SUCCESS);
    for (int k = 0; k < 16; ++k) {
        EXPECT_EQ(acc[0][k], static_cast<T>(2) * static_cast<T>(k100000[k])) << "N=" << k + 1;
    }
    // N=2 to N=5 all have error 0, so the expected 2 also shows that a tie goes to the smallest N.
    int bit = -1;
    util::IntData bits{1, &bit};
    ASSERT_EQ(SearchNV2FindBestNCpu<T>(acc, bits, false), SUCCESS);
    EXPECT_EQ(bit, 2);
}

// The floored quotient of the float path: -65540 and three -7 choose N=2
// (the truncating integer search would keep N=1).
TYPED_TEST(SearchNV2Accumulate, NegativeValuesUseTheFloor) {
    using T = TypeParam;
    // At N=1, -65540 becomes -32770, saturates at -32768 and comes back as -65536, an error of 16;
    // at N=2 it is exactly -16385 * 4. Each -7 floors to -4 at N=1 and to -2 at N=2, so it comes
    // back as -8 with error 1 both times. Truncation would turn it into -4 at N=2, error 9 each,
    // and 27 in all would lose to the 19 at N=1.
    Lists<T> data = {{-65540, -7, -7, -7}};
    Lists<T> acc = {std::vector<T>(16, 0)};
    float scale = 1.0f;
    ASSERT_EQ(SearchNV2AccumulateError<T>(data, acc, util::FloatData{1, &scale}, false), SUCCESS);
    EXPECT_EQ(acc[0][0], static_cast<T>(16 + 3));
    EXPECT_EQ(acc[0][1], static_cast<T>(0 + 3));
    // At N=3, -8192.5 floors to -8193, which comes back as -65544 and is again 4 off.
    EXPECT_EQ(acc[0][2], static_cast<T>(16 + 3));
    int bit = 0;
    util::IntData bits{1, &bit};
    ASSERT_EQ(SearchNV2FindBestNCpu<T>(acc, bits, false), SUCCESS);
    EXPECT_EQ(bit, 2);
}

TYPED_TEST(SearchNV2Accumulate, ExistingSumsAreAddedTo) {
    using T = TypeParam;
    Lists<T> data = {{0, 0}, {static_cast<T>(-5), static_cast<T>(2.5)}};
    // The sums start at 1 and 2 so that assigning the errors, instead of adding them, would show.
    Lists<T> acc = {std::vector<T>(16, 1), std::vector<T>(16, 2)};
    const float scales[] = {1.0f, 1.0f};
    const util::FloatData scale{2, const_cast<float*>(scales)};
    ASSERT_EQ(SearchNV2AccumulateError<T>(data, acc, scale, false), SUCCESS);
    // A zero comes back as zero for every N, so this list must keep its ones.
    EXPECT_EQ(acc[0], std::vector<T>(16, 1));
    // -5 (floor: N=1 -> -3*2+5, N=2 -> -2*4+5) and 2.5 rounded to 3 (N=1 -> -1, N=2 -> -3).
    EXPECT_EQ(acc[1][0], static_cast<T>(2 + 1 + 1));
    EXPECT_EQ(acc[1][1], static_cast<T>(2 + 9 + 9));
}

// The fixed seed makes a failing list reproducible.
std::vector<float> RandomFloats(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 50000.0f);
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        // Indices 1, 6, 11 and so on are spread around 5e9 instead of 50000, so many of them
        // saturate even at N=16.
        v[i] = (i % 5 == 1) ? dist(rng) * 1e5f : dist(rng);
    }
    // Lists of 1 and 5 values stay finite; longer ones get one NaN and one infinity. They
    // overwrite values already drawn, so the rest of the sequence does not shift.
    if (n > 10) {
        v[7] = std::numeric_limits<float>::quiet_NaN();
        v[8] = std::numeric_limits<float>::infinity();
    }
    return v;
}

// Block remainders, per tensor and per list, integers and non-integers after
// scaling (tiny scale: beyond 2^31), against the plain definition; the lists
// are split over 1 and 3 threads.
TYPED_TEST(SearchNV2Accumulate, MatchesPlainDefinitionBitForBit) {
    using T = TypeParam;
    for (int threads : {1, 3})
        for (int perList : {1, 5, 127, 128, 129, 1000}) {
            for (bool perTensor : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << "perList " << perList << " perTensor " << perTensor << " threads " << threads);
                // A named object, so the thread count holds until the end of this iteration and
                // covers the tested call.
                const kalibro_test::ScopedThreads team(threads);
                Lists<T> data;
                std::vector<float> scales;
                for (int c = 0; c < 6; ++c) {
                    const std::vector<float> v = RandomFloats(perList, 31 * perList + c);
                    // The values are drawn as float and only then converted, so both element types
                    // see the same numbers.
                    data.emplace_back(v.begin(), v.end());
                    scales.push_back(c == 2 ? 1e-9f : 0.3f * static_cast<float>(c + 1));
                }
                // Both sides start from the same non-zero sums, so the oracle has to add to them
                // as well.
                Lists<T> acc(6, std::vector<T>(16, static_cast<T>(0.5)));
                Lists<T> expected = acc;
                oracle::V2Accumulate(data, expected, scales, perTensor);
                const util::FloatData scale{6, scales.data()};
                ASSERT_EQ(SearchNV2AccumulateError<T>(data, acc, scale, perTensor), SUCCESS);
                for (size_t g = 0; g < acc.size(); ++g) {
                    for (int k = 0; k < 16; ++k) {
                        // The data can hold NaN, and == is false for two NaNs, so the comparison
                        // goes through a helper.
                        ASSERT_TRUE(oracle::SameValue(acc[g][k], expected[g][k])) << "g " << g << " k " << k;
                    }
                }
            }
        }
}

// Each case must fail before any sum is touched; the accumulators are compared with the case's own
// copy after the call.
TYPED_TEST(SearchNV2Accumulate, RejectsBrokenInputAndLeavesSumsAlone) {
    using T = TypeParam;
    struct Case {
        const char* what;
        Lists<T> data;
        Lists<T> acc;
        // The element count given to the scale view, not a scale. It must not exceed the two
        // entries of scaleValues.
        uint32_t scales;
        bool perTensor;
        int status;
        const char* message;  // nullptr: no output
    };
    const std::vector<T> sixteen(16, 3);
    const Case cases[] = {
        {"no list", {}, {sixteen}, 1, true, EMPTY_CONTAINER_ERROR, nullptr},
        {"unequal lists",
         {{1, 2, 3}, {1, 2}},
         {sixteen, sixteen},
         2,
         false,
         BAD_PARAMETERS_ERROR,
         "Batch list 1 has 2 values, list 0 has 3.\n"},
        {"too few scales", {{1}, {2}}, {sixteen, sixteen}, 1, false, BAD_PARAMETERS_ERROR, "1 scales for 2 lists.\n"},
        {"accumulators per list missing",
         {{1}, {2}},
         {sixteen},
         2,
         false,
         BAD_PARAMETERS_ERROR,
         "1 accumulator lists for 2 groups.\n"},
        {"no accumulator per tensor", {{1}}, {}, 1, true, BAD_PARAMETERS_ERROR, "0 accumulator lists for 1 groups.\n"},
        {"short accumulator",
         {{1}},
         {std::vector<T>(15, 3)},
         1,
         true,
         BAD_PARAMETERS_ERROR,
         "Accumulator list 0 has 15 sums, expected 16.\n"},
    };
    float scaleValues[] = {1.0f, 1.0f};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The call takes working copies, so the const case stays intact as the reference for the
        // final comparison.
        Lists<T> data = c.data;
        Lists<T> acc = c.acc;
        const util::FloatData scale{c.scales, scaleValues};
        kalibro_test::StartCapture();
        EXPECT_EQ(SearchNV2AccumulateError<T>(data, acc, scale, c.perTensor), c.status);
        const std::string out = kalibro_test::CapturedText();
        if (c.message == nullptr) {
            EXPECT_EQ(out, "");
        } else {
            EXPECT_TRUE(IsOneErrorLine(out, "SearchNV2AccumulateError", c.message));
        }
        EXPECT_EQ(acc, c.acc);
    }
}

// The result is the index of the first smallest sum plus one. Lists may be shorter than 16 here,
// and even empty.
TYPED_TEST(SearchNV2Accumulate, FindBestNChoosesTheFirstSmallest) {
    using T = TypeParam;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    Lists<T> acc = {
        {5, 3, 3, 4},  // tie: the first wins -> 2
        {},            // empty -> 1
        {nan, 1, 0},   // nothing is smaller than NaN -> 1
        {2, 1, 0},     // -> 3
    };
    // Only four entries are handed over; the -9 in the fifth must survive each call.
    int out[5] = {-1, -1, -1, -1, -9};
    util::IntData bits{4, out};
    ASSERT_EQ(SearchNV2FindBestNCpu<T>(acc, bits, false), SUCCESS);
    EXPECT_EQ(std::vector<int>(out, out + 5), (std::vector<int>{2, 1, 1, 3, -9}));
    // Per tensor every channel takes the choice made on list 0.
    util::IntData three{3, out};
    // Here four lists meet three channels and the call still succeeds: per tensor, the list count
    // need not equal the channel count. The fourth entry keeps its 3 from the call before because
    // the view ends at three.
    ASSERT_EQ(SearchNV2FindBestNCpu<T>(acc, three, true), SUCCESS);
    EXPECT_EQ(std::vector<int>(out, out + 5), (std::vector<int>{2, 2, 2, 3, -9}));

    Lists<T> none;
    kalibro_test::StartCapture();
    // An empty accumulator is reported by the status alone, even per tensor, while the count
    // mismatch below also prints a line.
    EXPECT_EQ(SearchNV2FindBestNCpu<T>(none, bits, true), EMPTY_CONTAINER_ERROR);
    EXPECT_EQ(kalibro_test::CapturedText(), "");
    Lists<T> one = {{1, 0}};
    kalibro_test::StartCapture();
    EXPECT_EQ(SearchNV2FindBestNCpu<T>(one, bits, false), BAD_PARAMETERS_ERROR);
    EXPECT_TRUE(
        IsOneErrorLine(kalibro_test::CapturedText(), "SearchNV2FindBestNCpu", "1 accumulator lists for 4 channels.\n"));
    // Neither failed call may write a shift, so the result of the last successful call is still
    // there.
    EXPECT_EQ(std::vector<int>(out, out + 5), (std::vector<int>{2, 2, 2, 3, -9}));
}

// ---- SearchNV2Functor -------------------------------------------------------

struct V2Run {
    // The three vectors must stay declared before param: members are initialised in declaration
    // order, and param takes output.data().
    std::vector<float> output;
    std::vector<int> bits;
    std::vector<float> scales;
    VexaTfOp::DataParam param;
    // Besides the current batch this struct holds accError, the sums that live on from one call to
    // the next.
    VexaCommon::SearchnV2InputParam<float> input{};
    VexaTfOp::SearchnV2QuantParam<float> quant{};
    // Passed to the functor, which advances it; after one call it is 1 even if that call was
    // rejected.
    int counter = 0;
    int batchNum;

    // Each buffer gets one element more than there are channels. The extra -99 shows a write past
    // the end, and it keeps index 0 valid in the tests with zero channels.
    V2Run(std::vector<int> shape, bool channelWise, const char* format, unsigned channels, int batches,
          bool perTensor = false)
        : output(channels + 1, -99.0f),
          bits(channels + 1, -99),
          scales(channels + 1, 1.0f),
          param{std::move(shape), channelWise, format, output.data()},
          batchNum(batches) {
        // quant stores raw pointers into bits and scales. A test that resizes or replaces these
        // vectors must set the pointers again, and a copied V2Run would still point into the
        // original.
        quant = {perTensor, bits.data(), nullptr, nullptr, nullptr, scales.data(), 0, channels};
    }

    // Sends one batch. The values are only borrowed, so input.data may dangle once a temporary
    // argument is gone; the next call sets it anew.
    int Batch(const std::vector<float>& values) {
        input.length = static_cast<int>(values.size());
        input.data = values.data();
        return VexaTfOp::SearchNV2Functor<util::ThreadPoolDevice, float>()(param, counter, batchNum, input, quant);
    }
};

// With batchNum 1 the first call is also the last, so one call shapes the sums, adds to them and
// chooses. The shift is written twice, as int to bits and as float to output.
TEST(SearchNV2Functor, SingleBatchShapesAccumulatesAndChooses) {
    V2Run run({1, 1}, false, "NCHW", 1, 1);
    ASSERT_EQ(run.Batch({100000.0f}), SUCCESS);
    ASSERT_EQ(run.input.accError.size(), 1u);
    for (int k = 0; k < 16; ++k) {
        EXPECT_EQ(run.input.accError[0][k], static_cast<float>(k100000[k])) << k;
    }
    EXPECT_EQ(run.bits[0], 2);
    EXPECT_EQ(run.output[0], 2.0f);
    EXPECT_EQ(run.output[1], -99.0f);
}

TEST(SearchNV2Functor, AccumulatorsAreShapedAtBatchOne) {
    V2Run run({1, 2, 1, 1}, true, "NCHW", 2, 5);
    // The lists are wrong in count and in length: the first must be cut to 16, the second padded
    // with zeros, the third dropped. Sums that fit are kept, not cleared.
    run.input.accError = {std::vector<float>(20, 7.0f), std::vector<float>(10, 4.0f), {1.0f}};
    ASSERT_EQ(run.Batch({0.0f, 0.0f}), SUCCESS);  // zero errors: only the shaping shows
    std::vector<float> padded(16, 4.0f);
    std::fill(padded.begin() + 10, padded.end(), 0.0f);
    EXPECT_EQ(run.input.accError, (Lists<float>{std::vector<float>(16, 7.0f), padded}));
    // Later batches do not reshape.
    run.input.accError.push_back(std::vector<float>(16, 0.0f));
    run.quant.numChannels = 3;
    run.bits.resize(4, -99);
    // resize may move the storage, so the pointers in quant have to follow. This is batch 2 of 5,
    // so no shifts are chosen yet.
    run.quant.shiftBits = run.bits.data();
    run.scales.resize(4, 1.0f);
    run.quant.scales = run.scales.data();
    run.param.shape = {1, 3, 1, 1};
    ASSERT_EQ(run.Batch({0.0f, 0.0f, 0.0f}), SUCCESS);
    EXPECT_EQ(run.input.accError.size(), 3u);
}

TEST(SearchNV2Functor, BatchCounterContract) {
    V2Run run({1, 2, 1, 2}, true, "NCHW", 2, 3);
    // Channel 0 gets the two 100000 and chooses 2. Channel 1 gets 1 and 3: the error is 1 + 1 at
    // N=1 but 1 + 9 at N=2, so it chooses 1.
    const std::vector<float> batch = {100000.0f, 100000.0f, 1.0f, 3.0f};
    auto call = [&](int b) {
        const int ret = run.Batch(batch);
        if (b == run.batchNum) {
            Lists<float> expected(2, std::vector<float>(16, 0.0f));
            // The oracle adds the batch three times rather than tripling one result, so that float
            // rounding goes through the same steps as in the functor.
            for (int k = 0; k < 3; ++k) {
                oracle::V2Accumulate<float>({{100000.0f, 100000.0f}, {1.0f, 3.0f}}, expected, {1.0f, 1.0f}, false);
            }
            EXPECT_EQ(run.input.accError, expected);
            EXPECT_EQ(run.bits, (std::vector<int>{2, 1, -99}));
            EXPECT_EQ(run.output, (std::vector<float>{2.0f, 1.0f, -99.0f}));
        }
        return ret;
    };
    // The lambdas give the helper a snapshot of both outputs, a way to put the -99 marks back, and
    // the current sums.
    kalibro_test::ExpectBatchCounterContract(
        run.batchNum, run.counter, call, [&] { return std::make_pair(run.bits, run.output); },
        [&] {
            std::fill(run.bits.begin(), run.bits.end(), -99);
            std::fill(run.output.begin(), run.output.end(), -99.0f);
        },
        [&] { return run.input.accError; });
}

TEST(SearchNV2Functor, PerTensorGivesEveryChannelTheChoiceOnListZero) {
    V2Run run({1, 3, 1, 2}, true, "NCHW", 3, 1, true);
    // List 0 is exact at N=2, as 32767 * 4 and -32768 * 4, and saturates at N=1. On their own, the
    // other two channels would choose 1, so the 2 in their place must come from list 0.
    ASSERT_EQ(run.Batch({131068.0f, -131072.0f, 1.0f, 3.0f, 0.0f, 0.0f}), SUCCESS);
    Lists<float> expected = {std::vector<float>(16, 0.0f), std::vector<float>(16, 0.0f), std::vector<float>(16, 0.0f)};
    oracle::V2Accumulate<float>({{131068.0f, -131072.0f}, {1.0f, 3.0f}, {0.0f, 0.0f}}, expected, {1, 1, 1}, true);
    EXPECT_EQ(run.input.accError, expected);
    EXPECT_EQ(std::vector<int>(run.bits.begin(), run.bits.end()), (std::vector<int>{2, 2, 2, -99}));
    EXPECT_EQ(std::vector<float>(run.output.begin(), run.output.end()), (std::vector<float>{2, 2, 2, -99}));
}

// Not channel-wise but per tensor over three channels: one list, scaled by
// scales[0], summed into accError[0]; the other lists stay zero and every
// channel gets the shift chosen on list 0.
TEST(SearchNV2Functor, PerTensorWithoutChannelGroupingUsesListZero) {
    V2Run run({1, 3}, false, "NCHW", 3, 1, true);
    // The scales after the first are far off on purpose: dividing by 1000 would round 1 and 3 to
    // 0, and their errors would be missing from the sums below.
    run.scales = {1.0f, 1000.0f, 1000.0f, 1000.0f};
    run.quant.scales = run.scales.data();
    ASSERT_EQ(run.Batch({100000.0f, 1.0f, 3.0f}), SUCCESS);
    ASSERT_EQ(run.input.accError.size(), 3u);
    // 1 leaves 1 for every N; 3 leaves 1 at N=1 and 9 from N=2. At N=1 the
    // float sum 1187905152 (34466^2 rounded) does not move by 1.
    EXPECT_EQ(run.input.accError[0][0], 1187905152.0f);
    // 100000 is exact at N=2, which leaves 1 + 9. At N=6 it adds 1024 to the same 10.
    EXPECT_EQ(run.input.accError[0][1], 10.0f);
    EXPECT_EQ(run.input.accError[0][5], 1034.0f);
    EXPECT_EQ(run.input.accError[1], std::vector<float>(16, 0.0f));
    EXPECT_EQ(run.input.accError[2], std::vector<float>(16, 0.0f));
    EXPECT_EQ(run.bits, (std::vector<int>{2, 2, 2, -99}));
    EXPECT_EQ(run.output, (std::vector<float>{2, 2, 2, -99}));
}

TEST(SearchNV2Functor, GroupingMatchesSearchN) {
    // NCDHW [1,2,2,1,2]: the first D*H*W = 4 values are channel 0.
    V2Run run({1, 2, 2, 1, 2}, true, "NCDHW", 2, 1);
    ASSERT_EQ(run.Batch({100000.0f, 100000.0f, 100000.0f, 100000.0f, 1.0f, 3.0f, 1.0f, 3.0f}), SUCCESS);
    EXPECT_EQ(run.bits[0], 2);
    EXPECT_EQ(run.bits[1], 1);
    // NHWC [2,2]: i mod 2.
    V2Run nhwc({2, 2}, true, "NHWC", 2, 1);
    // Channel 0 holds both 100000 and channel 1 holds 1 and 3. Cutting the batch into halves
    // instead would put a 100000 into each list, and channel 1 would choose 2.
    ASSERT_EQ(nhwc.Batch({100000.0f, 1.0f, 100000.0f, 3.0f}), SUCCESS);
    EXPECT_EQ(nhwc.bits[0], 2);
    EXPECT_EQ(nhwc.bits[1], 1);
    // An unknown format places nothing: all sums stay 0, every channel gets 1.
    V2Run other({1, 2, 1, 2}, true, "NCWH", 2, 1);
    ASSERT_EQ(other.Batch({100000.0f, 100000.0f, 5.0f, 5.0f}), SUCCESS);
    EXPECT_EQ(other.input.accError, (Lists<float>(2, std::vector<float>(16, 0.0f))));
    EXPECT_EQ(other.bits[0], 1);
    EXPECT_EQ(other.bits[1], 1);
}

TEST(SearchNV2Functor, BeyondTheLastShiftEverythingSaturates) {
    V2Run run({1, 1}, false, "NHWC", 1, 1);
    // Both values saturate at every N. Each further shift doubles the reach and so brings the
    // result closer, which makes the last N the best.
    ASSERT_EQ(run.Batch({3.0e9f, -3.0e9f}), SUCCESS);  // above 32767 * 2^16 = 2147418112
    EXPECT_EQ(run.bits[0], 16);
}

// The starting accumulator, one list of three ones, has the wrong shape on purpose: had shaping
// run before the checks, the comparison with before would fail. The counter still advances to 1 on
// a rejected batch.
TEST(SearchNV2Functor, PreconditionsAreRejectedBeforeTheAccumulatorsChange) {
    struct Case {
        const char* what;
        std::vector<int> shape;
        bool channelWise;
        unsigned channels;
        bool perTensor;
        int length;
        const char* message;
    };
    const Case cases[] = {
        {"numChannels 0, per tensor",
         {1, 2, 2, 2},
         false,
         0,
         true,
         8,
         "numChannels is 0: there is no channel to search.\n"},
        {"several channels, neither channel-wise nor per tensor",
         {1, 3, 1, 1},
         false,
         3,
         false,
         3,
         "Without channel-wise grouping the search needs perTensor or one channel, got 3 channels.\n"},
        {"one-dimensional shape",
         {4},
         true,
         2,
         false,
         4,
         "Channel-wise search needs a shape of at least 2 dimensions, got 1.\n"},
        {"channel index outside the lists",
         {1, 4, 1, 1},
         true,
         2,
         false,
         4,
         "Channel dimension 4 does not fit the 2 channel lists.\n"},
        {"unequal lists",
         {1, 2, 2, 2},
         true,
         2,
         false,
         6,
         "Channel lists would have unequal lengths: list 0 has 4, list 1 has 2.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        V2Run run(c.shape, c.channelWise, "NCHW", c.channels, 2, c.perTensor);
        const Lists<float> before = {std::vector<float>(3, 1.0f)};
        run.input.accError = before;
        kalibro_test::StartCapture();
        // In the unequal case, H*W = 4 gives channel 0 the first four of six values and leaves two
        // for channel 1.
        EXPECT_EQ(run.Batch(std::vector<float>(c.length, 9.0f)), BAD_PARAMETERS_ERROR);
        EXPECT_TRUE(IsOneErrorLine(kalibro_test::CapturedText(), "operator()", c.message));
        EXPECT_EQ(run.counter, 1);
        EXPECT_EQ(run.input.accError, before);
        EXPECT_EQ(run.bits[0], -99);
        EXPECT_EQ(run.output[0], -99.0f);
    }
}

// Channel-wise with no channel, the batch yields no list: EMPTY_CONTAINER_ERROR
// and no message; the accumulators are left as they were.
TEST(SearchNV2Functor, NoChannelToGroupIntoIsAnEmptyContainer) {
    // Unlike the per-tensor case with numChannels 0, which is a bad parameter with a message, this
    // one ends as an empty container without output.
    V2Run run({1, 2, 2, 2}, true, "NCHW", 0, 2);
    const Lists<float> before = {std::vector<float>(3, 1.0f)};
    run.input.accError = before;
    testing::internal::CaptureStdout();
    EXPECT_EQ(run.Batch(std::vector<float>(8, 9.0f)), EMPTY_CONTAINER_ERROR);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(run.counter, 1);
    EXPECT_EQ(run.input.accError, before);
    EXPECT_EQ(run.bits[0], -99);
    EXPECT_EQ(run.output[0], -99.0f);
}

TEST(SearchNV2Functor, NullBatchWithValuesIsRejected) {
    const VexaTfOp::SearchNV2Functor<util::ThreadPoolDevice, float> functor;
    V2Run run({1, 2, 2, 2}, true, "NCHW", 2, 2);
    const Lists<float> before = {std::vector<float>(3, 1.0f)};
    run.input.accError = before;
    run.input.length = 8;
    run.input.data = nullptr;
    testing::internal::CaptureStdout();
    // Called directly because Batch takes pointer and length from one vector and could not pair
    // null with 8. The batch still counts, although it is rejected.
    EXPECT_EQ(functor(run.param, run.counter, run.batchNum, run.input, run.quant), BAD_PARAMETERS_ERROR);
    EXPECT_TRUE(IsOneErrorLine(testing::internal::GetCapturedStdout(), "operator()",
                               "Empty pointer, input.data is null with input.length = 8.\n"));
    EXPECT_EQ(run.counter, 1);
    EXPECT_EQ(run.input.accError, before);
    EXPECT_EQ(run.bits[0], -99);
}

}  // namespace
