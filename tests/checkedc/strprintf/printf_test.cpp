// The sprintf_s family: return-value tables, the format state machine's
// rejections and limits, the deviations from the C standard and the
// narrow/wide conversions. Destinations sit between canary regions.

#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "checkedc/checkedc.h"
#include "support/test_support.h"

// Drives the checked printf family through result tables and inline assertions, comparing return
// values and the text left in the destination. Table rows pass through CallNarrow or CallWide,
// which turn an Fn tag into one va_list call on a buffer prefilled with 'Z', so untouched
// characters stay visible. The later tests use S, T and W, which reduce one call to a comparable
// value: the output, a bracketed error or the bare return value. Wide and narrow conversions
// depend on the process-wide locale, so the UTF-8 fixture sets it before a test and puts "C" back
// afterwards.
extern "C" int strprintf_c_header_check(void);

namespace {

using kalibro_test::GuardedBuffer;

// kEngine and kWideEngine select the Impl functions, which report a cut as -2 and keep the cut
// text, where sprintf_s returns -1 and clears the first character.
enum class Fn { kSprintf, kSnprintf, kTruncated, kEngine, kSwprintf, kWideEngine };

// count reaches vsnprintf_s alone, so rows for the other functions carry 0 there. The default
// branch takes kEngine, but a wide tag would land in it too and must not be passed. The call
// consumes ap, so the caller may do nothing with it afterwards except va_end.
int CallNarrowV(Fn fn, char* d, size_t destMax, size_t count, const char* fmt, va_list ap) {
    switch (fn) {
        case Fn::kSprintf:
            return vsprintf_s(d, destMax, fmt, ap);
        case Fn::kSnprintf:
            return vsnprintf_s(d, destMax, count, fmt, ap);
        case Fn::kTruncated:
            return vsnprintf_truncated_s(d, destMax, fmt, ap);
        default:
            return SecVsnprintfImpl(d, destMax, fmt, ap);
    }
}

int CallNarrow(Fn fn, char* d, size_t destMax, size_t count, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int r = CallNarrowV(fn, d, destMax, count, fmt, ap);
    va_end(ap);
    return r;
}

// A tag other than kSwprintf goes to the wide engine, so narrow tags do not belong here.
int CallWide(Fn fn, wchar_t* d, size_t destMax, const wchar_t* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int r = fn == Fn::kSwprintf ? vswprintf_s(d, destMax, fmt, ap) : SecVswprintfImpl(d, destMax, fmt, ap);
    va_end(ap);
    return r;
}

// '~' stands for NUL and 'Z' for an untouched character in the text columns.
std::string Show(const char* p, size_t n) {
    std::string s;
    // Walks the full n characters instead of stopping at the first NUL, because the tables also
    // pin what lies behind the terminator, as in "~23~".
    for (size_t i = 0; i < n; ++i) {
        s.push_back(p[i] == '\0' ? '~' : p[i]);
    }
    return s;
}

std::string ShowWide(const wchar_t* p, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        // One wide character becomes one byte, with '?' for values from 128 up, so the result
        // lines up with a narrow expect string of bufLen characters.
        s.push_back(p[i] == L'\0' ? '~' : (p[i] < 128 ? static_cast<char>(p[i]) : '?'));
    }
    return s;
}

// bufLen is the real storage and destMax the size claimed to the function. Keeping them apart lets
// a row claim 0x7FFFFFFF over four real characters, which holds as long as the output itself fits
// in bufLen.
struct RetCase {
    const char* what;
    Fn fn;
    size_t bufLen;
    size_t destMax;
    size_t count;
    const char* fmt;  // nullptr: null format
    int ret;
    const char* expect;  // bufLen characters after the call
};

