/* Bounds-checked memory functions.
 *
 * Every function tests the success condition in one sequence and hands the
 * work to the C library; the ordered validation cascade (which decides the
 * error code and whether the destination is cleared) only runs on failure and
 * lives in cold, non-inlined helpers so it stays off the hot path. */
#include "checkedc/mem.h"

#include <stdint.h>
#include <string.h>

#define SEC_EOVERLAP_BASE 54

#if defined(__GNUC__)
#define SEC_LIKELY(x) __builtin_expect(!!(x), 1)
#define SEC_COLD __attribute__((noinline, cold))
/* Compiled into each entry point, so into each of its instruction-set builds. */
#define SEC_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define SEC_LIKELY(x) (x)
#define SEC_COLD
#define SEC_ALWAYS_INLINE inline
#endif

/* The entry points that copy or fill small sizes themselves come in a 32-byte
 * vector build and a baseline build; the loader picks one once per process. */
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
#define SEC_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define SEC_VECTOR_CLONES
#endif

/* Compared as integers: relational operators on pointers into different
 * objects are undefined. */
static inline int SecRangesOverlap(const void* dest, const void* src, size_t count)
{
    uintptr_t d = (uintptr_t)dest;
    uintptr_t s = (uintptr_t)src;
    return (d < s + count) && (s < d + count);
}

/* Fixed-size copies below compile to plain register moves; the two halves of
 * each pair may overlap each other, which is harmless because source and
 * destination themselves do not. */
