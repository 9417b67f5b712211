// Differential tests against the C library: for generated formats on which
// this library agrees with the C standard, the output must equal vsnprintf's
// (vswprintf's for the wide engine) byte for byte, and every public function
// must follow its return-value table when destMax sweeps across the length.

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "checkedc/checkedc.h"
#include "support/test_support.h"

namespace {

// Builds format strings from tables of flags, widths, precisions and length modifiers, and passes
// each with its arguments to Check or CheckWide. Check hands its va_list to a NarrowCase, which
// takes the expected text from the C library and then formats again into fresh guarded buffers of
// shrinking size. CheckWide does the same for wide text in a single function. Both copy the
// va_list before each formatting call, because a call uses it up. Mismatches are counted in a
// stats object owned by the test, which requires zero failures at its end.
constexpr unsigned char kFill = 0xA5;
// Must exceed the longest reference text. With a 15-bit exponent in long double, "%Lf" of LDBL_MAX
// alone prints 4933 integer digits, a point and six decimals.
constexpr size_t kRefCap = 8192;

struct Stats {
    size_t cases = 0;
    // Counts failed checks, not failed cases: one narrow case makes several checks, so this can
    // grow faster than cases.
    size_t failures = 0;
};

// destMax characters of kFill between canaries, read through its bytes.
class Guarded {
public:
    explicit Guarded(size_t destMax) : buf_(destMax, kFill) {}
    char* dest() { return buf_.data(); }
    bool GuardsIntact() const { return buf_.CanariesIntact(); }
    // dest[from, to) equals expected[from, to).
    bool Same(const std::string& expected, size_t from, size_t to) const {
        // An empty or reversed range counts as equal. This matters for size 1, where the caller
        // asks for [1, 0) and to - from would wrap around.
        return to <= from || buf_.Bytes().compare(from, to - from, expected, from, to - from) == 0;
    }
    char at(size_t i) const { return buf_.Bytes()[i]; }
    // Characters from i on were never written.
    bool UntouchedFrom(size_t i) const {
        // A start at or past the end finds nothing and gives true, so callers may pass the buffer
        // size itself.
        const std::string bytes = buf_.Bytes();
        return bytes.find_first_not_of(static_cast<char>(kFill), i) == std::string::npos;
    }

private:
    kalibro_test::GuardedBuffer<char> buf_;
};

int Ref(char* out, size_t cap, const char* fmt, va_list ap) {
    return std::vsnprintf(out, cap, fmt, ap);
}

// Checks one case: ours formatted with `ours`, the C library with `ref`.
class NarrowCase {
public:
    NarrowCase(const std::string& ours, const std::string& ref, Stats& stats) : ours_(ours), ref_(ref), stats_(stats) {}

    // args is never consumed here or in Call; each formatting call works on a va_copy, so every
    // one of them starts again at the first argument.
    void Run(va_list args) {
        ++stats_.cases;
        char refBuf[kRefCap];
        va_list ap;
        va_copy(ap, args);
        const int refLen = Ref(refBuf, sizeof refBuf, ref_.c_str(), ap);
        va_end(ap);
        ASSERT_GE(refLen, 0) << ref_;
        // vsnprintf returns the full length even when it cuts the text, so this catches a
        // reference buffer that is too small. A failed ASSERT leaves Run before any comparison
        // with a partial text.
        ASSERT_LT(static_cast<size_t>(refLen), sizeof refBuf) << ref_;
        const std::string expected(refBuf, static_cast<size_t>(refLen));
        const size_t len = expected.size();

        // Enough room: the whole text and its terminator, nothing after.
        {
            // Three extra characters hold the terminator and two fill bytes, which show whether
            // anything is written after it.
            Guarded g(len + 3);
            const int r = Call(Fn::kSprintf, g, len + 3, 0, args);
            Expect(r == static_cast<int>(len) && g.Same(expected, 0, len) && g.at(len) == '\0' &&
                       g.UntouchedFrom(len + 1) && g.GuardsIntact(),
                   "sprintf_s(len + 3)", r, expected);
        }
        // destMax = len + 1, len, len - 1 for every public function.
        for (size_t destMax = len + 1; destMax + 2 > len && destMax >= 1; --destMax) {
            // The loop condition adds 2 to destMax instead of subtracting from len, which would
            // wrap for an empty text. Length 5 runs sizes 6, 5 and 4; length 0 runs only size 1,
            // as size 0 is excluded.
            SweepOne(destMax, args, expected);
        }
    }

private:
    enum class Fn { kSprintf, kSnprintf, kTruncated, kEngine };

