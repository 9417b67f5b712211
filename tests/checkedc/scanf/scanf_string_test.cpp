// sscanf_s / swscanf_s on string sources: size arguments, scansets, integer
// and floating conversions, %n, results, clearing for unusable input, and the
// wide engine.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>

#include "checkedc/checkedc.h"
#include "scanf_test_util.h"

// Runs the string-source scanners on literal inputs and compares return values, stored values and
// the bytes left in destinations. Tables of cases feed the parameterized tests, and scenarios that
// need several destinations, a locale or a direct engine call are written out separately. Guarded
// buffers start out filled with 0xA5, so a byte that still holds it was not written, and their
// canaries show writes outside the buffer. A size argument directly follows the pointer of a
// string, set or character destination and counts elements of that destination's type. Small
// variadic wrappers near the clearing and engine tests build the va_list that those functions
// take.
extern "C" int scanf_c_caller(void);

using namespace std::string_literals;
using scanf_test::Expect;
using scanf_test::Guarded;

namespace {

// The C function returns 1, 2 or 3 for the check that failed, so the value in the failure message
// tells which call misbehaved when compiled as C.
TEST(ScanfHeader, UsableFromC) {
    EXPECT_EQ(scanf_c_caller(), 0);
}

// ---- size arguments ----------------------------------------------------------

struct SizeCase {
    const char* name;
    const char* input;
    const char* format;
    unsigned size;
    int ret;
    // Held as a std::string because the expected bytes contain zeros, which a C string would end
    // at. Bytes after this prefix must still hold the fill value.
    std::string written;  // bytes expected at the start of the 8-byte destination
};

// Characters are stored as they are read, and a field that does not fit has its first byte zeroed
// afterwards. With size 5, "hello" stores h, e, l, l, finds no room for o beside the terminator
// and leaves "\0ell". %c adds no terminator, so "%3c" succeeds with size 3 and leaves "\0b" with
// size 2. Sizes of 0 or above 0x7FFFFFFF are refused before anything is written.
const SizeCase kSizeCases[] = {
    {"s_fits", "hello", "%s", 8, 1, "hello\0"s},
    {"s_exact_fit", "hello", "%s", 6, 1, "hello\0"s},
    {"s_one_short", "hello", "%s", 5, 0, "\0ell"s},
    {"s_size3", "hello", "%s", 3, 0, "\0e"s},
    {"s_size1", "hello", "%s", 1, 0, "\0"s},
    {"s_size0", "hello", "%s", 0, 0, ""s},
    {"s_size_above_limit", "hello", "%s", 0x80000000u, 0, ""s},
    {"s_size_at_limit", "hello", "%s", 0x7FFFFFFFu, 1, "hello\0"s},
    {"s_width_bounds_field", "hello", "%2s", 3, 1, "he\0"s},
    {"s_skips_space", "  hi there", "%s", 8, 1, "hi\0"s},
    {"c_default_width", "ab", "%c", 1, 1, "a"s},
    {"c_width_exact_fit", "abcd", "%3c", 3, 1, "abc"s},
    {"c_width_too_small", "abcd", "%3c", 2, 0, "\0b"s},
    {"c_keeps_space", " x", "%c", 1, 1, " "s},
    {"c_short_input_counts", "ab", "%5c", 8, 1, "ab"s},
    {"c_size0", "ab", "%c", 0, 0, ""s},
    {"set_fits", "abc1", "%[a-z]", 4, 1, "abc\0"s},
    {"set_too_small", "abcd1", "%[a-z]", 4, 0, "\0bc"s},
    {"set_unclosed", "abc", "%[a-z", 8, 0, "\0"s},
    {"set_unclosed_size0", "abc", "%[a-z", 0, 0, ""s},
    {"set_no_match", "1abc", "%[a-z]", 8, 0, ""s},
    {"hs_is_narrow", "xy", "%hs", 8, 1, "xy\0"s},
};

class SizeRules : public testing::TestWithParam<SizeCase> {};

TEST_P(SizeRules, ResultAndBytes) {
    const SizeCase& c = GetParam();
    // The buffer stays at 8 bytes whatever size the row claims. The row at the limit passes
    // 0x7FFFFFFF, so its input must stay short enough to fit the real buffer.
    Guarded<char> buf(8);
    EXPECT_EQ(sscanf_s(c.input, c.format, buf.data(), c.size), c.ret);
    EXPECT_EQ(buf.Bytes(), Expect(c.written, 8));
    EXPECT_TRUE(buf.CanariesIntact());
}

// GoogleTest builds test names from this string, so a row's name must be unique in its table and
// use letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Scanf, SizeRules, testing::ValuesIn(kSizeCases),
                         [](const testing::TestParamInfo<SizeCase>& i) { return std::string(i.param.name); });

