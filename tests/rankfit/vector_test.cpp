// TensorDecompose::Vector: lifecycle, checks, arithmetic, selection and
// slicing, with the exact status of every failure path.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "rankfit/rankfit.h"

namespace {

using TensorDecompose::TdError;
using TensorDecompose::Vector;
using namespace TensorDecompose;  // the TD_* codes

constexpr double kInf = std::numeric_limits<double>::infinity();
// NaN compares unequal to itself, so an expected NaN is checked with std::isnan and never with
// EXPECT_EQ.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A fatal assertion here returns from Fill only, so the calling test carries on after a failed
// fill. The list must not be empty: Create with a length of 0 returns TD_INVALID_PARAM, which is
// why the table tests skip Fill for empty rows and leave the vector as constructed.
void Fill(Vector& v, const std::vector<double>& values) {
    ASSERT_EQ(v.Create(values.data(), static_cast<unsigned int>(values.size())), TD_SUCCESS);
}

// Element-wise equality that treats NaN as equal to NaN and keeps signed zeros apart.
void ExpectSameBits(const Vector& v, const std::vector<double>& expected) {
    // The length has to match before the loop, because the loop indexes v.data by the expected
    // size and would read past a shorter vector.
    ASSERT_EQ(v.GetLength(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        if (std::isnan(expected[i])) {
            EXPECT_TRUE(std::isnan(v.data[i])) << "element " << i;
        } else {
            EXPECT_EQ(v.data[i], expected[i]) << "element " << i;
            // EXPECT_EQ accepts 0.0 and -0.0 as equal, so the sign bit needs its own comparison.
            // Expected zeros written as plain 0 therefore demand a positive zero.
            EXPECT_EQ(std::signbit(v.data[i]), std::signbit(expected[i])) << "element " << i;
        }
    }
}

// The codes are pinned as literal numbers. Renumbering an enumerator would go unnoticed by tests
// that use only the names, but it fails here.
TEST(RankfitVector, ErrorCodeValues) {
    EXPECT_EQ(static_cast<uint32_t>(TD_SUCCESS), 0U);
    EXPECT_EQ(static_cast<uint32_t>(TD_INVALID_PARAM), 0xFFF00002U);
    EXPECT_EQ(static_cast<uint32_t>(TD_ALLOC_FAILED), 0xFFF00003U);
    EXPECT_EQ(static_cast<uint32_t>(TD_INVALID_DATA), 0xFFF00007U);
    EXPECT_EQ(static_cast<uint32_t>(TD_MEMORY_OP_FAILED), 0xFFF00008U);
    EXPECT_EQ(static_cast<uint32_t>(TD_INDEX_OUT_OF_RANGE), 0xFFF00009U);
    EXPECT_EQ(static_cast<uint32_t>(TD_NULL_DATA), 0xFFF0000AU);
    EXPECT_EQ(sizeof(TdError), 4U);
}

TEST(RankfitVector, CreateSizes) {
    Vector v;
    EXPECT_EQ(v.GetLength(), 0U);
    EXPECT_EQ(v.data, nullptr);

    // A length alone gives that many zeros, not uninitialised storage.
    ASSERT_EQ(v.Create(5), TD_SUCCESS);
    ExpectSameBits(v, {0, 0, 0, 0, 0});
    EXPECT_EQ(v.Create(0), TD_SUCCESS);  // empties a vector with elements
    EXPECT_EQ(v.GetLength(), 0U);
    EXPECT_EQ(v.data, nullptr);

    // 0x10000000 doubles exceed the 0x7FFFFFFF-byte capacity of the checked fill.
    Fill(v, {1, 2});
    // 0x10000000 doubles of 8 bytes take 0x80000000 bytes, one more than the limit. The vector
    // holds two elements beforehand, so the next two lines show that this failure also drops the
    // old contents.
    EXPECT_EQ(v.Create(Vector::kMaxLength + 1), TD_MEMORY_OP_FAILED);
    EXPECT_EQ(v.GetLength(), 0U);
    EXPECT_EQ(v.data, nullptr);
}

TEST(RankfitVector, CreateFromArray) {
    const double src[3] = {1.5, -2.0, 3.25};
    Vector v;
    Fill(v, {9, 9});
    // A null source is an error and still empties the vector, so it has to be filled again before
    // the next case.
    EXPECT_EQ(v.Create(nullptr, 3), TD_INVALID_PARAM);
    EXPECT_EQ(v.data, nullptr);
    Fill(v, {9, 9});
    // With a source array a length of 0 is refused, whereas Create(0) and copying an empty Vector
    // both succeed. All three leave the vector empty.
    EXPECT_EQ(v.Create(src, 0), TD_INVALID_PARAM);
    EXPECT_EQ(v.GetLength(), 0U);

    ASSERT_EQ(v.Create(src, 3), TD_SUCCESS);
    ExpectSameBits(v, {1.5, -2.0, 3.25});

    // Equal length reuses the storage.
    const double* storage = v.data;
    const double other[3] = {4, 5, 6};
    ASSERT_EQ(v.Create(other, 3), TD_SUCCESS);
    // The pointer comparison proves that no new block was taken: three elements replace three
    // elements in place. With a different length the old pointer must not be relied on.
    EXPECT_EQ(v.data, storage);
    ExpectSameBits(v, {4, 5, 6});

    // A source inside the vector's own storage is refused and changes nothing.
    EXPECT_EQ(v.Create(v.data + 1, 2), TD_MEMORY_OP_FAILED);
    EXPECT_EQ(v.Create(v.data + 2, 5), TD_MEMORY_OP_FAILED);
    ExpectSameBits(v, {4, 5, 6});

    // Too long for the checked copy: fails before touching the source.
    EXPECT_EQ(v.Create(src, Vector::kMaxLength + 1), TD_MEMORY_OP_FAILED);
    // Unlike the refused overlapping source above, a length over the limit leaves the vector
    // empty.
    EXPECT_EQ(v.GetLength(), 0U);
}

TEST(RankfitVector, CreateFromVector) {
    Vector a;
    Vector b;
    Fill(a, {1, 2, 3});
    ASSERT_EQ(b.Create(a), TD_SUCCESS);
    ExpectSameBits(b, {1, 2, 3});
    // The copy owns separate storage, so later writes to one vector don't show in the other.
    EXPECT_NE(b.data, a.data);
    // Copying from itself must be recognised: the source lies in the vector's own storage, which
    // the array form refuses with TD_MEMORY_OP_FAILED.
    EXPECT_EQ(a.Create(a), TD_SUCCESS);  // self: unchanged
    ExpectSameBits(a, {1, 2, 3});
    Vector empty;
    EXPECT_EQ(a.Create(empty), TD_SUCCESS);
    EXPECT_EQ(a.GetLength(), 0U);
    EXPECT_EQ(a.data, nullptr);
}

TEST(RankfitVector, GetAndSetValue) {
    Vector v;
    Fill(v, {1, 2, 3});
    double out = -7.0;
    // Index 3 equals the length and is the first invalid one. The failed read leaves out at its
    // earlier value.
    EXPECT_EQ(v.GetValue(out, 3), TD_INDEX_OUT_OF_RANGE);
    EXPECT_EQ(out, -7.0);
    EXPECT_EQ(v.GetValue(out, 2), TD_SUCCESS);
    EXPECT_EQ(out, 3.0);

    const Vector& cv = v;  // SetValue is const but writes the elements
    EXPECT_EQ(cv.SetValue(8.0, 1), TD_SUCCESS);
    EXPECT_EQ(cv.SetValue(8.0, 3), TD_INDEX_OUT_OF_RANGE);
    ExpectSameBits(v, {1, 8, 3});

    Vector empty;
    // An empty vector has no storage either, yet the answer is the range error, so the index is
    // checked before the pointer.
    EXPECT_EQ(empty.GetValue(out, 0), TD_INDEX_OUT_OF_RANGE);
    // Storage missing under a non-zero length (a broken invariant) is reported.
    Vector broken;
    // Writing length directly creates a state that the Create calls in these tests never leave
    // behind: two elements claimed, no storage.
    broken.length = 2;
    EXPECT_EQ(broken.GetValue(out, 0), TD_NULL_DATA);
    EXPECT_EQ(broken.SetValue(1.0, 0), TD_NULL_DATA);
    // The length goes back to 0 so that the vector is consistent again when its destructor runs.
    broken.length = 0;
}

TEST(RankfitVector, ValueChecks) {
    // The first three flags are the plain checks and the next three add the demand that every
    // element is finite; validAny demands finiteness alone. For {1, -inf} the plain no-zero check
    // passes, because -inf is not zero, but its valid form fails.
    struct Row {
        std::vector<double> values;
        bool gt, noZero, gte, validGt, validNoZero, validGte, validAny;
    };
    // NaN passes only the plain no-zero check, since it differs from 0 but fails every ordered
    // comparison. The DBL_MAX row shows that the largest finite magnitudes still count as valid.
    // Without storage every check is false, including validAny.
    const Row rows[] = {
        {{1, 2}, true, true, true, true, true, true, true},
        {{0, 1}, false, false, true, false, false, true, true},
        {{-1, 2}, false, true, false, false, true, false, true},
        {{1, kInf}, true, true, true, false, false, false, false},
        {{1, -kInf}, false, true, false, false, false, false, false},
        {{1, kNaN}, false, true, false, false, false, false, false},
        {{DBL_MAX, -DBL_MAX}, false, true, false, false, true, false, true},
        {{}, false, false, false, false, false, false, false},  // no storage
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.values));
        Vector v;
        if (!r.values.empty()) {
            Fill(v, r.values);
        }
        EXPECT_EQ(Vector::CheckDataGT(v), r.gt);
        EXPECT_EQ(Vector::CheckDataNoZero(v), r.noZero);
        EXPECT_EQ(Vector::CheckDataGTE(v), r.gte);
        EXPECT_EQ(Vector::CheckValidDataGT(v), r.validGt);
        EXPECT_EQ(Vector::CheckValidDataNoZero(v), r.validNoZero);
        EXPECT_EQ(Vector::CheckValidDataGTE(v), r.validGte);
        EXPECT_EQ(Vector::CheckValidDataAny(v), r.validAny);
        // The two flags combine: the first forbids zeros, the second forbids negatives, and both
        // together mean strictly greater than 0. With neither set, only finiteness is required.
        EXPECT_EQ(Vector::CheckValidData(v, true, true), r.validGt);
        EXPECT_EQ(Vector::CheckValidData(v, true, false), r.validNoZero);
        EXPECT_EQ(Vector::CheckValidData(v, false, true), r.validGte);
        EXPECT_EQ(Vector::CheckValidData(v, false, false), r.validAny);
    }
}

