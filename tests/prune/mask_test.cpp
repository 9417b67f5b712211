/*
 * Checks the three mask operations: MaskOut multiplies each element by the mask entry its position
 * selects, GenerateMask builds a mask from row and column flags, and IdentityMask copies the saved
 * mask to the output. GenerateMask writes its result to both buffers of MaskBuffers, and
 * IdentityMask reads the saved one back. Layouts and larger masks are compared with a
 * one-element-at-a-time computation at one and three threads. Buffers start out filled with a
 * sentinel, which shows writes past the given length and writes made despite an error.
 */
#include <gtest/gtest.h>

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
using kalibro_test::ExpectBitsEqual;
using kalibro_test::OutputCapture;
using kalibro_test::WithThreads;
using VexaTfOp::MaskGenParam;
using VexaTfOp::MaskParam;

// Exact in float and double, and far outside the products formed here, which stay between -4 and
// 4.
constexpr float kSentinel = -12345.5f;

// The definition, one element at a time with the two divisions.
template <typename T>
std::vector<T> ReferenceMaskOut(const MaskParam& p, const std::vector<T>& mask, const std::vector<T>& input) {
    // Elements past p.length keep the sentinel, so comparing whole buffers also checks the tail.
    std::vector<T> out(input.size(), static_cast<T>(kSentinel));
    for (int32_t idx = 0; idx < p.length; ++idx) {
        // Row and column advance independently, each with its own stride and wrap-around. For
        // length 60, strides 5 and 1 and a 4 by 5 mask, element 27 has row 5 % 4 = 1 and column 27
        // % 5 = 2, which is mask entry 7.
        const int32_t r = (idx / p.rowStride) % p.rows;
        const int32_t c = (idx / p.colStride) % p.cols;
        out[idx] = mask[r * p.cols + c] * input[idx];
    }
    return out;
}

// ---------------------------------------------------------------- MaskOut

struct LayoutCase {
    const char* name;
    MaskParam param;
    int32_t buffer;  // elements allocated; the tail past length must stay untouched
};

class MaskOutLayouts : public testing::TestWithParam<LayoutCase> {};

// Mask and input are drawn once and shared by both thread counts, so the two runs must produce the
// same bits.
template <typename T>
void CheckLayout(const LayoutCase& c) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<T> dist(-2, 2);
    std::vector<T> mask(static_cast<size_t>(c.param.rows) * c.param.cols);
    for (T& m : mask) {
        m = dist(rng);  // arbitrary values show which entry was read
    }
    std::vector<T> input(c.buffer);
    for (T& x : input) {
        x = dist(rng);
    }
    std::vector<T> expected = ReferenceMaskOut(c.param, mask, input);
    for (int threads : {1, 3}) {
        // A new buffer per run, so results of the first run cannot hide elements the second one
        // skipped.
        std::vector<T> out(c.buffer, static_cast<T>(kSentinel));
        WithThreads(threads, [&] {
            EXPECT_EQ(SUCCESS,
                      (VexaTfOp::MaskOut<util::ThreadPoolDevice, T>()(c.param, mask.data(), input.data(), out.data())));
        });
        ExpectBitsEqual(expected, out, std::string(c.name) + " threads " + std::to_string(threads));
    }
}

TEST_P(MaskOutLayouts, MatchesTheDefinitionAtOneAndThreeThreads) {
    CheckLayout<float>(GetParam());
    CheckLayout<double>(GetParam());
}

// The strides cover different nestings: in RowInnermost the row changes with each element and the
// column every 7, while in BothStrideOne both change at each element and the pair repeats after
// 15. In UnalignedStrides neither stride divides the other, so the column changes inside a row's
// run. LengthZero must succeed and leave its 3 elements alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, MaskOutLayouts,
    testing::Values(
        // length, rowStride, colStride, rows, cols
        LayoutCase{"LastDimColumnsOneRow", {24, 6, 1, 1, 6}, 26}, LayoutCase{"WeightCiCo", {4 * 5 * 3, 5, 1, 4, 5}, 61},
        LayoutCase{"CoCiKhKw", {6 * 4 * 9, 36, 9, 6, 4}, 6 * 4 * 9},
        LayoutCase{"RowInnermost", {7 * 3 * 2, 1, 7, 7, 3}, 43}, LayoutCase{"BothStrideOne", {50, 1, 1, 5, 3}, 50},
        LayoutCase{"UnalignedStrides", {97, 5, 3, 3, 4}, 100},
        LayoutCase{"PartialLastBlock", {1001, 11, 1, 13, 11}, 1001}, LayoutCase{"LengthZero", {0, 2, 1, 2, 2}, 3}),
    [](const testing::TestParamInfo<LayoutCase>& row) { return std::string(row.param.name); });