static inline void SecCopySmall(unsigned char* d, const unsigned char* s, size_t n)
{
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

static SEC_ALWAYS_INLINE void SecFillSmall(unsigned char* d, unsigned char v, size_t n)
{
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

/* Moves and fills of up to SEC_INLINE_MAX bytes stay in the function: for
 * small sizes the call into the C library costs more than the work. Each
 * size class covers its range with a head run of blocks and a tail run that
 * ends at n (the two may overlap), and a move loads everything before it
 * stores anything, so source and destination may overlap. Larger sizes go to
 * the C library, which is as fast as the memory allows. */
#define SEC_INLINE_MAX 256

#if defined(__GNUC__)
typedef unsigned char SecBlock __attribute__((vector_size(32), aligned(1), may_alias));

#define SEC_LOAD(p) (*(const SecBlock*)(const void*)(p))
#define SEC_STORE(p, v) (*(SecBlock*)(void*)(p) = (v))

/* n in [32, 256]. */
static SEC_ALWAYS_INLINE void SecMoveBlocks(unsigned char* d, const unsigned char* s, size_t n)
{
    if (n <= 64) {
        const SecBlock a = SEC_LOAD(s);
        const SecBlock b = SEC_LOAD(s + n - 32);
        SEC_STORE(d, a);
        SEC_STORE(d + n - 32, b);
    } else if (n <= 128) {
        const SecBlock a0 = SEC_LOAD(s);
        const SecBlock a1 = SEC_LOAD(s + 32);
        const SecBlock b0 = SEC_LOAD(s + n - 64);
        const SecBlock b1 = SEC_LOAD(s + n - 32);
        SEC_STORE(d, a0);
        SEC_STORE(d + 32, a1);
        SEC_STORE(d + n - 64, b0);
        SEC_STORE(d + n - 32, b1);
    } else {
        const SecBlock a0 = SEC_LOAD(s);
        const SecBlock a1 = SEC_LOAD(s + 32);
        const SecBlock a2 = SEC_LOAD(s + 64);
        const SecBlock a3 = SEC_LOAD(s + 96);
        const SecBlock b0 = SEC_LOAD(s + n - 128);
        const SecBlock b1 = SEC_LOAD(s + n - 96);
        const SecBlock b2 = SEC_LOAD(s + n - 64);
        const SecBlock b3 = SEC_LOAD(s + n - 32);
        SEC_STORE(d, a0);
        SEC_STORE(d + 32, a1);
        SEC_STORE(d + 64, a2);
        SEC_STORE(d + 96, a3);
        SEC_STORE(d + n - 128, b0);
        SEC_STORE(d + n - 96, b1);
        SEC_STORE(d + n - 64, b2);
        SEC_STORE(d + n - 32, b3);
    }
}

/* n in [32, 256]. */
static SEC_ALWAYS_INLINE void SecFillBlocks(unsigned char* d, unsigned char v, size_t n)
{
    const SecBlock b = (SecBlock){0} + v;
    SEC_STORE(d, b);
    SEC_STORE(d + n - 32, b);
    if (n > 64) {
        SEC_STORE(d + 32, b);
        SEC_STORE(d + n - 64, b);
    }
    if (n > 128) {
        SEC_STORE(d + 64, b);
        SEC_STORE(d + 96, b);
        SEC_STORE(d + n - 128, b);
        SEC_STORE(d + n - 96, b);
    }
}
#else
static inline void SecMoveBlocks(unsigned char* d, const unsigned char* s, size_t n)
{
    memmove(d, s, n);
}

static inline void SecFillBlocks(unsigned char* d, unsigned char v, size_t n)
{
    memset(d, v, n);
}
#endif

/* Two pieces of W bytes, the second ending at n: covers n in [W, 2W]. */
#define SEC_MOVE_PAIR(type, d, s, n)                     \
    do {                                                 \
        type head_;                                      \
        type tail_;                                      \
        memcpy(&head_, (s), sizeof(type));               \
        memcpy(&tail_, (s) + (n) - sizeof(type), sizeof(type)); \
        memcpy((d), &head_, sizeof(type));               \
        memcpy((d) + (n) - sizeof(type), &tail_, sizeof(type)); \
    } while (0)

typedef struct {
    uint64_t lo;
    uint64_t hi;
} SecPair16;

/* n <= SEC_INLINE_MAX; source and destination may overlap. */
static SEC_ALWAYS_INLINE void SecMoveInline(unsigned char* d, const unsigned char* s, size_t n)
{
    if (n >= 32) {
        SecMoveBlocks(d, s, n);
    } else if (n >= 16) {
        SEC_MOVE_PAIR(SecPair16, d, s, n);
    } else if (n >= 8) {
        SEC_MOVE_PAIR(uint64_t, d, s, n);
    } else if (n >= 4) {
        SEC_MOVE_PAIR(uint32_t, d, s, n);
    } else if (n > 0) {
        const unsigned char first = s[0];
        const unsigned char middle = s[n / 2];
        const unsigned char last = s[n - 1];
        d[0] = first;
        d[n / 2] = middle;
        d[n - 1] = last;
    }
}

/* n <= SEC_INLINE_MAX. */
static SEC_ALWAYS_INLINE void SecFillInline(unsigned char* d, unsigned char v, size_t n)
{
    if (n >= 32) {
        SecFillBlocks(d, v, n);
    } else {
        SecFillSmall(d, v, n);
    }
}

/* The checks every copy and move makes before looking at overlap, in their
 * order: the error code, or -1 when the arguments pass. */
static inline int SecCopyArgumentError(void* dest, size_t destMax, const void* src, size_t count)
{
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
static SEC_COLD int SecMemcpyError(void* dest, size_t destMax, const void* src, size_t count)
{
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
static SEC_COLD int SecMemsetError(void* dest, size_t destMax, int c, size_t count)
{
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

#define SEC_COPY_OK(dest, destMax, src, count)                                                    \
    ((dest) != NULL && (src) != NULL && (count) > 0 && (count) <= (destMax) &&                   \
     !SecRangesOverlap((dest), (src), (count)))

SEC_VECTOR_CLONES
int memcpy_s(void* dest, size_t destMax, const void* src, size_t count)
{
    if (SEC_LIKELY(destMax <= SEC_MEM_MAX_LEN && SEC_COPY_OK(dest, destMax, src, count))) {
        if (count <= SEC_INLINE_MAX) {
            SecMoveInline((unsigned char*)dest, (const unsigned char*)src, count);
        } else {
            memcpy(dest, src, count);
        }
        return SEC_EOK;
    }
    return SecMemcpyError(dest, destMax, src, count);
}

int memcpy_sOptAsm(void* dest, size_t destMax, const void* src, size_t count)
{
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

int memcpy_sOptTc(void* dest, size_t destMax, const void* src, size_t count)
{
    if (SEC_LIKELY(SEC_COPY_OK(dest, destMax, src, count))) {
        memcpy(dest, src, count);
        return SEC_EOK;
    }
    return SecMemcpyError(dest, destMax, src, count);
}

/* Failure cascade of memmove_s; it also finishes the (never reached) case of
 * arguments that pass, so it alone is the whole contract. */
static SEC_COLD int SecMemmoveError(void* dest, size_t destMax, const void* src, size_t count)
{
    const int err = SecCopyArgumentError(dest, destMax, src, count);
    if (err >= 0) {
        return err;
    }
    if (count > 0 && dest != src) {
        memmove(dest, src, count);
    }
    return SEC_EOK;
}

SEC_VECTOR_CLONES
int memmove_s(void* dest, size_t destMax, const void* src, size_t count)
{
    /* destMax - 1 wraps for 0: one test for 1 <= destMax <= the limit. */
    if (SEC_LIKELY(destMax - 1 < SEC_MEM_MAX_LEN && dest != NULL && src != NULL && count <= destMax)) {
        if (count <= SEC_INLINE_MAX) {
            SecMoveInline((unsigned char*)dest, (const unsigned char*)src, count);
        } else if (dest != src) {
            memmove(dest, src, count);
        }
        return SEC_EOK;
    }
    return SecMemmoveError(dest, destMax, src, count);
}

SEC_VECTOR_CLONES
int memset_s(void* dest, size_t destMax, int c, size_t count)
{
    if (SEC_LIKELY(dest != NULL && destMax <= SEC_MEM_MAX_LEN && count <= destMax)) {
        if (count <= SEC_INLINE_MAX) {
            SecFillInline((unsigned char*)dest, (unsigned char)c, count);
        } else {
            memset(dest, c, count);
        }
        return SEC_EOK;
    }
    return SecMemsetError(dest, destMax, c, count);
}

int memset_sOptAsm(void* dest, size_t destMax, int c, size_t count)
{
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

int memset_sOptTc(void* dest, size_t destMax, int c, size_t count)
{
    if (SEC_LIKELY(dest != NULL && count <= destMax)) {
        memset(dest, c, count);
        return SEC_EOK;
    }
    return SecMemsetError(dest, destMax, c, count);
}

/* Element counts are checked against the wide limit before conversion, so the
 * byte sizes handed on never exceed the byte limit: the error code, or -1 when
 * the sizes pass. */
static int SecWideSizeError(wchar_t* dest, size_t destMax, size_t count)
{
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

int wmemcpy_s(wchar_t* dest, size_t destMax, const wchar_t* src, size_t count)
{
    const int err = SecWideSizeError(dest, destMax, count);
    if (err >= 0) {
        return err;
    }
    return memcpy_s(dest, destMax * sizeof(wchar_t), src, count * sizeof(wchar_t));
}

int wmemmove_s(wchar_t* dest, size_t destMax, const wchar_t* src, size_t count)
{
    const int err = SecWideSizeError(dest, destMax, count);
    if (err >= 0) {
        return err;
    }
    return memmove_s(dest, destMax * sizeof(wchar_t), src, count * sizeof(wchar_t));
}
