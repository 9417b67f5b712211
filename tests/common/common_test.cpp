/*
 * Checks the constants and shared helpers that the rest of the library builds on: status values,
 * log lines, value and scale checks, dimension products, thread scheduling and half-precision
 * conversion. Most tests loop over a small table of inputs and expected results. Where a helper
 * reports through the log, the test starts a capture, makes the call and then reads the text back;
 * capture comes first, or the message would be missed. Floats are compared by their bits where
 * equality alone would hide a difference, such as the sign of zero.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "kalibro/common/log.h"
#include "kalibro/common/parallel.h"
#include "kalibro/kalibro.h"
#include "support/test_support.h"

namespace {

using kalibro_test::Bits;
using kalibro_test::MaskLineNumbers;

// Copies the bits instead of casting the pointer, which would break the aliasing rules. It gives
// exact access to values such as the smallest subnormal, 0x00000001.
float FromBits(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

// Compared with literal numbers, so that renumbering or reordering the codes fails here even
// though code using the names would still compile.
TEST(StatusCodes, ValuesAreBinaryInterface) {
    EXPECT_EQ(SUCCESS, 0);
    EXPECT_EQ(GENERIC_ERROR, -65536);
    EXPECT_EQ(BAD_PARAMETERS_ERROR, -65530);
    EXPECT_EQ(OPEN_FILE_ERROR, -65529);
    EXPECT_EQ(RECORD_FILE_ERROR, -65528);
    EXPECT_EQ(NUMERICAL_ERROR, -65519);
    EXPECT_EQ(DEQ_SCALE_ERROR, 2);
    EXPECT_EQ(RECORD_PATH_ERROR, 5);
    EXPECT_EQ(RECORD_OPEN_ERROR, 6);
    EXPECT_EQ(ZERO_SIZE_ERROR, 8);
    EXPECT_EQ(FUSE_SCALE_ERROR, 9);
    EXPECT_EQ(COPY_SCALE_ERROR, 10);
    EXPECT_EQ(INVALID_DATA_ERROR, 13);
    EXPECT_EQ(UNKNOWN_KEY_ERROR, 14);
    EXPECT_EQ(EMPTY_CONTAINER_ERROR, 15);
    EXPECT_EQ(FACTOR_RANGE_ERROR, 17);
}

// The function's own name is part of the expected log text, so renaming it breaks the test below.
// KALIBRO_LOG_AS puts the given name in its place.
void ReportForTest(int value) {
    KALIBRO_LOG(ERROR, "value %d.\n", value);
    KALIBRO_LOG(WARNING, "no newline");
    KALIBRO_LOG_AS(INFO, Other, "done\n");
}

TEST(LogLine, FormatAndLevels) {
    kalibro_test::StartCapture();
    ReportForTest(7);
    const std::string text = kalibro_test::CapturedText();
    // Line numbers are masked so that edits above do not matter. The second record runs straight
    // into the third because the macro adds no line feed of its own.
    EXPECT_EQ(MaskLineNumbers(text),
              "[ERROR][ReportForTest][N] value 7.\n"
              "[WARNING][ReportForTest][N] no newline"
              "[INFO][Other][N] done\n");
}

// Accepts normal numbers of either sign. Zero, infinities and NaN are refused, and so is 1e-39,
// which lies below FLT_MIN and is subnormal.
TEST(ValueCheck, NormalFiniteOnly) {
    struct Case {
        float value;
        bool expected;
    } const cases[] = {
        {0.0f, false}, {-0.0f, false}, {1e-39f, false}, {INFINITY, false}, {-INFINITY, false},
        {1.0f, true},  {-1.0f, true},  {FLT_MAX, true}, {FLT_MIN, true},   {NAN, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VexaTfOp::ValueCheck(c.value), c.expected) << c.value;
    }
}

TEST(ViewLayout, MatchesPythonStructure) {
    EXPECT_EQ(sizeof(util::FloatData), 16u);
    EXPECT_EQ(sizeof(util::IntData), 16u);
    EXPECT_EQ(static_cast<int>(util::CO_CI_KH_KW), 0);
    EXPECT_EQ(static_cast<int>(util::KH_KW_CI_CO), 1);
}

TEST(StaticSchedule, BlocksAsDocumented) {
    // 10 iterations over 4 threads give 2 each with 2 left over; the first two threads take one
    // more, hence lengths 3, 3, 2, 2 without gaps.
    const std::vector<std::pair<int64_t, int64_t>> tenByFour = {{0, 3}, {3, 6}, {6, 8}, {8, 10}};
    for (int t = 0; t < 4; ++t) {
        const util::BlockRange block = util::StaticBlock(10, 4, t);
        EXPECT_EQ(block.begin, tenByFour[t].first);
        EXPECT_EQ(block.end, tenByFour[t].second);
    }
    // More threads than iterations: the surplus threads get empty blocks.
    for (int t = 0; t < 5; ++t) {
        const util::BlockRange block = util::StaticBlock(3, 5, t);
        EXPECT_EQ(block.end - block.begin, t < 3 ? 1 : 0);
    }
}

TEST(StaticSchedule, EveryIterationOnceForAnyTeam) {
    // Includes a single thread and team sizes that do not divide the iteration counts evenly.
    for (int threads : {1, 2, 3, 7}) {
        omp_set_num_threads(threads);
        for (int64_t n : {0, 1, 5, 17, 1000}) {
            std::vector<int> hits(static_cast<size_t>(n), 0);
            // Plain increments suffice when each index belongs to one thread, which is the
            // property under test. For n = 0 the body must not run, as hits has no elements.
            util::ParallelFor(n, [&](int64_t i) { hits[static_cast<size_t>(i)] += 1; });
            for (int64_t i = 0; i < n; ++i) {
                ASSERT_EQ(hits[static_cast<size_t>(i)], 1) << "n=" << n << " threads=" << threads;
            }
        }
    }
    // The thread count outlives this test, so it is set to one for the tests that follow.
    omp_set_num_threads(1);
}

// For 1 to 32 bits the range is -2^(bits-1) to 2^(bits-1) - 1, so 4 bits give -8 to 7. Zero bits
// give an empty range at 0, and widths above 32 keep the 32-bit range.
TEST(QuantBounds, SignedRange) {
    struct Case {
        unsigned bits;
        int lo;
        int hi;
    } const cases[] = {{8, -128, 127},
                       {2, -2, 1},
                       {4, -8, 7},
                       {16, -32768, 32767},
                       {1, -1, 0},
                       {0, 0, 0},
                       {32, INT32_MIN, INT32_MAX},
                       {33, INT32_MIN, INT32_MAX},
                       {64, INT32_MIN, INT32_MAX}};
    for (const Case& c : cases) {
        const util::QuantBounds bounds = util::GetQuantBounds(c.bits);
        EXPECT_EQ(bounds.lo, c.lo) << c.bits;
        EXPECT_EQ(bounds.hi, c.hi) << c.bits;
    }
    EXPECT_EQ(util::RoundHalfAway(2.5f), 3.0f);
    EXPECT_EQ(util::RoundHalfAway(-2.5f), -3.0f);
    // The largest float below one half. Adding 0.5 in float arithmetic would round the sum up to
    // 1.0, so a simple add-and-truncate gives the wrong answer here.
    EXPECT_EQ(util::RoundHalfAway(0.49999997f), 0.0f);
    EXPECT_TRUE(util::IsInvalid(NAN));
    EXPECT_TRUE(util::IsInvalid(-INFINITY));
    // Finite as a double but too large for float, so the check must not narrow its argument first.
    EXPECT_FALSE(util::IsInvalid(DBL_MAX));
}

// Scales below FLT_EPSILON, negatives and minus infinity included, are replaced by 1 and count as
// success. The upper limit 1 / FLT_EPSILON = 8388608 still passes; the next float, 8388609, fails
// and is left unchanged.
TEST(ProcessScale, FloatCases) {
    struct Case {
        float in;
        int status;
        float out;
        const char* message;
    } const cases[] = {
        {0.0f, SUCCESS, 1.0f, ""},
        {-5.0f, SUCCESS, 1.0f, ""},
        {1e-8f, SUCCESS, 1.0f, ""},
        {-INFINITY, SUCCESS, 1.0f, ""},
        {FLT_EPSILON, SUCCESS, FLT_EPSILON, ""},
        {8388608.0f, SUCCESS, 8388608.0f, ""},
        {8388609.0f, NUMERICAL_ERROR, 8388609.0f,
         "[ERROR][ProcessScale][N] Not support scale greater than 1 / FLT_EPSILON.\n"},
        {INFINITY, NUMERICAL_ERROR, INFINITY, "[ERROR][ProcessScale][N] Not support scale is +inf.\n"},
    };
    for (const Case& c : cases) {
        float scale = c.in;
        kalibro_test::StartCapture();
        EXPECT_EQ(util::ProcessScale(scale), c.status) << c.in;
        EXPECT_EQ(kalibro_test::CapturedLines(), c.message);
        EXPECT_EQ(Bits(scale), Bits(c.out)) << c.in;
    }
    // Comparisons with NaN are false, so it falls under neither limit: success, and the value
    // stays NaN.
    float nan = NAN;
    EXPECT_EQ(util::ProcessScale(nan), SUCCESS);
    EXPECT_TRUE(std::isnan(nan));
}

TEST(ProcessScale, DoubleCases) {
    double tiny = 1e-17;
    EXPECT_EQ(util::ProcessScale(tiny), SUCCESS);
    EXPECT_EQ(tiny, 1.0);
    double eps = DBL_EPSILON;
    EXPECT_EQ(util::ProcessScale(eps), SUCCESS);
    EXPECT_EQ(eps, DBL_EPSILON);
    // Twice the upper limit: 2^52 * 2 = 2^53, which a double holds exactly.
    double big = 1.0 / DBL_EPSILON * 2.0;
    kalibro_test::StartCapture();
    EXPECT_EQ(util::ProcessScale(big), NUMERICAL_ERROR);
    EXPECT_EQ(kalibro_test::CapturedLines(),
              "[ERROR][ProcessScale][N] Not support scale greater than 1 / DBL_EPSILON.\n");
    double inf = INFINITY;
    kalibro_test::StartCapture();
    EXPECT_EQ(util::ProcessScale(inf), NUMERICAL_ERROR);
    EXPECT_EQ(kalibro_test::CapturedLines(), "[ERROR][ProcessScale][N] Not support scale is +inf.\n");
}

// Signs are dropped, and tiny magnitudes are raised by 1e-6 so that the reciprocal stays finite: 0
// becomes 1e-6 and 3e-7 becomes 1.3e-6, but -2 becomes exactly 2. The last argument selects the
// reciprocal, which turns 2 into 0.5.
TEST(ProcessScale, RetrainPreparation) {
    const float in[] = {0.0f, -2.0f, 3e-7f};
    float scale[3];
    int offset[3] = {9, 9, 9};
    VexaCommon::ProcessScale(in, scale, offset, 3, false);
    EXPECT_EQ(Bits(scale[0]), Bits(1e-6f));
    EXPECT_EQ(scale[1], 2.0f);
    EXPECT_EQ(Bits(scale[2]), Bits(3e-7f + 1e-6f));
    // The OR is zero just when all three offsets are, so the initial nines must have been
    // overwritten.
    EXPECT_EQ(offset[0] | offset[1] | offset[2], 0);
    VexaCommon::ProcessScale(in, scale, offset, 2, true);
    EXPECT_EQ(Bits(scale[0]), Bits(1.0f / 1e-6f));
    EXPECT_EQ(scale[1], 0.5f);
    EXPECT_EQ(Bits(1e-6f), 0x358637BDu);
    // In place, and count 0 touches nothing.
    float inplace[] = {-4.0f};
    VexaCommon::ProcessScale(inplace, inplace, offset, 1, true);
    EXPECT_EQ(inplace[0], 0.25f);
    VexaCommon::ProcessScale(inplace, inplace, offset, 0, true);
    EXPECT_EQ(inplace[0], 0.25f);
}

// On failure length keeps the product reached before the offending dimension: {2, 0} leaves 2 and
// {0, 5} leaves 1. 2147483647 squared still fits 64 bits, as does twice that; four times does not,
// so the square is left. An empty list gives 0, not the empty product 1.
TEST(GetLengthByDim, ProductsAndOverflow) {
    const std::string overflow = "[ERROR][GetLengthByDim][N] Overflow is detected during calculating dataSize!";
    struct Case {
        std::vector<int> dims;
        int status;
        long length;
    } const cases[] = {
        {{}, SUCCESS, 0},
        {{2, 3, 4}, SUCCESS, 24},
        {{7}, SUCCESS, 7},
        {{2, 0}, BAD_PARAMETERS_ERROR, 2},
        {{-1}, BAD_PARAMETERS_ERROR, 1},
        {{0, 5}, BAD_PARAMETERS_ERROR, 1},
        {{2147483647, 2147483647, 4}, BAD_PARAMETERS_ERROR, 4611686014132420609L},
        {{2147483647, 2147483647, 2}, SUCCESS, 9223372028264841218L},
    };
    for (const Case& c : cases) {
        // A value that no row expects, so a call that does not set length is noticed.
        long length = -7;
        kalibro_test::StartCapture();
        EXPECT_EQ(util::GetLengthByDim(c.dims, length), c.status);
        EXPECT_EQ(kalibro_test::CapturedLines(), c.status == SUCCESS ? "" : overflow);
        EXPECT_EQ(length, c.length);
    }
}

TEST(CheckBalanceFactor, InclusiveRange) {
    const float bad[] = {1.0f, 1e-8f, 1e9f};
    // Two of the factors are out of range but one line is logged: the check stops at the first,
    // 1e-8, which six decimals print as 0.000000.
    kalibro_test::StartCapture();
    EXPECT_EQ(util::CheckBalanceFactor(bad, 3), FACTOR_RANGE_ERROR);
    EXPECT_EQ(kalibro_test::CapturedLines(),
              "[ERROR][CheckBalanceFactor][N] tensor balance factor out of range[FLT_EPSILON, 1/FLT_EPSILON]: "
              "0.000000.\n");
    // Both limits belong to the range, and NaN passes as well because it compares false with
    // either.
    const float good[] = {FLT_EPSILON, 8388608.0f, NAN};
    EXPECT_EQ(util::CheckBalanceFactor(good, 3), SUCCESS);
    const float above[] = {8388609.0f};
    kalibro_test::StartCapture();
    EXPECT_EQ(util::CheckBalanceFactor(above, 1), FACTOR_RANGE_ERROR);
    EXPECT_EQ(kalibro_test::CapturedLines(),
              "[ERROR][CheckBalanceFactor][N] tensor balance factor out of range[FLT_EPSILON, 1/FLT_EPSILON]: "
              "8388609.000000.\n");
    // With a count of 0 the pointer is not read, so null is accepted.
    EXPECT_EQ(util::CheckBalanceFactor(nullptr, 0), SUCCESS);
}

TEST(OnnxType, Names) {
    EXPECT_EQ(util::OnnxTypeToString(10), "FLOAT16");
    EXPECT_EQ(util::OnnxTypeToString(1), "FLOAT32");
    EXPECT_EQ(util::OnnxTypeToString(-3), "FLOAT32");
}

TEST(Half, ToFloatCases) {
    EXPECT_EQ(util::Fp16ToFp32(0x3C00), 1.0f);
    EXPECT_EQ(util::Fp16ToFp32(0x0001), std::ldexp(1.0f, -24));
    EXPECT_EQ(util::Fp16ToFp32(0x03FF), std::ldexp(1023.0f, -24));
    EXPECT_EQ(util::Fp16ToFp32(0x7C00), INFINITY);
    // Compared by bits, since -0.0 == 0.0 would hold even if the sign were lost.
    EXPECT_EQ(Bits(util::Fp16ToFp32(0x8000)), 0x80000000u);
    EXPECT_EQ(util::Fp16ToFp32(0x7BFF), 65504.0f);
    EXPECT_EQ(Bits(util::Fp16ToFp32(0xFE01)), 0xFFC02000u);  // NaN payload kept
}

// Independent reference: value of a half from its fields.
double HalfValue(uint16_t h) {
    const int sign = (h & 0x8000) ? -1 : 1;
    const int e = (h >> 10) & 0x1F;
    const int m = h & 0x3FF;
    // Exponent 0 has no implicit leading bit: the value is m * 2^-24, which also covers zero.
    if (e == 0) {
        return sign * std::ldexp(static_cast<double>(m), -24);
    }
    // The implicit bit adds 1024 to the mantissa. For 0x3C00, e = 15 and m = 0 give 1024 * 2^-10 =
    // 1. Infinity and NaN are not handled, so callers must skip exponent 31.
    return sign * std::ldexp(1024.0 + m, e - 25);
}

TEST(Half, EveryFiniteHalfConvertsExactlyAndBack) {
    for (uint32_t h = 0; h < 0x10000; ++h) {
        const uint16_t half = static_cast<uint16_t>(h);
        if (((h >> 10) & 0x1F) == 0x1F) {
            continue;
        }
        const float f = util::Fp16ToFp32(half);
        ASSERT_EQ(static_cast<double>(f), HalfValue(half)) << std::hex << h;
        // The way back is checked for normal halves only, since Fp32ToFp16 turns magnitudes below
        // 2^-14 into signed zero and a subnormal half would not return.
        if (((h >> 10) & 0x1F) != 0) {
            ASSERT_EQ(util::Fp32ToFp16(f), half) << std::hex << h;
        }
    }
}

// Surplus mantissa bits are cut, not rounded: 1.00146484375 is 1 + 1.5/1024 and becomes 0x3C01.
// Likewise 65535 falls to 65504 (0x7BFF), while magnitudes from 65536 up become infinity. NaN
// keeps its sign.
TEST(Half, FromFloatTruncatesAndSaturates) {
    struct Case {
        float value;
        uint16_t expected;
    } const cases[] = {
        {1.0f, 0x3C00},      {1.00146484375f, 0x3C01},  // a rounding conversion would give 0x3C02
        {65504.0f, 0x7BFF},  {65535.0f, 0x7BFF},
        {65536.0f, 0x7C00},  {131072.0f, 0x7C00},
        {-1e30f, 0xFC00},    {INFINITY, 0x7C00},
        {-INFINITY, 0xFC00}, {NAN, 0x7E00},
        {-NAN, 0xFE00},      {1e-5f, 0x0000},
        {-1e-5f, 0x8000},    {std::ldexp(1.0f, -14), 0x0400},
        {-0.0f, 0x8000},     {FromBits(0x00000001u), 0x0000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(util::Fp32ToFp16(c.value), c.expected) << c.value;
    }
}

TEST(Half, CastFunctors) {
    const unsigned short halves[] = {0x3C00, 0xC000, 0x0001};
    // The fourth element lies behind the count of 3 and must still be 9 after the cast.
    float floats[4] = {9.0f, 9.0f, 9.0f, 9.0f};
    util::DataCastToFloat32Functor<util::ThreadPoolDevice, unsigned short>()(halves, floats, 3);
    EXPECT_EQ(floats[0], 1.0f);
    EXPECT_EQ(floats[1], -2.0f);
    EXPECT_EQ(floats[2], std::ldexp(1.0f, -24));
    EXPECT_EQ(floats[3], 9.0f);
    unsigned short back[4] = {0xA5A5, 0xA5A5, 0xA5A5, 0xA5A5};
    util::DataCastToFloat16Functor<util::ThreadPoolDevice, float>()(floats, back, 2);
    EXPECT_EQ(back[0], 0x3C00);
    EXPECT_EQ(back[1], 0xC000);
    EXPECT_EQ(back[2], 0xA5A5);
    // A negative count must convert nothing instead of wrapping to a huge unsigned length.
    util::DataCastToFloat16Functor<util::ThreadPoolDevice, float>()(floats, back, -1);
    EXPECT_EQ(back[2], 0xA5A5);
}

}  // namespace
