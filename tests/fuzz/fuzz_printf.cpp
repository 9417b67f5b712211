// Fuzzes the formatting engines (narrow and wide) and the sprintf_s family.
//
// Input: one option byte, one destination-size byte, a count byte, the format
// up to a zero byte, then the bytes the arguments are drawn from. The format
// is walked here with the documented syntax to learn which arguments the
// engine reads; they are passed in a va_list built at run time, so every
// argument has exactly the type the engine fetches. Checked on every input:
// the engine's result and destination against the walk (a syntax error is -1),
// each public function's return-value table over short destinations, no write
// beyond the result's terminator (canaries), and, where this engine must agree
// with the C library (standard spellings of integer, floating, string,
// character and pointer conversions), the same text as vsnprintf/vswprintf.

#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "checkedc/checkedc.h"
#include "fuzz/fuzz_support.h"

namespace {

using fuzz::Guarded;

constexpr long long kMaxDigitValue = 21474836;  // running width/precision before another digit
constexpr long long kMaxStarValue = 214748360;
constexpr long long kAgreeLimit = 4096;  // widths/precisions compared with the C library
constexpr long long kIntPrecisionCap = 512;
constexpr long long kFloatBufferLimit = 2048;  // larger floating fields only cost time (exact digits)
constexpr size_t kFull = 1 << 14;

// ---- format syntax, from the documented table --------------------------------

enum Class { kOther, kPercent, kDot, kStar, kZero, kDigit, kFlag, kSize, kType };
enum State {
    kNormal,
    kPercentState,
    kFlagState,
    kWidthState,
    kDotState,
    kPrecisionState,
    kSizeState,
    kTypeState,
    kInvalid
};

Class ClassOf(int c) {
    if (c < 0 || c >= 128) {
        return kOther;
    }
    if (c == '%')
        return kPercent;
    if (c == '.')
        return kDot;
    if (c == '*')
        return kStar;
    if (c == '0')
        return kZero;
    if (c >= '1' && c <= '9')
        return kDigit;
    if (c != 0 && std::strchr(" #+-", c) != nullptr)
        return kFlag;
    if (c != 0 && std::strchr("ILNZhjlqtwz", c) != nullptr)
        return kSize;
    if (c != 0 && std::strchr("CEFGSXcdefgiopsux", c) != nullptr)
        return kType;
    return kOther;
}

State Next(State s, Class c) {
    switch (s) {
        case kNormal:
        case kTypeState:
            return c == kPercent ? kPercentState : kNormal;
        case kPercentState:
        case kFlagState:
            switch (c) {
                case kPercent:
                    return s == kPercentState ? kNormal : kInvalid;
                case kDot:
                    return kDotState;
                case kStar:
                    return kWidthState;
                case kZero:
                case kFlag:
                    return kFlagState;
                case kDigit:
                    return kWidthState;
                case kSize:
                    return kSizeState;
                case kType:
                    return kTypeState;
                default:
                    return kInvalid;
            }
        case kWidthState:
            switch (c) {
                case kDot:
                    return kDotState;
                case kZero:
                case kDigit:
                    return kWidthState;
                case kFlag:
                    return kFlagState;
                case kSize:
                    return kSizeState;
                case kType:
                    return kTypeState;
                default:
                    return kInvalid;
            }
        case kDotState:
        case kPrecisionState:
            switch (c) {
                case kStar:
                    return s == kDotState ? kPrecisionState : kInvalid;
                case kZero:
                case kDigit:
                    return kPrecisionState;
                case kSize:
                    return kSizeState;
                case kType:
                    return kTypeState;
                default:
                    return kInvalid;
            }
        case kSizeState:
            return c == kSize ? kSizeState : (c == kType ? kTypeState : kInvalid);
        default:
            return kInvalid;
    }
}

bool IsIntegerType(int c) {
    return c == 'd' || c == 'i' || c == 'u' || c == 'o' || c == 'x' || c == 'X';
}
bool IsFloatType(int c) {
    return c == 'e' || c == 'E' || c == 'f' || c == 'F' || c == 'g' || c == 'G';
}

// Size letters of one conversion, as the engine accumulates them.
struct Sizes {
    bool h = false, l = false, w = false, longDouble = false, int64 = false;
    bool Wide() const { return l || w; }
};

// The C library's spelling of a standard size prefix, or nullptr.
const char* ReferenceSize(const std::string& size, int type) {
    struct Map {
        const char* ours;
        const char* integer;
        const char* floating;
    };
    static const Map kMaps[] = {
        {"", "", ""},          {"hh", "hh", nullptr}, {"h", "h", ""},       {"l", "l", ""},
        {"ll", "ll", nullptr}, {"j", "j", ""},        {"z", "z", ""},       {"t", "t", ""},
        {"I64", "ll", ""},     {"I32", "", ""},       {"I", "ll", nullptr}, {"q", "ll", "L"},
        {"L", "ll", "L"},      {"Z", "z", ""},        {"N", "", ""},        {"w", "", ""},
    };
    for (const Map& m : kMaps) {
        if (size == m.ours) {
            return IsIntegerType(type) ? m.integer : (IsFloatType(type) ? m.floating : (size.empty() ? "" : nullptr));
        }
    }
    return nullptr;
}

// Arguments and their storage for one input.
struct Args {
    fuzz::ArgPack pack;
    std::vector<std::unique_ptr<Guarded<char>>> strings;
    std::vector<std::unique_ptr<Guarded<wchar_t>>> wideStrings;
};

struct Walk {
    bool valid = true;     // false: the engine must fail with -1
    bool mayFail = false;  // a character conversion may fail (-1)
    bool agree = true;     // the text must equal the C library's
    bool slow = false;     // a floating field too large to be worth the time
    std::vector<int> reference;
};

class Walker {
public:
    Walker(fuzz::ByteReader& in, bool wideEngine, Args& args) : in_(in), wide_(wideEngine), args_(args) {}

