// The formatting engines behind the sprintf_s family: one table-driven state
// machine over the format, instantiated for narrow and wide output. Integers,
// characters and strings are formatted here, and so are the common floating
// conversions of doubles; the rest go to the C library's formatter through a
// temporary buffer.

#include "checkedc/printf.h"

#include <langinfo.h>

#include <cfenv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <type_traits>

namespace {

// ---- format syntax ---------------------------------------------------------

enum CharClass : uint8_t { kOther, kPercent, kDot, kStar, kZero, kDigit, kFlag, kSize, kType, kClassCount };

enum State : uint8_t {
    kNormal,
    kPercentState,
    kFlagState,
    kWidthState,
    kDotState,
    kPrecisionState,
    kSizeState,
    kTypeState,
    kInvalid,
    kStateCount
};

struct ClassTable {
    uint8_t cls[128];
    constexpr ClassTable() : cls() {
        for (int i = 0; i < 128; ++i) {
            cls[i] = kOther;
        }
        cls[static_cast<unsigned char>('%')] = kPercent;
        cls[static_cast<unsigned char>('.')] = kDot;
        cls[static_cast<unsigned char>('*')] = kStar;
        cls[static_cast<unsigned char>('0')] = kZero;
        for (int c = '1'; c <= '9'; ++c) {
            cls[c] = kDigit;
        }
        for (const char* c = " #+-"; *c != '\0'; ++c) {
            cls[static_cast<unsigned char>(*c)] = kFlag;
        }
        for (const char* c = "ILNZhjlqtwz"; *c != '\0'; ++c) {
            cls[static_cast<unsigned char>(*c)] = kSize;
        }
        for (const char* c = "CEFGSXcdefgiopsux"; *c != '\0'; ++c) {
            cls[static_cast<unsigned char>(*c)] = kType;
        }
    }
};

constexpr ClassTable kClasses;

// kNext[state][class]: the state entered on reading a character of that class.
constexpr uint8_t kNext[kStateCount][kClassCount] = {
    //          other     percent        dot        star             zero             digit            flag        size
    //          type
    /* normal */ {kNormal, kPercentState, kNormal, kNormal, kNormal, kNormal, kNormal, kNormal, kNormal},
    /* %      */
    {kInvalid, kNormal, kDotState, kWidthState, kFlagState, kWidthState, kFlagState, kSizeState, kTypeState},
    /* flag   */
    {kInvalid, kInvalid, kDotState, kWidthState, kFlagState, kWidthState, kFlagState, kSizeState, kTypeState},
    /* width  */
    {kInvalid, kInvalid, kDotState, kInvalid, kWidthState, kWidthState, kFlagState, kSizeState, kTypeState},
    /* dot    */
    {kInvalid, kInvalid, kInvalid, kPrecisionState, kPrecisionState, kPrecisionState, kInvalid, kSizeState, kTypeState},
    /* prec   */
    {kInvalid, kInvalid, kInvalid, kInvalid, kPrecisionState, kPrecisionState, kInvalid, kSizeState, kTypeState},
    /* size   */ {kInvalid, kInvalid, kInvalid, kInvalid, kInvalid, kInvalid, kInvalid, kSizeState, kTypeState},
    /* type   */ {kNormal, kPercentState, kNormal, kNormal, kNormal, kNormal, kNormal, kNormal, kNormal},
    /* inval  */ {kInvalid, kInvalid, kInvalid, kInvalid, kInvalid, kInvalid, kInvalid, kInvalid, kInvalid},
};

template <typename C>
inline CharClass ClassOf(C ch) {
    const auto u = static_cast<typename std::make_unsigned<C>::type>(ch);
    return u < 128 ? static_cast<CharClass>(kClasses.cls[u]) : kOther;
}

// ---- limits ------------------------------------------------------------------

constexpr int kMaxDigitValue = 21474836;  // running width/precision before another digit
constexpr int kMaxStarValue = 214748360;  // width/precision taken from an argument
constexpr int kMaxIntPrecision = 512;
constexpr int kMaxFloatPrecision = 214748011;
constexpr int kMaxLongDoublePrecision = 214743388;
constexpr int kFloatBufExtra = 351;
constexpr int kLongDoubleBufExtra = 4974;
constexpr size_t kFloatStackBuf = 512;
constexpr size_t kNarrowStrLimit = 0x80000000UL;  // 2^31 characters and more print as empty
constexpr size_t kWideStrLimit = 0x1FFFFFFFUL;

// ---- one conversion -----------------------------------------------------

enum : unsigned {
    kLeft = 1u << 0,
    kPlus = 1u << 1,
    kSpace = 1u << 2,
    kAlt = 1u << 3,
    kZeroPad = 1u << 4,
    kShort = 1u << 5,
    kChar = 1u << 6,
    kLong = 1u << 7,
    kLongLong = 1u << 8,
    kInt64 = 1u << 9,
    kInt32 = 1u << 10,
    kLongDouble = 1u << 11,
    kWide = 1u << 12,
};

struct Spec {
    unsigned flags;
    int width;
    int precision;  // -1: none
    bool widthFromStar;
    bool precisionFromStar;

