/*
 * Checks DMQBalance, which gives a regular channel the factor actMax^a / wtsMax^(1-a) from the
 * largest magnitudes in its activation and weight blocks, along with the functor that wraps it.
 * Worked rows pin the factors of regular and zero channels, error rows pin the log lines and the
 * untouched outputs, and a seeded random run compares against a scalar loop. Most expected factors
 * come from Factor and are compared without a tolerance. Output buffers start at sentinel values,
 * so a missing or stray write shows up.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kalibro/kalibro.h"
#include "support/isa.h"
#include "support/test_support.h"

namespace {

using kalibro_test::Bits;
using kalibro_test::OutputCapture;

const float kInf = std::numeric_limits<float>::infinity();
const float kNan = std::numeric_limits<float>::quiet_NaN();

// The view borrows the vector's storage, so the vector must outlive it and must not be resized
// meanwhile. The parameter is a non-const reference, which is why the tests copy their const rows
// into locals first.
util::FloatData View(std::vector<float>& v) {
    return {static_cast<uint32_t>(v.size()), v.data()};
}

// The factor of a regular channel, written out independently.
float Factor(float actMax, float wtsMax, float alpha) {
    // The exponent 1.0f - alpha is formed in float and then widened; subtracting in double could
    // change the last bit, and the results are compared exactly. Example: Factor(4, 0.5, 0.5) is 2
    // / 0.707107 = 2.828427. A wtsMax of 0 would divide by zero, so zero channels need their
    // expected values worked out another way.
    return static_cast<float>(std::pow(static_cast<double>(actMax), static_cast<double>(alpha)) /
                              std::pow(static_cast<double>(wtsMax), static_cast<double>(1.0f - alpha)));
}

void ExpectFactors(const std::vector<float>& expected, const std::vector<float>& actual) {
    // A size mismatch has to stop here, because the loop indexes actual by the size of expected.
    // ASSERT_EQ returns from this helper only, so the calling test carries on.
    ASSERT_EQ(expected.size(), actual.size());
    for (size_t c = 0; c < expected.size(); ++c) {
        EXPECT_EQ(Bits(expected[c]), Bits(actual[c])) << "channel " << c << ": " << expected[c] << " vs " << actual[c];
    }
}

// ---------------------------------------------------------------- worked cases

struct BalanceCase {
    const char* name;
    std::vector<float> act;
    std::vector<float> wts;
    float alpha;
    // The size doubles as the channel count passed to the call, so act and wts must each hold a
    // multiple of it: six activations with two factors make blocks of three.
    std::vector<float> factors;  // exact
    std::vector<float> about;    // the rounded figures of the worked example, or empty
};

class DmqBalanceCases : public testing::TestWithParam<BalanceCase> {};

TEST_P(DmqBalanceCases, GiveTheWorkedFactors) {
    const BalanceCase& c = GetParam();
    std::vector<float> act = c.act;
    std::vector<float> wts = c.wts;
    // Powers of magnitudes are never negative, so -7.5 cannot be a real factor and an entry left
    // unwritten fails the comparison.
    std::vector<float> factors(c.factors.size(), -7.5f);
    OutputCapture out;
    ASSERT_EQ(SUCCESS, VexaCommon::DMQBalance(View(act), View(wts), c.alpha, static_cast<unsigned>(factors.size()),
                                              factors.data()));
    EXPECT_EQ("", out.Lines());
    ExpectFactors(c.factors, factors);
    for (size_t i = 0; i < c.about.size(); ++i) {
        EXPECT_NEAR(c.about[i], factors[i], 1e-6) << i;
    }
}

// Channel 0 of the worked example: actMax 4, wtsMax 0.5, a = 0.5.
const float kF0 = Factor(4.0f, 0.5f, 0.5f);
// Fallbacks for the zero-channel rows, both taken from the one regular channel: 4 / 2.828427 and
// 2.828427 * 0.5 each give 1.414214. A channel without activations then gets 1.414214 / 8 =
// 0.176777, one without weights 2 / 1.414214 = 1.414214. kF0 must stay above these two, since such
// constants are initialized in order of definition.
const float kRatioMax = 4.0f / kF0;
const float kProductMax = kF0 * 0.5f;

// NanSkipped splits six activations into {1, NaN, -4} and {2, 2, NaN}, so the maxima stay 4 and 2.
// In NoUsableRegularChannel, 1e-6 lies above FLT_EPSILON (about 1.19e-7), so channel 0 counts as
// regular, yet its factor is 10^-1.2 / 10^7.2, about 4e-9. Row names become part of the test
// names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Worked, DmqBalanceCases,
    testing::Values(
        BalanceCase{
            "TwoRegularChannels", {1, -4, 2, 2}, {0.5f, -8}, 0.5f, {kF0, Factor(2, 8, 0.5f)}, {2.828427f, 0.5f}},
        // No activations in channel 1: productMax / wtsMax[1].
        BalanceCase{"ZeroActivationChannel",
                    {1, -4, 0, 0},
                    {0.5f, -8},
                    0.5f,
                    {kF0, kProductMax / 8.0f},
                    {2.828427f, 0.176777f}},
        // No weights in channel 1: actMax[1] / ratioMax.
        BalanceCase{
            "ZeroWeightChannel", {1, -4, 2, 2}, {0.5f, 0}, 0.5f, {kF0, 2.0f / kRatioMax}, {2.828427f, 1.414214f}},
        BalanceCase{"BothZeroChannel", {1, -4, 0, 0}, {0.5f, 0}, 0.5f, {kF0, 1.0f}, {}},
        // All activations zero: factors 1, no power computed.
        BalanceCase{"AllActivationsZero", {0, 0, 0, 0}, {0.5f, -8}, 0.5f, {1.0f, 1.0f}, {}},
        BalanceCase{"AllWeightsZero", {1, -4, 2, 2}, {0, 0}, 0.5f, {1.0f, 1.0f}, {}},
        // Maxima below FLT_EPSILON count as zero.
        BalanceCase{"TinyWeightsAreZero", {1, -4, 2, 2}, {0.5f, 1e-8f}, 0.5f, {kF0, 2.0f / kRatioMax}, {}},
        // A NaN value is skipped by the maximum search.
        BalanceCase{"NanSkipped", {1, kNan, -4, 2, 2, kNan}, {0.5f, -8}, 0.5f, {kF0, Factor(2, 8, 0.5f)}, {}},
        BalanceCase{
            "StrengthBounds02", {1, -4, 2, 2}, {0.5f, -8}, 0.2f, {Factor(4, 0.5f, 0.2f), Factor(2, 8, 0.2f)}, {}},
        BalanceCase{
            "StrengthBounds08", {1, -4, 2, 2}, {0.5f, -8}, 0.8f, {Factor(4, 0.5f, 0.8f), Factor(2, 8, 0.8f)}, {}},
        // The only regular channel has a factor below FLT_EPSILON: no usable
        // ratio, every factor becomes 1.
        BalanceCase{"NoUsableRegularChannel", {1e-6f, 0}, {1e9f, 1}, 0.2f, {1.0f, 1.0f}, {}}),
    [](const testing::TestParamInfo<BalanceCase>& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------- errors

struct ErrorCase {
    const char* name;
    std::vector<float> act;
    std::vector<float> wts;
    float alpha;
    unsigned channels;
    // The null flags clear the pointer but keep the length, so a null pointer is tested apart from
    // an empty vector.
    bool nullAct;
    bool nullWts;
    bool nullFactors;
    std::string lines;  // with line numbers masked
};

class DmqErrors : public testing::TestWithParam<ErrorCase> {};

// Each row runs twice, directly and through the functor, and must give the same status and the
// same lines both times.
TEST_P(DmqErrors, ReportEveryLineAndLeaveTheFactors) {
    const ErrorCase& c = GetParam();
    std::vector<float> act = c.act;
    std::vector<float> wts = c.wts;
    util::FloatData a = View(act);
    util::FloatData w = View(wts);
    if (c.nullAct)
        a.data = nullptr;
    if (c.nullWts)
        w.data = nullptr;
    // Eight slots are more than the largest channel count in the rows, 4, so a write a little past
    // the channels is caught too.
    std::vector<float> factors(8, -7.5f);
    float* f = c.nullFactors ? nullptr : factors.data();
    {
        OutputCapture out;
        EXPECT_EQ(BAD_PARAMETERS_ERROR, VexaCommon::DMQBalance(a, w, c.alpha, c.channels, f));
        EXPECT_EQ(c.lines, out.Lines());
        EXPECT_EQ(std::vector<float>(8, -7.5f), factors);
    }
    {
        // The functor passes the status on and copies nothing.
        std::vector<float> copy(8, -3.0f);
        // The lengths come from the views: NullAct reaches the functor as a null pointer with
        // length 4, EmptyAct as length 0.
        DMQBalancerKernel::DMQBalancerParam param{c.alpha, c.channels, a.length, w.length, copy.data()};
        OutputCapture out;
        // The outer parentheses keep the comma between the template arguments from splitting the
        // macro's argument list.
        EXPECT_EQ(BAD_PARAMETERS_ERROR,
                  (DMQBalancerKernel::DMQBalancer<util::ThreadPoolDevice, float>()(a.data, w.data, param, f)));
        EXPECT_EQ(c.lines, out.Lines());
        // The copy starts at -3 and the factors at -7.5, so copying the untouched factors after a
        // failure would be visible here.
        EXPECT_EQ(std::vector<float>(8, -3.0f), copy);
        EXPECT_EQ(std::vector<float>(8, -7.5f), factors);
    }
}

const std::string kCheck = "[ERROR][CheckDMQBParam][N] ";
const std::string kStrength = " not support, should be in [0.2, 0.8]!\n";
std::vector<float> Four(float v) {
    return std::vector<float>(4, v);
}
// The index is not checked, so at must be below n. It decides which channel the message names:
// index 7 of 8 values in 4 channels is 7 / 2 = channel 3, and index 2 of 4 values in 2 channels is
// channel 1.
std::vector<float> WithValueAt(size_t n, size_t at, float v) {
    std::vector<float> r(n, 1.0f);
    r[at] = v;
    return r;
}

// The divisibility rows break one length each: 10 % 4 = 2 while 4 % 4 = 0, and 3 % 2 = 1 while 4 %
// 2 = 0, yet the message quotes both lengths. An infinity gives two lines, first from the search
// and then from its caller. In the infinite-weight row the activations are valid, and the factors
// must still be left alone.
INSTANTIATE_TEST_SUITE_P(
    Checks, DmqErrors,
    testing::Values(
        ErrorCase{"NullAct", Four(1), Four(1), 0.5f, 2, true, false, false,
                  kCheck + "act pointer is null or length is 0!\n"},
        ErrorCase{
            "EmptyAct", {}, Four(1), 0.5f, 2, false, false, false, kCheck + "act pointer is null or length is 0!\n"},
        ErrorCase{"NullWts", Four(1), Four(1), 0.5f, 2, false, true, false,
                  kCheck + "wts pointer is null or length is 0!\n"},
        ErrorCase{
            "EmptyWts", Four(1), {}, 0.5f, 2, false, false, false, kCheck + "wts pointer is null or length is 0!\n"},
        ErrorCase{"StrengthBelow", Four(1), Four(1), 0.19f, 2, false, false, false,
                  kCheck + "migrationStrength: 0.190000" + kStrength},
        ErrorCase{"StrengthAbove", Four(1), Four(1), 0.81f, 2, false, false, false,
                  kCheck + "migrationStrength: 0.810000" + kStrength},
        ErrorCase{"StrengthNan", Four(1), Four(1), kNan, 2, false, false, false,
                  kCheck + "migrationStrength: nan" + kStrength},
        ErrorCase{"ZeroChannels", Four(1), Four(1), 0.5f, 0, false, false, false, kCheck + "channelNum is 0!\n"},
        ErrorCase{"ActNotDivisible", std::vector<float>(10, 1.0f), Four(1), 0.5f, 4, false, false, false,
                  kCheck + "act.length: 10 or wts.length: 4 cannot be divisible by channelNum: 4!\n"},
        ErrorCase{"WtsNotDivisible", Four(1), std::vector<float>(3, 1.0f), 0.5f, 2, false, false, false,
                  kCheck + "act.length: 4 or wts.length: 3 cannot be divisible by channelNum: 2!\n"},
        ErrorCase{"NullFactors", Four(1), Four(1), 0.5f, 2, false, false, true, kCheck + "balanceFactor is null!\n"},
        // The checks run in order: the first failing one reports.
        ErrorCase{
            "FirstCheckWins", {}, {}, 0.0f, 0, false, false, true, kCheck + "act pointer is null or length is 0!\n"},
        ErrorCase{"InfiniteActivationInChannel3", WithValueAt(8, 7, -kInf), Four(1), 0.5f, 4, false, false, false,
                  "[ERROR][FindMaxValue][N] channel[3] max value is illegal!\n"
                  "[ERROR][DMQBalance][N] find act max value fail.\n"},
        ErrorCase{"InfiniteWeightInChannel1", Four(1), WithValueAt(4, 2, kInf), 0.5f, 2, false, false, false,
                  "[ERROR][FindMaxValue][N] channel[1] max value is illegal!\n"
                  "[ERROR][DMQBalance][N] find wts max value fail.\n"}),
    [](const testing::TestParamInfo<ErrorCase>& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------- functor

TEST(DmqBalancer, CopiesTheFactorsAndRangeChecksThem) {
    std::vector<float> act = {1, -4, 2, 2};
    std::vector<float> wts = {0.5f, -8};
    std::vector<float> factors(2, -7.5f);
    // One slot more than there are channels: the third value must survive, which shows that the
    // copy stops at the channel count.
    std::vector<float> copy(3, -3.0f);
    DMQBalancerKernel::DMQBalancerParam param{0.5f, 2, 4, 2, copy.data()};
    OutputCapture out;
    EXPECT_EQ(SUCCESS, (DMQBalancerKernel::DMQBalancer<util::ThreadPoolDevice, float>()(act.data(), wts.data(), param,
                                                                                        factors.data())));
    EXPECT_EQ("", out.Lines());
    ExpectFactors({kF0, Factor(2, 8, 0.5f)}, factors);
    ExpectFactors({kF0, Factor(2, 8, 0.5f), -3.0f}, copy);
}

TEST(DmqBalancer, FactorAboveTheRangeIsWrittenCopiedAndReported) {
    // actMax 1e8, wtsMax 1e-6, a = 0.8: about 3.98e7 > 8388608.
    std::vector<float> act = {1e8f, 1.0f};
    std::vector<float> wts = {1e-6f, 1.0f};
    std::vector<float> factors(2, -7.5f);
    std::vector<float> copy(2, -3.0f);
    DMQBalancerKernel::DMQBalancerParam param{0.8f, 2, 2, 2, copy.data()};
    const float big = Factor(1e8f, 1e-6f, 0.8f);
    // Checks the helper before its result serves as the expected value: 10^6.4 / 10^-1.2 = 10^7.6.
    EXPECT_NEAR(3.98e7, big, 0.01e7);
    OutputCapture out;
    // Unlike a parameter error, a range error leaves results behind: both buffers hold the factors
    // although the status is not SUCCESS. Channel 1 is in range with 1 / 1 = 1.
    EXPECT_EQ(FACTOR_RANGE_ERROR, (DMQBalancerKernel::DMQBalancer<util::ThreadPoolDevice, float>()(
                                      act.data(), wts.data(), param, factors.data())));
    char expected[160];
    std::snprintf(expected, sizeof(expected),
                  "[ERROR][CheckBalanceFactor][N] tensor balance factor out of range[FLT_EPSILON, 1/FLT_EPSILON]: "
                  "%f.\n",
                  static_cast<double>(big));
    EXPECT_EQ(expected, out.Lines());
    ExpectFactors({big, 1.0f}, factors);
    ExpectFactors({big, 1.0f}, copy);
}

// ---------------------------------------------------------------- plain reference

// The definition as a plain scalar loop, for inputs without zero channels.
std::vector<float> ReferenceFactors(const std::vector<float>& act, const std::vector<float>& wts, float alpha,
                                    unsigned channels) {
    // A comparison with NaN is false, so NaN never replaces the maximum. A block of nothing but
    // zeros and NaNs yields 0, which Factor cannot turn into the zero-channel result, so callers
    // must avoid such blocks.
    auto blockMax = [](const std::vector<float>& v, size_t begin, size_t n) {
        float m = 0.0f;
        for (size_t i = begin; i < begin + n; ++i) {
            if (std::fabs(v[i]) > m)
                m = std::fabs(v[i]);
        }
        return m;
    };
    std::vector<float> r(channels);
    for (unsigned c = 0; c < channels; ++c) {
        // Activation and weight blocks may differ in length, so each array has its own stride.
        // Both sizes must be multiples of channels, or the trailing values would be ignored.
        const size_t na = act.size() / channels;
        const size_t nw = wts.size() / channels;
        r[c] = Factor(blockMax(act, c * na, na), blockMax(wts, c * nw, nw), alpha);
    }
    return r;
}

TEST(DmqBalance, RandomBlocksOfEveryTailLengthMatchThePlainDefinition) {
    kalibro_test::ForEachIsa([&](util::internal::Isa) {
        // Building the generator inside the callback gives each run the same data from the same
        // seed.
        std::mt19937 rng(7);
        std::normal_distribution<float> dist(0.0f, 3.0f);
        for (size_t block : {1u, 2u, 5u, 8u, 9u, 16u, 17u, 33u, 100u, 4099u}) {
            const unsigned channels = 3;
            std::vector<float> act(block * channels);
            // Weight blocks are three values longer, so the two searches of one round end on
            // different tails: 5 and 8 for block 5.
            std::vector<float> wts((block + 3) * channels);
            for (float& v : act)
                v = dist(rng);
            for (float& v : wts)
                v = dist(rng);
            // The index 3 * block / 2 lands in channel 1: 3 for block 2, 7 for block 5. With a
            // block of 1 the NaN would be that channel's sole value and leave a maximum of 0,
            // which the reference does not cover.
            if (block > 1) {
                act[act.size() / 2] = kNan;  // skipped wherever it falls
            }
            std::vector<float> factors(channels, -7.5f);
            ASSERT_EQ(SUCCESS, VexaCommon::DMQBalance(View(act), View(wts), 0.35f, channels, factors.data()));
            ExpectFactors(ReferenceFactors(act, wts, 0.35f, channels), factors);
        }
    });
}

}  // namespace