TEST(RankfitVector, CheckDataRouting) {
    Vector empty;
    // The first flag after the vector decides whether an empty vector is an error. When it is
    // false, an empty vector passes even though all the value checks are requested.
    EXPECT_TRUE(Vector::CheckData(empty, false, true, true, true));
    EXPECT_FALSE(Vector::CheckData(empty, true, false, false, false));

    Vector v;
    // The -1 separates the plain checks: it is not zero, but it is below 0. The infinity matters
    // only once validate is set.
    Fill(v, {-1, kInf});
    // Without validate: flags pick the plain checks; no flag accepts anything.
    EXPECT_TRUE(Vector::CheckData(v, true, false, false, false));
    EXPECT_TRUE(Vector::CheckData(v, true, true, false, false));   // no zero
    EXPECT_FALSE(Vector::CheckData(v, true, false, true, false));  // >= 0
    EXPECT_FALSE(Vector::CheckData(v, true, true, true, false));   // > 0
    // With validate the infinity fails every variant.
    EXPECT_FALSE(Vector::CheckData(v, true, false, false, true));
    // With finite values validate alone no longer fails, so the last refusal below comes from the
    // -1 and the >= 0 flag.
    Fill(v, {-1, 2});
    EXPECT_TRUE(Vector::CheckData(v, true, false, false, true));
    EXPECT_TRUE(Vector::CheckData(v, true, true, false, true));
    EXPECT_FALSE(Vector::CheckData(v, true, false, true, true));
}