    Walk Run(const std::vector<int>& f) {
        Walk walk;
        State state = kNormal;
        size_t start = 0;
        long long width = 0, precision = -1;
        bool widthStar = false, precisionStar = false, nullString = false;
        Sizes sz;
        for (size_t i = 0; i < f.size() && state != kInvalid;) {
            const int ch = f[i++];
            State next = Next(state, ClassOf(ch));
            switch (next) {
                case kNormal:
                    walk.reference.push_back(ch);
                    if (state == kPercentState) {
                        walk.reference.push_back('%');
                    }
                    break;
                case kPercentState:
                    start = i - 1;
                    width = 0;
                    precision = -1;
                    widthStar = precisionStar = nullString = false;
                    sz = Sizes();
                    break;
                case kFlagState:
                    break;
                case kWidthState:
                    if (ch == '*') {
                        const long long v = Star();
                        const long long mag = v < 0 ? -v : v;
                        if (mag > kMaxStarValue) {
                            next = kInvalid;
                            break;
                        }
                        width = mag;
                        widthStar = true;
                    } else {
                        if (state != kWidthState) {
                            width = 0;
                            widthStar = false;
                        } else if (widthStar || width > kMaxDigitValue) {
                            next = kInvalid;
                            break;
                        }
                        width = width * 10 + (ch - '0');
                    }
                    break;
                case kDotState:
                    precision = 0;
                    break;
                case kPrecisionState:
                    if (ch == '*') {
                        const long long v = Star();
                        if (v > kMaxStarValue) {
                            next = kInvalid;
                            break;
                        }
                        precision = v < 0 ? -1 : v;
                        precisionStar = true;
                    } else {
                        if (precisionStar || precision > kMaxDigitValue) {
                            next = kInvalid;
                            break;
                        }
                        precision = precision * 10 + (ch - '0');
                    }
                    break;
                case kSizeState:
                    if (ch == 'h')
                        sz.h = true;
                    if (ch == 'l')
                        sz.l = true;
                    if (ch == 'w')
                        sz.w = true;
                    if (ch == 'L' || ch == 'q')
                        sz.longDouble = sz.int64 = true;
                    if (ch == 'j' || ch == 'z' || ch == 'Z' || ch == 't')
                        sz.int64 = true;
                    if (ch == 'I') {
                        const int a = i < f.size() ? f[i] : 0;
                        const int b = i + 1 < f.size() ? f[i + 1] : 0;
                        if ((a == '6' && b == '4') || (a == '3' && b == '2')) {
                            sz.int64 = sz.int64 || a == '6';
                            i += 2;
                        } else if (IsIntegerType(a)) {
                            sz.int64 = true;
                        } else {
                            // A lone I ends the conversion as ordinary text.
                            next = kNormal;
                            walk.agree = false;
                        }
                    }
                    break;
                case kTypeState: {
                    const bool ok = Convert(ch, sz, precision, walk, nullString);
                    if (!ok) {
                        walk.agree = false;
                    }
                    if (IsFloatType(ch) && (width > kFloatBufferLimit || precision > kFloatBufferLimit)) {
                        walk.slow = true;
                    }
                    const long long precisionLimit = IsIntegerType(ch) ? kIntPrecisionCap : kAgreeLimit;
                    if (width > kAgreeLimit || precision > precisionLimit ||
                        (nullString && precision >= 0 && precision < 6)) {
                        walk.agree = false;
                    }
                    if (walk.agree) {
                        AppendReference(f, start, i, ch, walk);
                    }
                    break;
                }
                default:
                    break;
            }
            state = next;
        }
        if (state != kNormal && state != kTypeState) {
            walk.valid = false;
        }
        return walk;
    }

private:
    long long Star() {
        const uint8_t sel = in_.Byte();
        const int v = (sel & 0x80) != 0 ? in_.Raw<int32_t>() : static_cast<int8_t>(sel << 1) / 2;
        args_.pack.Int(v);
        return v;
    }

