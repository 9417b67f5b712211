/* Bounds-checked memory functions.
 *
 * Every function tests the success condition in one sequence, then moves or
 * fills small sizes itself and hands larger ones to the C library; the
 * ordered validation cascade (which decides the error code and whether the
 * destination is cleared) only runs on failure and lives in cold, non-inlined
 * helpers so it stays off the hot path. */
#include "checkedc/mem.h"

#include <stdint.h>
#include <string.h>

#include "checkedc/mem_internal.h"

#define SEC_EOVERLAP_BASE 54

#if defined(__GNUC__)
#define SEC_LIKELY(x) __builtin_expect(!!(x), 1)
#define SEC_COLD __attribute__((noinline, cold))
#else
#define SEC_LIKELY(x) (x)
#define SEC_COLD
#endif

/* Compared as integers: relational operators on pointers into different
 * objects are undefined. */
static inline int SecRangesOverlap(const void* dest, const void* src, size_t count) {
    uintptr_t d = (uintptr_t)dest;
    uintptr_t s = (uintptr_t)src;
    return (d < s + count) && (s < d + count);
}

/* Fixed-size copies below compile to plain register moves; the two halves of
 * each pair may overlap each other, which is harmless because source and
 * destination themselves do not. */
static inline void SecCopySmall(unsigned char* d, const unsigned char* s, size_t n) {
    if (n >= 32) {
        memcpy(d, s, 32);
        memcpy(d + n - 32, s + n - 32, 32);
    } else if (n >= 16) {
        memcpy(d, s, 16);
        memcpy(d + n - 16, s + n - 16, 16);
    } else if (n >= 8) {
        memcpy(d, s, 8);
        memcpy(d + n - 8, s + n - 8, 8);
    } else if (n >= 4) {
        memcpy(d, s, 4);
        memcpy(d + n - 4, s + n - 4, 4);
    } else if (n > 0) {
        d[0] = s[0];
        d[n / 2] = s[n / 2];
        d[n - 1] = s[n - 1];
    }
}

static SEC_ALWAYS_INLINE void SecFillSmall(unsigned char* d, unsigned char v, size_t n) {
    uint64_t pattern = 0x0101010101010101ULL * v;
    if (n >= 16) {
        memcpy(d, &pattern, 8);
        memcpy(d + 8, &pattern, 8);
        memcpy(d + n - 16, &pattern, 8);
        memcpy(d + n - 8, &pattern, 8);
    } else if (n >= 8) {
        memcpy(d, &pattern, 8);
        memcpy(d + n - 8, &pattern, 8);
    } else if (n >= 4) {
        memcpy(d, &pattern, 4);
        memcpy(d + n - 4, &pattern, 4);
    } else if (n > 0) {
        d[0] = v;
        d[n / 2] = v;
        d[n - 1] = v;
    }
}

/* n <= SEC_INLINE_MAX; wide as for SecMoveInlineAs. */
static SEC_ALWAYS_INLINE void SecFillInline(unsigned char* d, unsigned char v, size_t n, int wide) {
    if (wide && n > 64) {
        SecFillWideBlocks(d, v, n);
    } else if (n >= 32) {
        SecFillBlocks(d, v, n);
    } else if (n >= 16) {
        SecFillHalfBlocks(d, v, n);
    } else {
        SecFillSmall(d, v, n);
    }
}

/* The checks every copy and move makes before looking at overlap, in their
 * order: the error code, or -1 when the arguments pass. */
static inline int SecCopyArgumentError(void* dest, size_t destMax, const void* src, size_t count) {
    if (destMax == 0 || destMax > SEC_MEM_MAX_LEN) {
        return ERANGE;
    }
    if (dest == NULL) {
        return EINVAL;
    }
    if (src == NULL) {
        memset(dest, 0, destMax);
        return SEC_EINVAL_CLEARED;
    }
    if (count > destMax) {
        memset(dest, 0, destMax);
        return SEC_ERANGE_CLEARED;
    }
    return -1;
}