    // count matters only for kSnprintf; the other choices ignore it and their callers pass 0.
    // destMax is passed separately from the buffer, so it must not exceed the size g was built
    // with.
    int Call(Fn fn, Guarded& g, size_t destMax, size_t count, va_list args) {
        va_list ap;
        va_copy(ap, args);
        int r;
        switch (fn) {
            case Fn::kSprintf:
                r = vsprintf_s(g.dest(), destMax, ours_.c_str(), ap);
                break;
            case Fn::kSnprintf:
                r = vsnprintf_s(g.dest(), destMax, count, ours_.c_str(), ap);
                break;
            case Fn::kTruncated:
                r = vsnprintf_truncated_s(g.dest(), destMax, ours_.c_str(), ap);
                break;
            // Handles kEngine; being the default, it also leaves r assigned on every path.
            default:
                r = SecVsnprintfImpl(g.dest(), destMax, ours_.c_str(), ap);
                break;
        }
        va_end(ap);
        return r;
    }

    void Expect(bool ok, const char* call, int r, const std::string& expected) {
        if (!ok) {
            ++stats_.failures;
            // Only the first 20 messages are printed per stats object, but counting goes on.
            // ADD_FAILURE does not leave the function, so the remaining sizes and cases still run.
            if (stats_.failures <= 20) {
                ADD_FAILURE() << call << " ours=\"" << ours_ << "\" ref=\"" << ref_ << "\" expected=\"" << expected
                              << "\" ret=" << r;
            }
        }
    }

    void SweepOne(size_t destMax, va_list args, const std::string& e) {
        const size_t len = e.size();
        // Strictly less, because the terminator needs a character of its own: "hello" fits in 6
        // but not in 5.
        const bool fits = len < destMax;
        // The first destMax - 1 characters and a terminator; the public
        // functions that fail then clear dest[0].
        auto cut = [&](Guarded& g, bool firstCleared) {
            // destMax is at least 1 here, so this cannot wrap. For "hello" and size 4, kept is 3:
            // the buffer must hold "hel" and a terminator, or with firstCleared a zero, "el" and a
            // terminator. At size 1 the cleared character and the terminator are the same one.
            const size_t kept = destMax - 1;
            return (firstCleared ? (g.at(0) == '\0' && g.Same(e, 1, kept)) : g.Same(e, 0, kept)) &&
                   g.at(kept) == '\0' && g.UntouchedFrom(destMax) && g.GuardsIntact();
        };
        auto whole = [&](Guarded& g) {
            return g.Same(e, 0, len) && g.at(len) == '\0' && g.UntouchedFrom(len + 1) && g.GuardsIntact();
        };
        {
            Guarded g(destMax);
            const int r = Call(Fn::kSprintf, g, destMax, 0, args);
            Expect(fits ? (r == static_cast<int>(len) && whole(g)) : (r == -1 && cut(g, true)), "sprintf_s", r, e);
        }
        {
            Guarded g(destMax);
            const int r = Call(Fn::kEngine, g, destMax, 0, args);
            // The engine reports a cut as -2 and leaves the first character in place, unlike the
            // -1 and cleared dest[0] expected from sprintf_s.
            Expect(fits ? (r == static_cast<int>(len) && whole(g)) : (r == -2 && cut(g, false)), "engine", r, e);
        }
        {
            Guarded g(destMax);
            // Here a cut is a normal result: the return value is the number of characters kept,
            // destMax - 1, and the text stays readable.
            const int r = Call(Fn::kTruncated, g, destMax, 0, args);
            Expect(
                fits ? (r == static_cast<int>(len) && whole(g)) : (r == static_cast<int>(destMax - 1) && cut(g, false)),
                "snprintf_truncated_s", r, e);
        }
        {
            // count >= destMax: formats with size destMax, clears on a cut.
            Guarded g(destMax);
            const int r = Call(Fn::kSnprintf, g, destMax, destMax, args);
            Expect(fits ? (r == static_cast<int>(len) && whole(g)) : (r == -1 && cut(g, true)),
                   "snprintf_s(count = destMax)", r, e);
        }
        {
            // count < destMax: formats with size count + 1 and keeps the cut.
            const size_t count = destMax - 1;
            // The buffer is four characters larger than destMax so that count, not the buffer
            // size, is the limit. For "hello" with destMax 5, count is 4 and the size passed is 9:
            // the result is -1 with "hell" kept and the bytes after its terminator untouched.
            Guarded g(destMax + 4);
            const int r = Call(Fn::kSnprintf, g, destMax + 4, count, args);
            const bool ok = fits ? (r == static_cast<int>(len) && whole(g))
                                 : (r == -1 && g.Same(e, 0, count) && g.at(count) == '\0' &&
                                    g.UntouchedFrom(count + 1) && g.GuardsIntact());
            Expect(ok, "snprintf_s(count = destMax - 1)", r, e);
        }
    }

