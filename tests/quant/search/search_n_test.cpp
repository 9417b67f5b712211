/*
 * Checks the search for the shift N, from 1 to 16, that loses least when 32-bit values are divided
 * by 2^N and clipped to 16 bits. The error of one value is (q * 2^N - x)^2 with q the clipped
 * quotient, and the smallest N wins a tie. Tests climb from the clip and the single error through
 * the integer search and the float search to SearchNFunctor, which groups batches into channel
 * lists and searches at the last batch. Expected results are worked by hand or come from the
 * oracle. Buffers carry an extra entry with a marker value that reveals writes past the end.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kalibro/kalibro.h"
#include "kalibro/quant/search_n_internal.h"
#include "oracle/search_n.h"
#include "support/batch_contract.h"
#include "support/isa.h"
#include "support/test_support.h"

namespace {

using VexaCommon::EvaluateShiftNErrorCpu;
using VexaCommon::SearchShiftBits;

// Also serves as a fill value: an entry that is still NaN after a call was not written.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The index is the shift, so entry N is 2^N. The 17 entries include N = 0, which the searches do
// not try.
TEST(SearchNShiftFactor, PowersOfTwoUpTo65536) {
    std::vector<int> expected;
    for (int k = 0, f = 1; k <= 16; ++k, f *= 2) {
        expected.push_back(f);
    }
    EXPECT_EQ(VexaCommon::GetShiftFactor(), expected);
}

// Clip changes its argument in place. 3.5 has to come back with its fraction although the bounds
// are integers, and NaN, which lies on neither side of a bound, has to stay NaN.
TEST(SearchNClip, LimitsBothWaysAndKeepsNaN) {
    int i = 5;
    VexaCommon::Clip(i, 0, 3);
    EXPECT_EQ(i, 3);
    i = -1;
    VexaCommon::Clip(i, 0, 3);
    EXPECT_EQ(i, 0);
    i = 2;
    VexaCommon::Clip(i, 0, 3);
    EXPECT_EQ(i, 2);
    float f = 3.5f;
    VexaCommon::Clip(f, -32768, 32767);
    EXPECT_EQ(f, 3.5f);
    f = 40000.5f;
    VexaCommon::Clip(f, -32768, 32767);
    EXPECT_EQ(f, 32767.0f);
    f = -kInf;
    VexaCommon::Clip(f, -32768, 32767);
    EXPECT_EQ(f, -32768.0f);
    f = kNaN;
    VexaCommon::Clip(f, -32768, 32767);
    EXPECT_TRUE(std::isnan(f));
}

// Hand-worked errors e^2 of one value; the two element types differ only in
// how the quotient is rounded (toward zero vs toward minus infinity).
struct ErrorCase {
    // f is the factor itself, 2^N for a shift N, and need not be a power of two. intError belongs
    // to truncation, floatError to the floor.
    const char* what;
    int x;
    int f;
    double intError;
    double floatError;
};

// Worked for x = -5 and f = 4: the quotient -1.25 truncates to -1, and -4 + 5 = 1 gives 1; its
// floor is -2, and -8 + 5 = -3 gives 9. Positive values round the same way in both, so the two
// columns can part only on negative values or where float itself rounds.
const ErrorCase kErrorCases[] = {
    {"saturates at N=1: 2*32767 - 100000", 100000, 2, 34466.0 * 34466.0, 34466.0 * 34466.0},
    {"exact at N=2", 100000, 4, 0.0, 0.0},
    {"1562*64 = 99968", 100000, 64, 1024.0, 1024.0},
    {"-5, N=2: q=-1 vs q=-2", -5, 4, 1.0, 9.0},
    {"-7, N=1: q=-3 vs q=-4", -7, 2, 1.0, 1.0},
    {"-6, N=2", -6, 4, 4.0, 4.0},
    {"negative saturation", -100000, 2, 34464.0 * 34464.0, 34464.0 * 34464.0},
    {"-100001, N=2", -100001, 4, 1.0, 9.0},
    {"INT_MIN at N=16 is exact", INT_MIN, 65536, 0.0, 0.0},
    // (float)INT_MAX is 2^31; the float difference rounds to a multiple of 128.
    {"INT_MAX saturates", INT_MAX, 2, 2147418113.0 * 2147418113.0, 2147418112.0 * 2147418112.0},
    {"zero", 0, 8, 0.0, 0.0},
    {"1 at N=1", 1, 2, 1.0, 1.0},
    {"non-power factor", 10, 3, 1.0, 1.0},
    {"non-power factor, negative", -10, 3, 1.0, 4.0},
};

TEST(SearchNEvaluateShiftNError, HandWorkedValuesForIntAndFloat) {
    for (const ErrorCase& c : kErrorCases) {
        SCOPED_TRACE(c.what);
        double out[2] = {-1.0, -7.0};  // second entry guards against over-writes
        EvaluateShiftNErrorCpu<int>(1, &c.x, out, c.f);
        EXPECT_EQ(out[0], c.intError);
        EXPECT_EQ(out[1], -7.0);
        const float xf = static_cast<float>(c.x);
        // Put back so that the result of the int call cannot pass for that of the float call.
        out[0] = -1.0;
        EvaluateShiftNErrorCpu<float>(1, &xf, out, c.f);
        EXPECT_EQ(out[0], c.floatError);
        EXPECT_EQ(out[1], -7.0);
    }
}

// An infinite value is clipped to a finite quotient, so its error is infinite and not NaN. The NaN
// result needs isnan because a NaN never equals itself.
TEST(SearchNEvaluateShiftNError, FloatSpecialsAndFractions) {
    const float x[] = {kNaN, kInf, -kInf, 2.5f, -0.5f};
    double out[5];
    EvaluateShiftNErrorCpu<float>(5, x, out, 2);
    EXPECT_TRUE(std::isnan(out[0]));
    EXPECT_EQ(out[1], static_cast<double>(kInf));  // 65534 - inf
    EXPECT_EQ(out[2], static_cast<double>(kInf));  // -65536 + inf
    EXPECT_EQ(out[3], 0.25);                       // floor(1.25) * 2 - 2.5
    EXPECT_EQ(out[4], 2.25);                       // floor(-0.25) * 2 + 0.5
}

// A third of the values span the whole int range and the rest stay within 300000. The latter still
// saturate at small shifts, since 8 * 32767 = 262136 is too small for the largest of them, and fit
// from N = 4 on.
std::vector<int> RandomInts(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> wide(INT_MIN, INT_MAX);
    std::uniform_int_distribution<int> narrow(-300000, 300000);
    std::vector<int> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = (i % 3 == 0) ? wide(rng) : narrow(rng);
    }
    return v;
}

// Mixes whole numbers, values around 5e9, small fractions and ordinary values by position. NaN and
// the infinities appear only in lists of more than 10 values, so shorter lists have finite errors
// throughout.
std::vector<float> RandomFloats(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 50000.0f);
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        switch (i % 7) {
            case 0:
                v[i] = std::round(dist(rng));
                break;
            case 1:
                v[i] = dist(rng) * 1e5f;
                break;  // beyond 2^31 and saturated
            case 2:
                v[i] = dist(rng) / 1000.0f;
                break;
            default:
                v[i] = dist(rng);
                break;
        }
    }
    if (n > 10) {
        v[3] = kNaN;
        v[5] = kInf;
        v[9] = -kInf;
    }
    return v;
}

// Every length around vector widths, every factor of the table plus two
// others, against the plain definition, at 1 and 3 threads.
TEST(SearchNEvaluateShiftNError, MatchesPlainDefinitionBitForBit) {
    const int lengths[] = {1, 2, 5, 8, 9, 16, 17, 33, 1000, 100003};
    std::vector<int> factors = VexaCommon::GetShiftFactor();
    factors.push_back(3);
    factors.push_back(1000);
    for (int threads : {1, 3}) {
        const kalibro_test::ScopedThreads scope(threads);
        for (int n : lengths) {
            const std::vector<int> xi = RandomInts(n, 100 + n);
            const std::vector<float> xf = RandomFloats(n, 200 + n);
            for (int f : factors) {
                SCOPED_TRACE(testing::Message() << "threads " << threads << " n " << n << " f " << f);
                // The entry behind the last value stays NaN if a call keeps to its length. It is
                // checked after the int call and again after the float call, as both write to the
                // same buffer.
                std::vector<double> out(n + 1, kNaN);
                EvaluateShiftNErrorCpu<int>(n, xi.data(), out.data(), f);
                for (int j = 0; j < n; ++j) {
                    ASSERT_TRUE(oracle::SameValue(out[j], oracle::IntError(xi[j], f))) << "int j " << j;
                }
                ASSERT_TRUE(std::isnan(out[n]));
                EvaluateShiftNErrorCpu<float>(n, xf.data(), out.data(), f);
                for (int j = 0; j < n; ++j) {
                    // SameValue takes the place of EXPECT_EQ because the longer float lists
                    // contain a NaN, whose error is NaN in both results. ASSERT stops at the first
                    // difference instead of reporting thousands.
                    ASSERT_TRUE(oracle::SameValue(out[j], oracle::FloatError(xf[j], f))) << "float j " << j;
                }
                ASSERT_TRUE(std::isnan(out[n]));
            }
        }
    }
}

TEST(SearchNShiftBits, WorkedExamples) {
    // One result per list, in list order. A list whose sums are equal for all shifts, such as an
    // empty or an all-zero one, gets 1 by the tie rule, while having no list gives no result at
    // all.
    struct Case {
        const char* what;
        std::vector<std::vector<int>> data;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {"100000: N=2..5 are exact, the smallest wins", {{100000}}, {2}},
        {"all zero: every error 0", {{0, 0, 0}}, {1}},
        {"empty list", {{}}, {1}},
        {"no list", {}, {}},
        // N=1 saturates (34465^2); N=2..5 leave 1; N=6 leaves 33^2.
        {"negative, truncating quotient", {{-100001}}, {2}},
        // 4 * 32767 and -4 * 32768 fit exactly from N=2; 1 and 3 lose least at N=1.
        {"per channel", {{131068, -131072}, {1, 3}, {}}, {2, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int> bits;
        SearchShiftBits(c.data, bits);
        EXPECT_EQ(bits, c.expected);
        // Checks the oracle on the hand-worked cases too, which supports its use as the reference
        // in the larger tests.
        EXPECT_EQ(bits, oracle::ShiftBits(c.data));
    }
}

// The search adds its results behind what the vector already holds, so a caller that reuses a
// vector has to clear it. Two calls on two lists leave four entries.
TEST(SearchNShiftBits, AppendsBehindExistingEntries) {
    const std::vector<std::vector<int>> data = {{100000}, {7}};  // 7: N=1 leaves 1, N=2 leaves 9
    std::vector<int> bits;
    SearchShiftBits(data, bits);
    SearchShiftBits(data, bits);
    EXPECT_EQ(bits, (std::vector<int>{2, 1, 2, 1}));
    std::vector<int> withHead = {9};
    VexaCommon::SearchShiftBitsInternal(data, withHead);
    EXPECT_EQ(withHead, (std::vector<int>{9, 2, 1}));
}

// 256 channels of mixed lengths spread over threads, and one long channel
// whose 16 shifts are spread over threads: same as the plain search.
TEST(SearchNShiftBits, MatchesOracleAtOneAndThreeThreads) {
    std::vector<std::vector<int>> many;
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> scaleOf(0, 6);
    for (int c = 0; c < 256; ++c) {
        // Every 17th list is empty; the others have between 51 and 304 values.
        std::vector<int> list = RandomInts(c % 17 == 0 ? 0 : 50 + c, 1000 + c);
        // Dividing by 2^0 up to 2^18 in steps of 2^3 brings the full int range down to as little
        // as 8192 either way, so that different channels prefer different shifts.
        const int divisor = 1 << (3 * scaleOf(rng));
        for (int& v : list) {
            v /= divisor;
        }
        many.push_back(list);
    }
    const std::vector<std::vector<int>> one = {RandomInts(100003, 77)};
    const std::vector<int> expectedMany = oracle::ShiftBits(many);
    const std::vector<int> expectedOne = oracle::ShiftBits(one);
    for (int threads : {1, 3}) {
        const kalibro_test::ScopedThreads scope(threads);
        std::vector<int> bits;
        SearchShiftBits(many, bits);
        EXPECT_EQ(bits, expectedMany) << threads << " threads";
        // Needed because the search appends; without it the result of the first search would still
        // stand in front.
        bits.clear();
        SearchShiftBits(one, bits);
        EXPECT_EQ(bits, expectedOne) << threads << " threads";
    }
}

// The vector kernel's sums, bit for bit against the element-order chains of
// the definition, for every range of shifts a thread can be given (one half of
// eight lanes, both, or parts of them); values at the int limits, at the
// saturation edges and of both signs.
TEST(SearchNShiftBits, VectorSumsAreTheDefinitionsChains) {
#if KALIBRO_X86
    if (!util::internal::IsAvailable(util::internal::Isa::kAvx2)) {
        GTEST_SKIP() << "no AVX2";
    }
    // Besides the int limits these are values at the edge of the 16-bit quotient: 65535 halves to
    // 32767 and -65537 to -32768, the last quotients that need no clipping, and -2147418112 is
    // -32767 * 65536.
    std::vector<int> edges = {INT_MIN, INT_MIN + 1, INT_MAX, -1,          0,          1,  -32768,
                              32767,   -65537,      65535,   -2147418112, 2147418111, -7, 7};
    for (size_t n : {size_t{0}, size_t{1}, size_t{14}, size_t{999}}) {
        std::vector<int> x = RandomInts(n, 300 + static_cast<unsigned>(n));
        if (n == 14) {
            x = edges;
        }
        // Entry k belongs to the shift k + 1. Double additions round, so the sum depends on the
        // order; adding element by element gives the chain the kernel has to reproduce to the last
        // bit.
        std::vector<double> expected(16, 0.0);
        for (int k = 0; k < 16; ++k) {
            for (int v : x) {
                expected[k] += oracle::IntError(v, 1 << (k + 1));
            }
        }
        // First shift index inclusive, last exclusive. {3, 8} and {5, 12} begin or end inside a
        // half of eight.
        const int ranges[][2] = {{0, 16}, {0, 8}, {8, 16}, {3, 8}, {5, 12}, {9, 10}, {0, 1}, {15, 16}};
        for (const auto& r : ranges) {
            // A sum of squares cannot be negative, so -1 marks the entries outside the range,
            // which the kernel has to leave alone.
            std::vector<double> sums(16, -1.0);
            VexaCommon::internal::SumIntErrorsAvx2(x.data(), x.size(), r[0], r[1], sums.data());
            for (int k = 0; k < 16; ++k) {
                const double want = (k >= r[0] && k < r[1]) ? expected[k] : -1.0;
                EXPECT_TRUE(oracle::SameBits(want, sums[k]))
                    << "n=" << n << " k=" << k << " range " << r[0] << ".." << r[1];
            }
        }
    }
#else
    GTEST_SKIP() << "no vector kernel on this processor";
#endif
}

// The float search's vector sums against the element-order float chains of
// the definition for every range of shifts a thread can be given: blocks of
// integers (the shift form, with the int and saturation limits), blocks with
// a fraction, a value beyond 2^31, NaN or an infinity (the float form), and
// lengths around the vector width and the 128-value block.
TEST(SearchNInternel, VectorSumsAreTheDefinitionsChains) {
#if KALIBRO_X86
    if (!util::internal::IsAvailable(util::internal::Isa::kAvx2)) {
        GTEST_SKIP() << "no AVX2";
    }
    // -2^31 is the lowest int and 2147483520 the largest float below 2^31, so both still convert
    // to int. The others lie at the 16-bit quotient limits or test the sign of zero and of a
    // quotient that is not whole.
    const float edges[] = {-2147483648.0f, 2147483520.0f, -65536.0f, 65535.0f, -32768.0f, 32767.0f, -0.0f, -7.0f};
    for (size_t n : {size_t{0}, size_t{1}, size_t{9}, size_t{127}, size_t{128}, size_t{129}, size_t{1000}}) {
        // Integers of a spread at which the float chains round.
        std::mt19937 rng(700 + static_cast<unsigned>(n));
        std::normal_distribution<float> dist(0.0f, 20000.0f);
        std::vector<float> x(n);
        for (float& v : x) {
            v = std::round(dist(rng));
        }
        // Steps of 3 taken modulo 8 run through the indices 0, 3, 6, 1, 4, 7, 2, 5, so from 22
        // values on each edge occurs.
        for (size_t i = 0; i < n; i += 3) {
            x[i] = edges[i % 8];
        }
        // Blocks 1 ... 4 of 1000 values take the float form; a NaN or an
        // infinity ends the short lists (every later sum is NaN or infinite).
        const float spoilers[] = {0.5f, 3.0e9f, -1.25f, -1.0e10f};
        // Puts one such value into each of blocks 1 to 4, at offsets 5, 10, 15 and 20 inside the
        // block, so the position differs as well. The bound on n lets this happen for n = 1000
        // alone; block 0 and the later blocks stay integers.
        for (size_t b = 1; b <= 4 && b * 128 + 5 * b < n; ++b) {
            x[b * 128 + 5 * b] = spoilers[b - 1];
        }
        if (n == 9) {
            x[8] = kNaN;
        } else if (n == 129) {
            // Value 128 is alone in the second block, so the infinity is met in the remainder
            // behind a full block.
            x[128] = -kInf;
        }
        std::vector<float> expected(16, 0.0f);
        for (int k = 0; k < 16; ++k) {
            for (float v : x) {
                // The addition is done in double but the sum goes back to float after each value.
                // Rounding once at the end would give a different result.
                expected[k] =
                    static_cast<float>(static_cast<double>(expected[k]) + oracle::FloatError(v, 1 << (k + 1)));
            }
        }
        const int ranges[][2] = {{0, 16}, {0, 8}, {8, 16}, {3, 8}, {5, 12}, {9, 10}, {0, 1}, {15, 16}};
        for (const auto& r : ranges) {
            std::vector<float> sums(16, -1.0f);
            VexaCommon::internal::SumSearchNErrorsAvx2(x.data(), static_cast<int64_t>(n), r[0], r[1], sums.data());
            for (int k = 0; k < 16; ++k) {
                const float want = (k >= r[0] && k < r[1]) ? expected[k] : -1.0f;
                EXPECT_TRUE(oracle::SameValue(want, sums[k])) << "n=" << n << " k=" << k << " range " << r[0] << ".."
                                                              << r[1] << ": " << want << " vs " << sums[k];
            }
        }
    }
#else
    GTEST_SKIP() << "no vector kernel on this processor";
#endif
}

// Both instruction sets, one and three threads: the plain search's choices on
// lists whose sums are close (scaled-down values leave several shifts near the
// minimum).
TEST(SearchNShiftBits, EveryIsaMatchesTheOracle) {
    std::vector<std::vector<int>> lists;
    for (int c = 0; c < 40; ++c) {
        std::vector<int> list = RandomInts(c == 7 ? 0 : 37 * c + 1, 900 + c);
        for (int& v : list) {
            // Shifts of 0 to 16 bits: at 16 the full int range shrinks to that of a 16-bit number,
            // where even N = 1 no longer saturates.
            v >>= (c % 9) * 2;
        }
        lists.push_back(list);
    }
    // One long list among the short ones, so that the work per list is very uneven.
    lists.push_back(RandomInts(20001, 55));
    const std::vector<int> expected = oracle::ShiftBits(lists);
    kalibro_test::ForEachIsa([&](util::internal::Isa) {
        for (int threads : {1, 3}) {
            const kalibro_test::ScopedThreads scope(threads);
            std::vector<int> bits;
            SearchShiftBits(lists, bits);
            EXPECT_EQ(bits, expected) << threads << " threads";
        }
    });
}

// ---- SearchNInternelCpu ----------------------------------------------------

struct Buffers {
    std::vector<float> quant;
    std::vector<double> errors;
    std::vector<int> bits;
    std::vector<float> output;
    VexaTfOp::SearchnQuantParam<float> param{};

    // Each array gets one entry more than the search needs. It shows writes past the end and also
    // keeps the pointers usable when total or lists is 0.
    Buffers(size_t lists, size_t total, bool perTensor, const float* scales)
        : quant(total + 1, kNaN), errors(total + 1), bits(lists + 1, -99), output(lists + 1, -99.0f) {
        param = {perTensor, bits.data(), quant.data(), errors.data(), nullptr, scales, output.data()};
    }
};

TEST(SearchNInternel, SingleValueAndRounding) {
    std::vector<std::vector<float>> lists = {{100000.0f}};
    const std::vector<float> scales = {1.0f};
    Buffers b(1, 1, false, scales.data());
    EXPECT_EQ(VexaTfOp::SearchNInternelCpu(lists, b.bits.data(), b.param), SUCCESS);
    EXPECT_EQ(b.bits[0], 2);
    EXPECT_EQ(b.quant[0], 100000.0f);
    EXPECT_EQ(b.bits[1], -99);

    // Division by the channel scale, then half away from zero in float.
    std::vector<std::vector<float>> halves = {{2.5f, -2.5f, 0.49f}, {7.0f, -7.0f, 1.0f}};
    const std::vector<float> halfScales = {1.0f, 2.0f};
    Buffers h(2, 6, false, halfScales.data());
    EXPECT_EQ(VexaTfOp::SearchNInternelCpu(halves, h.bits.data(), h.param), SUCCESS);
    // The results lie list after list. 7 / 2 = 3.5 becomes 4, -3.5 becomes -4 and 1 / 2 = 0.5
    // becomes 1, whereas rounding half to even would turn 2.5 into 2 and 0.5 into 0.
    const float expected[] = {3.0f, -3.0f, 0.0f, 4.0f, -4.0f, 1.0f};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(h.quant[i], expected[i]) << i;
    }
    EXPECT_TRUE(std::isnan(h.quant[6]));
}

// -65540 saturates at N=1 (error 4^2) and fits from N=2. For -7 the
// truncating quotient leaves 1 at N=1 and 3^2 at N=2, the floor leaves 1 at
// both: the integer search keeps N=1 (19 < 27), the float search moves to N=2
// (3 < 19).
TEST(SearchNInternel, NegativeValuesSplitTheTwoPaths) {
    // At N = 1 the quotient -32770 is clipped to -32768, which gives -65536 and misses -65540 by
    // 4. At N = 2 the quotient is exactly -16385.
    std::vector<int> bits;
    SearchShiftBits({{-65540, -7, -7, -7}}, bits);
    EXPECT_EQ(bits, std::vector<int>{1});
    std::vector<std::vector<float>> lists = {{-65540.0f, -7.0f, -7.0f, -7.0f}};
    const std::vector<float> scales = {1.0f};
    Buffers b(1, 4, false, scales.data());
    EXPECT_EQ(VexaTfOp::SearchNInternelCpu(lists, b.bits.data(), b.param), SUCCESS);
    EXPECT_EQ(b.bits[0], 2);
}

// A per-tensor search treats all lists as a single group and writes a single result. Without
// values all sums are 0, and the tie goes to 1.
TEST(SearchNInternel, PerTensorOnEmptyListsGivesOne) {
    std::vector<std::vector<float>> lists = {{}, {}};
    const std::vector<float> scales = {1.0f, 1.0f};
    Buffers b(2, 0, true, scales.data());
    EXPECT_EQ(VexaTfOp::SearchNInternelCpu(lists, b.bits.data(), b.param), SUCCESS);
    EXPECT_EQ(b.bits[0], 1);
    EXPECT_EQ(b.bits[1], -99);  // one group only
}

// The group sums are single precision: one value whose N=1 error is 2^24
// followed by many 3s (error 1 at N=1, 9 at N=2). In float the 1s vanish
// against the large sum and N=1 stays smallest; double sums would pick N=2.
TEST(SearchNInternel, GroupSumsAreSinglePrecision) {
    std::vector<std::vector<float>> lists = {std::vector<float>(1900001, 3.0f)};
    // At N = 1 the quotient is clipped to 32767, and 69630 - 65534 = 4096 squared is 2^24, from
    // where adding 1 no longer changes a float. In double the sums are 18677216 at N = 1 and
    // 17100004 at N = 2.
    lists[0][0] = 69630.0f;
    const std::vector<float> scales = {1.0f};
    // These two assertions are about the input itself: it has to tell single from double precision
    // sums, or the check on the kernel below would prove nothing.
    ASSERT_EQ(oracle::SearchN(lists, scales, true), std::vector<int>{1});
    ASSERT_EQ(oracle::SearchN(lists, scales, true, nullptr, true), std::vector<int>{2});
    for (int threads : {1, 3}) {
        const kalibro_test::ScopedThreads scope(threads);
        Buffers b(1, lists[0].size(), true, scales.data());
        EXPECT_EQ(VexaTfOp::SearchNInternelCpu(lists, b.bits.data(), b.param), SUCCESS);
        EXPECT_EQ(b.bits[0], 1) << threads << " threads";
    }
}

// Each channel gets its own power of ten between 1e-4 and 1e3, so that the best shift varies
// between channels. Lists of more than 10 values carry NaN and infinities from RandomFloats.
std::vector<std::vector<float>> RandomChannels(int channels, int perList, unsigned seed) {
    std::vector<std::vector<float>> lists;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> magnitude(0.0f, 7.0f);
    for (int c = 0; c < channels; ++c) {
        std::vector<float> list = RandomFloats(perList, seed + c);
        const float spread = std::pow(10.0f, magnitude(rng) - 4.0f);
        for (float& v : list) {
            v *= spread;
        }
        lists.push_back(list);
    }
    return lists;
}

TEST(SearchNInternel, MatchesOracleAtOneAndThreeThreads) {
    for (int perList : {1, 9, 130, 1001}) {
        const std::vector<std::vector<float>> input = RandomChannels(37, perList, perList);
        std::vector<float> scales(37);
        for (int c = 0; c < 37; ++c) {
            // A scale of 1e-9 makes the quotients of channel 4 very large, so that they saturate
            // at all shifts unless the values are tiny. The other scales rise from 0.25 to 9.25.
            scales[c] = (c == 4) ? 1e-9f : 0.25f * static_cast<float>(c + 1);
        }
        for (bool perTensor : {false, true}) {
            std::vector<float> quant;
            const std::vector<int> expected = oracle::SearchN(input, scales, perTensor, &quant);
            for (int threads : {1, 3}) {
                SCOPED_TRACE(testing::Message()
                             << "perList " << perList << " perTensor " << perTensor << " threads " << threads);
                const kalibro_test::ScopedThreads scope(threads);
                std::vector<std::vector<float>> lists = input;
                Buffers b(37, quant.size(), perTensor, scales.data());
                ASSERT_EQ(VexaTfOp::SearchNInternelCpu(lists, b.bits.data(), b.param), SUCCESS);
                // The oracle returns one shift for a per-tensor search and 37 otherwise, so its
                // size says how many leading entries of bits count.
                EXPECT_EQ(std::vector<int>(b.bits.begin(), b.bits.begin() + expected.size()), expected);
                for (size_t i = 0; i < quant.size(); ++i) {
                    ASSERT_TRUE(oracle::SameValue(b.quant[i], quant[i])) << i;
                }
            }
        }
    }
}

// The message names the first list that differs in length from list 0. Both outputs still hold
// their markers, so the lengths are compared before anything is rounded or searched.
TEST(SearchNInternel, UnequalListsAreRejected) {
    std::vector<std::vector<float>> lists = {{1.0f, 2.0f, 3.0f}, {1.0f, 2.0f}};
    const std::vector<float> scales = {1.0f, 1.0f};
    Buffers b(2, 6, false, scales.data());
    kalibro_test::StartCapture();
    EXPECT_EQ(VexaTfOp::SearchNInternelCpu(lists, b.bits.data(), b.param), BAD_PARAMETERS_ERROR);
    EXPECT_TRUE(IsOneErrorLine(kalibro_test::CapturedText(), "SearchNInternelCpu",
                               "Channel list 1 has 2 values, list 0 has 3.\n"));
    EXPECT_EQ(b.bits[0], -99);
    EXPECT_TRUE(std::isnan(b.quant[0]));
}

// ---- SearchNFunctor ---------------------------------------------------------

struct FunctorRun {
    VexaTfOp::Param param;
    VexaTfOp::SearchnInputParam<float> input{};
    // Declared before buffers because members are constructed in declaration order and buffers
    // takes the address of this vector's data.
    std::vector<float> scales;
    Buffers buffers;
    int counter = 0;
    int batchNum;

    // The capacity has to cover the values of all batches together, since the search runs over
    // everything collected. The largest use here is 4 batches of 400 values, well below 4096.
    FunctorRun(std::vector<int> shape, bool channelWise, const char* format, size_t lists, int batches,
               bool perTensor = false, size_t capacity = 4096)
        : param{std::move(shape), channelWise, format},
          scales(lists + 1, 1.0f),
          buffers(lists, capacity, perTensor, scales.data()),
          batchNum(batches) {
        input.channelData.assign(lists, {});
    }

    // The functor advances counter on each call, so the same object has to be used for successive
    // batches. input.data points at the argument and is renewed by each call, so it must not be
    // relied on once that vector is gone.
    int Batch(const std::vector<float>& values) {
        input.length = static_cast<int>(values.size());
        input.data = values.data();
        return VexaTfOp::SearchNFunctor<util::ThreadPoolDevice, float>()(param, counter, batchNum, input,
                                                                         buffers.param);
    }
};

// The value of an element is its index, so the contents of a channel list show directly which
// positions were sent there.
std::vector<float> Iota(int n) {
    std::vector<float> v(n);
    for (int i = 0; i < n; ++i) {
        v[i] = static_cast<float>(i);
    }
    return v;
}

// Lists of the value indices 0 .. n-1 where index i lands in list owner(i).
std::vector<std::vector<float>> Expected(int n, int lists, int (*owner)(int)) {
    std::vector<std::vector<float>> out(lists);
    for (int i = 0; i < n; ++i) {
        out[owner(i)].push_back(static_cast<float>(i));
    }
    return out;
}

TEST(SearchNFunctor, ChannelGroupingPerFormat) {
    struct Case {
        const char* what;
        std::vector<int> shape;
        bool channelWise;
        const char* format;
        int lists;
        int length;
        int (*owner)(int);
    };
    // The channel dimension is the last one for NHWC with four dimensions and for NDHWC, but
    // shape[1] for NHWC with fewer than four and for the two formats with C in second place. In
    // those two a channel owns a block as long as the product of the spatial dimensions, and the
    // blocks repeat for each sample.
    const Case cases[] = {
        {"NHWC [2,3,3,4]: i mod 4", {2, 3, 3, 4}, true, "NHWC", 4, 72, [](int i) { return i % 4; }},
        {"NHWC [8,16]: i mod shape[1]", {8, 16}, true, "NHWC", 16, 128, [](int i) { return i % 16; }},
        {"NHWC [2,3,4]: below four dims i mod shape[1]", {2, 3, 4}, true, "NHWC", 3, 24, [](int i) { return i % 3; }},
        {"NDHWC [1,2,2,2,3]: i mod 3", {1, 2, 2, 2, 3}, true, "NDHWC", 3, 24, [](int i) { return i % 3; }},
        {"NCHW [1,2,2,2]: 0-3, 4-7", {1, 2, 2, 2}, true, "NCHW", 2, 8, [](int i) { return i / 4; }},
        {"NCHW [2,2,1,3]: (i / 3) mod 2", {2, 2, 1, 3}, true, "NCHW", 2, 12, [](int i) { return (i / 3) % 2; }},
        {"NCDHW [1,2,2,2,2]: blocks of D*H*W", {1, 2, 2, 2, 2}, true, "NCDHW", 2, 16, [](int i) { return i / 8; }},
        {"NCDHW [2,3,1,2,2]: (i / 4) mod 3", {2, 3, 1, 2, 2}, true, "NCDHW", 3, 24, [](int i) { return (i / 4) % 3; }},
        {"not channel-wise: all in list 0", {2, 3, 3, 4}, false, "NHWC", 1, 72, [](int) { return 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // With 5 batches announced and two delivered, the last batch is not reached, so this test
        // sees the grouping without a search.
        FunctorRun run(c.shape, c.channelWise, c.format, c.lists, 5);
        const std::vector<float> batch = Iota(c.length);
        ASSERT_EQ(run.Batch(batch), SUCCESS);
        EXPECT_EQ(run.input.channelData, Expected(c.length, c.lists, c.owner));
        ASSERT_EQ(run.Batch(batch), SUCCESS);  // a second batch appends, indices restart at 0
        std::vector<std::vector<float>> twice = Expected(c.length, c.lists, c.owner);
        for (auto& list : twice) {
            // Copied first because inserting a vector's own range into itself is not allowed: the
            // insertion may move the elements the iterators refer to.
            const std::vector<float> once = list;
            list.insert(list.end(), once.begin(), once.end());
        }
        EXPECT_EQ(run.input.channelData, twice);
    }
}

TEST(SearchNFunctor, UnknownFormatAppendsNothingButStillSearches) {
    // The name has to match exactly: lower case, a shortened name and a trailing blank are all
    // unknown. The lists stay empty, and empty lists get the shift 1.
    for (const char* format : {"nchw", "NC", "NCHW "}) {
        SCOPED_TRACE(format);
        FunctorRun run({1, 2, 2, 2}, true, format, 2, 1);
        ASSERT_EQ(run.Batch(Iota(8)), SUCCESS);
        EXPECT_EQ(run.input.channelData, (std::vector<std::vector<float>>{{}, {}}));
        EXPECT_EQ(run.buffers.bits[0], 1);
        EXPECT_EQ(run.buffers.bits[1], 1);
        EXPECT_EQ(run.buffers.output[0], 1.0f);
        EXPECT_EQ(run.buffers.output[1], 1.0f);
        EXPECT_EQ(run.buffers.output[2], -99.0f);
    }
}

TEST(SearchNFunctor, BatchCounterContract) {
    FunctorRun run({1, 2, 1, 2}, true, "NCHW", 2, 3);
    // With H * W = 2 the first two values form list 0 and the last two list 1. List 0 saturates at
    // N = 1 and takes 2, while 1 and 3 lose least at N = 1.
    const std::vector<float> batch = {100000.0f, 100000.0f, 1.0f, 3.0f};
    auto call = [&](int b) {
        const int ret = run.Batch(batch);
        // Results are expected at the call whose number equals batchNum. By then list 0 holds two
        // values from each of the three batches.
        if (b == run.batchNum) {
            EXPECT_EQ(run.input.channelData[0], std::vector<float>(6, 100000.0f));
            EXPECT_EQ(run.buffers.bits, (std::vector<int>{2, 1, -99}));
            EXPECT_EQ(run.buffers.output, (std::vector<float>{2.0f, 1.0f, -99.0f}));
        }
        return ret;
    };
    // The shared contract check gets the call, a reader for the results, a reset that puts the
    // markers back, and a reader for the collected lists. The reset makes a later write visible
    // even if it would store the same results again.
    kalibro_test::ExpectBatchCounterContract(
        run.batchNum, run.counter, call, [&] { return std::make_pair(run.buffers.bits, run.buffers.output); },
        [&] {
            std::fill(run.buffers.bits.begin(), run.buffers.bits.end(), -99);
            std::fill(run.buffers.output.begin(), run.buffers.output.end(), -99.0f);
        },
        [&] { return run.input.channelData; });
}

TEST(SearchNFunctor, PerTensorGivesEveryListTheOneShift) {
    // Per channel the choices would differ (2 and 1); together N = 2 wins.
    FunctorRun run({1, 2, 1, 2}, true, "NCHW", 2, 1, true);
    // At N = 2 the two large values are exact and 1 and 3 leave 1 + 9 = 10. N = 1 saturates, and N
    // = 3 leaves 16 + 0 + 1 + 9 = 26.
    const std::vector<float> batch = {131068.0f, -131072.0f, 1.0f, 3.0f};
    ASSERT_EQ(run.Batch(batch), SUCCESS);
    // The oracle returns a single shift for the group, and the functor has to copy it to both
    // lists.
    const std::vector<int> expected = oracle::SearchN(run.input.channelData, run.scales, true);
    ASSERT_EQ(expected, std::vector<int>{2});
    EXPECT_EQ(run.buffers.bits[0], 2);
    EXPECT_EQ(run.buffers.bits[1], 2);
    EXPECT_EQ(run.buffers.output[0], 2.0f);
    EXPECT_EQ(run.buffers.output[1], 2.0f);
    EXPECT_EQ(run.buffers.bits[2], -99);
}

TEST(SearchNFunctor, MultiBatchMatchesOracleAtOneAndThreeThreads) {
    const int channels = 8;
    std::vector<std::vector<float>> batches;
    for (int b = 0; b < 4; ++b) {
        // RandomFloats puts its NaN and infinities at positions 3, 5 and 9, all within the first
        // 25 values, so they end up in channel 0 and the other channels stay finite.
        std::vector<float> batch = RandomFloats(2 * channels * 5 * 5, 900 + b);
        for (size_t i = 0; i < batch.size(); ++i) {
            // (i / 25) % channels is the channel of value i in this layout, so the factors run
            // from 1e-4 in channel 0 to 1e3 in channel 7.
            batch[i] *= std::pow(10.0f, static_cast<float>((i / 25) % channels) - 4.0f);
        }
        batches.push_back(batch);
    }
    std::vector<int> first;
    for (int threads : {1, 3}) {
        const kalibro_test::ScopedThreads scope(threads);
        FunctorRun run({2, channels, 5, 5}, true, "NCHW", channels, 4);
        for (size_t c = 0; c < run.scales.size(); ++c) {
            run.scales[c] = 0.5f + static_cast<float>(c);
        }
        for (const auto& batch : batches) {
            ASSERT_EQ(run.Batch(batch), SUCCESS);
        }
        // The oracle searches the lists the functor has built, so this compares the search and its
        // results; how values are sent to lists is covered by ChannelGroupingPerFormat.
        const std::vector<int> expected = oracle::SearchN(run.input.channelData, run.scales, false);
        const std::vector<int> got(run.buffers.bits.begin(), run.buffers.bits.begin() + channels);
        EXPECT_EQ(got, expected) << threads << " threads";
        for (int c = 0; c < channels; ++c) {
            EXPECT_EQ(run.buffers.output[c], static_cast<float>(expected[c]));
        }
    }
}

// Each broken precondition: one ERROR line, BAD_PARAMETERS_ERROR, the counter
// advanced and nothing appended or written.
TEST(SearchNFunctor, PreconditionsAreRejectedBeforeAnythingIsWritten) {
    struct Case {
        const char* what;
        std::vector<int> shape;
        bool channelWise;
        const char* format;
        std::vector<std::vector<float>> lists;
        int length;
        const char* message;
    };
    // The unequal-length rows give the lengths the lists would have after the batch: 7 values over
    // 2 channels make 4 and 3. The row with the format \"other\" appends nothing and fails on the
    // lengths the caller brought along.
    const Case cases[] = {
        {"one-dimensional shape",
         {8},
         true,
         "NCHW",
         {{}, {}},
         8,
         "Channel-wise search needs a shape of at least 2 dimensions, got 1.\n"},
        {"more channels than lists",
         {1, 3, 2, 2},
         true,
         "NCHW",
         {{}, {}},
         12,
         "Channel dimension 3 does not fit the 2 channel lists.\n"},
        {"zero channels",
         {1, 0, 2, 2},
         true,
         "NCHW",
         {{}, {}},
         0,
         "Channel dimension 0 does not fit the 2 channel lists.\n"},
        {"zero spatial dimension",
         {1, 2, 0, 2},
         true,
         "NCHW",
         {{}, {}},
         0,
         "Channel-wise search needs positive spatial dimensions.\n"},
        {"negative NCDHW depth",
         {1, 2, -1, 2, 2},
         true,
         "NCDHW",
         {{}, {}},
         8,
         "Channel-wise search needs positive spatial dimensions.\n"},
        {"batch not a whole number of channels",
         {1, 2, 2, 2},
         true,
         "NHWC",
         {{}, {}},
         7,
         "Channel lists would have unequal lengths: list 0 has 4, list 1 has 3.\n"},
        {"fewer channels than lists",
         {1, 2, 2, 2},
         true,
         "NCHW",
         {{}, {}, {}},
         8,
         "Channel lists would have unequal lengths: list 0 has 4, list 2 has 0.\n"},
        {"no list at all", {1, 2, 2, 2}, false, "NCHW", {}, 8, "There is no channel list to group the values into.\n"},
        {"not channel-wise with two lists",
         {1, 2, 2, 2},
         false,
         "NCHW",
         {{}, {}},
         3,
         "Channel lists would have unequal lengths: list 0 has 3, list 1 has 0.\n"},
        {"caller lists already unequal",
         {1, 2, 2, 2},
         true,
         "other",
         {{1.0f}, {}},
         8,
         "Channel lists would have unequal lengths: list 0 has 1, list 1 has 0.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One batch is announced, so this call is already the last one and the equal-length rule
        // applies. The buffers are made for no list at all, which leaves their extra entry at
        // index 0 to show a write.
        FunctorRun run(c.shape, c.channelWise, c.format, 0, 1);
        run.input.channelData = c.lists;
        const std::vector<float> batch = Iota(c.length);
        kalibro_test::StartCapture();
        EXPECT_EQ(run.Batch(batch), BAD_PARAMETERS_ERROR);
        EXPECT_TRUE(IsOneErrorLine(kalibro_test::CapturedText(), "operator()", c.message));
        EXPECT_EQ(run.counter, 1);
        EXPECT_EQ(run.input.channelData, c.lists);
        EXPECT_EQ(run.buffers.bits[0], -99);
        EXPECT_EQ(run.buffers.output[0], -99.0f);
    }
}

TEST(SearchNFunctor, NullBatchWithValuesIsRejected) {
    // Called directly, not through Batch, because Batch would set data from a vector and could not
    // pass a null pointer together with a length of 8.
    const VexaTfOp::SearchNFunctor<util::ThreadPoolDevice, float> functor;
    FunctorRun run({1, 2, 2, 2}, true, "NCHW", 2, 2);
    run.input.length = 8;
    run.input.data = nullptr;
    testing::internal::CaptureStdout();
    EXPECT_EQ(functor(run.param, run.counter, run.batchNum, run.input, run.buffers.param), BAD_PARAMETERS_ERROR);
    EXPECT_TRUE(IsOneErrorLine(testing::internal::GetCapturedStdout(), "operator()",
                               "Empty pointer, input.data is null with input.length = 8.\n"));
    // A refused call uses up its batch number, so the next call below is number 2, the last, and
    // runs the search on empty lists.
    EXPECT_EQ(run.counter, 1);
    EXPECT_EQ(run.input.channelData, (std::vector<std::vector<float>>{{}, {}}));
    // An empty batch reads nothing: a null pointer is fine there.
    run.input.length = 0;
    EXPECT_EQ(functor(run.param, run.counter, run.batchNum, run.input, run.buffers.param), SUCCESS);
}

// The lists only have to agree in length when the search reads them: a caller
// that evens them out over several batches is served.
TEST(SearchNFunctor, IntermediateBatchesMayLeaveListsUnequal) {
    FunctorRun run({2, 2}, true, "NHWC", 2, 2);
    run.input.channelData = {{}, {100000.0f}};
    // The shape has two channels, so 1 goes to list 0 and 3 to list 1. This is the first of two
    // batches, and unequal lists are accepted.
    ASSERT_EQ(run.Batch({1.0f, 3.0f}), SUCCESS);  // lists of 1 and 2 values
    EXPECT_EQ(run.input.channelData, (std::vector<std::vector<float>>{{1.0f}, {100000.0f, 3.0f}}));
    // A single value goes to list 0 and evens the lists out. Each list now holds one 100000, which
    // rules out N = 1; the small value beside it loses no less at larger shifts, so both get 2.
    ASSERT_EQ(run.Batch({100000.0f}), SUCCESS);  // now 2 and 2
    EXPECT_EQ(run.buffers.bits[0], 2);
    EXPECT_EQ(run.buffers.bits[1], 2);
    EXPECT_EQ(run.buffers.output[0], 2.0f);
    EXPECT_EQ(run.buffers.output[1], 2.0f);
    EXPECT_EQ(run.buffers.bits[2], -99);

    // Still unequal at the last batch: rejected before anything is appended.
    FunctorRun late({2, 2}, true, "NHWC", 2, 2);
    ASSERT_EQ(late.Batch({1.0f}), SUCCESS);
    // Kept from before the failing call, for comparison with the lists after it.
    const auto lists = late.input.channelData;
    testing::internal::CaptureStdout();
    EXPECT_EQ(late.Batch({1.0f}), BAD_PARAMETERS_ERROR);
    EXPECT_TRUE(IsOneErrorLine(testing::internal::GetCapturedStdout(), "operator()",
                               "Channel lists would have unequal lengths: list 0 has 2, list 1 has 0.\n"));
    EXPECT_EQ(late.input.channelData, lists);
    EXPECT_EQ(late.buffers.bits[0], -99);
    EXPECT_EQ(late.buffers.output[0], -99.0f);
}

TEST(SearchNFunctor, CallsBeyondBatchNumSkipTheChecks) {
    // With batchNum 0 the first call already lies beyond the last batch. The one-dimensional shape
    // would be refused in a counted batch, yet the call returns SUCCESS, prints nothing, advances
    // the counter and leaves the lists empty.
    FunctorRun run({8}, true, "NCHW", 2, 0);
    kalibro_test::StartCapture();
    EXPECT_EQ(run.Batch(Iota(8)), SUCCESS);
    EXPECT_EQ(kalibro_test::CapturedText(), "");
    EXPECT_EQ(run.counter, 1);
    EXPECT_EQ(run.input.channelData, (std::vector<std::vector<float>>{{}, {}}));
}

}  // namespace