// One row per arithmetic call: operands, validate, expected status and result.
struct ArithRow {
    const char* what;
    // Each lambda receives both operands, but the scalar and one-operand calls ignore b and leave
    // its list empty.
    std::function<TdError(const Vector& a, const Vector& b, Vector& out)> op;
    // An empty list stands for a vector that was never filled, with length 0 and no storage.
    std::vector<double> a;
    std::vector<double> b;
    TdError status;
    std::vector<double> expected;  // compared only on success
};

// Emptiness is judged before the lengths are compared: 2 against 0 elements gives TD_NULL_DATA, 3
// against 4 gives TD_INVALID_DATA, and two empty operands succeed with an empty result.
TEST(RankfitVector, ArithmeticTable) {
    // Results are compared exactly, so the expected quotient is computed in double arithmetic
    // instead of being written as a rounded decimal.
    const double third = 1.0 / 3.0;
    // With validate set, Div refuses a zero divisor but accepts a zero dividend, Log needs values
    // above 0, and Sqrt accepts 0. Without it the IEEE results pass through with TD_SUCCESS: 1/0
    // is inf, 0/0 is NaN, -1/-0.0 is +inf because the signs cancel, and inf + -inf is NaN.
    const ArithRow rows[] = {
        {"add",
         [](auto& a, auto& b, auto& o) { return a.Add(o, b, true); },
         {1, 2.5, -3},
         {0.5, 0.25, 3},
         TD_SUCCESS,
         {1.5, 2.75, 0}},
        {"sub",
         [](auto& a, auto& b, auto& o) { return a.Sub(o, b, true); },
         {1, 2.5, -3},
         {0.5, 0.25, 3},
         TD_SUCCESS,
         {0.5, 2.25, -6}},
        {"mul",
         [](auto& a, auto& b, auto& o) { return a.Mul(o, b, true); },
         {1, 2.5, -3},
         {0.5, 0.25, 3},
         TD_SUCCESS,
         {0.5, 0.625, -9}},
        {"div",
         [](auto& a, auto& b, auto& o) { return a.Div(o, b, true); },
         {1, 2.5, -3},
         {3, 0.25, 3},
         TD_SUCCESS,
         {third, 10, -1}},
        {"add lengths 3 and 4",
         [](auto& a, auto& b, auto& o) { return a.Add(o, b, false); },
         {1, 2, 3},
         {1, 2, 3, 4},
         TD_INVALID_DATA,
         {}},
        {"add one operand empty",
         [](auto& a, auto& b, auto& o) { return a.Add(o, b, false); },
         {1, 2},
         {},
         TD_NULL_DATA,
         {}},
        {"add both empty", [](auto& a, auto& b, auto& o) { return a.Add(o, b, true); }, {}, {}, TD_SUCCESS, {}},
        {"add validate NaN",
         [](auto& a, auto& b, auto& o) { return a.Add(o, b, true); },
         {1, kNaN},
         {1, 1},
         TD_INVALID_DATA,
         {}},
        {"add validate inf in other",
         [](auto& a, auto& b, auto& o) { return a.Add(o, b, true); },
         {1, 1},
         {kInf, 1},
         TD_INVALID_DATA,
         {}},
        {"add no validate inf",
         [](auto& a, auto& b, auto& o) { return a.Add(o, b, false); },
         {1, kInf},
         {1, -kInf},
         TD_SUCCESS,
         {2, kNaN}},
        {"div validate zero divisor",
         [](auto& a, auto& b, auto& o) { return a.Div(o, b, true); },
         {1, 2},
         {1, 0},
         TD_INVALID_DATA,
         {}},
        {"div zero dividend allowed",
         [](auto& a, auto& b, auto& o) { return a.Div(o, b, true); },
         {0, 2},
         {1, 4},
         TD_SUCCESS,
         {0, 0.5}},
        {"div no validate",
         [](auto& a, auto& b, auto& o) { return a.Div(o, b, false); },
         {1, 0, -1},
         {0, 0, -0.0},
         TD_SUCCESS,
         {kInf, kNaN, kInf}},
        {"add scalar",
         [](auto& a, auto&, auto& o) { return a.Add(o, 0.5, true); },
         {1, -2},
         {},
         TD_SUCCESS,
         {1.5, -1.5}},
        {"sub scalar",
         [](auto& a, auto&, auto& o) { return a.Sub(o, 0.5, true); },
         {1, -2},
         {},
         TD_SUCCESS,
         {0.5, -2.5}},
        {"mul scalar", [](auto& a, auto&, auto& o) { return a.Mul(o, -2.0, true); }, {1, -2}, {}, TD_SUCCESS, {-2, 4}},
        {"mul scalar validate inf",
         [](auto& a, auto&, auto& o) { return a.Mul(o, kInf, true); },
         {1},
         {},
         TD_INVALID_DATA,
         {}},
        {"mul scalar inf checked before emptiness",
         [](auto& a, auto&, auto& o) { return a.Mul(o, kNaN, true); },
         {},
         {},
         TD_INVALID_DATA,
         {}},
        {"mul scalar no validate",
         [](auto& a, auto&, auto& o) { return a.Mul(o, kInf, false); },
         {1, 0},
         {},
         TD_SUCCESS,
         {kInf, kNaN}},
        {"add scalar validate NaN element",
         [](auto& a, auto&, auto& o) { return a.Add(o, 1.0, true); },
         {kNaN},
         {},
         TD_INVALID_DATA,
         {}},
        {"log",
         [](auto& a, auto&, auto& o) { return a.Log(o, true); },
         {1, std::exp(2.0)},
         {},
         TD_SUCCESS,
         {0, std::log(std::exp(2.0))}},
        {"log validate zero", [](auto& a, auto&, auto& o) { return a.Log(o, true); }, {1, 0}, {}, TD_INVALID_DATA, {}},
        {"log validate negative",
         [](auto& a, auto&, auto& o) { return a.Log(o, true); },
         {-1},
         {},
         TD_INVALID_DATA,
         {}},
        {"log no validate",
         [](auto& a, auto&, auto& o) { return a.Log(o, false); },
         {0, -1},
         {},
         TD_SUCCESS,
         {-kInf, kNaN}},
        {"sqrt", [](auto& a, auto&, auto& o) { return a.Sqrt(o, true); }, {0, 2.25}, {}, TD_SUCCESS, {0, 1.5}},
        {"sqrt validate negative",
         [](auto& a, auto&, auto& o) { return a.Sqrt(o, true); },
         {4, -1},
         {},
         TD_INVALID_DATA,
         {}},
        {"sqrt no validate", [](auto& a, auto&, auto& o) { return a.Sqrt(o, false); }, {-1}, {}, TD_SUCCESS, {kNaN}},
        {"sqrt of empty", [](auto& a, auto&, auto& o) { return a.Sqrt(o, true); }, {}, {}, TD_SUCCESS, {}},
    };
    for (const ArithRow& r : rows) {
        SCOPED_TRACE(r.what);
        Vector a;
        Vector b;
        Vector out;
        if (!r.a.empty()) {
            Fill(a, r.a);
        }
        if (!r.b.empty()) {
            Fill(b, r.b);
        }
        // No row has seven operands, so a successful call must resize out, down to length 0 in the
        // rows with empty input.
        Fill(out, {42, 42, 42, 42, 42, 42, 42});  // stale contents of another length
        EXPECT_EQ(r.op(a, b, out), r.status);
        // After a failure only the status is compared; the table promises nothing about what out
        // then holds.
        if (r.status == TD_SUCCESS) {
            ExpectSameBits(out, r.expected);
        }
    }
}

