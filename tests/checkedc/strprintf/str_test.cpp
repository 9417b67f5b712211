// Bounds-checked string functions: every decision of the copy and
// concatenation cascades, run over one table for the narrow functions, the
// exported slow paths and the wide twins. Each destination sits between
// canary regions; a row lists the whole buffer after the call.

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "checkedc/checkedc.h"
#include "checkedc/strprintf/str_copy_support.h"

using strprintf_test::GuardedPage;
using strprintf_test::ReferenceCopy;

namespace {

// Chooses which of the four static functions of the operation set a row calls. Rows using kCpy or
// kCat leave count at 0, and the test does not pass it on.
enum class Op { kCpy, kNCpy, kCat, kNCat };
// kNull passes a null source, kOwn a separate terminated array built from srcText, and kInBuffer a
// pointer computed from dest, so that source and destination share one buffer.
enum class Src { kNull, kOwn, kInBuffer };

// A marker and not a real size: the narrow and wide sets have different limits, so one shared row
// cannot hold the number itself.
constexpr size_t kAboveLimit = static_cast<size_t>(-1);  // replaced by the kind's limit + 1

// In the text columns '~' stands for NUL; 'Z' is the untouched fill.
struct StrCase {
    // Shown in the failure trace. Some texts occur under more than one Op, so the text alone does
    // not always identify the row.
    const char* what;
    Op op;
    size_t destMax;    // kAboveLimit: one above the limit
    // The length of this text sets the size of the buffer, independently of destMax. A row with
    // destMax 0 still has four characters here, to show that none of them is touched.
    const char* init;  // the whole destination buffer before the call
    // Placed so that its last character is at dest[-1]. Up to eight characters fit in the region
    // reserved for it; a longer text would overwrite the leading guard.
    const char* pre;   // characters right before the destination (may run into it)
    Src src;
    const char* srcText;  // Src::kOwn
    // Counted in characters, not bytes, so it means the same for the wide functions. Negative
    // offsets reach into pre.
    long srcOffset;       // Src::kInBuffer: relative to dest
    size_t count;         // bounded variants only; kAboveLimit allowed
    int ret;
    // Must have as many characters as init. A failure that clears shows up as a changed first
    // character with the rest as before.
    const char* expect;  // the whole destination buffer after the call
};

// Several rows exist to fix the order of the checks, by breaking two rules at once. In "too long
// is tested before overlap", src is dest + 3 and holds "abcd", with destMax 3. No terminator lies
// within three characters, so the range error is expected, although the five characters of a full
// copy would also overlap the source. When adding a row, put it under its operation and break only
// the rules whose order it is meant to settle.
const StrCase kCases[] = {
    // ---- copy ----
    {"fits with terminator", Op::kCpy, 4, "ZZZZ", "", Src::kOwn, "abc", 0, 0, SEC_EOK, "abc~"},
    {"no room for terminator", Op::kCpy, 3, "ZZZ", "", Src::kOwn, "abc", 0, 0, SEC_ERANGE_CLEARED, "~ZZ"},
    {"empty source", Op::kCpy, 2, "ZZ", "", Src::kOwn, "", 0, 0, SEC_EOK, "~Z"},
    {"destMax 0 beats null source", Op::kCpy, 0, "ZZZZ", "", Src::kNull, nullptr, 0, 0, ERANGE, "ZZZZ"},
    {"destMax above limit", Op::kCpy, kAboveLimit, "ZZZZ", "", Src::kOwn, "a", 0, 0, ERANGE, "ZZZZ"},
    {"null source clears first", Op::kCpy, 4, "ZZZZ", "", Src::kNull, nullptr, 0, 0, SEC_EINVAL_CLEARED, "~ZZZ"},
    {"dest equals src, fits", Op::kCpy, 4, "abc~", "", Src::kInBuffer, nullptr, 0, 0, SEC_EOK, "abc~"},
    {"dest equals src, too long", Op::kCpy, 4, "abcd", "", Src::kInBuffer, nullptr, 0, 0, SEC_ERANGE_CLEARED, "~bcd"},
    {"src just after dest overlaps", Op::kCpy, 8, "abc~ZZZZ", "", Src::kInBuffer, nullptr, 1, 0, SEC_EOVERLAP_CLEARED,
     "~bc~ZZZZ"},
    {"src before dest runs into it", Op::kCpy, 5, "ab~ZZ", "xy", Src::kInBuffer, nullptr, -2, 0, SEC_EOVERLAP_CLEARED,
     "~b~ZZ"},
    {"src before dest ends in time", Op::kCpy, 4, "ZZZZ", "xy~", Src::kInBuffer, nullptr, -3, 0, SEC_EOK, "xy~Z"},
    {"too long is tested before overlap", Op::kCpy, 3, "ZZZabcd~", "", Src::kInBuffer, nullptr, 3, 0,
     SEC_ERANGE_CLEARED, "~ZZabcd~"},

    // ---- bounded copy ----
    {"count cuts the source", Op::kNCpy, 8, "ZZZZZZZZ", "", Src::kOwn, "abcdef", 0, 3, SEC_EOK, "abc~ZZZZ"},
    {"count 0 gives empty", Op::kNCpy, 8, "ZZZZZZZZ", "", Src::kOwn, "abcdef", 0, 0, SEC_EOK, "~ZZZZZZZ"},
    {"null source before count 0", Op::kNCpy, 4, "ZZZZ", "", Src::kNull, nullptr, 0, 0, SEC_EINVAL_CLEARED, "~ZZZ"},
    {"count above limit", Op::kNCpy, 4, "ZZZZ", "", Src::kOwn, "a", 0, kAboveLimit, SEC_ERANGE_CLEARED, "~ZZZ"},
    {"count >= destMax, source too long", Op::kNCpy, 4, "ZZZZ", "", Src::kOwn, "abcd", 0, 4, SEC_ERANGE_CLEARED,
     "~ZZZ"},
    {"count >= destMax, source fits", Op::kNCpy, 4, "ZZZZ", "", Src::kOwn, "abc", 0, 10, SEC_EOK, "abc~"},
    {"count = destMax - 1, longer source", Op::kNCpy, 4, "ZZZZ", "", Src::kOwn, "abcdef", 0, 3, SEC_EOK, "abc~"},
    {"dest equals src terminates at n", Op::kNCpy, 8, "abcdef~Z", "", Src::kInBuffer, nullptr, 0, 3, SEC_EOK,
     "abc~ef~Z"},
    {"overlap", Op::kNCpy, 8, "abcdef~Z", "", Src::kInBuffer, nullptr, 2, 3, SEC_EOVERLAP_CLEARED, "~bcdef~Z"},
    {"destMax 0", Op::kNCpy, 0, "ZZZZ", "", Src::kOwn, "a", 0, 1, ERANGE, "ZZZZ"},

    // ---- concatenation ----
    {"appends", Op::kCat, 8, "abcd~ZZZ", "", Src::kOwn, "xyz", 0, 0, SEC_EOK, "abcdxyz~"},
    {"does not fit", Op::kCat, 8, "abcd~ZZZ", "", Src::kOwn, "wxyz", 0, 0, SEC_ERANGE_CLEARED, "~bcd~ZZZ"},
    {"onto empty", Op::kCat, 3, "~ZZ", "", Src::kOwn, "ab", 0, 0, SEC_EOK, "ab~"},
    {"unterminated dest", Op::kCat, 8, "abcdefgh", "", Src::kOwn, "x", 0, 0, SEC_EINVAL_CLEARED, "~bcdefgh"},
    {"src equals dest", Op::kCat, 8, "abc~ZZZZ", "", Src::kInBuffer, nullptr, 0, 0, SEC_ERANGE_CLEARED, "~bc~ZZZZ"},
    {"src inside dest's string", Op::kCat, 8, "abcd~ZZZ", "", Src::kInBuffer, nullptr, 2, 0, SEC_EOVERLAP_CLEARED,
     "~bcd~ZZZ"},
    {"src where the terminator goes", Op::kCat, 8, "ab~Zcd~Z", "", Src::kInBuffer, nullptr, 4, 0, SEC_EOVERLAP_CLEARED,
     "~b~Zcd~Z"},
    {"src in dest beyond the result", Op::kCat, 8, "ab~ZZcd~", "", Src::kInBuffer, nullptr, 5, 0, SEC_EOK, "abcd~cd~"},
    {"unterminated, src right after", Op::kCat, 4, "abcdxy~Z", "", Src::kInBuffer, nullptr, 4, 0, SEC_EINVAL_CLEARED,
     "~bcdxy~Z"},
    {"unterminated, src inside", Op::kCat, 8, "abcdefgh", "", Src::kInBuffer, nullptr, 3, 0, SEC_EOVERLAP_CLEARED,
     "~bcdefgh"},
    {"src before dest runs into it", Op::kCat, 8, "ab~ZZZZZ", "xy", Src::kInBuffer, nullptr, -2, 0,
     SEC_EOVERLAP_CLEARED, "~b~ZZZZZ"},
    {"src before dest ends in time", Op::kCat, 8, "ab~ZZZZZ", "x~", Src::kInBuffer, nullptr, -2, 0, SEC_EOK,
     "abx~ZZZZ"},
    {"exact fit", Op::kCat, 4, "ab~Z", "", Src::kOwn, "c", 0, 0, SEC_EOK, "abc~"},
    {"one too many", Op::kCat, 4, "ab~Z", "", Src::kOwn, "cd", 0, 0, SEC_ERANGE_CLEARED, "~b~Z"},
    {"null source", Op::kCat, 4, "abcd", "", Src::kNull, nullptr, 0, 0, SEC_EINVAL_CLEARED, "~bcd"},
    {"destMax 0", Op::kCat, 0, "ZZZZ", "", Src::kOwn, "a", 0, 0, ERANGE, "ZZZZ"},

    // ---- bounded concatenation ----
    {"count cuts the source", Op::kNCat, 8, "abcd~ZZZ", "", Src::kOwn, "xyz123", 0, 3, SEC_EOK, "abcdxyz~"},
    {"count 0 keeps dest", Op::kNCat, 8, "abcd~ZZZ", "", Src::kOwn, "xyz", 0, 0, SEC_EOK, "abcd~ZZZ"},
    {"count above limit before unterminated", Op::kNCat, 8, "abcdefgh", "", Src::kOwn, "x", 0, kAboveLimit,
     SEC_ERANGE_CLEARED, "~bcdefgh"},
    {"null source before count", Op::kNCat, 4, "ab~Z", "", Src::kNull, nullptr, 0, kAboveLimit, SEC_EINVAL_CLEARED,
     "~b~Z"},
    {"does not fit", Op::kNCat, 8, "abcd~ZZZ", "", Src::kOwn, "wxyz", 0, 4, SEC_ERANGE_CLEARED, "~bcd~ZZZ"},
    {"unterminated, src right after", Op::kNCat, 4, "abcdxy~Z", "", Src::kInBuffer, nullptr, 4, 5, SEC_EINVAL_CLEARED,
     "~bcdxy~Z"},
    {"unterminated dest", Op::kNCat, 8, "abcdefgh", "", Src::kOwn, "x", 0, 1, SEC_EINVAL_CLEARED, "~bcdefgh"},
    {"src equals dest", Op::kNCat, 8, "abc~ZZZZ", "", Src::kInBuffer, nullptr, 0, 1, SEC_ERANGE_CLEARED, "~bc~ZZZZ"},
};

// Declared without a definition, so a character type that has no specialisation fails to build
// instead of getting an arbitrary fill.
template <typename C>
C Canary();
template <>
char Canary<char>() {
    // Outside ASCII, so it differs from every character the table can write, NUL and 'Z' included.
    return static_cast<char>(0xA5);
}
template <>
wchar_t Canary<wchar_t>() {
    return static_cast<wchar_t>(0x5AA5A55A);
}

// Adds no terminator: "abcd" gives exactly four characters, which the rows with an unterminated
// destination depend on. A NUL appears only where the text has '~'.
template <typename C>
std::vector<C> Decode(const char* s) {
    std::vector<C> out;
    for (; *s != '\0'; ++s) {
        out.push_back(*s == '~' ? C(0) : static_cast<C>(*s));
    }
    return out;
}

// Gives the functions common names, so that one test body can run over every set. A set must
// supply Char, kLimit and the four calls; kLimit + 1 is the smallest capacity the tests expect to
// be refused.
struct NarrowOps {
    using Char = char;
    static constexpr size_t kLimit = SEC_MEM_MAX_LEN;
    static int Cpy(char* d, size_t m, const char* s) { return strcpy_s(d, m, s); }
    static int NCpy(char* d, size_t m, const char* s, size_t n) { return strncpy_s(d, m, s, n); }
    static int Cat(char* d, size_t m, const char* s) { return strcat_s(d, m, s); }
    static int NCat(char* d, size_t m, const char* s, size_t n) { return strncat_s(d, m, s, n); }
};

// The exported slow paths carry the same contract as the functions.
struct NarrowSlowOps : NarrowOps {
    // Hides the inherited Cpy, as NCpy below hides its counterpart. The calls are resolved at
    // compile time through the Ops type, so no virtual functions are needed. Cat and NCat are
    // inherited, so the concatenation rows run the same functions as in NarrowOps.
    static int Cpy(char* d, size_t m, const char* s) { return strcpy_error(d, m, s); }
    static int NCpy(char* d, size_t m, const char* s, size_t n) { return strncpy_error(d, m, s, n); }
};

// Capacities, counts and the limit are in wchar_t units, which is why the table's numbers serve
// both widths unchanged.
struct WideOps {
    using Char = wchar_t;
    static constexpr size_t kLimit = SEC_WMEM_MAX_LEN;
    static int Cpy(wchar_t* d, size_t m, const wchar_t* s) { return wcscpy_s(d, m, s); }
    static int NCpy(wchar_t* d, size_t m, const wchar_t* s, size_t n) { return wcsncpy_s(d, m, s, n); }
    static int Cat(wchar_t* d, size_t m, const wchar_t* s) { return wcscat_s(d, m, s); }
    static int NCat(wchar_t* d, size_t m, const wchar_t* s, size_t n) { return wcsncat_s(d, m, s, n); }
};

// Holds no state; it exists so that each typed test is instantiated once per operation set. The
// suite has to be registered with its type list before the first TYPED_TEST that uses it.
template <typename Ops>
class StrCascade : public ::testing::Test {};
using OpSets = ::testing::Types<NarrowOps, NarrowSlowOps, WideOps>;
TYPED_TEST_SUITE(StrCascade, OpSets);

// For each row, lays out a fresh buffer, takes a snapshot, makes one call, and compares the whole
// buffer with the snapshot after the expected destination is laid over it. A stray write on either
// side of the destination therefore fails the row as surely as a wrong result.
TYPED_TEST(StrCascade, EveryDecisionOfTheTable) {
    using Ops = TypeParam;
    using C = typename Ops::Char;
    constexpr size_t kGuard = 16;
    constexpr size_t kPre = 8;
    for (const StrCase& row : kCases) {
        SCOPED_TRACE(row.what);
        const std::vector<C> init = Decode<C>(row.init);
        const std::vector<C> expect = Decode<C>(row.expect);
        const std::vector<C> pre = Decode<C>(row.pre);
        // With unequal lengths the overlay below would either spill into the trailing guard or
        // leave part of the destination at its old contents, and the comparison would mean
        // something else.
        ASSERT_EQ(init.size(), expect.size());

        // [guard][pre region][dest][guard]
        std::vector<C> buf(kGuard + kPre + init.size() + kGuard, Canary<C>());
        // With eight characters in init, the buffer has 16 + 8 + 8 + 16 = 48 elements, dest is at
        // index 24 and the trailing guard starts at 32.
        C* const dest = buf.data() + kGuard + kPre;
        for (size_t i = 0; i < init.size(); ++i) {
            dest[i] = init[i];
        }
        // Right-aligned against dest: "xy~" goes to indices 21 to 23, so srcOffset -3 points at
        // the 'x'.
        for (size_t i = 0; i < pre.size(); ++i) {
            buf[kGuard + kPre - pre.size() + i] = pre[i];
        }
        // Taken after init and pre are in place, so that anything the call changes outside the
        // destination shows up as a difference.
        const std::vector<C> before = buf;

        // srcText is null for the other kinds of source, and Decode would dereference it, hence
        // the empty vector.
        const std::vector<C> own = row.srcText != nullptr ? Decode<C>(row.srcText) : std::vector<C>();
        std::vector<C> ownTerminated(own);
        // Decode leaves the terminator out. It must be added before data() is taken below, since
        // growing the vector can move its storage.
        ownTerminated.push_back(C(0));
        const C* src = nullptr;
        if (row.src == Src::kOwn) {
            src = ownTerminated.data();
        } else if (row.src == Src::kInBuffer) {
            src = dest + row.srcOffset;
        }
        // The claimed capacity is then far larger than the real buffer, so such a row must expect
        // the call to be refused with nothing written.
        const size_t destMax = row.destMax == kAboveLimit ? Ops::kLimit + 1 : row.destMax;
        const size_t count = row.count == kAboveLimit ? Ops::kLimit + 1 : row.count;

        int ret = -1;
        switch (row.op) {
            case Op::kCpy:
                ret = Ops::Cpy(dest, destMax, src);
                break;
            case Op::kNCpy:
                ret = Ops::NCpy(dest, destMax, src, count);
                break;
            case Op::kCat:
                ret = Ops::Cat(dest, destMax, src);
                break;
            case Op::kNCat:
                ret = Ops::NCat(dest, destMax, src, count);
                break;
        }
        // Not fatal, so the buffer is still compared and the remaining rows still run after a
        // wrong return value.
        EXPECT_EQ(ret, row.ret);
        std::vector<C> after(before);
        for (size_t i = 0; i < expect.size(); ++i) {
            after[kGuard + kPre + i] = expect[i];
        }
        EXPECT_TRUE(buf == after) << "buffer or canaries differ";
    }
}

TYPED_TEST(StrCascade, NullDestinationAndLimits) {
    using Ops = TypeParam;
    using C = typename Ops::Char;
    const C src[] = {C('a'), C(0)};
    // Null destination: EINVAL, but the capacity test comes first.
    EXPECT_EQ(Ops::Cpy(nullptr, 4, src), EINVAL);
    EXPECT_EQ(Ops::NCpy(nullptr, 4, src, 1), EINVAL);
    EXPECT_EQ(Ops::Cat(nullptr, 4, src), EINVAL);
    EXPECT_EQ(Ops::NCat(nullptr, 4, src, 1), EINVAL);
    // Every argument is bad here, and the expected ERANGE shows that the capacity decides before
    // either pointer is looked at.
    EXPECT_EQ(Ops::Cpy(nullptr, 0, nullptr), ERANGE);
    EXPECT_EQ(Ops::NCat(nullptr, Ops::kLimit + 1, src, 1), ERANGE);
    // The largest capacity is accepted.
    C dest[4] = {C('Z'), C('Z'), C('Z'), C('Z')};
    // dest has only four elements, but a one-character source needs just two of them. The check of
    // dest[2] below shows that the rest of the stated capacity is not filled.
    EXPECT_EQ(Ops::Cpy(dest, Ops::kLimit, src), SEC_EOK);
    EXPECT_EQ(dest[0], C('a'));
    EXPECT_EQ(dest[1], C(0));
    EXPECT_EQ(dest[2], C('Z'));
}

// Uses a capacity that is above the wide limit but within the narrow one, so the two families must
// disagree on the same number.
TEST(StrWide, CapacityAboveWideLimit) {
    wchar_t dest[4] = {L'Z', L'Z', L'Z', L'Z'};
    EXPECT_EQ(wcscpy_s(dest, 0x20000000, L"a"), ERANGE);
    EXPECT_EQ(wcsncpy_s(dest, 0x20000000, L"a", 1), ERANGE);
    EXPECT_EQ(wcscat_s(dest, 0x20000000, L"a"), ERANGE);
    EXPECT_EQ(wcsncat_s(dest, 0x20000000, L"a", 1), ERANGE);
    EXPECT_EQ(dest[0], L'Z');
    // A narrow call accepts the same capacity.
    char narrow[4] = "ZZZ";
    // Only "a" and its terminator are written, so the four-byte array is large enough despite the
    // stated capacity.
    EXPECT_EQ(strcpy_s(narrow, 0x20000000, "a"), SEC_EOK);
}

// ---- tokenisers ----

template <typename C>
std::basic_string<C> Widen(const char* s) {
    // Unlike Decode, gives '~' no special meaning. The result is a string, so a terminator always
    // follows the last character, and the tokenisers need one to stop at.
    std::basic_string<C> out;
    for (; *s != '\0'; ++s) {
        out.push_back(static_cast<C>(*s));
    }
    return out;
}

// Lets the typed tests name one function for both character types; only the two specialisations
// below have a definition.
template <typename C>
C* Tok(C* token, const C* delim, C** ctx);
template <>
char* Tok<char>(char* token, const char* delim, char** ctx) {
    return strtok_s(token, delim, ctx);
}
template <>
wchar_t* Tok<wchar_t>(wchar_t* token, const wchar_t* delim, wchar_t** ctx) {
    return wcstok_s(token, delim, ctx);
}

template <typename C>
class Tokenizer : public ::testing::Test {};
using CharKinds = ::testing::Types<char, wchar_t>;
TYPED_TEST_SUITE(Tokenizer, CharKinds);

// Splits text completely and returns the tokens joined with '|'.
template <typename C>
std::string Split(const char* text, const char* delims) {
    // A modifiable copy, because the tokeniser overwrites delimiters in place. For an empty text,
    // &s[0] is the terminator, which is still a valid string to pass.
    std::basic_string<C> s = Widen<C>(text);
    const std::basic_string<C> d = Widen<C>(delims);
    C* ctx = nullptr;
    std::string joined;
    // Only the first call passes the text. Later calls pass null and continue from the position
    // kept in ctx, so the same ctx must be used throughout.
    for (C* t = Tok<C>(&s[0], d.c_str(), &ctx); t != nullptr; t = Tok<C>(nullptr, d.c_str(), &ctx)) {
        for (C* p = t; *p != 0; ++p) {
            joined.push_back(static_cast<char>(*p));
        }
        // Written after each token, not between them: no tokens gives "", while an empty token
        // would show as a '|' of its own.
        joined.push_back('|');
        // Bounds the loop if the tokeniser keeps returning tokens. Even an empty token adds one
        // character, so the test ends with a mismatch instead of hanging.
        if (joined.size() > 64) {
            break;
        }
    }
    return joined;
}

TYPED_TEST(Tokenizer, SplitsAndSkipsDelimiterRuns) {
    using C = TypeParam;
    // The leading comma is skipped and the pair of commas acts as one separator, so no empty
    // tokens appear.
    EXPECT_EQ(Split<C>(",a,,b", ","), "a|b|");
    EXPECT_EQ(Split<C>("  x y\tz  ", " \t"), "x|y|z|");
    EXPECT_EQ(Split<C>(",,,", ","), "");
    EXPECT_EQ(Split<C>("", ","), "");
    EXPECT_EQ(Split<C>("a,b c", ""), "a,b c|");  // empty delimiter set: one token
    EXPECT_EQ(Split<C>("one", ";"), "one|");
}

// Checks the saved position after each call. In "ab,cd" the comma is at index 2, the second token
// at 3 and the terminator at 5, which gives the offsets below.
TYPED_TEST(Tokenizer, ContextPositionsAndNullArguments) {
    using C = TypeParam;
    std::basic_string<C> s = Widen<C>("ab,cd");
    const std::basic_string<C> d = Widen<C>(",");
    C* const base = &s[0];
    C* ctx = nullptr;
    EXPECT_EQ(Tok<C>(base, d.c_str(), &ctx), base);
    EXPECT_EQ(base[2], C(0));  // delimiter overwritten
    EXPECT_EQ(ctx, base + 3);  // character after it
    EXPECT_EQ(Tok<C>(nullptr, d.c_str(), &ctx), base + 3);
    EXPECT_EQ(ctx, base + 5);  // token ended the string: the terminator
    // Once at the terminator, a further call returns null and leaves the context there, so
    // repeated calls cannot walk past the end.
    EXPECT_EQ(Tok<C>(nullptr, d.c_str(), &ctx), nullptr);
    EXPECT_EQ(ctx, base + 5);

    // Null context or delimiters: null and nothing changes.
    std::basic_string<C> t = Widen<C>("x,y");
    // A known non-null value, so that a write through the context pointer in the refused call
    // would be noticed.
    C* keep = base;
    EXPECT_EQ(Tok<C>(&t[0], d.c_str(), nullptr), nullptr);
    EXPECT_EQ(Tok<C>(&t[0], nullptr, &keep), nullptr);
    EXPECT_EQ(keep, base);
    EXPECT_EQ(t, Widen<C>("x,y"));
    // With neither a string nor a saved position there is nothing to continue from, and null is
    // expected.
    C* nullCtx = nullptr;
    EXPECT_EQ(Tok<C>(nullptr, d.c_str(), &nullCtx), nullptr);

    // Only delimiters left: context moves to the terminator.
    std::basic_string<C> u = Widen<C>(",,");
    C* c2 = nullptr;
    EXPECT_EQ(Tok<C>(&u[0], d.c_str(), &c2), nullptr);
    EXPECT_EQ(c2, &u[0] + 2);
}

// ---- line reader ----

// The short-string scan of strcpy_s / strncpy_s reads the source in 16-byte
// blocks: for every length around the block and scan sizes, at every
// alignment, and with the source's terminator as the last byte before an
// unreadable page, the results must be those of the plain definition
// (terminated copy or the failure that writes only dest[0]) and no byte past
// the copy may change.
TEST(StrCopy, ShortScanEveryLengthAlignmentAndPageEnd) {
    GuardedPage guarded;
    ASSERT_TRUE(guarded.ok());
    const size_t pageSize = guarded.size;
    char* const pageStart = guarded.start;

    constexpr size_t kMaxLen = 140;
    // The highest index used is 15 + 140 = 155, for the terminator at the largest alignment and
    // length.
    std::vector<char> own(kMaxLen + 16 + 1);
    for (size_t len = 0; len <= kMaxLen; ++len) {
        for (size_t align = 0; align < 16; ++align) {
            // One source in an ordinary buffer, one whose terminator ends the page.
            char* const sources[] = {own.data() + align, pageStart + pageSize - (len + 1) - align % 2};
            // In the page, an even align puts the terminator on the last readable byte and an odd
            // one puts it one byte earlier. The varying length is what moves the start of that
            // source through the alignments.
            for (char* src : sources) {
                std::memset(src, 'a' + static_cast<int>(len % 26), len);
                src[len] = '\0';
                // The first capacity is one short of what the terminator needs, the second an
                // exact fit, and the others leave room to spare.
                for (size_t destMax : {len, len + 1, len + 9, size_t{200}}) {
                    // Happens when len is 0. A zero capacity is refused without writing to dest,
                    // which the expectation below does not describe.
                    if (destMax == 0) {
                        continue;
                    }
                    SCOPED_TRACE(testing::Message() << "len " << len << " align " << align << " destMax " << destMax);
                    std::vector<char> dest(destMax + 8, 'Z');
                    std::vector<char> want = dest;
                    int wantRet = SEC_ERANGE_CLEARED;
                    // At len 16, a capacity of 16 fails and changes only the first byte, while 17
                    // succeeds and copies 17 bytes, the terminator being the last.
                    if (len < destMax) {
                        std::memcpy(want.data(), src, len + 1);
                        wantRet = SEC_EOK;
                    } else {
                        want[0] = '\0';
                    }
                    ASSERT_EQ(strcpy_s(dest.data(), destMax, src), wantRet);
                    ASSERT_EQ(dest, want);

                    // strncpy_s with a count below destMax cuts the source after count characters.
                    for (size_t count : {len / 2, len, len + 1}) {
                        // With count below destMax, the copied length is at most count, so the
                        // terminator always fits and success is the only right answer for every
                        // case that remains.
                        if (count == 0 || count >= destMax) {
                            continue;
                        }
                        SCOPED_TRACE(testing::Message() << "count " << count);
                        std::vector<char> got(destMax + 8, 'Z');
                        std::vector<char> expect = got;
                        // The shorter of the two ends the copy. At len 20, count 10 gives 10
                        // characters, and count 21 gives 20 because the source's terminator comes
                        // first.
                        const size_t n = std::min(len, count);
                        std::memcpy(expect.data(), src, n);
                        expect[n] = '\0';
                        ASSERT_EQ(strncpy_s(got.data(), destMax, src, count), SEC_EOK);
                        ASSERT_EQ(got, expect);
                    }
                }
            }
        }
    }
}

// Source and destination in one buffer, the destination at every offset from
// the source within a block either side of the string: overlap is decided on
// the n + 1 characters, whatever block of the scan holds the terminator.
TEST(StrCopy, OverlapAtEveryOffsetAroundTheScanBlocks) {
    std::vector<char> buffer(512);
    for (size_t len = 0; len <= 80; ++len) {
        for (size_t align : {0, 5, 15}) {
            // Leaves room on both sides: dest starts between index 111 and 320, and even the
            // largest capacity of 100 from there ends at 420, inside the 512 bytes.
            const size_t at = 208 + align;
            // Signed, because dest also lies before src. The extra 17 on each side goes one past a
            // 16-byte block, so cases with and without overlap are both reached.
            for (long shift = -static_cast<long>(len) - 17; shift <= static_cast<long>(len) + 17; ++shift) {
                for (size_t destMax : {len, len + 1, size_t{100}}) {
                    // An empty source makes the third value 0 as well, so that case runs strcpy_s
                    // a second time.
                    for (size_t count : {size_t{0}, len / 2 + 1, len, size_t{200}}) {
                        if (destMax == 0) {
                            continue;
                        }
                        SCOPED_TRACE(testing::Message() << "len " << len << " align " << align << " shift " << shift
                                                        << " destMax " << destMax << " count " << count);
                        // The previous call may have changed the buffer, so it is filled anew each
                        // time. The pattern contains no NUL, which leaves the one written at at +
                        // len as the only terminator.
                        for (size_t i = 0; i < buffer.size(); ++i) {
                            buffer[i] = static_cast<char>('A' + i % 23);
                        }
                        buffer[at + len] = '\0';
                        std::vector<char> want = buffer;
                        const bool bounded = count != 0;  // 0 here stands for strcpy_s
                        // The expected result is computed inside a copy of the whole buffer with
                        // the same offsets, so source and destination overlap there exactly as in
                        // the real call.
                        const int wantRet =
                            ReferenceCopy(want.data() + at + shift, destMax, want.data() + at, bounded, count);
                        char* const dest = buffer.data() + at + shift;
                        const int ret = bounded ? strncpy_s(dest, destMax, buffer.data() + at, count)
                                                : strcpy_s(dest, destMax, buffer.data() + at);
                        ASSERT_EQ(ret, wantRet);
                        ASSERT_EQ(buffer, want);
                    }
                }
            }
        }
    }
}

// A source with no terminator before an unreadable page: the scan must stop at
// its bound (count, or destMax) at every alignment of the run's start.
TEST(StrCopy, UnterminatedSourceEndingAtAnUnreadablePage) {
    GuardedPage guarded;
    ASSERT_TRUE(guarded.ok());
    const size_t pageSize = guarded.size;
    char* const pageStart = guarded.start;
    // No byte of the page is NUL, so a scan that goes beyond its bound runs into the unreadable
    // page and faults instead of passing unnoticed.
    std::memset(pageStart, 'u', pageSize);
    for (size_t run = 1; run <= 140; ++run) {
        const char* const src = pageStart + pageSize - run;  // run characters, then the unreadable page
        SCOPED_TRACE(testing::Message() << "run " << run);
        std::vector<char> dest(run + 16, 'Z');
        std::vector<char> want = dest;
        want[0] = '\0';
        // The capacity equals the readable run: all run characters may be examined, but not the
        // one after them.
        ASSERT_EQ(strcpy_s(dest.data(), run, src), SEC_ERANGE_CLEARED);
        ASSERT_EQ(dest, want);
        // The count is larger than the capacity and reaches beyond the page, so destMax has to be
        // the bound that stops the scan. dest still holds the cleared result of the previous call,
        // and the same contents are expected again.
        ASSERT_EQ(strncpy_s(dest.data(), run, src, run + 5), SEC_ERANGE_CLEARED);
        ASSERT_EQ(dest, want);
        // The capacity of run + 1 is above both counts, so the count ends the copy and it succeeds
        // without any terminator. For run 140 the counts are 71 and 140.
        for (size_t count : {run / 2 + 1, run}) {
            std::vector<char> got(run + 16, 'Z');
            std::vector<char> expect = got;
            std::memset(expect.data(), 'u', count);
            expect[count] = '\0';
            ASSERT_EQ(strncpy_s(got.data(), run + 1, src, count), SEC_EOK);
            ASSERT_EQ(got, expect);
        }
    }
}

// Replaces the process's stdin, because gets_s takes no stream argument. The redirection is not
// undone afterwards, so each test has to call Feed before it reads.
class GetsFixture : public ::testing::Test {
protected:
    // Returns void because the fatal ASSERT macros need that. The length is passed separately, so
    // the text may contain any bytes.
    void Feed(const char* text, size_t n) {
        char path[] = "/tmp/strprintf_gets_XXXXXX";
        // mkstemp writes the generated name into path, which must therefore be a modifiable array;
        // the same name is used again below.
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text, n), static_cast<ssize_t>(n));
        close(fd);
        ASSERT_NE(std::freopen(path, "r", stdin), nullptr);
        // Only after freopen, which opens the file by name. The open stream keeps the data
        // readable, and no file is left behind when the test ends.
        unlink(path);
    }
};

