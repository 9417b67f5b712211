/*
 * Checks channel pruning in three stages: how many channels a ratio removes, the masks that
 * ComputeRemainOut builds from channel norms, and the copying of finished masks by
 * IdentityOutChannel. Generated tensors go both to a plain scalar reference and to the library,
 * and norms, sums and masks must agree bit for bit at one and three threads. Output buffers are
 * usually one element longer than needed and start out filled with a sentinel, so a write past the
 * end or a write on an error path shows up. The error tests compare the captured log text, the
 * status code and the untouched buffers together.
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
using VexaCommon::PruneParam;

// Exact in both float and double, and outside the range 0 to 1 of masks and finite normalised
// norms, so an element that still holds it was not written.
constexpr float kSentinel = -3.5f;

// Derives numChannels and numGroups from the sizes, so the two agree with groupSizes. The length
// of prune is not checked against sizes, which lets the error cases pass a list that is too short.
PruneParam MakeParam(std::vector<int32_t> sizes, std::vector<uint32_t> prune) {
    PruneParam p;
    p.numChannels = 0;
    for (int32_t s : sizes)
        p.numChannels += s;
    p.reservedList = {7, 8};
    // Has to come before the move below, after which the size of the vector can no longer be
    // relied on.
    p.numGroups = static_cast<int32_t>(sizes.size());
    p.groupSizes = std::move(sizes);
    p.pruneNums = std::move(prune);
    return p;
}

// ---------------------------------------------------------------- CalPruneNum

struct PruneNumCase {
    int channels;
    int divisor;
    float ratio;
    bool align16;
    // Channels removed, not channels kept: keeping 45 of 64 gives 19 here. The remarks in the
    // table speak of the kept number.
    int pruned;
};

// Each row fixes one rounding or clamping step. In the fourth row 10 channels with divisor 4 and
// ratio 0.9 would keep 1, which floors to 0 and is raised to 4, so 6 are pruned.
TEST(CalPruneNum, WorkedExamplesAndClamps) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const PruneNumCase cases[] = {
        {64, 1, 0.3f, false, 19},  // keep 45
        {64, 1, 0.3f, true, 16},   // keep 45 aligned up to 48
        {64, 8, 0.3f, false, 24},  // keep 45 down to 40
        {10, 1, 1.0f, false, 9},   // keep 0 becomes 1
        {10, 4, 0.9f, false, 6},   // keep 1 floors to 0, becomes the divisor
        {10, 1, 0.0f, false, 0},
        {10, 4, 0.0f, false, 2},  // 10 down to a multiple of 4
        {20, 1, 0.5f, true, 4},   // keep 10 aligned up to 16
        {8, 1, 0.9f, true, 0},    // keep 1 aligned up to 16, capped at 8
        {20, 1, 1.0f, true, 4},   // keep 0 aligned to 0, becomes min(c, 16)
        // Clamps: the count always lies in [0, numChannels - 1].
        {10, 16, 0.9f, false, 0},  // keep 1 floors to 0: keeps min(16, 10)
        {10, 0, 0.3f, false, 3},   // divisor 0 counts as 1
        {10, -4, 0.3f, false, 3},  // and so does a negative one
        {10, 1, nan, false, 0},
        {10, 1, nan, true, 0},
        {10, 1, 1.5f, false, 9},  // more than all: keeps one
        {10, 4, 1.5f, false, 6},  // keeps one divisor's worth
        {10, 1, inf, false, 9},
        {10, 1, -0.5f, false, 0},  // keeps more than all: prunes nothing
        {10, 1, -inf, false, 0},
        {1, 1, 1.0f, false, 0},
        {0, 1, 0.5f, false, 0},
        {-5, 1, 0.5f, false, 0},
    };
    for (const PruneNumCase& c : cases) {
        // The inputs are streamed into the message because the loop gives a failure no other hint
        // of which row it came from.
        EXPECT_EQ(c.pruned, VexaCommon::CalPruneNum(c.channels, c.divisor, c.ratio, c.align16))
            << c.channels << " " << c.divisor << " " << c.ratio << " " << c.align16;
    }
}

// ---------------------------------------------------------------- plain reference

struct Tensor {
    std::vector<double> values;  // converted to T per test
    int innerJump;
};

// Sums of squares in element order, scale, per-group range and normalisation
// as defined, then the stable order per group.
template <typename T>
struct RefResult {
    // One entry per channel, added up over all tensors; this is what the channels are ranked by.
    std::vector<T> sumNorms;
    // Normalised norms of the last tensor alone. Stays empty when there are no tensors.
    std::vector<T> lastNorms;
    std::vector<std::vector<T>> masks;  // per group, then the concatenation
};

// Left without a general body, so just the float and double versions below can be used.
template <typename T>
T RefAddSquare(T acc, T x);
template <>
float RefAddSquare(float acc, float x) {
    // The square of a float needs at most 48 significant bits and is exact in double. The sum is
    // then rounded twice, first to double and then to float, and the library has to reproduce both
    // roundings to match bit for bit.
    return static_cast<float>(static_cast<double>(acc) + static_cast<double>(x) * static_cast<double>(x));
}
template <>
double RefAddSquare(double acc, double x) {
    // Works in double throughout, with no narrowing step at the end as in the float version.
    return acc + x * x;
}

// Expects valid parameters: group sizes that add up to numChannels, one pruneNums entry per group,
// a positive jump per tensor and at least one element per channel. It checks none of this, so the
// error cases must not be sent through it.
template <typename T>
RefResult<T> Reference(const std::vector<std::vector<T>>& tensors, const std::vector<int>& jumps, const PruneParam& p) {
    const int C = p.numChannels;
    // Maps a channel to its group. Groups are consecutive channel ranges, so sizes {2, 3} give 0,
    // 0, 1, 1, 1.
    std::vector<int> gid;
    for (int g = 0; g < p.numGroups; ++g)
        for (int i = 0; i < p.groupSizes[g]; ++i)
            gid.push_back(g);
    RefResult<T> r;
    r.sumNorms.assign(C, T(0));
    for (size_t t = 0; t < tensors.size(); ++t) {
        const std::vector<T>& x = tensors[t];
        const int count = static_cast<int>(x.size());
        std::vector<T> norms(C, T(0));
        for (int idx = 0; idx < count; ++idx) {
            // Channels take turns in runs of jumps[t] elements and start over after C runs. With C
            // = 21 and jump 3, elements 0 to 2 belong to channel 0, 3 to 5 to channel 1, and
            // element 63 is back at channel 0. With 210 elements the fourth period breaks off
            // after channel 6, so channels 0 to 6 get 12 elements and the others 9.
            const int c = (idx / jumps[t]) % C;
            norms[c] = RefAddSquare(norms[c], x[idx]);
        }
        for (int k = 0; k < C; ++k) {
            // The root and the division are done in double and rounded to T once. The divisor uses
            // the average count / C even where a partial period gives channels unequal shares. It
            // is the same for a whole group, so the range step below cancels it except for
            // rounding, but that rounding decides the last bits.
            norms[k] = static_cast<T>(std::sqrt(static_cast<double>(norms[k])) /
                                      static_cast<double>((count / C) * p.groupSizes[gid[k]]));
        }
        // Starting from the infinities lets the first ordinary norm of a group replace both
        // bounds.
        std::vector<T> mx(p.numGroups, -std::numeric_limits<T>::infinity());
        std::vector<T> mn(p.numGroups, std::numeric_limits<T>::infinity());
        for (int k = 0; k < C; ++k) {
            // The argument order matters for NaN: std::max and std::min return their first
            // argument when the comparison is false, so a NaN norm leaves the bounds as they are.
            // Swapping the arguments would let it into the range of the group.
            mx[gid[k]] = std::max(mx[gid[k]], norms[k]);
            mn[gid[k]] = std::min(mn[gid[k]], norms[k]);
        }
        for (int k = 0; k < C; ++k) {
            const int g = gid[k];
            // With equal bounds the division below would be 0 / 0. Such a group gets zeros and
            // adds nothing to the sums, so this tensor has no say in its order.
            if (mx[g] == mn[g]) {
                norms[k] = T(0);
            } else {
                // Maps the finite norms of a group onto 0 to 1, so a tensor with large weights
                // does not outweigh one with small weights in the sum. A NaN norm stays NaN and
                // reaches the sum too.
                norms[k] = (norms[k] - mn[g]) / (mx[g] - mn[g]);
                r.sumNorms[k] += norms[k];
            }
        }
        // Overwritten by each tensor, so the value left after the loop belongs to the last one.
        r.lastNorms = norms;
    }
    int offset = 0;
    std::vector<T> all;
    for (int g = 0; g < p.numGroups; ++g) {
        std::vector<int> order(p.groupSizes[g]);
        for (int i = 0; i < p.groupSizes[g]; ++i)
            order[i] = i;
        // Positions in order are relative to the group, while sumNorms is indexed by channel,
        // hence the offset. Stability settles ties in favour of pruning the lower channel first,
        // and an unstable sort could give other masks for equal sums.
        std::stable_sort(order.begin(), order.end(),
                         [&](int a, int b) { return r.sumNorms[offset + a] < r.sumNorms[offset + b]; });
        std::vector<T> m(p.groupSizes[g]);
        // The first pruneNums[g] positions of the order, those with the smallest sums, get 0 and
        // the rest 1. When pruneNums[g] exceeds the group size, as with 9 for a group of 4, the
        // whole group becomes 0.
        for (size_t i = 0; i < order.size(); ++i)
            m[order[i]] = i >= p.pruneNums[g] ? T(1) : T(0);
        all.insert(all.end(), m.begin(), m.end());
        r.masks.push_back(m);
        offset += p.groupSizes[g];
    }
    // The concatenation is added from two groups on; a single group's mask already covers all
    // channels.
    if (p.numGroups >= 2)
        r.masks.push_back(all);
    return r;
}

// Output arrays pre-filled with the sentinel, one element longer than needed.
template <typename T>
struct Outputs {
    std::vector<std::vector<T>> arrays;
    explicit Outputs(const PruneParam& p) {
        // One array per group, then the concatenation, in the same order as the reference masks so
        // that they can be compared index by index.
        for (int g = 0; g < p.numGroups; ++g)
            arrays.emplace_back(p.groupSizes[g] + 1, static_cast<T>(kSentinel));
        if (p.numGroups >= 2)
            arrays.emplace_back(p.numChannels + 1, static_cast<T>(kSentinel));
        // Keeps the list from being empty, since ComputeRemainOut reports an empty output list as
        // an error.
        if (arrays.empty())
            arrays.emplace_back(1, static_cast<T>(kSentinel));
    }
    // The pointers borrow from arrays, so they hold as long as this object lives and the vectors
    // are not resized.
    std::vector<T*> Pointers() {
        std::vector<T*> v;
        for (auto& a : arrays)
            v.push_back(a.data());
        return v;
    }
};

struct BcpCase {
    // Also used as the gtest parameter name, so it must be unique in the suite and made of
    // letters, digits or underscores.
    const char* name;
    std::vector<int32_t> groupSizes;
    // Channels to remove, one entry per group. May exceed the group size.
    std::vector<uint32_t> pruneNums;
    // per tensor: elements per channel and inner jump
    std::vector<std::pair<int, int>> tensors;
    int levels;  // 0: continuous values; else few levels (equal norms)
};

// The same case and seed give the same values on each call, so the float and double runs start
// from the same numbers. A tensor holds t.first times channels elements, which keeps its count a
// multiple of the channel number.
std::vector<std::vector<double>> MakeTensors(const BcpCase& c, int channels, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> dist(0.0, 1.0);
    // The distribution requires its upper bound to be no less than its lower one, so levels 0 is
    // raised to 1 even though level is not drawn from then.
    std::uniform_int_distribution<int> level(1, std::max(1, c.levels));
    std::vector<std::vector<double>> ts;
    for (const auto& t : c.tensors) {
        std::vector<double> v(static_cast<size_t>(t.first) * channels);
        // One level makes each element 0.5; two levels give 0.5 or 1.0. These values and their
        // squares are exact in both types, so channels can reach exactly equal norms and exercise
        // the tie order.
        for (double& x : v)
            x = c.levels == 0 ? dist(rng) : level(rng) * 0.5;
        ts.push_back(v);
    }
    return ts;
}

// Masks, the last tensor's normalised norms and the sums against the plain
// reference, bit for bit, at one and three threads.
template <typename T>
void CheckTensors(const char* name, const PruneParam& p, const std::vector<std::vector<T>>& tensors,
                  const std::vector<int>& jumps, uint32_t seed) {
    // The body has no use for the Isa it is handed, so the parameter is unnamed. Inputs, reference
    // and outputs are set up afresh in each pass.
    kalibro_test::ForEachIsa([&](util::internal::Isa) {
        std::vector<int> counts;
        std::vector<const T*> inputs;
        for (const auto& t : tensors) {
            counts.push_back(static_cast<int>(t.size()));
            inputs.push_back(t.data());
        }
        const RefResult<T> ref = Reference(tensors, jumps, p);
        for (int threads : {1, 3}) {
            // New buffers for each thread count: otherwise a mask the second run failed to write
            // would still hold the right values from the first.
            Outputs<T> out(p);
            WithThreads(threads, [&] {
                EXPECT_EQ(SUCCESS, (VexaCommon::ComputeRemainOut<util::ThreadPoolDevice, T>()(inputs, counts, jumps, p,
                                                                                              out.Pointers())));
            });
            const std::string tag =
                std::string(name) + " seed " + std::to_string(seed) + " threads " + std::to_string(threads);
            // Stops this pass if the array counts differ, as the loop below indexes both lists
            // with the same number.
            ASSERT_EQ(ref.masks.size(), out.arrays.size()) << tag;
            for (size_t a = 0; a < ref.masks.size(); ++a) {
                std::vector<T> expected = ref.masks[a];
                // The expected mask ends with the sentinel as well, so the comparison also catches
                // a write one element past the end.
                expected.push_back(static_cast<T>(kSentinel));
                ExpectBitsEqual(expected, out.arrays[a], tag + " array " + std::to_string(a));
            }
        }
        // The normalised norms and their sums, bit for bit, one tensor at a time.
        std::vector<int> gid;
        for (int g = 0; g < p.numGroups; ++g)
            for (int i = 0; i < p.groupSizes[g]; ++i)
                gid.push_back(g);
        // Masks show just the resulting order, and a small error in a norm could leave it
        // unchanged. This part therefore calls ComputeSumNorm directly and compares the numbers
        // themselves.
        for (int threads : {1, 3}) {
            std::vector<T> norms(p.numChannels, T(0));
            std::vector<T> sums(p.numChannels, T(0));
            WithThreads(threads, [&] {
                for (size_t t = 0; t < tensors.size(); ++t) {
                    // Norms start from zero for each tensor, as in Reference, while sums is left
                    // alone so that it accumulates over the loop.
                    std::fill(norms.begin(), norms.end(), T(0));
                    // A failing ASSERT leaves just the lambda; the comparisons after it still run.
                    ASSERT_EQ(SUCCESS,
                              VexaCommon::ComputeSumNorm<T>(jumps[t], p, counts[t], inputs[t], norms, sums, gid));
                }
            });
            // Without tensors the reference has no last norms, while norms holds numChannels
            // zeros, so comparing the two would fail. The sums are compared in either case and
            // must then all be zero.
            if (!tensors.empty())
                ExpectBitsEqual(ref.lastNorms, norms, std::string(name) + " norms");
            ExpectBitsEqual(ref.sumNorms, sums, std::string(name) + " sums");
        }
    });
}

// Turns a case into parameters, tensors and jumps for CheckTensors. The values are drawn once as
// double and converted here, so the float run sees them rounded to float.
template <typename T>
void CheckAgainstReference(const BcpCase& c, uint32_t seed) {
    const PruneParam p = MakeParam(c.groupSizes, c.pruneNums);
    const auto raw = MakeTensors(c, p.numChannels, seed);
    std::vector<std::vector<T>> tensors;
    std::vector<int> jumps;
    for (size_t t = 0; t < raw.size(); ++t) {
        tensors.emplace_back(raw[t].begin(), raw[t].end());
        jumps.push_back(c.tensors[t].second);
    }
    CheckTensors(c.name, p, tensors, jumps, seed);
}

class BcpReference : public testing::TestWithParam<BcpCase> {};

// Two seeds for each case, and both element types for each seed. In the cases with one or two
// levels the seed can change which channels tie, but not the set of possible values.
TEST_P(BcpReference, MasksAndSumsMatchAtOneAndThreeThreads) {
    for (uint32_t seed : {1u, 2u}) {
        CheckAgainstReference<float>(GetParam(), seed);
        CheckAgainstReference<double>(GetParam(), seed);
    }
}

// A pair such as {10, 3} means 10 elements per channel with jump 3. In JumpsAcrossPeriods there
// are 24 channels: {9, 5} gives 216 elements against a period of 120 and so ends inside the second
// period, and {2, 24} gives 48 elements that all fall to channels 0 and 1, leaving the other norms
// at 0. PruneMoreThanGroup asks for 9 out of 4 channels and expects all four to go.
INSTANTIATE_TEST_SUITE_P(Cases, BcpReference,
                         testing::Values(
                             // Weight (channel blocks of 12), bias (jump 1) and a next-layer weight
                             // whose channels repeat (jump 3, with a partial last period).
                             BcpCase{"ThreeTensorsOneGroup", {21}, {8}, {{12, 12}, {1, 1}, {10, 3}}, 0},
                             BcpCase{"ThreeTensorsThreeGroups", {7, 9, 5}, {2, 0, 5}, {{12, 12}, {1, 1}, {10, 3}}, 0},
                             BcpCase{"JumpsAcrossPeriods", {10, 14}, {3, 20}, {{6, 4}, {9, 5}, {2, 24}}, 0},
                             BcpCase{"ManyChannelsLongGroups", {40, 33}, {17, 1}, {{9, 9}, {9, 1}, {4, 2}}, 0},
                             // Blocks of 32 channels with runs of one, two and more cache lines.
                             BcpCase{"WideChannelBlocks", {40, 33}, {17, 1}, {{20, 20}, {34, 17}, {35, 35}, {2, 1}}, 0},
                             BcpCase{"EqualNormsFewLevels", {20, 18}, {5, 9}, {{2, 2}, {4, 1}}, 1},
                             BcpCase{"TiesFromFewLevels", {12, 25}, {4, 7}, {{3, 3}, {1, 1}}, 2},
                             BcpCase{"NoTensors", {6, 20}, {2, 3}, {}, 0},
                             BcpCase{"PruneNothingOrEverything", {4, 5}, {0, 5}, {{3, 1}}, 0},
                             BcpCase{"PruneMoreThanGroup", {4}, {9}, {{3, 1}}, 0}),
                         [](const testing::TestParamInfo<BcpCase>& row) { return std::string(row.param.name); });

// A channel per row of 24 elements: runs of eight elements per channel are
// summed side by side, and each row below stresses one way a run can leave
// the binade of its start or hold non-finite or tiny sums.
TEST(BcpChannelRows, EdgeValuesMatchTheDefinedStepsAtOneAndThreeThreads) {
    // Three runs of eight, so a row can place its special value in the first run or in a later one
    // that starts from a sum already built up.
    constexpr int kRow = 24;
    const float inf = std::numeric_limits<float>::infinity();
    std::mt19937 rng(5);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<std::vector<float>> rows;
    // Draws from the shared generator, so inserting or moving a random row changes the values of
    // the random rows after it.
    auto random = [&](float scale) {
        std::vector<float> r(kRow);
        for (float& x : r)
            x = scale * dist(rng);
        return r;
    };
    // 2^-56 + (1 + 2^-12)^2 lies 2^-56 above the float midpoint 1 + 2^-11 +
    // 2^-24: the double sum lands on the midpoint and rounds to even, down to
    // 1 + 2^-11, where a single rounding would go up.
    std::vector<float> midpoint(kRow, 0.0f);
    // The tiny square enters in the first run and the large one opens the second, so the small sum
    // is already in place when the large square is added.
    midpoint[0] = std::ldexp(1.0f, -28);
    midpoint[8] = 1.0f + std::ldexp(1.0f, -12);
    rows.push_back(midpoint);
    // A norm of exactly 0, which becomes the minimum of the first group.
    rows.push_back(std::vector<float>(kRow, 0.0f));
    rows.push_back(random(1e-20f));  // subnormal sums
    rows.push_back(random(1e-16f));  // sums around 2^-102
    // The first eight squares add up to 204. The second run then goes through 285, 385, 506 and
    // 650, passing 256 at its first element and 512 at its fourth.
    std::vector<float> ramp(kRow);
    for (int t = 0; t < kRow; ++t)
        ramp[t] = static_cast<float>(t + 1);  // a power of two crossed mid-run
    rows.push_back(ramp);
    // The sum starts at 1000000, where neighbouring floats lie 0.0625 apart. The later squares are
    // around one millionth, so each addition rounds back to the same sum.
    std::vector<float> bigFirst = random(1e-3f);
    bigFirst[0] = 1000.0f;
    rows.push_back(bigFirst);
    std::vector<float> lateStart = random(1.0f);
    // Clears elements 0 to 10, so the first non-zero square comes at the fourth element of the
    // second run and the sum is still 0 when that run starts.
    std::fill(lateStart.begin(), lateStart.begin() + 11, 0.0f);
    rows.push_back(lateStart);
    // Fills the first group up to its 24 channels. The number must match the first size passed to
    // MakeParam below, or non-finite rows would slip into the first group.
    while (rows.size() < 24)
        rows.push_back(random(1.0f));
    // The second group holds the non-finite sums.
    rows.push_back(random(1e19f));  // overflow to infinity
    std::vector<float> withInf = random(1.0f);
    // Lands inside the second run, after finite squares have been added, so infinity shows up
    // midway and not at a run's start.
    withInf[13] = inf;
    rows.push_back(withInf);
    std::vector<float> withNan = random(1.0f);
    withNan[9] = std::numeric_limits<float>::quiet_NaN();
    rows.push_back(withNan);
    // The five ordinary rows added here keep the minimum of the second group finite.
    while (rows.size() < 32)
        rows.push_back(random(1.0f));
    std::vector<float> weight;
    for (const auto& r : rows)
        weight.insert(weight.end(), r.begin(), r.end());
    // The jump equals the row length, so row k is channel k. In the second group the maximum is
    // infinite: finite norms become 0, and infinite and NaN norms become NaN. Each comparison
    // between these sums is false, so the sort keeps channel order and the first two channels are
    // pruned. The final 0 just labels messages; the generator above has its own seed.
    CheckTensors<float>("ChannelRows", MakeParam({24, 8}, {5, 2}), {weight}, {kRow}, 0);
}

// ---------------------------------------------------------------- worked examples

TEST(BcpWorked, EqualNormsAndNoTensorsPruneTheFirstChannelsOfEachGroup) {
    // Every channel of each group has the same norm: normalised norms are 0,
    // sums stay 0 and the first pruneNums[g] channels go.
    const PruneParam p = MakeParam({3, 4}, {1, 2});
    // Two elements for each of the seven channels, which with jump 2 is exactly one period, so the
    // sums of squares are all 0.125.
    const std::vector<float> w(14, 0.25f);
    // The second pass has no counts but still passes one input and one jump. The number of counts
    // decides how many tensors are read, so the extra entries are accepted and all sums stay 0.
    for (const std::vector<int>& counts : {std::vector<int>{14}, std::vector<int>{}}) {
        Outputs<float> out(p);
        EXPECT_EQ(SUCCESS, (VexaCommon::ComputeRemainOut<util::ThreadPoolDevice, float>()({w.data()}, counts, {2}, p,
                                                                                          out.Pointers())));
        EXPECT_EQ((std::vector<float>{0, 1, 1, kSentinel}), out.arrays[0]);
        EXPECT_EQ((std::vector<float>{0, 0, 1, 1, kSentinel}), out.arrays[1]);
        EXPECT_EQ((std::vector<float>{0, 1, 1, 0, 0, 1, 1, kSentinel}), out.arrays[2]);
    }
}

// The norms are 0.5, 3, 2 and 1 before scaling, the sign of -2 being lost in the square. Channel 0
// has the smallest and is the one pruned. A single output pointer is enough for one group.
TEST(BcpWorked, OneGroupWritesNoConcatenation) {
    const PruneParam p = MakeParam({4}, {1});
    const std::vector<double> w{0.5, 3, -2, 1};
    std::vector<double> mask(5, kSentinel);
    EXPECT_EQ(SUCCESS,
              (VexaCommon::ComputeRemainOut<util::ThreadPoolDevice, double>()({w.data()}, {4}, {1}, p, {mask.data()})));
    EXPECT_EQ((std::vector<double>{0, 1, 1, 1, kSentinel}), mask);
}

TEST(BcpWorked, SortNormsOrdersByIncreasingSumWithTiesInChannelOrder) {
    const PruneParam p = MakeParam({2, 20}, {0, 0});
    // Channels 0 and 1 form group 0 and channels 2 to 21 group 1, so positions in the second group
    // are off by two from channel numbers.
    std::vector<int> gid(22, 1);
    gid[0] = gid[1] = 0;
    std::vector<float> sums(22);
    // The sums repeat 0, 1, 2 by channel, which gives many ties. Group 1 starts at channel 2 with
    // sum 2, so its order begins with the positions of sum 0: 1, 4, 7 and so on up to 19.
    for (int k = 0; k < 22; ++k)
        sums[k] = static_cast<float>((k * 7) % 3);
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i)
        expected[i] = i;
    std::stable_sort(expected.begin(), expected.end(), [&](int a, int b) { return sums[2 + a] < sums[2 + b]; });
    // The result holds positions within the group, not channel numbers, so it compares directly
    // with expected.
    EXPECT_EQ(expected, VexaCommon::SortNorms<float>(1, p, gid, sums));
    EXPECT_EQ((std::vector<int>{0, 1}), VexaCommon::SortNorms<float>(0, p, gid, sums));
    // A group index outside 0 to numGroups - 1, or fewer sums than channels, gives an empty order
    // and not an out-of-range read.
    EXPECT_TRUE(VexaCommon::SortNorms<float>(2, p, gid, sums).empty());
    EXPECT_TRUE(VexaCommon::SortNorms<float>(-1, p, gid, sums).empty());
    EXPECT_TRUE(VexaCommon::SortNorms<float>(1, p, gid, std::vector<float>(5)).empty());
}

// ---------------------------------------------------------------- errors

struct RemainErrorCase {
    const char* name;
    PruneParam param;
    // Elements per tensor. Its length is also the number of tensors, which inputs and jumps are
    // checked against.
    std::vector<int> counts;
    std::vector<int> jumps;
    // Number of input pointers to pass; they all point at one shared buffer.
    size_t inputs;
    // Number of output arrays to pass. One group needs 1, and two groups need 3 because of the
    // concatenation.
    size_t outputs;
    int status;
    // The complete captured text, so an extra or missing message fails the case as well.
    std::string lines;
};

// Overwrites the two derived counts afterwards, to build parameters that contradict themselves.
// Sizes {2, 1} with 4 channels, for example, fall one short of the total.
PruneParam Edited(std::vector<int32_t> sizes, std::vector<uint32_t> prune, int channels, int groups) {
    PruneParam p = MakeParam(std::move(sizes), std::move(prune));
    p.numChannels = channels;
    p.numGroups = groups;
    return p;
}

// Follows the message of ComputeSumNorm when that step fails inside ComputeRemainOut. Parameter
// checks made by ComputeRemainOut itself log a single message without it. The two texts are joined
// with no line break between them.
const char kFailed[] = "[ERROR][operator()][N] bcp algorithm: ComputeRemainOut failed.";

class BcpRemainErrors : public testing::TestWithParam<RemainErrorCase> {};

TEST_P(BcpRemainErrors, ReportAndWriteNoMask) {
    const RemainErrorCase& c = GetParam();
    const std::vector<float> w(64, 1.0f);
    // The 64 elements cover the largest count in the table, which is 10, so a tensor accepted
    // before the failing one can be read in full.
    std::vector<const float*> inputs(c.inputs, w.data());
    // Sixteen elements are more than any case has channels, and the whole array is compared
    // afterwards, so even a partly written mask is noticed.
    std::vector<std::vector<float>> arrays(c.outputs, std::vector<float>(16, kSentinel));
    std::vector<float*> outputs;
    for (auto& a : arrays)
        outputs.push_back(a.data());
    // Has to exist before the call so that the messages are caught.
    OutputCapture capture;
    const int ret =
        VexaCommon::ComputeRemainOut<util::ThreadPoolDevice, float>()(inputs, c.counts, c.jumps, c.param, outputs);
    EXPECT_EQ(c.lines, capture.Lines());
    EXPECT_EQ(c.status, ret);
    for (const auto& a : arrays)
        EXPECT_EQ(std::vector<float>(16, kSentinel), a);
}

// SecondTensorInnerJumpNegative has a valid first tensor, so it shows that no mask is written
// before all tensors have passed. In NegativeGroupSize the sizes 6 and -2 do add up to 4, so a
// check of the total alone would accept them. A zero jump and a negative one give different status
// codes. With zero channels the outcome depends on a tensor being present, since the check sits in
// ComputeSumNorm.
INSTANTIATE_TEST_SUITE_P(
    Cases, BcpRemainErrors,
    testing::Values(
        RemainErrorCase{"NoOutputs",
                        MakeParam({4}, {1}),
                        {8},
                        {1},
                        1,
                        0,
                        EMPTY_CONTAINER_ERROR,
                        "[ERROR][operator()][N] out channel container is empty."},
        RemainErrorCase{"InnerJumpZero",
                        MakeParam({4}, {1}),
                        {8},
                        {0},
                        1,
                        1,
                        ZERO_SIZE_ERROR,
                        "[ERROR][ComputeSumNorm][N] bcp algorithm: innerJump or pruneParam.numChannels is 0." +
                            std::string(kFailed)},
        RemainErrorCase{"SecondTensorInnerJumpNegative",
                        MakeParam({2, 2}, {1, 1}),
                        {8, 4},
                        {1, -2},
                        2,
                        3,
                        BAD_PARAMETERS_ERROR,
                        "[ERROR][ComputeSumNorm][N] bcp algorithm: innerJump is negative." + std::string(kFailed)},
        RemainErrorCase{"CountNotMultiple",
                        MakeParam({4}, {1}),
                        {10},
                        {1},
                        1,
                        1,
                        BAD_PARAMETERS_ERROR,
                        "[ERROR][ComputeSumNorm][N] bcp algorithm: count 10 is not a positive multiple of "
                        "pruneParam.numChannels 4." +
                            std::string(kFailed)},
        RemainErrorCase{"CountZero",
                        MakeParam({4}, {1}),
                        {0},
                        {1},
                        1,
                        1,
                        BAD_PARAMETERS_ERROR,
                        "[ERROR][ComputeSumNorm][N] bcp algorithm: count 0 is not a positive multiple of "
                        "pruneParam.numChannels 4." +
                            std::string(kFailed)},
        RemainErrorCase{"NumChannelsZeroWithTensor",
                        MakeParam({}, {}),
                        {8},
                        {1},
                        1,
                        1,
                        ZERO_SIZE_ERROR,
                        "[ERROR][ComputeSumNorm][N] bcp algorithm: innerJump or pruneParam.numChannels is 0." +
                            std::string(kFailed)},
        RemainErrorCase{"NumChannelsNegative",
                        Edited({}, {}, -4, 0),
                        {},
                        {},
                        0,
                        1,
                        BAD_PARAMETERS_ERROR,
                        "[ERROR][operator()][N] bcp algorithm: pruneParam.numChannels is negative."},
        RemainErrorCase{"NumGroupsAboveSizes",
                        Edited({4}, {1}, 4, 2),
                        {8},
                        {1},
                        1,
                        3,
                        BAD_PARAMETERS_ERROR,
                        "[ERROR][operator()][N] bcp algorithm: pruneParam.numGroups does not match the sizes of "
                        "groupSizes and pruneNums."},
        RemainErrorCase{"PruneNumsShort",
                        MakeParam({2, 2}, {1}),
                        {8},
                        {1},
                        1,
                        3,
                        BAD_PARAMETERS_ERROR,
                        "[ERROR][operator()][N] bcp algorithm: pruneParam.numGroups does not match the sizes of "
                        "groupSizes and pruneNums."},
        RemainErrorCase{"NegativeGroupSize",
                        Edited({6, -2}, {1, 1}, 4, 2),
                        {8},
                        {1},
                        1,
                        3,
                        BAD_PARAMETERS_ERROR,
                        "[ERROR][operator()][N] bcp algorithm: pruneParam.groupSizes has a negative entry."},
        RemainErrorCase{"SizesShortOfChannels",
                        Edited({2, 1}, {1, 1}, 4, 2),
                        {8},
                        {1},
                        1,
                        3,
                        BAD_PARAMETERS_ERROR,
                        "[ERROR][operator()][N] bcp algorithm: pruneParam.groupSizes do not add up to "
                        "pruneParam.numChannels."},
        RemainErrorCase{"NoConcatenationArray",
                        MakeParam({2, 2}, {1, 1}),
                        {8},
                        {1},
                        1,
                        2,
                        BAD_PARAMETERS_ERROR,
                        "[ERROR][operator()][N] bcp algorithm: out channel container holds 2 arrays, 3 needed."},
        RemainErrorCase{"FewerInputsThanCounts",
                        MakeParam({4}, {1}),
                        {8, 8},
                        {1, 1},
                        1,
                        1,
                        BAD_PARAMETERS_ERROR,
                        "[ERROR][operator()][N] bcp algorithm: 2 counts but 1 inputs and 2 innerJumps."},
        RemainErrorCase{"FewerJumpsThanCounts",
                        MakeParam({4}, {1}),
                        {8, 8},
                        {1},
                        2,
                        1,
                        BAD_PARAMETERS_ERROR,
                        "[ERROR][operator()][N] bcp algorithm: 2 counts but 2 inputs and 1 innerJumps."}),
    [](const testing::TestParamInfo<RemainErrorCase>& row) { return std::string(row.param.name); });

// The tensor itself is valid, with 8 elements for 4 channels at jump 1, so the rejection comes
// from the vectors alone. The bad group ids sit behind good ones, which shows that all ids are
// checked before the first write.
TEST(BcpComputeSumNorm, ShortVectorsAndForeignGroupIdsReportAndWriteNothing) {
    const PruneParam p = MakeParam({2, 2}, {1, 1});
    const std::vector<double> w(8, 1.0);
    const struct {
        // With 3 entries norms is one short of the four channels; sums has the full length in each
        // case.
        size_t normsSize;
        std::vector<int> gid;
        const char* line;
    } cases[] = {
        {3,
         {0, 0, 1, 1},
         "[ERROR][ComputeSumNorm][N] bcp algorithm: norms, sumNorms or groupIds hold fewer than "
         "pruneParam.numChannels entries."},
        {4,
         {0, 0, 1},
         "[ERROR][ComputeSumNorm][N] bcp algorithm: norms, sumNorms or groupIds hold fewer than "
         "pruneParam.numChannels entries."},
        {4, {0, 0, 2, 1}, "[ERROR][ComputeSumNorm][N] bcp algorithm: groupIds[2] = 2 is not a group."},
        {4, {0, -1, 1, 1}, "[ERROR][ComputeSumNorm][N] bcp algorithm: groupIds[1] = -1 is not a group."},
    };
    for (const auto& c : cases) {
        std::vector<double> norms(c.normsSize, kSentinel);
        std::vector<double> sums(4, kSentinel);
        OutputCapture capture;
        // Both vectors come in filled with the sentinel and must come back unchanged, the short
        // one at its original length.
        const int ret = VexaCommon::ComputeSumNorm<double>(1, p, 8, w.data(), norms, sums, c.gid);
        EXPECT_EQ(c.line, capture.Lines());
        EXPECT_EQ(BAD_PARAMETERS_ERROR, ret);
        EXPECT_EQ(std::vector<double>(c.normsSize, kSentinel), norms);
        EXPECT_EQ(std::vector<double>(4, kSentinel), sums);
    }
}

// ---------------------------------------------------------------- IdentityOutChannel

TEST(BcpIdentityOutChannel, CopiesGroupsAndConcatenation) {
    const PruneParam p = MakeParam({2, 3}, {1, 1});
    // The concatenation is the first mask followed by the second; it is passed as an input of its
    // own.
    std::vector<float> g0{1, 0}, g1{0, 1, 1}, all{1, 0, 0, 1, 1};
    std::vector<float> o0(3, kSentinel), o1(4, kSentinel), oAll(6, kSentinel);
    EXPECT_EQ(SUCCESS, (VexaCommon::IdentityOutChannel<util::ThreadPoolDevice, float>()(
                           p, {g0.data(), g1.data(), all.data()}, {o0.data(), o1.data(), oAll.data()})));
    EXPECT_EQ((std::vector<float>{1, 0, kSentinel}), o0);
    EXPECT_EQ((std::vector<float>{0, 1, 1, kSentinel}), o1);
    EXPECT_EQ((std::vector<float>{1, 0, 0, 1, 1, kSentinel}), oAll);

    // One group takes one array on each side, in line with ComputeRemainOut, which writes no
    // concatenation then.
    const PruneParam one = MakeParam({2}, {1});
    std::vector<float> only(3, kSentinel);
    EXPECT_EQ(SUCCESS,
              (VexaCommon::IdentityOutChannel<util::ThreadPoolDevice, float>()(one, {g0.data()}, {only.data()})));
    EXPECT_EQ((std::vector<float>{1, 0, kSentinel}), only);

    // No groups and no channels is valid input and returns SUCCESS.
    const PruneParam none = MakeParam({}, {});
    EXPECT_EQ(SUCCESS,
              (VexaCommon::IdentityOutChannel<util::ThreadPoolDevice, float>()(none, {g0.data()}, {only.data()})));
}

TEST(BcpIdentityOutChannel, ErrorsReportAndCopyNothing) {
    const PruneParam p = MakeParam({2, 3}, {1, 1});
    // One input and one output buffer serve all pointers of a call. As nothing may be copied, a
    // single comparison of out covers each of the output arrays.
    std::vector<float> in(8, 1.0f);
    std::vector<float> out(8, kSentinel);
    // Too few arrays on either side gives the same message, which names the smaller number, and an
    // empty list on either side has its own status.
    const struct {
        size_t inputs;
        size_t outputs;
        int status;
        const char* line;
    } cases[] = {
        {0, 3, EMPTY_CONTAINER_ERROR, "[ERROR][operator()][N] out channel container is empty."},
        {3, 0, EMPTY_CONTAINER_ERROR, "[ERROR][operator()][N] out channel container is empty."},
        {2, 3, BAD_PARAMETERS_ERROR,
         "[ERROR][operator()][N] bcp algorithm: out channel container holds 2 arrays, 3 needed."},
        {3, 2, BAD_PARAMETERS_ERROR,
         "[ERROR][operator()][N] bcp algorithm: out channel container holds 2 arrays, 3 needed."},
    };
    for (const auto& c : cases) {
        OutputCapture capture;
        const int ret = VexaCommon::IdentityOutChannel<util::ThreadPoolDevice, float>()(
            p, std::vector<float*>(c.inputs, in.data()), std::vector<float*>(c.outputs, out.data()));
        EXPECT_EQ(c.line, capture.Lines());
        EXPECT_EQ(c.status, ret);
        EXPECT_EQ(std::vector<float>(8, kSentinel), out);
    }
    // Sizes 2 and 4 make 6 while numChannels stays 5. The array counts are right here, so the size
    // check is what rejects it.
    PruneParam bad = p;
    bad.groupSizes[1] = 4;
    OutputCapture capture;
    EXPECT_EQ(BAD_PARAMETERS_ERROR, (VexaCommon::IdentityOutChannel<util::ThreadPoolDevice, float>()(
                                        bad, {in.data(), in.data(), in.data()}, {out.data(), out.data(), out.data()})));
    EXPECT_EQ("[ERROR][operator()][N] bcp algorithm: pruneParam.groupSizes do not add up to pruneParam.numChannels.",
              capture.Lines());
    EXPECT_EQ(std::vector<float>(8, kSentinel), out);
}

}  // namespace