    // Pushes the value argument of a conversion; false when the conversion is
    // outside the set that must agree with the C library.
    bool Convert(int type, const Sizes& sz, long long precision, Walk& walk, bool& nullString) {
        if (IsIntegerType(type)) {
            if (sz.int64 || sz.l) {
                args_.pack.LongLong(in_.Raw<int64_t>());
            } else {
                args_.pack.Int(in_.Raw<int32_t>());
            }
            return true;
        }
        if (IsFloatType(type)) {
            if (sz.longDouble) {
                long double v = 0.0L;
                const std::vector<uint8_t> raw = in_.Bytes(10);
                if (!raw.empty()) {
                    std::memcpy(&v, raw.data(), raw.size());
                }
                args_.pack.LongDouble(v);
            } else {
                args_.pack.Double(in_.Raw<double>());
            }
            return true;
        }
        if (type == 'p') {
            args_.pack.Pointer(reinterpret_cast<const void*>(in_.Raw<uint64_t>()));
            return !wide_;
        }
        // c C s S
        const bool isString = type == 's' || type == 'S';
        bool wideArg;
        if (!wide_) {
            wideArg = (type == 's' || type == 'c') ? sz.Wide() : !sz.h;
        } else if (!isString) {
            wideArg = type == 'c' ? !sz.h : sz.Wide();
        } else {
            wideArg = sz.Wide() && !sz.h;
        }
        const bool narrowOnNarrow = !wide_ && !wideArg;
        walk.mayFail = walk.mayFail || !narrowOnNarrow;
        if (!isString) {
            args_.pack.Int(static_cast<int>(in_.Raw<uint32_t>()));
        } else if (wideArg) {
            nullString = String(precision, args_.wideStrings);
        } else {
            nullString = String(precision, args_.strings);
        }
        return narrowOnNarrow && (type == 's' || type == 'c');
    }

