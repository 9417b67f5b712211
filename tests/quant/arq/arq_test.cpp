/*
 * Tests ARQ weight quantization along its whole path: the parameter check, the calibration of a
 * scale and offset per channel, the rewriting of weights to their quantized values, and the output
 * of integer codes. Small cases carry hand-worked numbers, while the sweeps hold the library to
 * arq_oracle bit by bit in both memory layouts. Results land in Views and in the weight or code
 * buffers, which start out with known fill values, so a test can tell what was written and what
 * was left alone. Failing calls are judged by status, by the exact captured log text and by those
 * fill values. Callbacks given to ForEachIsa build their own data, so no state passes from one run
 * to the next.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kalibro/kalibro.h"
#include "oracle/arq.h"
#include "support/isa.h"
#include "support/quant_views.h"
#include "support/test_support.h"

namespace {

using VexaCommon::ArqParam;

// Whether plain char is signed depends on the platform, so codes go through signed char before
// widening. The fill byte 0xA5 then reads as -91 and never as 165, and a failed comparison prints
// numbers instead of characters.
std::vector<int> AsSigned(const std::vector<char>& v) {
    std::vector<int> r;
    for (char c : v)
        r.push_back(static_cast<signed char>(c));
    return r;
}

using kalibro_test::Bits;

using kalibro_test::ExpectBitsEqual;

using kalibro_test::Views;

// ---------------------------------------------------------------- exact cases

struct ExactCase {
    // Becomes the test's name through the lambda at the end of the instantiation, so it must be
    // unique within the suite and made of letters, digits or underscores, as GoogleTest requires.
    const char* name;
    // Weights laid out channel after channel: with two channels, {-2, 1, 0.5, 4} is the blocks
    // {-2, 1} and {0.5, 4}. The length must be a multiple of channels, or the parameter check
    // refuses the row.
    std::vector<float> data;
    unsigned channels;
    unsigned bits;
    bool withOffset;
    // One entry per channel, here and in offset. Symmetric rows expect offset 0.
    std::vector<float> scale;
    std::vector<int> offset;
    // Weights after the round trip, (q - offset) * scale with q the clamped code, not the codes
    // themselves. With scale 5/255 and offset -128, the weight 1 gets q = 51 - 128 = -77 and comes
    // back as 51 * 5/255.
    std::vector<float> result;
};

class ArqExact : public testing::TestWithParam<ExactCase> {};

TEST_P(ArqExact, FloatAndDoubleGiveTheWorkedValues) {
    const ExactCase& c = GetParam();
    // channelWise is set only for several channels, because the check refuses more than one scale
    // without it. A single scale passes either way.
    const ArqParam p{c.bits, c.channels > 1, c.withOffset};
    {
        // ArqQuant overwrites the weights in place, so it gets a copy and the row itself stays as
        // written for the second run.
        std::vector<float> data = c.data;
        Views v(c.channels);
        ASSERT_EQ(SUCCESS, VexaCommon::ArqQuant<float>(data.data(), data.size(), p, v.s(), v.o()));
        ExpectBitsEqual(c.scale, v.scale, "scale");
        EXPECT_EQ(c.offset, v.offset);
        ExpectBitsEqual(c.result, data, "weights");
    }
    {
        // The worked values are exact in float, so the double path meets them too.
        std::vector<double> data(c.data.begin(), c.data.end());
        Views v(c.channels);
        ASSERT_EQ(SUCCESS, VexaCommon::ArqQuant<double>(data.data(), data.size(), p, v.s(), v.o()));
        ExpectBitsEqual(c.scale, v.scale, "scale");
        EXPECT_EQ(c.offset, v.offset);
        ExpectBitsEqual(std::vector<double>(c.result.begin(), c.result.end()), data, "weights");
    }
}

// Neither quotient has a finite binary form. Both are therefore rounded in float, the type in
// which scales are stored, since a double quotient would carry other bits.
const float k3over127 = 3.0f / 127.0f;
const float k5over255 = 5.0f / 255.0f;

// A symmetric scale is |min| / 2^(bits-1) or max / (2^(bits-1) - 1), depending on which side wins,
// because the code range reaches one step further down than up. For {-2, 2} that is 2 / 128 =
// 0.015625, and the clamped code 127 turns 2 into 1.984375. With an offset the scale is the range,
// stretched to include 0, over 2^bits - 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArqExact,
    testing::Values(
        // |min| wins: -3 maps to -128; 1 / (3/128) = 42.67 rounds to 43.
        ExactCase{"SymmetricMinWins", {-3, 1}, 1, 8, false, {0.0234375f}, {0}, {-3.0f, 43 * 0.0234375f}},
        // |max| wins: 3 maps to 127; -1 / (3/127) = -42.33 rounds to -42.
        ExactCase{"SymmetricMaxWins", {-1, 3}, 1, 8, false, {k3over127}, {0}, {-42 * k3over127, 127 * k3over127}},
        // A tie selects min: 2 maps to 128 and clamps to 127.
        ExactCase{"SymmetricTieClamps", {-2, 2}, 1, 8, false, {0.015625f}, {0}, {-2.0f, 1.984375f}},
        // All positive with offset: min' = 0, range 5, 0 maps to -128.
        ExactCase{"OffsetAllPositive", {1, 5}, 1, 8, true, {k5over255}, {-128}, {51 * k5over255, 255 * k5over255}},
        // With offset and a negative minimum: range 4 - (-1) = 5, offset = round(1 / (5/255)) - 128 = -77.
        ExactCase{"OffsetMixedSigns", {-1, 4}, 1, 8, true, {k5over255}, {-77}, {-51 * k5over255, 204 * k5over255}},
        // Zero channels: scale 1 and weights stay +0.
        ExactCase{"ZerosSymmetric", {0, 0, 0, 0}, 2, 8, false, {1.0f, 1.0f}, {0, 0}, {0, 0, 0, 0}},
        ExactCase{"ZerosWithOffset", {0, 0, 0, 0}, 2, 8, true, {1.0f, 1.0f}, {-128, -128}, {0, 0, 0, 0}},
        // Two bits: range [-2, 1]; per-channel blocks.
        ExactCase{"TwoBitsPerChannel", {-2, 1, 0.5f, 4}, 2, 2, false, {1.0f, 4.0f}, {0, 0}, {-2, 1, 0, 4}},
        // 32 bits: round(1e6 / s) - 2^31 = 2^31 has no int; the offset saturates and
        // the codes stay exact (q - o = 1 - 2^32 for the minimum).
        ExactCase{
            "ThirtyTwoBitsSaturatedOffset", {-1e6f, 0}, 1, 32, true, {1e6f / 4294967296.0f}, {INT32_MAX}, {-1e6f, 0}}),
    [](const testing::TestParamInfo<ExactCase>& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------- parameter check

struct CheckCase {
    const char* name;
    // Passes a null pointer while the length still comes from data, so the pointer is the only
    // thing wrong.
    bool nullData;
    bool zeroLength;
    std::vector<float> data;
    // Written in the order numBits, channelWise, withOffset: {8, true, false} means eight bits,
    // per channel, symmetric.
    ArqParam param;
    // Kept apart from offsetLength so that a row can make the two disagree with each other or with
    // the data.
    size_t scaleLength;
    size_t offsetLength;
    // Text after the log prefix, with its newline, because the caller's line is appended to it
    // directly.
    const char* message;
};

class ArqCheck : public testing::TestWithParam<CheckCase> {};

// The zero length goes with a real pointer, which keeps the null test from answering first in the
// ZeroLength row.
unsigned Len(size_t size, const CheckCase& c) {
    return c.zeroLength ? 0u : static_cast<unsigned>(size);
}

// Sends one refused parameter set through four entries and then through the check alone. Weights
// and views are compared as well as status and log, so an entry that wrote first and checked
// afterwards would fail here even with the right status.
TEST_P(ArqCheck, ReportsAndLeavesEverythingUnchanged) {
    kalibro_test::ForEachIsa([&](util::internal::Isa) {
        const CheckCase& c = GetParam();
        // [N] takes the place of the source line number in the log, so moving code inside the
        // library does not disturb the expected text.
        const std::string expectedCheck = std::string("[ERROR][CheckArqParams][N] ") + c.message;
        // Every caller of the check adds its own line and passes the status on.
        struct Caller {
            // The function name that appears in the log, which is not always the function called:
            // ArqQuantReal reports as ArqQuantRealKernel.
            const char* name;
            // A plain function pointer, so the lambdas below cannot capture anything. The row and
            // the views have to arrive as arguments.
            int (*call)(std::vector<float>&, const CheckCase&, Views&);
        };
        const Caller callers[] = {
            {"ArqQuant",
             [](std::vector<float>& d, const CheckCase& cc, Views& v) {
                 return VexaCommon::ArqQuant<float>(cc.nullData ? nullptr : d.data(), Len(d.size(), cc), cc.param,
                                                    v.s(), v.o());
             }},
            {"ArqQuantFloatPython",
             [](std::vector<float>& d, const CheckCase& cc, Views& v) {
                 return ArqQuantFloatPython(cc.nullData ? nullptr : d.data(), Len(d.size(), cc), cc.param, v.s(),
                                            v.o());
             }},
            {"ArqQuantDoublePython",
             [](std::vector<float>& d, const CheckCase& cc, Views& v) {
                 // The entry takes doubles and so works on a converted copy, where a write would
                 // escape the caller's comparison of d. The loop below carries a difference back
                 // by spoiling d[i].
                 std::vector<double> dd(d.begin(), d.end());
                 const int ret = ArqQuantDoublePython(cc.nullData ? nullptr : dd.data(), Len(dd.size(), cc), cc.param,
                                                      v.s(), v.o());
                 for (size_t i = 0; i < d.size(); ++i) {
                     // Bits are compared because a NaN is unequal to itself, and != would report
                     // the unchanged NaN rows as changed.
                     if (Bits(static_cast<double>(d[i])) != Bits(dd[i]))
                         d[i] = -12345.0f;  // flag a change
                 }
                 return ret;
             }},
            {"ArqQuantRealKernel",
             [](std::vector<float>& d, const CheckCase& cc, Views& v) {
                 // 0xA5 marks the code buffer as unwritten, and the extra byte past the last
                 // weight shows an overrun too. If a byte differs, d is emptied, so its size no
                 // longer matches the row and the comparison after the call fails.
                 std::vector<char> out(d.size() + 1, static_cast<char>(0xA5));
                 const int ret = VexaCommon::ArqQuantReal<float>(cc.nullData ? nullptr : d.data(), Len(d.size(), cc),
                                                                 cc.param, v.s(), v.o(), out.data());
                 for (char b : out) {
                     if (b != static_cast<char>(0xA5))
                         d.clear();  // flag a write
                 }
                 return ret;
             }},
        };
        for (const Caller& caller : callers) {
            // Weights and views are new for each caller, so a write by one entry cannot be blamed
            // on the next.
            std::vector<float> data = c.data;
            Views v(c.scaleLength, c.offsetLength);
            const Views untouched = v;
            kalibro_test::StartCapture();
            const int ret = caller.call(data, c, v);
            const std::string out = kalibro_test::CapturedLines();
            EXPECT_EQ(BAD_PARAMETERS_ERROR, ret) << caller.name;
            // The order is part of the expectation: the check logs its reason first, then the
            // entry that called it adds its line.
            EXPECT_EQ(expectedCheck + "[ERROR][" + caller.name + "][N] CheckArqQuantParams failed.\n", out);
            ExpectBitsEqual(c.data, data, std::string("weights via ") + caller.name);
            ExpectBitsEqual(untouched.scale, v.scale, "scale");
            EXPECT_EQ(untouched.offset, v.offset);
        }
        // The bare check reports only its own line.
        std::vector<double> dd(c.data.begin(), c.data.end());
        Views v(c.scaleLength, c.offsetLength);
        kalibro_test::StartCapture();
        EXPECT_EQ(BAD_PARAMETERS_ERROR, VexaCommon::CheckArqQuantParams(c.nullData ? nullptr : dd.data(),
                                                                        Len(dd.size(), c), c.param, v.s(), v.o()));
        EXPECT_EQ(expectedCheck, kalibro_test::CapturedLines());
    });
}

// Also used further down to prefill an output buffer, where a NaN left over shows an element that
// was not written.
const float kNan = std::numeric_limits<float>::quiet_NaN();

// Apart from NanLast, whose lengths 3 and 1 disagree as well, a row has one thing wrong, so the
// message shows which test answered. NoScales needs both lengths at 0 to get past the mismatch
// test, and the zero test must come before the multiple test, which would otherwise divide by 0.
// NotAMultiple offers 6 weights to 4 scales, a remainder of 2.
INSTANTIATE_TEST_SUITE_P(
    Steps, ArqCheck,
    testing::Values(
        CheckCase{"NullData", true, false, {1, 2}, {8, false, false}, 1, 1, "Empty pointer\n"},
        CheckCase{"ZeroLength", false, true, {1, 2}, {8, false, false}, 1, 1, "input data length = 0.\n"},
        // The NaN test comes before every view test.
        CheckCase{"NanLast",
                  false,
                  false,
                  {1, 2, 3, kNan},
                  {8, true, false},
                  3,
                  1,
                  "Exist NaN in input data, cannot do ARQ quantize.\n"},
        // A valid layout: the NaN alone stops everything before a write.
        CheckCase{"NanWithAValidLayout",
                  false,
                  false,
                  {1, kNan, 3, 4},
                  {8, true, true},
                  2,
                  2,
                  "Exist NaN in input data, cannot do ARQ quantize.\n"},
        CheckCase{"LengthMismatch",
                  false,
                  false,
                  {1, 2, 3, 4},
                  {8, true, false},
                  2,
                  3,
                  "scale.length = 2, offset.length = 3\n"},
        CheckCase{"ManyScalesNotChannelWise",
                  false,
                  false,
                  {1, 2, 3, 4},
                  {8, false, false},
                  2,
                  2,
                  "arqParam.channelWise = 0, scale.length = 2\n"},
        CheckCase{"NoScales", false, false, {1, 2}, {8, true, false}, 0, 0, "scale.length = 0 should not be 0.\n"},
        CheckCase{"NotAMultiple",
                  false,
                  false,
                  {1, 2, 3, 4, 5, 6},
                  {8, true, false},
                  4,
                  4,
                  "input data length = 6, scale.length = 4\n"},
        CheckCase{"ZeroBits",
                  false,
                  false,
                  {1, 2},
                  {0, false, false},
                  1,
                  1,
                  "arqParam.numBits = 0, it should be greater than 2.\n"},
        CheckCase{"OneBit",
                  false,
                  false,
                  {1, 2},
                  {1, false, true},
                  1,
                  1,
                  "arqParam.numBits = 1, it should be greater than 2.\n"},
        CheckCase{"TooManyBits",
                  false,
                  false,
                  {1, 2},
                  {33, false, true},
                  1,
                  1,
                  "arqParam.numBits = 33, it should not be greater than 32.\n"}),
    [](const testing::TestParamInfo<CheckCase>& row) { return std::string(row.param.name); });

// Pins the accepted side of the limits: widths 2 and 32 pass here, where 1 and 33 are refused
// above.
TEST(ArqCheckAccepts, EdgesThatPass) {
    const std::vector<float> data{1, 2, 3, 4};
    Views v1(1);
    // channelWise with one scale, 2 and 32 bits, +infinity in the data.
    EXPECT_EQ(SUCCESS, VexaCommon::CheckArqQuantParams(data.data(), 4, {2, true, false}, v1.s(), v1.o()));
    EXPECT_EQ(SUCCESS, VexaCommon::CheckArqQuantParams(data.data(), 4, {32, true, true}, v1.s(), v1.o()));
    // Infinity is no ground for refusal at this stage. Calibration turns it down later, once the
    // scale computed from it is infinite.
    const std::vector<double> inf{1, std::numeric_limits<double>::infinity()};
    EXPECT_EQ(SUCCESS, VexaCommon::CheckArqQuantParams(inf.data(), 2, {8, false, false}, v1.s(), v1.o()));
    // The scale and offset data pointers are not the check's business.
    EXPECT_EQ(SUCCESS, VexaCommon::CheckArqQuantParams(data.data(), 4, {8, true, false}, {2, nullptr}, {2, nullptr}));
}

// ---------------------------------------------------------------- illegal scales

struct IllegalCase {
    const char* name;
    std::vector<float> data;  // three channels of two elements, channel 1 illegal
    bool withOffset;
    // Only the first of the log lines, newline included. The test adds the kernel's line behind
    // it.
    const char* processScaleLine;
    // The scale left behind in v.scale[1], since the kernel stores a scale before it judges it.
    float rejected;
};

class ArqIllegalScale : public testing::TestWithParam<IllegalCase> {};

// Calibration stops at the first scale it refuses, and weights are rewritten only once calibration
// has succeeded. Channel 0 therefore ends up with a valid scale and offset while its weights are
// still the originals. Callers can see this half-filled state of the views, and the test fixes it
// exactly.
TEST_P(ArqIllegalScale, StopsAtTheChannelAndKeepsTheWeights) {
    const IllegalCase& c = GetParam();
    // The reason comes first, then the kernel's own line. These two are the same whichever entry
    // is used, and tail adds what the entry logs.
    const std::string first = std::string("[ERROR][ProcessScale][N] ") + c.processScaleLine +
                              "[ERROR][WtsArqCalibrationCpuKernel][N] ArqQuantCPU scale is illegal.\n";
    const ArqParam p{8, true, c.withOffset};
    struct Caller {
        // Empty when the kernel is called directly, as there is then no outer function to add a
        // line.
        std::string tail;
        int (*call)(std::vector<float>&, const ArqParam&, Views&);
    };
    const Caller callers[] = {
        {"[ERROR][ArqQuant][N] WtsArqCalibrationCpuKernel of format CO_CI_KH_KW failed.\n",
         [](std::vector<float>& d, const ArqParam& pp, Views& v) {
             return VexaCommon::ArqQuant<float>(d.data(), d.size(), pp, v.s(), v.o());
         }},
        {"[ERROR][ArqQuantFloatPython][N] WtsArqCalibrationCpuKernel float of format CO_CI_KH_KW failed.\n",
         [](std::vector<float>& d, const ArqParam& pp, Views& v) {
             return ArqQuantFloatPython(d.data(), d.size(), pp, v.s(), v.o());
         }},
        {"[ERROR][ArqQuantDoublePython][N] WtsArqCalibrationCpuKernel double of format CO_CI_KH_KW failed.\n",
         [](std::vector<float>& d, const ArqParam& pp, Views& v) {
             // As in the parameter test, writes to the converted copy would go unseen, so a
             // difference is carried back into d.
             std::vector<double> dd(d.begin(), d.end());
             const int ret = ArqQuantDoublePython(dd.data(), dd.size(), pp, v.s(), v.o());
             for (size_t i = 0; i < d.size(); ++i) {
                 if (Bits(static_cast<double>(d[i])) != Bits(dd[i]))
                     d[i] = -12345.0f;
             }
             return ret;
         }},
        // The same tensor transposed, through the calibration kernel alone.
        {"",
         [](std::vector<float>& d, const ArqParam& pp, Views& v) {
             // Turns three blocks of two into two rows of three: element i of channel c moves from
             // c * 2 + i to i * 3 + c. Channel 1's values d[2] and d[3] land at positions 1 and 4,
             // and the kernel must still stop at channel 1 with the same scale.
             const std::vector<float> t{d[0], d[2], d[4], d[1], d[3], d[5]};
             return VexaCommon::WtsArqCalibrationCpuKernel<float>(t.data(), t.size(), pp, v.s(), v.o(),
                                                                  util::KH_KW_CI_CO);
         }},
    };
    for (const Caller& caller : callers) {
        std::vector<float> data = c.data;
        Views v(3);
        kalibro_test::StartCapture();
        const int ret = caller.call(data, p, v);
        EXPECT_EQ(first + caller.tail, kalibro_test::CapturedLines());
        EXPECT_EQ(NUMERICAL_ERROR, ret);
        ExpectBitsEqual(c.data, data, "weights");
        // Channel 0 calibrated, channel 1 keeps the rejected scale, the rest untouched.
        const arq_oracle::Result r =
            arq_oracle::Calibrate(std::vector<float>{c.data[0], c.data[1]}, 1, 8, c.withOffset, false);
        // The oracle was given channel 0 alone, as a tensor of one channel, because the full
        // tensor holds the illegal channel.
        EXPECT_EQ(Bits(r.scale[0]), Bits(v.scale[0]));
        EXPECT_EQ(r.offset[0], v.offset[0]);
        EXPECT_EQ(Bits(c.rejected), Bits(v.scale[1]));
        // 0x5A5A5A5A and -7.5f are the fill values of fresh Views. Channel 1 holds the rejected
        // scale but still the fill offset, so an offset is stored only after its scale has been
        // accepted.
        EXPECT_EQ(0x5A5A5A5A, v.offset[1]);
        EXPECT_EQ(Bits(-7.5f), Bits(v.scale[2]));
        EXPECT_EQ(0x5A5A5A5A, v.offset[2]);
    }
}

const float kInf = std::numeric_limits<float>::infinity();

// 1 / FLT_EPSILON is 2^23 = 8388608, so the 2^24 of the last row is twice the limit. In the offset
// row the minimum is -inf, and max - min = 1 + inf makes the scale +inf, not -inf.
INSTANTIATE_TEST_SUITE_P(
    Scales, ArqIllegalScale,
    testing::Values(
        IllegalCase{"InfinitySymmetric", {-1, 2, 3, kInf, 0, 1}, false, "Not support scale is +inf.\n", kInf},
        IllegalCase{"InfinityWithOffset", {-1, 2, -kInf, 1, 0, 1}, true, "Not support scale is +inf.\n", kInf},
        // 127 * 2^24 / 127 = 2^24 exceeds 1 / FLT_EPSILON.
        IllegalCase{"AboveInverseEpsilon",
                    {-1, 2, 0, 127.0f * 16777216.0f, 0, 1},
                    false,
                    "Not support scale greater than 1 / FLT_EPSILON.\n",
                    16777216.0f}),
    [](const testing::TestParamInfo<IllegalCase>& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------- oracle sweeps

template <typename T>
std::vector<T> RandomData(size_t n, std::mt19937& rng, bool positive) {
    // The positive range starts well above 0, yet zeros are still mixed in below, so a positive
    // tensor can have channels whose minimum is 0.
    std::uniform_real_distribution<double> dist(positive ? 0.25 : -3.0, 2.0);
    std::uniform_int_distribution<int> pick(0, 15);
    std::vector<T> d(n);
    for (size_t i = 0; i < n; ++i) {
        d[i] = static_cast<T>(dist(rng));
        // Exact halves of typical scales, zeros of both signs, repeated extremes.
        switch (pick(rng)) {
            // Each of the three special values comes up with a chance of 1 in 16, and the other 13
            // picks keep the uniform draw.
            case 0:
                d[i] = static_cast<T>(0.0);
                break;
            case 1:
                // -0 compares equal to +0 but has other bits, so it reveals whether library and
                // oracle agree on the sign of a zero result.
                d[i] = static_cast<T>(-0.0);
                break;
            case 2:
                // Hits the end of the range exactly, so the same extreme can occur more than once
                // in a channel, which uniform draws alone would hardly produce.
                d[i] = static_cast<T>(positive ? 2.0 : -3.0);
                break;
            default:
                break;
        }
    }
    return d;
}

// Calibrates and fake-quantizes one random tensor and demands the oracle's bits for scale, offset
// and weights. CO_CI_KH_KW goes through ArqQuant, which does both steps in place. KH_KW_CI_CO
// needs two calls in a fixed order, because ArqClipAndQuantKhKwCiCo reads the views that the
// calibration kernel fills. A failed ASSERT leaves only this helper, so the sweep goes on with the
// next shape.
template <typename T>
void SweepOne(std::mt19937& rng, unsigned channels, size_t perChannel, unsigned bits, bool withOffset, bool khkwcico,
              bool positive) {
    const std::vector<T> data = RandomData<T>(channels * perChannel, rng, positive);
    const ArqParam p{bits, true, withOffset};
    const arq_oracle::Result expected = arq_oracle::Calibrate(data, channels, bits, withOffset, khkwcico);
    // A refusal at this point comes from the oracle, before the library has been called at all.
    ASSERT_TRUE(expected.ok);
    const std::vector<T> expectedData = arq_oracle::FakeQuantAll(data, expected, bits, khkwcico);
    std::string what = std::string(sizeof(T) == 4 ? "float" : "double") + " C=" + std::to_string(channels) +
                       " n=" + std::to_string(perChannel) + " b=" + std::to_string(bits) +
                       (withOffset ? " offset" : " symmetric") + (khkwcico ? " KH_KW_CI_CO" : " CO_CI_KH_KW");
    Views v(channels);
    std::vector<T> out = data;
    if (khkwcico) {
        ASSERT_EQ(SUCCESS, VexaCommon::WtsArqCalibrationCpuKernel<T>(data.data(), data.size(), p, v.s(), v.o(),
                                                                     util::KH_KW_CI_CO));
        // The output starts as NaN, which the finite inputs cannot produce, so an element the
        // kernel skips cannot pass as correct.
        std::vector<T> sentinel(data.size(), std::numeric_limits<T>::quiet_NaN());
        VexaCommon::ArqClipAndQuantKhKwCiCo<T>(data.data(), sentinel.data(), data.size(), bits, v.s(), v.o());
        out = sentinel;
    } else {
        ASSERT_EQ(SUCCESS, VexaCommon::ArqQuant<T>(out.data(), out.size(), p, v.s(), v.o()));
    }
    ExpectBitsEqual(expected.scale, v.scale, what + " scale");
    // Stops before the weights are compared, since a wrong offset would make them differ too and
    // bury the cause.
    ASSERT_EQ(expected.offset, v.offset) << what;
    ExpectBitsEqual(expectedData, out, what + " weights");
}

// The lengths sit on and right beside powers of two, such as 8 and 9 or 16 and 17, so that full
// vectors, leftover tails and channels shorter than a vector all occur.
TEST(ArqSweep, BitIdenticalToThePlainDefinition) {
    kalibro_test::ForEachIsa([&](util::internal::Isa) {
        // Seeded inside the callback, so each instruction set gets the same tensors and a
        // difference cannot come from the data.
        std::mt19937 rng(20261215);
        for (unsigned channels : {1u, 3u, 8u, 64u, 100u}) {
            for (size_t n : {1, 2, 5, 8, 9, 16, 17, 33, 1000}) {
                for (bool withOffset : {false, true}) {
                    for (bool khkwcico : {false, true}) {
                        // Ties the width to n instead of adding another loop: n = 9 runs with 4
                        // bits, n = 16 with 8 and n = 17 with 16.
                        const unsigned bits = (n % 3 == 0) ? 4 : (n % 3 == 1 ? 8 : 16);
                        // float gets positive data for even n and double for odd n, so both types
                        // meet both kinds of data without twice the runs.
                        SweepOne<float>(rng, channels, n, bits, withOffset, khkwcico, n % 2 == 0);
                        SweepOne<double>(rng, channels, n, bits, withOffset, khkwcico, n % 2 == 1);
                    }
                }
            }
        }
        // A larger tensor and the widest codes.
        for (bool khkwcico : {false, true}) {
            // 4096 channels fill one float block exactly, while the 4500 further down spill into a
            // second one.
            SweepOne<float>(rng, 4096, 9, 8, true, khkwcico, false);
            // Codes of 32 bits reach magnitudes of 2^31, well past 2^24, up to which float can
            // hold each integer exactly.
            SweepOne<float>(rng, 2, 5000, 32, false, khkwcico, false);
            SweepOne<double>(rng, 2, 5000, 24, true, khkwcico, false);
            // More channels than one stack block of lanes holds (4096 float, 2048 double).
            SweepOne<float>(rng, 4500, 3, 8, false, khkwcico, true);
            SweepOne<double>(rng, 2500, 3, 16, true, khkwcico, false);
        }
    });
}

// ArqQuant on tensors with more channels than it keeps extremes for (4096
// float, 2048 double) and with long channels: a NaN anywhere, including in a
// vector body, a tail or a channel past that block, stops everything before a
// write; magnitudes near and beyond 2^20 give the plain definition's results.
template <typename T>
void ArqQuantOne(const std::vector<T>& data, unsigned channels, bool withOffset, const std::string& what) {
    // channelWise stays true even for a single channel, which the check accepts.
    const ArqParam p{8, true, withOffset};
    const arq_oracle::Result expected = arq_oracle::Calibrate(data, channels, 8, withOffset, false);
    ASSERT_TRUE(expected.ok) << what;
    Views v(channels);
    std::vector<T> out = data;
    ASSERT_EQ(SUCCESS, VexaCommon::ArqQuant<T>(out.data(), out.size(), p, v.s(), v.o())) << what;
    ExpectBitsEqual(expected.scale, v.scale, what + " scale");
    ASSERT_EQ(expected.offset, v.offset) << what;
    ExpectBitsEqual(arq_oracle::FakeQuantAll(data, expected, 8, false), out, what + " weights");
}

// Takes data by value, so the NaN goes into a private copy and the caller can reuse its tensor for
// the next position. The weights are then compared by bits, because under == an unchanged tensor
// with a NaN in it would not equal itself.
template <typename T>
void NanStopsArqQuant(std::vector<T> data, unsigned channels, size_t at, const std::string& what) {
    data[at] = std::numeric_limits<T>::quiet_NaN();
    Views v(channels);
    const Views untouched = v;
    std::vector<T> out = data;
    kalibro_test::StartCapture();
    EXPECT_EQ(BAD_PARAMETERS_ERROR, VexaCommon::ArqQuant<T>(out.data(), out.size(), {8, true, true}, v.s(), v.o()));
    EXPECT_EQ(
        "[ERROR][CheckArqParams][N] Exist NaN in input data, cannot do ARQ quantize.\n"
        "[ERROR][ArqQuant][N] CheckArqQuantParams failed.\n",
        kalibro_test::CapturedLines())
        << what;
    ExpectBitsEqual(data, out, what + " weights");
    ExpectBitsEqual(untouched.scale, v.scale, what + " scale");
    EXPECT_EQ(untouched.offset, v.offset) << what;
}

// Runs three shapes: one channel of 1000 weights, three of 77 and 4100 of 5, the last being more
// channels than the held block takes in either type. For a shape, the random tensor is checked as
// it is, then with a NaN at several places, then with one large magnitude.
template <typename T>
void LargeTensorCases() {
    std::mt19937 rng(77);
    for (unsigned channels : {1u, 3u, 4100u}) {
        const size_t n = channels == 1 ? 1000 : (channels == 3 ? 77 : 5);
        const std::vector<T> data = RandomData<T>(channels * n, rng, false);
        const std::string what = std::string(sizeof(T) == 4 ? "float" : "double") + " C=" + std::to_string(channels);
        ArqQuantOne(data, channels, true, what);
        // The start, index 40, the end of channel 0, the middle of the last channel and the very
        // last weight. For 4100 channels of 5 these are 0, 40, 4, 20497 and 20499, and the last
        // two lie in channel 4099, past the held block. With one channel, n - 1 and the last index
        // coincide.
        for (size_t at : {size_t{0}, size_t{40}, n - 1, (channels - 1) * n + n / 2, channels * n - 1}) {
            NanStopsArqQuant(data, channels, at, what + " NaN at " + std::to_string(at));
        }
        // At the bound, past it, and infinite-free values far beyond it.
        for (T big :
             {static_cast<T>(1048576.0), static_cast<T>(1048577.0), static_cast<T>(-3.0e6), static_cast<T>(4.0e6)}) {
            // Index 3 falls in channel 0 for all three shapes and the other index in the last
            // channel, so the large value is met both inside and past the held block.
            for (size_t at : {size_t{3}, channels * n - 2}) {
                std::vector<T> d = data;
                d[at] = big;
                // The scales stay legal with these magnitudes: 4.0e6 / 127 is about 31496, far
                // below 8388608. Calibration must succeed, and the comparison is about the
                // results.
                for (bool withOffset : {false, true}) {
                    ArqQuantOne(d, channels, withOffset,
                                what + " " + std::to_string(big) + " at " + std::to_string(at));
                }
            }
        }
    }
}

TEST(ArqQuantSweeps, NanAndLargeMagnitudesAcrossTheHeldBlock) {
    kalibro_test::ForEachIsa([&](util::internal::Isa) {
        LargeTensorCases<float>();
        LargeTensorCases<double>();
    });
}

// A failing channel in the second block of lanes: earlier channels are
// calibrated, the rejected scale stays, later channels are untouched.
template <typename T>
void FailInSecondLaneBlock(unsigned channels, unsigned failing) {
    std::mt19937 rng(channels);
    std::vector<T> data = RandomData<T>(channels * 2, rng, false);
    // The tensor is two rows of one weight per channel, and this index is row 1, channel failing.
    // Row 0 is finite, so a scan with running extremes meets the infinity only in the second row.
    data[channels + failing] = std::numeric_limits<T>::infinity();
    const arq_oracle::Result r = arq_oracle::Calibrate(data, channels, 8, false, true);
    ASSERT_FALSE(r.ok);
    // The oracle also records the rejected scale and then stops, which leaves it failing + 1
    // scales but only failing offsets. The slices compared below depend on these two lengths.
    ASSERT_EQ(failing + 1, r.scale.size());
    Views v(channels);
    kalibro_test::StartCapture();
    EXPECT_EQ(NUMERICAL_ERROR, VexaCommon::WtsArqCalibrationCpuKernel<T>(data.data(), data.size(), {8, true, false},
                                                                         v.s(), v.o(), util::KH_KW_CI_CO));
    EXPECT_EQ(
        "[ERROR][ProcessScale][N] Not support scale is +inf.\n"
        "[ERROR][WtsArqCalibrationCpuKernel][N] ArqQuantCPU scale is illegal.\n",
        kalibro_test::CapturedLines());
    ExpectBitsEqual(r.scale, std::vector<float>(v.scale.begin(), v.scale.begin() + failing + 1), "scale");
    EXPECT_EQ(r.offset, std::vector<int>(v.offset.begin(), v.offset.begin() + failing));
    EXPECT_EQ(std::vector<float>(channels - failing - 1, -7.5f),
              std::vector<float>(v.scale.begin() + failing + 1, v.scale.end()));
    // One entry longer than the untouched scales, because the failing channel received a scale but
    // no offset.
    EXPECT_EQ(std::vector<int>(channels - failing, 0x5A5A5A5A),
              std::vector<int>(v.offset.begin() + failing, v.offset.end()));
}

TEST(ArqKhKwCiCo, FailureInALaterLaneBlock) {
    kalibro_test::ForEachIsa([&](util::internal::Isa) {
        // Channel 4200 is lane 104 of the second float block, and channel 2300 below is lane 252
        // of the second double block.
        FailInSecondLaneBlock<float>(4500, 4200);
        FailInSecondLaneBlock<double>(2500, 2300);
    });
}

// KH_KW_CI_CO calibration on a length that is not a multiple of the channels
// (reachable without the check): channel j mod C takes what is there.
TEST(ArqKhKwCiCo, RaggedLengthAndEmptyChannels) {
    kalibro_test::ForEachIsa([&](util::internal::Isa) {
        // Over 4 channels, 10 weights give 3, 3, 2 and 2 elements, 3 leave channel 3 empty and 0
        // leave all four empty. 130 weights over 100 channels give two elements to the first
        // thirty channels and one to the others.
        for (unsigned length : {10u, 3u, 0u, 130u}) {
            std::mt19937 rng(length);
            const unsigned channels = length == 130 ? 100 : 4;
            std::vector<float> data = RandomData<float>(length, rng, false);
            std::vector<float> padded = data;
            Views v(channels);
            const ArqParam p{8, true, true};
            ASSERT_EQ(SUCCESS, VexaCommon::WtsArqCalibrationCpuKernel<float>(data.data(), length, p, v.s(), v.o(),
                                                                             util::KH_KW_CI_CO));
            // The oracle's per-channel scan gives channels without elements range 0.
            const arq_oracle::Result r = arq_oracle::Calibrate(data, channels, 8, true, true);
            ExpectBitsEqual(r.scale, v.scale, "scale length " + std::to_string(length));
            EXPECT_EQ(r.offset, v.offset);
            // The last channel is empty when there are fewer weights than channels. Its range of 0
            // is replaced by scale 1, and its offset is 0 - 128 = -128, just as for a channel full
            // of zeros.
            if (length < channels) {
                EXPECT_EQ(1.0f, v.scale[channels - 1]);
                EXPECT_EQ(-128, v.offset[channels - 1]);
            }
        }
    });
}

// Three weights over four channels divide to 0 elements each, so the values have no part in the
// result. The kernel is called without the parameter check, which would refuse a length that is no
// multiple of the channels.
TEST(ArqCoCiKhKw, ChannelsWithoutElements) {
    // length / C = 0: with offset the range is 0; symmetric selects FLT_MAX.
    const std::vector<float> data{1, 2, 3};
    Views v(4);
    EXPECT_EQ(SUCCESS, VexaCommon::WtsArqCalibrationCpuKernel<float>(data.data(), 3, {8, true, true}, v.s(), v.o(),
                                                                     util::CO_CI_KH_KW));
    EXPECT_EQ(std::vector<float>(4, 1.0f), v.scale);
    EXPECT_EQ(std::vector<int>(4, -128), v.offset);
    Views w(4);
    kalibro_test::StartCapture();
    EXPECT_EQ(NUMERICAL_ERROR, VexaCommon::WtsArqCalibrationCpuKernel<float>(data.data(), 3, {8, true, false}, w.s(),
                                                                             w.o(), util::CO_CI_KH_KW));
    EXPECT_EQ(
        "[ERROR][ProcessScale][N] Not support scale greater than 1 / FLT_EPSILON.\n"
        "[ERROR][WtsArqCalibrationCpuKernel][N] ArqQuantCPU scale is illegal.\n",
        kalibro_test::CapturedLines());
    // FLT_MAX / 127 is about 2.7e36, far above the limit of 8388608, so channel 0 already fails
    // and its computed scale stays in the view.
    EXPECT_EQ(Bits(FLT_MAX / 127.0f), Bits(w.scale[0]));
    // No channel at all: nothing to do.
    EXPECT_EQ(SUCCESS, VexaCommon::WtsArqCalibrationCpuKernel<float>(data.data(), 3, {8, true, true}, {0, nullptr},
                                                                     {0, nullptr}, util::CO_CI_KH_KW));
}

// ---------------------------------------------------------------- KH_KW_CI_CO fake quantization

TEST(ArqClipAndQuantKhKwCiCo, RoundsHalfAwayFromZeroOnEveryPath) {
    kalibro_test::ForEachIsa([&](util::internal::Isa) {
        // Scale 1, offset 0, 32 bits: the output is round(x) itself. Ties, values a
        // hair below a half, and a sweep over bit patterns below 2^31.
        std::vector<float> data{0.5f,        -0.5f,        1.5f,       -1.5f,       2.5f,         -2.5f,
                                0.49999997f, -0.49999997f, 8388607.5f, -8388607.5f, 8388608.0f,   1.0000001f,
                                -0.0f,       0.0f,         1e-30f,     -1e-30f,     2147483520.0f};
        // 0x4F000000 is the bit pattern of 2^31 as a float, so the sweep stays below that value.
        // Stepping through patterns gives about 17800 values spread evenly over the exponents,
        // from 0 and the subnormals upwards, where a step in value would crowd them near the top.
        for (uint32_t bits = 0; bits < 0x4F000000u; bits += 0x00012345u) {
            float f;
            // Copying the bytes is the defined way to reinterpret them. Reading the integer
            // through a float pointer would break the aliasing rules.
            std::memcpy(&f, &bits, 4);
            data.push_back(f);
            data.push_back(-f);
        }
        // 25 bits clamp large inputs at -2^24 and 2^24 - 1, while 32 bits leave all of these
        // inputs inside the range.
        for (int bits : {25, 32}) {
            const double lo = -std::ldexp(1.0, bits - 1);
            const double hi = std::ldexp(1.0, bits - 1) - 1.0;
            for (unsigned channels : {1u, 7u, 64u}) {
                // All channels share scale 1 and offset 0, so the expected value does not depend
                // on the channel count. Only the path through the kernel may change with it.
                std::vector<float> scales(channels, 1.0f);
                std::vector<int> offsets(channels, 0);
                std::vector<float> out(data.size(), kNan);
                VexaCommon::ArqClipAndQuantKhKwCiCo<float>(data.data(), out.data(), data.size(), bits,
                                                           {channels, scales.data()}, {channels, offsets.data()});
                for (size_t i = 0; i < data.size(); ++i) {
                    const double x = data[i];
                    // Worked in double because float would spoil the near ties: 0.49999997f + 0.5f
                    // rounds up to 1 in float, giving 1 where 0 is right. Taking floor of the
                    // magnitude sends -2.5 to -3, whereas floor(x + 0.5) would give -2.
                    double r = x >= 0 ? std::floor(x + 0.5) : -std::floor(-x + 0.5);  // exact below 2^31
                    r = r < lo ? lo : (r > hi ? hi : r);
                    // Adding +0 turns -0 into +0. For x = -0.49999997 the rounding above yields
                    // -0, while the kernel has to write +0.
                    ASSERT_EQ(Bits(static_cast<float>(r) + 0.0f), Bits(out[i])) << "x = " << data[i] << " b = " << bits;
                }
            }
        }
    });
}

TEST(ArqClipAndQuantKhKwCiCo, CallerGivenScalesAndOffsets) {
    kalibro_test::ForEachIsa([&](util::internal::Isa) {
        // Offsets far from the range (no float shortcut), aliasing in == out, and
        // channel counts around the vector width.
        std::mt19937 rng(7);
        for (unsigned channels : {1u, 2u, 9u, 70u}) {
            // Bases of 2^25 and -2^26 lie past 2^24, where float no longer holds odd integers, so
            // q - offset would lose digits in float. They also push the 12-bit codes onto a clamp
            // limit, 2047 for the first and -2048 for the second.
            for (int baseOffset : {0, -100, 1 << 25, -(1 << 26)}) {
                // The extra channels / 2 weights leave the last row short: 9 channels give 37 full
                // rows and one of 4.
                std::vector<float> data = RandomData<float>(channels * 37 + channels / 2, rng, false);
                std::vector<double> ddata(data.begin(), data.end());
                std::vector<float> scales(channels);
                std::vector<int> offsets(channels);
                for (unsigned c = 0; c < channels; ++c) {
                    scales[c] = 0.01f * static_cast<float>(c + 1);
                    // Offsets run from base - 2 to base + 2 and repeat after five channels, so a
                    // lane that picks up its neighbour's offset is noticed.
                    offsets[c] = baseOffset + static_cast<int>(c % 5) - 2;
                }
                std::vector<float> expected(data.size());
                std::vector<double> dexpected(data.size());
                for (size_t j = 0; j < data.size(); ++j) {
                    // Computed before the kernel runs, since the calls below overwrite their
                    // input. The channel is j % channels because the channel index runs fastest in
                    // this layout.
                    expected[j] = arq_oracle::FakeQuant(data[j], scales[j % channels], offsets[j % channels], 12);
                    dexpected[j] = arq_oracle::FakeQuant(ddata[j], scales[j % channels], offsets[j % channels], 12);
                }
                VexaCommon::ArqClipAndQuantKhKwCiCo<float>(data.data(), data.data(), data.size(), 12,
                                                           {channels, scales.data()}, {channels, offsets.data()});
                VexaCommon::ArqClipAndQuantKhKwCiCo<double>(ddata.data(), ddata.data(), ddata.size(), 12,
                                                            {channels, scales.data()}, {channels, offsets.data()});
                ExpectBitsEqual(expected, data, "float C=" + std::to_string(channels));
                ExpectBitsEqual(dexpected, ddata, "double C=" + std::to_string(channels));
            }
        }
    });
}

// Calls the kernel directly with inputs that the parameter check would refuse: a NaN, an empty
// tensor, no channels and widths out of range. The kernel has to cope with these by itself.
TEST(ArqClipAndQuantKhKwCiCo, OutsideTheSupportedRange) {
    std::vector<float> in(20, 1.0f);
    in[3] = kNan;
    float scale = 0.5f;
    int offset = 0;
    std::vector<float> out(20, -1.0f);
    // A NaN weight stays NaN instead of becoming an arbitrary code.
    EXPECT_EQ(SUCCESS,
              VexaCommon::ArqClipAndQuantKhKwCiCo<float>(in.data(), out.data(), 20, 8, {1, &scale}, {1, &offset}));
    EXPECT_TRUE(std::isnan(out[3]));
    // 1 / 0.5 = 2 and 2 * 0.5 = 1, so the NaN one position earlier has not spread to its
    // neighbour.
    EXPECT_EQ(1.0f, out[4]);
    // An empty tensor has nothing to write, whatever the views.
    EXPECT_EQ(SUCCESS,
              VexaCommon::ArqClipAndQuantKhKwCiCo<float>(in.data(), out.data(), 0, 8, {0, nullptr}, {0, nullptr}));
    // No channel, or a width without a 32-bit range: a status and a line, out untouched.
    struct Row {
        // Sets the length of both views. The pointers stay valid even for 0, so the count alone is
        // at fault.
        unsigned channels;
        // Signed, so that rows can carry negative widths.
        int bits;
        const char* line;
    };
    const Row rows[] = {
        {0, 8, "[ERROR][ArqClipAndQuantKhKwCiCo][N] scale.length = 0, there is no channel to quantize with.\n"},
        {1, 33, "[ERROR][ArqClipAndQuantKhKwCiCo][N] numBits = 33, it should be within [0, 32].\n"},
        {1, -1, "[ERROR][ArqClipAndQuantKhKwCiCo][N] numBits = -1, it should be within [0, 32].\n"},
        {1, -8, "[ERROR][ArqClipAndQuantKhKwCiCo][N] numBits = -8, it should be within [0, 32].\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        // -1 cannot come from weights that are 1 or NaN, so it marks elements that were not
        // written.
        std::vector<float> keep(20, -1.0f);
        std::vector<double> dkeep(20, -1.0);
        const std::vector<double> din(in.begin(), in.end());
        testing::internal::CaptureStdout();
        EXPECT_EQ(BAD_PARAMETERS_ERROR,
                  VexaCommon::ArqClipAndQuantKhKwCiCo<float>(in.data(), keep.data(), 20, row.bits,
                                                             {row.channels, &scale}, {row.channels, &offset}));
        EXPECT_EQ(BAD_PARAMETERS_ERROR,
                  VexaCommon::ArqClipAndQuantKhKwCiCo<double>(din.data(), dkeep.data(), 20, row.bits,
                                                              {row.channels, &scale}, {row.channels, &offset}));
        // The float and the double call share one capture, hence the same line twice.
        EXPECT_EQ(std::string(row.line) + row.line,
                  kalibro_test::MaskLineNumbers(testing::internal::GetCapturedStdout()));
        EXPECT_EQ(std::vector<float>(20, -1.0f), keep);
        EXPECT_EQ(std::vector<double>(20, -1.0), dkeep);
    }
}

// The Python layer can pass a null array behind a non-zero length: every entry
// that writes through the views refuses it after the parameter check, with its
// own line, and writes nothing.
TEST(ArqNullViews, RejectedBeforeAnythingIsWritten) {
    using Call = int (*)(std::vector<double>&, util::FloatData, util::IntData, std::vector<char>&);
    struct Caller {
        // The name in the log again: QuantRealDoublePython reports as ArqQuantRealKernel.
        const char* name;
        Call call;
    };
    const Caller callers[] = {
        {"ArqQuant",
         [](std::vector<double>& d, util::FloatData s, util::IntData o, std::vector<char>&) {
             return VexaCommon::ArqQuant<double>(d.data(), d.size(), {8, true, true}, s, o);
         }},
        {"ArqQuantFloatPython",
         [](std::vector<double>& d, util::FloatData s, util::IntData o, std::vector<char>&) {
             // The float entry needs a converted copy. It is copied back whatever the status, so
             // that a write shows up when data is compared, and the values 1 to 4 survive both
             // conversions exactly.
             std::vector<float> f(d.begin(), d.end());
             const int ret = ArqQuantFloatPython(f.data(), f.size(), {8, true, false}, s, o);
             d.assign(f.begin(), f.end());
             return ret;
         }},
        {"ArqQuantDoublePython",
         [](std::vector<double>& d, util::FloatData s, util::IntData o, std::vector<char>&) {
             return ArqQuantDoublePython(d.data(), d.size(), {8, true, false}, s, o);
         }},
        {"ArqQuantRealKernel",
         [](std::vector<double>& d, util::FloatData s, util::IntData o, std::vector<char>& out) {
             return QuantRealDoublePython(d.data(), d.size(), s, o, 8, out.data());
         }},
    };
    for (const Caller& caller : callers) {
        for (const bool nullScale : {true, false}) {
            SCOPED_TRACE(std::string(caller.name) + (nullScale ? " null scale" : " null offset"));
            std::vector<double> data{1, 2, 3, 4};
            Views v(2);
            std::vector<char> out(4, static_cast<char>(0xA5));
            // One of the two pointers is null and the other real, but both views claim length 2.
            // The lengths agree, so the parameter check passes and the null test is the one to
            // answer.
            const util::FloatData s{2, nullScale ? nullptr : v.scale.data()};
            const util::IntData o{2, nullScale ? v.offset.data() : nullptr};
            testing::internal::CaptureStdout();
            EXPECT_EQ(BAD_PARAMETERS_ERROR, caller.call(data, s, o, out));
            EXPECT_EQ(std::string("[ERROR][") + caller.name + "][N] " + (nullScale ? "scale" : "offset") +
                          ".data is a null pointer.\n",
                      kalibro_test::MaskLineNumbers(testing::internal::GetCapturedStdout()));
            EXPECT_EQ((std::vector<double>{1, 2, 3, 4}), data);
            // The view with a real pointer must keep its fill too, so neither array may be written
            // before both have been tested.
            EXPECT_EQ(std::vector<float>(2, -7.5f), v.scale);
            EXPECT_EQ(std::vector<int>(2, 0x5A5A5A5A), v.offset);
            EXPECT_EQ(std::vector<char>(4, static_cast<char>(0xA5)), out);
        }
    }
    // The code buffer too.
    std::vector<double> data{1, 2};
    float scale = 1.0f;
    int offset = 0;
    testing::internal::CaptureStdout();
    // Weights and views are valid here, which leaves the null code buffer as the only fault.
    EXPECT_EQ(BAD_PARAMETERS_ERROR, QuantRealDoublePython(data.data(), 2, {1, &scale}, {1, &offset}, 8, nullptr));
    EXPECT_EQ("[ERROR][ArqQuantRealKernel][N] out is a null pointer.\n",
              kalibro_test::MaskLineNumbers(testing::internal::GetCapturedStdout()));
}

// ---------------------------------------------------------------- integer codes

TEST(ArqQuantReal, CodesMatchThePlainDefinition) {
    std::mt19937 rng(11);
    for (unsigned bits : {2u, 4u, 8u, 10u}) {
        for (unsigned channels : {1u, 3u}) {
            std::vector<float> data = RandomData<float>(channels * 17, rng, false);
            std::vector<double> ddata(data.begin(), data.end());
            std::vector<float> scales(channels);
            std::vector<int> offsets(channels);
            for (unsigned c = 0; c < channels; ++c) {
                // At 10 bits the small scale sends -3 to about -3000, which clamps to -512, so
                // both saturation and codes wider than a byte occur. The other widths use 0.02,
                // 0.04 and 0.06 by channel, so a mixed-up channel shows.
                scales[c] = bits == 10 ? 0.001f : 0.02f * static_cast<float>(c + 1);
                offsets[c] = static_cast<int>(c) - 1;
            }
            std::vector<char> expected(data.size()), dexpected(data.size());
            for (size_t j = 0; j < data.size(); ++j) {
                // Channels lie one after another here, 17 weights each, so the channel is j / 17
                // and not j % channels as in the other layout.
                const size_t c = j / 17;
                expected[j] = arq_oracle::Code(data[j], scales[c], offsets[c], bits);
                dexpected[j] = arq_oracle::Code(ddata[j], scales[c], offsets[c], bits);
            }
            const ArqParam p{bits, channels > 1, true};
            // The four bytes after the codes must keep 0xA5, which catches a kernel that stores a
            // whole vector across the end.
            std::vector<char> out(data.size() + 4, static_cast<char>(0xA5));
            const util::FloatData s{channels, scales.data()};
            const util::IntData o{channels, offsets.data()};
            ASSERT_EQ(SUCCESS, VexaCommon::ArqQuantReal<float>(data.data(), data.size(), p, s, o, out.data()));
            EXPECT_EQ(expected, std::vector<char>(out.begin(), out.end() - 4));
            EXPECT_EQ(std::vector<char>(4, static_cast<char>(0xA5)), std::vector<char>(out.end() - 4, out.end()));
            // Goes straight to the kernel, with double weights, and so covers the entry that
            // ArqQuantReal leads to.
            ASSERT_EQ(SUCCESS, VexaCommon::ArqQuantRealKernel<double>(ddata.data(), ddata.size(), p, s, o, out.data()));
            EXPECT_EQ(dexpected, std::vector<char>(out.begin(), out.end() - 4));
        }
    }
}

TEST(ArqQuantReal, LowEightBitsOfWideCodes) {
    // 10 bits, scale 1: 200 -> 200 (0xC8 -> -56), 511 -> 511 (0xFF -> -1), 600 clamps to 511, -300 -> 0xD4.
    std::vector<double> data{200, 511, 600, -300, -513, 127.5};
    float scale = 1.0f;
    int offset = 0;
    std::vector<char> out(data.size());
    ASSERT_EQ(SUCCESS, QuantRealDoublePython(data.data(), data.size(), {1, &scale}, {1, &offset}, 10, out.data()));
    // -513 clamps to -512, whose low byte is 0x00, and 127.5 rounds away from zero to 128 = 0x80,
    // which reads as -128. The upper bits are dropped without notice, so a code of 511 leaves the
    // same byte as -1.
    const std::vector<signed char> expected{-56, -1, -1, static_cast<signed char>(0xD4), 0, -128};
    EXPECT_EQ(expected, std::vector<signed char>(out.begin(), out.end()));
}

// A scale of 0 counts as 1 for its channel, so -1.4 gives -1 and 2.5 gives 3. Channel 1 uses its
// 0.5, so 7 gives 14 and -0.5 gives -1. The replacement is local: the caller's array still holds 0
// afterwards.
TEST(ArqQuantReal, ZeroScaleQuantizesWithOneAndLeavesTheArray) {
    std::vector<double> data{-1.4, 2.5, 7.0, -0.5};
    float scales[2] = {0.0f, 0.5f};
    int offsets[2] = {0, 0};
    std::vector<char> out(4);
    ASSERT_EQ(SUCCESS, QuantRealDoublePython(data.data(), 4, {2, scales}, {2, offsets}, 8, out.data()));
    EXPECT_EQ((std::vector<int>{-1, 3, 14, -1}), AsSigned(out));
    EXPECT_EQ(0.0f, scales[0]);
    EXPECT_EQ(std::vector<double>({-1.4, 2.5, 7.0, -0.5}), data);
}

// Codes are written while the channels are worked through, so a refusal at channel 1 comes when
// channel 0's codes are already in out. A caller that gets NUMERICAL_ERROR thus holds a partly
// filled buffer.
TEST(ArqQuantReal, IllegalScaleStopsWithEarlierCodesWritten) {
    struct Row {
        float scale;
        const char* lines;
    };
    const Row rows[] = {
        {kInf,
         "[ERROR][ProcessScale][N] Not support scale is +inf.\n"
         "[ERROR][ArqQuantRealKernel][N] ArqQuantRealCPU scale is illegal.\n"},
        {1e7f,
         "[ERROR][ProcessScale][N] Not support scale greater than 1 / FLT_EPSILON.\n"
         "[ERROR][ArqQuantRealKernel][N] ArqQuantRealCPU scale is illegal.\n"},
        // A NaN scale passes the legality check but gives no code.
        {kNan, "[ERROR][ArqQuantRealKernel][N] ArqQuantRealCPU scale is illegal.\n"},
    };
    for (const Row& row : rows) {
        std::vector<double> data{1, 2, 3, 4, 5, 6};
        // Channel 2 has a legal scale again, so its untouched codes show that work ends at the
        // failure instead of skipping channel 1.
        float scales[3] = {1.0f, row.scale, 1.0f};
        int offsets[3] = {0, 0, 0};
        std::vector<char> out(6, static_cast<char>(0xA5));
        kalibro_test::StartCapture();
        EXPECT_EQ(NUMERICAL_ERROR, QuantRealDoublePython(data.data(), 6, {3, scales}, {3, offsets}, 8, out.data()));
        EXPECT_EQ(row.lines, kalibro_test::CapturedLines());
        EXPECT_EQ((std::vector<int>{1, 2, -91, -91, -91, -91}), AsSigned(out));  // 0xA5 untouched
    }
}

// The entry takes no ArqParam but derives channelWise from the number of scales. The shared
// parameter check still applies, as the mismatched lengths at the end show.
TEST(ArqQuantReal, QuantRealDoublePythonIsSymmetricAndChannelWiseByScaleCount) {
    std::vector<double> data{1, 2, 3, 4};
    float scales[2] = {1.0f, 1.0f};
    int offsets[2] = {0, 0};
    std::vector<char> out(4);
    // Two scales are accepted (channelWise follows scale.length); offsets are used as given.
    offsets[1] = 3;
    ASSERT_EQ(SUCCESS, QuantRealDoublePython(data.data(), 4, {2, scales}, {2, offsets}, 8, out.data()));
    // Channel 0 has offset 0 and keeps 1 and 2, while channel 1 adds its 3 to 3 and 4.
    EXPECT_EQ((std::vector<int>{1, 2, 6, 7}), AsSigned(out));
    kalibro_test::StartCapture();
    EXPECT_EQ(BAD_PARAMETERS_ERROR, QuantRealDoublePython(data.data(), 4, {2, scales}, {1, offsets}, 8, out.data()));
    EXPECT_EQ(
        "[ERROR][CheckArqParams][N] scale.length = 2, offset.length = 1\n"
        "[ERROR][ArqQuantRealKernel][N] CheckArqQuantParams failed.\n",
        kalibro_test::CapturedLines());
}

// Python callers fill a structure of their own, so the layout is an interface: the width in the
// first four bytes, one-byte flags at 4 and 5, and padding up to 8. Reordering or widening a field
// would make their values land in the wrong place without any error.
TEST(ArqParamLayout, MatchesThePythonStructure) {
    EXPECT_EQ(8u, sizeof(ArqParam));
    EXPECT_EQ(4u, offsetof(ArqParam, channelWise));
    EXPECT_EQ(5u, offsetof(ArqParam, withOffset));
}

}  // namespace
