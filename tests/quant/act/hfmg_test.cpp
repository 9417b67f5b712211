/*
 * Checks the HFMG histogram calibration from merging batches to the final scale and offset.
 * Batches merge into equal-width bins, a search over the bins proposes candidate ranges, each gets
 * a loss for a number of destination levels, and the winning range is turned into factors. Worked
 * examples pin down each stage, and simple oracle versions are compared bit for bit with the
 * library, often once per instruction set. Histogram state lives in the bins vector that the
 * caller passes from merge to merge.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "kalibro/common/status.h"
#include "kalibro/quant/hfmg.h"
#include "kalibro/quant/hfmg_internal.h"
#include "oracle/hfmg.h"
#include "quant/act/act_test_util.h"
#include "support/isa.h"

using act_test::Bits;
using act_test::OutputCapture;
using VexaCommon::DataBin;
using VexaCommon::HfmgAlgoParam;
using VexaCommon::InputData;
using Ranges = std::vector<std::pair<unsigned int, unsigned int>>;

namespace {

using oracle::OracleLoss;
using oracle::OracleMerge;

// Drops the edges, so the tests can state expected counts as a plain list.
template <typename T>
std::vector<uint32_t> Counts(const std::vector<DataBin<T>>& bins) {
    std::vector<uint32_t> c;
    for (const auto& b : bins) {
        c.push_back(b.count);
    }
    return c;
}

// Returns one more value than there are bins: each lower bound, then the last upper bound. The
// vector must not be empty, since back() is read. Inner upper bounds are not looked at.
template <typename T>
std::vector<T> Edges(const std::vector<DataBin<T>>& bins) {
    std::vector<T> e;
    for (const auto& b : bins) {
        e.push_back(b.lowerBound);
    }
    e.push_back(bins.back().upperBound);
    return e;
}

template <typename T>
int Merge(int numBins, std::vector<DataBin<T>>& bins, const std::vector<T>& batch) {
    return VexaCommon::HfmgMerge(numBins, bins, InputData<T>{static_cast<uint32_t>(batch.size()), batch.data()});
}

// Compares edges by bit pattern, so 0 and -0 count as different and equal NaN patterns as the
// same. An ordinary float comparison would hide the first and fail on the second.
template <typename T>
bool SameBins(const std::vector<DataBin<T>>& a, const std::vector<DataBin<T>>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].count != b[i].count || Bits(a[i].lowerBound) != Bits(b[i].lowerBound) ||
            Bits(a[i].upperBound) != Bits(b[i].upperBound)) {
            return false;
        }
    }
    return true;
}

template <typename T>
class HfmgMergeTyped : public testing::Test {};
using Types = testing::Types<float, double>;
// Runs each test below once for float and once for double bins.
TYPED_TEST_SUITE(HfmgMergeTyped, Types);

TYPED_TEST(HfmgMergeTyped, WorkedMergeExample) {
    kalibro_test::ForEachIsa([&](util::internal::Isa) {
        using T = TypeParam;
        std::vector<DataBin<T>> bins;
        ASSERT_EQ(Merge<T>(4, bins, {0, 1, 2, 3, 4}), SUCCESS);
        // The range 0 to 4 gives four bins of width 1. The maximum lies on the outer edge, where
        // the computed index would be 4, so it is counted in bin 3.
        EXPECT_EQ(Counts(bins), (std::vector<uint32_t>{1, 1, 1, 2}));  // 4 lands in the last bin
        EXPECT_EQ(Edges(bins), (std::vector<T>{0, 1, 2, 3, 4}));
        ASSERT_EQ(Merge<T>(4, bins, {8}), SUCCESS);
        // The new range 0 to 8 doubles the width to 2. Old bins 0 and 1 join into 1 + 1 = 2, old
        // bins 2 and 3 into 1 + 2 = 3, and the 8 goes into the last bin. The total stays at 6
        // values.
        EXPECT_EQ(Counts(bins), (std::vector<uint32_t>{2, 3, 0, 1}));
        EXPECT_EQ(Edges(bins), (std::vector<T>{0, 2, 4, 6, 8}));
    });
}

TYPED_TEST(HfmgMergeTyped, BatchWithinEpsilonOfRangeAddsBinByBin) {
    using T = TypeParam;
    std::vector<DataBin<T>> bins;
    ASSERT_EQ(Merge<T>(4, bins, {0, 1, 2, 3, 4}), SUCCESS);
    // The new minimum is only 5e-8 below the old one, so old counts keep their bins: {1, 1, 1, 2}
    // gains one in bin 0 for -5e-8 and one in bin 2 for 2.5.
    ASSERT_EQ(Merge<T>(4, bins, {static_cast<T>(-5e-8), static_cast<T>(2.5)}), SUCCESS);
    EXPECT_EQ(Counts(bins), (std::vector<uint32_t>{2, 1, 2, 2}));
    EXPECT_EQ(Bits(bins.front().lowerBound), Bits(static_cast<T>(-5e-8)));  // edges rebuilt from the new minimum
}

TYPED_TEST(HfmgMergeTyped, ConstantFirstBatchFillsMiddleBin) {
    using T = TypeParam;
    std::vector<DataBin<T>> bins;
    // With equal minimum and maximum the bin width is 0 and no index can be derived from a value.
    // All ten values go to index 8 / 2 = 4, and every edge equals the constant.
    ASSERT_EQ(Merge<T>(8, bins, std::vector<T>(10, static_cast<T>(3.25))), SUCCESS);
    ASSERT_EQ(bins.size(), 8u);
    EXPECT_EQ(Counts(bins), (std::vector<uint32_t>{0, 0, 0, 0, 10, 0, 0, 0}));
    for (const auto& b : bins) {
        EXPECT_EQ(b.lowerBound, static_cast<T>(3.25));
        EXPECT_EQ(b.upperBound, static_cast<T>(3.25));
    }
}

TYPED_TEST(HfmgMergeTyped, FailuresAndEmptyBatchLeaveHistogramAlone) {
    using T = TypeParam;
    std::vector<DataBin<T>> empty;
    const std::vector<T> none;
    const T one = 1;
    // Starting from no histogram, each rejected call and the empty batch must leave the vector
    // without bins. An empty batch counts as success, whereas a null pointer with a length or a
    // bin count of 0 or less does not.
    EXPECT_EQ(VexaCommon::HfmgMerge(4, empty, InputData<T>{3, nullptr}), INVALID_DATA_ERROR);
    EXPECT_EQ(VexaCommon::HfmgDistribute(4, empty, InputData<T>{3, nullptr}), INVALID_DATA_ERROR);
    EXPECT_EQ(VexaCommon::HfmgMerge(0, empty, InputData<T>{1, &one}), ZERO_SIZE_ERROR);
    EXPECT_EQ(VexaCommon::HfmgDistribute(0, empty, InputData<T>{1, &one}), ZERO_SIZE_ERROR);
    EXPECT_EQ(VexaCommon::HfmgMerge(-3, empty, InputData<T>{1, &one}), ZERO_SIZE_ERROR);
    EXPECT_EQ(VexaCommon::HfmgMerge(4, empty, InputData<T>{0, &one}), SUCCESS);
    EXPECT_TRUE(empty.empty());

    std::vector<DataBin<T>> bins;
    ASSERT_EQ(Merge<T>(4, bins, {0, 1, 2, 3, 4}), SUCCESS);
    // A full copy lets the same kinds of failure be checked against an existing histogram, edges
    // included.
    const std::vector<DataBin<T>> before = bins;
    EXPECT_EQ(VexaCommon::HfmgMerge(4, bins, InputData<T>{3, nullptr}), INVALID_DATA_ERROR);
    EXPECT_EQ(VexaCommon::HfmgMerge(0, bins, InputData<T>{1, &one}), ZERO_SIZE_ERROR);
    EXPECT_EQ(VexaCommon::HfmgMerge(4, bins, InputData<T>{0, &one}), SUCCESS);
    // A histogram of another bin count is not merged (indices would run past it).
    EXPECT_EQ(VexaCommon::HfmgMerge(8, bins, InputData<T>{1, &one}), INVALID_DATA_ERROR);
    EXPECT_TRUE(SameBins(bins, before));
}

TYPED_TEST(HfmgMergeTyped, DistributeOnNonEmptyVectorCountsIntoTheAppendedSet) {
    using T = TypeParam;
    std::vector<DataBin<T>> bins;
    ASSERT_EQ(Merge<T>(2, bins, {0, 1}), SUCCESS);
    const std::vector<T> batch{10, 11, 12};
    // Distribute appends a new set of bins rather than merging. The first set holds {1, 1}; 10 to
    // 12 in two bins gives {1, 2}, as 11 starts the second bin and 12 is its upper edge. Counting
    // from index 0 would have changed the first set instead.
    ASSERT_EQ(VexaCommon::HfmgDistribute(2, bins, InputData<T>{3, batch.data()}), SUCCESS);
    EXPECT_EQ(Counts(bins), (std::vector<uint32_t>{1, 1, 1, 2}));
}

TYPED_TEST(HfmgMergeTyped, MergeEqualsPlainDefinition) {
    kalibro_test::ForEachIsa([&](util::internal::Isa) {
        using T = TypeParam;
        // Seeding inside the lambda gives each instruction set the same sequence of batches.
        std::mt19937 gen(5);
        std::normal_distribution<double> normal(0.0, 1.0);
        for (int numBins : {1, 3, 8, 2048}) {
            // Both histograms live through all five batches, so each merge starts from the result
            // of the one before, and a difference is caught at the batch that causes it.
            std::vector<DataBin<T>> got;
            std::vector<DataBin<T>> expected;
            for (int batch = 0; batch < 5; ++batch) {
                // Lengths of 1000, 1037, 1074 and so on leave different remainders after whole
                // vectors, which exercises the handling of the last few elements.
                std::vector<T> x(1000 + 37 * batch);
                for (auto& v : x) {
                    v = static_cast<T>(normal(gen) * (1 + batch));
                }
                if (batch == 0) {
                    for (auto& v : x) {
                        v = v < 0 ? T(0) : v;  // ReLU-like: the minimum is a zero
                    }
                    // Puts both signs of zero at the minimum. They compare equal, but SameBins
                    // sees the sign, so the library must choose the same zero for the lowest edge
                    // as the oracle.
                    x[3] = -T(0);
                }
                if (batch == 2) {
                    // A NaN must affect neither the range nor the counts differently from the
                    // oracle; placed in a later batch, it meets a histogram that already exists.
                    x[5] = std::numeric_limits<T>::quiet_NaN();
                    x[9] = T(40);  // an outlier widens the range
                }
                if (batch == 3) {
                    x.resize(5);  // shorter than a vector
                }
                ASSERT_EQ(Merge<T>(numBins, got, x), SUCCESS);
                OracleMerge(numBins, expected, x);
                ASSERT_TRUE(SameBins(got, expected)) << numBins << " bins, batch " << batch;
            }
        }
    });
}

TEST(HfmgSearchRange, WorkedExampleAndTooFewBins) {
    std::vector<DataBin<float>> bins;
    const uint32_t counts[] = {0, 0, 5, 5, 5, 5, 0, 1};
    for (int i = 0; i < 8; ++i) {
        bins.push_back({counts[i], static_cast<float>(i), static_cast<float>(i + 1)});
    }
    Ranges ranges;
    VexaCommon::HfmgGetSearchRange(bins, ranges);
    // A pair holds the first and last bin index, both included, so {3, 7} covers bins 3 to 7. The
    // order matters as well, because the search keeps the earlier of two candidates with equal
    // loss.
    EXPECT_EQ(ranges, (Ranges{{3, 7}, {3, 6}, {3, 4}}));

    // Fewer than three bins give no candidate even though each bin here has a count of 7. Three
    // bins are the smallest case that yields one.
    for (size_t n : {0u, 1u, 2u}) {
        std::vector<DataBin<double>> few(n, DataBin<double>{7, 0.0, 1.0});
        Ranges none;
        VexaCommon::HfmgGetSearchRange(few, none);
        EXPECT_TRUE(none.empty()) << n;
    }
    std::vector<DataBin<double>> three(3, DataBin<double>{1, 0.0, 1.0});
    Ranges r3;
    VexaCommon::HfmgGetSearchRange(three, r3);
    EXPECT_EQ(r3, (Ranges{{0, 1}}));
}

// ---- closed-form factors -------------------------------------------------

TEST(HfmgCalScaleOffset, Table) {
    struct Row {
        const char* name;
        float maxValue;
        float minValue;
        unsigned int bits;
        bool withOffset;
        float scale;
        int offset;
    };
    // In the symmetric rows maxValue carries the dominant value with its sign: -1.28 divides by
    // 128, 1.27 by 127. With one bit the highest level is 2^0 - 1 = 0, so only DBL_EPSILON keeps
    // the divisor from being zero. With an offset, 2 and -3 give a step of 5 / 255 and an offset
    // of -128 + 153 = 25. A zero range yields scale 1.
    const Row rows[] = {
        {"offset_2.55", 2.55f, 0.0f, 8, true, static_cast<float>(static_cast<double>(2.55f) / 255.0), -128},
        {"offset_act_example", 2.0f, -3.0f, 8, true, static_cast<float>(5.0 / 255.0), 25},
        {"offset_empty_range", 0.0f, 0.0f, 8, true, 1.0f, -128},
        {"sym_1.27", 1.27f, 0.0f, 8, false, static_cast<float>(static_cast<double>(1.27f) / (127.0 + DBL_EPSILON)), 0},
        {"sym_-1.28", -1.28f, 0.0f, 8, false, static_cast<float>(static_cast<double>(1.28f) / (128.0 + DBL_EPSILON)),
         0},
        {"sym_zero", 0.0f, 0.0f, 8, false, 1.0f, 0},
        {"sym_bits_1", 1.0f, 0.0f, 1, false, static_cast<float>(1.0 / DBL_EPSILON), 0},
    };
    for (const Row& r : rows) {
        float scale = -1.0f;
        int offset = -1;
        VexaCommon::CalScaleOffset(r.maxValue, r.minValue, scale, offset, HfmgAlgoParam{r.bits, r.withOffset, 0});
        EXPECT_EQ(Bits(scale), Bits(r.scale)) << r.name << ": " << scale;
        EXPECT_EQ(offset, r.offset) << r.name;
        // The double overload gets the same float values widened, so both must round to the same
        // float scale.
        float scaleD = -1.0f;
        int offsetD = -1;
        VexaCommon::CalScaleOffset(static_cast<double>(r.maxValue), static_cast<double>(r.minValue), scaleD, offsetD,
                                   HfmgAlgoParam{r.bits, r.withOffset, 0});
        EXPECT_EQ(Bits(scaleD), Bits(r.scale)) << r.name << " (double)";
        EXPECT_EQ(offsetD, r.offset) << r.name << " (double)";
    }
    float s = 0.0f;
    int o = 0;
    VexaCommon::CalScaleOffset(1.27f, 0.0f, s, o, HfmgAlgoParam{8, false, 0});
    // A check against a plain number, 1.27 / 127 = 0.01, which does not repeat the formula used in
    // the table.
    EXPECT_NEAR(s, 0.01f, 1e-7f);
}

TEST(HfmgActArqCalibration, MagnitudeDividesBy127AndRejectionLeavesViews) {
    float scale = -1.0f;
    int offset = -1;
    const util::FloatData sv{1, &scale};
    const util::IntData ov{1, &offset};
    // This entry point takes the minimum first, while CalScaleOffset takes the maximum first.
    EXPECT_EQ(VexaCommon::ActArqCalibration(-3.0f, 2.0f, sv, ov, HfmgAlgoParam{8, false, 0}), SUCCESS);
    // The magnitude 3 is divided by 127 although it comes from the negative side. ActArqFunctor
    // gives 3 / 128 for the same two values, so the two paths are not interchangeable.
    EXPECT_EQ(Bits(scale), Bits(static_cast<float>(3.0 / (127.0 + DBL_EPSILON))));
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(VexaCommon::ActArqCalibration(0.0, 0.0, sv, ov, HfmgAlgoParam{8, true, 0}), SUCCESS);
    EXPECT_EQ(scale, 1.0f);
    EXPECT_EQ(offset, -128);

    // Resets both outputs so that the rejected call can be shown to write neither of them.
    scale = -1.0f;
    offset = -1;
    OutputCapture capture;
    // The scale would be 1e10 / 255, about 3.9e7, which is above the limit 1 / FLT_EPSILON of
    // about 8.4e6.
    EXPECT_EQ(VexaCommon::ActArqCalibration(0.0f, 1e10f, sv, ov, HfmgAlgoParam{8, true, 0}), NUMERICAL_ERROR);
    EXPECT_EQ(capture.Lines(), "[ERROR][ProcessScale][N] Not support scale greater than 1 / FLT_EPSILON.\n");
    EXPECT_EQ(scale, -1.0f);
    EXPECT_EQ(offset, -1);
}

// ---- loss and search against the plain definition ------------------------

template <typename T>
std::vector<DataBin<T>> RandomHistogram(int numBins, unsigned int seed) {
    // A fixed seed makes the histogram repeatable.
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal(0.5, 2.0);
    std::vector<DataBin<T>> bins;
    for (int batch = 0; batch < 3; ++batch) {
        std::vector<T> x(20000);
        for (auto& v : x) {
            // The spread grows from 2 to 4 to 6 over the three batches, so later ones tend to
            // widen the range and force old counts into wider bins.
            v = static_cast<T>(normal(gen) * (1.0 + batch));
        }
        // EXPECT is used because the function returns a value, and the ASSERT macros compile only
        // in functions returning void.
        EXPECT_EQ(Merge<T>(numBins, bins, x), SUCCESS);
    }
    return bins;
}

template <typename T>
class HfmgSearchTyped : public testing::Test {};
TYPED_TEST_SUITE(HfmgSearchTyped, Types);

TYPED_TEST(HfmgSearchTyped, LossEqualsPlainDefinitionBitForBit) {
    kalibro_test::ForEachIsa([&](util::internal::Isa) {
        using T = TypeParam;
        for (int numBins : {8, 64, 300}) {
            // Built inside the lambda, so the merges behind this histogram also run on the
            // instruction set under test.
            std::vector<DataBin<T>> bins = RandomHistogram<T>(numBins, static_cast<unsigned int>(numBins));
            Ranges ranges;
            VexaCommon::HfmgGetSearchRange(bins, ranges);
            // Adds the full histogram and a range of two bins near its start, two shapes that the
            // search need not propose by itself.
            ranges.push_back({0, static_cast<unsigned int>(numBins - 1)});
            ranges.push_back({1, 2});
            for (unsigned int dst : {1u, 16u, 256u}) {
                for (const auto& r : ranges) {
                    float loss = 0.25f;  // added to, not reset
                    ASSERT_EQ(VexaCommon::HfmgCalculateLoss(bins, dst, r.first, r.second, loss), SUCCESS);
                    // The oracle starts from the same 0.25. Float addition depends on order, so
                    // adding it afterwards could change the last bits.
                    const float expected = OracleLoss(bins, dst, r.first, r.second, 0.25f);
                    ASSERT_EQ(Bits(loss), Bits(expected))
                        << numBins << " bins, dst " << dst << ", range " << r.first << ".." << r.second;
                }
            }
        }
    });
}

TYPED_TEST(HfmgSearchTyped, ComputeEqualsPlainSearch) {
    kalibro_test::ForEachIsa([&](util::internal::Isa) {
        using T = TypeParam;
        std::vector<DataBin<T>> bins = RandomHistogram<T>(128, 9);
        Ranges ranges;
        VexaCommon::HfmgGetSearchRange(bins, ranges);
        ASSERT_FALSE(ranges.empty());
        for (unsigned int bits : {4u, 8u}) {
            for (bool withOffset : {true, false}) {
                size_t best = 0;
                float bestLoss = 0.0f;
                for (size_t k = 0; k < ranges.size(); ++k) {
                    const float loss = OracleLoss(bins, 1u << bits, ranges[k].first, ranges[k].second, 0.0f);
                    // Strictly smaller keeps the first of several equal losses. HfmgCompute must
                    // break ties the same way, or it could return another range with the same
                    // score.
                    if (k == 0 || loss < bestLoss) {
                        best = k;
                        bestLoss = loss;
                    }
                }
                // The width comes from the outer edges, not from one bin's stored bounds. Together
                // with the single rounding of fma this fixes the exact bits of the range limits.
                const T width = (bins.back().upperBound - bins.front().lowerBound) / static_cast<T>(bins.size());
                T minVal = std::fma(static_cast<T>(ranges[best].first), width, bins.front().lowerBound);
                // The last bin is included, so the range ends at its upper edge, one index
                // further.
                T maxVal = std::fma(static_cast<T>(ranges[best].second + 1), width, bins.front().lowerBound);
                float expScale = 0.0f;
                int expOffset = 0;
                const HfmgAlgoParam param{bits, withOffset, 128};
                if (withOffset) {
                    // With an offset the range is stretched to contain zero: limits of 1 and 4
                    // become 0 and 4.
                    VexaCommon::CalScaleOffset(maxVal > 0 ? maxVal : T(0), minVal < 0 ? minVal : T(0), expScale,
                                               expOffset, param);
                } else {
                    // Without an offset the limit of larger magnitude is passed with its sign,
                    // since the sign decides between 127 and 128 as divisor. A tie goes to the
                    // lower limit.
                    VexaCommon::CalScaleOffset(std::fabs(maxVal) > std::fabs(minVal) ? maxVal : minVal, T(0), expScale,
                                               expOffset, param);
                }
                float scale = -1.0f;
                int offset = -1;
                ASSERT_EQ(VexaCommon::HfmgCompute(bins, scale, offset, param), SUCCESS);
                EXPECT_EQ(Bits(scale), Bits(expScale)) << bits << " " << withOffset;
                EXPECT_EQ(offset, expOffset);
            }
        }
    });
}

// The search scores its candidates together (several per vector); each loss
// must still be the plain sum of its own range, empty bins, overflowing parts
// and degenerate widths included.
TYPED_TEST(HfmgSearchTyped, RangeLossesEqualPlainDefinitionBitForBit) {
    using T = TypeParam;
    std::vector<std::vector<DataBin<T>>> histograms{RandomHistogram<T>(1024, 3)};
    // Parts overflow everywhere / only in the empty tails (0 times infinity) /
    // some destination widths degenerate.
    const std::pair<T, bool> shapes[] = {
        {static_cast<T>(1e27), false}, {static_cast<T>(1e12), true}, {static_cast<T>(1e-6), false}};
    for (const auto& [width, emptyTails] : shapes) {
        // The generator restarts for each shape, so the two shapes without empty tails have
        // identical counts and differ only in width.
        std::mt19937 gen(11);
        std::vector<DataBin<T>> bins;
        for (int i = 0; i < 64; ++i) {
            // The outer 16 bins on each side are emptied, which leaves counts only in bins 16 to
            // 47.
            const bool tail = emptyTails && (i < 16 || i >= 48);
            // About a quarter of the other bins are empty too, so gaps also occur inside the
            // ranges.
            const uint32_t count = tail || gen() % 4 == 0 ? 0u : gen() % 1000;
            // Edges run from -32 to 32 widths, so the histogram is centred on zero.
            bins.push_back({count, static_cast<T>(i) * width - 32 * width, static_cast<T>(i + 1) * width - 32 * width});
        }
        histograms.push_back(bins);
    }
    kalibro_test::ForEachIsa([&](util::internal::Isa) {
        for (auto& bins : histograms) {
            const unsigned int n = static_cast<unsigned int>(bins.size());
            Ranges ranges;
            VexaCommon::HfmgGetSearchRange(bins, ranges);
            // Adds ranges of each length touching the last and the first bin, where reading too
            // far would leave the histogram. Lengths 16 and 17 sit on either side of a whole
            // number of vectors. With width 1e-6 and 256 levels, 17 bins give a destination width
            // of about 6.6e-8, below FLT_EPSILON, while 32 bins give 1.25e-7, just above it.
            for (unsigned int len : {1u, 2u, 5u, 16u, 17u, n / 2}) {
                ranges.push_back({n - len, n - 1});
                ranges.push_back({0, len - 1});
            }
            // One context serves all level counts, so a call must not leave anything behind that
            // changes the next one.
            const VexaCommon::internal::HfmgLossContext<T> context(bins);
            // 2^24 is the last point up to which float holds every integer; 2^24 + 1 rounds back
            // to 2^24, so converting the level count too early would show here.
            for (unsigned int dst : {0u, 1u, 256u, 1u << 24, (1u << 24) + 1}) {
                // Starting at -1 exposes a slot that was not written, for example with 0 levels,
                // where 0 is expected.
                std::vector<float> losses(ranges.size(), -1.0f);
                context.RangeLosses(dst, ranges, losses.data());
                for (size_t k = 0; k < ranges.size(); ++k) {
                    const float expected =
                        dst == 0 ? 0.0f : OracleLoss(bins, dst, ranges[k].first, ranges[k].second, 0.0f);
                    // Zero times infinity gives NaN, and its sign or payload may depend on the
                    // instructions used. Any NaN therefore matches any other, while all other
                    // values need equal bits.
                    const bool bothNan = std::isnan(losses[k]) && std::isnan(expected);
                    ASSERT_TRUE(bothNan || Bits(losses[k]) == Bits(expected))
                        << n << " bins, dst " << dst << ", range " << ranges[k].first << ".." << ranges[k].second
                        << ": " << losses[k] << " vs " << expected;
                }
            }
        }
    });
}

TEST(HfmgLoss, ErrorsAndDegenerateWidth) {
    std::vector<DataBin<float>> bins{{3, 0.0f, 1.0f}, {4, 1.0f, 2.0f}, {5, 2.0f, 3.0f}};
    float loss = 5.0f;
    // Zero levels are rejected before the running loss is touched.
    EXPECT_EQ(VexaCommon::HfmgCalculateLoss(bins, 0, 0, 1, loss), ZERO_SIZE_ERROR);
    EXPECT_EQ(loss, 5.0f);
    std::vector<DataBin<float>> narrow{{3, 0.0f, 1e-7f}, {4, 1e-7f, 2e-7f}, {5, 2e-7f, 3e-7f}};
    // Two bins of 1e-7 over 4 levels give a destination width of 5e-8, below FLT_EPSILON. The loss
    // is then overwritten with 0 and the 5 from before is lost.
    EXPECT_EQ(VexaCommon::HfmgCalculateLoss(narrow, 4, 0, 1, loss), SUCCESS);
    EXPECT_EQ(loss, 0.0f);  // set, not added
}

TEST(HfmgCompute, DegenerateDestinationWidthScoresZeroAndWins) {
    // Counts of the worked search example, bin width w: the candidates are
    // (3, 7), (3, 6), (3, 4). On 256 levels only (3, 7) has a destination width
    // of at least FLT_EPSILON (5w / 256); (3, 6) scores 0 and wins over the
    // positive clipping loss of (3, 7), so the range ends at edge 7, not 8.
    const float w = 7e-6f;
    // In numbers, five bins give 5 * 7e-6 / 256, about 1.37e-7, and four bins about 1.09e-7, with
    // FLT_EPSILON at about 1.19e-7 between them. Changing w or the counts can move a candidate
    // across that limit. (3, 4) scores 0 as well, but (3, 6) comes first and keeps the win.
    const uint32_t counts[] = {0, 0, 5, 5, 5, 5, 0, 1};
    std::vector<DataBin<float>> bins;
    for (int i = 0; i < 8; ++i) {
        bins.push_back({counts[i], static_cast<float>(i) * w, static_cast<float>(i + 1) * w});
    }
    float first = 0.0f;
    // Makes sure that the first candidate has a real loss; if it were 0, the tie would go to it
    // and the checks below would no longer show the effect.
    ASSERT_EQ(VexaCommon::HfmgCalculateLoss(bins, 256, 3, 7, first), SUCCESS);
    EXPECT_GT(first, 0.0f);
    float scale = -1.0f;
    int offset = -1;
    ASSERT_EQ(VexaCommon::HfmgCompute(bins, scale, offset, HfmgAlgoParam{8, false, 8}), SUCCESS);
    EXPECT_EQ(Bits(scale), Bits(static_cast<float>(static_cast<double>(7.0f * w) / (127.0 + DBL_EPSILON))));
    EXPECT_EQ(offset, 0);
    ASSERT_EQ(VexaCommon::HfmgCompute(bins, scale, offset, HfmgAlgoParam{8, true, 8}), SUCCESS);
    // The winning range starts at edge 3, but with an offset it is stretched down to zero. The
    // step is therefore 7w / 255, not 4w / 255, and zero lands on the lowest level, -128.
    EXPECT_EQ(Bits(scale), Bits(static_cast<float>(static_cast<double>(7.0f * w) / 255.0)));
    EXPECT_EQ(offset, -128);
}

TEST(HfmgCompute, NoHistogramOrNoCandidateLeavesOutputs) {
    float scale = -1.0f;
    int offset = -1;
    std::vector<DataBin<float>> empty;
    EXPECT_EQ(VexaCommon::HfmgCompute(empty, scale, offset, HfmgAlgoParam{8, true, 4}), EMPTY_CONTAINER_ERROR);
    std::vector<DataBin<double>> two{{3, 0.0, 1.0}, {4, 1.0, 2.0}};
    // Two filled bins have counts but offer no candidate range, and this returns the same status
    // as having no bins at all. Callers cannot tell the two cases apart by the status.
    EXPECT_EQ(VexaCommon::HfmgCompute(two, scale, offset, HfmgAlgoParam{8, true, 2}), EMPTY_CONTAINER_ERROR);
    EXPECT_EQ(scale, -1.0f);
    EXPECT_EQ(offset, -1);
}

}  // namespace
