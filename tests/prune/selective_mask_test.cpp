/*
 * Checks the mask kernel in SelectiveMaskGenKernel and its helper functions against hand-made
 * tables and a slow reference. ReferenceMask gathers the channels with a non-zero truncated flag,
 * pads them to whole groups and marks the largest magnitudes in each group; ExpectMatchesReference
 * then demands the same bits from ComputeMask for mask and workspace. Output buffers mostly start
 * out filled with a sentinel, so an element the kernel must leave alone can be told from one it
 * wrote. Further tests cover rejected parameters, which must leave both buffers untouched, and the
 * order that NaN weights take.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kalibro/kalibro.h"
#include "support/isa.h"
#include "support/test_support.h"

namespace {

using kalibro_test::Bits;
using kalibro_test::ExpectBitsEqual;
using kalibro_test::OutputCapture;
using kalibro_test::WithThreads;
using SelectiveMaskGenKernel::SelectivePruneParam;

// Exactly representable in float and in double, so the casts to T lose nothing. It cannot be
// mistaken for a result either: masks get 0 or 1, and no finite weight here lies below -1.
constexpr float kSentinel = -7.25f;

// The plain definition: element-wise gather into the compacted layout, a
// selection buffer, candidate lists sorted stably by decreasing magnitude,
// element-wise scatter of the real channels.
template <typename T>
struct Reference {
    // Padded to whole groups, so it can be longer than the weight tensor; the filler channels hold
    // 0.
    std::vector<T> workspace;
    // Has the layout of the weight. Dropped channels still hold what maskIn held there.
    std::vector<T> mask;
};

// Expects an axis below the rank, a non-zero groupSize, keepNum no larger than groupSize and one
// flag per channel, and checks none of it. The parameters in SelectiveErrors break these rules and
// are compared with literal text instead.
template <typename T>
Reference<T> ReferenceMask(const std::vector<T>& weight, const std::vector<T>& flags, const SelectivePruneParam& p,
                           const std::vector<T>& maskIn) {
    // Dimensions before the axis multiply into outer, those after it into inner; a side without
    // dimensions stays 1. Shape {5, 30, 3, 3} with axis 1 gives outer 5 and inner 9.
    uint64_t outer = 1;
    uint64_t inner = 1;
    for (size_t d = 0; d < p.shape.size(); ++d) {
        if (d < p.axis)
            outer *= p.shape[d];
        if (d > p.axis)
            inner *= p.shape[d];
    }
    const uint64_t axisLen = p.shape[p.axis];
    std::vector<uint64_t> kept;
    for (uint64_t c = 0; c < axisLen; ++c) {
        // The cast truncates toward zero, so a flag strictly between -1 and 1 drops its channel:
        // 0.5 and -0.7 become 0, while 1.5 becomes 1 and -3 stays non-zero.
        if (static_cast<int32_t>(flags[c]) != 0)
            kept.push_back(c);
    }
    const uint64_t count = kept.size();
    // Rounds up so that a partial group still counts: 6 kept channels in groups of 4 give
    // ceil(1.5) = 2 groups per outer block. Without kept channels it is 0, and so are the sizes
    // below.
    const float perOuter = std::ceil(static_cast<float>(count) / static_cast<float>(p.groupSize));
    const uint64_t totalGroups = static_cast<uint64_t>(static_cast<double>(perOuter) * static_cast<double>(outer));
    // Elements per outer block with the fillers included: 2 groups of 4 channels with inner 9 give
    // 72. If this is 0, paddedTotal is 0 too, and the loops that divide by it do not run.
    const uint64_t paddedStride = (totalGroups / outer) * p.groupSize * inner;
    const uint64_t paddedTotal = totalGroups * p.groupSize * inner;
    Reference<T> r{std::vector<T>(paddedTotal), maskIn};
    for (uint64_t e = 0; e < paddedTotal; ++e) {
        // Splits the flat index into outer block o, compacted channel j and inner position i. With
        // a stride of 72 and inner 9, e = 100 gives o = 1, j = 28 / 9 = 3 and i = 1.
        const uint64_t o = e / paddedStride;
        const uint64_t j = (e % paddedStride) / inner;
        const uint64_t i = e % inner;
        // j numbers the kept channels, and kept[j] leads back to the channel in the weight.
        // Positions from count on are fillers.
        r.workspace[e] = j < count ? weight[o * axisLen * inner + kept[j] * inner + i] : T(0);
    }
    // The selection is made in the compacted layout first because a filler can be selected as
    // well, and such a mark has no place in the mask.
    std::vector<T> s(paddedTotal, T(0));
    // Groups run along the channel axis, separately for each inner position, so the members of a
    // group lie inner elements apart. With groupSize 4 and inner 9, group 1 at i = 2 takes the
    // elements 38, 47, 56 and 65.
    for (uint64_t g = 0; g < totalGroups; ++g) {
        for (uint64_t i = 0; i < inner; ++i) {
            std::vector<uint64_t> cand;
            for (uint64_t k = 0; k < p.groupSize; ++k)
                cand.push_back(g * p.groupSize * inner + i + k * inner);
            // The strict comparison treats equal magnitudes as equivalent, and the stable sort
            // then leaves them in channel order. For {0.3, -0.3, 0.3, 0.1} with keepNum 2 the
            // first two win.
            std::stable_sort(cand.begin(), cand.end(), [&](uint64_t a, uint64_t b) {
                return std::fabs(r.workspace[a]) > std::fabs(r.workspace[b]);
            });
            // Relies on keepNum not exceeding groupSize, which is the length of cand.
            for (uint64_t n = 0; n < p.keepNum; ++n)
                s[cand[n]] = T(1);
        }
    }
    // Reverses the gather with the same index split. Fillers are skipped, and dropped channels are
    // not addressed at all, which is how they keep the values from maskIn.
    for (uint64_t e = 0; e < paddedTotal; ++e) {
        const uint64_t o = e / paddedStride;
        const uint64_t j = (e % paddedStride) / inner;
        const uint64_t i = e % inner;
        if (j < count)
            r.mask[o * axisLen * inner + kept[j] * inner + i] = s[e];
    }
    return r;
}

// Multiplies in 64 bits; an empty shape would give 1. CheckRandom sizes its weights with it.
uint64_t Elements(const std::vector<uint32_t>& shape) {
    uint64_t n = 1;
    for (uint32_t d : shape)
        n *= d;
    return n;
}

// Runs the kernel on sentinel-filled mask and workspace (the workspace one
// element longer than the reference's, to catch an overrun).
template <typename T>
void ExpectMatchesReference(const std::vector<T>& weight, const std::vector<T>& flags, const SelectivePruneParam& p,
                            const std::string& what) {
    // The lambda ignores its argument and builds the reference the same way in each call: the
    // expected bits must not depend on the Isa.
    kalibro_test::ForEachIsa([&](util::internal::Isa) {
        const std::vector<T> maskIn(weight.size(), static_cast<T>(kSentinel));
        const Reference<T> ref = ReferenceMask(weight, flags, p, maskIn);
        // The split of the work among threads must not show in the result. Each run gets fresh
        // buffers, so values left by the first cannot hide something the second failed to write.
        for (int threads : {1, 3}) {
            std::vector<T> mask = maskIn;
            std::vector<T> ws(ref.workspace.size() + 1, static_cast<T>(kSentinel));
            WithThreads(threads, [&] {
                EXPECT_EQ(SUCCESS, (SelectiveMaskGenKernel::ComputeMask<util::ThreadPoolDevice, T>()(
                                       weight.data(), flags.data(), ws.data(), p, mask.data())));
            });
            const std::string tag = what + " threads " + std::to_string(threads);
            ExpectBitsEqual(ref.mask, mask, tag + " mask");
            // The extra element is checked before it is removed, since the comparison below needs
            // the length of the reference's workspace.
            EXPECT_EQ(Bits(static_cast<T>(kSentinel)), Bits(ws.back())) << tag;
            ws.pop_back();
            ExpectBitsEqual(ref.workspace, ws, tag + " workspace");
        }
    });
}

// ---------------------------------------------------------------- worked examples

struct WorkedCase {
    const char* name;
    std::vector<float> weight;  // shape {1, channels, 1}, axis 1
    std::vector<float> flags;
    // CheckWorked passes m as groupSize and n as keepNum.
    uint32_t m;
    uint32_t n;
    std::vector<float> mask;  // kSentinel where the channel was dropped
};

class SelectiveWorked : public testing::TestWithParam<WorkedCase> {};

// Each row is one outer block with inner 1, so group members are neighbours in the workspace. Its
// 64 elements are more than the table needs, where the longest row pads to 8. The fatal assertion
// leaves just this function, so a failure for float does not stop the run for double.
template <typename T>
void CheckWorked(const WorkedCase& c) {
    const std::vector<T> weight(c.weight.begin(), c.weight.end());
    const std::vector<T> flags(c.flags.begin(), c.flags.end());
    const SelectivePruneParam p{1, c.m, c.n, {1, static_cast<uint32_t>(weight.size()), 1}};
    std::vector<T> mask(weight.size(), static_cast<T>(kSentinel));
    std::vector<T> ws(64, static_cast<T>(kSentinel));
    ASSERT_EQ(SUCCESS, (SelectiveMaskGenKernel::ComputeMask<util::ThreadPoolDevice, T>()(weight.data(), flags.data(),
                                                                                         ws.data(), p, mask.data())));
    EXPECT_EQ(std::vector<T>(c.mask.begin(), c.mask.end()), mask);
}

TEST_P(SelectiveWorked, FloatAndDouble) {
    CheckWorked<float>(GetParam());
    CheckWorked<double>(GetParam());
}

// Short name that keeps the expected masks in the table readable.
const float S = kSentinel;

// FractionalFlags traced: channels 1, 3 and 4 stay, {0.1, 0.2} forms the first group and {0.7,
// filler} the second. With one kept per group, channel 1 gets 0 while channels 3 and 4 get 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, SelectiveWorked,
    testing::Values(
        WorkedCase{"EqualMagnitudesBothKept", {0.5f, -0.9f, 0.9f, 0.1f}, {1, 1, 1, 1}, 4, 2, {0, 1, 1, 0}},
        WorkedCase{"TiesByPosition", {0.3f, -0.3f, 0.3f, 0.1f}, {1, 1, 1, 1}, 4, 2, {1, 1, 0, 0}},
        WorkedCase{"OneOfFourEarlierWins", {0.2f, -0.8f, 0.8f, 0.1f}, {1, 1, 1, 1}, 4, 1, {0, 1, 0, 0}},
        // Six survivors with M = 4: the second group has two fillers; an exact
        // 0 still wins over a filler by position.
        WorkedCase{"SixChannelsFillerGroup",
                   {0.1f, 0.9f, 0.2f, 0.8f, 0.0f, -0.05f},
                   {1, 1, 1, 1, 1, 1},
                   4,
                   2,
                   {0, 1, 0, 1, 1, 1}},
        WorkedCase{"KeepAll", {0.1f, 0.9f, 0.2f, 0.8f, 0.0f}, {1, 1, 1, 1, 1}, 4, 4, {1, 1, 1, 1, 1}},
        WorkedCase{"KeepNone", {0.1f, 0.9f, 0.2f, 0.8f, 0.0f}, {1, 1, 1, 1, 1}, 4, 0, {0, 0, 0, 0, 0}},
        // Flags truncate: 0.5 and -0.7 drop, 1.0 and -3.0 keep; dropped
        // channels keep the caller's values.
        WorkedCase{
            "FractionalFlags", {0.9f, 0.1f, 0.8f, 0.2f, 0.7f}, {0.5f, 1.0f, -0.7f, -3.0f, 2.0f}, 2, 1, {S, 0, S, 1, 1}},
        WorkedCase{"AllFlagsZero", {0.9f, 0.1f}, {0, 0.25f}, 2, 1, {S, S}}),
    [](const testing::TestParamInfo<WorkedCase>& row) { return std::string(row.param.name); });

// No kept channel means ceil(0 / 2) = 0 groups. That counts as success with nothing to write, not
// as an error.
TEST(SelectiveMask, AllFlagsZeroWritesNeitherWorkspaceNorMask) {
    const std::vector<float> weight{1, 2, 3, 4};
    const std::vector<float> flags{0, 0};
    std::vector<float> mask(4, kSentinel);
    std::vector<float> ws(4, kSentinel);
    const SelectivePruneParam p{1, 2, 1, {2, 2}};
    EXPECT_EQ(SUCCESS, (SelectiveMaskGenKernel::ComputeMask<util::ThreadPoolDevice, float>()(
                           weight.data(), flags.data(), ws.data(), p, mask.data())));
    EXPECT_EQ(std::vector<float>(4, kSentinel), mask);
    EXPECT_EQ(std::vector<float>(4, kSentinel), ws);
}

// ---------------------------------------------------------------- against the reference

struct RandomCase {
    const char* name;
    std::vector<uint32_t> shape;
    uint32_t axis;
    uint32_t m;
    uint32_t n;
    int levels;  // 0: continuous values; else values from a few levels, so ties abound
};

class SelectiveRandom : public testing::TestWithParam<RandomCase> {};

// Draws weights and flags from one generator, so the seed in the failure tag is enough to repeat a
// case. With levels 2 the weights are quarters from -0.5 to 0.5, which leaves three magnitudes: 0,
// 0.25 and 0.5.
template <typename T>
void CheckRandom(const RandomCase& c, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<T> dist(-1, 1);
    // With levels 0 this is the valid range 0 to 0 and is not drawn from.
    std::uniform_int_distribution<int> level(-c.levels, c.levels);
    std::vector<T> weight(Elements(c.shape));
    for (T& w : weight) {
        w = c.levels == 0 ? dist(rng) : static_cast<T>(level(rng)) / static_cast<T>(4);
    }
    // Flags with fractions: about a third of the channels drop.
    const T choices[] = {1, -3, 0.5, -0.7, 2, 0, 1.5, -1};
    // The bounds must match the eight entries of choices. Three of them, 0.5, -0.7 and 0, truncate
    // to 0.
    std::uniform_int_distribution<int> pick(0, 7);
    std::vector<T> flags(c.shape[c.axis]);
    for (T& f : flags) {
        f = choices[pick(rng)];
    }
    const SelectivePruneParam p{c.axis, c.m, c.n, c.shape};
    ExpectMatchesReference(weight, flags, p, std::string(c.name) + " seed " + std::to_string(seed));
}

TEST_P(SelectiveRandom, MatchesReferenceFloatAndDouble) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        CheckRandom<float>(GetParam(), seed);
        CheckRandom<double>(GetParam(), seed);
    }
}

// The axis position decides how the loops are loaded: AxisFirst has 1 outer block and 4 * 3 = 12
// inner positions, AxisLast has 6 * 5 = 30 outer blocks and 1 inner position.
INSTANTIATE_TEST_SUITE_P(
    Cases, SelectiveRandom,
    testing::Values(
        RandomCase{"AxisFirst", {23, 4, 3}, 0, 4, 2, 0}, RandomCase{"AxisMiddle", {5, 30, 3, 3}, 1, 4, 2, 0},
        RandomCase{"AxisLast", {6, 5, 33}, 2, 4, 1, 0}, RandomCase{"AxisMiddleTies", {4, 26, 5}, 1, 4, 2, 2},
        RandomCase{"AxisLastTiesKeepThree", {3, 40}, 1, 8, 3, 1}, RandomCase{"KeepNone", {3, 17, 2}, 1, 4, 0, 0},
        RandomCase{"KeepAll", {3, 17, 2}, 1, 4, 4, 0}, RandomCase{"GroupOfOne", {9, 7}, 0, 1, 1, 0},
        RandomCase{"LongGroupsWithTies", {2, 90, 3}, 1, 37, 11, 2}, RandomCase{"OneDimension", {50}, 0, 4, 2, 2},
        // At least eight inner positions: ranked eight at a time,
        // the last eight overlapping when inner is no multiple of 8.
        RandomCase{"InnerEightTiesKeepOne", {3, 21, 8}, 1, 5, 1, 2},
        RandomCase{"InnerSeventeenGroupOfSixteen", {2, 40, 17}, 1, 16, 5, 2},
        RandomCase{"InnerNineGroupOfTwo", {4, 9, 9}, 1, 2, 1, 1}, RandomCase{"InnerTenKeepAll", {2, 7, 10}, 1, 3, 3, 0},
        RandomCase{"InnerElevenKeepNone", {2, 7, 11}, 1, 3, 0, 0},
        RandomCase{"AxisFirstInnerTwentyFour", {13, 4, 6}, 0, 4, 2, 1}),
    [](const testing::TestParamInfo<RandomCase>& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------- GetNOutOfM / ComputeProduct / IdentityMask

TEST(GetNOutOfM, StableForEveryLengthAndKeepsAllWhenNExceedsTheList) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> level(-3, 3);
    for (size_t len : {1u, 5u, 16u, 17u, 33u, 100u}) {
        // The first five elements belong to no candidate, so a candidate's value differs from its
        // place in the list and the data must be looked up by value.
        std::vector<double> data(len + 5);
        for (double& d : data)
            d = level(rng) * 0.5;
        std::vector<unsigned> cand;
        // Descending indices expose a wrong tie rule: breaking ties by index instead of by list
        // order would reverse them.
        for (unsigned i = 0; i < len; ++i)
            cand.push_back(static_cast<unsigned>(len - 1 - i + 5));  // descending
        std::vector<unsigned> expected = cand;
        std::stable_sort(expected.begin(), expected.end(),
                         [&](unsigned a, unsigned b) { return std::fabs(data[a]) > std::fabs(data[b]); });
        std::vector<unsigned> all = cand;
        // A count above the length must leave the whole list, sorted. The second call then
        // shortens its list to len / 2, for example 17 to 8 and 1 to an empty list.
        SelectiveMaskGenKernel::GetNOutOfM<double>(static_cast<unsigned>(len + 3), all, data.data());
        EXPECT_EQ(expected, all) << len;
        SelectiveMaskGenKernel::GetNOutOfM<double>(static_cast<unsigned>(len / 2), cand, data.data());
        expected.resize(len / 2);
        EXPECT_EQ(expected, cand) << len;
    }
}

TEST(ComputeProduct, Table) {
    // The range includes its begin and excludes its end: 0 to 3 multiplies 2 * 3 * 4, and 1 to 3
    // gives 3 * 4. An empty range (3, 3) and a reversed one (4, 2) both give 1.
    const std::vector<unsigned> dims{2, 3, 4, 65536, 65536};
    EXPECT_EQ(24u, SelectiveMaskGenKernel::ComputeProduct(dims, 0, 3));
    EXPECT_EQ(12u, SelectiveMaskGenKernel::ComputeProduct(dims, 1, 3));
    EXPECT_EQ(1u, SelectiveMaskGenKernel::ComputeProduct(dims, 3, 3));
    EXPECT_EQ(1u, SelectiveMaskGenKernel::ComputeProduct(dims, 4, 2));
    EXPECT_EQ(0u, SelectiveMaskGenKernel::ComputeProduct(dims, 3, 5));  // 2^32 wraps
}

TEST(SelectiveIdentityMask, CopiesLengthElements) {
    const std::vector<float> in{1, 0, 1};
    std::vector<float> out(3, kSentinel);
    // Length 0 runs first, while out still holds nothing but sentinels. Length 2 must then leave
    // the third element alone.
    EXPECT_EQ(0, (SelectiveMaskGenKernel::IdentityMask<util::ThreadPoolDevice, float>()(0, in.data(), out.data())));
    EXPECT_EQ(std::vector<float>(3, kSentinel), out);
    EXPECT_EQ(0, (SelectiveMaskGenKernel::IdentityMask<util::ThreadPoolDevice, float>()(2, in.data(), out.data())));
    EXPECT_EQ((std::vector<float>{1, 0, kSentinel}), out);
}

// ---------------------------------------------------------------- errors

struct ErrorCase {
    const char* name;
    SelectivePruneParam param;
    int status;
    const char* line;
};

class SelectiveErrors : public testing::TestWithParam<ErrorCase> {};

// The buffers hold 8 elements although some shapes claim more than 4 billion, so the kernel has to
// reject the parameters before it touches any data.
TEST_P(SelectiveErrors, ReportAndWriteNothing) {
    const ErrorCase& c = GetParam();
    const std::vector<float> weight(8, 0.5f);
    const std::vector<float> flags(8, 1.0f);
    std::vector<float> mask(8, kSentinel);
    std::vector<float> ws(8, kSentinel);
    OutputCapture capture;
    const int ret = SelectiveMaskGenKernel::ComputeMask<util::ThreadPoolDevice, float>()(
        weight.data(), flags.data(), ws.data(), c.param, mask.data());
    EXPECT_EQ(c.line, capture.Lines());
    EXPECT_EQ(c.status, ret);
    EXPECT_EQ(std::vector<float>(8, kSentinel), mask);
    EXPECT_EQ(std::vector<float>(8, kSentinel), ws);
}

// GroupSizeZero sets keepNum to 0 too, so comparing keepNum with groupSize cannot be what rejects
// it. 65537 * 65537 wraps to 131073 in 32 bits, so testing a wrapped product for 0 would not catch
// that case. The last row has a shape of 8 elements but needs 2^31 * 4 = 2^33 in the workspace.
INSTANTIATE_TEST_SUITE_P(
    Cases, SelectiveErrors,
    testing::Values(
        ErrorCase{"EmptyShape",
                  {0, 4, 2, {}},
                  ZERO_SIZE_ERROR,
                  "[ERROR][operator()][N] selective_mask_gen op: input tensor shape is 0."},
        ErrorCase{"ZeroDimension",
                  {0, 4, 2, {2, 0, 3}},
                  ZERO_SIZE_ERROR,
                  "[ERROR][operator()][N] selective_mask_gen op: input tensor shape is 0."},
        ErrorCase{"GroupSizeZero",
                  {0, 0, 0, {2, 4}},
                  ZERO_SIZE_ERROR,
                  "[ERROR][operator()][N] selective_mask_gen op: groupSize is 0."},
        ErrorCase{"AxisAtRank",
                  {2, 4, 2, {2, 4}},
                  BAD_PARAMETERS_ERROR,
                  "[ERROR][operator()][N] selective_mask_gen op: axis 2 is not below the rank 2 of input tensor "
                  "shape."},
        ErrorCase{"KeepMoreThanGroup",
                  {1, 4, 5, {2, 4}},
                  BAD_PARAMETERS_ERROR,
                  "[ERROR][operator()][N] selective_mask_gen op: keepNum 5 is greater than groupSize 4."},
        // 65536 * 65536 wraps to 0 in 32 bits.
        ErrorCase{"ElementCountWraps",
                  {0, 4, 2, {65536, 65536}},
                  BAD_PARAMETERS_ERROR,
                  "[ERROR][operator()][N] selective_mask_gen op: input tensor shape has more than 4294967295 "
                  "elements."},
        ErrorCase{"ElementCountJustOver",
                  {0, 4, 2, {65537, 65537}},
                  BAD_PARAMETERS_ERROR,
                  "[ERROR][operator()][N] selective_mask_gen op: input tensor shape has more than 4294967295 "
                  "elements."},
        // Two surviving channels padded to one group of 2^31 entries of 4 inner elements.
        ErrorCase{"WorkspaceBeyond32Bits",
                  {0, 2147483648u, 1, {2, 4}},
                  BAD_PARAMETERS_ERROR,
                  "[ERROR][operator()][N] selective_mask_gen op: workspace size is more than 4294967295 "
                  "elements."}),
    [](const testing::TestParamInfo<ErrorCase>& row) { return std::string(row.param.name); });

}  // namespace

namespace {

// NaN magnitudes make the comparator inconsistent; a group of at most 16 then
// takes the insertion-sort order an introspective sort gives (std::sort here).
TEST(SelectiveMask, NanMagnitudesFollowTheShortSortOrder) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each row is a single group, since shape {4} has one outer block and one inner position.
    const std::vector<std::vector<float>> groups{{nan, 0.5f, 0.9f, 0.1f},
                                                 {0.2f, nan, 0.9f, 0.95f},
                                                 {0.3f, 0.7f, nan, nan},
                                                 {nan, nan, nan, 0.4f},
                                                 {0.1f, 0.6f, 0.2f, nan}};
    for (uint32_t n = 0; n <= 4; ++n) {
        for (const auto& values : groups) {
            std::vector<unsigned> order{0, 1, 2, 3};
            std::sort(order.begin(), order.end(),
                      [&](unsigned a, unsigned b) { return std::fabs(values[a]) > std::fabs(values[b]); });
            std::vector<float> expected(4, 0.0f);
            // The first n ranks get 1. Running n from 0 to 4 goes from keeping nothing to keeping
            // the whole group.
            for (uint32_t r = 0; r < n; ++r)
                expected[order[r]] = 1.0f;
            const std::vector<float> flags(4, 1.0f);
            std::vector<float> mask(4, kSentinel);
            std::vector<float> ws(4);
            const SelectivePruneParam p{0, 4, n, {4}};
            ASSERT_EQ(SUCCESS, (SelectiveMaskGenKernel::ComputeMask<util::ThreadPoolDevice, float>()(
                                   values.data(), flags.data(), ws.data(), p, mask.data())));
            EXPECT_EQ(expected, mask) << n;
        }
    }
}

// The same with nine inner positions, where groups are ranked eight positions
// at a time: a group holding a NaN anywhere takes the sort's order at every
// position, the other group keeps ranking.
TEST(SelectiveMask, NanMagnitudesInWideGroupsFollowTheShortSortOrder) {
    kalibro_test::ForEachIsa([&](util::internal::Isa) {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        const std::vector<std::vector<float>> patterns{
            {nan, 0.5f, 0.9f, 0.1f}, {0.2f, nan, 0.9f, 0.95f},  {0.3f, 0.7f, nan, nan},   {nan, nan, nan, 0.4f},
            {0.1f, 0.6f, 0.2f, nan}, {0.3f, -0.3f, 0.3f, 0.1f}, {0.5f, -0.9f, 0.9f, 0.1f}};
        constexpr uint32_t kInner = 9;
        // Shape {8, 9}, axis 0: group 0 is channels 0-3, group 1 channels 4-7.
        std::vector<float> weight(8 * kInner);
        // In group 0, position 4 is the one without a NaN; its values 0 to 0.75 rise with the
        // channel, so its ranking is the reverse of channel order. Group 1 holds no NaN, and
        // rotating its patterns by i moves the ties to other channels.
        for (uint32_t i = 0; i < kInner; ++i) {
            const auto& withNan = patterns[i % 5];
            const auto& plain = patterns[5 + i % 2];
            for (uint32_t k = 0; k < 4; ++k) {
                weight[k * kInner + i] = i == 4 ? 0.25f * static_cast<float>(k) : withNan[k];
                weight[(4 + k) * kInner + i] = plain[(k + i) % 4];
            }
        }
        const std::vector<float> flags(8, 1.0f);
        for (uint32_t n = 0; n <= 4; ++n) {
            std::vector<float> expected(weight.size(), 0.0f);
            for (uint32_t group = 0; group < 2; ++group) {
                for (uint32_t i = 0; i < kInner; ++i) {
                    std::vector<unsigned> order{0, 1, 2, 3};
                    // Flat index of member k of the group at position i: group 1, k = 2, i = 3
                    // gives (4 + 2) * 9 + 3 = 57.
                    auto at = [&](unsigned k) { return (group * 4 + k) * kInner + i; };
                    std::sort(order.begin(), order.end(), [&](unsigned a, unsigned b) {
                        return std::fabs(weight[at(a)]) > std::fabs(weight[at(b)]);
                    });
                    for (uint32_t r = 0; r < n; ++r)
                        expected[at(order[r])] = 1.0f;
                }
            }
            for (int threads : {1, 3}) {
                std::vector<float> mask(weight.size(), kSentinel);
                std::vector<float> ws(weight.size());
                const SelectivePruneParam p{0, 4, n, {8, kInner}};
                WithThreads(threads, [&] {
                    ASSERT_EQ(SUCCESS, (SelectiveMaskGenKernel::ComputeMask<util::ThreadPoolDevice, float>()(
                                           weight.data(), flags.data(), ws.data(), p, mask.data())));
                });
                ExpectBitsEqual(expected, mask, "keep " + std::to_string(n) + " threads " + std::to_string(threads));
                // The 8 kept channels fill two groups exactly, so the workspace is a plain copy of
                // the weight. Comparing bits matters here because a NaN is not equal to itself.
                ExpectBitsEqual(weight, ws, "workspace");
            }
        }
    });
}

}  // namespace