/* Failure cascade shared by the copy entry points. */
static SEC_COLD int SecMemcpyError(void* dest, size_t destMax, const void* src, size_t count) {
    const int err = SecCopyArgumentError(dest, destMax, src, count);
    if (err >= 0) {
        return err;
    }
    if (dest != src && SecRangesOverlap(dest, src, count)) {
        memset(dest, 0, destMax);
        return SEC_EOVERLAP_BASE + SEC_CLEARED_FLAG;
    }
    /* count is 0, or dest == src: nothing to do. */
    return SEC_EOK;
}

/* Failure cascade shared by the fill entry points. */
static SEC_COLD int SecMemsetError(void* dest, size_t destMax, int c, size_t count) {
    if (destMax == 0 || destMax > SEC_MEM_MAX_LEN) {
        return ERANGE;
    }
    if (dest == NULL) {
        return EINVAL;
    }
    if (count > destMax) {
        memset(dest, c, destMax);
        return SEC_ERANGE_CLEARED;
    }
    return SEC_EOK;
}

#define SEC_COPY_OK(dest, destMax, src, count)                                 \
    ((dest) != NULL && (src) != NULL && (count) > 0 && (count) <= (destMax) && \
     !SecRangesOverlap((dest), (src), (count)))

/* memcpy_s, memmove_s and memset_s: one build per instruction-set level of the
 * hot path body(wide, args...), the width of its small moves and fills a
 * constant of each, and an indirect function that the loader resolves once. */