// With the argument 123, "%d0" makes "1230", which needs five characters including the terminator.
// In a destMax of 4 that returns -1 and leaves "~23~": the first character is cleared and the rest
// of the attempt stays. A count below destMax behaves differently: count 3 on "abcdef" also
// returns -1 but keeps "abc". A rejected destMax leaves the buffer untouched, while a null format
// or a rejected count still clears the first character.
const RetCase kRetCases[] = {
    {"sprintf_s fits", Fn::kSprintf, 4, 4, 0, "%d", 3, "123~"},
    {"sprintf_s too long", Fn::kSprintf, 4, 4, 0, "%d0", -1, "~23~"},
    {"sprintf_s destMax 0", Fn::kSprintf, 4, 0, 0, "%d", -1, "ZZZZ"},
    {"sprintf_s destMax above limit", Fn::kSprintf, 4, 0x80000000UL, 0, "%d", -1, "ZZZZ"},
    {"sprintf_s largest destMax", Fn::kSprintf, 4, 0x7FFFFFFFUL, 0, "%d", 3, "123~"},
    {"sprintf_s null format", Fn::kSprintf, 4, 4, 0, nullptr, -1, "~ZZZ"},
    {"sprintf_s format error", Fn::kSprintf, 4, 4, 0, "ab%n", -1, "~bZZ"},
    {"sprintf_s empty output", Fn::kSprintf, 2, 1, 0, "", 0, "~Z"},
    {"snprintf_s count cuts", Fn::kSnprintf, 10, 10, 3, "abcdef", -1, "abc~ZZZZZZ"},
    {"snprintf_s count large", Fn::kSnprintf, 10, 10, 20, "abcdef", 6, "abcdef~ZZZ"},
    {"snprintf_s count = length", Fn::kSnprintf, 10, 10, 6, "abcdef", 6, "abcdef~ZZZ"},
    {"snprintf_s count = length - 1", Fn::kSnprintf, 10, 10, 5, "abcdef", -1, "abcde~ZZZZ"},
    {"snprintf_s count 0", Fn::kSnprintf, 4, 4, 0, "abcdef", -1, "~ZZZ"},
    {"snprintf_s count 0, empty output", Fn::kSnprintf, 4, 4, 0, "", 0, "~ZZZ"},
    {"snprintf_s count >= destMax, too long", Fn::kSnprintf, 4, 4, 4, "abcdef", -1, "~bc~"},
    {"snprintf_s count >= destMax, fits", Fn::kSnprintf, 7, 7, 7, "abcdef", 6, "abcdef~"},
    {"snprintf_s count above limit", Fn::kSnprintf, 10, 10, 0x7FFFFFFFUL, "abcdef", -1, "~ZZZZZZZZZ"},
    {"snprintf_s largest count", Fn::kSnprintf, 10, 10, 0x7FFFFFFEUL, "abcdef", 6, "abcdef~ZZZ"},
    {"snprintf_s null format", Fn::kSnprintf, 4, 4, 2, nullptr, -1, "~ZZZ"},
    {"snprintf_s destMax 0", Fn::kSnprintf, 4, 0, 2, "ab", -1, "ZZZZ"},
    {"snprintf_s format error under count", Fn::kSnprintf, 10, 10, 3, "abcdef%a", -1, "~bcZZZZZZZ"},
    {"truncated cuts", Fn::kTruncated, 4, 4, 0, "abcdef", 3, "abc~"},
    {"truncated fits", Fn::kTruncated, 8, 7, 0, "abcdef", 6, "abcdef~Z"},
    {"truncated destMax 1", Fn::kTruncated, 2, 1, 0, "abcdef", 0, "~Z"},
    {"truncated format error", Fn::kTruncated, 4, 4, 0, "%A", -1, "~ZZZ"},
    {"truncated error after the cut wins", Fn::kTruncated, 4, 4, 0, "abcdefgh%n", -1, "~bcZ"},
    {"truncated null format", Fn::kTruncated, 4, 4, 0, nullptr, -1, "~ZZZ"},
    {"truncated destMax above limit", Fn::kTruncated, 4, 0x80000000UL, 0, "a", -1, "ZZZZ"},
    {"engine cut", Fn::kEngine, 4, 4, 0, "abcdef", -2, "abc~"},
    {"engine fits", Fn::kEngine, 8, 7, 0, "abcdef", 6, "abcdef~Z"},
    {"engine exact", Fn::kEngine, 7, 7, 0, "abcdef", 6, "abcdef~"},
    {"engine error", Fn::kEngine, 4, 4, 0, "%", -1, "~ZZZ"},
    {"engine size 1", Fn::kEngine, 2, 1, 0, "", 0, "~Z"},
};