    void Reset() {
        flags = 0;
        width = 0;
        precision = -1;
        widthFromStar = false;
        precisionFromStar = false;
    }
    bool Has(unsigned f) const { return (flags & f) != 0; }
};

// ---- bounded output ----------------------------------------------------------

template <typename C>
struct Out {
    C* p;
    size_t room;  // characters that still fit before the terminator
    bool overflow;

    void Put(C c) {
        if (room != 0) {
            *p++ = c;
            --room;
        } else {
            overflow = true;
        }
    }
    void Write(const C* s, size_t n) {
        if (n > room) {
            n = room;
            overflow = true;
        }
        std::memcpy(p, s, n * sizeof(C));
        p += n;
        room -= n;
    }
    void Fill(C c, size_t n) {
        if (n > room) {
            n = room;
            overflow = true;
        }
        for (size_t i = 0; i < n; ++i) {
            p[i] = c;
        }
        p += n;
        room -= n;
    }
};

template <typename C>
inline void PadBefore(Out<C>& out, const Spec& sp, size_t len) {
    if (!sp.Has(kLeft) && static_cast<size_t>(sp.width) > len) {
        out.Fill(C(' '), static_cast<size_t>(sp.width) - len);
    }
}

template <typename C>
inline void PadAfter(Out<C>& out, const Spec& sp, size_t len) {
    if (sp.Has(kLeft) && static_cast<size_t>(sp.width) > len) {
        out.Fill(C(' '), static_cast<size_t>(sp.width) - len);
    }
}

// Text of the output's own kind, space-padded (the 0 flag does not apply).
template <typename C>
void EmitPadded(Out<C>& out, const Spec& sp, const C* s, size_t n) {
    PadBefore(out, sp, n);
    out.Write(s, n);
    PadAfter(out, sp, n);
}

// ASCII text widened to the output's kind (used for "(null)" and "(nil)").
template <typename C>
void EmitAscii(Out<C>& out, const Spec& sp, const char* s, size_t n) {
    C tmp[8];
    for (size_t i = 0; i < n; ++i) {
        tmp[i] = static_cast<C>(s[i]);
    }
    EmitPadded(out, sp, tmp, n);
}

// ---- character-kind conversion -------------------------------------------------

// Wide text as multibyte into narrow output; width counts output bytes.
bool EmitWideAsNarrow(Out<char>& out, const Spec& sp, const wchar_t* s, size_t n) {
    char mb[MB_LEN_MAX];
    size_t total = 0;
    if (sp.width > 0) {
        mbstate_t st{};
        for (size_t i = 0; i < n; ++i) {
            const size_t r = std::wcrtomb(mb, s[i], &st);
            if (r == static_cast<size_t>(-1)) {
                return false;
            }
            total += r;
        }
    }
    PadBefore(out, sp, total);
    mbstate_t st{};
    for (size_t i = 0; i < n; ++i) {
        const size_t r = std::wcrtomb(mb, s[i], &st);
        if (r == static_cast<size_t>(-1)) {
            return false;
        }
        out.Write(mb, r);
    }
    PadAfter(out, sp, total);
    return true;
}

// Multibyte text into wide output; width counts output characters.
bool ConvertNarrow(const char* s, size_t n, Out<wchar_t>* out, size_t* count) {
    mbstate_t st{};
    size_t i = 0;
    size_t produced = 0;
    while (i < n) {
        wchar_t wc = 0;
        size_t r = std::mbrtowc(&wc, s + i, n - i, &st);
        if (r == static_cast<size_t>(-1) || r == static_cast<size_t>(-2)) {
            return false;
        }
        if (r == 0) {
            r = 1;  // an embedded NUL character (from %hc)
        }
        if (out != nullptr) {
            out->Put(wc);
        }
        ++produced;
        i += r;
    }
    *count = produced;
    return true;
}

bool EmitNarrowAsWide(Out<wchar_t>& out, const Spec& sp, const char* s, size_t n) {
    size_t total = 0;
    if (sp.width > 0 && !ConvertNarrow(s, n, nullptr, &total)) {
        return false;
    }
    PadBefore(out, sp, total);
    size_t written = 0;
    if (!ConvertNarrow(s, n, &out, &written)) {
        return false;
    }
    PadAfter(out, sp, total);
    return true;
}

// ---- integers ------------------------------------------------------------------

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// How an integer conversion spells its value.
struct IntegerStyle {
    unsigned base;  // 8, 10 or 16
    bool upper;     // upper-case hexadecimal digits and prefix
    bool isSigned;  // a sign (or the + / space flag) precedes the digits
    bool pointer;   // %p: the 0 flag pads even though a precision is set
};

constexpr IntegerStyle kSignedDecimal{10, false, true, false};
constexpr IntegerStyle kUnsignedDecimal{10, false, false, false};
constexpr IntegerStyle kOctal{8, false, false, false};
constexpr IntegerStyle kHexLower{16, false, false, false};
constexpr IntegerStyle kHexUpper{16, true, false, false};
constexpr IntegerStyle kPointer{16, false, false, true};

// The magnitude and sign of an integer argument.
struct IntegerValue {
    uint64_t magnitude;
    bool negative;
};

template <typename C>
void EmitInteger(Out<C>& out, const Spec& sp, IntegerValue iv, const IntegerStyle& style) {
    const uint64_t value = iv.magnitude;
    const unsigned base = style.base;
    const bool upper = style.upper;
    constexpr size_t kBufLen = kMaxIntPrecision + 32;
    C buf[kBufLen];
    C* const end = buf + kBufLen;
    C* q = end;
    const char* hexDigits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    const int precision = sp.precision;

    uint64_t v = value;
    if (!(v == 0 && precision == 0)) {
        if (base == 10) {
            while (v >= 100) {
                const unsigned pair = static_cast<unsigned>(v % 100) * 2;
                v /= 100;
                *--q = static_cast<C>(kDigitPairs[pair + 1]);
                *--q = static_cast<C>(kDigitPairs[pair]);
            }
            if (v >= 10) {
                const unsigned pair = static_cast<unsigned>(v) * 2;
                *--q = static_cast<C>(kDigitPairs[pair + 1]);
                *--q = static_cast<C>(kDigitPairs[pair]);
            } else {
                *--q = static_cast<C>('0' + v);
            }
        } else if (base == 16) {
            do {
                *--q = static_cast<C>(hexDigits[v & 15u]);
                v >>= 4;
            } while (v != 0);
        } else {
            do {
                *--q = static_cast<C>('0' + (v & 7u));
                v >>= 3;
            } while (v != 0);
        }
    }
    size_t digits = static_cast<size_t>(end - q);
    if (precision > 0) {
        const size_t want = static_cast<size_t>(precision < kMaxIntPrecision ? precision : kMaxIntPrecision);
        while (digits < want) {
            *--q = C('0');
            ++digits;
        }
    }
    if (base == 8 && sp.Has(kAlt) && (digits == 0 || *q != C('0'))) {
        *--q = C('0');
        ++digits;
    }

    C prefix[2];
    size_t prefixLen = 0;
    if (style.isSigned) {
        if (iv.negative) {
            prefix[prefixLen++] = C('-');
        } else if (sp.Has(kPlus)) {
            prefix[prefixLen++] = C('+');
        } else if (sp.Has(kSpace)) {
            prefix[prefixLen++] = C(' ');
        }
    } else if (base == 16 && sp.Has(kAlt) && value != 0) {
        prefix[prefixLen++] = C('0');
        prefix[prefixLen++] = upper ? C('X') : C('x');
    }

    const size_t body = prefixLen + digits;
    const size_t width = static_cast<size_t>(sp.width);
    const bool zeroPad = sp.Has(kZeroPad) && !sp.Has(kLeft) && (precision < 0 || style.pointer);
    if (!zeroPad) {
        PadBefore(out, sp, body);
    }
    out.Write(prefix, prefixLen);
    if (zeroPad && width > body) {
        out.Fill(C('0'), width - body);
    }
    out.Write(q, digits);
    PadAfter(out, sp, body);
}

int64_t FetchSigned(va_list* ap, unsigned flags) {
    if ((flags & (kInt64 | kLong | kLongLong)) != 0) {
        return static_cast<int64_t>(va_arg(*ap, long long));
    }
    const int v = va_arg(*ap, int);
    if ((flags & kInt32) != 0) {
        return v;
    }
    if ((flags & kChar) != 0) {
        return static_cast<signed char>(v);
    }
    if ((flags & kShort) != 0) {
        return static_cast<short>(v);
    }
    return v;
}

uint64_t FetchUnsigned(va_list* ap, unsigned flags) {
    if ((flags & (kInt64 | kLong | kLongLong)) != 0) {
        return static_cast<uint64_t>(va_arg(*ap, unsigned long long));
    }
    const unsigned v = va_arg(*ap, unsigned);
    if ((flags & kInt32) != 0) {
        return v;
    }
    if ((flags & kChar) != 0) {
        return static_cast<unsigned char>(v);
    }
    if ((flags & kShort) != 0) {
        return static_cast<unsigned short>(v);
    }
    return v;
}

// ---- floating point --------------------------------------------------------------

bool WriteFloatText(Out<char>& out, const char* s, size_t n) {
    out.Write(s, n);
    return true;
}

bool WriteFloatText(Out<wchar_t>& out, const char* s, size_t n) {
    size_t produced = 0;
    return ConvertNarrow(s, n, &out, &produced);
}

size_t AppendDecimal(char* out, size_t k, int value) {
    char digits[12];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n != 0) {
        out[k++] = digits[--n];
    }
    return k;
}