    // Length byte: 0xFF is a null pointer; bit 6 leaves the array without a
    // terminator when a positive precision keeps the reader inside it (the
    // sanitizer's check of the C library call takes precision 0 as none); for wide
    // strings bit 5 draws each character from four bytes instead of one.
    // Returns whether the argument is null.
    template <typename C>
    bool String(long long precision, std::vector<std::unique_ptr<Guarded<C>>>& owner) {
        const uint8_t b = in_.Byte();
        if (b == 0xFF) {
            args_.pack.Pointer(nullptr);
            return true;
        }
        const bool wideChars = sizeof(C) > 1;
        const size_t len = b & (wideChars ? 31u : 63u);
        const bool unterminated = (b & 64u) != 0 && precision > 0 && static_cast<size_t>(precision) <= len;
        auto s = std::make_unique<Guarded<C>>(unterminated ? len : len + 1, C(0));
        for (size_t k = 0; k < len; ++k) {
            s->get()[k] = wideChars && (b & 32u) != 0 ? static_cast<C>(in_.Raw<int32_t>()) : static_cast<C>(in_.Byte());
        }
        args_.pack.Pointer(s->get());
        owner.push_back(std::move(s));
        return false;
    }

    // Appends the conversion f[start, end) in the C library's spelling, or
    // clears walk.agree when it is not written in standard order.
    void AppendReference(const std::vector<int>& f, size_t start, size_t end, int type, Walk& walk) {
        if (wide_ && !IsIntegerType(type) && !IsFloatType(type)) {
            walk.agree = false;
            return;
        }
        size_t k = start + 1;
        while (k < end && (f[k] == ' ' || f[k] == '#' || f[k] == '+' || f[k] == '-' || f[k] == '0'))
            ++k;
        if (k < end && f[k] == '*') {
            ++k;
        } else {
            while (k < end && f[k] >= '0' && f[k] <= '9')
                ++k;
        }
        if (k < end && f[k] == '.') {
            ++k;
            if (k < end && f[k] == '*') {
                ++k;
            } else {
                while (k < end && f[k] >= '0' && f[k] <= '9')
                    ++k;
            }
        }
        const size_t sizeStart = k;
        std::string size;
        for (; k + 1 < end; ++k) {
            size.push_back(static_cast<char>(f[k]));
        }
        const char* ref = ReferenceSize(size, type);
        // %p: the C library adds signs and honours a precision; only - and 0 agree.
        bool ok = ref != nullptr;
        if (ok && type == 'p') {
            for (size_t j = start + 1; j < sizeStart; ++j) {
                ok = ok && (f[j] == '-' || f[j] == '0' || (f[j] >= '1' && f[j] <= '9') || f[j] == '*');
            }
            ok = ok && size.empty();
        }
        if (!ok) {
            walk.agree = false;
            return;
        }
        walk.reference.insert(walk.reference.end(), f.begin() + static_cast<long>(start),
                              f.begin() + static_cast<long>(sizeStart));
        for (const char* r = ref; *r != '\0'; ++r) {
            walk.reference.push_back(*r);
        }
        walk.reference.push_back(type);
    }

    fuzz::ByteReader& in_;
    bool wide_;
    Args& args_;
};

// ---- the functions under test ------------------------------------------------

template <typename C>
struct Api;

template <>
struct Api<char> {
    static constexpr size_t kMax = 0x7FFFFFFF;
    static int Engine(char* d, size_t n, const char* f, va_list ap) { return SecVsnprintfImpl(d, n, f, ap); }
    static int Sprintf(char* d, size_t n, const char* f, va_list ap) { return vsprintf_s(d, n, f, ap); }
    static int Reference(char* d, size_t n, const char* f, va_list ap) { return std::vsnprintf(d, n, f, ap); }
};

template <>
struct Api<wchar_t> {
    static constexpr size_t kMax = 0x1FFFFFFF;
    static int Engine(wchar_t* d, size_t n, const wchar_t* f, va_list ap) { return SecVswprintfImpl(d, n, f, ap); }
    static int Sprintf(wchar_t* d, size_t n, const wchar_t* f, va_list ap) { return vswprintf_s(d, n, f, ap); }
    static int Reference(wchar_t* d, size_t n, const wchar_t* f, va_list ap) { return std::vswprintf(d, n, f, ap); }
};

template <typename C>
class Harness {
public:
    Harness(const std::vector<C>& format, Args& args) : format_(format), args_(args) {}