struct BadMaskParam {
    const char* name;
    MaskParam param;
    int status;
    // Complete captured text including the line break at the end.
    const char* line;
};

class MaskOutErrors : public testing::TestWithParam<BadMaskParam> {};

// Mask, input and output hold 16 elements, enough for the 4 by 4 layout that the cases start from.
TEST_P(MaskOutErrors, ReportAndWriteNothing) {
    const BadMaskParam& c = GetParam();
    const std::vector<float> mask(16, 1.0f);
    const std::vector<float> input(16, 2.0f);
    std::vector<float> out(16, kSentinel);
    OutputCapture capture;
    const int ret = VexaTfOp::MaskOut<util::ThreadPoolDevice, float>()(c.param, mask.data(), input.data(), out.data());
    EXPECT_EQ(c.line, capture.Lines());
    EXPECT_EQ(c.status, ret);
    EXPECT_EQ(std::vector<float>(16, kSentinel), out);
}

// Each case takes the valid layout {16, 4, 1, 4, 4} and spoils one field. Zero and negative values
// have separate status codes, and the negative message also prints the value.
INSTANTIATE_TEST_SUITE_P(
    Cases, MaskOutErrors,
    testing::Values(
        BadMaskParam{"RowStrideZero",
                     {16, 0, 1, 4, 4},
                     ZERO_SIZE_ERROR,
                     "[ERROR][operator()][N] mask_out op: rowStride is 0.\n"},
        BadMaskParam{"ColStrideZero",
                     {16, 4, 0, 4, 4},
                     ZERO_SIZE_ERROR,
                     "[ERROR][operator()][N] mask_out op: colStride is 0.\n"},
        BadMaskParam{"RowsZero", {16, 4, 1, 0, 4}, ZERO_SIZE_ERROR, "[ERROR][operator()][N] mask_out op: rows is 0.\n"},
        BadMaskParam{"ColsZero", {16, 4, 1, 4, 0}, ZERO_SIZE_ERROR, "[ERROR][operator()][N] mask_out op: cols is 0.\n"},
        BadMaskParam{"RowStrideNegative",
                     {16, -4, 1, 4, 4},
                     BAD_PARAMETERS_ERROR,
                     "[ERROR][operator()][N] mask_out op: rowStride is negative: -4.\n"},
        BadMaskParam{"ColStrideNegative",
                     {16, 4, -1, 4, 4},
                     BAD_PARAMETERS_ERROR,
                     "[ERROR][operator()][N] mask_out op: colStride is negative: -1.\n"},
        BadMaskParam{"RowsNegative",
                     {16, 4, 1, -4, 4},
                     BAD_PARAMETERS_ERROR,
                     "[ERROR][operator()][N] mask_out op: rows is negative: -4.\n"},
        BadMaskParam{"ColsNegative",
                     {16, 4, 1, 4, -2},
                     BAD_PARAMETERS_ERROR,
                     "[ERROR][operator()][N] mask_out op: cols is negative: -2.\n"}),
    [](const testing::TestParamInfo<BadMaskParam>& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------- GenerateMask / IdentityMask

template <typename T>
struct MaskBuffers {
    std::vector<T> out;
    std::vector<T> saved;
    explicit MaskBuffers(size_t n) : out(n, static_cast<T>(kSentinel)), saved(n, static_cast<T>(kSentinel)) {}
    // The returned pointers borrow from this object. Call it after any assignment to out or saved,
    // since that may move their storage.
    MaskGenParam<T> Param(int32_t cols, int32_t length) { return {99, cols, length, out.data(), saved.data()}; }
};

// Entry i is 1 when the flags of row i / 3 and column i % 3 are both non-zero; 2 and -1 count like
// 1. Row 0 therefore gives 1, 0, 1, and row 1, whose flag is 0, gives zeros.
template <typename T>
void CheckWorkedGenerate() {
    const std::vector<T> rowFlags{1, 0};
    const std::vector<T> colFlags{2, 0, -1};
    MaskBuffers<T> b(6);
    EXPECT_EQ(SUCCESS,
              (VexaTfOp::GenerateMask<util::ThreadPoolDevice, T>()(rowFlags.data(), colFlags.data(), b.Param(3, 6))));
    EXPECT_EQ((std::vector<T>{1, 0, 1, 0, 0, 0}), b.out);
    EXPECT_EQ((std::vector<T>{1, 0, 1, 0, 0, 0}), b.saved);
}

TEST(GenerateMask, WorkedExampleFloatAndDouble) {
    CheckWorkedGenerate<float>();
    CheckWorkedGenerate<double>();
}

TEST(GenerateMask, NanFlagCountsAsNonZeroAndEveryThreadCountAgrees) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const int rows = 37;
    const int cols = 11;
    std::vector<float> rowFlags(rows);
    std::vector<float> colFlags(cols);
    for (int r = 0; r < rows; ++r) {
        // Multiples of 3 are switched off, and of the remaining rows the multiples of 5 get NaN,
        // such as row 5.
        rowFlags[r] = r % 3 == 0 ? 0.0f : (r % 5 == 0 ? nan : -0.5f);
    }
    for (int c = 0; c < cols; ++c) {
        // Negative zero compares equal to zero, so columns 1, 5 and 9 are off. Column 2 holds NaN
        // and is on.
        colFlags[c] = c % 4 == 1 ? -0.0f : (c == 2 ? nan : 3.0f);
    }
    std::vector<float> expected(rows * cols);
    for (int i = 0; i < rows * cols; ++i) {
        // NaN != 0 is true, which is what makes a NaN flag count as set; a test such as flag > 0
        // would drop it along with the negative flags.
        expected[i] = (rowFlags[i / cols] != 0.0f && colFlags[i % cols] != 0.0f) ? 1.0f : 0.0f;
    }
    for (int threads : {1, 3}) {
        // Two spare elements past the mask length, expected to hold the sentinel in both buffers.
        MaskBuffers<float> b(rows * cols + 2);
        WithThreads(threads, [&] {
            EXPECT_EQ(SUCCESS, (VexaTfOp::GenerateMask<util::ThreadPoolDevice, float>()(
                                   rowFlags.data(), colFlags.data(), b.Param(cols, rows * cols))));
        });
        std::vector<float> tail = expected;
        tail.push_back(kSentinel);
        tail.push_back(kSentinel);
        EXPECT_EQ(tail, b.out) << threads;
        EXPECT_EQ(tail, b.saved) << threads;
    }
}

// The column count splits an index into row and column by division, so it must be positive. Both
// buffers are checked, since a successful call writes to both.
TEST(GenerateMask, ColsZeroOrNegativeReportAndWriteNothing) {
    const std::vector<float> flags{1, 1, 1};
    const struct {
        int32_t cols;
        int status;
        const char* line;
    } cases[] = {{0, ZERO_SIZE_ERROR, "[ERROR][operator()][N] generate_mask op: cols is 0.\n"},
                 {-3, BAD_PARAMETERS_ERROR, "[ERROR][operator()][N] generate_mask op: cols is negative: -3.\n"}};
    for (const auto& c : cases) {
        MaskBuffers<float> b(3);
        OutputCapture capture;
        const int ret =
            VexaTfOp::GenerateMask<util::ThreadPoolDevice, float>()(flags.data(), flags.data(), b.Param(c.cols, 3));
        EXPECT_EQ(c.line, capture.Lines());
        EXPECT_EQ(c.status, ret);
        EXPECT_EQ(std::vector<float>(3, kSentinel), b.out);
        EXPECT_EQ(std::vector<float>(3, kSentinel), b.saved);
    }
}

TEST(IdentityMask, CopiesSavedMaskAndLengthZeroWritesNothing) {
    MaskBuffers<double> b(5);
    b.saved = {1, 0, 1, 1, 0};
    // The zero-length call runs first, while out still holds nothing but the sentinel; after the
    // second call an unwanted write would be harder to see.
    EXPECT_EQ(SUCCESS, (VexaTfOp::IdentityMask<util::ThreadPoolDevice, double>()(b.Param(5, 0))));
    EXPECT_EQ(std::vector<double>(5, kSentinel), b.out);
    // Length 4 with 5 columns: the length alone limits the copy, and the fifth element stays as it
    // was.
    EXPECT_EQ(SUCCESS, (VexaTfOp::IdentityMask<util::ThreadPoolDevice, double>()(b.Param(5, 4))));
    EXPECT_EQ((std::vector<double>{1, 0, 1, 1, kSentinel}), b.out);
}

}  // namespace