// A failure in the second field stops the scan but does not undo the first, which stays stored and
// counted.
TEST(ScanfSizes, LaterDestinationTooSmallKeepsEarlierCount) {
    Guarded<char> a(8), b(3);
    EXPECT_EQ(sscanf_s("ab cdef", "%s %s", a.data(), a.size(), b.data(), b.size()), 1);
    EXPECT_EQ(a.Bytes(), Expect("ab\0"s, 8));
    // Size 3 has room for c and d; e does not fit beside the terminator, so the first byte becomes
    // zero, d stays and the third byte is never written.
    EXPECT_EQ(b.Bytes(), "\0d\xA5"s);
    EXPECT_TRUE(a.CanariesIntact() && b.CanariesIntact());
}

TEST(ScanfSizes, SuppressedConversionsTakeNoArguments) {
    Guarded<char> a(8);
    int n = 0;
    // In "%*[^]]]" the bracket right after the caret is a member, so the set means anything but
    // ']' and reads "[zz"; the last bracket is literal text matching the one in the input.
    // Suppressed fields are not counted, which leaves 2.
    EXPECT_EQ(sscanf_s("skip x [zz] keep 5", "%*s %*c %*[^]]] %s %d", a.data(), a.size(), &n), 2);
    EXPECT_EQ(a.Bytes(), Expect("keep\0"s, 8));
    EXPECT_EQ(n, 5);
}

// A null destination is an error that overrides the count: -1 is returned even after 12 has been
// stored for the first %d.
TEST(ScanfSizes, NullDestinationFails) {
    EXPECT_EQ(sscanf_s("hello", "%s", static_cast<char*>(nullptr), 8u), -1);
    EXPECT_EQ(sscanf_s("12 34", "%d %d", static_cast<int*>(nullptr), static_cast<int*>(nullptr)), -1);
    int a = 0;
    EXPECT_EQ(sscanf_s("12 34", "%d %d", &a, static_cast<int*>(nullptr)), -1);
    EXPECT_EQ(a, 12);
    // At the end of the input the count wins over the error.
    EXPECT_EQ(sscanf_s("12", "%d %d", &a, static_cast<int*>(nullptr)), 1);
}

// ---- scansets ------------------------------------------------------------------

struct SetCase {
    const char* name;
    const char* input;
    const char* format;
    int ret;
    const char* expect;
};

// A bracket directly after '[' or '^' is a member, not the end of the set. In "a-c-g" the end of
// one range starts the next, so e matches too. A backwards range such as "z-a" is taken as the
// three characters z, '-' and a, which is why "z-a-mb" stops at m.
const SetCase kSetCases[] = {
    {"members", "abcabd", "%[abc]", 1, "abcab"},
    {"negated", "key,value", "%[^,]", 1, "key"},
    {"leading_bracket", "]a]b", "%[]a]", 1, "]a]"},
    {"negated_leading_bracket", "xy]z", "%[^]a]", 1, "xy"},
    {"range", "abcd", "%[a-c]", 1, "abc"},
    {"two_ranges", "1f9g", "%[0-9a-f]", 1, "1f9"},
    {"backwards_range_three_chars", "z-a-mb", "%[z-a]", 1, "z-a-"},
    {"minus_first", "-a-b", "%[-a]", 1, "-a-"},
    {"minus_last", "a--b", "%[a-]", 1, "a--"},
    {"negated_minus_first", "xy-z", "%[^-]", 1, "xy"},
    {"chained_ranges", "acegx", "%[a-c-g]", 1, "aceg"},
    {"high_bytes",
     "\x81\xfe"
     "A",
     "%[\x80-\xff]", 1, "\x81\xfe"},
    {"width", "aaaaa", "%3[a]", 1, "aaa"},
    {"keeps_leading_space", " ab", "%[ a]", 1, " a"},
    {"no_match", "b", "%[a]", 0, nullptr},
};

class Scansets : public testing::TestWithParam<SetCase> {};

TEST_P(Scansets, Members) {
    const SetCase& c = GetParam();
    // 32 bytes is more than any input in the table needs, so a failure here points at set
    // membership and not at the size rules.
    Guarded<char> buf(32);
    EXPECT_EQ(sscanf_s(c.input, c.format, buf.data(), buf.size()), c.ret);
    if (c.expect != nullptr) {
        EXPECT_EQ(buf.Bytes(), Expect(std::string(c.expect) + '\0', 32));
    } else {
        // When the first character is not in the set nothing is stored, not even a terminator.
        EXPECT_EQ(buf.Bytes(), Expect("", 32));
    }
    EXPECT_TRUE(buf.CanariesIntact());
}

INSTANTIATE_TEST_SUITE_P(Scanf, Scansets, testing::ValuesIn(kSetCases),
                         [](const testing::TestParamInfo<SetCase>& i) { return std::string(i.param.name); });

// ---- integers ------------------------------------------------------------------

struct IntCase {
    const char* format;
    const char* input;
    int bytes;       // destination width
    // A row that expects no conversion gives 0xA5A5A5A5 here, the fill pattern, so the same
    // comparison proves that the destination was left alone.
    uint64_t value;  // expected bits (low `bytes` bytes are stored)
    int ret;
};