#define SEC_ARGS(...) __VA_ARGS__
#if SEC_WIDE_BUILDS
#define SEC_DISPATCHED(name, body, params, args)                             \
    static SEC_TARGET_WIDE int name##Wide params {                           \
        return body(1, SEC_ARGS args);                                       \
    }                                                                        \
    static SEC_TARGET_AVX2 int name##Avx2 params {                           \
        return body(0, SEC_ARGS args);                                       \
    }                                                                        \
    static int name##Baseline params {                                       \
        return body(0, SEC_ARGS args);                                       \
    }                                                                        \
    SEC_RESOLVER static __typeof__(name##Baseline)* name##Resolve(void) {    \
        __builtin_cpu_init();                                                \
        if (__builtin_cpu_supports("x86-64-v4")) {                           \
            return name##Wide;                                               \
        }                                                                    \
        return __builtin_cpu_supports("avx2") ? name##Avx2 : name##Baseline; \
    }                                                                        \
    int name params __attribute__((ifunc(#name "Resolve")))
#else
#define SEC_DISPATCHED(name, body, params, args) \
    int name params {                            \
        return body(0, SEC_ARGS args);           \
    }
#endif

static SEC_ALWAYS_INLINE int SecMemcpyHot(int wide, void* dest, size_t destMax, const void* src, size_t count) {
    if (SEC_LIKELY(destMax <= SEC_MEM_MAX_LEN && SEC_COPY_OK(dest, destMax, src, count))) {
        if (count <= SEC_INLINE_MAX) {
            SecMoveInlineAs((unsigned char*)dest, (const unsigned char*)src, count, wide);
        } else {
            memcpy(dest, src, count);
        }
        return SEC_EOK;
    }
    return SecMemcpyError(dest, destMax, src, count);
}

SEC_DISPATCHED(memcpy_s, SecMemcpyHot, (void* dest, size_t destMax, const void* src, size_t count),
               (dest, destMax, src, count));

int memcpy_sOptAsm(void* dest, size_t destMax, const void* src, size_t count) {
    if (SEC_LIKELY(destMax <= SEC_MEM_MAX_LEN && SEC_COPY_OK(dest, destMax, src, count))) {
        if (count <= 64) {
            SecCopySmall((unsigned char*)dest, (const unsigned char*)src, count);
        } else {
            memcpy(dest, src, count);
        }
        return SEC_EOK;
    }
    return SecMemcpyError(dest, destMax, src, count);
}

int memcpy_sOptTc(void* dest, size_t destMax, const void* src, size_t count) {
    if (SEC_LIKELY(SEC_COPY_OK(dest, destMax, src, count))) {
        memcpy(dest, src, count);
        return SEC_EOK;
    }
    return SecMemcpyError(dest, destMax, src, count);
}

/* Failure cascade of memmove_s; it also finishes the (never reached) case of
 * arguments that pass, so it alone is the whole contract. */
static SEC_COLD int SecMemmoveError(void* dest, size_t destMax, const void* src, size_t count) {
    const int err = SecCopyArgumentError(dest, destMax, src, count);
    if (err >= 0) {
        return err;
    }
    if (count > 0 && dest != src) {
        memmove(dest, src, count);
    }
    return SEC_EOK;
}

static SEC_ALWAYS_INLINE int SecMemmoveHot(int wide, void* dest, size_t destMax, const void* src, size_t count) {
    /* destMax - 1 wraps for 0: one test for 1 <= destMax <= the limit. */
    if (SEC_LIKELY(destMax - 1 < SEC_MEM_MAX_LEN && dest != NULL && src != NULL && count <= destMax)) {
        if (count <= SEC_INLINE_MAX) {
            SecMoveInlineAs((unsigned char*)dest, (const unsigned char*)src, count, wide);
        } else if (dest != src) {
            memmove(dest, src, count);
        }
        return SEC_EOK;
    }
    return SecMemmoveError(dest, destMax, src, count);
}

SEC_DISPATCHED(memmove_s, SecMemmoveHot, (void* dest, size_t destMax, const void* src, size_t count),
               (dest, destMax, src, count));

static SEC_ALWAYS_INLINE int SecMemsetHot(int wide, void* dest, size_t destMax, int c, size_t count) {
    if (SEC_LIKELY(dest != NULL && destMax <= SEC_MEM_MAX_LEN && count <= destMax)) {
        if (count <= SEC_INLINE_MAX) {
            SecFillInline((unsigned char*)dest, (unsigned char)c, count, wide);
        } else {
            memset(dest, c, count);
        }
        return SEC_EOK;
    }
    return SecMemsetError(dest, destMax, c, count);
}

SEC_DISPATCHED(memset_s, SecMemsetHot, (void* dest, size_t destMax, int c, size_t count), (dest, destMax, c, count));

int memset_sOptAsm(void* dest, size_t destMax, int c, size_t count) {
    if (SEC_LIKELY(dest != NULL && destMax <= SEC_MEM_MAX_LEN && count <= destMax)) {
        if (count <= 32) {
            SecFillSmall((unsigned char*)dest, (unsigned char)c, count);
        } else {
            memset(dest, c, count);
        }
        return SEC_EOK;
    }
    return SecMemsetError(dest, destMax, c, count);
}

int memset_sOptTc(void* dest, size_t destMax, int c, size_t count) {
    if (SEC_LIKELY(dest != NULL && count <= destMax)) {
        memset(dest, c, count);
        return SEC_EOK;
    }
    return SecMemsetError(dest, destMax, c, count);
}

/* Element counts are checked against the wide limit before conversion, so the
 * byte sizes handed on never exceed the byte limit: the error code, or -1 when
 * the sizes pass. */
static int SecWideSizeError(wchar_t* dest, size_t destMax, size_t count) {
    if (destMax == 0 || destMax > SEC_WMEM_MAX_LEN) {
        return ERANGE;
    }
    if (count > destMax) {
        if (dest == NULL) {
            return ERANGE;
        }
        memset(dest, 0, destMax * sizeof(wchar_t));
        return SEC_ERANGE_CLEARED;
    }
    return -1;
}

int wmemcpy_s(wchar_t* dest, size_t destMax, const wchar_t* src, size_t count) {
    const int err = SecWideSizeError(dest, destMax, count);
    if (err >= 0) {
        return err;
    }
    return memcpy_s(dest, destMax * sizeof(wchar_t), src, count * sizeof(wchar_t));
}

int wmemmove_s(wchar_t* dest, size_t destMax, const wchar_t* src, size_t count) {
    const int err = SecWideSizeError(dest, destMax, count);
    if (err >= 0) {
        return err;
    }
    return memmove_s(dest, destMax * sizeof(wchar_t), src, count * sizeof(wchar_t));
}