// ---- direct formatting of doubles ---------------------------------------------
//
// %e, %f and %g of a finite double with a small precision, the common case,
// are formatted here with exact integer arithmetic: the value m * 2^e is scaled
// by a power of ten into an integer holding the wanted digits plus one guard
// digit, with a flag for anything nonzero below it, and rounded to nearest,
// ties to even, as the C library does in its default rounding mode. Anything
// else (long double, the # flag, infinities and NaN, another rounding mode or
// decimal point, more digits than fit 64 bits) goes to the C library.

constexpr int kDirectMaxDigits = 17;  // significant digits of %e / %g; fraction digits of %f

// An unsigned integer of up to kLimbs 64-bit limbs, least significant first.
class Bignum {
public:
    explicit Bignum(uint64_t v) : limb_{v}, n_(1) {}

    // False when the product would not fit.
    bool Mul(uint64_t f) {
        uint64_t carry = 0;
        for (int i = 0; i < n_; ++i) {
            const unsigned __int128 t = static_cast<unsigned __int128>(limb_[i]) * f + carry;
            limb_[i] = static_cast<uint64_t>(t);
            carry = static_cast<uint64_t>(t >> 64);
        }
        if (carry != 0) {
            if (n_ == kLimbs) {
                return false;
            }
            limb_[n_++] = carry;
        }
        return true;
    }

