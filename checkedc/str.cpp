// Bounds-checked string functions, narrow and wide. One template per family;
// the extern "C" entry points instantiate it for char and wchar_t.

#include "checkedc/str.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "checkedc/mem_internal.h"
#include "checkedc/str_internal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

template <typename C>
struct Traits;

template <>
struct Traits<char> {
    static constexpr size_t kMaxLen = SEC_MEM_MAX_LEN;
    static size_t BoundedLen(const char* s, size_t k) { return strnlen(s, k); }
};

template <>
struct Traits<wchar_t> {
    static constexpr size_t kMaxLen = SEC_WMEM_MAX_LEN;
    static size_t BoundedLen(const wchar_t* s, size_t k) { return wcsnlen(s, k); }
};

template <typename C>
inline uintptr_t Addr(const C* p) {
    return reinterpret_cast<uintptr_t>(p);
}

// True when the m characters at a and the m characters at b share memory.
template <typename C>
inline bool Overlap(const C* a, const C* b, size_t m) {
    const uintptr_t bytes = m * sizeof(C);
    return Addr(a) < Addr(b) + bytes && Addr(b) < Addr(a) + bytes;
}

#if defined(__SSE2__) && defined(__GNUC__)
constexpr size_t kScanInline = 80;  // the inline scan settles strings shorter than this

SEC_ALWAYS_INLINE unsigned ZeroMask(__m128i block) {
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_setzero_si128())));
}

SEC_ALWAYS_INLINE size_t Ctz(uint64_t mask) {
    return static_cast<unsigned>(__builtin_ctzll(mask));
}

// The length of s within k (k >= 1), for strings shorter than kScanInline: an
// unaligned 16-byte block at s, then five aligned ones, all in s's page. They
// may read past the terminator (and past k) but never into a page that holds
// no byte the caller may read; the address sanitizer must not instrument
// them. True when the scan settles the length within k (which is then the
// smaller of n and k: n is the terminator's index, or k or more when none is
// within k); false when it does not (n = the bytes scanned, none of them the
// terminator, n < k).
__attribute__((no_sanitize_address)) inline bool ScanLength(const char* s, size_t k, size_t& n) {
    const uintptr_t addr = Addr(s);
    if (__builtin_expect((addr & 4095U) > 4096U - 96U, 0)) {
        n = 0;  // near the end of a page: left to the C library's scan
        return false;
    }
    // The block at s and the five aligned ones after it lie in s's page.
    const unsigned mask = ZeroMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
    size_t len;
    if (mask == 0) {
        // No byte before the next aligned block is the terminator.
        const __m128i* block = reinterpret_cast<const __m128i*>(addr & ~uintptr_t{15}) + 1;
        const uint64_t wide = static_cast<uint64_t>(ZeroMask(_mm_load_si128(block))) |
                              static_cast<uint64_t>(ZeroMask(_mm_load_si128(block + 1))) << 16 |
                              static_cast<uint64_t>(ZeroMask(_mm_load_si128(block + 2))) << 32 |
                              static_cast<uint64_t>(ZeroMask(_mm_load_si128(block + 3))) << 48;
        len = Addr(block) - addr;
        if (__builtin_expect(wide != 0, 1)) {
            len += Ctz(wide);
        } else {
            const unsigned last = ZeroMask(_mm_load_si128(block + 4));
            len += last != 0 ? 64U + Ctz(last) : 80U;
            if (last == 0 && len < k) {
                n = len;
                return false;
            }
        }
    } else {
        len = Ctz(mask);
        if (len >= 16) {
            __builtin_unreachable();  // a 16-bit mask; lets the copy skip its larger size classes
        }
    }
    n = len;
    return true;
}
#else
constexpr size_t kScanInline = SEC_INLINE_MAX - 16;

inline bool ScanLength(const char* s, size_t k, size_t& n) {
    if (k <= kScanInline) {
        n = strnlen(s, k);
        return true;
    }
    n = 0;
    return false;
}
#endif

// True when the n + 1 characters at dest and at src do not overlap (false for
// dest == src), in one test: dest - src, offset by n, must fall outside [0, 2n].
SEC_ALWAYS_INLINE bool Disjoint(const char* dest, const char* src, size_t n) {
    return Addr(dest) - Addr(src) + n > 2 * n;
}

// Copies n characters of src and a terminator; the two do not overlap.
SEC_ALWAYS_INLINE void CopyTerminated(char* dest, const char* src, size_t n) {
    if (n <= SEC_INLINE_MAX) {
        SecMoveInline(reinterpret_cast<unsigned char*>(dest), reinterpret_cast<const unsigned char*>(src), n);
    } else {
        std::memcpy(dest, src, n);
    }
    dest[n] = '\0';
}