constexpr uint64_t kAll = UINT64_MAX;
constexpr uint64_t kI64Max = 0x7FFFFFFFFFFFFFFFull;
// The bit pattern of -2^63, kept unsigned so that signed and unsigned rows share one value column.
constexpr uint64_t kI64Min = 0x8000000000000000ull;

// Values beyond 64 bits end at the 64-bit limits, and narrower destinations receive low bits: "%d"
// of a huge negative number gives 0, the low half of -2^63, and a huge positive one gives
// 0xFFFFFFFF. "%u" differs for negatives beyond 2^32: -4294967298 gives all bits set, where plain
// truncation would give 0xFFFFFFFE. A width includes sign and prefix, so "%2x" on "0x1F" uses both
// characters on "0x" and stores 0.
const IntCase kIntCases[] = {
    // 64-bit signed: clamped
    {"%lld", "99999999999999999999", 8, kI64Max, 1},
    {"%lld", "-99999999999999999999", 8, kI64Min, 1},
    {"%lld", "9223372036854775807", 8, kI64Max, 1},
    {"%lld", "9223372036854775808", 8, kI64Max, 1},
    {"%lld", "-9223372036854775808", 8, kI64Min, 1},
    {"%lld", "-9223372036854775809", 8, kI64Min, 1},
    {"%ld", "+42", 8, 42, 1},
    // 64-bit unsigned: all bits on overflow, minus negates modulo 2^64
    {"%llu", "18446744073709551615", 8, kAll, 1},
    {"%llu", "18446744073709551616", 8, kAll, 1},
    {"%llu", "-1", 8, kAll, 1},
    {"%llu", "-18446744073709551615", 8, 1, 1},
    {"%llu", "-18446744073709551616", 8, kAll, 1},
    {"%llx", "0x1ffffffffffffffff", 8, kAll, 1},
    {"%lo", "1777777777777777777777", 8, kAll, 1},
    {"%lo", "2000000000000000000000", 8, kAll, 1},
    // every 64-bit prefix
    {"%jd", "-5000000000", 8, static_cast<uint64_t>(-5000000000ll), 1},
    {"%zd", "-5000000000", 8, static_cast<uint64_t>(-5000000000ll), 1},
    {"%td", "-5000000000", 8, static_cast<uint64_t>(-5000000000ll), 1},
    {"%qd", "-5000000000", 8, static_cast<uint64_t>(-5000000000ll), 1},
    {"%Ld", "-5000000000", 8, static_cast<uint64_t>(-5000000000ll), 1},
    {"%I64d", "-5000000000", 8, static_cast<uint64_t>(-5000000000ll), 1},
    {"%Id", "-5000000000", 8, static_cast<uint64_t>(-5000000000ll), 1},
    {"%p", "0x1234abcd5678", 8, 0x1234abcd5678ull, 1},
    {"%p", "ffffffffffffffff", 8, kAll, 1},
    // int: low bits, or all bits / 0 after a 64-bit overflow
    {"%d", "2147483648", 4, 0x80000000u, 1},
    {"%d", "4294967297", 4, 1, 1},
    {"%d", "-2147483649", 4, 0x7FFFFFFFu, 1},
    {"%d", "99999999999999999999", 4, 0xFFFFFFFFu, 1},
    {"%d", "-99999999999999999999", 4, 0, 1},
    {"%I32d", "4294967297", 4, 1, 1},
    {"%u", "-1", 4, 0xFFFFFFFFu, 1},
    {"%u", "-4294967296", 4, 0, 1},
    {"%u", "-4294967298", 4, 0xFFFFFFFFu, 1},
    {"%u", "99999999999999999999", 4, 0xFFFFFFFFu, 1},
    {"%x", "-0x10", 4, 0xFFFFFFF0u, 1},
    // short and char
    {"%hd", "40000", 2, 0x9C40, 1},
    {"%hd", "-99999999999999999999", 2, 0, 1},
    {"%hd", "99999999999999999999", 2, 0xFFFF, 1},
    {"%hu", "-1", 2, 0xFFFF, 1},
    {"%hu", "-99999999999999999999", 2, 0xFFFF, 1},
    {"%hhd", "200", 1, 0xC8, 1},
    {"%hhd", "-129", 1, 0x7F, 1},
    {"%hhd", "-99999999999999999999", 1, 0, 1},
    {"%hhu", "99999999999999999999", 1, 0xFF, 1},
    // bases and prefixes
    {"%i", "0x7fffffff", 4, 0x7FFFFFFFu, 1},
    {"%i", "-010", 4, 0xFFFFFFF8u, 1},
    {"%i", "0X1A", 4, 26, 1},
    {"%i", "08", 4, 0, 1},
    {"%i", "0xg", 4, 0, 1},
    {"%o", "777", 4, 511, 1},
    {"%x", "0xFF", 4, 255, 1},
    {"%X", "ff", 4, 255, 1},
    {"%x", "0x", 4, 0, 1},
    // widths count sign and prefix
    {"%3d", "12345", 4, 123, 1},
    {"%3d", "-12345", 4, 0xFFFFFFF4u, 1},
    {"%2x", "0x1F", 4, 0, 1},
    {"%4i", "0x1F", 4, 0x1F, 1},
    // no digits
    {"%d", "x1", 4, 0xA5A5A5A5u, 0},
    {"%d", "-x", 4, 0xA5A5A5A5u, 0},
    {"%x", "g", 4, 0xA5A5A5A5u, 0},
};