    bool MulPow10(int k) {
        for (; k >= 19; k -= 19) {
            if (!Mul(kPow10[19])) {
                return false;
            }
        }
        return k == 0 || Mul(kPow10[k]);
    }

    bool ShiftLeft(int bits) {
        const int words = bits / 64;
        const int rest = bits % 64;
        if (n_ + words + 1 > kLimbs) {
            return false;
        }
        limb_[n_ + words] = 0;
        for (int i = n_ - 1; i >= 0; --i) {
            limb_[i + words + 1] |= rest == 0 ? 0 : limb_[i] >> (64 - rest);
            limb_[i + words] = limb_[i] << rest;
        }
        for (int i = 0; i < words; ++i) {
            limb_[i] = 0;
        }
        n_ += words + 1;
        Trim();
        return true;
    }

    // Divides by 2^bits; *sticky is set when a nonzero remainder is dropped.
    void ShiftRight(int bits, bool* sticky) {
        const int words = bits / 64;
        const int rest = bits % 64;
        if (words >= n_) {
            *sticky |= !IsZero();
            limb_[0] = 0;
            n_ = 1;
            return;
        }
        for (int i = 0; i < words; ++i) {
            *sticky |= limb_[i] != 0;
        }
        if (rest != 0) {
            *sticky |= (limb_[words] << (64 - rest)) != 0;
        }
        for (int i = words; i < n_; ++i) {
            uint64_t v = limb_[i] >> rest;
            if (rest != 0 && i + 1 < n_) {
                v |= limb_[i + 1] << (64 - rest);
            }
            limb_[i - words] = v;
        }
        n_ -= words;
        Trim();
    }

    // Divides by 10^k; *sticky is set when a nonzero remainder is dropped.
    void DivPow10(int k, bool* sticky) {
        while (k > 0) {
            const int step = k < 19 ? k : 19;
            const uint64_t d = kPow10[step];
            unsigned __int128 r = 0;
            for (int i = n_ - 1; i >= 0; --i) {
                const unsigned __int128 cur = (r << 64) | limb_[i];
                limb_[i] = static_cast<uint64_t>(cur / d);
                r = cur % d;
            }
            *sticky |= r != 0;
            Trim();
            k -= step;
        }
    }

    bool FitsU64() const { return n_ == 1; }
    uint64_t Low() const { return limb_[0]; }

    static constexpr uint64_t kPow10[20] = {1ULL,
                                            10ULL,
                                            100ULL,
                                            1000ULL,
                                            10000ULL,
                                            100000ULL,
                                            1000000ULL,
                                            10000000ULL,
                                            100000000ULL,
                                            1000000000ULL,
                                            10000000000ULL,
                                            100000000000ULL,
                                            1000000000000ULL,
                                            10000000000000ULL,
                                            100000000000000ULL,
                                            1000000000000000ULL,
                                            10000000000000000ULL,
                                            100000000000000000ULL,
                                            1000000000000000000ULL,
                                            10000000000000000000ULL};

private:
    // 1280 bits hold m * 10^k for every scale the direct path uses.
    static constexpr int kLimbs = 20;

    bool IsZero() const {
        for (int i = 0; i < n_; ++i) {
            if (limb_[i] != 0) {
                return false;
            }
        }
        return true;
    }
    void Trim() {
        while (n_ > 1 && limb_[n_ - 1] == 0) {
            --n_;
        }
    }

    uint64_t limb_[kLimbs];
    int n_;
};

// floor(m * 2^e * 10^scale) when it fits 64 bits; *sticky tells whether the
// product had a nonzero fraction.
bool ScaledFloor(uint64_t m, int e, int scale, uint64_t* q, bool* sticky) {
    Bignum n(m);
    *sticky = false;
    if (scale > 0 && !n.MulPow10(scale)) {
        return false;
    }
    if (e > 0 && !n.ShiftLeft(e)) {
        return false;
    }
    if (e < 0) {
        n.ShiftRight(-e, sticky);
    }
    if (scale < 0) {
        n.DivPow10(-scale, sticky);
    }
    if (!n.FitsU64()) {
        return false;
    }
    *q = n.Low();
    return true;
}

// q with its guard digit dropped, rounded to nearest, ties to even.
uint64_t RoundGuard(uint64_t qWithGuard, bool sticky) {
    const uint64_t q = qWithGuard / 10;
    const unsigned guard = static_cast<unsigned>(qWithGuard % 10);
    return (guard > 5 || (guard == 5 && (sticky || (q & 1) != 0))) ? q + 1 : q;
}