// The full validation path of strcpy_s (bounded false, count = destMax) or
// strncpy_s, which decides what a call that cannot succeed returns.
inline int CopyFailed(char* dest, size_t destMax, const char* src, size_t count, bool bounded) {
    return bounded ? strncpy_error(dest, destMax, src, count) : strcpy_error(dest, destMax, src);
}

// strcpy_s and strncpy_s with valid arguments, for a string
// that the inline scan found longer than its first `scanned` characters: the
// length first, then the copy.
__attribute__((noinline)) int CopyLongInTwoPasses(char* dest, size_t destMax, const char* src, size_t count,
                                                  size_t scanned, bool bounded) {
    const size_t k = count < destMax ? count : destMax;
    const size_t n = scanned + strnlen(src + scanned, k - scanned);
    if (n < destMax && Disjoint(dest, src, n)) {
        CopyTerminated(dest, src, n);
        return SEC_EOK;
    }
    return CopyFailed(dest, destMax, src, count, bounded);
}

// The blocks a build of strncpy_s copies long strings in while it scans.
enum class Blocks { kNone, k32, k64 };

// As CopyLongInTwoPasses. A count below destMax cannot fail once the k + 1
// characters at each side are apart, so there the copy may write as it
// scans; the others must know the length before they write anything (a
// failure writes dest[0] alone). Only tail calls leave it: a call that needs
// the arguments afterwards costs as much as the copy's scan (its stack
// reloads wait on the stores of the copy before).
template <Blocks blocks>
__attribute__((noinline)) int CopyLong(char* dest, size_t destMax, const char* src, size_t count, size_t scanned,
                                       bool bounded) {
#if KALIBRO_X86
    if (blocks != Blocks::kNone && bounded && count < destMax && Disjoint(dest, src, count)) {
        return blocks == Blocks::k64 ? checkedc::internal::CopyBoundedWide(dest, src, count)
                                     : checkedc::internal::CopyBoundedAvx2(dest, src, count);
    }
#endif
    return CopyLongInTwoPasses(dest, destMax, src, count, scanned, bounded);
}

// strcpy_s and strncpy_s with valid arguments: the string is
// cut at count characters and must fit in destMax with its terminator. Only
// tail calls leave it, so the callers need no stack frame.
template <bool bounded, Blocks blocks>
SEC_ALWAYS_INLINE int CopyString(char* dest, size_t destMax, const char* src, size_t count) {
    const size_t k = count < destMax ? count : destMax;
    size_t n;
    if (__builtin_expect(!ScanLength(src, k, n), 0)) {
        return CopyLong<blocks>(dest, destMax, src, count, n, bounded);
    }
    if (bounded && n > k) {
        n = k;  // cut at count (strcpy_s has k = destMax: n >= k fails below either way)
    }
    if (n > kScanInline + 16) {
        __builtin_unreachable();  // what the scan settles is short: the copy stays inline
    }
    if (n < destMax && Disjoint(dest, src, n)) {
        CopyTerminated(dest, src, n);
        return SEC_EOK;
    }
    return CopyFailed(dest, destMax, src, count, bounded);
}

// Valid capacity and non-null pointers. dest == src passes here and fails the
// overlap test of CopyString.
SEC_ALWAYS_INLINE bool CopyArgumentsValid(const char* dest, size_t destMax, const char* src) {
    return destMax - 1 < SEC_MEM_MAX_LEN && dest != nullptr && src != nullptr;
}

template <typename C>
inline bool CapacityInvalid(size_t destMax) {
    return destMax == 0 || destMax > Traits<C>::kMaxLen;
}

template <typename C>
int CopyChecked(C* dest, size_t destMax, const C* src) {
    if (CapacityInvalid<C>(destMax)) {
        return ERANGE;
    }
    if (dest == nullptr) {
        return EINVAL;
    }
    if (src == nullptr) {
        dest[0] = 0;
        return SEC_EINVAL_CLEARED;
    }
    const size_t n = Traits<C>::BoundedLen(src, destMax);
    if (n == destMax) {
        dest[0] = 0;
        return SEC_ERANGE_CLEARED;
    }
    if (dest == src) {
        return SEC_EOK;
    }
    if (Overlap(dest, src, n + 1)) {
        dest[0] = 0;
        return SEC_EOVERLAP_CLEARED;
    }
    std::memcpy(dest, src, (n + 1) * sizeof(C));
    return SEC_EOK;
}