TEST(RankfitVector, InPlaceOperations) {
    Vector a;
    Vector b;
    // Eleven is not a multiple of 2, 4 or 8, so a loop that works in blocks would have to handle a
    // remainder here too.
    Fill(a, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    Fill(b, {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2});
    // A successful operand check sizes out with zeros, as OperandCheckOrder shows. If that
    // happened to an out that is also an operand, the products would all be 0, so the operand must
    // keep its values until they are read.
    ASSERT_EQ(a.Mul(a, b, true), TD_SUCCESS);  // out is this
    ExpectSameBits(a, {2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22});
    // The operand order matters when b is overwritten: the last element is 22 - 2 = 20, not 2 -
    // 22.
    ASSERT_EQ(a.Sub(b, b, true), TD_SUCCESS);  // out is the other operand
    ExpectSameBits(b, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20});
    ASSERT_EQ(a.Add(a, 1.0, true), TD_SUCCESS);
    ExpectSameBits(a, {3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23});
    ASSERT_EQ(b.Sqrt(b, true), TD_SUCCESS);
    // Elements 2 and 10 of b held 4 and 20 before the root was taken.
    EXPECT_EQ(b.data[2], 2.0);
    EXPECT_EQ(b.data[10], std::sqrt(20.0));
}

TEST(RankfitVector, SumAndMean) {
    Vector v;
    double s = -1.0;
    // The sum of no elements is 0 and counts as success even with validate set.
    EXPECT_EQ(v.Sum(s, true), TD_SUCCESS);
    EXPECT_EQ(s, 0.0);
    double m = -1.0;
    // The mean of no elements has no value: validate turns that into an error and leaves m alone,
    // while without validate the result is NaN.
    EXPECT_EQ(v.Mean(m, true), TD_INVALID_DATA);
    EXPECT_EQ(m, -1.0);
    EXPECT_EQ(v.Mean(m, false), TD_SUCCESS);
    EXPECT_TRUE(std::isnan(m));

    // Index order: (1e16 + 1) rounds back to 1e16, so the sum is 0, not 1.
    Fill(v, {1e16, 1.0, -1e16});
    // Adding in another order, for example 1e16 and -1e16 first, would give 1. A sum that is split
    // up or reordered would therefore change results, and this check catches it.
    EXPECT_EQ(v.Sum(s, true), TD_SUCCESS);
    EXPECT_EQ(s, 0.0);
    Fill(v, {1, 2, 4});
    EXPECT_EQ(v.Mean(m, true), TD_SUCCESS);
    EXPECT_EQ(m, 7.0 / 3.0);

    Fill(v, {1, kInf});
    EXPECT_EQ(v.Sum(s, true), TD_INVALID_DATA);
    EXPECT_EQ(v.Mean(m, true), TD_INVALID_DATA);
    EXPECT_EQ(v.Sum(s, false), TD_SUCCESS);
    EXPECT_EQ(s, kInf);
}