// The digits of a decimal value, most significant first.
struct Digits {
    char d[24];
    int n;
};

void ToDigits(uint64_t v, int width, Digits* out) {
    char tmp[24];
    int k = 0;
    do {
        tmp[k++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (k < width) {
        tmp[k++] = '0';
    }
    out->n = k;
    for (int i = 0; i < k; ++i) {
        out->d[i] = tmp[k - 1 - i];
    }
}

// The nd significant digits of m * 2^e (m != 0, 1 <= nd <= kDirectMaxDigits)
// and the decimal exponent of the first.
bool SignificantDigits(uint64_t m, int e, int nd, Digits* out, int* exp10) {
    // 10^k <= m * 2^e < 10^(k + 2) with k = floor(b * log10(2)), b the binary
    // exponent; the multiply-shift is exact for |b| <= 1200.
    const int b = e + 63 - __builtin_clzll(m);
    int k = (b * 78913) >> 18;
    uint64_t q;
    bool sticky;
    if (!ScaledFloor(m, e, nd - k, &q, &sticky)) {
        return false;
    }
    if (q >= Bignum::kPow10[nd + 1]) {  // the value has k + 1 as exponent: one digit more
        sticky |= q % 10 != 0;
        q /= 10;
        ++k;
    }
    q = RoundGuard(q, sticky);
    if (q == Bignum::kPow10[nd]) {  // rounded up to the next power of ten
        q /= 10;
        ++k;
    }
    ToDigits(q, nd, out);
    *exp10 = k;
    return true;
}

// Appends the first n digits, with a point after the first intDigits of them
// when more follow.
size_t AppendPointed(char* s, size_t k, const char* digits, int intDigits, int n) {
    std::memcpy(s + k, digits, static_cast<size_t>(intDigits));
    k += static_cast<size_t>(intDigits);
    if (n > intDigits) {
        s[k++] = '.';
        std::memcpy(s + k, digits + intDigits, static_cast<size_t>(n - intDigits));
        k += static_cast<size_t>(n - intDigits);
    }
    return k;
}

// Appends "e+XX" (at least two exponent digits).
size_t AppendExponent(char* s, size_t k, char e, int x) {
    s[k++] = e;
    s[k++] = x < 0 ? '-' : '+';
    const int a = x < 0 ? -x : x;
    if (a < 10) {
        s[k++] = '0';
    }
    return AppendDecimal(s, k, a);
}

// The text of a nonnegative value without sign; false when the C library must format it.
bool DirectFloatBody(double v, char type, int precision, char* s, size_t* len) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof(bits));
    const int biased = static_cast<int>(bits >> 52);
    uint64_t m = bits & ((1ULL << 52) - 1);
    int e = -1074;
    if (biased != 0) {
        m |= 1ULL << 52;
        e = biased - 1075;
    }
    const char lower = static_cast<char>(type | 0x20);
    if (lower == 'f') {
        Digits dg{};
        if (m == 0) {
            ToDigits(0, precision + 1, &dg);
        } else {
            uint64_t q;
            bool sticky;
            if (!ScaledFloor(m, e, precision + 1, &q, &sticky)) {
                return false;
            }
            ToDigits(RoundGuard(q, sticky), precision + 1, &dg);
        }
        *len = AppendPointed(s, 0, dg.d, dg.n - precision, dg.n);
        return true;
    }
    const bool g = lower == 'g';
    const int nd = g ? (precision == 0 ? 1 : precision) : precision + 1;
    if (nd > kDirectMaxDigits) {
        return false;
    }
    Digits dg{};
    int x = 0;
    if (m == 0) {
        ToDigits(0, nd, &dg);
    } else if (!SignificantDigits(m, e, nd, &dg, &x)) {
        return false;
    }
    const char expChar = (type == 'E' || type == 'G') ? 'E' : 'e';
    if (!g) {
        *len = AppendExponent(s, AppendPointed(s, 0, dg.d, 1, nd), expChar, x);
        return true;
    }
    // %g: trailing zeros of the fraction go, and the point with them.
    int last = nd;
    while (last > 1 && dg.d[last - 1] == '0') {
        --last;
    }
    if (x < -4 || x >= nd) {
        *len = AppendExponent(s, AppendPointed(s, 0, dg.d, 1, last), expChar, x);
        return true;
    }
    if (x >= 0) {
        *len = AppendPointed(s, 0, dg.d, x + 1, last > x + 1 ? last : x + 1);
        return true;
    }
    // 0.000ddd: the value is nonzero here.
    size_t k = 0;
    s[k++] = '0';
    s[k++] = '.';
    for (int i = 0; i < -x - 1; ++i) {
        s[k++] = '0';
    }
    std::memcpy(s + k, dg.d, static_cast<size_t>(last));
    *len = k + static_cast<size_t>(last);
    return true;
}

