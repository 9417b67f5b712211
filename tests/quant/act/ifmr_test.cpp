/*
 * Checks IfmrQuant and its percentile search and candidate losses against sequential oracle
 * results or hand-worked numbers. In calibration the function reads the data and writes scale and
 * offset; in inference it reads those two and overwrites the data in place, so the tests check the
 * data as well as the factors. Seeded data goes to both the oracle and the tested code, and scales
 * are compared as bit patterns, so a changed rounding step fails. Outputs start at sentinels such
 * as -7 to expose a value that was not written. The failure tests compare the logged text along
 * with the status.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "kalibro/common/helpers.h"
#include "kalibro/common/status.h"
#include "kalibro/quant/ifmr.h"
#include "kalibro/quant/ifmr_internal.h"
#include "oracle/ifmr.h"
#include "quant/act/act_test_util.h"
#include "support/isa.h"

using act_test::Bits;
using act_test::OutputCapture;
using act_test::WithThreads;
using VexaCommon::IfmrParam;
using VexaCommon::MaxMinValue;

namespace {

using oracle::OracleError;
using oracle::OracleIfmr;
using oracle::OraclePercentile;
using oracle::OracleResult;

// ---- data ------------------------------------------------------------------

enum class Shape { Gaussian, Positive, Negative, Tiny };

// Draws in double and converts to T last, so for one seed the float data is the rounded form of
// the double data. The exact numbers may differ between standard libraries, because the standard
// fixes mt19937 but not the algorithm of normal_distribution; expected values must therefore be
// computed from the returned data and not stored as constants.
template <typename T>
std::vector<T> MakeData(unsigned int n, Shape shape, unsigned int seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal(0.3, 1.7);
    std::vector<T> x(n);
    for (unsigned int j = 0; j < n; ++j) {
        double v = normal(gen);
        // Hits indices 5, 102, 199 and so on, so a sample shorter than 6 has no outlier. The
        // scaling comes before the shape switch, so an outlier still gets the sign or the
        // shrinking of its shape.
        if (j % 97 == 5) {
            v *= 9.0;  // outliers for the percentile cut and the clipping
        }
        switch (shape) {
            case Shape::Positive:
                v = std::fabs(v);
                break;
            case Shape::Negative:
                v = -std::fabs(v);
                break;
            case Shape::Tiny:
                v *= 1e-4;
                break;
            default:
                break;
        }
        x[j] = static_cast<T>(v);
    }
    return x;
}

// Builds parameters for calibration; tests of inference set calibration to 1 on the result. The
// upper percentile comes before the lower one, and both default to 0.999999, which cuts next to
// nothing on small inputs.
IfmrParam Calib(bool withOffset, unsigned int bits, float start, float end, float step, float maxP = 0.999999f,
                float minP = 0.999999f) {
    return IfmrParam{0u, bits, withOffset, start, end, step, maxP, minP};
}

struct CalibCase {
    const char* name;
    unsigned int length;
    Shape shape;
    IfmrParam param;
};

// The rows vary length, sign, bit width and the ratio range. With ratios -0.5 to 1.0 in steps of
// 0.25, three of the seven candidates are zero or negative and cannot give a positive scale. The
// descending row has a negative step, so its quotient (0.7 - 1.3) / -0.02 is still about 30 and
// there are candidates to search; a falling range with a positive step is a different case, tested
// in NoCandidateUsesStartRatio.
const CalibCase kCalibCases[] = {
    {"offset_gauss_1", 1, Shape::Gaussian, Calib(true, 8, 0.7f, 1.3f, 0.01f)},
    {"offset_gauss_2", 2, Shape::Gaussian, Calib(true, 8, 0.7f, 1.3f, 0.01f)},
    {"offset_gauss_9", 9, Shape::Gaussian, Calib(true, 8, 0.7f, 1.3f, 0.01f)},
    {"offset_gauss_33", 33, Shape::Gaussian, Calib(true, 4, 0.5f, 1.5f, 0.05f, 0.9f, 0.9f)},
    {"offset_gauss_5000", 5000, Shape::Gaussian, Calib(true, 8, 0.7f, 1.3f, 0.01f, 0.99f, 0.99f)},
    {"offset_positive", 1000, Shape::Positive, Calib(true, 8, 0.8f, 1.2f, 0.01f)},
    {"offset_negative", 1000, Shape::Negative, Calib(true, 6, 0.8f, 1.2f, 0.01f)},
    {"offset_tiny", 777, Shape::Tiny, Calib(true, 8, 0.7f, 1.3f, 0.01f)},
    {"offset_negative_ratios", 400, Shape::Gaussian, Calib(true, 8, -0.5f, 1.0f, 0.25f)},
    {"sym_gauss_1", 1, Shape::Gaussian, Calib(false, 8, 0.7f, 1.3f, 0.01f)},
    {"sym_gauss_17", 17, Shape::Gaussian, Calib(false, 8, 0.7f, 1.3f, 0.01f, 1.0f, 1.0f)},
    {"sym_gauss_5000", 5000, Shape::Gaussian, Calib(false, 8, 0.7f, 1.3f, 0.01f, 0.99f, 0.99f)},
    {"sym_positive", 1000, Shape::Positive, Calib(false, 4, 0.5f, 2.0f, 0.03f)},
    {"sym_negative", 1000, Shape::Negative, Calib(false, 8, 0.8f, 1.2f, 0.01f)},
    {"sym_descending_ratios", 300, Shape::Gaussian, Calib(false, 8, 1.3f, 0.7f, -0.02f)},
    {"sym_negative_ratios", 300, Shape::Gaussian, Calib(false, 8, -1.0f, 1.0f, 0.1f)},
};

// Computes the oracle result once and holds both thread counts to it, so a result that depends on
// how the work is split fails for at least one of them.
template <typename T>
void ExpectCalibrationMatchesOracle(const CalibCase& c) {
    SCOPED_TRACE(c.name);
    // The seed depends on the length alone, so rows of equal length start from the same normal
    // draws and differ just by shape and parameters.
    std::vector<T> x = MakeData<T>(c.length, c.shape, c.length * 7u + 1u);
    const std::vector<T> before = x;
    const OracleResult expected = OracleIfmr(x, c.param);
    for (int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        // Values a successful calibration should not produce: a scale is positive, and the status
        // starts at -1, so a call that does nothing cannot pass.
        float scale = -7.0f;
        int offset = -7;
        int status = -1;
        WithThreads(threads, [&] {
            status = VexaCommon::IfmrQuant(x.data(), c.length, c.param, util::FloatData{1, &scale},
                                           util::IntData{1, &offset});
        });
        // ASSERT returns from this helper only. The remaining thread count of this case is
        // skipped, but the calling loop still goes on to the next case.
        ASSERT_EQ(status, SUCCESS);
        EXPECT_EQ(Bits(scale), Bits(expected.scale)) << scale << " vs " << expected.scale;
        EXPECT_EQ(offset, expected.offset);
        EXPECT_EQ(x, before);  // calibration only reads
    }
}

TEST(IfmrCalibration, FloatMatchesSequentialDefinitionOnBothThreadCounts) {
    for (const CalibCase& c : kCalibCases) {
        ExpectCalibrationMatchesOracle<float>(c);
    }
}

TEST(IfmrCalibration, DoubleMatchesSequentialDefinitionOnBothThreadCounts) {
    for (const CalibCase& c : kCalibCases) {
        ExpectCalibrationMatchesOracle<double>(c);
    }
}

// ---- the candidate losses: fast path, portable path, plain loop ----------

bool SameFloat(float a, float b) {
    // NaNs count as equal whatever their payload, since different instruction sequences may yield
    // different NaN bits. Everything else must match exactly, so 0.0 and -0.0 are different here.
    return (std::isnan(a) && std::isnan(b)) || Bits(a) == Bits(b);
}

// Variant 0 is random data, variant 1 integers and rounding edges, variant 2 random data with
// infinity and NaN. The lengths and candidate counts sit on and next to 8, 16 and 32, so that full
// groups as well as leftovers are covered.
TEST(IfmrCandidateLosses, FastAndPortablePathsEqualPlainLoopBitForBit) {
    std::mt19937 gen(11);
    std::uniform_real_distribution<float> uni(-3.0f, 3.0f);
    for (unsigned int variant = 0; variant < 3; ++variant)
        for (unsigned int n : {1u, 2u, 5u, 8u, 9u, 16u, 17u, 33u, 1000u}) {
            std::vector<float> x(n);
            for (float& v : x) {
                v = uni(gen);
            }
            if (variant == 1) {
                // Integers (no error at scale 1) around the rounding edge cases.
                for (unsigned int j = 0; j < n; ++j) {
                    // The cast to int has to come before the subtraction: j % 7 is unsigned, and 0
                    // - 3 would wrap to 4294967293 instead of giving -3. The values run from -3 to
                    // 3.
                    x[j] = static_cast<float>(static_cast<int>(j % 7) - 3);
                }
                // Catches rounding done as floor(v + 0.5): in float, 0.49999997 + 0.5 rounds up to
                // 1.0, so that method would give 1.
                x[0] = 0.49999997f;  // the float just below a half: rounds to 0
                // Indices up to 6 are written below, so shorter inputs keep their plain integers.
                if (n > 8) {
                    x[3] = 2.5f;  // half-way cases round away from zero
                    x[4] = -2.5f;
                    // This is 2^23 - 0.5, the largest float that still has a fractional part; from
                    // 2^23 on, neighbouring floats are at least 1 apart.
                    x[5] = 8388607.5f;
                    // Far below the -1e9 lower bound of candidate 0, so even the widest candidate
                    // has to clamp it.
                    x[6] = -1e30f;
                }
            }
            // Short inputs have no room for index 6, so for n up to 8 variant 2 is just another
            // random sample.
            if (n > 8 && variant == 2) {
                x[3] = std::numeric_limits<float>::infinity();
                x[6] = std::numeric_limits<float>::quiet_NaN();
            }
            for (unsigned int m : {1u, 7u, 8u, 9u, 31u, 32u, 33u, 61u}) {
                SCOPED_TRACE(testing::Message() << "variant=" << variant << " n=" << n << " m=" << m);
                VexaCommon::internal::IfmrCandidates<float> cands;
                for (unsigned int k = 0; k < m; ++k) {
                    // Clip bounds grow with k: k = 1 gives 0.17 and k = 2 gives 0.24. Even k uses
                    // 0.3 of the clip as its lower bound, so k = 2 covers about -0.072 to 0.24 and
                    // the ranges are not all symmetric.
                    const float clip = 0.1f + 0.07f * static_cast<float>(k);
                    if (k == 0) {
                        cands.Add(k, -1e9f, 1e9f, 1.0f);  // quotients equal the values
                    } else if (k % 5 == 4) {
                        // Crossed bounds make the result depend on which bound is applied first,
                        // so a path that swaps the order of min and max is found out.
                        cands.Add(k, 0.5f, -0.5f, 1.0f);  // lo above hi: clamp as written
                    } else {
                        cands.Add(k, -clip * (k % 2 ? 1.0f : 0.3f), clip, clip / 7.0f);
                    }
                }
                std::vector<float> plain(m);
                for (unsigned int k = 0; k < m; ++k) {
                    float loss = 0.0f;
                    for (unsigned int j = 0; j < n; ++j) {
                        // Adds in float and in index order. Float addition is not associative, so
                        // a faster path that regroups the terms of one candidate could end with
                        // different bits.
                        loss += OracleError(x[j], cands.lo[k], cands.hi[k], cands.scale[k], n);
                    }
                    plain[k] = loss;
                }
                for (int threads : {1, 3}) {
                    // Repeats the comparison per instruction set, so the portable and the fast
                    // code are held to the same plain sums.
                    kalibro_test::ForEachIsa([&](util::internal::Isa) {
                        // Filled with -1 and not with 0, because a candidate that loses nothing
                        // could have loss 0 and would hide a slot that was left unwritten.
                        std::vector<float> got(m, -1.0f);
                        WithThreads(threads,
                                    [&] { VexaCommon::internal::CandidateLosses(x.data(), n, cands, got.data()); });
                        for (unsigned int k = 0; k < m; ++k) {
                            EXPECT_TRUE(SameFloat(got[k], plain[k]))
                                << "k=" << k << " threads=" << threads << ": " << got[k] << " vs " << plain[k];
                        }
                    });
                }
            }
        }
}

// The data and the candidate bounds are double here, but the losses are still summed and returned
// as float, so the reference loop must also accumulate in float to match bit for bit.
TEST(IfmrCandidateLosses, DoublePathEqualsPlainLoop) {
    std::vector<double> x = MakeData<double>(333, Shape::Gaussian, 3);
    VexaCommon::internal::IfmrCandidates<double> cands;
    for (unsigned int k = 0; k < 19; ++k) {
        // Clips run from 0.5 to 5.9 over the 19 candidates, from cutting much of the sample to
        // cutting little more than the outliers.
        const double clip = 0.5 + 0.3 * k;
        cands.Add(k, -clip, clip, clip / 127.0);
    }
    for (int threads : {1, 3}) {
        std::vector<float> got(19);
        WithThreads(threads, [&] { VexaCommon::internal::CandidateLosses(x.data(), 333u, cands, got.data()); });
        for (unsigned int k = 0; k < 19; ++k) {
            float loss = 0.0f;
            for (double v : x) {
                loss += OracleError(v, cands.lo[k], cands.hi[k], cands.scale[k], 333u);
            }
            EXPECT_EQ(Bits(got[k]), Bits(loss)) << k;
        }
    }
}

// ---- edge cases --------------------------------------------------------

struct Factors {
    int status;
    float scale;
    int offset;
};

// Takes the vector by value because IfmrQuant wants a mutable pointer; callers can pass constants
// and reuse them. The sentinels stay in place if the call fails before writing, so check status
// before relying on scale or offset.
template <typename T>
Factors Calibrate(std::vector<T> x, const IfmrParam& p) {
    Factors f{-1, -7.0f, -7};
    f.status = VexaCommon::IfmrQuant(x.data(), static_cast<unsigned int>(x.size()), p, util::FloatData{1, &f.scale},
                                     util::IntData{1, &f.offset});
    return f;
}

// Zero data has no range, and a scale of 0 could not be used as a divisor, so 1 is expected. With
// an offset, 0 maps to the lowest 8-bit code, -2^7 = -128; without one the offset stays 0.
TEST(IfmrCalibration, AllZeroDataGivesUnitScale) {
    const std::vector<float> zeros(64, 0.0f);
    const Factors withOffset = Calibrate(zeros, Calib(true, 8, 0.7f, 1.3f, 0.01f));
    EXPECT_EQ(withOffset.status, SUCCESS);
    EXPECT_EQ(withOffset.scale, 1.0f);
    EXPECT_EQ(withOffset.offset, -128);
    const Factors symmetric = Calibrate(zeros, Calib(false, 8, 0.7f, 1.3f, 0.01f));
    EXPECT_EQ(symmetric.status, SUCCESS);
    EXPECT_EQ(symmetric.scale, 1.0f);
    EXPECT_EQ(symmetric.offset, 0);
}

TEST(IfmrCalibration, SymmetricTieTakesMinAndDividesBy128) {
    // One candidate (ratio 1): |max| == |min| == 2, so the divisor is 2^7.
    const Factors f = Calibrate(std::vector<float>{-2.0f, 0.5f, 2.0f}, Calib(false, 8, 1.0f, 1.0f, 0.1f, 1.0f, 1.0f));
    EXPECT_EQ(f.status, SUCCESS);
    EXPECT_EQ(Bits(f.scale), Bits(2.0f / 128.0f));
    // Now |max| = 2 exceeds |min| = 1.5, so the positive side decides and the divisor is 2^7 - 1 =
    // 127. Together with the tie above this pins the comparison: equal magnitudes go to the min
    // side.
    const Factors g = Calibrate(std::vector<float>{-1.5f, 0.5f, 2.0f}, Calib(false, 8, 1.0f, 1.0f, 0.1f, 1.0f, 1.0f));
    EXPECT_EQ(Bits(g.scale), Bits(2.0f / 127.0f));
}

TEST(IfmrCalibration, NoCandidateUsesStartRatio) {
    // endRatio < startRatio: count 0, factors from startRatio 0.5.
    const Factors f = Calibrate(std::vector<float>{-1.0f, 4.0f}, Calib(false, 8, 0.5f, 0.4f, 0.01f, 1.0f, 1.0f));
    EXPECT_EQ(f.status, SUCCESS);
    // The maximum 4 times the start ratio 0.5 is 2, and 2 is larger than the scaled minimum's
    // magnitude 0.5, so the divisor is 127.
    EXPECT_EQ(Bits(f.scale), Bits(2.0f / 127.0f));
}

// The count is a float quotient plus one, cut to an integer. (1.3 - 0.7) / 0.01 comes to about
// 59.999996 in float, giving 60 candidates and a last index of 59, where decimal arithmetic would
// give 61. (1.2 - 0.8) / 0.01 comes out just above 40, giving 41.
TEST(IfmrCalibration, CandidateCountFollowsSinglePrecisionQuotient) {
    // 10 outliers far above the upper cut make the loss fall with the ratio, so
    // the last candidate wins: 1.29 for 0.7..1.3 (60 candidates), 1.2 for
    // 0.8..1.2 (41 candidates).
    std::vector<float> x(1000);
    for (unsigned int j = 0; j < 1000; ++j) {
        x[j] = static_cast<float>(j % 100) / 100.0f;
    }
    for (unsigned int j = 0; j < 15; ++j) {
        // The value 2.0 fills ranks 6 to 15 from the top, so the 0.99 cut, about the 10th largest
        // of 1000, lands on 2.0 even if the rank is off by a few.
        x[j] = j < 5 ? 10.0f : 2.0f;
    }
    const Factors a = Calibrate(x, Calib(false, 16, 0.7f, 1.3f, 0.01f, 0.99f, 1.0f));
    EXPECT_EQ(a.status, SUCCESS);
    // fma rounds once. Multiplying and adding in two roundings could change the last bit of the
    // ratio and break the bit comparison.
    const float r59 = std::fma(0.01f, 59.0f, 0.7f);
    // The steps follow the tested arithmetic: the product in double, then a cast to float, then a
    // float division by 2^15 - 1 = 32767.
    EXPECT_EQ(Bits(a.scale), Bits(static_cast<float>(static_cast<double>(r59) * 2.0) / 32767.0f));
    const Factors b = Calibrate(x, Calib(false, 16, 0.8f, 1.2f, 0.01f, 0.99f, 1.0f));
    const float r40 = std::fma(0.01f, 40.0f, 0.8f);
    EXPECT_EQ(Bits(b.scale), Bits(static_cast<float>(static_cast<double>(r40) * 2.0) / 32767.0f));
}

TEST(IfmrCalibration, SkippedCandidatesNeverWin) {
    // Ratio -0.5 gives a negative candidate scale and is skipped; with a
    // zero-filled loss it would have won with scale 1. Ratio 1 must win.
    std::vector<float> x(200);
    for (unsigned int j = 0; j < 200; ++j) {
        x[j] = static_cast<float>(j) / 199.0f;
    }
    // The ratios are -0.5, 0, 0.5 and 1. Ratio 0.5 clips the upper half of the data, while ratio 1
    // covers 0 to 1 in full, giving scale 1/255 and offset -128.
    const Factors f = Calibrate(x, Calib(true, 8, -0.5f, 1.0f, 0.5f, 1.0f, 1.0f));
    EXPECT_EQ(f.status, SUCCESS);
    EXPECT_EQ(Bits(f.scale), Bits(1.0f / 255.0f));
    EXPECT_EQ(f.offset, -128);

    // Symmetric: the ratio-2 candidate's scale exceeds 1/FLT_EPSILON and is
    // rejected (two lines); ratio 1 is chosen and passes the final check.
    std::vector<float> big{-1.0e9f, 5.0e8f, 1.0e9f};
    OutputCapture capture;
    const Factors g = Calibrate(big, Calib(false, 8, 1.0f, 2.0f, 1.0f, 1.0f, 1.0f));
    EXPECT_EQ(capture.Lines(),
              "[ERROR][ProcessScale][N] Not support scale greater than 1 / FLT_EPSILON.\n"
              "[ERROR][IfmrQuantWithoutOffset][N] [IfmrQuantWithoutOffset]scale is illegal.\n");
    EXPECT_EQ(g.status, SUCCESS);
    EXPECT_EQ(Bits(g.scale), Bits(1.0e9f / 128.0f));
}

// Comparing the two runs with each other and one of them with the oracle tells apart a threading
// difference and an error common to both.
TEST(IfmrCalibration, ResultDoesNotDependOnThreadCountForLargeInput) {
    std::vector<float> x = MakeData<float>(200000, Shape::Gaussian, 5);
    for (bool withOffset : {true, false}) {
        const IfmrParam p = Calib(withOffset, 8, 0.7f, 1.3f, 0.01f);
        Factors one{};
        Factors three{};
        WithThreads(1, [&] { one = Calibrate(x, p); });
        WithThreads(3, [&] { three = Calibrate(x, p); });
        EXPECT_EQ(one.status, SUCCESS);
        EXPECT_EQ(Bits(one.scale), Bits(three.scale));
        EXPECT_EQ(one.offset, three.offset);
        const OracleResult expected = OracleIfmr(x, p);
        EXPECT_EQ(Bits(one.scale), Bits(expected.scale));
        EXPECT_EQ(one.offset, expected.offset);
    }
}

// ---- percentile search ---------------------------------------------------

// The exported signatures take the data as a plain (non-const) pointer.
static_assert(std::is_same<decltype(&VexaCommon::FindMaxAndMinValueWithPercentile<float>),
                           int (*)(float*, unsigned int, MaxMinValue<float>&, float, float)>::value,
              "FindMaxAndMinValueWithPercentile<float> signature");
static_assert(std::is_same<decltype(&VexaCommon::FindMaxAndMinValueWithPercentile<double>),
                           int (*)(double*, unsigned int, MaxMinValue<double>&, float, float)>::value,
              "FindMaxAndMinValueWithPercentile<double> signature");

TEST(IfmrPercentile, CutsAndPaths) {
    // The size makes the cuts easy to follow: at 0.999999 about one value lies beyond the cut, so
    // this percentile asks for the extreme itself.
    std::vector<float> x(1000000);
    std::mt19937 gen(2);
    std::uniform_real_distribution<float> uni(-5.0f, 5.0f);
    for (float& v : x) {
        v = uni(gen);
    }
    // 0.99 on 10^6 values: the 10,000th largest (heap path); 0.5: the
    // 500,000th (selection on a copy). Both against a full sort.
    for (float p : {0.999999f, 0.99f, 0.5f}) {
        MaxMinValue<float> mm{};
        ASSERT_EQ(VexaCommon::FindMaxAndMinValueWithPercentile(x.data(), 1000000u, mm, p, p), SUCCESS);
        const MaxMinValue<float> expected = OraclePercentile(x, p, p);
        EXPECT_EQ(Bits(mm.maxValue), Bits(expected.maxValue)) << p;
        EXPECT_EQ(Bits(mm.minValue), Bits(expected.minValue)) << p;
    }
}

// The range must include zero, so a positive minimum or a negative maximum becomes 0. At
// percentile 1 the count beyond the cut is 0, yet the extreme value is still taken. At a lower
// percentile of 0 the rank is the full length: for {1, 7, 2, 3} that is the largest value, 7,
// which then becomes 0. NaN sorts after the numbers in both directions, and a cut that lands on
// NaN gives 0.
TEST(IfmrPercentile, EdgeCuts) {
    struct Row {
        const char* name;
        std::vector<double> data;
        float maxP;
        float minP;
        double maxValue;
        double minValue;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Row rows[] = {
        {"max_percentile_one_takes_largest", {1.0, 7.0, -2.0, 3.0}, 1.0f, 1.0f, 7.0, -2.0},
        {"min_percentile_zero_takes_largest_then_zero", {1.0, 7.0, 2.0, 3.0}, 1.0f, 0.0f, 7.0, 0.0},
        {"min_percentile_zero_negative_data", {-1.0, -7.0}, 1.0f, 0.0f, 0.0, -1.0},
        {"all_positive_min_is_zero", {1.0, 2.0, 3.0}, 1.0f, 1.0f, 3.0, 0.0},
        {"all_negative_max_is_zero", {-1.0, -2.0, -3.0}, 1.0f, 1.0f, 0.0, -3.0},
        {"nan_ranks_behind_numbers", {nan, 4.0, nan, -4.0}, 1.0f, 1.0f, 4.0, -4.0},
        {"nan_statistic_gives_zero", {nan, nan, 5.0}, 1.0f, 0.0f, 5.0, 0.0},
        {"all_nan_gives_zero", {nan, nan}, 1.0f, 1.0f, 0.0, 0.0},
    };
    for (const Row& r : rows) {
        // Neither -9 is an expected result, so an output left unwritten shows up.
        MaxMinValue<double> mm{-9.0, -9.0};
        std::vector<double> data = r.data;
        EXPECT_EQ(VexaCommon::FindMaxAndMinValueWithPercentile(data.data(), static_cast<unsigned int>(data.size()), mm,
                                                               r.maxP, r.minP),
                  SUCCESS)
            << r.name;
        // The bit comparison also requires a positive zero; -0.0 would fail where a plain == would
        // accept it.
        EXPECT_EQ(Bits(mm.maxValue), Bits(r.maxValue)) << r.name;
        EXPECT_EQ(Bits(mm.minValue), Bits(r.minValue)) << r.name;
    }
}

// ---- inference -------------------------------------------------------------

TEST(IfmrInference, WorkedExampleFloatAndDouble) {
    IfmrParam p = Calib(false, 8, 0.7f, 1.3f, 0.01f);
    p.calibration = 1;
    float scale = 0.5f;
    int offset = 0;
    std::vector<float> x{1.25f, -1.25f, 100.0f, -100.0f};
    EXPECT_EQ(VexaCommon::IfmrQuant(x.data(), 4, p, util::FloatData{1, &scale}, util::IntData{1, &offset}), SUCCESS);
    // With scale 0.5, 1.25 becomes 2.5, rounds away from zero to 3 and returns as 1.5. 100 becomes
    // 200, is clamped to 127 and returns as 63.5; -100 is clamped to -128 and returns as -64.
    EXPECT_EQ(x, (std::vector<float>{1.5f, -1.5f, 63.5f, -64.0f}));
    std::vector<double> y{1.25, -1.25, 100.0, 0.1};
    EXPECT_EQ(VexaCommon::IfmrQuant(y.data(), 4, p, util::FloatData{1, &scale}, util::IntData{1, &offset}), SUCCESS);
    EXPECT_EQ(y, (std::vector<double>{1.5, -1.5, 63.5, 0.0}));
    // With an offset the clamp range shifts: [-128, 127] - 10 in code units.
    offset = 10;
    std::vector<float> z{100.0f, -100.0f, 3.0f};
    EXPECT_EQ(VexaCommon::IfmrQuant(z.data(), 3, p, util::FloatData{1, &scale}, util::IntData{1, &offset}), SUCCESS);
    EXPECT_EQ(z, (std::vector<float>{58.5f, -69.0f, 3.0f}));
    EXPECT_EQ(scale, 0.5f);
    EXPECT_EQ(offset, 10);
    // Length 0 with a valid scale: nothing to do.
    EXPECT_EQ(VexaCommon::IfmrQuant(z.data(), 0, p, util::FloatData{1, &scale}, util::IntData{1, &offset}), SUCCESS);
}

// ---- failure table ---------------------------------------------------------

struct FailureRow {
    const char* name;
    std::vector<float> data;
    bool nullData;
    uint32_t scaleLength;
    IfmrParam param;
    float scaleIn;
    int expectedStatus;
    const char* expectedLines;
    // False for the rows whose final scale is rejected; for those the test makes no claim about
    // the scale buffer.
    bool scaleUntouched;
    bool zeroLength = false;  // a valid pointer with length 0
};

// With calibration set to 1 the scale is an input, which is why the inference rows supply scaleIn.
IfmrParam Infer(float unusedStart = 0.7f) {
    IfmrParam p = Calib(true, 8, unusedStart, 1.3f, 0.01f);
    p.calibration = 1;
    return p;
}

IfmrParam WithCalibration(unsigned int calibration) {
    IfmrParam p = Calib(true, 8, 0.7f, 1.3f, 0.01f);
    p.calibration = calibration;
    return p;
}

TEST(IfmrFailures, MessagesAndStatuses) {
    const std::vector<float> some{-1.0f, 0.5f, 2.0f};
    // Large enough that even ratio 1 is rejected: 2e10 / 255 and 1e10 / 128 are both about 7.8e7,
    // above the limit of 8388608. The search then has no valid candidate, and the final scale
    // fails as well.
    const std::vector<float> huge{-1.0e10f, 1.0e10f};
    const float nanf = std::numeric_limits<float>::quiet_NaN();
    // The text is matched whole, including whether it ends in a newline. With 1 bit and no offset
    // the positive limit 2^0 - 1 is 0: if the maximum dominates, the search itself fails with
    // GENERIC_ERROR; if the minimum dominates, the later scale calculation fails with
    // NUMERICAL_ERROR. A step of 1e-8 over a range of 1 asks for about 10^8 candidates, above
    // 2^24, and is printed as 0.000000.
    const FailureRow rows[] = {
        {"null_data",
         {},
         true,
         1,
         Calib(true, 8, 0.7f, 1.3f, 0.01f),
         0.0f,
         BAD_PARAMETERS_ERROR,
         "[ERROR][CheckIfmrQuantParams][N] Empty pointer, all input tensor is empty\n"
         "[ERROR][IfmrQuantInternel][N] CheckIfmrQuantParams failed.",
         true},
        {"scale_length_2", some, false, 2, Calib(true, 8, 0.7f, 1.3f, 0.01f), 0.0f, BAD_PARAMETERS_ERROR,
         "[ERROR][CheckIfmrQuantParams][N] scale.length = 2 and offset.length = 1 should be 1.\n"
         "[ERROR][IfmrQuantInternel][N] CheckIfmrQuantParams failed.",
         true},
        {"calibration_2", some, false, 1, WithCalibration(2), 0.0f, BAD_PARAMETERS_ERROR,
         "[ERROR][IfmrQuantInternel][N] ifmrParam.calibration = 2.\n", true},
        {"length_0", some, false, 1, Calib(true, 8, 0.7f, 1.3f, 0.01f), 0.0f, NUMERICAL_ERROR,
         "[ERROR][FindMaxAndMinValueWithPercentile][N] maxSize > length may rise array bound error!\n"
         "[ERROR][IfmrQuantCalibration][N] FindMaxAndMinValueWithPercentile failed.\n",
         true, true},
        {"percentile_above_one", some, false, 1, Calib(true, 8, 0.7f, 1.3f, 0.01f, 2.0f), 0.0f, NUMERICAL_ERROR,
         "[ERROR][FindMaxAndMinValueWithPercentile][N] maxSize > length may rise array bound error!\n"
         "[ERROR][IfmrQuantCalibration][N] FindMaxAndMinValueWithPercentile failed.\n",
         true},
        {"offset_bits_0", some, false, 1, Calib(true, 0, 0.7f, 1.3f, 0.01f), 0.0f, GENERIC_ERROR,
         "[ERROR][IfmrQuantWithOffset][N] [IfmrQuantWithOffset]maxLimit should not be zero.\n"
         "[ERROR][IfmrQuantCalibration][N] IfmrQuantWithOffset failed.\n",
         true},
        {"offset_final_scale_rejected", huge, false, 1, Calib(true, 8, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f), 0.0f,
         NUMERICAL_ERROR,
         "[ERROR][ProcessScale][N] Not support scale greater than 1 / FLT_EPSILON.\n"
         "[ERROR][ProcessScale][N] Not support scale greater than 1 / FLT_EPSILON.\n"
         "[ERROR][CalScaleWithOffset][N] [CalScaleWithOffset]scale failed.\n"
         "[ERROR][IfmrQuantCalibration][N] CalScaleWithOffset failed.\n",
         false},
        {"sym_bits_1_positive",
         {-1.0f, 2.0f},
         false,
         1,
         Calib(false, 1, 0.7f, 1.3f, 0.01f, 1.0f, 1.0f),
         0.0f,
         GENERIC_ERROR,
         "[ERROR][IfmrQuantWithoutOffset][N] [IfmrQuantWithoutOffset]maxLimit should not be zero.\n"
         "[ERROR][IfmrQuantCalibration][N] IfmrQuantWithoutOffset failed.\n",
         true},
        {"sym_bits_1_negative",
         {-2.0f, 1.0f},
         false,
         1,
         Calib(false, 1, 0.7f, 1.3f, 0.01f, 1.0f, 1.0f),
         0.0f,
         NUMERICAL_ERROR,
         "[ERROR][CalScaleWithoutOffset][N] [CalScaleWithoutOffset]min or max should not be zero.\n"
         "[ERROR][IfmrQuantCalibration][N] CalScaleWithoutOffset failed.\n",
         true},
        {"sym_final_scale_rejected", huge, false, 1, Calib(false, 8, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f), 0.0f,
         NUMERICAL_ERROR,
         "[ERROR][ProcessScale][N] Not support scale greater than 1 / FLT_EPSILON.\n"
         "[ERROR][IfmrQuantWithoutOffset][N] [IfmrQuantWithoutOffset]scale is illegal.\n"
         "[ERROR][ProcessScale][N] Not support scale greater than 1 / FLT_EPSILON.\n"
         "[ERROR][CalScaleWithoutOffset][N] [CalScaleWithoutOffset]scale failed.\n"
         "[ERROR][IfmrQuantCalibration][N] CalScaleWithoutOffset failed.\n",
         false},
        {"step_zero", some, false, 1, Calib(true, 8, 0.7f, 1.3f, 0.0f), 0.0f, BAD_PARAMETERS_ERROR,
         "[ERROR][IfmrQuantCalibration][N] startRatio = 0.700000, endRatio = 1.300000 and step = 0.000000 do not "
         "give a finite candidate count of at most 16777216.\n",
         true},
        {"step_nan", some, false, 1, Calib(true, 8, 0.7f, 1.3f, nanf), 0.0f, BAD_PARAMETERS_ERROR,
         "[ERROR][IfmrQuantCalibration][N] startRatio = 0.700000, endRatio = 1.300000 and step = nan do not "
         "give a finite candidate count of at most 16777216.\n",
         true},
        {"count_above_2_24", some, false, 1, Calib(true, 8, 0.0f, 1.0f, 1e-8f), 0.0f, BAD_PARAMETERS_ERROR,
         "[ERROR][IfmrQuantCalibration][N] startRatio = 0.000000, endRatio = 1.000000 and step = 0.000000 do not "
         "give a finite candidate count of at most 16777216.\n",
         true},
        {"inference_tiny_scale", some, false, 1, Infer(), 1e-17f, NUMERICAL_ERROR,
         "[ERROR][ClipAndQuant][N] scale value should not be less than zero!\n"
         "[ERROR][IfmrQuantInference][N] ClipAndQuant failed.\n",
         true},
        {"inference_negative_scale", some, false, 1, Infer(), -0.5f, NUMERICAL_ERROR,
         "[ERROR][ClipAndQuant][N] scale value should not be less than zero!\n"
         "[ERROR][IfmrQuantInference][N] ClipAndQuant failed.\n",
         true},
    };
    for (const FailureRow& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<float> data = r.data;
        // Two slots, because one row passes a scale length of 2 and the buffer should really be
        // that long.
        float scale[2] = {r.scaleIn, r.scaleIn};
        int offset = -99;
        // Created inside the loop, so the text of one row is not mixed into the next.
        OutputCapture capture;
        const int status = VexaCommon::IfmrQuant(r.nullData ? nullptr : data.data(),
                                                 r.zeroLength ? 0u : static_cast<unsigned int>(data.size()), r.param,
                                                 util::FloatData{r.scaleLength, scale}, util::IntData{1, &offset});
        EXPECT_EQ(capture.Lines(), r.expectedLines);
        EXPECT_EQ(status, r.expectedStatus);
        // This matters most for the inference rows, where success overwrites the data in place:
        // the scale has to be rejected before the first element is changed.
        EXPECT_EQ(data, r.data) << "data must be untouched on failure";
        EXPECT_EQ(offset, -99) << "offset is written only on success";
        if (r.scaleUntouched) {
            EXPECT_EQ(Bits(scale[0]), Bits(r.scaleIn));
        }
    }
}

TEST(IfmrFailures, DoubleOverloadReportsTheSameLines) {
    std::vector<double> data{-1.0, 2.0};
    // Positive, but so small that it is refused with the same message as a negative scale.
    float scale = 1e-17f;
    int offset = 0;
    OutputCapture capture;
    const int status =
        VexaCommon::IfmrQuant(data.data(), 2, Infer(), util::FloatData{1, &scale}, util::IntData{1, &offset});
    EXPECT_EQ(capture.Lines(),
              "[ERROR][ClipAndQuant][N] scale value should not be less than zero!\n"
              "[ERROR][IfmrQuantInference][N] ClipAndQuant failed.\n");
    EXPECT_EQ(status, NUMERICAL_ERROR);
    EXPECT_EQ(data, (std::vector<double>{-1.0, 2.0}));
}

}  // namespace

namespace {

// Passes valid data with a null scale, then with a null offset, so the failure can come just from
// the factor buffers. The inner blocks end one capture before the next begins.
TEST(IfmrFailures, NullFactorBuffersAndNullPercentileData) {
    std::vector<float> data{1.0f, 2.0f};
    int offset = 0;
    float scale = 0.0f;
    {
        OutputCapture capture;
        EXPECT_EQ(VexaCommon::IfmrQuant(data.data(), 2, Calib(true, 8, 0.7f, 1.3f, 0.01f), util::FloatData{1, nullptr},
                                        util::IntData{1, &offset}),
                  BAD_PARAMETERS_ERROR);
        EXPECT_EQ(capture.Lines(),
                  "[ERROR][CheckIfmrQuantParams][N] Empty pointer, all input tensor is empty\n"
                  "[ERROR][IfmrQuantInternel][N] CheckIfmrQuantParams failed.");
    }
    {
        OutputCapture capture;
        EXPECT_EQ(VexaCommon::IfmrQuant(data.data(), 2, Calib(true, 8, 0.7f, 1.3f, 0.01f), util::FloatData{1, &scale},
                                        util::IntData{1, nullptr}),
                  BAD_PARAMETERS_ERROR);
        // The text is read but not compared; for a null offset this test pins the status alone.
        capture.Lines();
    }
    MaxMinValue<float> mm{};
    OutputCapture capture;
    // The explicit <float> is needed because T cannot be deduced from nullptr. Called directly,
    // the search logs its own line without those of the IfmrQuant layers around it.
    EXPECT_EQ(VexaCommon::FindMaxAndMinValueWithPercentile<float>(nullptr, 4, mm, 1.0f, 1.0f), BAD_PARAMETERS_ERROR);
    EXPECT_EQ(capture.Lines(),
              "[ERROR][FindMaxAndMinValueWithPercentile][N] Empty pointer, all input tensor is empty\n");
}

}  // namespace