TEST_F(GetsFixture, ReadsLinesAndStripsLineEnds) {
    const char text[] = "hi\r\nplain\nx\n\r\n\nhello world\nlast";
    // The literal's own NUL is left out, so the input really ends after "last" with no line feed.
    Feed(text, sizeof text - 1);
    char buf[32];
    EXPECT_EQ(gets_s(buf, sizeof buf), buf);
    EXPECT_STREQ(buf, "hi");
    EXPECT_EQ(gets_s(buf, sizeof buf), buf);
    EXPECT_STREQ(buf, "plain");
    EXPECT_EQ(gets_s(buf, sizeof buf), buf);
    EXPECT_STREQ(buf, "x");
    EXPECT_EQ(gets_s(buf, sizeof buf), buf);  // the lone "\r\n"
    EXPECT_STREQ(buf, "");
    // An empty line still returns the buffer; only the return value tells it apart from the end of
    // input.
    EXPECT_EQ(gets_s(buf, sizeof buf), buf);
    EXPECT_STREQ(buf, "");
    // At most size - 1 bytes per call.
    char small[7];
    std::memset(small, 'Z', sizeof small);
    // Size 6 allows five characters and the terminator, so "hello" fills indices 0 to 5 and index
    // 6 must keep its 'Z'. The rest of the line stays in the stream, and the next call returns it
    // with its leading space.
    EXPECT_EQ(gets_s(small, 6), small);
    EXPECT_STREQ(small, "hello");
    EXPECT_EQ(small[6], 'Z');
    EXPECT_EQ(gets_s(buf, sizeof buf), buf);
    EXPECT_STREQ(buf, " world");
    EXPECT_EQ(gets_s(buf, sizeof buf), buf);  // last line without a line feed
    EXPECT_STREQ(buf, "last");
    EXPECT_EQ(gets_s(buf, sizeof buf), nullptr);  // end of input
}

