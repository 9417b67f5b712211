/*
 * Tests a set of quantization helpers by comparing them with definitions written out in the tests
 * and with small hand-worked tables. Ulq and UlqDiff are checked bit for bit against reference
 * functions, Ulq also in place and with one and three threads. ClipCheck, ScaleArqInit,
 * WtsFakeQuant and TransposeAB are checked for their results and, apart from ClipCheck, for the
 * message and the untouched buffers after bad input. The references fix the precision and order of
 * the arithmetic, so rewriting them in an algebraically equal form can break the comparisons.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kalibro/kalibro.h"
#include "support/test_support.h"

namespace {

using kalibro_test::Bits;
using kalibro_test::OutputCapture;
using kalibro_test::WithThreads;

using kalibro_test::ExpectBitsEqual;

// Besides being special inputs, these two serve as fill values for output buffers. No finite
// result equals them, so an element that was not written, or was written by mistake, stands out.
const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// ---------------------------------------------------------------- Ulq

// The definition, element by element.
std::vector<float> UlqReference(const std::vector<float>& in, float s, int o, int numBits) {
    // The upper bound is computed in double and narrowed once, while the lower bound is a float
    // product. With s = 0.5, o = -128 and 8 bits they are (-128 + 256 - 1) * 0.5 = 63.5 and -128 *
    // 0.5 = -64.
    const float clipMax = static_cast<float>((static_cast<double>(o) + std::pow(2.0, numBits) - 1.0) * s);
    const float clipMin = static_cast<float>(o) * s;
    std::vector<float> out(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        float c = in[i];
        // NaN fails both comparisons and passes through unclipped, so it comes out as NaN. A
        // min/max pair could turn it into a bound instead.
        if (c < clipMin) {
            c = clipMin;
        } else if (c > clipMax) {
            c = clipMax;
        }
        // roundf takes halves away from zero: -0.25 / 0.5 = -0.5 becomes -1 and gives -0.5.
        // Rounding half to even would give zero.
        out[i] = static_cast<float>(static_cast<double>(std::roundf(c / s)) * static_cast<double>(s));
    }
    return out;
}
std::vector<double> UlqReference(const std::vector<double>& in, float s, int o, int numBits) {
    const double clipMax = (static_cast<double>(o) + std::pow(2.0, numBits) - 1.0) * static_cast<double>(s);
    // Even for double data the lower bound is the float product, widened afterwards. Multiplying
    // in double could differ in the low bits, which the bitwise comparison would report.
    const double clipMin = static_cast<double>(static_cast<float>(o) * s);
    std::vector<double> out(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        double c = in[i];
        if (c < clipMin) {
            c = clipMin;
        } else if (c > clipMax) {
            c = clipMax;
        }
        out[i] = static_cast<double>(s) * std::round(c / static_cast<double>(s));
    }
    return out;
}

TEST(Ulq, WorkedExample) {
    // b = 8, s = 0.5, o = -128: clip [-64, 63.5]; 0.6 rounds to 1, -0.5 away to -1.
    std::vector<float> in{100.0f, 0.3f, -0.25f, -1000.0f};
    std::vector<float> out(4, kNan);
    float s = 0.5f;
    int o = -128;
    VexaCommon::Ulq<float>(in.data(), out.data(), 4, {1, &s}, {1, &o}, 8);
    EXPECT_EQ((std::vector<float>{63.5f, 0.5f, -0.5f, -64.0f}), out);
    std::vector<double> ind(in.begin(), in.end());
    std::vector<double> outd(4, 0.0);
    VexaCommon::Ulq<double>(ind.data(), outd.data(), 4, {1, &s}, {1, &o}, 8);
    EXPECT_EQ((std::vector<double>{63.5, 0.5, -0.5, -64.0}), outd);
}

template <typename T>
std::vector<T> UlqInput(size_t n, float s) {
    // Seeding with the length makes the input repeatable for a given n, and lengths do not share a
    // common prefix by design.
    std::mt19937 rng(static_cast<uint32_t>(n));
    std::uniform_real_distribution<double> dist(-3.0, 3.0);
    std::vector<T> v(n);
    for (T& x : v) {
        x = static_cast<T>(dist(rng));
    }
    // Exact halves of the step, signed zeros, out-of-range values, NaN and infinities.
    const T specials[] = {static_cast<T>(2.5 * s),  static_cast<T>(-2.5 * s), static_cast<T>(0.5 * s),
                          static_cast<T>(-0.5 * s), static_cast<T>(-0.0),     static_cast<T>(0.0),
                          static_cast<T>(1e9),      static_cast<T>(-1e9),     static_cast<T>(kNan),
                          static_cast<T>(-kNan),    static_cast<T>(kInf),     static_cast<T>(-kInf),
                          static_cast<T>(-0.2 * s)};
    // Every third element is replaced, cycling through the 13 special values, so 37 elements are
    // needed to see them all. Of the lengths used here only 100003 gets that far; n = 33 stops
    // after 11.
    for (size_t i = 0; i < n; i += 3) {
        v[i] = specials[(i / 3) % (sizeof(specials) / sizeof(specials[0]))];
    }
    return v;
}

template <typename T>
void CheckUlqAgainstReference() {
    const struct {
        float s;
        int o;
        int bits;
    } params[] = {{0.0123f, -128, 8}, {0.37f, -3, 4}, {1e-3f, -40000, 16}, {2.0f, 5, 3}};
    for (const auto& p : params) {
        // The lengths sit on and just past 8 and 16, where a loop working in blocks hands over to
        // its remainder. The long one gives several threads something to share.
        for (size_t n : {1u, 2u, 5u, 8u, 9u, 16u, 17u, 33u, 100003u}) {
            const std::vector<T> in = UlqInput<T>(n, p.s);
            const std::vector<T> expected = UlqReference(in, p.s, p.o, p.bits);
            float s = p.s;
            int o = p.o;
            for (int threads : {1, 3}) {
                // -12345 is a value the reference never produces for these parameters, so an
                // element skipped at the seam between two threads would fail the comparison.
                std::vector<T> out(n, static_cast<T>(-12345.0));
                WithThreads(threads, [&] {
                    VexaCommon::Ulq<T>(in.data(), out.data(), static_cast<int>(n), {1, &s}, {1, &o}, p.bits);
                });
                ExpectBitsEqual(expected, out, "n=" + std::to_string(n) + " threads=" + std::to_string(threads));
                // Input and output may be the same buffer. That holds only as long as each element
                // is read before it is overwritten and no result depends on a neighbour.
                std::vector<T> inPlace = in;
                WithThreads(threads, [&] {
                    VexaCommon::Ulq<T>(inPlace.data(), inPlace.data(), static_cast<int>(n), {1, &s}, {1, &o}, p.bits);
                });
                ExpectBitsEqual(expected, inPlace, "in place n=" + std::to_string(n));
            }
        }
    }
}

TEST(Ulq, FloatMatchesTheDefinitionAtAnyThreadCount) {
    CheckUlqAgainstReference<float>();
}
TEST(Ulq, DoubleMatchesTheDefinitionAtAnyThreadCount) {
    CheckUlqAgainstReference<double>();
}

// The length is signed, so a negative one must count as empty and not turn into a huge unsigned
// count. A processed element would read 1 here, not infinity.
TEST(Ulq, EmptyOrNegativeLengthWritesNothing) {
    float in = 1.0f;
    float out = kInf;
    float s = 1.0f;
    int o = 0;
    VexaCommon::Ulq<float>(&in, &out, 0, {1, &s}, {1, &o}, 8);
    VexaCommon::Ulq<float>(&in, &out, -4, {1, &s}, {1, &o}, 8);
    EXPECT_EQ(kInf, out);
}

// ---------------------------------------------------------------- UlqDiff

std::vector<float> UlqDiffReference(const std::vector<float>& x, const std::vector<float>& g,
                                    const std::vector<float>& p) {
    // The float version multiplies by 1/255 rounded to float and then widened, whereas the double
    // version below uses a more precise constant. Exchanging them would change the low bits of the
    // gradients.
    const double inv255 = static_cast<double>(0.003921568859368563f);
    float gMax = 0;
    float gMin = 0;
    const float range = p[2] - p[3];
    for (size_t i = 0; i < x.size(); ++i) {
        // Written with negated comparisons so that NaN counts as inside, in agreement with the
        // final else branch below.
        const bool inside = !(x[i] > p[0]) && !(x[i] < p[1]);
        // p[0] and p[1] decide whether x is clipped, while p[2] and p[3] define the range of the
        // step. Every clipped element uses p[3] in place of x: with 1.75 and -1.25 the range is 3,
        // t = -1.25 * 255 / 3 = -106.25, and the rounding error e is 0.25 / 255.
        const float t = (inside ? x[i] : p[3]) * 255.0f / range;
        const float e = static_cast<float>((static_cast<double>(std::roundf(t)) - static_cast<double>(t)) * inv255);
        if (x[i] > p[0]) {
            // An element above the upper bound passes its gradient to gMax: the factors 1 + e and
            // -e add up to 1. Below the lower bound the 1 moves to gMin, and inside the bounds the
            // factors cancel. std::fma rounds once per step, so both the fused form and the
            // element order are part of the expected bits.
            gMax = std::fma(1.0f + e, g[i], gMax);
            gMin = std::fma(-e, g[i], gMin);
        } else if (x[i] < p[1]) {
            gMax = std::fma(e, g[i], gMax);
            gMin = std::fma(1.0f - e, g[i], gMin);
        } else {
            gMax = std::fma(e, g[i], gMax);
            gMin = std::fma(-e, g[i], gMin);
        }
    }
    return {gMax, gMin};
}

std::vector<double> UlqDiffReference(const std::vector<double>& x, const std::vector<double>& g,
                                     const std::vector<double>& p) {
    double gMax = 0;
    double gMin = 0;
    const double range = p[2] - p[3];
    for (size_t i = 0; i < x.size(); ++i) {
        const bool inside = !(x[i] > p[0]) && !(x[i] < p[1]);
        const double t = (inside ? x[i] : p[3]) * 255.0 / range;
        const double e = (std::round(t) - t) * 0.00392156862745098;
        if (x[i] > p[0]) {
            // The double version uses plain products and sums where the float version uses
            // std::fma, with the same three cases and the same factors.
            gMax = gMax + (1.0 + e) * g[i];
            gMin = gMin - e * g[i];
        } else if (x[i] < p[1]) {
            gMax = gMax + e * g[i];
            gMin = gMin + (1.0 - e) * g[i];
        } else {
            gMax = gMax + e * g[i];
            gMin = gMin - e * g[i];
        }
    }
    return {gMax, gMin};
}

template <typename T>
void CheckUlqDiff() {
    std::mt19937 rng(5);
    // The range from -2 to 2.5 extends past both bounds, -1.3 and 1.7, so long inputs reach all
    // three branches.
    std::uniform_real_distribution<double> xs(-2.0, 2.5);
    std::uniform_real_distribution<double> gs(-1.0, 1.0);
    for (size_t n : {1u, 7u, 1000u}) {
        std::vector<T> x(n);
        std::vector<T> g(n);
        for (size_t i = 0; i < n; ++i) {
            x[i] = static_cast<T>(xs(rng));
            g[i] = static_cast<T>(gs(rng));
        }
        // The clip bounds 1.7 and -1.3 differ slightly from the range ends 1.75 and -1.25. If the
        // two pairs were mixed up, the results would no longer match.
        const std::vector<T> params{static_cast<T>(1.7), static_cast<T>(-1.3), static_cast<T>(1.75),
                                    static_cast<T>(-1.25)};
        ExpectBitsEqual(UlqDiffReference(x, g, params),
                        VexaCommon::UlqDiff<T>(x.data(), g.data(), static_cast<int>(n), params),
                        "n=" + std::to_string(n));
    }
}

TEST(UlqDiff, FloatMatchesTheDefinition) {
    CheckUlqDiff<float>();
}
TEST(UlqDiff, DoubleMatchesTheDefinition) {
    CheckUlqDiff<double>();
}

TEST(UlqDiff, InsideTheBoundsTheTwoGradientsCancel) {
    const std::vector<double> x{-0.9, 0.1, 0.33, 0.97};
    const std::vector<double> g{0.5, -0.25, 1.0, 2.0};
    const std::vector<double> r = VexaCommon::UlqDiff<double>(x.data(), g.data(), 4, {1.0, -1.0, 1.0, -1.0});
    // Each step adds e * g to one sum and subtracts it from the other, so they stay exact mirror
    // images. For x = 0.1, t = 0.1 * 255 / 2 = 12.75 rounds to 13 and e is about 0.25 / 255. The
    // check on r[0] rules out a pass by two zeros.
    EXPECT_EQ(0.0, r[0] + r[1]);
    EXPECT_NE(0.0, r[0]);
    // With length 0 the pointers are not read, so null is accepted and both gradients are 0.
    EXPECT_EQ((std::vector<float>{0, 0}), VexaCommon::UlqDiff<float>(nullptr, nullptr, 0, {1, -1, 1, -1}));
}

// ---------------------------------------------------------------- ClipCheck

struct ClipCase {
    // One table row: the four values passed in, the same four as they must be after the call, and
    // the return value. All but the NaNs are small integers, so one row serves float and double
    // exactly.
    const char* name;
    float clipMax, clipMin, lastMax, lastMin;
    float expMax, expMin, expLastMax, expLastMin;
    bool result;
};

class ClipCheckTable : public testing::TestWithParam<ClipCase> {};

// ClipCheck changes its four arguments in place. A maximum that is negative or NaN, or a minimum
// that is positive or NaN, is replaced by the last good one, and the bounds that result are stored
// as the new last ones. The return value is true when both had to be restored.
TEST_P(ClipCheckTable, RestoresAndRecords) {
    const ClipCase& c = GetParam();
    float clipMax = c.clipMax, clipMin = c.clipMin, lastMax = c.lastMax, lastMin = c.lastMin;
    EXPECT_EQ(c.result, VexaCommon::ClipCheck<float>(clipMax, clipMin, lastMax, lastMin));
    EXPECT_EQ(Bits(c.expMax), Bits(clipMax));
    EXPECT_EQ(Bits(c.expMin), Bits(clipMin));
    EXPECT_EQ(Bits(c.expLastMax), Bits(lastMax));
    EXPECT_EQ(Bits(c.expLastMin), Bits(lastMin));
    // The float call has already modified its variables, so the double call starts again from the
    // row.
    double dMax = c.clipMax, dMin = c.clipMin, dLastMax = c.lastMax, dLastMin = c.lastMin;
    EXPECT_EQ(c.result, VexaCommon::ClipCheck<double>(dMax, dMin, dLastMax, dLastMin));
    EXPECT_EQ(Bits(static_cast<double>(c.expMax)), Bits(dMax));
    EXPECT_EQ(Bits(static_cast<double>(c.expMin)), Bits(dMin));
    EXPECT_EQ(Bits(static_cast<double>(c.expLastMax)), Bits(dLastMax));
    EXPECT_EQ(Bits(static_cast<double>(c.expLastMin)), Bits(dLastMin));
}

// In the first row, 2 and 3 are out of order, so both bounds fall back to 5 and -5 although 2
// alone would be a legal maximum. The row names become part of the test names and must be unique
// and free of spaces.
INSTANTIATE_TEST_SUITE_P(Cases, ClipCheckTable,
                         testing::Values(ClipCase{"MaxNotAboveMin", 2, 3, 5, -5, 5, -5, 5, -5, true},
                                         ClipCase{"NegativeMax", -1, -3, 5, -5, 5, -3, 5, -3, false},
                                         ClipCase{"PositiveMin", 2, 1, 5, -5, 2, -5, 2, -5, false},
                                         ClipCase{"BothLegal", 2, -1, 5, -5, 2, -1, 2, -1, false},
                                         ClipCase{"NanMaxIsRestored", kNan, -1, 5, -5, 5, -1, 5, -1, false},
                                         ClipCase{"NanMinIsRestored", 2, kNan, 5, -5, 2, -5, 2, -5, false},
                                         ClipCase{"NanMaxAndPositiveMin", kNan, 1, 5, -5, 5, -5, 5, -5, true},
                                         ClipCase{"BothNan", kNan, kNan, 5, -5, 5, -5, 5, -5, true}),
                         [](const testing::TestParamInfo<ClipCase>& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------- ScaleArqInit

TEST(ScaleArqInit, WorkedScalesChannelInnermost) {
    // Element i belongs to channel i mod 3: {-1, 0.5}, {-1, 1}, {0, 0}.
    const std::vector<float> data{-1.0f, -1.0f, 0.0f, 0.5f, 1.0f, 0.0f};
    // With 8 bits, a channel's scale is the larger of max / 127 and -min / 128. Channel 0 compares
    // 0.5 / 127 with 1 / 128 and takes 0.0078125, while channel 1 takes 1 / 127. Channel 2 holds
    // only zeros and gets 1, which avoids a zero scale and a division by zero in the reciprocal.
    for (bool reciprocal : {false, true}) {
        std::vector<float> maxOut(3, kNan), minOut(3, kNan), scale(3, kNan);
        ASSERT_EQ(SUCCESS, VexaCommon::ScaleArqInit<float>(6, data.data(), maxOut.data(), minOut.data(),
                                                           {scale.data(), 3, 8, reciprocal}));
        EXPECT_EQ((std::vector<float>{0.5f, 1.0f, 0.0f}), maxOut);
        EXPECT_EQ((std::vector<float>{-1.0f, -1.0f, 0.0f}), minOut);
        // The reciprocal is expected as 1 / s1 computed from the rounded float, which need not be
        // exactly 127.
        const float s1 = 1.0f / 127.0f;
        if (reciprocal) {
            EXPECT_EQ((std::vector<float>{128.0f, 1.0f / s1, 1.0f}), scale);
        } else {
            EXPECT_EQ((std::vector<float>{0.0078125f, s1, 1.0f}), scale);
        }
    }
}

struct InitErrorCase {
    const char* name;
    int length;
    int channels;
    int bits;
    int status;
    std::string lines;
};

class ScaleArqInitErrors : public testing::TestWithParam<InitErrorCase> {};

// The buffers are filled with infinity and compared as a whole, so an error found after the first
// write would be caught too.
TEST_P(ScaleArqInitErrors, ReportAndWriteNothing) {
    const InitErrorCase& c = GetParam();
    const std::vector<float> data{1.0f, -2.0f};
    std::vector<float> maxOut(2, kInf), minOut(2, kInf), scale(2, kInf);
    OutputCapture out;
    EXPECT_EQ(c.status, VexaCommon::ScaleArqInit<float>(c.length, data.data(), maxOut.data(), minOut.data(),
                                                        {scale.data(), c.channels, c.bits, false}));
    EXPECT_EQ(c.lines, out.Lines());
    EXPECT_EQ(std::vector<float>(2, kInf), maxOut);
    EXPECT_EQ(std::vector<float>(2, kInf), minOut);
    EXPECT_EQ(std::vector<float>(2, kInf), scale);
}

// With one bit the positive limit 2^(bits - 1) - 1 is 0 and leaves nothing to divide the maximum
// by, so at least two bits are required. The last row shows that an empty tensor succeeds silently
// even with no channels.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScaleArqInitErrors,
    testing::Values(InitErrorCase{"OneBit", 2, 1, 1, BAD_PARAMETERS_ERROR,
                                  "[ERROR][ScaleArqInit][N] The numBits = 1 should be greater than 1!\n"},
                    InitErrorCase{"ZeroBits", 2, 1, 0, BAD_PARAMETERS_ERROR,
                                  "[ERROR][ScaleArqInit][N] The numBits = 0 should be greater than 1!\n"},
                    InitErrorCase{"NoChannel", 2, 0, 8, BAD_PARAMETERS_ERROR,
                                  "[ERROR][ScaleArqInit][N] The channelNum = 0 should be greater than 0!\n"},
                    InitErrorCase{"NegativeChannels", 2, -2, 8, BAD_PARAMETERS_ERROR,
                                  "[ERROR][ScaleArqInit][N] The channelNum = -2 should be greater than 0!\n"},
                    InitErrorCase{"NoChannelEmptyTensor", 0, 0, 8, SUCCESS, ""}),
    [](const testing::TestParamInfo<InitErrorCase>& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------- WtsFakeQuant

TEST(WtsFakeQuant, MatchesTheDefinitionPerChannel) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
    // 37 is not a multiple of the 4 channels, so the data ends partway through a group and channel
    // 0 gets one element more than the others.
    std::vector<float> data(37);
    for (float& x : data) {
        x = dist(rng);
    }
    data[0] = 1e-7f;
    // Two of the scales, 0 and 3e-7, lie below the 1e-6 threshold and take the corrected path; the
    // other two are used as they are.
    const std::vector<float> scale{0.015f, 0.0f, 7.5f, 3e-7f};
    for (bool reciprocal : {false, true}) {
        for (int bits : {2, 4, 8}) {
            std::vector<float> expected(data.size());
            // The limits are those of a signed integer: -2 to 1 for 2 bits, -8 to 7 for 4 bits and
            // -128 to 127 for 8 bits.
            const float lo = -static_cast<float>(std::pow(2.0, bits - 1));
            const float hi = static_cast<float>(std::pow(2.0, bits - 1) - 1.0);
            for (size_t i = 0; i < data.size(); ++i) {
                float s = scale[i % 4];
                // A small scale has 1e-6 added to it and is not replaced by 1e-6, so 3e-7 becomes
                // 1.3e-6. This has to come before the reciprocal, which would otherwise divide by
                // 0 for the second channel.
                s = s < 1e-6f ? s + 1e-6f : s;
                s = reciprocal ? 1.0f / s : s;
                const float q = std::min(std::max(std::roundf(data[i] / s), lo), hi);
                expected[i] = q * s;
            }
            std::vector<float> out(data.size(), kNan);
            ASSERT_EQ(SUCCESS, VexaCommon::WtsFakeQuant<float>({data.data(), 37, 4}, out.data(), scale.data(), bits,
                                                               reciprocal));
            ExpectBitsEqual(expected, out, "bits " + std::to_string(bits));
        }
    }
    // Scale 0 counts as 1e-6, and as 1 / 1e-6 when reciprocal.
    const float x = 3.2e-6f;
    const float zero = 0.0f;
    float out = 0;
    // 3.2e-6 / 1e-6 is about 3.2 and rounds to 3. The expected value is written as the same float
    // product, since the literal 3e-6 could differ in its last bit.
    ASSERT_EQ(SUCCESS, VexaCommon::WtsFakeQuant<float>({&x, 1, 1}, &out, &zero, 8, false));
    EXPECT_EQ(3.0f * 1e-6f, out);
    // With the reciprocal, the zero scale becomes about 1e6, so 2.6e6 gives a quotient near 2.6,
    // which also rounds to 3.
    const float big = 2.6e6f;
    ASSERT_EQ(SUCCESS, VexaCommon::WtsFakeQuant<float>({&big, 1, 1}, &out, &zero, 8, true));
    EXPECT_EQ(3.0f * (1.0f / 1e-6f), out);
}

// Zero channels are an error only when there is data. Both calls share one capture, so the single
// expected line also proves that the empty call prints nothing.
TEST(WtsFakeQuant, NoChannelWithDataIsRejected) {
    const float x = 1.0f;
    const float s = 1.0f;
    float out = kInf;
    OutputCapture cap;
    EXPECT_EQ(BAD_PARAMETERS_ERROR, VexaCommon::WtsFakeQuant<float>({&x, 1, 0}, &out, &s, 8, false));
    EXPECT_EQ(SUCCESS, VexaCommon::WtsFakeQuant<float>({&x, 0, 0}, &out, &s, 8, false));
    EXPECT_EQ("[ERROR][WtsFakeQuant][N] The channelNum = 0 should be greater than 0!\n", cap.Lines());
    EXPECT_EQ(kInf, out);
}

// ---------------------------------------------------------------- TransposeAB

TEST(TransposeAB, SwapsTheTwoOuterAxes) {
    // The matrix is transposed in its own buffer and the shape vector is swapped to match, so the
    // caller must read the data through the new shape afterwards.
    std::vector<float> m{1, 2, 3, 4, 5, 6};
    std::vector<int> shape{2, 3};
    VexaCommon::TransposeAB<float>(m.data(), 6, shape);
    EXPECT_EQ((std::vector<float>{1, 4, 2, 5, 3, 6}), m);
    EXPECT_EQ((std::vector<int>{3, 2}), shape);

    // 2 x 3 x 2: inner blocks of two move together.
    std::vector<double> t(12);
    for (size_t i = 0; i < t.size(); ++i) {
        t[i] = static_cast<double>(i);
    }
    // The block at row a and column b moves from offset (a * 3 + b) * 2 to (b * 2 + a) * 2. The
    // block {2, 3} at row 0, column 1 thus goes from offset 2 to offset 4.
    std::vector<int> s3{2, 3, 2};
    VexaCommon::TransposeAB<double>(t.data(), 12, s3);
    EXPECT_EQ((std::vector<double>{0, 1, 6, 7, 2, 3, 8, 9, 4, 5, 10, 11}), t);
    EXPECT_EQ((std::vector<int>{3, 2, 2}), s3);
}

struct TransposeErrorCase {
    const char* name;
    std::vector<int> shape;
    int length;
    std::string lines;
};

class TransposeErrors : public testing::TestWithParam<TransposeErrorCase> {};

// A pointer to a literal is set at compile time, so it is ready when the parameter table that uses
// it is built during static initialization.
const char* kLengthMessage = "[ERROR][TransposeAB][N] The length and length calculated by shape are different!\n";

// TransposeAB returns no status, so the printed line is the only sign of an error. The shape is
// compared as well as the data, because swapping the dimensions before a failed check would leave
// the two out of step.
TEST_P(TransposeErrors, ReportAndChangeNothing) {
    const TransposeErrorCase& c = GetParam();
    std::vector<float> data{1, 2, 3, 4, 5, 6};
    std::vector<int> shape = c.shape;
    OutputCapture out;
    VexaCommon::TransposeAB<float>(data.data(), c.length, shape);
    EXPECT_EQ(c.lines, out.Lines());
    EXPECT_EQ((std::vector<float>{1, 2, 3, 4, 5, 6}), data);
    EXPECT_EQ(c.shape, shape);
}

// The last row multiplies out to 2^93, which wraps to 0 even in 64 bits and would then match the
// length 0. Widening the product is therefore not enough; the overflow itself has to be noticed.
INSTANTIATE_TEST_SUITE_P(
    Cases, TransposeErrors,
    testing::Values(
        TransposeErrorCase{"OneDimension", {6}, 6, "[ERROR][TransposeAB][N] The shape dimensions less than 2!\n"},
        TransposeErrorCase{"LengthMismatch", {2, 2}, 6, kLengthMessage},
        // 65536 * 65536 wraps to 0 in 32 bits; in 64 bits it matches no length.
        TransposeErrorCase{"ProductWrapsIn32Bits", {65536, 65536}, 0, kLengthMessage},
        // The product of two negative dimensions is positive and equal to the length.
        TransposeErrorCase{"NegativeDimensions", {-2, -3}, 6, kLengthMessage},
        TransposeErrorCase{"HugeProduct", {1 << 30, 1 << 30, 1 << 30, 8}, 0, kLengthMessage}),
    [](const testing::TestParamInfo<TransposeErrorCase>& row) { return std::string(row.param.name); });

}  // namespace