class Integers : public testing::TestWithParam<IntCase> {};

TEST_P(Integers, StoredBits) {
    const IntCase& c = GetParam();
    // Larger than the widest destination of 8 bytes, so a store wider than the length modifier
    // asks for shows up as changed fill bytes.
    Guarded<unsigned char> buf(16);
    EXPECT_EQ(sscanf_s(c.input, c.format, buf.data()), c.ret);
    std::string want(16, static_cast<char>(scanf_test::kFill));
    // Builds the expected memory image with the lowest byte first, as a little-endian machine
    // stores it: 0x80000000 in 4 bytes becomes 00 00 00 80.
    for (int i = 0; i < c.bytes; ++i)
        want[i] = static_cast<char>((c.value >> (8 * i)) & 0xFF);
    EXPECT_EQ(buf.Bytes(), want);
    EXPECT_TRUE(buf.CanariesIntact());
}

// Without a name function the tests are numbered by their position in the table, so inserting a
// row renumbers the ones after it.
INSTANTIATE_TEST_SUITE_P(Scanf, Integers, testing::ValuesIn(kIntCases));

// ---- floating point ----------------------------------------------------------------

TEST(ScanfFloat, Values) {
    float f = 0;
    double d = 0;
    long double ld = 0;
    EXPECT_EQ(sscanf_s("3.25", "%f", &f), 1);
    EXPECT_EQ(f, 3.25f);
    EXPECT_EQ(sscanf_s("-1.5e3", "%lf", &d), 1);
    EXPECT_EQ(d, -1500.0);
    EXPECT_EQ(sscanf_s("+.5E-1", "%le", &d), 1);
    EXPECT_EQ(d, 0.05);
    EXPECT_EQ(sscanf_s("5.", "%lg", &d), 1);
    EXPECT_EQ(d, 5.0);
    // 1e400 is beyond the range of double, so this passes only if the value is converted directly
    // to a long double with a wider exponent.
    EXPECT_EQ(sscanf_s("1e400", "%Lf", &ld), 1);
    EXPECT_EQ(ld, 1e400L);
    EXPECT_EQ(sscanf_s("0.1", "%LG", &ld), 1);
    // 0.1L and 0.1 differ in their low bits where long double is wider, so a conversion by way of
    // double would be noticed.
    EXPECT_EQ(ld, 0.1L);
    EXPECT_EQ(sscanf_s("0.1", "%llf", &ld), 1);
    EXPECT_EQ(ld, 0.1L);
    // Overflow still counts as a conversion: the largest float is about 3.4e38, so infinity is
    // stored and 1 returned.
    EXPECT_EQ(sscanf_s("1e39", "%f", &f), 1);
    EXPECT_EQ(f, HUGE_VALF);
    // Width counts every character of the field.
    EXPECT_EQ(sscanf_s("-1.2345", "%4f", &f), 1);
    EXPECT_EQ(f, -1.2f);
    // Float fields are rounded once, straight from the text: via double this
    // just-above-halfway value would round to 1.0f.
    EXPECT_EQ(sscanf_s("1.0000000596046447753906251", "%f", &f), 1);
    // The text is 1e-25 above 1 + 2^-24, the midpoint between 1.0f and the next float. A double
    // cannot hold that excess and would land on the midpoint, which then rounds to the even
    // neighbour, 1.0f.
    EXPECT_EQ(f, 1.0f + FLT_EPSILON);
}