TEST(RankfitVector, SelectAndCache) {
    Vector v;
    // The second element equals the threshold of 2.0 used below, so strict and inclusive
    // comparisons give different results.
    Fill(v, {3, 2, 5, 1});
    struct Row {
        bool greater, orEqual;
        std::vector<double> expected;
    };
    // greater chooses the side and orEqual adds the elements equal to the threshold. The selected
    // elements keep their original order, so 3 stays ahead of 5.
    const Row rows[] = {
        {true, false, {3, 5}},
        {true, true, {3, 2, 5}},
        {false, true, {2, 1}},
        {false, false, {1}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "greater " << r.greater << " orEqual " << r.orEqual);
        Vector out;
        ASSERT_EQ(v.Select(out, 2.0, r.greater, r.orEqual), TD_SUCCESS);
        ExpectSameBits(out, r.expected);
        // The cache form writes the same prefix and leaves the rest alone.
        Vector cache;
        Fill(cache, {-1, -1, -1, -1});
        // The starting value matches no expected count, so a call that forgets to write count is
        // caught.
        unsigned int count = 99;
        ASSERT_EQ(v.SelectToCache(cache, count, 2.0, r.greater, r.orEqual), TD_SUCCESS);
        ASSERT_EQ(count, r.expected.size());
        std::vector<double> expectedCache = r.expected;
        // The expected prefix is padded with the cache's filler: {3, 5} becomes {3, 5, -1, -1},
        // and a write past the count would show.
        expectedCache.resize(4, -1.0);
        ExpectSameBits(cache, expectedCache);
    }

    Vector out;
    Fill(out, {7, 7});
    // The largest element is 5, so nothing passes. That is a success that empties out, not an
    // error.
    ASSERT_EQ(v.Select(out, 10.0, true, false), TD_SUCCESS);  // nothing selected
    EXPECT_EQ(out.GetLength(), 0U);
    Fill(out, {7, 7});
    Vector empty;
    ASSERT_EQ(empty.Select(out, 0.0, true, false), TD_SUCCESS);
    EXPECT_EQ(out.GetLength(), 0U);

    unsigned int count = 0;
    // Missing storage on either side, cache or source, gives TD_NULL_DATA. A cache that has
    // storage but too little of it gives TD_INVALID_DATA below.
    EXPECT_EQ(v.SelectToCacheGT(empty, count, 0.0), TD_NULL_DATA);
    EXPECT_EQ(empty.SelectToCacheLT(v, count, 0.0), TD_NULL_DATA);

    // A cache shorter than the vector is refused by every member, even when the
    // selection would fit, and neither it nor count is written.
    Vector shortCache;
    Fill(shortCache, {-1, -1, -1});
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "short cache, greater " << r.greater << " orEqual " << r.orEqual);
        count = 99;
        // The required size is the source length of 4, not the number selected: the {1} row needs
        // one slot and is still refused with three available.
        EXPECT_EQ(v.SelectToCache(shortCache, count, 2.0, r.greater, r.orEqual), TD_INVALID_DATA);
        EXPECT_EQ(count, 99U);
        ExpectSameBits(shortCache, {-1, -1, -1});
    }
    // The four direct members are called as well, because a length check placed only in
    // SelectToCache would not cover them.
    EXPECT_EQ(v.SelectToCacheGT(shortCache, count, 0.0), TD_INVALID_DATA);
    EXPECT_EQ(v.SelectToCacheGTE(shortCache, count, 0.0), TD_INVALID_DATA);
    EXPECT_EQ(v.SelectToCacheLT(shortCache, count, 0.0), TD_INVALID_DATA);
    EXPECT_EQ(v.SelectToCacheLTE(shortCache, count, 0.0), TD_INVALID_DATA);
    ExpectSameBits(shortCache, {-1, -1, -1});
    // A longer cache is fine.
    Vector longCache;
    Fill(longCache, {-1, -1, -1, -1, -1});
    ASSERT_EQ(v.SelectToCacheGT(longCache, count, 2.0), TD_SUCCESS);
    EXPECT_EQ(count, 2U);
    ExpectSameBits(longCache, {3, 5, -1, -1, -1});

    // NaN elements fall in neither half.
    Fill(v, {kNaN, 1});
    ASSERT_EQ(v.Select(out, 0.5, true, false), TD_SUCCESS);
    ExpectSameBits(out, {1});
    ASSERT_EQ(v.Select(out, 0.5, false, true), TD_SUCCESS);
    EXPECT_EQ(out.GetLength(), 0U);

    // Source and destination are the same vector and the result is shorter, 2 elements down to 1,
    // so the selected values must be secured before the storage is replaced.
    ASSERT_EQ(v.Select(v, 0.5, true, false), TD_SUCCESS);  // in place
    ExpectSameBits(v, {1});
}