TEST(PrintfReturnTable, EveryRow) {
    for (const RetCase& row : kRetCases) {
        SCOPED_TRACE(row.what);
        GuardedBuffer<char> buf(row.bufLen, 'Z');
        char* dest = buf.data();
        // The same 123 goes to each row; formats that take no argument leave it unread, which
        // varargs permit.
        const int ret = CallNarrow(row.fn, dest, row.destMax, row.count, row.fmt, 123);
        EXPECT_EQ(ret, row.ret);
        EXPECT_EQ(Show(dest, row.bufLen), row.expect);
        // ASSERT rather than EXPECT: once memory outside the buffer has been overwritten, the
        // remaining rows would prove nothing, so the test ends here.
        ASSERT_TRUE(buf.CanariesIntact());
    }
}

TEST(PrintfReturnTable, NullDestination) {
    EXPECT_EQ(sprintf_s(nullptr, 4, "a"), -1);
    EXPECT_EQ(snprintf_s(nullptr, 4, 2, "a"), -1);
    EXPECT_EQ(snprintf_truncated_s(nullptr, 4, "a"), -1);
    EXPECT_EQ(swprintf_s(nullptr, 4, L"a"), -1);
}

// There is no count, as neither wide function takes one, and expect is narrow text because
// ShowWide does the conversion.
struct WideRetCase {
    const char* what;
    Fn fn;
    size_t bufLen;
    size_t destMax;
    const wchar_t* fmt;
    int ret;
    const char* expect;
};

// With a four-byte wchar_t, 0x20000000 characters are 0x80000000 bytes, the same byte size the
// narrow table uses for its rejected destMax.
const WideRetCase kWideRetCases[] = {
    {"fits", Fn::kSwprintf, 4, 4, L"%d", 3, "123~"},
    {"too long", Fn::kSwprintf, 4, 4, L"%d0", -1, "~23~"},
    {"destMax 0", Fn::kSwprintf, 4, 0, L"%d", -1, "ZZZZ"},
    {"destMax above wide limit", Fn::kSwprintf, 4, 0x20000000UL, L"%d", -1, "ZZZZ"},
    {"null format", Fn::kSwprintf, 4, 4, nullptr, -1, "~ZZZ"},
    {"format error", Fn::kSwprintf, 4, 4, L"ab%a", -1, "~bZZ"},
    {"engine cut", Fn::kWideEngine, 4, 4, L"abcdef", -2, "abc~"},
    {"engine error", Fn::kWideEngine, 4, 4, L"%5%", -1, "~ZZZ"},
};

TEST(PrintfReturnTable, WideRows) {
    for (const WideRetCase& row : kWideRetCases) {
        SCOPED_TRACE(row.what);
        GuardedBuffer<wchar_t> buf(row.bufLen);
        wchar_t* dest = buf.data();
        std::wmemset(dest, L'Z', row.bufLen);
        EXPECT_EQ(CallWide(row.fn, dest, row.destMax, row.fmt, 123), row.ret);
        EXPECT_EQ(ShowWide(dest, row.bufLen), row.expect);
        ASSERT_TRUE(buf.CanariesIntact());
    }
}

// ---- formatting helpers: output of sprintf_s / swprintf_s, or "<ret>" ----

constexpr size_t kOutCap = 2048;

// The canaries come first, since text from an overrun buffer means nothing. A negative ret must
// come with an empty string, otherwise a distinct marker is returned. On success the terminator
// has to sit exactly at dest[ret], which ties the return value to the text; this read relies on
// ret being below kOutCap.
std::string Checked(int ret, GuardedBuffer<char>& buf) {
    if (!buf.CanariesIntact()) {
        return "<canary>";
    }
    const char* dest = buf.data();
    if (ret < 0) {
        return dest[0] == '\0' ? "<" + std::to_string(ret) + ">" : "<dest[0] not NUL>";
    }
    if (dest[ret] != '\0') {
        return "<no terminator>";
    }
    // The explicit length keeps embedded NULs, so "a%cb" with 0 yields three characters.
    return std::string(dest, static_cast<size_t>(ret));
}

// Output of kOutCap characters or more gives "<-1>" just like a bad format, so formats with huge
// widths go through T instead.
std::string S(const char* fmt, ...) {
    GuardedBuffer<char> buf(kOutCap);
    va_list ap;
    va_start(ap, fmt);
    const int ret = vsprintf_s(buf.data(), kOutCap, fmt, ap);
    va_end(ap);
    return Checked(ret, buf);
}

