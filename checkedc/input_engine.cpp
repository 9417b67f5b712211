// Scanning engines of the bounds-checked formatted input: one template over the
// character type serves the narrow (char) and the wide (wchar_t) engine.

#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <wctype.h>

#include "checkedc/scanf.h"

namespace {

// Input characters travel as long: 0..255 (narrow), 0..0xFFFFFFFF (wide).
constexpr long kEof = -1;
constexpr long kNoChar = -2;  // nothing was read (width exhausted)

constexpr uint32_t kWidthLimit = 21474836;
constexpr size_t kTextInitial = 350;
constexpr size_t kTextLimit = 214748360;
constexpr size_t kMaxMbBytes = 6;

inline bool IsAsciiSpace(long c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
inline bool IsDigit(long c) {
    return c >= '0' && c <= '9';
}

inline int DigitValue(long c) {
    if (c >= '0' && c <= '9')
        return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<int>(c - 'A' + 10);
    return 99;
}

template <typename CharT>
struct CharOps;

template <>
struct CharOps<char> {
    static constexpr bool kWideEngine = false;
    static long Value(char c) { return static_cast<unsigned char>(c); }
    // Single bytes: the white space of the C locale, which every UTF-8 locale shares.
    static bool IsSpace(long c) { return IsAsciiSpace(c); }
    // The stream is locked for the whole scan (see Reader::Open).
    static long ReadOne(FILE* f) {
        int c = getc_unlocked(f);
        return c == EOF ? kEof : static_cast<long>(static_cast<unsigned char>(c));
    }
    static void PushBack(FILE* f, char c) { ungetc(static_cast<unsigned char>(c), f); }
    // Whether the n bytes looked at so far may still begin a byte-order mark.
    static bool MarkPrefix(const unsigned char* b, size_t n) {
        static constexpr unsigned char kMark[3] = {0xEF, 0xBB, 0xBF};
        return memcmp(b, kMark, n) == 0;
    }
    static size_t BomLength(const unsigned char* b, size_t n) { return n == 3 && MarkPrefix(b, n) ? 3 : 0; }
};

template <>
struct CharOps<wchar_t> {
    static constexpr bool kWideEngine = true;
    static long Value(wchar_t c) { return static_cast<long>(static_cast<uint32_t>(c)); }
    static bool IsSpace(long c) { return c < 128 ? IsAsciiSpace(c) : iswspace(static_cast<wint_t>(c)) != 0; }
    static long ReadOne(FILE* f) {
        wint_t c = fgetwc(f);
        return c == WEOF ? kEof : static_cast<long>(static_cast<uint32_t>(c));
    }
    static void PushBack(FILE* f, wchar_t c) { ungetwc(static_cast<wint_t>(c), f); }
    static bool MarkPrefix(const unsigned char* b, size_t n) {
        return (b[0] == 0xFF || b[0] == 0xFE) && (n == 1 || b[1] == (b[0] ^ 0x01));
    }
    static size_t BomLength(const unsigned char* b, size_t n) { return n == 2 && MarkPrefix(b, n) ? 2 : 0; }
};

// Whether the stream has handed out bytes of the buffer it holds now, read as
// bytes. It is then past position 0 (its buffer starts at an offset of 0 or
// more), so no byte-order mark can start the scan, and it is read as bytes.
// Saves asking for the position, which costs a system call until the stream
// is first repositioned. These are the fields the C library's getc macro reads.
inline bool ReadPastStart(FILE* f) {
#ifdef __GLIBC__
    return f->_IO_buf_base != nullptr && f->_IO_read_base == f->_IO_buf_base && f->_IO_read_ptr > f->_IO_read_base &&
           fwide(f, 0) < 0;
#else
    (void)f;
    return false;
#endif
}

// Sequential access to the input with a one-character push-back. Every mode
// serves characters from [cur_, end_): the string itself, or a one-element
// slot holding the last character read from a stream.
//
// A positionable file is read through the stream's own buffer, byte by byte,
// as native units of CharT (4-byte wide characters in the wide engine). The
// bytes read but not consumed (the pushed-back character, what is left of a
// byte-order-mark check, a partial unit at the end) go back to the stream at
// Close, so the stream ends up just after the consumed input. A stream without
// a position is read with the C library's character functions instead.
template <typename CharT>
class Reader {
    using Ops = CharOps<CharT>;

public:
    Reader() = default;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    void Open(const SecInputSource& src) {
        if (src.kind == SEC_INPUT_STRING) {
            mode_ = kString;
            cur_ = static_cast<const CharT*>(src.string);
            end_ = cur_ + src.length;
            return;
        }
        file_ = src.file;
        cur_ = end_ = slot_;
        // One lock for the whole scan rather than one per character.
        flockfile(file_);
        mode_ = kChar;
        if (src.kind != SEC_INPUT_FILE)
            return;
        if (ReadPastStart(file_)) {
            mode_ = kBytes;
            return;
        }
        // A pipe or terminal has no position: the C library's characters instead.
        off_t pos = ftello(file_);
        if (pos < 0)
            return;
        mode_ = kBytes;
        if (pos == 0)
            SkipByteOrderMark();
    }

    void Close() {
        if (mode_ == kChar) {
            if (cur_ < end_)
                Ops::PushBack(file_, *cur_);
            funlockfile(file_);
        } else if (mode_ == kBytes) {
            ReturnUnread();
            funlockfile(file_);
        }
    }

    __attribute__((always_inline)) long Get() {
        if (cur_ < end_) {
            ++consumed_;
            lastEof_ = false;
            return Ops::Value(*cur_++);
        }
        return GetSlow();
    }

    // Only the character returned by the latest Get may be pushed back.
    __attribute__((always_inline)) void Unget(long c) {
        if (c >= 0) {
            --cur_;
            --consumed_;
        }
    }

    // The characters not yet consumed of a string source (empty for streams).
    const CharT* Rest() const { return mode_ == kString ? cur_ : end_; }
    size_t RestLength() const { return mode_ == kString ? static_cast<size_t>(end_ - cur_) : 0; }
    // Consumes n characters of Rest(); n >= 1.
    void Skip(size_t n) {
        cur_ += n;
        consumed_ += n;
        lastEof_ = false;
    }

    unsigned long long Consumed() const { return consumed_; }
    bool LastEof() const { return lastEof_; }

private:
    enum Mode { kString, kChar, kBytes };

    __attribute__((noinline)) long GetSlow() {
        if (!atEnd_) {
            if (mode_ == kBytes) {
                ReadUnit();
            } else if (mode_ == kChar) {
                long c = Ops::ReadOne(file_);
                if (c != kEof) {
                    slot_[0] = static_cast<CharT>(c);
                    cur_ = slot_;
                    end_ = slot_ + 1;
                }
            }
            if (cur_ < end_) {
                ++consumed_;
                lastEof_ = false;
                return Ops::Value(*cur_++);
            }
            atEnd_ = true;
        }
        lastEof_ = true;
        return kEof;
    }

    // One unit into the slot; a unit cut short by the end of the file is no
    // character, and its bytes stay unread.
    void ReadUnit() {
        unsigned char bytes[sizeof(CharT)];
#ifdef __GLIBC__
        // A whole unit in the stream's buffer: taken at once, as getc_unlocked
        // takes one byte.
        if (sizeof(CharT) > 1 && pendHead_ == pendLen_ &&
            file_->_IO_read_end - file_->_IO_read_ptr >= static_cast<ptrdiff_t>(sizeof(CharT))) {
            memcpy(slot_, file_->_IO_read_ptr, sizeof(CharT));
            file_->_IO_read_ptr += sizeof(CharT);
            cur_ = slot_;
            end_ = slot_ + 1;
            return;
        }
#endif
        size_t i = 0;
        for (; i < sizeof(CharT) && pendHead_ < pendLen_; ++i)
            bytes[i] = pend_[pendHead_++];
        for (; i < sizeof(CharT); ++i) {
            int b = getc_unlocked(file_);
            if (__builtin_expect(b == EOF, 0)) {
                memcpy(pend_, bytes, i);
                pendHead_ = 0;
                pendLen_ = i;
                return;
            }
            bytes[i] = static_cast<unsigned char>(b);
        }
        memcpy(slot_, bytes, sizeof(CharT));
        cur_ = slot_;
        end_ = slot_ + 1;
    }

    // At position 0 a leading mark is skipped; the bytes looked at that are
    // not a whole mark are kept for reading.
    void SkipByteOrderMark() {
        const size_t markLen = Ops::kWideEngine ? 2 : 3;
        size_t n = 0;
        while (n < markLen) {
            int b = getc_unlocked(file_);
            if (b == EOF)
                break;
            pend_[n++] = static_cast<unsigned char>(b);
            if (!Ops::MarkPrefix(pend_, n))
                break;
        }
        pendLen_ = Ops::BomLength(pend_, n) != 0 ? 0 : n;
    }

    // Hands the bytes read but not consumed back to the stream, last first.
    // ungetc may refuse more than one byte; then the position is set directly.
    void ReturnUnread() {
        unsigned char back[sizeof(CharT) + sizeof(pend_)];
        size_t n = 0;
        if (cur_ < end_) {
            memcpy(back, cur_, sizeof(CharT));
            n = sizeof(CharT);
        }
        memcpy(back + n, pend_ + pendHead_, pendLen_ - pendHead_);
        n += pendLen_ - pendHead_;
        for (size_t i = n; i-- > 0;) {
            if (ungetc(back[i], file_) == EOF) {
                fseeko(file_, -static_cast<off_t>(i + 1), SEEK_CUR);
                return;
            }
        }
    }

    Mode mode_ = kString;
    const CharT* cur_ = nullptr;
    const CharT* end_ = nullptr;
    FILE* file_ = nullptr;
    CharT slot_[1] = {};
    unsigned char pend_[sizeof(CharT) > 3 ? sizeof(CharT) : 3] = {};
    size_t pendHead_ = 0;
    size_t pendLen_ = 0;
    bool atEnd_ = false;
    bool lastEof_ = false;
    unsigned long long consumed_ = 0;
};

// ---- conversions -------------------------------------------

enum SizePrefix { kSizeNone, kSizeH, kSizeHH, kSizeL, kSizeLL, kSizeBigL, kSize64, kSizeI, kSizeI32 };

struct Spec {
    bool suppress = false;
    bool widthError = false;
    bool wideFlag = false;  // w
    uint32_t width = 0;     // 0: none given
    SizePrefix size = kSizeNone;
};

// Parses star, width and size prefixes in any order; returns the position of
// the conversion letter.
template <typename CharT>
const CharT* ParseSpec(const CharT* f, Spec* s) {
    for (;; ++f) {
        long ch = CharOps<CharT>::Value(*f);
        if (ch == '*') {
            s->suppress = true;
        } else if (IsDigit(ch)) {
            if (s->width > kWidthLimit) {
                s->widthError = true;
                return f;
            }
            s->width = s->width * 10 + static_cast<uint32_t>(ch - '0');
        } else if (ch == 'h') {
            s->size = s->size == kSizeH ? kSizeHH : kSizeH;
        } else if (ch == 'l') {
            s->size = s->size == kSizeL ? kSizeLL : kSizeL;
        } else if (ch == 'L') {
            s->size = kSizeBigL;
        } else if (ch == 'j' || ch == 'q' || ch == 't' || ch == 'z') {
            s->size = kSize64;
        } else if (ch == 'w') {
            s->wideFlag = true;
        } else if (ch == 'I') {
            if (f[1] == '6' && f[2] == '4') {
                s->size = kSize64;
                f += 2;
            } else if (f[1] == '3' && f[2] == '2') {
                s->size = kSizeI32;
                f += 2;
            } else {
                s->size = kSizeI;
            }
        } else if (ch != 'F' && ch != 'N') {
            return f;
        }
    }
}

inline bool Is64BitInt(SizePrefix p) {
    return p == kSizeL || p == kSizeLL || p == kSizeBigL || p == kSize64 || p == kSizeI;
}

// Whether a %c / %s / %[ destination holds wchar_t.
template <typename CharT>
bool WideDest(const Spec& s, long conv) {
    if (s.size == kSizeH || s.size == kSizeHH)
        return false;
    if (s.size == kSizeL || s.size == kSizeLL || s.wideFlag)
        return true;
    bool upper = conv == 'C' || conv == 'S';
    return CharOps<CharT>::kWideEngine ? !upper : upper;
}

inline void ClearFirst(void* dest, bool wide) {
    if (wide) {
        *static_cast<wchar_t*>(dest) = L'\0';
    } else {
        *static_cast<char*>(dest) = '\0';
    }
}

// The members of a %[...] set; begin_/end_ bound the text between the
// bracket (after a caret) and the closing bracket.
template <typename CharT>
class ScanSet {
    using Ops = CharOps<CharT>;

public:
    // f points after '['; on success it is moved past the closing bracket.
    bool Parse(const CharT*& f) {
        const CharT* p = f;
        if (Ops::Value(*p) == '^') {
            negate_ = true;
            ++p;
        }
        begin_ = p;
        if (Ops::Value(*p) == ']')
            ++p;
        while (*p != 0 && Ops::Value(*p) != ']')
            ++p;
        if (*p == 0)
            return false;
        end_ = p;
        f = p + 1;
        memset(table_, 0, sizeof(table_));
        Walk([this](long lo, long hi) {
            if (hi > 255)
                high_ = true;
            for (long c = lo; c <= hi && c <= 255; ++c)
                table_[c >> 3] |= static_cast<uint8_t>(1u << (c & 7));
        });
        return true;
    }

    bool Contains(long c) const {
        bool in = false;
        if (c < 256) {
            in = (table_[c >> 3] >> (c & 7)) & 1u;
        } else if (high_) {
            Walk([&in, c](long lo, long hi) {
                if (c >= lo && c <= hi)
                    in = true;
            });
        }
        return in != negate_;
    }

private:
    // Calls fn(lo, hi) for every member range. A minus sign between two
    // characters makes a range; written backwards it adds its three characters.
    template <typename Fn>
    void Walk(Fn fn) const {
        for (const CharT* p = begin_; p < end_;) {
            long ch = Ops::Value(*p);
            if (ch == '-' && p != begin_ && p + 1 < end_) {
                long lo = Ops::Value(p[-1]);
                long hi = Ops::Value(p[1]);
                if (lo <= hi) {
                    fn(lo, hi);
                } else {
                    fn('-', '-');
                    fn(hi, hi);
                }
                p += 2;
                continue;
            }
            fn(ch, ch);
            ++p;
        }
    }

    uint8_t table_[32] = {};
    bool negate_ = false;
    bool high_ = false;
    const CharT* begin_ = nullptr;
    const CharT* end_ = nullptr;
};

// Text of a floating-point field: a 350-byte local buffer, doubled on the heap
// on demand, cleared when released.
class FloatText {
public:
    FloatText() = default;
    FloatText(const FloatText&) = delete;
    FloatText& operator=(const FloatText&) = delete;
    ~FloatText() { Release(); }

    void Reset() {
        if (data_ != local_)
            Release();
        used_ = true;
        len_ = 0;
    }
    bool Push(char c) {
        if (len_ + 1 >= cap_ && !Grow())
            return false;
        data_[len_++] = c;
        return true;
    }
    char* Terminate() {
        data_[len_] = '\0';
        return data_;
    }
    void Release() {
        if (!used_)
            return;
        memset(data_, 0, len_ + 1 < cap_ ? len_ + 1 : cap_);
        if (data_ != local_)
            free(data_);
        data_ = local_;
        cap_ = kTextInitial;
        len_ = 0;
        used_ = false;
    }

private:
    bool Grow() {
        size_t newCap = cap_ * 2;
        if (newCap >= kTextLimit)
            return false;
        char* p = static_cast<char*>(malloc(newCap));
        if (p == nullptr)
            return false;
        memcpy(p, data_, len_);
        memset(data_, 0, len_);
        if (data_ != local_)
            free(data_);
        data_ = p;
        cap_ = newCap;
        return true;
    }

    char local_[kTextInitial];
    char* data_ = local_;
    size_t cap_ = kTextInitial;
    size_t len_ = 0;
    bool used_ = false;
};

struct ArgCursor {
    va_list ap;
};

// kStop ends the scan with the count, kFail with -1 (unless at end of input).
enum Step { kOk, kStop, kFail };

// What the conversions of one scan share: the input, the argument list and
// the counts the result is formed from.
template <typename CharT>
class ScanContext {
    using Ops = CharOps<CharT>;

public:
    ScanContext(Reader<CharT>& in, ArgCursor& args) : in_(in), args_(args) {}

    Reader<CharT>& in() { return in_; }
    va_list& ap() { return args_.ap; }

    // Reads past white space; returns the first other character (consumed) or kEof.
    long SkipSpace() {
        long c;
        do {
            c = in_.Get();
        } while (c >= 0 && Ops::IsSpace(c));
        return c;
    }

    // The destination of an assigning conversion (null when suppressed);
    // false for a null destination pointer.
    bool FetchDest(const Spec& spec, void** dest) {
        *dest = nullptr;
        if (spec.suppress)
            return true;
        *dest = va_arg(args_.ap, void*);
        return *dest != nullptr;
    }

    // A field was read; it counts when it went to a destination.
    void Completed(bool stored) {
        if (stored)
            ++assigned_;
        anyConversion_ = true;
    }

    int assigned() const { return assigned_; }
    bool anyConversion() const { return anyConversion_; }

private:
    Reader<CharT>& in_;
    ArgCursor& args_;
    int assigned_ = 0;
    bool anyConversion_ = false;
};

// ---- %c, %s and %[ -----------------------------------------------------------

// A character destination: its elements, their kind and how many fit.
struct TextDest {
    void* p;
    bool wide;
    size_t cap;  // elements a field may fill (one less than the size for %s and %[)
    size_t stored;
};

template <typename CharT>
class TextConversion {
    using Ops = CharOps<CharT>;

public:
    explicit TextConversion(ScanContext<CharT>& ctx) : ctx_(ctx), in_(ctx.in()) {}

    Step Scan(long conv, const Spec& spec, const CharT*& f) {
        const bool wide = WideDest<CharT>(spec, conv);
        void* dest = nullptr;
        size_t size = 0;
        if (!spec.suppress) {
            dest = va_arg(ctx_.ap(), void*);
            size = va_arg(ctx_.ap(), unsigned int);
            if (dest == nullptr)
                return kFail;
            if (size == 0 || size > (wide ? SEC_WMEM_MAX_LEN : SEC_MEM_MAX_LEN))
                return kStop;
        }
        ScanSet<CharT> set;
        if (conv == '[' && !set.Parse(f)) {
            if (dest != nullptr)
                ClearFirst(dest, wide);
            return kStop;
        }
        const bool isChar = conv == 'c' || conv == 'C';
        const bool isString = conv == 's' || conv == 'S';
        const size_t width = spec.width != 0 ? spec.width : (isChar ? 1 : SIZE_MAX);
        TextDest out{dest, wide, isChar ? size : size - 1, 0};  // %s and %[ keep room for NUL
        if (isString)
            in_.Unget(ctx_.SkipSpace());
        if (!isChar && wide == Ops::kWideEngine && in_.RestLength() != 0) {
            return ScanInPlace(conv == '[' ? &set : nullptr, width, out);
        }

        size_t n = 0;
        while (n < width) {
            long c = in_.Get();
            if (c == kEof)
                break;
            if (conv == '[' ? !set.Contains(c) : (isString && Ops::IsSpace(c))) {
                in_.Unget(c);
                break;
            }
            ++n;
            if (dest != nullptr && !Store(c, out)) {
                ClearFirst(dest, wide);
                return kStop;
            }
        }
        if (n == 0)
            return kStop;
        if (dest != nullptr && !isChar) {
            if (wide) {
                static_cast<wchar_t*>(dest)[out.stored] = L'\0';
            } else {
                static_cast<char*>(dest)[out.stored] = '\0';
            }
        }
        ctx_.Completed(dest != nullptr);
        return kOk;
    }

private:
    // %s or %[ from a string source into a destination of the same kind: the
    // field is measured in place and copied at once, with the same outcome as
    // reading it character by character.
    Step ScanInPlace(const ScanSet<CharT>* set, size_t width, TextDest& out) {
        const CharT* s = in_.Rest();
        const size_t rest = in_.RestLength();
        const size_t avail = width < rest ? width : rest;
        size_t n = 0;
        if (set == nullptr) {
            while (n < avail && !Ops::IsSpace(Ops::Value(s[n])))
                ++n;
        } else {
            while (n < avail && set->Contains(Ops::Value(s[n])))
                ++n;
        }
        if (n == 0)
            return kStop;
        CharT* dest = static_cast<CharT*>(out.p);
        if (dest != nullptr && n > out.cap) {
            // What fits was stored before the next character was found not to.
            memcpy(dest, s, out.cap * sizeof(CharT));
            dest[0] = 0;
            in_.Skip(out.cap);
            in_.Unget(in_.Get());
            return kStop;
        }
        in_.Skip(n);
        if (n < width)
            in_.Unget(in_.Get());  // the character (or end) that ended the field
        if (dest != nullptr) {
            memcpy(dest, s, n * sizeof(CharT));
            dest[n] = 0;
        }
        ctx_.Completed(dest != nullptr);
        return kOk;
    }

    // Stores one input character; false when the destination is full.
    bool Store(long c, TextDest& out) {
        if (Ops::kWideEngine && !out.wide)
            return StoreNarrowFromWide(c, out);
        if (out.stored >= out.cap) {
            in_.Unget(c);
            return false;
        }
        if (!out.wide) {
            static_cast<char*>(out.p)[out.stored++] = static_cast<char>(c);
        } else if (Ops::kWideEngine) {
            static_cast<wchar_t*>(out.p)[out.stored++] = static_cast<wchar_t>(static_cast<uint32_t>(c));
        } else {
            static_cast<wchar_t*>(out.p)[out.stored++] = WidenMultibyte(c);
        }
        return true;
    }

    // Narrow engine, wide destination: the byte c plus the rest of its
    // multibyte sequence; an unconvertible sequence becomes '?'.
    wchar_t WidenMultibyte(long c) {
        size_t limit = MB_CUR_MAX;
        if (limit > kMaxMbBytes)
            limit = kMaxMbBytes;
        mbstate_t st;
        memset(&st, 0, sizeof(st));
        wchar_t wc = L'\0';
        char b = static_cast<char>(c);
        size_t r = mbrtowc(&wc, &b, 1, &st);
        for (size_t len = 1; r == static_cast<size_t>(-2) && len < limit; ++len) {
            long next = in_.Get();
            if (next == kEof)
                break;
            b = static_cast<char>(next);
            r = mbrtowc(&wc, &b, 1, &st);
            if (r == static_cast<size_t>(-1)) {
                in_.Unget(next);  // may start the next character
                break;
            }
        }
        if (r == static_cast<size_t>(-1) || r == static_cast<size_t>(-2))
            return L'?';
        return wc;
    }

    // Wide engine, narrow destination: converted with the locale; an
    // unconvertible character is skipped.
    bool StoreNarrowFromWide(long c, TextDest& out) {
        char mb[MB_LEN_MAX];
        mbstate_t st;
        memset(&st, 0, sizeof(st));
        size_t k = wcrtomb(mb, static_cast<wchar_t>(static_cast<uint32_t>(c)), &st);
        if (k == static_cast<size_t>(-1))
            return true;
        if (k > out.cap - out.stored) {
            in_.Unget(c);  // unread, as when a narrow field overflows
            return false;
        }
        memcpy(static_cast<char*>(out.p) + out.stored, mb, k);
        out.stored += k;
        return true;
    }

    ScanContext<CharT>& ctx_;
    Reader<CharT>& in_;
};

// ---- integers ----------------------------------------------------------------

// How an integer conversion reads and stores its field.
struct IntegerField {
    int base;       // 0: chosen by the prefix (%i)
    bool isSigned;  // out-of-range values saturate as signed numbers
    bool pointer;   // %p: always 64 bits
};

constexpr IntegerField kDecimalField{10, true, false};
constexpr IntegerField kAnyBaseField{0, true, false};
constexpr IntegerField kOctalField{8, false, false};
constexpr IntegerField kUnsignedField{10, false, false};
constexpr IntegerField kHexField{16, false, false};
constexpr IntegerField kPointerField{16, false, true};

// The digits read: the register (its last valid value on overflow) and the sign.
struct ScannedInteger {
    uint64_t reg;
    bool negative;
    bool overflow;
};

template <typename CharT>
class IntegerConversion {
public:
    explicit IntegerConversion(ScanContext<CharT>& ctx) : ctx_(ctx), in_(ctx.in()) {}

    Step Scan(const Spec& spec, const IntegerField& field) {
        void* dest;
        if (!ctx_.FetchDest(spec, &dest))
            return kFail;
        long c = ctx_.SkipSpace();
        if (c == kEof)
            return kStop;

        const uint32_t width = spec.width;
        uint32_t n = 0;
        auto accept = [&]() {
            ++n;
            c = (width == 0 || n < width) ? in_.Get() : kNoChar;
        };
        int base = field.base;
        ScannedInteger value{0, false, false};
        bool any = false;
        if (c == '+' || c == '-') {
            value.negative = c == '-';
            accept();
        }
        if (c == '0' && (base == 0 || base == 16)) {
            any = true;  // the zero is a digit in its own right
            accept();
            if (c == 'x' || c == 'X') {
                base = 16;
                accept();
            } else if (base == 0) {
                base = 8;
            }
        }
        if (base == 0)
            base = 10;
        const uint64_t ubase = static_cast<uint64_t>(base);
        for (int d = DigitValue(c); d < base; d = DigitValue(c)) {
            uint64_t next;
            if (__builtin_mul_overflow(value.reg, ubase, &next) ||
                __builtin_add_overflow(next, static_cast<uint64_t>(d), &next)) {
                value.overflow = true;  // the register keeps its last valid value
            } else {
                value.reg = next;
            }
            any = true;
            accept();
        }
        in_.Unget(c);
        if (!any)
            return kStop;
        if (dest != nullptr)
            Store(dest, spec.size, field, value);
        ctx_.Completed(dest != nullptr);
        return kOk;
    }

private:
    static void Store(void* dest, SizePrefix size, const IntegerField& field, const ScannedInteger& value) {
        const uint64_t reg = value.reg;
        const bool neg = value.negative;
        if (field.pointer || Is64BitInt(size)) {
            uint64_t v;
            if (!field.isSigned) {
                v = value.overflow ? UINT64_MAX : (neg ? 0 - reg : reg);
            } else if (!neg) {
                v = (value.overflow || reg > static_cast<uint64_t>(INT64_MAX)) ? static_cast<uint64_t>(INT64_MAX) : reg;
            } else {
                const uint64_t minMagnitude = static_cast<uint64_t>(1) << 63;
                v = (value.overflow || reg > minMagnitude) ? minMagnitude : 0 - reg;
            }
            memcpy(dest, &v, sizeof(v));
            return;
        }
        uint64_t v;
        if (value.overflow) {
            v = (neg && field.isSigned) ? 0 : UINT64_MAX;
        } else {
            v = neg ? 0 - reg : reg;
        }
        if (size == kSizeHH) {
            uint8_t b = static_cast<uint8_t>(v);
            memcpy(dest, &b, sizeof(b));
        } else if (size == kSizeH) {
            uint16_t h = static_cast<uint16_t>(v);
            memcpy(dest, &h, sizeof(h));
        } else {
            if (neg && !field.isSigned && reg > (static_cast<uint64_t>(1) << 32))
                v = UINT64_MAX;
            uint32_t w = static_cast<uint32_t>(v);
            memcpy(dest, &w, sizeof(w));
        }
    }

    ScanContext<CharT>& ctx_;
    Reader<CharT>& in_;
};

// ---- floating point --------------------------------------------------------

template <typename CharT>
class FloatConversion {
public:
    FloatConversion(ScanContext<CharT>& ctx, FloatText& text) : ctx_(ctx), in_(ctx.in()), text_(text) {}

    Step Scan(const Spec& spec) {
        void* dest;
        if (!ctx_.FetchDest(spec, &dest))
            return kFail;
        long c = ctx_.SkipSpace();
        if (c == kEof)
            return kStop;

        const uint32_t width = spec.width;
        uint32_t n = 0;
        text_.Reset();
        // take() appends the current character and reads the next; false when
        // the text can grow no further (the current character stays unread).
        auto take = [&]() {
            if (!text_.Push(static_cast<char>(c)))
                return false;
            ++n;
            c = (width == 0 || n < width) ? in_.Get() : kNoChar;
            return true;
        };
        bool ok = true;
        bool any = false;
        if (c == '+' || c == '-')
            ok = take();
        while (ok && IsDigit(c)) {
            any = true;
            ok = take();
        }
        if (ok && c == '.') {
            ok = take();
            while (ok && IsDigit(c)) {
                any = true;
                ok = take();
            }
        }
        if (ok && any && (c == 'e' || c == 'E')) {
            ok = take();
            if (ok && (c == '+' || c == '-'))
                ok = take();
            while (ok && IsDigit(c))
                ok = take();
        }
        in_.Unget(c);
        if (!ok || !any)
            return kStop;
        if (!Convert(text_.Terminate(), spec.size, dest))
            return kStop;
        ctx_.Completed(dest != nullptr);
        return kOk;
    }

private:
    // Converts the collected text into the destination's type; false when
    // the C library takes nothing of it.
    static bool Convert(const char* text, SizePrefix size, void* dest) {
        char* endp = nullptr;
        if (size == kSizeLL || size == kSizeBigL || size == kSize64) {
            long double v = strtold(text, &endp);
            if (endp == text)
                return false;
            if (dest != nullptr)
                *static_cast<long double*>(dest) = v;  // value bytes only, no padding
        } else if (size == kSizeL) {
            double v = strtod(text, &endp);
            if (endp == text)
                return false;
            if (dest != nullptr)
                memcpy(dest, &v, sizeof(v));
        } else {
            // Converted directly: going through double would round twice.
            float v = strtof(text, &endp);
            if (endp == text)
                return false;
            if (dest != nullptr)
                memcpy(dest, &v, sizeof(v));
        }
        return true;
    }

    ScanContext<CharT>& ctx_;
    Reader<CharT>& in_;
    FloatText& text_;
};

// ---- the format walk -----------------------------------------------------------

template <typename CharT>
class Scanner {
    using Ops = CharOps<CharT>;

public:
    Scanner(Reader<CharT>& in, ArgCursor& args) : ctx_(in, args), in_(in) {}

    int Run(const CharT* f) {
        bool failed = false;
        while (*f != 0) {
            long fc = Ops::Value(*f);
            if (Ops::IsSpace(fc)) {
                do {
                    ++f;
                } while (*f != 0 && Ops::IsSpace(Ops::Value(*f)));
                in_.Unget(ctx_.SkipSpace());
                continue;
            }
            if (fc != '%') {
                long c = in_.Get();
                if (c != fc) {
                    in_.Unget(c);
                    break;
                }
                ++f;
                continue;
            }
            Spec spec;
            f = ParseSpec(f + 1, &spec);
            if (spec.widthError) {
                failed = true;
                break;
            }
            long conv = Ops::Value(*f);
            if (conv == 0)
                break;
            ++f;
            Step st = Convert(conv, spec, f);
            if (st == kFail)
                failed = true;
            if (st != kOk)
                break;
        }
        text_.Release();
        if (in_.LastEof())
            return ctx_.anyConversion() ? ctx_.assigned() : -1;
        return failed ? -1 : ctx_.assigned();
    }

private:
    Step Convert(long conv, const Spec& spec, const CharT*& f) {
        switch (conv) {
            case 'c':
            case 'C':
            case 's':
            case 'S':
            case '[':
                return TextConversion<CharT>(ctx_).Scan(conv, spec, f);
            case 'd':
                return IntegerConversion<CharT>(ctx_).Scan(spec, kDecimalField);
            case 'i':
                return IntegerConversion<CharT>(ctx_).Scan(spec, kAnyBaseField);
            case 'o':
                return IntegerConversion<CharT>(ctx_).Scan(spec, kOctalField);
            case 'u':
                return IntegerConversion<CharT>(ctx_).Scan(spec, kUnsignedField);
            case 'x':
            case 'X':
                return IntegerConversion<CharT>(ctx_).Scan(spec, kHexField);
            case 'p':
                return IntegerConversion<CharT>(ctx_).Scan(spec, kPointerField);
            case 'e':
            case 'E':
            case 'f':
            case 'g':
            case 'G':
                return FloatConversion<CharT>(ctx_, text_).Scan(spec);
            case 'n':
                return StoreCount(spec);
            default: {
                long c = ctx_.SkipSpace();
                if (c != conv) {
                    in_.Unget(c);
                    return kFail;
                }
                return kOk;
            }
        }
    }

    Step StoreCount(const Spec& spec) {
        if (spec.suppress)
            return kOk;
        void* dest = va_arg(ctx_.ap(), void*);
        if (dest == nullptr)
            return kFail;
        uint64_t v = in_.Consumed();
        if (Is64BitInt(spec.size)) {
            memcpy(dest, &v, sizeof(v));
        } else if (spec.size == kSizeHH) {
            uint8_t b = static_cast<uint8_t>(v);
            memcpy(dest, &b, sizeof(b));
        } else if (spec.size == kSizeH) {
            uint16_t h = static_cast<uint16_t>(v);
            memcpy(dest, &h, sizeof(h));
        } else {
            uint32_t w = static_cast<uint32_t>(v);
            memcpy(dest, &w, sizeof(w));
        }
        return kOk;
    }

    ScanContext<CharT> ctx_;
    Reader<CharT>& in_;
    FloatText text_;
};

template <typename CharT>
int RunEngine(SecInputSource* source, const CharT* format, va_list args) {
    if (source == nullptr || format == nullptr)
        return -1;
    if (source->kind == SEC_INPUT_STRING ? source->string == nullptr : source->file == nullptr)
        return -1;
    Reader<CharT> in;
    in.Open(*source);
    ArgCursor cursor;
    va_copy(cursor.ap, args);
    int result;
    {
        Scanner<CharT> scanner(in, cursor);
        result = scanner.Run(format);
    }
    va_end(cursor.ap);
    in.Close();
    return result;
}

// True when the %[ set starting after the bracket at f is closed.
template <typename CharT>
bool SetClosed(const CharT* f) {
    if (CharOps<CharT>::Value(*f) == '^')
        ++f;
    if (CharOps<CharT>::Value(*f) == ']')
        ++f;
    while (*f != 0 && CharOps<CharT>::Value(*f) != ']')
        ++f;
    return *f != 0;
}

template <typename CharT>
void ClearDestBuf(const CharT* buffer, const CharT* format, va_list args) {
    using Ops = CharOps<CharT>;
    if (buffer == nullptr || format == nullptr)
        return;
    const CharT* f = format;
    while (*f != 0) {
        if (Ops::Value(*f) == '%') {
            if (Ops::Value(f[1]) != '%')
                break;
            ++f;
        }
        ++f;
    }
    if (*f == 0)
        return;
    Spec spec;
    f = ParseSpec(f + 1, &spec);
    if (spec.widthError || spec.suppress)
        return;
    const long conv = Ops::Value(*f);
    const bool empty = buffer[0] == 0;
    const bool clear = conv == 's' || conv == 'S' || (empty && (conv == 'c' || conv == 'C')) ||
                       (empty && conv == '[' && SetClosed(f + 1));
    if (!clear)
        return;
    ArgCursor cursor;
    va_copy(cursor.ap, args);
    void* dest = va_arg(cursor.ap, void*);
    unsigned int size = va_arg(cursor.ap, unsigned int);
    va_end(cursor.ap);
    if (dest != nullptr && size != 0)
        ClearFirst(dest, WideDest<CharT>(spec, conv));
}

}  // namespace

extern "C" {

CHECKEDC_API int SecInputS(SecInputSource* source, const char* format, va_list args) {
    return RunEngine<char>(source, format, args);
}

CHECKEDC_API int SecInputSW(SecInputSource* source, const wchar_t* format, va_list args) {
    return RunEngine<wchar_t>(source, format, args);
}

CHECKEDC_API void SecClearDestBuf(const char* buffer, const char* format, va_list args) {
    ClearDestBuf<char>(buffer, format, args);
}

CHECKEDC_API void SecClearDestBufW(const wchar_t* buffer, const wchar_t* format, va_list args) {
    ClearDestBuf<wchar_t>(buffer, format, args);
}

}  // extern "C"