TEST(RankfitVector, Slice) {
    Vector v;
    Fill(v, {10, 11, 12, 13});
    struct Row {
        unsigned int begin, end;
        std::vector<double> expected;
    };
    // The range is half open and end is cut to the length, so 2..10 yields elements 2 and 3. A
    // begin at or past end, or past the last element, gives an empty result and still succeeds.
    // The bounds must be compared before they are subtracted: in unsigned arithmetic 2 -
    // 0xFFFFFFFF wraps to 3, which would look like a plausible length.
    const Row rows[] = {
        {2, 10, {12, 13}}, {3, 3, {}}, {0, 4, {10, 11, 12, 13}}, {1, 2, {11}},
        {4, 9, {}},        {3, 1, {}}, {0xFFFFFFFFU, 2, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.begin << ".." << r.end);
        Vector out;
        Fill(out, {1, 2, 3, 4, 5});
        ASSERT_EQ(v.Slice(out, r.begin, r.end), TD_SUCCESS);
        ExpectSameBits(out, r.expected);
        // An empty slice also gives up the five stale elements' storage, leaving out like a newly
        // constructed vector.
        if (r.expected.empty()) {
            EXPECT_EQ(out.data, nullptr);
        }
    }
    // Slicing onto itself can't simply pass its own data pointer to Create, which refuses a source
    // inside the vector's storage.
    ASSERT_EQ(v.Slice(v, 1, 3), TD_SUCCESS);  // out is the same vector
    ExpectSameBits(v, {11, 12});
    // Here the new length equals the old one, so code that treats equal lengths specially must
    // also leave the elements intact.
    ASSERT_EQ(v.Slice(v, 0, 2), TD_SUCCESS);  // whole range, same length
    ExpectSameBits(v, {11, 12});
}

