// Bounds-checked string functions, narrow and wide. One template per family;
// the extern "C" entry points instantiate it for char and wchar_t.

#include "checkedc/str.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "checkedc/mem_internal.h"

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
// The start of a bounded length of s within k (k >= 1): the first 65 to 80
// bytes are scanned here in 16-byte blocks, aligned ones after the first. No
// block reaches into a page that holds no byte of the string, but a block may
// read bytes past the terminator, which is why the address sanitizer must not
// instrument the scan. True when that settles the length (n = the length
// within k); false when the string is longer (n = the bytes scanned, none of
// them the terminator).
__attribute__((no_sanitize_address)) inline bool ShortLength(const char* s, size_t k, size_t& n) {
    const uintptr_t addr = reinterpret_cast<uintptr_t>(s);
    const unsigned misalign = static_cast<unsigned>(addr & 15U);
    const __m128i* block = reinterpret_cast<const __m128i*>(addr - misalign);
    const __m128i zero = _mm_setzero_si128();
    unsigned mask;
    if ((addr & 4095U) <= 4096U - 16U) {  // the 16 bytes at s stay in s's page
        mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(addr)), zero)));
    } else {
        mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_load_si128(block), zero))) >> misalign;
    }
    if (mask != 0) {
        const size_t len = static_cast<size_t>(__builtin_ctz(mask));
        n = len < k ? len : k;
        return true;
    }
    // Either way the bytes up to the next aligned block are covered.
    size_t scanned = 16U - misalign;  // bytes of s before the next block
    for (int i = 0; i < 4; ++i) {
        if (scanned >= k) {
            n = k;
            return true;
        }
        ++block;
        mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_load_si128(block), zero)));
        if (mask != 0) {
            const size_t len = scanned + static_cast<size_t>(__builtin_ctz(mask));
            n = len < k ? len : k;
            return true;
        }
        scanned += 16U;
    }
    if (scanned >= k) {
        n = k;
        return true;
    }
    n = scanned;
    return false;
}
constexpr size_t kShortScanMax = 80;  // bound on n when ShortLength settles it below k
#else
inline bool ShortLength(const char* s, size_t k, size_t& n) {
    n = strnlen(s, k);
    return true;
}
constexpr size_t kShortScanMax = SEC_MEM_MAX_LEN;
#endif

// Non-overlapping (checked) copy of n <= kShortScanMax characters.
SEC_ALWAYS_INLINE void CopyChars(char* dest, const char* src, size_t n) {
    if (kShortScanMax < SEC_INLINE_MAX || n <= SEC_INLINE_MAX) {
        SecMoveInline(reinterpret_cast<unsigned char*>(dest), reinterpret_cast<const unsigned char*>(src), n);
    } else {
        std::memcpy(dest, src, n);
    }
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

// The fast paths below only tail-call, so they need no stack frame; strings
// longer than the inline scan continue here.
__attribute__((noinline)) int StrcpyLong(char* dest, size_t destMax, const char* src, size_t scanned) {
    const size_t n = scanned + strnlen(src + scanned, destMax - scanned);
    if (n < destMax && !Overlap(dest, src, n + 1)) {
        std::memcpy(dest, src, n + 1);
        return SEC_EOK;
    }
    return strcpy_error(dest, destMax, src);
}

__attribute__((noinline)) int StrncpyLong(char* dest, size_t destMax, const char* src, size_t count, size_t scanned) {
    const size_t n = scanned + strnlen(src + scanned, count - scanned);
    if (!Overlap(dest, src, n + 1)) {
        std::memcpy(dest, src, n);
        dest[n] = 0;
        return SEC_EOK;
    }
    return strncpy_error(dest, destMax, src, count);
}

const char kVersionBanner[] = "OviTessel bounds-checked C library (librankfit), release OVT 5.11";
constexpr unsigned short kVersionNumber = 0x050B;

}  // namespace

extern "C" {

CHECKEDC_API int strcpy_error(char* dest, size_t destMax, const char* src) {
    return CopyChecked(dest, destMax, src);
}

SEC_VECTOR_CLONES CHECKEDC_API int strcpy_s(char* dest, size_t destMax, const char* src) {
    // Fast path: valid capacity, distinct non-null pointers, fits, no overlap.
    if (destMax - 1 < SEC_MEM_MAX_LEN && dest != nullptr && src != nullptr && dest != src) {
        size_t n;
        if (!ShortLength(src, destMax, n)) {
            return StrcpyLong(dest, destMax, src, n);
        }
        if (n < destMax && !Overlap(dest, src, n + 1)) {
            CopyChars(dest, src, n);
            dest[n] = '\0';  // src[n]; a store is cheaper than loading it again
            return SEC_EOK;
        }
    }
    return strcpy_error(dest, destMax, src);
}

CHECKEDC_API int strncpy_error(char* dest, size_t destMax, const char* src, size_t count) {
    return BoundedCopyChecked(dest, destMax, src, count);
}

SEC_VECTOR_CLONES CHECKEDC_API int strncpy_s(char* dest, size_t destMax, const char* src, size_t count) {
    if (destMax - 1 < SEC_MEM_MAX_LEN && dest != nullptr && src != nullptr && dest != src && count != 0 &&
        count < destMax) {
        size_t n;
        if (!ShortLength(src, count, n)) {
            return StrncpyLong(dest, destMax, src, count, n);
        }
        if (!Overlap(dest, src, n + 1)) {
            CopyChars(dest, src, n);
            dest[n] = 0;
            return SEC_EOK;
        }
    }
    return strncpy_error(dest, destMax, src, count);
}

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