    std::string ours_;
    std::string ref_;
    // A reference, so counts add up over all cases of a test; the stats object must outlive this
    // case.
    Stats& stats_;
};

// Both formats read the same arguments, so they must consume the same types in the same order. ref
// is the last named parameter because va_start needs it there.
void Check(Stats& stats, const char* ours, const char* ref, ...) {
    va_list ap;
    va_start(ap, ref);
    NarrowCase(ours, ref, stats).Run(ap);
    va_end(ap);
}

std::vector<std::string> FlagSets(const char* flags) {
    std::vector<std::string> out;
    const size_t n = std::strlen(flags);
    // Each mask is one subset, with bit i selecting flags[i]. The five flags "-+ #0" give 32 sets:
    // mask 0 is empty and mask 5 is "- ".
    for (unsigned mask = 0; mask < (1u << n); ++mask) {
        std::string s;
        for (size_t i = 0; i < n; ++i) {
            if ((mask >> i) & 1u) {
                s.push_back(flags[i]);
            }
        }
        out.push_back(s);
    }
    return out;
}

struct IntSize {
    const char* ours;
    const char* ref;
    bool wide64;  // argument passed as long long
};

const IntSize kIntSizes[] = {
    {"", "", false},     {"hh", "hh", false}, {"h", "h", false}, {"l", "l", true},
    {"ll", "ll", true},  {"j", "j", true},    {"z", "z", true},  {"t", "t", true},
    {"I64", "ll", true}, {"I32", "", false},  {"I", "ll", true}, {"q", "ll", true},
    {"L", "ll", true},   {"Z", "z", true},    {"N", "", false},  {"w", "", false},
};

// Values around the char and short limits show whether hh and h narrow the argument: 255 prints as
// -1 with "%hhd", and so does 65535 with "%hd".
const int kIntValues[] = {0, 1, -1, 7, -42, 127, 128, 255, -129, 32767, -32768, 65535, 123456789, INT_MAX, INT_MIN};
// 4294967296 has 32 zero low bits, so reading only half of the argument would print 0.
const long long kLongValues[] = {0, 1, -1, 42, -99999999999LL, 0x123456789ALL, LLONG_MAX, LLONG_MIN, 4294967296LL};

TEST(PrintfDifferential, Integers) {
    Stats stats;
    const std::vector<std::string> allFlags = FlagSets("-+ #0");
    const std::vector<std::string> someFlags = {"", "-", "+", " ", "#", "0", "-#", "+0", "#0"};
    const char* widths[] = {"", "1", "6", "24"};
    const char* precisions[] = {"", ".", ".0", ".1", ".4", ".30"};
    const char* types = "diuoxX";
    for (const IntSize& size : kIntSizes) {
        // These three sizes run with all 32 flag sets; the other 13 use the nine in someFlags.
        const bool full =
            size.ours[0] == '\0' || std::strcmp(size.ours, "hh") == 0 || std::strcmp(size.ours, "ll") == 0;
        for (const std::string& flags : full ? allFlags : someFlags) {
            for (const char* w : widths) {
                for (const char* p : precisions) {
                    for (const char* t = types; *t != '\0'; ++t) {
                        const std::string tail = std::string(1, *t) + "|";
                        // The "<" and "|" mark where padding begins and ends. Flags "-+", width 6,
                        // precision 4 and size I64 give "<%-+6.4I64d|", compared with
                        // "<%-+6.4lld|".
                        const std::string ours = "<%" + flags + w + p + size.ours + tail;
                        const std::string ref = "<%" + flags + w + p + size.ref + tail;
                        // The argument type must match what the format reads from the va_list, so
                        // the table entry decides between long long and int.
                        if (size.wide64) {
                            for (long long v : kLongValues) {
                                Check(stats, ours.c_str(), ref.c_str(), v);
                            }
                        } else {
                            for (int v : kIntValues) {
                                Check(stats, ours.c_str(), ref.c_str(), v);
                            }
                        }
                    }
                }
            }
        }
    }
    EXPECT_EQ(stats.failures, 0u) << "of " << stats.cases;
    // Guards against a table or loop that shrinks unnoticed and lets the test pass with little
    // work. The present tables give 362448 cases.
    EXPECT_GT(stats.cases, 100000u);
}

TEST(PrintfDifferential, StarsAndMixedFormats) {
    Stats stats;
    // A negative star width means left alignment with its absolute value, and a negative star
    // precision counts as not given. With -9 and 2, "%*.*s" prints "st" and seven spaces.
    for (int w : {-9, -1, 0, 3, 12}) {
        for (int p : {-5, -1, 0, 2, 8}) {
            for (const char* f : {"%*.*d", "%-*.*x", "%0*.*u", "%*.*s", "%-*.*s", "%*.*f", "%+0*.*e", "%#*.*g"}) {
                // The conversion letter selects the type of the third argument; a new format in
                // the list must fit one of these three branches.
                const bool isString = std::strchr(f, 's') != nullptr;
                const bool isFloat = std::strpbrk(f, "efg") != nullptr;
                if (isString) {
                    Check(stats, f, f, w, p, "string!");
                } else if (isFloat) {
                    Check(stats, f, f, w, p, -31.4159);
                } else {
                    Check(stats, f, f, w, p, 4242);
                }
            }
        }
    }
    Check(stats, "x=%d, y=%s, z=%c, f=%.3f%%, h=%#x, %-8s|", "x=%d, y=%s, z=%c, f=%.3f%%, h=%#x, %-8s|", -17, "why",
          'z', 2.0 / 3.0, 0xBEEF, "left");
    // "%hhx" keeps only the low byte of 0x1FF and prints ff, while "%5.2s" pads "ab" to five
    // characters.
    Check(stats, "%lld/%lu/%hhx/%5.2s/%c%c", "%lld/%lu/%hhx/%5.2s/%c%c", -1LL, 7UL, 0x1FF, "abc", 'o', 'k');
    Check(stats, "100%% plain text, no conversions", "100%% plain text, no conversions");
    // An empty result still needs room for its terminator, so this runs the sweep with size 1
    // alone.
    Check(stats, "", "");
    Check(stats, "%s", "%s", "");
    EXPECT_EQ(stats.failures, 0u) << "of " << stats.cases;
}

TEST(PrintfDifferential, StringsCharactersPointers) {
    Stats stats;
    const char* widths[] = {"", "1", "5", "12"};
    const char* precisions[] = {"", ".", ".0", ".2", ".5", ".20"};
    const char* strings[] = {"", "a", "hello", "hello world, longer text", "tab\tand\nnewline"};
    for (const char* flags : {"", "-"}) {
        for (const char* w : widths) {
            for (const char* p : precisions) {
                // Precision cuts before width pads: "[%-5.2s]" with "hello" gives "[he   ]".
                const std::string f = std::string("[%") + flags + w + p + "s]";
                for (const char* s : strings) {
                    Check(stats, f.c_str(), f.c_str(), s);
                }
            }
            const std::string c = std::string("[%") + flags + w + "c]";
            for (int ch : {'a', ' ', '~', '%'}) {
                Check(stats, c.c_str(), c.c_str(), ch);
            }
            const std::string ptr = std::string("[%") + flags + w + "p]";
            for (uintptr_t v : {uintptr_t{1}, uintptr_t{0xABCDEF}, ~uintptr_t{0}}) {
                Check(stats, ptr.c_str(), ptr.c_str(), reinterpret_cast<void*>(v));
            }
        }
    }
    for (uintptr_t v : {uintptr_t{0x1234}, uintptr_t{0xFFFFFFFFFFFFULL}}) {
        // With an 0x prefix, 0x1234 is shorter than both widths and needs padding, while
        // 0xFFFFFFFFFFFF takes 14 characters and overruns width 8.
        Check(stats, "%018p|%08p", "%018p|%08p", reinterpret_cast<void*>(v), reinterpret_cast<void*>(v));
    }
    EXPECT_EQ(stats.failures, 0u) << "of " << stats.cases;
}

TEST(PrintfDifferential, Floats) {
    Stats stats;
    const std::vector<std::string> allFlags = FlagSets("-+ #0");
    const char* widths[] = {"", "8", "30"};
    const char* precisions[] = {"", ".", ".0", ".3", ".17"};
    // Includes signed zero, the smallest denormal and values that test rounding: 9.9999999 with
    // ".3f" carries into a new digit and prints 10.000, and 0.5 with ".0f" is an exact tie.
    const double values[] = {0.0,      -0.0,      1.5, -2.25,  0.1,     123456.789, 1e-300,    1e300, 1e15,
                             INFINITY, -INFINITY, NAN, 5e-324, DBL_MAX, 0.5,        9.9999999, -1e-5};
    const char* types = "eEfFgG";
    for (const std::string& flags : allFlags) {
        for (const char* w : widths) {
            for (const char* p : precisions) {
                for (const char* t = types; *t != '\0'; ++t) {
                    const std::string f = "{%" + flags + w + p + *t + "}";
                    for (double v : values) {
                        Check(stats, f.c_str(), f.c_str(), v);
                    }
                }
            }
        }
    }
    // Long double through L and q; l and I64 leave a double.
    const long double ldValues[] = {0.0L, -1.0L / 3.0L, 1e4000L, LDBL_MAX, LDBL_MIN, 12345.678L};
    for (const char* f : {"%Lf", "%.30Le", "%-40.10LG", "%+#Lg", "%020.4LE"}) {
        std::string q(f);
        // Replaces the first L, which is the length modifier in each of these formats, so q must
        // read the same long double as L.
        q[q.find('L')] = 'q';
        for (long double v : ldValues) {
            Check(stats, f, f, v);
            Check(stats, q.c_str(), f, v);
        }
    }
    for (double v : values) {
        // The modifiers here do not change a floating-point argument, so the reference format
        // drops them and both sides read six doubles.
        Check(stats, "%lf|%I64e|%hg|%I32f|%wf|%Ng", "%f|%e|%g|%f|%f|%g", v, v, v, v, v, v);
    }
    EXPECT_EQ(stats.failures, 0u) << "of " << stats.cases;
}

// ---- wide engine against vswprintf ----------------------------------------------------

struct WideStats {
    size_t cases = 0;
    // Grows by at most one per case, because CheckWide stops at the first size that fails.
    size_t failures = 0;
};

std::wstring Widen(const std::string& s) {
    // Converts character by character without decoding, which is enough for the ASCII formats
    // built here.
    return std::wstring(s.begin(), s.end());
}

void CheckWide(WideStats& stats, const wchar_t* ours, const wchar_t* ref, ...) {
    ++stats.cases;
    va_list args;
    va_start(args, ref);
    wchar_t refBuf[2048];
    va_list ap;
    va_copy(ap, args);
    // Unlike vsnprintf, vswprintf returns a negative value when the text does not fit, not the
    // needed length. That marks the case as failed and skips the loop below.
    const int refLen = std::vswprintf(refBuf, 2048, ref, ap);
    va_end(ap);
    bool ok = refLen >= 0;
    const size_t len = ok ? static_cast<size_t>(refLen) : 0;
    for (size_t destMax = len + 1; ok && destMax + 2 > len && destMax >= 1; --destMax) {
        // A new buffer for each size, so text from a larger size cannot hide a missing write.
        kalibro_test::GuardedBuffer<wchar_t> buf(destMax);
        wchar_t* dest = buf.data();
        va_copy(ap, args);
        const int r = vswprintf_s(dest, destMax, ours, ap);
        va_end(ap);
        const bool guards = buf.CanariesIntact();
        if (destMax > len) {
            ok = guards && r == refLen && std::wmemcmp(dest, refBuf, len) == 0 && dest[len] == L'\0';
        } else {
            // After a cut the first character is cleared and the rest of the kept text remains:
            // "wide" with size 4 leaves a zero, "id" and a terminator. The check for sizes below 2
            // keeps destMax - 2 from wrapping.
            ok = guards && r == -1 && dest[0] == L'\0' && dest[destMax - 1] == L'\0' &&
                 (destMax < 2 || std::wmemcmp(dest + 1, refBuf + 1, destMax - 2) == 0);
        }
    }
    va_end(args);
    if (!ok) {
        ++stats.failures;
        if (stats.failures <= 20) {
            const std::wstring w(ours);
            ADD_FAILURE() << "wide case " << std::string(w.begin(), w.end());
        }
    }
}

TEST(PrintfDifferential, WideEngine) {
    WideStats stats;
    const std::vector<std::string> flagSets = {"", "-", "+", " ", "#", "0", "-+", "+0", "#0", " 0"};
    for (const std::string& flags : flagSets) {
        for (const char* w : {"", "5", "20"}) {
            for (const char* p : {"", ".0", ".3"}) {
                for (const char* t = "diuoxX"; *t != '\0'; ++t) {
                    const std::wstring f = Widen("<%" + flags + w + p + *t + ">");
                    const std::wstring fll = Widen("<%" + flags + w + p + "ll" + *t + ">");
                    // The same long long values go through I64 here and ll in the reference.
                    const std::wstring fI64 = Widen("<%" + flags + w + p + "I64" + *t + ">");
                    for (int v : kIntValues) {
                        CheckWide(stats, f.c_str(), f.c_str(), v);
                    }
                    for (long long v : kLongValues) {
                        CheckWide(stats, fI64.c_str(), fll.c_str(), v);
                    }
                }
                for (const char* t = "eEfFgG"; *t != '\0'; ++t) {
                    const std::wstring f = Widen("<%" + flags + w + p + *t + ">");
                    // INFINITY and NAN are float constants; the conversion to double gives the
                    // list the single element type that the loop needs.
                    for (double v : {0.0, -2.5, 1e-7, 6.02e23, double{INFINITY}, double{NAN}}) {
                        CheckWide(stats, f.c_str(), f.c_str(), v);
                    }
                }
            }
        }
    }
    // Strings and characters: %ls / %s (narrow argument) agree with the C
    // library; a wide character is %c here and %lc there.
    for (const char* w : {"", "3", "-9"}) {
        for (const char* p : {"", ".0", ".2", ".7"}) {
            const std::wstring ls = Widen(std::string("[%") + w + p + "ls]");
            const std::wstring s = Widen(std::string("[%") + w + p + "s]");
            for (const wchar_t* v : {L"", L"wide", L"a longer wide text"}) {
                CheckWide(stats, ls.c_str(), ls.c_str(), v);
            }
            for (const char* v : {"", "narrow", "narrow text here"}) {
                CheckWide(stats, s.c_str(), s.c_str(), v);
            }
        }
        const std::wstring c = Widen(std::string("[%") + w + "c]");
        const std::wstring lc = Widen(std::string("[%") + w + "lc]");
        const std::wstring hc = Widen(std::string("[%") + w + "hc]");
        for (int ch : {'x', ' ', '%'}) {
            CheckWide(stats, c.c_str(), lc.c_str(), ch);
            // "%hc" asks for a narrow character, which the C library's wide functions spell "%c".
            // The characters are ASCII, so the same int serves both forms.
            CheckWide(stats, hc.c_str(), c.c_str(), ch);
        }
    }
    EXPECT_EQ(stats.failures, 0u) << "of " << stats.cases;
}

}  // namespace