// Formats a double directly with the flags, width and precision of sp; false
// when the C library must.
template <typename C>
bool EmitFloatDirect(Out<C>& out, const Spec& sp, char type, double v) {
    const int precision = sp.precision < 0 ? 6 : sp.precision;
    if (sp.Has(kAlt) || precision > kDirectMaxDigits || !std::isfinite(v) || std::fegetround() != FE_TONEAREST) {
        return false;
    }
    const char* radix = nl_langinfo(RADIXCHAR);
    if (radix[0] != '.' || radix[1] != '\0') {
        return false;
    }
    char text[48];
    size_t k = 0;
    if (std::signbit(v)) {
        text[k++] = '-';
    } else if (sp.Has(kPlus)) {
        text[k++] = '+';
    } else if (sp.Has(kSpace)) {
        text[k++] = ' ';
    }
    const size_t signLen = k;
    size_t bodyLen = 0;
    if (!DirectFloatBody(std::fabs(v), type, precision, text + k, &bodyLen)) {
        return false;
    }
    const size_t len = signLen + bodyLen;
    C wide[sizeof(text)];
    for (size_t i = 0; i < len; ++i) {
        wide[i] = static_cast<C>(text[i]);
    }
    const size_t width = static_cast<size_t>(sp.width);
    if (sp.Has(kZeroPad) && !sp.Has(kLeft) && width > len) {
        out.Write(wide, signLen);
        out.Fill(C('0'), width - len);
        out.Write(wide + signLen, bodyLen);
        return true;
    }
    EmitPadded(out, sp, wide, len);
    return true;
}

// The C library formats the conversion, rebuilt from the parsed conversion
// so that this engine's own syntax (flags after the width, size prefixes the
// C library does not know) reaches it in standard form.
template <typename C>
bool EmitFloat(Out<C>& out, const Spec& sp, char type, va_list* ap) {
    const bool longDouble = sp.Has(kLongDouble);
    long double ldValue = 0.0L;
    double dValue = 0.0;
    if (longDouble) {
        ldValue = va_arg(*ap, long double);
    } else {
        dValue = va_arg(*ap, double);
    }
    if (sp.precision > (longDouble ? kMaxLongDoublePrecision : kMaxFloatPrecision)) {
        return false;
    }
    if (!longDouble && EmitFloatDirect(out, sp, type, dValue)) {
        return true;
    }
    char fmt[40];
    size_t k = 0;
    fmt[k++] = '%';
    if (sp.Has(kLeft)) {
        fmt[k++] = '-';
    }
    if (sp.Has(kPlus)) {
        fmt[k++] = '+';
    }
    if (sp.Has(kSpace)) {
        fmt[k++] = ' ';
    }
    if (sp.Has(kAlt)) {
        fmt[k++] = '#';
    }
    if (sp.Has(kZeroPad)) {
        fmt[k++] = '0';
    }
    if (sp.width > 0) {
        k = AppendDecimal(fmt, k, sp.width);
    }
    if (sp.precision >= 0) {
        fmt[k++] = '.';
        k = AppendDecimal(fmt, k, sp.precision);
    }
    if (longDouble) {
        fmt[k++] = 'L';
    }
    fmt[k++] = type;
    fmt[k] = '\0';

    const size_t precision = static_cast<size_t>(sp.precision < 0 ? 6 : sp.precision);
    size_t bufLen = precision + static_cast<size_t>(longDouble ? kLongDoubleBufExtra : kFloatBufExtra);
    if (bufLen < static_cast<size_t>(sp.width) + 2) {
        bufLen = static_cast<size_t>(sp.width) + 2;
    }
    char local[kFloatStackBuf];
    char* buf = local;
    if (bufLen > kFloatStackBuf) {
        buf = static_cast<char*>(std::malloc(bufLen));
        if (buf == nullptr) {
            return false;
        }
    }
    const int r = longDouble ? std::snprintf(buf, bufLen, fmt, ldValue) : std::snprintf(buf, bufLen, fmt, dValue);
    // A result that fills the whole buffer may have been cut off.
    const bool ok = r >= 0 && static_cast<size_t>(r) < bufLen - 1 && WriteFloatText(out, buf, static_cast<size_t>(r));
    if (buf != local) {
        std::free(buf);
    }
    return ok;
}

// ---- narrow / wide specifics ---------------------------------------------------

inline const char* FindPercent(const char* s) {
    return strchrnul(s, '%');
}

inline const wchar_t* FindPercent(const wchar_t* s) {
    return wcschrnul(s, L'%');
}

// Characters of a %s argument to print: a null pointer prints "(null)"; at most
// the precision when one is given, else the whole string, and nothing at all
// for a string at or beyond the type's length limit.
size_t StringArgLength(const char*& s, int precision) {
    if (s == nullptr) {
        s = "(null)";
    }
    if (precision >= 0) {
        return strnlen(s, static_cast<size_t>(precision));
    }
    const size_t n = strnlen(s, kNarrowStrLimit);
    return n >= kNarrowStrLimit ? 0 : n;
}

size_t StringArgLength(const wchar_t*& s, int precision) {
    if (s == nullptr) {
        s = L"(null)";
    }
    if (precision >= 0) {
        return wcsnlen(s, static_cast<size_t>(precision));
    }
    const size_t n = wcsnlen(s, kWideStrLimit + 1);
    return n > kWideStrLimit ? 0 : n;
}