// Output through snprintf_truncated_s into 16 bytes: tells a cut (15) from a
// format error (-1) where the output would be huge.
int T(const char* fmt, ...) {
    char buf[16];
    va_list ap;
    va_start(ap, fmt);
    const int ret = vsnprintf_truncated_s(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return ret;
}

// Failures use the same "<-1>" form as S, so one bad format can be checked against both engines.
std::wstring W(const wchar_t* fmt, ...) {
    GuardedBuffer<wchar_t> buf(kOutCap);
    va_list ap;
    va_start(ap, fmt);
    const int ret = vswprintf_s(buf.data(), kOutCap, fmt, ap);
    va_end(ap);
    if (!buf.CanariesIntact()) {
        return L"<canary>";
    }
    const wchar_t* dest = buf.data();
    if (ret < 0) {
        return dest[0] == L'\0' ? L"<" + std::to_wstring(ret) + L">" : L"<dest[0] not NUL>";
    }
    return std::wstring(dest, static_cast<size_t>(ret));
}

std::wstring Widen(const char* s) {
    std::wstring w;
    for (; *s != '\0'; ++s) {
        // Without the step through unsigned char, 0x80 would sign-extend where char is signed and
        // become a different wide character. Bytes are widened one by one, not decoded as UTF-8.
        w.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*s)));
    }
    return w;
}

// ---- state machine -------------------------------------------------------------------

TEST(PrintfSyntax, RejectedFormats) {
    // Two entries are split after the hex escape because 'd' is itself a hex digit: written in one
    // piece, "\x80d" would be read as a single escape.
    const char* const rejected[] = {
        "%n",
        "%a",
        "%A",
        "%",
        "abc%",
        "%-",
        "%5",
        "%.",
        "%.5",
        "%l",
        "%I64",
        "%-5-",  // forbidden / unfinished
        "%.-5d",
        "%.+d",
        "%. d",
        "%.#d",
        "%.0d%.3-d",  // flag after the dot
        "%h5d",
        "%ll5d",
        "%I645d",
        "%L1f",  // digit after a size
        "%y",
        "%b",
        "%D",
        "%k",
        "%5%",
        "%-%",
        "%.%",
        "%l%",  // other class / stray %
        "%..2d",
        "%5*d",
        "%**d",
        "%.**d",
        "%*.*.d",
        "%.*5d",
        "%*5d",  // dots and stars
        "%\x80"
        "d",
        "%5\xff"
        "d",
        "ok %d then %m",  // bytes outside ASCII, %m
    };
    for (const char* fmt : rejected) {
        SCOPED_TRACE(fmt);
        // Three ints give formats with stars or an earlier %d something to read. In "ok %d then
        // %m" the error comes after valid text, and the result must still be an empty string.
        EXPECT_EQ(S(fmt, 1, 2, 3), "<-1>");
        EXPECT_EQ(W(Widen(fmt).c_str(), 1, 2, 3), L"<-1>");
    }
}

TEST(PrintfSyntax, AcceptedShapes) {
    EXPECT_EQ(S("%5-d|", 7), "7    |");  // flag after the width
    EXPECT_EQ(S("%5-3d|", 7), "7  |");   // a digit after that flag restarts the width
    EXPECT_EQ(S("%5-03d|", 7), "7  |");  // 0 after the flag is a flag, then width 3
    EXPECT_EQ(S("%-5+d|", 7), "+7   |");
    EXPECT_EQ(S("%3-*d|", 4, 7), "7   |");  // star after a flag
    EXPECT_EQ(S("%*d|", -4, 7), "7   |");   // negative star width: left-justified
    EXPECT_EQ(S("%.*d|", -3, 7), "7|");     // negative star precision: none
    EXPECT_EQ(S("%-.3d|", 7), "007|");      // dot after a flag
    EXPECT_EQ(S("%.d|%.0d|", 0, 0), "||");  // dot alone is precision 0
    EXPECT_EQ(S("%%|%5.2f%%", 1.0), "%| 1.00%");
    EXPECT_EQ(S("a%cb", 0), std::string("a\0b", 3));  // %c of NUL is written
    // Precision 0 suppresses just the value 0, as in the "||" case above; 1 keeps its digit.
    EXPECT_EQ(S("%.d", 1), "1");
}