// The line fed in must survive all three refused calls: the final read returning "abc" proves that
// none of them consumed input.
TEST_F(GetsFixture, InvalidArgumentsReadNothing) {
    Feed("abc\n", 4);
    char buf[8] = "ZZZZZZZ";
    EXPECT_EQ(gets_s(nullptr, 8), nullptr);
    EXPECT_EQ(gets_s(buf, 0), nullptr);
    // Refused for its size alone; buf is much smaller, and its contents are checked to be
    // unchanged.
    EXPECT_EQ(gets_s(buf, 0x80000000UL), nullptr);
    EXPECT_STREQ(buf, "ZZZZZZZ");
    EXPECT_EQ(gets_s(buf, sizeof buf), buf);  // the line is still there
    EXPECT_STREQ(buf, "abc");
}

TEST(StrVersion, NumberAndBanner) {
    unsigned short v = 0;
    const char* banner = GetOviTesselVersion(&v);
    EXPECT_EQ(v, 0x050B);
    ASSERT_NE(banner, nullptr);
    EXPECT_NE(std::strstr(banner, "OviTessel"), nullptr);
    // The out pointer is optional, and the same pointer is expected back, so the banner is not
    // built anew for each call.
    EXPECT_EQ(GetOviTesselVersion(nullptr), banner);
}

}  // namespace