template <typename C>
int BoundedCopyChecked(C* dest, size_t destMax, const C* src, size_t count) {
    if (CapacityInvalid<C>(destMax)) {
        return ERANGE;
    }
    if (dest == nullptr) {
        return EINVAL;
    }
    if (src == nullptr) {
        dest[0] = 0;
        return SEC_EINVAL_CLEARED;
    }
    if (count == 0) {
        dest[0] = 0;
        return SEC_EOK;
    }
    if (count > Traits<C>::kMaxLen) {
        dest[0] = 0;
        return SEC_ERANGE_CLEARED;
    }
    size_t n;
    if (count < destMax) {
        n = Traits<C>::BoundedLen(src, count);
    } else {
        n = Traits<C>::BoundedLen(src, destMax);
        if (n == destMax) {
            dest[0] = 0;
            return SEC_ERANGE_CLEARED;
        }
    }
    if (dest == src) {
        dest[n] = 0;
        return SEC_EOK;
    }
    if (Overlap(dest, src, n + 1)) {
        dest[0] = 0;
        return SEC_EOVERLAP_CLEARED;
    }
    std::memcpy(dest, src, n * sizeof(C));
    dest[n] = 0;
    return SEC_EOK;
}

// strcat_s (bounded == false) and strncat_s (bounded == true).
template <typename C, bool bounded>
int ConcatChecked(C* dest, size_t destMax, const C* src, size_t count) {
    if (CapacityInvalid<C>(destMax)) {
        return ERANGE;
    }
    if (dest == nullptr) {
        return EINVAL;
    }
    if (src == nullptr) {
        dest[0] = 0;
        return SEC_EINVAL_CLEARED;
    }
    if (bounded && count > Traits<C>::kMaxLen) {
        dest[0] = 0;
        return SEC_ERANGE_CLEARED;
    }
    const size_t d = Traits<C>::BoundedLen(dest, destMax);
    const bool unterminated = d == destMax;
    size_t n;
    if (bounded) {
        n = Traits<C>::BoundedLen(src, count);
    } else {
        n = unterminated ? 0 : Traits<C>::BoundedLen(src, destMax - d);
    }
    const uintptr_t s = Addr(src);
    const uintptr_t t = Addr(dest);
    if (s > t && s <= t + (d + n) * sizeof(C)) {
        dest[0] = 0;
        return (unterminated && s >= t + destMax * sizeof(C)) ? SEC_EINVAL_CLEARED : SEC_EOVERLAP_CLEARED;
    }
    if (s < t && s + n * sizeof(C) >= t) {
        dest[0] = 0;
        return SEC_EOVERLAP_CLEARED;
    }
    if (d + n < destMax && src != dest) {
        std::memcpy(dest + d, src, n * sizeof(C));
        dest[d + n] = 0;
        return SEC_EOK;
    }
    dest[0] = 0;
    return unterminated ? SEC_EINVAL_CLEARED : SEC_ERANGE_CLEARED;
}

template <typename C>
inline bool IsDelimiter(C c, const C* delimiters) {
    for (const C* p = delimiters; *p != 0; ++p) {
        if (*p == c) {
            return true;
        }
    }
    return false;
}

template <typename C>
C* Tokenize(C* token, const C* delimiters, C** context) {
    if (context == nullptr || delimiters == nullptr) {
        return nullptr;
    }
    C* p = token;
    if (p == nullptr) {
        p = *context;
        if (p == nullptr) {
            return nullptr;
        }
    }
    while (*p != 0 && IsDelimiter(*p, delimiters)) {
        ++p;
    }
    if (*p == 0) {
        *context = p;
        return nullptr;
    }
    C* start = p;
    while (*p != 0 && !IsDelimiter(*p, delimiters)) {
        ++p;
    }
    if (*p != 0) {
        *p = 0;
        *context = p + 1;
    } else {
        *context = p;
    }
    return start;
}

const char kVersionBanner[] = "OviTessel bounds-checked C library (librankfit), release OVT 5.11";
constexpr unsigned short kVersionNumber = 0x050B;

}  // namespace

extern "C" {

CHECKEDC_API int strcpy_error(char* dest, size_t destMax, const char* src) {
    return CopyChecked(dest, destMax, src);
}

SEC_VECTOR_CLONES CHECKEDC_API int strcpy_s(char* dest, size_t destMax, const char* src) {
    if (CopyArgumentsValid(dest, destMax, src)) {
        return CopyString<false, Blocks::kNone>(dest, destMax, src, destMax);
    }
    return strcpy_error(dest, destMax, src);
}

CHECKEDC_API int strncpy_error(char* dest, size_t destMax, const char* src, size_t count) {
    return BoundedCopyChecked(dest, destMax, src, count);
}

}  // extern "C"