TEST(PrintfSyntax, SizePrefixes) {
    // The arguments arrive as int and are narrowed by the prefix: 70000 - 65536 = 4464 for h, and
    // 300 - 256 = 44 for hh.
    EXPECT_EQ(S("%hd|%hu|%hhd|%hhu", 70000, -1, 300, -1), "4464|65535|44|255");
    EXPECT_EQ(S("%I32d|%I32u|%I32x", INT_MIN, -1, -1), "-2147483648|4294967295|ffffffff");
    EXPECT_EQ(S("%I64d|%I64u", LLONG_MIN, ULLONG_MAX), "-9223372036854775808|18446744073709551615");
    EXPECT_EQ(S("%Id|%Iu|%Ix|%IX|%Io|%Ii", -5LL, 5ULL, 255ULL, 255ULL, 8ULL, 1LL << 40), "-5|5|ff|FF|10|1099511627776");
    EXPECT_EQ(S("%qd|%Ld|%jd|%zd|%Zd|%td|%lld|%ld", 1LL << 33, 1LL << 34, -1LL, 2LL, 3LL, 4LL, 5LL, 6L),
              "8589934592|17179869184|-1|2|3|4|5|6");
    EXPECT_EQ(S("%Nd|%Nx|%wd", 12, 255, 3), "12|ff|3");
    // With a floating conversion, L and q are given long double, while ll and l are given plain
    // double. The argument type must match what the prefix makes the engine read.
    EXPECT_EQ(S("%Lf|%qf|%llf|%lf", 1.5L, 2.5L, 3.5, 4.5), "1.500000|2.500000|3.500000|4.500000");
    EXPECT_EQ(S("%I64f|%.1Le", 0.25, 12345.0L), "0.250000|1.2e+04");
}

TEST(PrintfSyntax, LoneIIsOrdinaryText) {
    EXPECT_EQ(S("%Is|%d", 5), "Is|5");
    EXPECT_EQ(S("%5I|%d", 5), "I|5");
    EXPECT_EQ(S("%I3d|%d", 5), "I3d|5");
    EXPECT_EQ(S("x%I", 5), "xI");
    EXPECT_EQ(S("%I6%d", 5), "I65");
}

TEST(PrintfLimits, WidthAndPrecision) {
    // Digits: rejected once the running value exceeds 21474836 before another digit.
    EXPECT_EQ(T("%214748369d", 1), 15);
    // Traced: 214748369 has reached 21474836 before its last digit, which is not above the limit,
    // so it passes. 2147483690 has reached 214748369 by then and is rejected.
    EXPECT_EQ(T("%2147483690d", 1), -1);
    EXPECT_EQ(T("%.214748369s", "ab"), 2);
    EXPECT_EQ(T("%.2147483690s", "ab"), -1);
    // Star: rejected above 214748360, in either direction for the width.
    EXPECT_EQ(T("%*d", 214748360, 1), 15);
    EXPECT_EQ(T("%*d", 214748361, 1), -1);
    EXPECT_EQ(T("%*d", -214748360, 1), 15);
    EXPECT_EQ(T("%*d", -214748361, 1), -1);
    // INT_MIN has no positive int counterpart, so it cannot simply be negated into a
    // left-justified width.
    EXPECT_EQ(T("%*d", INT_MIN, 1), -1);
    EXPECT_EQ(T("%.*s", 214748360, "ab"), 2);
    EXPECT_EQ(T("%.*s", 214748361, "ab"), -1);
    // Integer precision is capped at 512.
    EXPECT_EQ(S("%.600d", 1), std::string(511, '0') + "1");
    EXPECT_EQ(S("%+.513x|", 255), std::string(510, '0') + "ff|");
    // Sign plus 512 digits make 513 characters, so width 520 leaves seven spaces on the right.
    EXPECT_EQ(S("%-+520.600d|", -3), "-" + std::string(511, '0') + "3" + std::string(7, ' ') + "|");
    EXPECT_EQ(S("%#.600o", 8), std::string(510, '0') + "10");
    EXPECT_EQ(T("%.214748369d", 7), 15);
    // Floating precision beyond what the temporary buffer supports fails.
    EXPECT_EQ(T("%.214748012f", 1.0), -1);
    // 214748012 lies below the star limit of 214748360, so the format itself is accepted and the
    // failure comes from the floating buffer.
    EXPECT_EQ(T("%.*e", 214748012, 1.0), -1);
    EXPECT_EQ(T("%.214743389Lf", 1.0L), -1);
}