// Strings and characters of the narrow engine.
bool EmitText(Out<char>& out, Spec& sp, char type, va_list* ap) {
    const bool isString = type == 's' || type == 'S';
    const bool wideArg = (type == 's' || type == 'c') ? sp.Has(kLong | kLongLong | kWide) : !sp.Has(kShort);
    if (!isString) {
        if (wideArg) {
            const wchar_t wc = static_cast<wchar_t>(va_arg(*ap, wint_t));
            return EmitWideAsNarrow(out, sp, &wc, 1);
        }
        const char c = static_cast<char>(va_arg(*ap, int));
        EmitPadded(out, sp, &c, 1);
        return true;
    }
    if (wideArg) {
        const wchar_t* s = va_arg(*ap, const wchar_t*);
        const size_t n = StringArgLength(s, sp.precision);
        return EmitWideAsNarrow(out, sp, s, n);
    }
    const char* s = va_arg(*ap, const char*);
    const size_t n = StringArgLength(s, sp.precision);
    EmitPadded(out, sp, s, n);
    return true;
}

// Strings and characters of the wide engine.
bool EmitText(Out<wchar_t>& out, Spec& sp, wchar_t type, va_list* ap) {
    if (type == L'c' || type == L'C') {
        const bool wideArg = type == L'c' ? !sp.Has(kShort) : sp.Has(kLong | kLongLong | kWide);
        if (wideArg) {
            const wchar_t wc = static_cast<wchar_t>(va_arg(*ap, wint_t));
            EmitPadded(out, sp, &wc, 1);
            return true;
        }
        const char c = static_cast<char>(va_arg(*ap, int));
        return EmitNarrowAsWide(out, sp, &c, 1);
    }
    const bool wideArg = sp.Has(kLong | kLongLong | kWide) && !sp.Has(kShort);
    if (wideArg) {
        const wchar_t* s = va_arg(*ap, const wchar_t*);
        const size_t n = StringArgLength(s, sp.precision);
        EmitPadded(out, sp, s, n);
        return true;
    }
    const char* s = va_arg(*ap, const char*);
    const size_t n = StringArgLength(s, sp.precision);
    return EmitNarrowAsWide(out, sp, s, n);
}

// ---- the engine ------------------------------------------------------------------

// Applies one conversion; false on a conversion error.
template <typename C>
bool Convert(Out<C>& out, Spec& sp, C type, va_list* ap) {
    switch (type) {
        case C('d'):
        case C('i'): {
            const int64_t v = FetchSigned(ap, sp.flags);
            const uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
            EmitInteger(out, sp, {mag, v < 0}, kSignedDecimal);
            return true;
        }
        case C('u'):
            EmitInteger(out, sp, {FetchUnsigned(ap, sp.flags), false}, kUnsignedDecimal);
            return true;
        case C('o'):
            EmitInteger(out, sp, {FetchUnsigned(ap, sp.flags), false}, kOctal);
            return true;
        case C('x'):
        case C('X'):
            EmitInteger(out, sp, {FetchUnsigned(ap, sp.flags), false}, type == C('X') ? kHexUpper : kHexLower);
            return true;
        case C('p'): {
            const void* p = va_arg(*ap, void*);
            if (p == nullptr) {
                EmitAscii(out, sp, "(nil)", 5);
                return true;
            }
            sp.flags |= kAlt;
            sp.precision = 0;
            EmitInteger(out, sp, {static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)), false}, kPointer);
            return true;
        }
        case C('e'):
        case C('E'):
        case C('f'):
        case C('F'):
        case C('g'):
        case C('G'):
            return EmitFloat(out, sp, static_cast<char>(type), ap);
        default:  // c C s S
            if (sp.precision >= 0 && (type == C('c') || type == C('C'))) {
                sp.precision = -1;
            }
            return EmitText(out, sp, type, ap);
    }
}

inline bool IsIntegerType(int c) {
    return c == 'd' || c == 'i' || c == 'u' || c == 'o' || c == 'x' || c == 'X';
}

// One pass of the state machine over a format: the position, the
// conversion being read and the output so far, with one handler for each
// state a character can lead into. A handler returns false on a format error.
template <typename C>
class Formatter {
public:
    Formatter(C* dest, size_t room, const C* format, va_list args) : out_{dest, room, false}, f_(format) {
        va_copy(ap_, args);
        sp_.Reset();
    }
    ~Formatter() { va_end(ap_); }
    Formatter(const Formatter&) = delete;
    Formatter& operator=(const Formatter&) = delete;