    // Runs the engine with room for kFull - 1 characters and checks its own
    // contract; the result is the reference for the short destinations.
    void Full(const Walk& walk) {
        full_ = std::make_unique<Guarded<C>>(kFull, Canary());
        const int r = Call(&Api<C>::Engine, full_->get(), kFull);
        FUZZ_CHECK(r >= -2, r);
        if (!walk.valid) {
            FUZZ_CHECK(r == -1, r);
        } else if (!walk.mayFail) {
            FUZZ_CHECK(r != -1, r);
        }
        if (r == -1) {
            FUZZ_CHECK((*full_)[0] == C(0));
        } else if (r == -2) {
            FUZZ_CHECK((*full_)[kFull - 1] == C(0));
        } else {
            FUZZ_CHECK(static_cast<size_t>(r) < kFull && (*full_)[static_cast<size_t>(r)] == C(0), r);
            FUZZ_CHECK(full_->UntouchedFrom(static_cast<size_t>(r) + 1), r);
        }
        result_ = r;
    }

    void Agreement(const Walk& walk) {
        if (!walk.valid || !walk.agree || result_ < 0) {
            return;
        }
        const std::vector<C> ref(walk.reference.begin(), walk.reference.end());
        std::vector<C> refFormat = ref;
        refFormat.push_back(C(0));
        Guarded<C> out(kFull, Canary());
        va_list ap;
        args_.pack.Start(ap);
        const int r = Api<C>::Reference(out.get(), kFull, refFormat.data(), ap);
        FUZZ_CHECK(r == result_, r, result_);
        FUZZ_CHECK(std::memcmp(out.get(), full_->get(), static_cast<size_t>(r) * sizeof(C)) == 0, r);
    }

    // Every public function and the engine with destMax characters.
    void Short(size_t destMax, size_t count) {
        const bool valid = destMax >= 1 && destMax <= Api<C>::kMax;
        const size_t alloc = valid ? destMax : 4;
        {
            Guarded<C> d(alloc, Canary());
            // The engine takes any size: it is called only with the true one.
            if (destMax == 0) {
                const int r = Call(&Api<C>::Engine, d.get(), destMax);
                FUZZ_CHECK(r == -1 && d.UntouchedFrom(0), r);
            } else if (valid) {
                ExpectCut(d, destMax, Call(&Api<C>::Engine, d.get(), destMax), -2);
            }
        }
        {
            Guarded<C> d(alloc, Canary());
            const int r = Call(&Api<C>::Sprintf, d.get(), destMax);
            if (!valid) {
                FUZZ_CHECK(r == -1 && d.UntouchedFrom(0), r);
            } else if (result_ == -1 || !Fits(destMax)) {
                FUZZ_CHECK(r == -1 && d[0] == C(0), r);
            } else {
                ExpectWhole(d, r);
            }
        }
        NarrowOnly(destMax, count, valid, alloc);
    }

private:
    static C Canary() { return static_cast<C>(0x5A); }

    template <typename Fn>
    int Call(Fn fn, C* dest, size_t size) {
        std::vector<C> f = format_;
        f.push_back(C(0));
        va_list ap;
        args_.pack.Start(ap);
        return fn(dest, size, f.data(), ap);
    }

    // The whole text fits a destination of destMax characters.
    bool Fits(size_t destMax) const { return result_ >= 0 && static_cast<size_t>(result_) < destMax; }

    void ExpectWhole(const Guarded<C>& d, int r) const {
        FUZZ_CHECK(r == result_, r, result_);
        const size_t n = static_cast<size_t>(r);
        FUZZ_CHECK(std::memcmp(d.get(), full_->get(), n * sizeof(C)) == 0 && d[n] == C(0), r);
        FUZZ_CHECK(d.UntouchedFrom(n + 1), r);
    }