namespace {

template <Blocks blocks>
SEC_ALWAYS_INLINE int BoundedCopy(char* dest, size_t destMax, const char* src, size_t count) {
    // A count within destMax cuts the string; a larger one bounds it like strcpy_s.
    if (CopyArgumentsValid(dest, destMax, src) && count - 1 < SEC_MEM_MAX_LEN) {
        return CopyString<true, blocks>(dest, destMax, src, count);
    }
    return strncpy_error(dest, destMax, src, count);
}

#if SEC_WIDE_BUILDS
// strncpy_s in a build per block width, chosen once by the loader: the
// choice costs the calls nothing.
SEC_TARGET_WIDE int StrncpyWide(char* dest, size_t destMax, const char* src, size_t count) {
    return BoundedCopy<Blocks::k64>(dest, destMax, src, count);
}

SEC_TARGET_AVX2 int StrncpyAvx2(char* dest, size_t destMax, const char* src, size_t count) {
    return BoundedCopy<Blocks::k32>(dest, destMax, src, count);
}

int StrncpyBaseline(char* dest, size_t destMax, const char* src, size_t count) {
    return BoundedCopy<Blocks::kNone>(dest, destMax, src, count);
}

extern "C" SEC_RESOLVER decltype(&StrncpyBaseline) ResolveStrncpy() __asm__("checkedc_resolve_strncpy_s");
extern "C" SEC_RESOLVER decltype(&StrncpyBaseline) ResolveStrncpy() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("x86-64-v4")) {
        return StrncpyWide;
    }
    return __builtin_cpu_supports("avx2") ? StrncpyAvx2 : StrncpyBaseline;
}
#endif

}  // namespace

extern "C" {

#if SEC_WIDE_BUILDS
CHECKEDC_API int strncpy_s(char* dest, size_t destMax, const char* src, size_t count)
    __attribute__((ifunc("checkedc_resolve_strncpy_s")));
#else
// Without the builds (other compilers), the same choice on every call.
CHECKEDC_API int strncpy_s(char* dest, size_t destMax, const char* src, size_t count) {
#if KALIBRO_X86
    if (__builtin_cpu_supports("avx512bw")) {
        return BoundedCopy<Blocks::k64>(dest, destMax, src, count);
    }
    if (__builtin_cpu_supports("avx2")) {
        return BoundedCopy<Blocks::k32>(dest, destMax, src, count);
    }
#endif
    return BoundedCopy<Blocks::kNone>(dest, destMax, src, count);
}
#endif

CHECKEDC_API int strcat_s(char* dest, size_t destMax, const char* src) {
    return ConcatChecked<char, false>(dest, destMax, src, 0);
}

CHECKEDC_API int strncat_s(char* dest, size_t destMax, const char* src, size_t count) {
    return ConcatChecked<char, true>(dest, destMax, src, count);
}

CHECKEDC_API char* strtok_s(char* token, const char* delimiters, char** context) {
    return Tokenize(token, delimiters, context);
}

CHECKEDC_API int wcscpy_s(wchar_t* dest, size_t destMax, const wchar_t* src) {
    return CopyChecked(dest, destMax, src);
}

CHECKEDC_API int wcsncpy_s(wchar_t* dest, size_t destMax, const wchar_t* src, size_t count) {
    return BoundedCopyChecked(dest, destMax, src, count);
}

CHECKEDC_API int wcscat_s(wchar_t* dest, size_t destMax, const wchar_t* src) {
    return ConcatChecked<wchar_t, false>(dest, destMax, src, 0);
}

CHECKEDC_API int wcsncat_s(wchar_t* dest, size_t destMax, const wchar_t* src, size_t count) {
    return ConcatChecked<wchar_t, true>(dest, destMax, src, count);
}

CHECKEDC_API wchar_t* wcstok_s(wchar_t* token, const wchar_t* delimiters, wchar_t** context) {
    return Tokenize(token, delimiters, context);
}

CHECKEDC_API char* gets_s(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0 || size > SEC_MEM_MAX_LEN) {
        return nullptr;
    }
    if (std::fgets(buffer, static_cast<int>(size), stdin) == nullptr) {
        return nullptr;
    }
    size_t len = std::strlen(buffer);
    while (len > 0 && (buffer[len - 1] == '\r' || buffer[len - 1] == '\n')) {
        buffer[--len] = '\0';
    }
    return buffer;
}

CHECKEDC_API const char* GetOviTesselVersion(unsigned short* versionNumber) {
    if (versionNumber != nullptr) {
        *versionNumber = kVersionNumber;
    }
    return kVersionBanner;
}

}  // extern "C"
