/*
 * Checks NUQ weight quantisation, in which weights become 8-bit codes, the codes are clustered by
 * weighted k-means and each weight is rewritten from the centre its code went to. Hand-worked
 * cases come first, then runs against nuq_oracle that have to agree bit for bit on each
 * instruction set and, in the sweep, at 1 and 3 threads. The oracle and the kernel both overwrite
 * the weights in place, so the tests keep the input apart and give each run its own copy. The
 * later tests bound the error, check the integer codes of NuqReal, and compare return code,
 * printed lines and untouched buffers on failure.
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
#include "oracle/nuq.h"
#include "support/isa.h"
#include "support/quant_views.h"
#include "support/test_support.h"

namespace {

using kalibro_test::Bits;
using kalibro_test::OutputCapture;
using VexaCommon::NuqParam;

// Compares through Bits because operator== is the wrong test for a bit-for-bit claim: it takes 0
// and -0 as equal and a NaN as different from itself. An ASSERT in a helper returns from the
// helper alone, so after a mismatch here the calling test still goes on to its next check.
template <typename T>
void ExpectBitsEqual(const std::vector<T>& expected, const std::vector<T>& actual, const std::string& what) {
    // The sizes are settled first because the loop indexes both vectors with one counter.
    ASSERT_EQ(expected.size(), actual.size()) << what;
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(Bits(expected[i]), Bits(actual[i]))
            << what << " at " << i << ": " << expected[i] << " vs " << actual[i];
    }
}

using kalibro_test::Views;

// ---------------------------------------------------------------- worked examples

struct WorkedCase {
    const char* name;
    std::vector<float> data;
    unsigned channels;
    // Cluster count, use of an offset, and number of least-squares rounds after the clustering.
    // With 0 rounds the 8-bit scale stays as it was.
    NuqParam param;
    std::vector<float> scale;
    std::vector<int> offset;
    // Centres in code units and in seeding order, not sorted: the two-centre cases expect {32,
    // -128}.
    std::vector<float> centers;
    // Weights after quantisation, here centre times scale since the cases have no offset: -8 *
    // 0.03125 = -0.25.
    std::vector<float> result;
};

class NuqWorked : public testing::TestWithParam<WorkedCase> {};

// The cases are exact in float, so both instantiations meet them.
TEST_P(NuqWorked, FloatAndDoubleGiveTheWorkedValues) {
    const WorkedCase& c = GetParam();
    {
        std::vector<float> data = c.data;
        std::vector<float> work;
        std::vector<float> centers;
        Views v(c.channels);
        // Calibration works on its own copy, so the NuqQuant call below starts from the unchanged
        // weights whatever calibration does to its buffer.
        std::vector<float> copy = c.data;
        ASSERT_EQ(SUCCESS, VexaCommon::NuqCalibrationCpuKernel<float>(copy.data(), work, centers, copy.size(), c.param,
                                                                      v.s(), v.o()));
        ExpectBitsEqual(c.centers, centers, "centres");
        Views w(c.channels);
        ASSERT_EQ(SUCCESS, VexaCommon::NuqQuant(data.data(), data.size(), c.param, w.s(), w.o()));
        ExpectBitsEqual(c.scale, w.scale, "scale");
        EXPECT_EQ(c.offset, w.offset);
        ExpectBitsEqual(c.result, data, "weights");
    }
    {
        // Widening float to double is exact, so the double kernel starts from the same numbers,
        // and the expected weights can be widened for the comparison in the same way. The scales
        // are float in both instantiations.
        std::vector<double> data(c.data.begin(), c.data.end());
        Views v(c.channels);
        ASSERT_EQ(SUCCESS, VexaCommon::NuqKernel<double>(data.data(), data.size(), c.param, v.s(), v.o()));
        ExpectBitsEqual(c.scale, v.scale, "scale");
        EXPECT_EQ(c.offset, v.offset);
        ExpectBitsEqual(std::vector<double>(c.result.begin(), c.result.end()), data, "weights");
    }
}

// Codes of {-4, 0.5, 1, 1.5} with the symmetric 8-bit scale 4/128: {-128, 16, 32, 48}.
INSTANTIATE_TEST_SUITE_P(
    Cases, NuqWorked,
    testing::Values(
        // K = 1: the centre starts at the median 24, moves to the mean -8 and stays.
        WorkedCase{"OneCentreMovesToTheMean",
                   {-4, 0.5f, 1, 1.5f},
                   1,
                   {1, false, 0},
                   {0.03125f},
                   {0},
                   {-8},
                   {-0.25f, -0.25f, -0.25f, -0.25f}},
        // The least-squares scale of four equal levels -8: sum(x * -8) / (4 * 64) = 8 / 256.
        WorkedCase{"OneCentreRefitKeepsTheScale",
                   {-4, 0.5f, 1, 1.5f},
                   1,
                   {1, false, 3},
                   {0.03125f},
                   {0},
                   {-8},
                   {-0.25f, -0.25f, -0.25f, -0.25f}},
        // K = 2: seeding adds -128 (both thresholds fall below the first prefix
        // sum); Lloyd moves 24 to 32.
        WorkedCase{"TwoCentres", {-4, 0.5f, 1, 1.5f}, 1, {2, false, 0}, {0.03125f}, {0}, {32, -128}, {-4, 1, 1, 1}},
        // Refit: (512 + 16 + 32 + 48) / (16384 + 3 * 1024) = 608 / 19456 = 1 / 32.
        WorkedCase{
            "TwoCentresRefit", {-4, 0.5f, 1, 1.5f}, 1, {2, false, 1}, {0.03125f}, {0}, {32, -128}, {-4, 1, 1, 1}},
        // All codes 0: the median is 0, the first shift is 0, k-means stops at
        // once; the least-squares 0 / 0 becomes scale 1.
        WorkedCase{"ZerosStopAtOnce", {0, 0, 0, 0}, 2, {3, false, 2}, {1.0f, 1.0f}, {0, 0}, {0, 0, 0}, {0, 0, 0, 0}}),
    [](const testing::TestParamInfo<WorkedCase>& row) { return std::string(row.param.name); });

// The weights 0.2 and 0.8 are 1 / 5 and 4 / 5, the squared scales over their sum, repeated for the
// two values of each channel. The median of an even count is the mean of the middle pair: {4, 1,
// 3, 2} gives (2 + 3) / 2 = 2.5.
TEST(NuqHelpers, WeightMedianAndSeedingOnSmallInputs) {
    std::vector<float> scales{1.0f, 2.0f};
    const std::vector<double> w = VexaCommon::Weight(4, {2, scales.data()}, 2);
    EXPECT_EQ((std::vector<double>{0.2, 0.2, 0.8, 0.8}), w);

    EXPECT_EQ(2.0f, VexaCommon::Median<float>({3, 1, 2}));
    EXPECT_EQ(2.5, VexaCommon::Median<double>({4, 1, 3, 2}));

    std::vector<double> values{-128, 16, 32, 48};
    std::vector<double> centers(2);
    // The size of centers sets how many seeds are made. The first is the median (16 + 32) / 2 =
    // 24, which need not be one of the values; the second is the value -128.
    VexaCommon::KmeansInit(values, centers);
    EXPECT_EQ((std::vector<double>{24, -128}), centers);
}

// ---------------------------------------------------------------- against the reference

struct RefCase {
    const char* name;
    unsigned channels;
    // Values per channel. The data holds channels * n of them, one channel after the other.
    unsigned n;
    unsigned K;
    bool withOffset;
    unsigned steps;
    int kind;  // 0 random, 1 grid (ties), 2 constant, 3 three values
};

// Draws are made in double and cast to T last, so the float and double runs of one seed see the
// same numbers up to rounding. A single generator runs on through the channels, which keeps their
// random values different.
template <typename T>
std::vector<T> MakeData(const RefCase& c, uint32_t seed) {
    std::mt19937 rng(seed);
    // Widened before the multiplication, so the product is formed in size_t rather than in
    // unsigned.
    std::vector<T> data(static_cast<size_t>(c.channels) * c.n);
    for (unsigned ch = 0; ch < c.channels; ++ch) {
        // Shift and spread grow with the channel so that the channels need different scales:
        // channel 2 is centred at 0.6 with a spread of 1.0. They matter for kind 0 alone.
        const double shift = 0.3 * ch;
        const double spread = 0.5 + 0.25 * ch;
        std::normal_distribution<double> normal(shift, spread);
        std::uniform_int_distribution<int> grid(-6, 9);
        for (unsigned i = 0; i < c.n; ++i) {
            T& x = data[ch * c.n + i];
            switch (c.kind) {
                case 0:
                    x = static_cast<T>(normal(rng));
                    break;
                case 1:
                    // Multiples of 1/8 from -0.75 to 1.125 are exact in float as well as in
                    // double, so the ties are the same ties in both instantiations.
                    x = static_cast<T>(grid(rng) * 0.125);  // codes on a grid: many equal distances
                    break;
                case 2:
                    x = static_cast<T>(0.7);
                    break;
                default:
                    // Cycles through -0.25, 0.25 and 0.75, which leaves three distinct codes
                    // however long the channel is.
                    x = static_cast<T>((i % 3) * 0.5 - 0.25);
                    break;
            }
        }
    }
    return data;
}

class NuqReference : public testing::TestWithParam<RefCase> {
protected:
    // Runs one case for three seeds. The oracle turns its copy of the data into the expected
    // weights once per seed; each instruction set then calibrates and quantises a fresh copy, and
    // centres, scales, offsets and weights are compared with that one result.
    template <typename T>
    void Run() {
        const RefCase& c = GetParam();
        for (uint32_t seed : {1u, 2u, 3u}) {
            std::vector<T> data = MakeData<T>(c, seed);
            std::vector<T> expected = data;
            std::vector<float> expScale;
            std::vector<int> expOffset;
            std::vector<T> expCenters;
            nuq_oracle::Nuq(expected, c.channels, c.K, c.withOffset, c.steps, expScale, expOffset, expCenters);

            const NuqParam p{c.K, c.withOffset, c.steps};
            kalibro_test::ForEachIsa([&](util::internal::Isa) {
                std::vector<T> in = data;
                std::vector<T> work;
                std::vector<T> centers;
                Views cal(c.channels);
                ASSERT_EQ(SUCCESS, VexaCommon::NuqCalibrationCpuKernel<T>(in.data(), work, centers, in.size(), p,
                                                                          cal.s(), cal.o()));
                ExpectBitsEqual(expCenters, centers, "centres");

                Views v(c.channels);
                // Runs on the buffer that calibration has just read, without restoring it. A
                // calibration that altered the weights would therefore show up in the comparison
                // of the final weights below.
                ASSERT_EQ(SUCCESS, VexaCommon::NuqKernel<T>(in.data(), in.size(), p, v.s(), v.o()));
                ExpectBitsEqual(expScale, v.scale, "scale");
                EXPECT_EQ(expOffset, v.offset);
                ExpectBitsEqual(expected, in, "weights");
                if (c.K > 8 && c.kind == 3) {
                    // More centres than distinct codes: duplicates stay empty and move to 0.
                    EXPECT_NE(centers.end(), std::find(centers.begin(), centers.end(), static_cast<T>(0)));
                }
            });
        }
    }
};

TEST_P(NuqReference, FloatMatchesBitForBit) {
    Run<float>();
}
TEST_P(NuqReference, DoubleMatchesBitForBit) {
    Run<double>();
}

// Zero steps check the clustering without a refit. The constant and three-value cases ask for more
// centres than there are distinct codes, and the grid cases make the outcome depend on how equal
// distances are resolved.
INSTANTIATE_TEST_SUITE_P(
    Cases, NuqReference,
    testing::Values(RefCase{"RandomSymmetric", 3, 200, 16, false, 3, 0},
                    RefCase{"RandomWithOffset", 3, 200, 16, true, 3, 0},
                    RefCase{"RandomNoSteps", 2, 150, 8, true, 0, 0}, RefCase{"ManyCentres", 2, 700, 256, true, 2, 0},
                    RefCase{"GridTies", 3, 120, 6, false, 3, 1}, RefCase{"GridTiesWithOffset", 3, 120, 7, true, 3, 1},
                    RefCase{"ConstantWeights", 2, 40, 4, true, 3, 2}, RefCase{"OneCentre", 2, 64, 1, true, 3, 0},
                    RefCase{"MoreCentresThanCodes", 1, 30, 16, false, 3, 3},
                    RefCase{"MoreCentresThanCodesOffset", 2, 30, 12, true, 0, 3}),
    [](const testing::TestParamInfo<RefCase>& row) { return std::string(row.param.name); });

// Seeding and Lloyd alone against the oracle, on every instruction set.
template <typename T>
void ExpectKmeansMatchesTheOracle(std::vector<T> values, unsigned K, std::vector<double> weights,
                                  const std::string& what) {
    // Both k-means functions change the vector they are given, so the oracle and each instruction
    // set get a copy of their own. The changed values are compared as well as the centres, which
    // also catches a value that went to the wrong centre. The callers pass one weight per value.
    std::vector<T> expected = values;
    std::vector<T> expCenters;
    nuq_oracle::Kmeans(expected, K, weights, expCenters);
    kalibro_test::ForEachIsa([&](util::internal::Isa) {
        std::vector<T> got = values;
        std::vector<T> centers;
        VexaCommon::Kmeans(got, K, weights, centers);
        ExpectBitsEqual(expCenters, centers, what + " centres");
        ExpectBitsEqual(expected, got, what + " values");
    });
}

// Seeding and Lloyd alone, on values with many exact ties and duplicates.
TEST(NuqKmeans, MatchesTheScanOnTiesAndDuplicates) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> half(-40, 40);
    for (unsigned K : {2u, 5u, 17u, 64u}) {
        // Steps of 0.5 from -20 to 20 allow 81 distinct values, so 500 draws are bound to contain
        // duplicates, and K = 64 comes close to one centre per distinct value.
        std::vector<double> values(500);
        for (double& v : values) {
            v = half(rng) * 0.5;  // half-integers sit exactly between integer centres
        }
        std::vector<double> weights(values.size());
        for (size_t i = 0; i < weights.size(); ++i) {
            // Every fourth value has weight 0 and so adds nothing to a weighted mean, although it
            // still has to be assigned to a centre. The others cycle through weights from 1 down
            // to 1/5.
            weights[i] = (i % 4 == 0) ? 0.0 : 1.0 / static_cast<double>(1 + i % 5);
        }
        ExpectKmeansMatchesTheOracle(values, K, weights, "K=" + std::to_string(K));
    }
}

// Sizes around the vector widths and one large, K from 1 to 256, on every
// instruction set and at 1 and 3 threads, against the oracle bit for bit.
struct SweepCase {
    unsigned channels;
    unsigned n;
    unsigned K;
};

class NuqSweep : public testing::TestWithParam<SweepCase> {
protected:
    template <typename T>
    void Run() {
        const SweepCase& c = GetParam();
        // Borrows the random kind of MakeData; the name is not used there and stays empty.
        const RefCase shape{"", c.channels, c.n, c.K, true, 2, 0};
        std::vector<T> expected = MakeData<T>(shape, 11);
        // This copy has to be taken before the oracle call below, which overwrites expected with
        // the quantised weights.
        const std::vector<T> data = expected;
        std::vector<float> expScale;
        std::vector<int> expOffset;
        std::vector<T> expCenters;
        nuq_oracle::Nuq(expected, c.channels, c.K, true, 2, expScale, expOffset, expCenters);
        kalibro_test::ForEachIsa([&](util::internal::Isa) {
            for (int threads : {1, 3}) {
                kalibro_test::WithThreads(threads, [&] {
                    // Lives inside the lambda, so a failure in ExpectBitsEqual is reported
                    // together with the thread count of the run it belongs to.
                    SCOPED_TRACE(testing::Message() << threads << " threads");
                    std::vector<T> in = data;
                    std::vector<T> work;
                    std::vector<T> centers;
                    Views cal(c.channels);
                    ASSERT_EQ(SUCCESS, VexaCommon::NuqCalibrationCpuKernel<T>(in.data(), work, centers, in.size(),
                                                                              {c.K, true, 2}, cal.s(), cal.o()));
                    ExpectBitsEqual(expCenters, centers, "centres");
                    Views v(c.channels);
                    ASSERT_EQ(SUCCESS, VexaCommon::NuqKernel<T>(in.data(), in.size(), {c.K, true, 2}, v.s(), v.o()));
                    ExpectBitsEqual(expScale, v.scale, "scale");
                    EXPECT_EQ(expOffset, v.offset);
                    ExpectBitsEqual(expected, in, "weights");
                });
            }
        });
    }
};

TEST_P(NuqSweep, FloatMatchesTheOracle) {
    Run<float>();
}
TEST_P(NuqSweep, DoubleMatchesTheOracle) {
    Run<double>();
}

// The small shapes hold 1, 2, 5, 8, 9, 16, 17 and 33 values in all, on and just beside multiples
// of 8 and 16. Some have fewer values than centres, such as 33 values for K = 256.
INSTANTIATE_TEST_SUITE_P(Sizes, NuqSweep,
                         testing::Values(SweepCase{1, 1, 1}, SweepCase{1, 2, 2}, SweepCase{1, 5, 16},
                                         SweepCase{2, 4, 2}, SweepCase{1, 9, 16}, SweepCase{1, 16, 16},
                                         SweepCase{1, 17, 2}, SweepCase{3, 11, 16}, SweepCase{1, 33, 256},
                                         SweepCase{4, 3000, 1}, SweepCase{4, 3000, 2}, SweepCase{8, 2500, 16},
                                         SweepCase{2, 3000, 256}),
                         [](const testing::TestParamInfo<SweepCase>& row) {
                             // Builds names such as C1N33K256. Test names have to be unique and
                             // made of letters, digits and underscores, so a new row must differ
                             // from the others in at least one of the three numbers.
                             return "C" + std::to_string(row.param.channels) + "N" + std::to_string(row.param.n) + "K" +
                                    std::to_string(row.param.K);
                         });

// From K = 1097 on, ln K + 2 > 8 seeding candidates take more than one pass.
TEST(NuqKmeans, ManyCandidatesPerSeed) {
    // The logarithm counts with its whole part: e^7 is about 1096.6, so K = 1096 still gives 6 + 2
    // = 8 candidates and K = 1100 gives 7 + 2 = 9. The 1500 values leave more values than centres.
    std::mt19937 rng(21);
    std::normal_distribution<float> code(0.0f, 40.0f);
    std::vector<float> v(1500);
    for (float& x : v) {
        x = code(rng);
    }
    ExpectKmeansMatchesTheOracle(v, 1100, std::vector<double>(v.size(), 1.0 / 1500), "K=1100");
}

// Inputs the threshold table refuses, alone or for some of the updates: the
// plain search then decides, with its rule that a value without any centre
// below FLT_MAX keeps its assignment.
TEST(NuqKmeans, InputsOutsideTheThresholdTableMatchThePlainScan) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> code(-100.0f, 100.0f);
    {
        // Codes one rounding step apart become two of the three seeds: the
        // table is refused while the centres are that close.
        std::vector<float> v(300);
        // Next to 64 a float step is 2^-17, about 7.6e-6. With the -50 written below there are
        // three distinct values for three centres, so two centres can end up one step apart.
        for (size_t i = 0; i < v.size(); ++i) {
            v[i] = i % 2 == 0 ? std::nextafter(64.0f, 100.0f) : 64.0f;
        }
        v[7] = -50.0f;
        ExpectKmeansMatchesTheOracle(v, 3, std::vector<double>(v.size(), 1.0 / 300), "near-equal centres");
    }
    {
        // Magnitudes beyond 2^120: distances could reach FLT_MAX.
        std::vector<double> v(200);
        for (size_t i = 0; i < v.size(); ++i) {
            // The smallest magnitudes are 1e37 on the positive and 3e36 on the negative side, both
            // above 2^120, which is about 1.3e36. The largest is 7e37, so the values themselves
            // are finite even in float.
            v[i] = (i % 2 == 0 ? 1e37 : -3e36) * (1.0 + static_cast<double>(i % 7));
        }
        ExpectKmeansMatchesTheOracle(v, 3, std::vector<double>(v.size(), 0.5), "huge values");
    }
    {
        // An infinite value has no centre below FLT_MAX and keeps its
        // assignment; a NaN-free input keeps the seeding well defined.
        std::vector<float> v(64);
        for (size_t i = 0; i < v.size(); ++i) {
            v[i] = code(rng);
        }
        v[10] = std::numeric_limits<float>::infinity();
        v[40] = -std::numeric_limits<float>::infinity();
        ExpectKmeansMatchesTheOracle(v, 4, std::vector<double>(v.size(), 0.25), "infinite values");
    }
    {
        // Weights so large that the first update's sums overflow: every
        // centre becomes NaN after a table pass, so the values keep the
        // assignments of that pass, which the plain rerun reproduces.
        std::vector<float> v(40);
        for (size_t i = 0; i < v.size(); ++i) {
            v[i] = i % 2 == 0 ? 1.0f : 100.0f;
        }
        // Twenty weights of 1e38 already add up to 2e39, beyond the float limit of about 3.4e38. A
        // mean formed from two infinite sums is NaN.
        ExpectKmeansMatchesTheOracle(v, 2, std::vector<double>(v.size(), 1e38), "overflowing sums");
    }
}

// ---------------------------------------------------------------- quality

// Asymmetric channels (all positive or mostly one-sided): the fit must stay in
// one offset convention, or each channel comes out shifted by its range.
TEST(NuqQuality, AsymmetricChannelsAreReproducedAndBeatFourBitArq) {
    // Each mean lies four or five spreads away from 0, so the channels are almost entirely on one
    // side of it and a symmetric range would waste about half of its codes.
    constexpr unsigned kChannels = 4;
    constexpr unsigned kN = 512;
    std::mt19937 rng(99);
    std::vector<float> data(kChannels * kN);
    const double means[kChannels] = {0.8, -1.5, 3.0, 0.2};
    const double spreads[kChannels] = {0.2, 0.3, 0.6, 0.05};
    for (unsigned c = 0; c < kChannels; ++c) {
        std::normal_distribution<double> normal(means[c], spreads[c]);
        for (unsigned i = 0; i < kN; ++i) {
            data[c * kN + i] = static_cast<float>(normal(rng));
        }
    }
    std::vector<float> nuq = data;
    Views v(kChannels);
    // 16 centres against the 4 bits of the ARQ call below: both may use 16 levels per channel, so
    // the comparison is about where the levels lie. The NUQ centres are shared by the channels,
    // with a scale and offset for each.
    ASSERT_EQ(SUCCESS, VexaCommon::NuqQuant(nuq.data(), nuq.size(), {16, true, 3}, v.s(), v.o()));
    std::vector<float> arq = data;
    Views a(kChannels);
    ASSERT_EQ(SUCCESS, VexaCommon::ArqQuant<float>(arq.data(), arq.size(), {4, true, true}, a.s(), a.o()));

    double nuqTotal = 0;
    double arqTotal = 0;
    for (unsigned c = 0; c < kChannels; ++c) {
        // The range starts from the channel's first value rather than from 0, which would stretch
        // it for a one-sided channel and loosen the bound that is derived from it.
        double lo = data[c * kN];
        double hi = lo;
        double nuqErr = 0;
        for (unsigned i = c * kN; i < (c + 1) * kN; ++i) {
            lo = std::min(lo, static_cast<double>(data[i]));
            hi = std::max(hi, static_cast<double>(data[i]));
            nuqErr += (nuq[i] - data[i]) * static_cast<double>(nuq[i] - data[i]);
            arqTotal += (arq[i] - data[i]) * static_cast<double>(arq[i] - data[i]);
        }
        nuqTotal += nuqErr;
        // Root mean square error below a tenth of the channel's own range. A channel shifted by
        // its whole range would have an error near 1.0 * (hi - lo) and miss the bound by a factor
        // of about ten.
        EXPECT_LT(std::sqrt(nuqErr / kN), 0.1 * (hi - lo)) << "channel " << c;
    }
    // Compares totals over all channels, so the wide channels dominate and NUQ may lose on a
    // single narrow one.
    EXPECT_LT(nuqTotal, arqTotal);
}

// ---------------------------------------------------------------- integer codes

TEST(NuqReal, RoundsAddsTheOffsetAndKeepsTheLowByte) {
    // Six values and two scales make channels of three. 2.5 separates rounding half away from
    // zero, which gives 3, from rounding half to even, which would give 2; 300 = 256 + 44 shows
    // that the code wraps to its low byte 0x2C instead of being clipped.
    std::vector<double> data{-5.0, 300.0, 2.5, -2.5, 1.0, 0.4};
    std::vector<float> scale{1.0f, 0.5f};
    std::vector<int> offset{0, 3};
    // 0x11 is none of the expected bytes, so an entry that was not written fails the comparison.
    std::vector<char> out(data.size(), 0x11);
    ASSERT_EQ(SUCCESS,
              VexaCommon::NuqReal(data.data(), data.size(), {2, scale.data()}, {2, offset.data()}, out.data()));
    // Channel 0: -5 -> 0xFB, 300 -> 0x2C, 2.5 -> 3. Channel 1: 3 + round(-5) = -2,
    // 3 + 2 = 5, 3 + round(0.8) = 4.
    const std::vector<unsigned> expected{0xFB, 0x2C, 3, 0xFE, 5, 4};
    // The cast is needed because the signedness of char depends on the platform: where it is
    // signed, 0xFB would come out as -5.
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(expected[i], static_cast<unsigned char>(out[i])) << i;
    }
    // A zero scale gives an infinite code: no undefined conversion, a saturated byte.
    std::vector<double> one{1.0};
    // 1 / 0 is infinite. Saturated to the largest int, 0x7FFFFFFF, it has the low byte 0xFF.
    std::vector<float> zero{0.0f};
    std::vector<int> none{0};
    char code = 0x11;
    ASSERT_EQ(SUCCESS, VexaCommon::NuqReal(one.data(), 1, {1, zero.data()}, {1, none.data()}, &code));
    EXPECT_EQ(static_cast<char>(0xFF), code);
}

// ---------------------------------------------------------------- errors

constexpr const char* kCheck = "[ERROR][CheckNuqQuantParams][N] ";
constexpr const char* kCalFailed = "[ERROR][NuqCalibrationCpuKernel][N] Check NUQ parameters failed!\n";

// One broken argument set and the exact lines it has to print. The two lengths are separate so
// that they can disagree with each other.
struct ErrorCase {
    const char* name;
    bool nullData;
    unsigned length;
    unsigned scaleLength;
    unsigned offsetLength;
    bool nullScale;
    unsigned K;
    double badValue;  // written at element 1 when not 0
    std::string lines;
};

class NuqErrors : public testing::TestWithParam<ErrorCase> {
protected:
    template <typename T>
    void Run() {
        const ErrorCase& c = GetParam();
        std::vector<T> data(std::max(c.length, 1u));  // never a null data() by accident
        for (size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<T>(0.25 * static_cast<double>(i) - 1.0);
        }
        // A NaN compares unequal to 0 and so passes this test and gets written. Rows with a bad
        // value need a length of at least 2, since it goes to element 1.
        if (c.badValue != 0) {
            data[1] = static_cast<T>(c.badValue);
        }
        const std::vector<T> before = data;
        Views v(c.scaleLength, c.offsetLength);
        util::FloatData s = v.s();
        // Clears the pointer in the local view alone; v.scale keeps its contents for the check
        // that nothing was written.
        if (c.nullScale) {
            s.data = nullptr;
        }
        OutputCapture out;
        const int ret =
            VexaCommon::NuqKernel<T>(c.nullData ? nullptr : data.data(), c.length, {c.K, true, 2}, s, v.o());
        EXPECT_EQ(c.lines, out.Lines());
        EXPECT_EQ(BAD_PARAMETERS_ERROR, ret);
        ExpectBitsEqual(before, data, "weights");
        // -7.5 and 0x5A5A5A5A are the values the buffers of Views are expected to hold before the
        // call, so finding them again shows that neither scale nor offset was touched.
        EXPECT_EQ(std::vector<float>(c.scaleLength, -7.5f), v.scale);
        EXPECT_EQ(std::vector<int>(c.offsetLength, 0x5A5A5A5A), v.offset);
    }
};

TEST_P(NuqErrors, FloatReportsAndWritesNothing) {
    Run<float>();
}
TEST_P(NuqErrors, DoubleReportsAndWritesNothing) {
    Run<double>();
}

// NaN and both infinities share one message.
const std::string kInvalid = std::string(kCheck) + "The data contains invalid values!\n" + kCalFailed;

// The rows also pin the order of the checks: with null data and no clusters together, the pointer
// is reported. A zero scale length is caught by NuqKernel itself and gives a single line, whereas
// the rows that fail in CheckNuqQuantParams get a second line from the calibration.
INSTANTIATE_TEST_SUITE_P(
    Cases, NuqErrors,
    testing::Values(
        ErrorCase{"NullData", true, 8, 2, 2, false, 4, 0, std::string(kCheck) + "Empty data pointer!\n" + kCalFailed},
        ErrorCase{"ZeroLength", false, 0, 2, 2, false, 4, 0,
                  std::string(kCheck) + "The length cannot be 0!\n" + kCalFailed},
        ErrorCase{"NaN", false, 8, 2, 2, false, 4, std::numeric_limits<double>::quiet_NaN(), kInvalid},
        ErrorCase{"PlusInfinity", false, 8, 2, 2, false, 4, std::numeric_limits<double>::infinity(), kInvalid},
        ErrorCase{"MinusInfinity", false, 8, 2, 2, false, 4, -std::numeric_limits<double>::infinity(), kInvalid},
        ErrorCase{"ZeroScaleLengthInKernel", false, 8, 0, 0, false, 4, 0,
                  "[ERROR][NuqKernel][N] The scale.length should not be 0!\n"},
        ErrorCase{
            "NotAMultiple", false, 9, 2, 2, false, 4, 0,
            std::string(kCheck) + "The length of data should be an integer multiple of scale.length!\n" + kCalFailed},
        ErrorCase{"OffsetLength", false, 8, 2, 1, false, 4, 0,
                  std::string(kCheck) + "The offset.length should be same as scale.length!\n" + kCalFailed},
        ErrorCase{"NullScaleArray", false, 8, 2, 2, true, 4, 0,
                  std::string(kCheck) + "Empty scale or offset pointer!\n" + kCalFailed},
        ErrorCase{"NoClusters", false, 8, 2, 2, false, 0, 0,
                  "[ERROR][NuqCalibrationCpuKernel][N] The numClusters should not be 0!\n"},
        ErrorCase{"NullDataWithoutClusters", true, 8, 2, 2, false, 0, 0,
                  std::string(kCheck) + "Empty data pointer!\n" + kCalFailed}),
    [](const testing::TestParamInfo<ErrorCase>& row) { return std::string(row.param.name); });

// NuqKernel refuses a zero scale length before it calibrates, so the calibration is called
// directly here. The pointers are null too, which shows that the length is checked before them.
TEST(NuqErrorsMore, ScaleLengthZeroReachesTheCheckThroughTheCalibration) {
    std::vector<float> data(4, 1.0f);
    std::vector<float> work;
    std::vector<float> centers;
    OutputCapture out;
    EXPECT_EQ(BAD_PARAMETERS_ERROR, VexaCommon::NuqCalibrationCpuKernel<float>(
                                        data.data(), work, centers, 4, {2, false, 1}, {0, nullptr}, {0, nullptr}));
    EXPECT_EQ(std::string(kCheck) + "The scale.length should not be 0!\n" + kCalFailed, out.Lines());
}

TEST(NuqErrorsMore, FloatLimitsPassTheCheck) {
    // FLT_MAX is finite: the check passes; the scale FLT_MAX / 127 is then illegal.
    std::vector<float> data{FLT_MAX, 1.0f};
    Views v(1);
    OutputCapture out;
    // The refusal starts in ProcessScale and each caller adds its own line on the way up. The code
    // is NUMERICAL_ERROR, not BAD_PARAMETERS_ERROR, because the arguments themselves passed the
    // check.
    EXPECT_EQ(NUMERICAL_ERROR, VexaCommon::NuqQuant(data.data(), 2, {2, false, 1}, v.s(), v.o()));
    EXPECT_EQ(
        "[ERROR][ProcessScale][N] Not support scale greater than 1 / FLT_EPSILON.\n"
        "[ERROR][WtsArqCalibrationCpuKernel][N] ArqQuantCPU scale is illegal.\n"
        "[ERROR][NuqCalibrationCpuKernel][N] NuqCalibrationCpuKernel run ARQ init failed! \n",
        out.Lines());
    EXPECT_EQ(FLT_MAX, data[0]);
}

// A legal 8-bit scale just under 1 / FLT_EPSILON that the least-squares fit
// raises above it: 99 codes at 2 and one at 127 share the level 3, and
// s' = s * (3 * 325) / (100 * 9).
TEST(NuqErrorsMore, IllegalRefittedScaleLeavesTheWeights) {
    // The mean code is (99 * 2 + 127) / 100 = 3.25, hence level 3. The refit multiplies s by 975 /
    // 900, which takes 8.3e6 to about 8.99e6, past the limit of 8388608.
    const float s = 8.3e6f;
    std::vector<double> data(100, 2.0 * s);
    data[99] = 127.0 * s;
    const std::vector<double> before = data;
    Views v(1);
    OutputCapture out;
    EXPECT_EQ(NUMERICAL_ERROR, VexaCommon::NuqKernel<double>(data.data(), 100, {1, false, 1}, v.s(), v.o()));
    EXPECT_EQ(
        "[ERROR][ProcessScale][N] Not support scale greater than 1 / FLT_EPSILON.\n"
        "[ERROR][NuqCalibrationCpuKernel][N] NUQ scale is illegal.\n",
        out.Lines());
    EXPECT_EQ(before, data);
    // The weights are unchanged but the scale is not: the refused value remains in the caller's
    // buffer, so after this error the scale must not be taken for a usable one.
    EXPECT_GT(v.scale[0], 8388608.0f);
}

// NuqReal shares the parameter check with the calibration but closes with a line of its own.
TEST(NuqErrorsMore, NuqRealReportsItsOwnFailures) {
    std::vector<double> data{1.0, std::numeric_limits<double>::quiet_NaN()};
    std::vector<float> scale{1.0f};
    std::vector<int> offset{0};
    std::vector<char> out(2, 0x11);
    {
        OutputCapture cap;
        EXPECT_EQ(BAD_PARAMETERS_ERROR,
                  VexaCommon::NuqReal(data.data(), 2, {1, scale.data()}, {1, offset.data()}, out.data()));
        EXPECT_EQ(std::string(kCheck) + "The data contains invalid values!\n" +
                      "[ERROR][NuqReal][N] Check NUQ parameters failed!\n",
                  cap.Lines());
    }
    {
        // Replaces the NaN by a valid number, so that the null output pointer is the one thing
        // left to complain about.
        data[1] = 2.0;
        OutputCapture cap;
        EXPECT_EQ(BAD_PARAMETERS_ERROR,
                  VexaCommon::NuqReal(data.data(), 2, {1, scale.data()}, {1, offset.data()}, nullptr));
        EXPECT_EQ("[ERROR][NuqReal][N] Empty output pointer!\n", cap.Lines());
    }
    EXPECT_EQ(std::vector<char>(2, 0x11), out);
}

}  // namespace