TEST(RankfitVector, OperandCheckOrder) {
    Vector a;
    Vector b;
    Vector out;
    Fill(a, {1, 2});
    // The 0 in b is finite, so it is refused only when zeros are forbidden.
    Fill(b, {1, 0});
    // Lengths and values are checked before out is touched.
    Fill(out, {5, 5, 5});
    EXPECT_EQ(a.CheckVectorAndVector(out, b, true, true), TD_INVALID_DATA);
    ExpectSameBits(out, {5, 5, 5});
    // Success sizes out with zeros.
    EXPECT_EQ(a.CheckVectorAndVector(out, b, true, false), TD_SUCCESS);
    ExpectSameBits(out, {0, 0});
    // CheckVector judges the vector it is called on, not out: a has no zero and passes, while b
    // fails just below under the same flags.
    EXPECT_EQ(a.CheckVector(out, true, true), TD_SUCCESS);
    Fill(out, {5});
    EXPECT_EQ(b.CheckVector(out, true, true), TD_INVALID_DATA);  // 0 with noZero
    EXPECT_EQ(b.CheckVector(out, false, true), TD_SUCCESS);      // noZero only counts with validate
    // Without validate even an infinite scalar is accepted, in line with the unvalidated Mul row
    // in the table.
    EXPECT_EQ(a.CheckVectorAndValue(out, kInf, false), TD_SUCCESS);
    EXPECT_EQ(a.CheckVectorCommon(a), TD_SUCCESS);
    Vector empty;
    // This check reports an empty vector as an error, although Sqrt of an empty vector succeeds in
    // the table above. The two outcomes must stay distinct.
    EXPECT_EQ(empty.CheckVectorCommon(out), TD_NULL_DATA);
}

}  // namespace