    // A destination of destMax characters: the whole text, or its first
    // destMax - 1 characters and a terminator with `cut` returned.
    void ExpectCut(const Guarded<C>& d, size_t destMax, int r, int cut) const {
        if (result_ == -1) {
            FUZZ_CHECK(r == -1 && d[0] == C(0), r);
        } else if (Fits(destMax)) {
            ExpectWhole(d, r);
        } else {
            FUZZ_CHECK(r == cut, r, cut);
            FUZZ_CHECK(std::memcmp(d.get(), full_->get(), (destMax - 1) * sizeof(C)) == 0 && d[destMax - 1] == C(0));
        }
    }

    void NarrowOnly(size_t destMax, size_t count, bool valid, size_t alloc);

    std::vector<C> format_;
    Args& args_;
    std::unique_ptr<Guarded<C>> full_;
    int result_ = 0;
};

template <>
void Harness<wchar_t>::NarrowOnly(size_t, size_t, bool, size_t) {}

template <>
void Harness<char>::NarrowOnly(size_t destMax, size_t count, bool valid, size_t alloc) {
    {
        Guarded<char> d(alloc, Canary());
        const int r = Call(&vsnprintf_truncated_s, d.get(), destMax);
        if (!valid) {
            FUZZ_CHECK(r == -1 && d.UntouchedFrom(0), r);
        } else {
            ExpectCut(d, destMax, r, static_cast<int>(destMax) - 1);
        }
    }
    Guarded<char> d(alloc, Canary());
    std::vector<char> f = format_;
    f.push_back('\0');
    va_list ap;
    args_.pack.Start(ap);
    const int r = vsnprintf_s(d.get(), destMax, count, f.data(), ap);
    if (!valid) {
        FUZZ_CHECK(r == -1 && d.UntouchedFrom(0), r);
    } else if (count > SEC_PRINTF_MAX_COUNT || result_ == -1) {
        FUZZ_CHECK(r == -1 && d[0] == '\0', r);
    } else if (count < destMax) {
        // Formatted with size count + 1: a cut keeps count characters.
        if (result_ >= 0 && static_cast<size_t>(result_) <= count) {
            ExpectWhole(d, r);
        } else {
            FUZZ_CHECK(r == -1, r);
            FUZZ_CHECK(std::memcmp(d.get(), full_->get(), count) == 0 && d[count] == '\0');
            FUZZ_CHECK(d.UntouchedFrom(count + 1));
        }
    } else if (Fits(destMax)) {
        ExpectWhole(d, r);
    } else {
        FUZZ_CHECK(r == -1 && d[0] == '\0', r);
    }
}

template <typename C>
void RunOne(const std::vector<uint8_t>& format, fuzz::ByteReader& in, uint8_t sizeByte, uint8_t countByte) {
    const std::vector<int> units(format.begin(), format.end());
    Args args;
    Walker walker(in, std::is_same<C, wchar_t>::value, args);
    const Walk walk = walker.Run(units);
    if (walk.slow) {
        return;
    }
    Harness<C> h(std::vector<C>(format.begin(), format.end()), args);
    h.Full(walk);
    h.Agreement(walk);
    // Around the sizes that matter: tiny, the byte given, and larger than any
    // short text; 0 and above the limit are invalid.
    size_t destMax = sizeByte;
    if (sizeByte == 0xFF) {
        destMax = Api<C>::kMax + 1;
    }
    const size_t count = countByte == 0xFF ? SEC_PRINTF_MAX_COUNT + 1 : countByte;
    h.Short(destMax, count);
    h.Short(1 + sizeByte % 4, count % 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::ByteReader in(data, size);
    const uint8_t options = in.Byte();
    const uint8_t sizeByte = in.Byte();
    const uint8_t countByte = in.Byte();
    const std::vector<uint8_t> format = in.Until(0);
    if ((options & 1u) != 0) {
        RunOne<wchar_t>(format, in, sizeByte, countByte);
    } else {
        RunOne<char>(format, in, sizeByte, countByte);
    }
    return 0;
}