// ---- deviations from the C standard ----------------------------------------------------

TEST(PrintfDeviations, NullPointersAndPointers) {
    // The replacement text is treated as an ordinary string: precision 3 cuts it to "(nu", and the
    // zero flag pads with spaces.
    EXPECT_EQ(S("%s|%8s|%-8s|%.3s|%08s", nullptr, nullptr, nullptr, nullptr, nullptr),
              "(null)|  (null)|(null)  |(nu|  (null)");
    EXPECT_EQ(S("%ls|%S|%ws", nullptr, nullptr, nullptr), "(null)|(null)|(null)");
    EXPECT_EQ(S("%p|%8p|%-8p|%08p", nullptr, nullptr, nullptr, nullptr), "(nil)|   (nil)|(nil)   |   (nil)");
    void* p = reinterpret_cast<void*>(static_cast<uintptr_t>(0xABC123));
    // Zero padding goes between the prefix and the digits: 2 + 4 + 6 characters fill the width of
    // 12. The plus and space flags have no effect.
    EXPECT_EQ(S("%p|%12p|%-12p|%012p|%+p|% p", p, p, p, p, p, p),
              "0xabc123|    0xabc123|0xabc123    |0x0000abc123|0xabc123|0xabc123");
    EXPECT_EQ(S("%.10p|%.0p", p, p), "0xabc123|0xabc123");  // precision is always 0
    EXPECT_EQ(S("%p", reinterpret_cast<void*>(~static_cast<uintptr_t>(0))), "0xffffffffffffffff");
    EXPECT_EQ(W(L"%s|%ls|%p|%6p", nullptr, nullptr, nullptr, p), L"(null)|(null)|(nil)|0xabc123");
}

TEST(PrintfDeviations, ZeroFlagIgnoredForTextAndPrecision) {
    // A precision switches zero padding off, so 7 becomes "  007", while -7 without one is padded
    // after its sign.
    EXPECT_EQ(S("%05s|%05c|%-05d|%05.3d|%05d", "ab", 'x', 7, 7, -7), "   ab|    x|7    |  007|-0007");
    // Zero gets no 0x prefix. With precision 0, octal # still forces a single "0", but hex prints
    // nothing.
    EXPECT_EQ(S("%#x|%#X|%#o|%#.0o|%#.0x|%#5x", 0, 255, 0, 0, 0, 1), "0|0XFF|0|0||  0x1");
}

// ---- narrow / wide conversions ------------------------------------------------------

class PrintfUtf8 : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running, so systems without this locale report a
    // skip instead of false conversion failures.
    void SetUp() override {
        if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr) {
            GTEST_SKIP() << "no C.UTF-8 locale";
        }
    }
    // The locale outlives the test, and the C-locale test further down expects 0xE9 to fail.
    void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

TEST_F(PrintfUtf8, NarrowEngineConvertsWideArguments) {
    const wchar_t* word = L"h\u00e9!";  // 3 wide characters, 4 bytes
    EXPECT_EQ(S("%ls|%ws|%S|%wS", word, word, word, word), "h\xc3\xa9!|h\xc3\xa9!|h\xc3\xa9!|h\xc3\xa9!");
    EXPECT_EQ(S("%hS|%hC|%s|%c", "ab", 'c', "de", 'f'), "ab|c|de|f");
    EXPECT_EQ(S("%lc|%wc|%C|%lC", 0xE9, 0xE9, 0x20AC, 0x41), "\xc3\xa9|\xc3\xa9|\xe2\x82\xac|A");
    EXPECT_EQ(S("%6ls|%-6ls|%3lc|", word, word, 0xE9), "  h\xc3\xa9!|h\xc3\xa9!  | \xc3\xa9|");  // width in bytes
    EXPECT_EQ(S("%.2ls|%.1ls", word, word), "h\xc3\xa9|h");  // precision in wide characters
    // 0xD800 is a lone surrogate with no UTF-8 form. The next two cases put convertible text or a
    // width before it, and the whole call must still fail with an empty string.
    EXPECT_EQ(S("%lc", 0xD800), "<-1>");
    EXPECT_EQ(S("ok%ls", L"a\xD800"), "<-1>");
    EXPECT_EQ(S("%5ls", L"a\xD800"), "<-1>");
}

