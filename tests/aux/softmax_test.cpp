/*
 * Checks the fast softmax, in float and double, bit for bit against a plain reference
 * implementation and against a few hand-worked figures. Whole-result tests build their parameters
 * with Param, run the functor through RunFunctor and compare with ReferenceSoftmax. Step tests
 * call FindMaxAlongAxis, ApproximateExp and ApproximateSoftmax in that order, since each needs the
 * buffer the one before it filled. Most bodies repeat for each instruction set, and the larger
 * ones also for one and three threads. The last group of tests aims at inputs whose cube is hard
 * to round, where a plain product and std::pow can disagree.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "kalibro/common/quant_math.h"
#include "kalibro/kalibro.h"
#include "oracle/softmax.h"
#include "support/isa.h"
#include "support/test_support.h"

namespace {

using kalibro_test::Bits;
using kalibro_test::OutputCapture;
using kalibro_test::WithThreads;
using oracle::ReferencePolynomial;
using oracle::ReferenceSoftmax;
using VexaTfOp::SoftmaxParam;

const float kNan = std::numeric_limits<float>::quiet_NaN();
// With a = 0.5 this makes the polynomial 1 + d + d^2/2 + d^3/6, the cubic Taylor form of exp(d).
const float kSixth = 1.0f / 6.0f;

template <typename T>
using Functor = VexaTfOp::FastSoftmaxFunctor<util::ThreadPoolDevice, T>;

using kalibro_test::ExpectBitsEqual;

// Lays the data out as {groups, groupLength} with axis 1, so Param(-1.5f, 3, 6) means two groups
// of three. The inner conditional only keeps a group length of 0 from dividing by zero.
SoftmaxParam Param(float threshold, int groupLength, int length, float a = 0.5f, float b = kSixth) {
    return SoftmaxParam{a, b, threshold, 1, length, {length / (groupLength > 0 ? groupLength : 1), groupLength}};
}

template <typename T>
std::vector<T> RunFunctor(const std::vector<T>& in, SoftmaxParam p) {
    // The output starts at -99, a value no softmax here yields, so an element left unwritten shows
    // up in the comparison. A failed status is reported but the buffer is still returned.
    std::vector<T> out(in.size(), static_cast<T>(-99.0));
    EXPECT_EQ(SUCCESS, Functor<T>()(in.data(), out.data(), p));
    return out;
}

// ---------------------------------------------------------------- worked examples

struct WorkedCase {
    // Becomes the suffix of the generated test's name, so it must be unique within the table and
    // hold only letters, digits and underscores.
    const char* name;
    std::vector<float> in;
    float threshold;
    int groupLength;
    std::vector<float> about;  // the worked figures, to 1e-7
};

class FastSoftmaxWorked : public testing::TestWithParam<WorkedCase> {};

TEST_P(FastSoftmaxWorked, FloatAndDoubleGiveTheWorkedValues) {
    kalibro_test::ForEachIsa([&](util::internal::Isa) {
        const WorkedCase& c = GetParam();
        const SoftmaxParam p = Param(c.threshold, c.groupLength, static_cast<int>(c.in.size()));
        const std::vector<float> out = RunFunctor(c.in, p);
        // The bitwise comparison ties the functor to the reference; the worked figures below tie
        // both to numbers computed independently, so an error shared by the two would still show.
        ExpectBitsEqual(ReferenceSoftmax(c.in, p), out, "float");
        for (size_t i = 0; i < out.size(); ++i) {
            // NaN is never near anything, itself included, so EXPECT_NEAR would fail on an
            // expected NaN.
            if (std::isnan(c.about[i])) {
                EXPECT_TRUE(std::isnan(out[i])) << i;
            } else {
                EXPECT_NEAR(c.about[i], out[i], 1e-7) << i;
            }
        }
        const std::vector<double> in(c.in.begin(), c.in.end());
        const std::vector<double> outD = RunFunctor(in, p);
        ExpectBitsEqual(ReferenceSoftmax(in, p), outD, "double");
        // The figures are worked in float and kSixth is a float too, hence the wider tolerance for
        // double. NaN positions are left to the comparison with the reference.
        for (size_t i = 0; i < outD.size(); ++i) {
            if (!std::isnan(c.about[i])) {
                EXPECT_NEAR(c.about[i], outD[i], 1e-6) << i;
            }
        }
    });
}

// Each d is the value minus its group's maximum. With threshold -1.5 the group {1, 2, 3} has d =
// {-2, -1, 0}, the exponential step gives {0, 1/3, 1}, and dividing by the sum 4/3 gives {0, 0.25,
// 0.75}. A group of one has d = 0 and so gives 1 whatever its value, unless that is NaN.
INSTANTIATE_TEST_SUITE_P(
    Worked, FastSoftmaxWorked,
    testing::Values(
        // d = {-2, -1, 0}: the cubic is about {-0.3333334, 0.3333333, 1}, sum 0.99999994.
        WorkedCase{"TaylorThresholdMinus4", {1, 2, 3}, -4.0f, 3, {-0.3333334f, 0.3333333f, 1.0000001f}},
        // d = -2 lies below the threshold and gives exactly 0.
        WorkedCase{"TaylorThresholdMinus1_5", {1, 2, 3}, -1.5f, 3, {0.0f, 0.25f, 0.75f}},
        // Two groups, normalised independently (and shift-invariant).
        WorkedCase{"TwoGroups", {1, 2, 3, 11, 12, 13}, -1.5f, 3, {0.0f, 0.25f, 0.75f, 0.0f, 0.25f, 0.75f}},
        // A NaN does not change the maximum; it makes its group NaN only.
        WorkedCase{"NanPoisonsItsGroup", {1, kNan, 3, 1, 2, 3}, -1.5f, 3, {kNan, kNan, kNan, 0.0f, 0.25f, 0.75f}},
        WorkedCase{"SingleElementGroups", {5, -2, kNan}, -1.0f, 1, {1.0f, 1.0f, kNan}}),
    [](const testing::TestParamInfo<WorkedCase>& row) { return std::string(row.param.name); });

TEST(FastSoftmaxSteps, ExactValuesOfEachStep) {
    const std::vector<float> in = {1, 2, 3, -1, 4, 4};
    SoftmaxParam p = Param(-1.5f, 3, 6);
    // Seeded with the lowest finite float, which no finite input lies below, so the seed cannot
    // win over a real maximum.
    std::vector<float> maxima(2, -3.4028234663852886e38f);
    VexaTfOp::FindMaxAlongAxis(in.data(), maxima, p);
    EXPECT_EQ((std::vector<float>{3, 4}), maxima);
    std::vector<float> exps(6, -99.0f);
    VexaTfOp::ApproximateExp(in.data(), maxima, exps.data(), p);
    // Group maxima give exactly 1, d = -2 and d = -5 exactly 0.
    const float third = ReferencePolynomial(-1.0f, 0.5f, kSixth);
    // 1 - 1 + 1/2 - 1/6 = 1/3, up to float rounding; the exact comparisons below use the rounded
    // value.
    EXPECT_NEAR(1.0 / 3.0, third, 1e-7);
    ExpectBitsEqual({0.0f, third, 1.0f, 0.0f, 1.0f, 1.0f}, exps, "exp");
    std::vector<float> sums(2, 0.0f);
    // ApproximateSoftmax adds each group into sums, which must start at 0, and divides exps in
    // place; the exponentials are gone afterwards, so they have to be checked before this call.
    // The second group has two equal maxima, sums to 2 and gives 0.5 for both.
    VexaTfOp::ApproximateSoftmax(exps.data(), sums, p);
    ExpectBitsEqual({third + 1.0f, 2.0f}, sums, "sums");
    ExpectBitsEqual({0.0f, third / (third + 1.0f), 1.0f / (third + 1.0f), 0.0f, 0.5f, 0.5f}, exps, "softmax");
}

TEST(FastSoftmaxSteps, ZeroMaximumKeepsTheSignOfTheFirstZero) {
    kalibro_test::ForEachIsa([&](util::internal::Isa) {
        // -0 comes first, +0 later in another vector lane: the maximum is -0 as the
        // sequential scan leaves it.
        std::vector<float> in(40, -5.0f);
        // Indices 3, 17 and 38 fall in different lanes for vectors of 4, 8 or 16 floats, so a
        // maximum kept per lane has to settle a tie between zeros of different sign when the lanes
        // are joined.
        in[3] = -0.0f;
        in[17] = 0.0f;
        in[38] = 0.0f;
        SoftmaxParam p = Param(-1.0f, 40, 40);
        std::vector<float> maxima(1, -3.4028234663852886e38f);
        VexaTfOp::FindMaxAlongAxis(in.data(), maxima, p);
        // Compared as bits, because -0 == +0 and a plain EXPECT_EQ would accept either sign.
        EXPECT_EQ(Bits(-0.0f), Bits(maxima[0]));
        std::vector<double> inD(in.begin(), in.end());
        std::vector<double> maximaD(1, -3.4028234663852886e38);
        VexaTfOp::FindMaxAlongAxis(inD.data(), maximaD, p);
        EXPECT_EQ(Bits(-0.0), Bits(maximaD[0]));
    });
}

// ---------------------------------------------------------------- preconditions

struct BadParamCase {
    const char* name;
    float threshold;
    int axis;
    int length;
    std::vector<int> shape;
    // The text after the log prefix, with its newline. It is matched exactly, so rewording a
    // message in the library breaks these rows.
    std::string line;
};

class FastSoftmaxBadParam : public testing::TestWithParam<BadParamCase> {};

template <typename T>
void ExpectRejected(const BadParamCase& c) {
    // Twelve elements cover the largest length in the table, and the sentinel fill of out proves
    // that rejection comes before the first write.
    const std::vector<T> in(12, static_cast<T>(1));
    std::vector<T> out(12, static_cast<T>(-99));
    SoftmaxParam p{0.5f, kSixth, c.threshold, c.axis, c.length, c.shape};
    OutputCapture capture;
    EXPECT_EQ(BAD_PARAMETERS_ERROR, Functor<T>()(in.data(), out.data(), p));
    EXPECT_EQ("[ERROR][CheckSoftmaxParam][N] " + c.line, capture.Lines());
    EXPECT_EQ(std::vector<T>(12, static_cast<T>(-99)), out);
}

TEST_P(FastSoftmaxBadParam, RejectsWithALineAndWritesNothing) {
    ExpectRejected<float>(GetParam());
    ExpectRejected<double>(GetParam());
}

// The rows fix the conditions: axis within the shape, group length above 0, length a non-negative
// multiple of it, threshold below 0. The axis has to be checked before shape[axis] is read, or the
// EmptyShape row would index an empty vector. In NegativeLength, -6 % 3 is 0, so only the sign can
// reject it. Negative zero is rejected because -0.0 < 0 is false.
INSTANTIATE_TEST_SUITE_P(
    Checks, FastSoftmaxBadParam,
    testing::Values(
        BadParamCase{"NegativeAxis", -1.0f, -1, 12, {4, 3}, "axis: -1 not support, should be in [0, 2)!\n"},
        BadParamCase{"AxisPastShape", -1.0f, 2, 12, {4, 3}, "axis: 2 not support, should be in [0, 2)!\n"},
        BadParamCase{"EmptyShape", -1.0f, 0, 12, {}, "axis: 0 not support, should be in [0, 0)!\n"},
        BadParamCase{
            "ZeroGroupLength", -1.0f, 1, 12, {4, 0}, "shape[axis]: 0 not support, should be greater than 0!\n"},
        BadParamCase{
            "NegativeGroupLength", -1.0f, 0, 12, {-3}, "shape[axis]: -3 not support, should be greater than 0!\n"},
        BadParamCase{"LengthNotAMultiple",
                     -1.0f,
                     1,
                     10,
                     {4, 3},
                     "length: 10 not support, should be a non-negative multiple of shape[axis]: 3!\n"},
        BadParamCase{"LengthBelowGroup",
                     -1.0f,
                     1,
                     2,
                     {4, 3},
                     "length: 2 not support, should be a non-negative multiple of shape[axis]: 3!\n"},
        BadParamCase{"NegativeLength",
                     -1.0f,
                     1,
                     -6,
                     {4, 3},
                     "length: -6 not support, should be a non-negative multiple of shape[axis]: 3!\n"},
        BadParamCase{"ZeroThreshold", 0.0f, 1, 12, {4, 3}, "threshold: 0.000000 not support, should be less than 0!\n"},
        BadParamCase{"NegativeZeroThreshold",
                     -0.0f,
                     1,
                     12,
                     {4, 3},
                     "threshold: -0.000000 not support, should be less than 0!\n"},
        BadParamCase{
            "PositiveThreshold", 0.5f, 1, 12, {4, 3}, "threshold: 0.500000 not support, should be less than 0!\n"}),
    [](const testing::TestParamInfo<BadParamCase>& row) { return std::string(row.param.name); });

TEST(FastSoftmaxBadParam, EmptyTensorSucceedsAndWritesNothing) {
    float out = -99.0f;
    // Length 0 with group length 3 gives the shape {0, 3}, which passes the checks. The null input
    // shows that nothing is read, and the sentinel that nothing is written.
    SoftmaxParam p = Param(-1.0f, 3, 0);
    OutputCapture capture;
    EXPECT_EQ(SUCCESS, Functor<float>()(nullptr, &out, p));
    EXPECT_EQ("", capture.Lines());
    EXPECT_EQ(-99.0f, out);
}

// ---------------------------------------------------------------- random inputs

template <typename T>
class FastSoftmaxRandom : public testing::Test {};
using ElementTypes = testing::Types<float, double>;
TYPED_TEST_SUITE(FastSoftmaxRandom, ElementTypes);

// Every group length around the vector widths, values from a few spreads,
// some NaN and infinities, 1 and 3 threads: bit for bit the plain definition,
// both the exponential step and the result.
TYPED_TEST(FastSoftmaxRandom, BitForBitThePlainDefinitionAtOneAndThreeThreads) {
    kalibro_test::ForEachIsa([&](util::internal::Isa) {
        using T = TypeParam;
        std::mt19937 rng(11);
        for (int groupLength : {1, 2, 5, 8, 9, 16, 17, 33, 64, 1000}) {
            for (float spread : {0.5f, 4.0f, 1000.0f}) {
                const int groups = 7;
                const int length = groups * groupLength;
                std::normal_distribution<float> dist(0.0f, spread);
                std::vector<T> in(static_cast<size_t>(length));
                for (T& v : in)
                    v = static_cast<T>(dist(rng));
                // Puts a NaN at offset 3 of the second group and -infinity at offset 5 of the
                // fourth. The bound on the group length keeps both offsets inside their groups; at
                // length 1 the second index would be 8, past the 7 values.
                if (groupLength > 8) {
                    in[static_cast<size_t>(groupLength + 3)] = static_cast<T>(kNan);
                    in[static_cast<size_t>(3 * groupLength + 5)] = -std::numeric_limits<T>::infinity();
                }
                // The threshold grows with the spread, -1.5 for 0.5 and -3000 for 1000, so that
                // values on both sides of it remain likely at each scale.
                const SoftmaxParam p = Param(-3.0f * spread, groupLength, length, 0.5f, kSixth);
                std::vector<T> exps;
                const std::vector<T> expected = ReferenceSoftmax(in, p, &exps);
                for (int threads : {1, 3}) {
                    WithThreads(threads, [&] {
                        const std::string what = "group " + std::to_string(groupLength) + " spread " +
                                                 std::to_string(spread) + " threads " + std::to_string(threads);
                        ExpectBitsEqual(expected, RunFunctor(in, p), what);
                        SoftmaxParam q = p;
                        // Built afresh for each thread count, as FindMaxAlongAxis writes its
                        // results here.
                        std::vector<T> maxima(groups, static_cast<T>(-3.4028234663852886e38));
                        VexaTfOp::FindMaxAlongAxis(in.data(), maxima, q);
                        std::vector<T> out(in.size());
                        VexaTfOp::ApproximateExp(in.data(), maxima, out.data(), q);
                        // The step is compared on its own because an error common to a whole
                        // group, such as a constant factor, would cancel in the division and leave
                        // the softmax unchanged.
                        ExpectBitsEqual(exps, out, what + " exp step");
                    });
                }
            }
        }
    });
}

// Many groups: whole groups go to the threads a tile at a time (with sums of
// eight groups side by side and one packed buffer over a tile); two groups at
// three threads share out their elements step by step instead. Group lengths
// with and without a remainder of eight, tiles of 8 to 256 groups, group
// counts that leave a partial tile and a partial set of eight.
TEST(FastSoftmaxRandom, ManyGroupsAndFewGroupsAtOneAndThreeThreads) {
    kalibro_test::ForEachIsa([&](util::internal::Isa) {
        struct Shape {
            int groups;
            int groupLength;
        };
        // Two groups are fewer than the three threads. 21, 301, 1031 and 13 groups leave 5, 5, 7
        // and 5 over after sets of eight, while 600 leaves none. Lengths 9 and 4099 leave 1 and 3
        // elements over after eights, while 1000 and 64 leave none.
        for (const Shape shape : {Shape{2, 1000}, Shape{2, 9}, Shape{21, 1000}, Shape{301, 64}, Shape{1031, 9},
                                  Shape{600, 1}, Shape{13, 4099}}) {
            const int length = shape.groups * shape.groupLength;
            std::mt19937 rng(static_cast<unsigned>(length));
            std::normal_distribution<float> dist(0.0f, 2.0f);
            std::vector<float> in(static_cast<size_t>(length));
            for (float& v : in)
                v = dist(rng);
            // Makes exactly one group NaN; its neighbours, possibly summed beside it, must stay
            // unaffected.
            in[static_cast<size_t>(length / 2)] = kNan;
            const SoftmaxParam p = Param(-4.0f, shape.groupLength, length);
            const std::vector<float> expected = ReferenceSoftmax(in, p);
            for (int threads : {1, 3}) {
                WithThreads(threads, [&] {
                    ExpectBitsEqual(expected, RunFunctor(in, p),
                                    std::to_string(shape.groups) + " groups of " + std::to_string(shape.groupLength) +
                                        ", threads " + std::to_string(threads));
                });
            }
        }
    });
}

// Differences whose cube pow rounds away from hi, each with a quadratic
// coefficient that makes b*d^3 + t nearly cancel (b = 1, a near
// -(hi + d + 1) / d^2), stepped until hi and pow's value give different
// floats: only pow itself can decide those lanes. Through the exponential step
// and the functor, against pow for every element.
TEST(FastSoftmaxCube, LanesWhereOnlyPowDecides) {
    struct Case {
        float d;
        float a;
    };
    std::vector<Case> cases;
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> dist(-30.0f, -0.01f);
    while (cases.size() < 12) {
        const float d = dist(rng);
        const double w = d;
        // A float has 24 significant bits, so w * w is exact in a double and hi is the true cube
        // rounded once. std::pow may land on the neighbouring double; where it does not, the value
        // is of no use here and another is drawn.
        const double hi = w * w * w;
        const double cube = std::pow(w, 3.0);
        if (cube == hi) {
            continue;
        }
        // Solves hi + a * d^2 + (d + 1) = 0 for a. For d = -2, hi is -8 and a = (8 + 1) / 4 =
        // 2.25, so that t = 9 - 1 = 8 cancels hi. The tiny remainder lets a difference in the last
        // bit of the cube reach the float result.
        float a = static_cast<float>((-hi - static_cast<double>(d + 1.0f)) / (w * w));
        // Moves a one float at a time towards 0. If 400 steps bring no difference, this d is
        // dropped and the outer loop draws again.
        for (int step = 0; step < 400; ++step, a = std::nextafter(a, 0.0f)) {
            const double t = std::fma(static_cast<double>(a), w * w, static_cast<double>(d + 1.0f));
            if (Bits(static_cast<float>(hi + t)) != Bits(static_cast<float>(cube + t))) {
                cases.push_back({d, a});
                break;
            }
        }
    }
    // One thread: a single group goes through the tiles.
    const kalibro_test::ScopedThreads scope(1);
    kalibro_test::ForEachIsa([&](util::internal::Isa) {
        for (const Case& c : cases) {
            // Sixteen values: the maximum 0, then d in every lane of both halves.
            std::vector<float> in(16, c.d);
            in[0] = 0.0f;
            // All d are above -30, so a threshold of -1e30 cuts none of them to 0.
            SoftmaxParam p = Param(-1e30f, 16, 16, c.a, 1.0f);
            std::vector<float> exps;
            const std::vector<float> expected = ReferenceSoftmax(in, p, &exps);
            // Confirms that the case still tells the two apart: the reference, which uses pow,
            // must differ from the same polynomial built on the plain product. Without this, the
            // comparisons below could pass for a kernel that never calls pow.
            ASSERT_NE(
                Bits(exps[1]),
                Bits(static_cast<float>(std::fma(1.0, static_cast<double>(c.d) * c.d * c.d,
                                                 std::fma(static_cast<double>(c.a), static_cast<double>(c.d) * c.d,
                                                          static_cast<double>(c.d + 1.0f))))));
            // The known maximum is passed in directly, so d is the input value itself and
            // FindMaxAlongAxis plays no part.
            std::vector<float> maxima(1, 0.0f);
            std::vector<float> out(16, -99.0f);
            VexaTfOp::ApproximateExp(in.data(), maxima, out.data(), p);
            ExpectBitsEqual(exps, out, "exp step, d " + std::to_string(c.d));
            ExpectBitsEqual(expected, RunFunctor(in, p), "functor, d " + std::to_string(c.d));
        }
    });
}

// The exponential step on many values whose cube lies near a rounding
// boundary (where pow itself must be called) and on random values, against
// the plain definition with pow for every element.
TEST(FastSoftmaxCube, ExponentialStepEqualsPowOnMillionsOfValues) {
    kalibro_test::ForEachIsa([&](util::internal::Isa) {
        std::mt19937_64 rng(3);
        std::uniform_real_distribution<float> dist(-30.0f, 0.0f);
        const size_t n = size_t{1} << 21;
        std::vector<float> in;
        in.reserve(n);
        size_t nearBoundary = 0;
        while (in.size() < n) {
            const float d = dist(rng);
            const double w = d;
            const double hi = w * w * w;
            // Since w * w is exact, the fma returns the exact rounding error of hi, and
            // CubeIsRounded judges from the pair whether hi can stand for the cube.
            const bool boundary = !util::CubeIsRounded(hi, std::fma(w * w, w, -hi));
            // Keep every boundary value and a quarter of the others.
            if (boundary || (rng() & 3) == 0) {
                in.push_back(d);
                nearBoundary += boundary ? 1 : 0;
            }
        }
        in[0] = 0.0f;  // each group of 1024 has its maximum at 0
        for (size_t i = 1024; i < n; i += 1024)
            in[i] = 0.0f;
        // Inputs reach down to -30, so those at or below -25 exercise the cut to 0 and the rest
        // the polynomial.
        SoftmaxParam p = Param(-25.0f, 1024, static_cast<int>(n), 0.37f, -0.0123f);
        std::vector<float> maxima(n / 1024, 0.0f);
        std::vector<float> out(n);
        VexaTfOp::ApproximateExp(in.data(), maxima, out.data(), p);
        size_t mismatches = 0;
        for (size_t i = 0; i < n; ++i) {
            const float d = in[i];
            const float expected = d <= -25.0f ? 0.0f : ReferencePolynomial(d, 0.37f, -0.0123f);
            // Mismatches are counted rather than asserted one by one, as a broken kernel could
            // otherwise print up to two million failures.
            mismatches += Bits(expected) != Bits(out[i]) ? 1 : 0;
        }
        EXPECT_EQ(0u, mismatches);
        // Guards the test's own coverage. With a quarter of the other values kept, the share
        // passes one third only if more than about one draw in nine is a boundary value: (1/9) /
        // (1/9 + (8/9)/4) = 1/3.
        EXPECT_GT(nearBoundary, n / 3);
    });
}

// util::PowCube against pow on every float of chosen exponent ranges near
// powers of two and on random bit patterns.
TEST(FastSoftmaxCube, PowCubeEqualsPowOnRandomAndBoundaryFloats) {
    size_t mismatches = 0;
    auto check = [&](float v) {
        const double expected = std::pow(static_cast<double>(v), 3.0);
        const double got = util::PowCube(v);
        // memcmp also tells -0 from +0. Two NaNs count as equal whatever their bits.
        if (std::memcmp(&expected, &got, sizeof(double)) != 0 && !(std::isnan(expected) && std::isnan(got))) {
            ++mismatches;
        }
    };
    std::mt19937 rng(5);
    // Raw 32-bit patterns spread evenly over the exponents, so subnormals, infinities and NaNs
    // turn up along with ordinary values.
    for (int i = 0; i < 2000000; ++i) {
        const uint32_t u = rng();
        float v;
        std::memcpy(&v, &u, sizeof(v));
        check(v);
    }
    // Powers of two, their neighbours, zeros, the extremes and non-finite values.
    for (int e = -149; e <= 127; ++e) {
        const float p2 = std::ldexp(1.0f, e);
        for (float v : {p2, std::nextafter(p2, 0.0f), std::nextafter(p2, 4.0f * p2)}) {
            check(v);
            check(-v);
        }
    }
    for (float v : {0.0f, -0.0f, std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min(),
                    std::numeric_limits<float>::infinity(), kNan}) {
        check(v);
        check(-v);
    }
    EXPECT_EQ(0u, mismatches);
}

// The long sweep, run by hand: --gtest_also_run_disabled_tests
// --gtest_filter='*DISABLED_Sweep*'. Hundreds of millions of random bit
// patterns and values near rounding boundaries through util::PowCube and the
// vector exponential step.
TEST(FastSoftmaxCube, DISABLED_SweepHundredsOfMillions) {
    const size_t batch = size_t{1} << 24;
    const int batches = 24;
    std::mt19937_64 rng(17);
    size_t mismatches = 0;
    size_t boundary = 0;
    std::vector<float> in(batch);
    std::vector<float> out(batch);
    // The maxima stay 0 although the inputs are all negative or zero: ApproximateExp takes them as
    // given, so d equals the input and no slot is spent on a maximum.
    std::vector<float> maxima(batch / 1024, 0.0f);
    SoftmaxParam p = Param(-std::numeric_limits<float>::max(), 1024, static_cast<int>(batch), 0.5f, kSixth);
    for (int k = 0; k < batches; ++k) {
        for (size_t i = 0; i < batch; ++i) {
            const uint64_t r = rng();
            float v;
            // Even batches draw from all negative bit patterns, odd ones from moderate magnitudes.
            if (k % 2 == 0) {
                const uint32_t u = static_cast<uint32_t>(r) | 0x80000000u;  // negative, any magnitude
                std::memcpy(&v, &u, sizeof(v));
            } else {
                // The top 24 bits give a fraction in [0, 1), shifted to between 0.5 and 1.5, then
                // scaled by 2^-20 to 2^19. A fraction of 0.5 with r % 40 = 20 gives -1.
                v = -std::ldexp(static_cast<float>(r >> 40) / 16777216.0f + 0.5f, static_cast<int>(r % 40) - 20);
            }
            // Replaces NaN, infinity and huge magnitudes. An infinite d would fall below the
            // threshold and give 0, whereas ReferencePolynomial below knows no threshold.
            in[i] = std::isfinite(v) && v > -1e30f ? v : -1.5f;
        }
        VexaTfOp::ApproximateExp(in.data(), maxima, out.data(), p);
        for (size_t i = 0; i < batch; ++i) {
            const float d = in[i];
            const double w = d;
            const double hi = w * w * w;
            boundary += util::CubeIsRounded(hi, std::fma(w * w, w, -hi)) ? 0 : 1;
            const double exact = std::pow(w, 3.0);
            const double fast = util::PowCube(d);
            // The scalar PowCube and the vector step are counted separately, so one input can add
            // two mismatches.
            mismatches += std::memcmp(&exact, &fast, sizeof(double)) != 0 ? 1 : 0;
            mismatches += Bits(ReferencePolynomial(d, 0.5f, kSixth)) != Bits(out[i]) ? 1 : 0;
        }
    }
    // The boundary count is only printed, not asserted, so whoever runs the sweep has to judge its
    // coverage from this line.
    std::printf("swept %zu values, %zu near a rounding boundary\n", batch * batches, boundary);
    EXPECT_EQ(0u, mismatches);
}

}  // namespace