    // False on a format or conversion error, including a format that ends
    // inside a conversion.
    bool Run() {
        State state = kNormal;
        while (*f_ != C(0)) {
            const C ch = *f_++;
            const CharClass cls = ClassOf(ch);
            State next = static_cast<State>(kNext[state][cls]);
            bool ok = true;
            switch (next) {
                case kNormal:
                    Ordinary(state);
                    break;
                case kPercentState:
                    sp_.Reset();
                    break;
                case kFlagState:
                    Flag(ch);
                    break;
                case kWidthState:
                    ok = Width(ch, cls, state);
                    break;
                case kDotState:
                    sp_.precision = 0;
                    break;
                case kPrecisionState:
                    ok = Precision(ch, cls);
                    break;
                case kSizeState:
                    next = Size(ch);
                    break;
                case kTypeState:
                    ok = Convert(out_, sp_, ch, &ap_);
                    break;
                default:
                    ok = false;
                    break;
            }
            if (!ok) {
                return false;
            }
            state = next;
        }
        return state == kNormal || state == kTypeState;
    }

    const Out<C>& out() const { return out_; }

private:
    // "%%", or a run of ordinary characters up to the next conversion.
    void Ordinary(State from) {
        if (from == kPercentState) {
            out_.Put(C('%'));
            return;
        }
        const C* runEnd = FindPercent(f_);
        out_.Write(f_ - 1, static_cast<size_t>(runEnd - (f_ - 1)));
        f_ = runEnd;
    }

    void Flag(C ch) {
        switch (ch) {
            case C('-'):
                sp_.flags |= kLeft;
                break;
            case C('+'):
                sp_.flags |= kPlus;
                break;
            case C(' '):
                sp_.flags |= kSpace;
                break;
            case C('#'):
                sp_.flags |= kAlt;
                break;
            default:
                sp_.flags |= kZeroPad;
                break;
        }
    }

    bool Width(C ch, CharClass cls, State from) {
        if (cls == kStar) {
            const long long w = va_arg(ap_, int);
            const long long mag = w < 0 ? -w : w;
            if (mag > kMaxStarValue) {
                return false;
            }
            if (w < 0) {
                sp_.flags |= kLeft;
            }
            sp_.width = static_cast<int>(mag);
            sp_.widthFromStar = true;
            return true;
        }
        if (from != kWidthState) {
            sp_.width = 0;  // a digit after a flag starts the width again
            sp_.widthFromStar = false;
        } else if (sp_.widthFromStar || sp_.width > kMaxDigitValue) {
            return false;
        }
        sp_.width = sp_.width * 10 + static_cast<int>(ch - C('0'));
        return true;
    }

    bool Precision(C ch, CharClass cls) {
        if (cls == kStar) {
            const int p = va_arg(ap_, int);
            if (p > kMaxStarValue) {
                return false;
            }
            sp_.precision = p < 0 ? -1 : p;
            sp_.precisionFromStar = true;
            return true;
        }
        if (sp_.precisionFromStar || sp_.precision > kMaxDigitValue) {
            return false;
        }
        sp_.precision = sp_.precision * 10 + static_cast<int>(ch - C('0'));
        return true;
    }

    // Returns the state entered: kSizeState, or kNormal when a lone I ends
    // the conversion as ordinary text.
    State Size(C ch) {
        switch (ch) {
            case C('h'):
                sp_.flags |= sp_.Has(kShort) ? kChar : kShort;
                break;
            case C('l'):
                sp_.flags |= sp_.Has(kLong) ? kLongLong : kLong;
                break;
            case C('L'):
            case C('q'):
                sp_.flags |= kLongDouble | kInt64;
                break;
            case C('j'):
            case C('z'):
            case C('Z'):
            case C('t'):
                sp_.flags |= kInt64;
                break;
            case C('w'):
                sp_.flags |= kWide;
                break;
            case C('N'):
                break;
            default:  // I, I32, I64
                if (f_[0] == C('6') && f_[1] == C('4')) {
                    sp_.flags |= kInt64;
                    f_ += 2;
                } else if (f_[0] == C('3') && f_[1] == C('2')) {
                    sp_.flags |= kInt32;
                    f_ += 2;
                } else if (IsIntegerType(static_cast<int>(f_[0]))) {
                    sp_.flags |= kInt64;
                } else {
                    out_.Put(C('I'));
                    return kNormal;
                }
                break;
        }
        return kSizeState;
    }

    Out<C> out_;
    Spec sp_;
    const C* f_;
    va_list ap_;
};

template <typename C>
int Format(C* dest, size_t size, const C* format, va_list args) {
    if (dest == nullptr || size == 0) {
        return -1;
    }
    if (format == nullptr) {
        dest[0] = C(0);
        return -1;
    }
    // The count must fit the int result.
    const size_t room = size - 1 < static_cast<size_t>(INT_MAX) ? size - 1 : static_cast<size_t>(INT_MAX);
    Formatter<C> formatter(dest, room, format, args);
    if (!formatter.Run()) {
        dest[0] = C(0);
        return -1;
    }
    const Out<C>& out = formatter.out();
    *out.p = C(0);
    if (out.overflow) {
        return -2;
    }
    return static_cast<int>(out.p - dest);
}

}  // namespace

extern "C" {

CHECKEDC_API int SecVsnprintfImpl(char* dest, size_t size, const char* format, va_list args) {
    return Format(dest, size, format, args);
}

CHECKEDC_API int SecVswprintfImpl(wchar_t* dest, size_t size, const wchar_t* format, va_list args) {
    return Format(dest, size, format, args);
}

}  // extern "C"