TEST_F(PrintfUtf8, WideEngineConvertsNarrowArguments) {
    const char* word = "h\xc3\xa9!";  // 4 bytes, 3 characters
    EXPECT_EQ(W(L"%s|%hs|%S|%hS", word, word, word, word), L"h\u00e9!|h\u00e9!|h\u00e9!|h\u00e9!");
    EXPECT_EQ(W(L"%ls|%lS|%ws|%wS", L"x\u00e9", L"y", L"z", L"w"), L"x\u00e9|y|z|w");
    EXPECT_EQ(W(L"%hls", "narrow"), L"narrow");  // h wins over l
    EXPECT_EQ(W(L"%c|%lc|%wc|%hc|%C|%hC|%lC|%wC", 0x20AC, 0x41, 0x42, 'c', 'd', 'e', 0xE9, 0x46),
              L"\u20ac|A|B|c|d|e|\u00e9|F");
    EXPECT_EQ(W(L"%5s|%-5s|", word, word), L"  h\u00e9!|h\u00e9!  |");  // width in wide characters
    // Three bytes cover 'h' and the two-byte character, giving two wide characters; two bytes
    // would end inside the second.
    EXPECT_EQ(W(L"%.1s|%.3s", word, word), L"h|h\u00e9");               // precision in bytes
    EXPECT_EQ(W(L"%.2s", word), L"<-1>");                               // cuts a character in two
    EXPECT_EQ(W(L"%s", "\xff"), L"<-1>");
    // 0xC3 opens a two-byte sequence, so alone it is incomplete.
    EXPECT_EQ(W(L"%hc", 0xC3), L"<-1>");
    // 2.25 is exact in binary, so one decimal is a true tie and rounds to the even digit, 2.2.
    EXPECT_EQ(W(L"%d|%5.1f|%-4x|", -12, 2.25, 255), L"-12|  2.2|ff  |");
}

TEST(PrintfConversions, WideCharacterOutsideCLocaleFails) {
    // Needs the "C" locale, which is in force at program start and again after the fixture's
    // TearDown. ASCII still converts there.
    EXPECT_EQ(S("%lc", 0xE9), "<-1>");
    EXPECT_EQ(S("%ls", L"\u00e9"), "<-1>");
    EXPECT_EQ(S("%lc|%ls", 'A', L"bc"), "A|bc");
}

// ---- floating conversions -----------------------------------------------------------

TEST(PrintfFloat, LargeBuffersAndWidths) {
    // Expected text comes from the C library, and ref is twice kOutCap so the reference is not
    // cut. The longest case, 1e1000L, has 1001 integer digits where long double has the range for
    // it.
    char ref[4096];
    std::snprintf(ref, sizeof ref, "%.600f", 1.0 / 3.0);
    EXPECT_EQ(S("%.600f", 1.0 / 3.0), ref);  // heap buffer
    std::snprintf(ref, sizeof ref, "%-700.3e|", -2.5);
    EXPECT_EQ(S("%-700.3e|", -2.5), ref);  // buffer sized by the width
    std::snprintf(ref, sizeof ref, "%.40Lf", 1.0L / 3.0L);
    EXPECT_EQ(S("%.40Lf", 1.0L / 3.0L), ref);
    std::snprintf(ref, sizeof ref, "%Lf", 1e1000L);
    EXPECT_EQ(S("%Lf", 1e1000L), ref);
    std::snprintf(ref, sizeof ref, "%f", 1e308);
    EXPECT_EQ(S("%f", 1e308), ref);
    // The negative star width means left-justified in 6, but "1.2e+03" already has seven
    // characters, so no padding appears.
    EXPECT_EQ(S("%5-.1f|%*.*g|", 2.25, -6, 2, 1234.5), "2.2  |1.2e+03|");
    EXPECT_EQ(T("%.700f", 1.0), 15);
}

TEST(PrintfHeader, CompilesAsC) {
    EXPECT_EQ(strprintf_c_header_check(), 0);
}

}  // namespace