TEST(ScanfFloat, UnrecognisedForms) {
    struct {
        const char* input;
        int ret;
        double value;      // stored value when ret is 1
        const char* rest;  // what the next %s reads
    } cases[] = {
        {"inf", 0, 0, "inf"},   {"nan", 0, 0, "nan"},      {"-infinity", 0, 0, "infinity"},
        {".x", 0, 0, "x"},      {"0x1p3", 1, 0.0, "x1p3"},  // hex not recognised: only the 0 is a number
        {"1ex", 1, 1.0, "x"},                               // the dangling exponent letter is consumed
        {"2e+5z", 1, 2e5, "z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        double d = -7;
        char rest[16] = "";
        int r = sscanf_s(c.input, "%lf", &d);
        EXPECT_EQ(r, c.ret);
        // The preset -7 must survive a failed conversion, which shows that the destination is
        // written only on success.
        EXPECT_EQ(d, c.ret == 1 ? c.value : -7.0);
        std::string remaining = c.input;
        // The next field starts where the number ended.
        int n = 0;
        EXPECT_EQ(sscanf_s(c.input, "%lf%n", &d, &n), c.ret == 1 ? 1 : 0);
        if (c.ret == 1) {
            // n is the offset where the number ended. For "1ex" the field takes "1e", n is 2 and
            // %s reads "x".
            EXPECT_EQ(sscanf_s(c.input + n, "%s", rest, 16u), 1);
            EXPECT_STREQ(rest, c.rest);
        }
    }
    double d = -7;
    // The result differs from "-infinity", which gives 0: there an unsuitable character follows
    // the sign, while here the input runs out before the first conversion.
    EXPECT_EQ(sscanf_s("-", "%lf", &d), -1);  // only a sign, then end of input
    EXPECT_EQ(d, -7.0);
}

TEST(ScanfFloat, LongTextGrowsBuffer) {
    // 0.<999 zeros>1e1000 is exactly 1; the text is far longer than 350 bytes.
    std::string text = "0." + std::string(999, '0') + "1e1000";
    double d = 0;
    int n = 0;
    EXPECT_EQ(sscanf_s(text.c_str(), "%lf%n", &d, &n), 1);
    EXPECT_EQ(d, 1.0);
    // All 1007 characters must be consumed. Cutting the text anywhere before the exponent is
    // complete would change the value, since the 999 zeros and the exponent cancel out.
    EXPECT_EQ(n, static_cast<int>(text.size()));
}

// ---- %n ---------------------------------------------------------------------------

TEST(ScanfCount, StoresConsumedCharacters) {
    int a = 0, n = -1;
    EXPECT_EQ(sscanf_s("abc 12 rest", "abc %d%n", &a, &n), 1);  // %n is not counted
    EXPECT_EQ(n, 6);
    unsigned char raw[16];
    memset(raw, 0xA5, sizeof(raw));
    // %hhn stores one byte: two blanks and three letters make 5, and the neighbouring byte keeps
    // its fill.
    EXPECT_EQ(sscanf_s("  xyz", " xyz%hhn", raw), 0);
    EXPECT_EQ(raw[0], 5);
    EXPECT_EQ(raw[1], 0xA5);
    memset(raw, 0xA5, sizeof(raw));
    // The count 2 is stored as a 16-bit value, so the second byte becomes 0 and the third stays
    // untouched.
    EXPECT_EQ(sscanf_s("xyz", "xy%hn", raw), 0);
    EXPECT_EQ(raw[0], 2);
    EXPECT_EQ(raw[1], 0);
    EXPECT_EQ(raw[2], 0xA5);
    long long big = -1;
    EXPECT_EQ(sscanf_s("xyz", "x%lln", &big), 0);
    EXPECT_EQ(big, 1);
    EXPECT_EQ(sscanf_s("7 8", "%d%*n %d", &a, &n), 2);  // %*n takes no argument
    EXPECT_EQ(n, 8);
    EXPECT_EQ(sscanf_s("7", "%d%n", &a, static_cast<int*>(nullptr)), 1);  // end of input reached first
    // The trailing blank means the input has not ended, so %n is carried out and its null pointer
    // is an error. Without the blank, the scan stops first and returns the count.
    EXPECT_EQ(sscanf_s("7 ", "%d%n", &a, static_cast<int*>(nullptr)), -1);
}

// ---- results ------------------------------------------------------------------------

struct ResultCase {
    const char* name;
    const char* input;
    const char* format;
    int ret;
};

// A scan that stops at unsuitable input or ordinary text returns the count so far, while input
// ending before the first conversion gives -1. A mismatch after a percent sign is harsher:
// "%d%%%d" on "12 34" gives -1 although 12 was read, but "%d;%d" on "12,34" gives 1. A suppressed
// field counts as a conversion when the input ends, so "%*d %d" on "12" returns 0 and not -1.
const ResultCase kResultCases[] = {
    {"both", "12 34", "%d %d", 2},
    {"second_unconvertible", "12 x", "%d %d", 1},
    {"end_after_first", "12", "%d %d", 1},
    {"end_before_first", "   ", "%d", -1},
    {"end_in_literal_before_first", "ab", "abc%d", -1},
    {"unconvertible_first", "abc", "%d", 0},
    {"ordinary_text_mismatch", "12,34", "%d;%d", 1},
    {"ordinary_text_only", "abc", "abc", 0},
    {"percent_percent_mismatch", "12 34", "%d%%%d", -1},
    {"percent_percent_match", "12 %34", "%d %%%d", 2},
    {"other_letter_after_percent_mismatch", "12 34", "%d%y", -1},
    {"other_letter_after_percent_skips_space", "12 y34", "%d%y%d", 2},
    {"percent_at_end_of_input", "12", "%d%%", 1},
    {"width_at_limit", "12", "%214748369d", 1},
    {"width_too_large", "12", "%214748370d", -1},
    {"suppressed_then_end", "12", "%*d %d", 0},
    {"format_ends_after_percent", "12", "%d%", 1},
};

class Results : public testing::TestWithParam<ResultCase> {};

TEST_P(Results, ThreeWayRule) {
    const ResultCase& c = GetParam();
    // Two destinations are passed for each row, including formats that use fewer; surplus variadic
    // arguments are ignored.
    int a = 0, b = 0;
    EXPECT_EQ(sscanf_s(c.input, c.format, &a, &b), c.ret);
}

INSTANTIATE_TEST_SUITE_P(Scanf, Results, testing::ValuesIn(kResultCases),
                         [](const testing::TestParamInfo<ResultCase>& i) { return std::string(i.param.name); });

// ---- unusable input strings ----------------------------------------------------------

struct ClearCase {
    const char* name;
    const char* format;
    unsigned size;
    // True when the first element must become zero; the rest of the buffer keeps its fill either
    // way.
    bool cleared;
};

// Only the first conversion decides: "%d %s" leaves the string alone because a number comes first,
// while literal text and "%%" are passed over. An unclosed set clears nothing here, unlike with
// non-empty input, where its first byte is zeroed.
const ClearCase kEmptyInputCases[] = {
    {"s", "%s", 8, true},
    {"c", "%c", 8, true},
    {"closed_set", "%[a-z]", 8, true},
    {"unclosed_set", "%[a-z", 8, false},
    {"after_ordinary_text", "key= %s", 8, true},
    {"after_percent_percent", "%%%s", 8, true},
    {"with_width_and_h", "%5hs", 8, true},
    {"first_conversion_numeric", "%d %s", 8, false},
    {"size0", "%s", 0, false},
};

class EmptyInput : public testing::TestWithParam<ClearCase> {};

TEST_P(EmptyInput, ClearsFirstDestination) {
    const ClearCase& c = GetParam();
    Guarded<char> buf(8);
    // True for formats that begin with %d. Those need an int pointer ahead of the buffer, or the
    // buffer would be taken as the number's destination and the size as the string pointer.
    if (std::string(c.format).rfind("%d", 0) == 0) {
        int x = 0;
        EXPECT_EQ(sscanf_s("", c.format, &x, buf.data(), c.size), -1);
    } else {
        EXPECT_EQ(sscanf_s("", c.format, buf.data(), c.size), -1);
    }
    EXPECT_EQ(buf.Bytes(), Expect(c.cleared ? "\0"s : ""s, 8));
    EXPECT_TRUE(buf.CanariesIntact());
}

INSTANTIATE_TEST_SUITE_P(Scanf, EmptyInput, testing::ValuesIn(kEmptyInputCases),
                         [](const testing::TestParamInfo<ClearCase>& i) { return std::string(i.param.name); });

// A va_list can only be started inside a variadic function, so this wrapper lets a test call the
// clearing step on its own, with an input the scanner itself would accept.
void ClearVia(const char* input, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    SecClearDestBuf(input, format, ap);
    va_end(ap);
}

void ClearViaW(const wchar_t* input, const wchar_t* format, ...) {
    va_list ap;
    va_start(ap, format);
    SecClearDestBufW(input, format, ap);
    va_end(ap);
}

TEST(ScanfClear, UnusableInputOtherCases) {
    Guarded<char> buf(8);
    EXPECT_EQ(sscanf_s("", "%*s", buf.data(), buf.size()), -1);  // suppressed: nothing to clear
    EXPECT_EQ(buf.Bytes(), Expect("", 8));
    EXPECT_EQ(sscanf_s(nullptr, "%s", buf.data(), buf.size()), -1);
    EXPECT_EQ(sscanf_s("x", nullptr, buf.data(), buf.size()), -1);
    EXPECT_EQ(buf.Bytes(), Expect("", 8));
    EXPECT_EQ(sscanf_s("", "%s", static_cast<char*>(nullptr), 8u), -1);

    // A too-long input clears %s destinations, %c and %[ only for empty input.
    ClearVia("x", "%c", buf.data(), buf.size());
    ClearVia("x", "%[x]", buf.data(), buf.size());
    EXPECT_EQ(buf.Bytes(), Expect("", 8));
    ClearVia("x", "%S", buf.data(), buf.size());  // wide destination
    // One whole wide character is cleared, which is four bytes here, even though the buffer was
    // declared as char.
    EXPECT_EQ(buf.Bytes(), Expect("\0\0\0\0"s, 8));

    Guarded<wchar_t> w(4);
    EXPECT_EQ(sscanf_s("", "%ls", w.data(), w.size()), -1);
    EXPECT_EQ(w.Bytes(), Expect(std::string(4, '\0'), 16));
    Guarded<char> n(4);
    // The h modifier makes the destination narrow in the wide engine too, so a single byte is
    // cleared and not four.
    ClearViaW(L"", L"%hs", n.data(), n.size());
    EXPECT_EQ(n.Bytes(), Expect("\0"s, 4));
    Guarded<wchar_t> w2(4);
    EXPECT_EQ(swscanf_s(L"", L"%c", w2.data(), w2.size()), -1);
    EXPECT_EQ(w2.Bytes(), Expect(std::string(4, '\0'), 16));
    EXPECT_TRUE(buf.CanariesIntact() && w.CanariesIntact() && n.CanariesIntact() && w2.CanariesIntact());
}

// ---- narrow engine, wide destinations ------------------------------------------------

TEST(ScanfWideDest, MultibyteSequences) {
    // The byte sequences below decode as UTF-8 only under a UTF-8 character locale, so the test
    // stops at once if that locale cannot be set.
    scanf_test::CtypeLocale loc("C.UTF-8");
    ASSERT_TRUE(loc.ok());
    Guarded<wchar_t> w(8);
    EXPECT_EQ(sscanf_s("h\xC3\xA9llo x", "%ls", w.data(), w.size()), 1);
    EXPECT_EQ(std::wstring(w.data()), L"h\u00e9llo");
    // An invalid byte and a truncated sequence each become a question mark.
    Guarded<wchar_t> q(8);
    // The literal is split because a hex escape takes all hex digits that follow; joined up, the b
    // would become part of the \xFF escape.
    EXPECT_EQ(sscanf_s("a\xFF"
                       "b\xE2\x82",
                       "%S", q.data(), q.size()),
              1);
    // The two bytes of the cut-off sequence at the end give one question mark together, not one
    // each.
    EXPECT_EQ(std::wstring(q.data()), L"a?b?");
    // A sequence broken by a new lead byte: the new byte starts the next character.
    Guarded<wchar_t> r(8);
    EXPECT_EQ(sscanf_s("\xE2"
                       "A",
                       "%ls", r.data(), r.size()),
              1);
    EXPECT_EQ(std::wstring(r.data()), L"?A");
    Guarded<wchar_t> c(2);
    // The width and the size count wide characters, not input bytes: the three-byte euro sign and
    // z fill both elements, and %C adds no terminator.
    EXPECT_EQ(sscanf_s("\xE2\x82\xAC"
                       "z",
                       "%2C", c.data(), c.size()),
              1);
    EXPECT_EQ(c.data()[0], L'\u20ac');
    EXPECT_EQ(c.data()[1], L'z');
    Guarded<wchar_t> small(3);
    // Same rule as for narrow strings: a and b are stored, c does not fit beside the terminator,
    // and the first element is then zeroed.
    EXPECT_EQ(sscanf_s("abcd", "%ls", small.data(), small.size()), 0);
    EXPECT_EQ(small.data()[0], L'\0');
    EXPECT_EQ(small.data()[1], L'b');
    Guarded<wchar_t> set(8);
    EXPECT_EQ(sscanf_s("abc-", "%l[a-c]", set.data(), set.size()), 1);
    EXPECT_EQ(std::wstring(set.data()), L"abc");
    // The wide limit is lower than the narrow one, which accepts sizes up to 0x7FFFFFFF.
    EXPECT_EQ(sscanf_s("abc", "%ls", set.data(), 0x20000000u), 0);  // above the wide limit
    EXPECT_TRUE(w.CanariesIntact() && q.CanariesIntact() && r.CanariesIntact() && c.CanariesIntact() &&
                small.CanariesIntact() && set.CanariesIntact());
}

// ---- wide engine --------------------------------------------------------------------

TEST(ScanfWideEngine, Conversions) {
    int a = 0;
    long long big = 0;
    double d = 0;
    Guarded<wchar_t> s(8);
    Guarded<char> hs(8);
    Guarded<wchar_t> c(2);
    Guarded<char> nc(1);
    int n = 0;
    // The blanks before %2c and %hc are needed because character fields do not skip white space
    // themselves. %n adds nothing to the result, so six conversions are counted.
    EXPECT_EQ(swscanf_s(L" 12 abc 99999999999999999999 -2.5e1 xy z", L"%d %s %lld %lf %2c %hc%n", &a, s.data(),
                        s.size(), &big, &d, c.data(), c.size(), nc.data(), nc.size(), &n),
              6);
    EXPECT_EQ(a, 12);
    EXPECT_EQ(std::wstring(s.data()), L"abc");
    EXPECT_EQ(big, INT64_MAX);
    EXPECT_EQ(d, -25.0);
    EXPECT_EQ(c.data()[0], L'x');
    EXPECT_EQ(c.data()[1], L'y');
    EXPECT_EQ(nc.data()[0], 'z');
    // The whole input is consumed, including the leading blank and all 20 nines of the number that
    // was clamped.
    EXPECT_EQ(n, 40);
    EXPECT_EQ(swscanf_s(L"abc", L"%S", hs.data(), hs.size()), 1);  // %S: narrow in the wide engine
    EXPECT_EQ(hs.Bytes(), Expect("abc\0"s, 8));
    EXPECT_TRUE(s.CanariesIntact() && hs.CanariesIntact() && c.CanariesIntact() && nc.CanariesIntact());
}

TEST(ScanfWideEngine, ScansetsAboveLatin1) {
    Guarded<wchar_t> s(8);
    // The range has to work for code points above 255; x ends the field.
    EXPECT_EQ(swscanf_s(L"\u03b1\u03b2\u03b3x", L"%[\u03b1-\u03c9]", s.data(), s.size()), 1);
    EXPECT_EQ(std::wstring(s.data()), L"\u03b1\u03b2\u03b3");
    EXPECT_EQ(swscanf_s(L"ab\u4e2d", L"%[^\u4e2d]", s.data(), s.size()), 1);
    EXPECT_EQ(std::wstring(s.data()), L"ab");
    EXPECT_EQ(swscanf_s(L"\u4e2d-", L"%[\u4e2d-]", s.data(), s.size()), 1);
    EXPECT_EQ(std::wstring(s.data()), L"\u4e2d-");
    EXPECT_EQ(swscanf_s(L"abc", L"%[a-c", s.data(), s.size()), 0);
    EXPECT_EQ(s.data()[0], L'\0');
    EXPECT_TRUE(s.CanariesIntact());
}

TEST(ScanfWideEngine, NarrowDestinations) {
    {
        // In the C locale only ASCII converts; other characters are skipped.
        scanf_test::CtypeLocale loc("C");
        Guarded<char> s(8);
        EXPECT_EQ(swscanf_s(L"a\u263ab", L"%hs", s.data(), s.size()), 1);
        EXPECT_EQ(s.Bytes(), Expect("ab\0"s, 8));
        EXPECT_TRUE(s.CanariesIntact());
    }
    scanf_test::CtypeLocale loc("C.UTF-8");
    ASSERT_TRUE(loc.ok());
    Guarded<char> s(8);
    EXPECT_EQ(swscanf_s(L"\u00e9\u20ac", L"%hs", s.data(), s.size()), 1);
    // Two bytes for the first character, three for the euro sign and the terminator use 6 of the 8
    // bytes.
    EXPECT_EQ(s.Bytes(), Expect("\xC3\xA9\xE2\x82\xAC\0"s, 8));
    // Two bytes fit, the next one no longer does.
    Guarded<char> t(3);
    EXPECT_EQ(swscanf_s(L"\u00e91", L"%hs", t.data(), t.size()), 0);
    // The first character fills bytes 0 and 1, the room left beside the terminator. Zeroing byte 0
    // on failure leaves its second byte, A9, behind.
    EXPECT_EQ(t.Bytes(), "\0\xA9\xA5"s);
    // A multibyte character that does not fit entirely is not split.
    Guarded<char> u(3);
    EXPECT_EQ(swscanf_s(L"a\u20ac", L"%hs", u.data(), u.size()), 0);
    // The a is stored and later zeroed. The euro sign needs three bytes where one is free, so none
    // of them is written and byte 1 keeps its fill.
    EXPECT_EQ(u.Bytes(), "\0\xA5\xA5"s);
    EXPECT_TRUE(s.CanariesIntact() && t.CanariesIntact() && u.CanariesIntact());
}

TEST(ScanfWideEngine, ResultsAndIntegers) {
    int a = 0, b = 0;
    EXPECT_EQ(swscanf_s(L"12 x", L"%d %d", &a, &b), 1);
    EXPECT_EQ(swscanf_s(L"12", L"%d %d", &a, &b), 1);
    EXPECT_EQ(swscanf_s(L"  ", L"%d", &a), -1);
    EXPECT_EQ(swscanf_s(L"12 34", L"%d%%%d", &a, &b), -1);
    EXPECT_EQ(swscanf_s(L"-99999999999999999999", L"%d", &a), 1);
    // Same as in the narrow engine: the value is clamped to -2^63, whose low 32 bits are zero.
    EXPECT_EQ(a, 0);
    EXPECT_EQ(swscanf_s(L"0x1F 017", L"%i %i", &a, &b), 2);
    EXPECT_EQ(a, 31);
    EXPECT_EQ(b, 15);
    float f = 0;
    EXPECT_EQ(swscanf_s(L"inf", L"%f", &f), 0);
    {
        scanf_test::CtypeLocale loc("C.UTF-8");
        ASSERT_TRUE(loc.ok());
        // Whether U+3000 counts as white space depends on the character locale, hence the UTF-8
        // locale in this block.
        EXPECT_EQ(swscanf_s(L"\u3000"
                            L"7",
                            L"%d", &a),
                  1);  // ideographic space is white space
        EXPECT_EQ(a, 7);
    }
    EXPECT_EQ(swscanf_s(nullptr, L"%d", &a), -1);
}

// Passes a source structure straight to the engine, so null and incomplete sources can be tried
// without the public functions in between.
int CallEngine(SecInputSource* s, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = SecInputS(s, fmt, ap);
    va_end(ap);
    return r;
}

TEST(ScanfEngine, NullSourceOrFormat) {
    SecInputSource src = {SEC_INPUT_STRING, "1", 1, nullptr};
    int a = 0;
    EXPECT_EQ(CallEngine(nullptr, "%d", &a), -1);
    EXPECT_EQ(CallEngine(&src, nullptr, &a), -1);
    // The same source still yields its 1, which shows that the failed call with a null format
    // consumed no input.
    EXPECT_EQ(CallEngine(&src, "%d", &a), 1);
    EXPECT_EQ(a, 1);
    // A file source with no stream must be refused with -1 and not read from.
    SecInputSource noFile = {SEC_INPUT_FILE, nullptr, 0, nullptr};
    EXPECT_EQ(CallEngine(&noFile, "%d", &a), -1);
}

}  // namespace
