#ifndef CHECKEDC_MEM_INTERNAL_H
#define CHECKEDC_MEM_INTERNAL_H

/* Small moves and fills done in place, shared by the memory and string
 * functions of this library; not part of the public interface. */

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#if defined(__GNUC__)
/* Compiled into each caller, so into each of its instruction-set builds. */
#define SEC_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define SEC_ALWAYS_INLINE inline
#endif

/* Entry points that move or fill small sizes themselves come in a 32-byte
 * vector build and a baseline build; the loader picks one once per process. */
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
#define SEC_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
/* The memory functions add a build for 64-byte vectors, whose moves of up to
 * SEC_INLINE_MAX bytes take half the stores. Its block width must be a
 * constant of that build alone (a 64-byte vector type in the others goes
 * through the stack), so these builds are spelt out and chosen by an indirect
 * function (checkedc/mem.c, and strncpy_s in checkedc/str.cpp) rather than
 * cloned. */
#define SEC_WIDE_BUILDS 1
#define SEC_TARGET_WIDE __attribute__((target("arch=x86-64-v4")))
#define SEC_TARGET_AVX2 __attribute__((target("avx2")))
/* The loader runs resolvers before the sanitizers' runtimes start. */
#define SEC_RESOLVER __attribute__((no_sanitize_address, no_sanitize_undefined))
#else
#define SEC_VECTOR_CLONES
#define SEC_WIDE_BUILDS 0
#endif

/* Moves and fills of up to SEC_INLINE_MAX bytes stay in the function: for
 * small sizes the call into the C library costs more than the work. Each
 * size class covers its range with a head run of blocks and a tail run that
 * ends at n (the two may overlap), and a move loads everything before it
 * stores anything, so source and destination may overlap. Larger sizes go to
 * the C library, which is as fast as the memory allows. */
#define SEC_INLINE_MAX 256

/* Two pieces of W bytes, the second ending at n: covers n in [W, 2W]. */
#define SEC_MOVE_PAIR(type, d, s, n)                            \
    do {                                                        \
        type head_;                                             \
        type tail_;                                             \
        memcpy(&head_, (s), sizeof(type));                      \
        memcpy(&tail_, (s) + (n) - sizeof(type), sizeof(type)); \
        memcpy((d), &head_, sizeof(type));                      \
        memcpy((d) + (n) - sizeof(type), &tail_, sizeof(type)); \
    } while (0)

/* Two runs of two pieces of W bytes, the second ending at n: covers n in
 * [2W, 4W]. */
#define SEC_MOVE_TWO_PAIRS(type, d, s, n)                          \
    do {                                                           \
        type head0_;                                               \
        type head1_;                                               \
        type tail0_;                                               \
        type tail1_;                                               \
        memcpy(&head0_, (s), sizeof(type));                        \
        memcpy(&head1_, (s) + sizeof(type), sizeof(type));         \
        memcpy(&tail0_, (s) + (n)-2 * sizeof(type), sizeof(type)); \
        memcpy(&tail1_, (s) + (n) - sizeof(type), sizeof(type));   \
        memcpy((d), &head0_, sizeof(type));                        \
        memcpy((d) + sizeof(type), &head1_, sizeof(type));         \
        memcpy((d) + (n)-2 * sizeof(type), &tail0_, sizeof(type)); \
        memcpy((d) + (n) - sizeof(type), &tail1_, sizeof(type));   \
    } while (0)

#if defined(__GNUC__)
typedef unsigned char SecBlock __attribute__((vector_size(32), aligned(1), may_alias));

#define SEC_LOAD(p) (*(const SecBlock*)(const void*)(p))
#define SEC_STORE(p, v) (*(SecBlock*)(void*)(p) = (v))

/* n in [32, 256]. */
static SEC_ALWAYS_INLINE void SecMoveBlocks(unsigned char* d, const unsigned char* s, size_t n) {
    if (n <= 64) {
        const SecBlock a = SEC_LOAD(s);
        const SecBlock b = SEC_LOAD(s + n - 32);
        SEC_STORE(d, a);
        SEC_STORE(d + n - 32, b);
    } else if (n <= 128) {
        SEC_MOVE_TWO_PAIRS(SecBlock, d, s, n);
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

typedef unsigned char SecHalfBlock __attribute__((vector_size(16), aligned(1), may_alias));

/* Pieces of W bytes holding b over n in [W, 4W]: two, or four past 2W. */
#define SEC_FILL_UP_TO_FOUR(type, d, b, n)                     \
    do {                                                       \
        *(type*)(void*)(d) = (b);                              \
        *(type*)(void*)((d) + (n) - sizeof(type)) = (b);       \
        if ((n) > 2 * sizeof(type)) {                          \
            *(type*)(void*)((d) + sizeof(type)) = (b);         \
            *(type*)(void*)((d) + (n)-2 * sizeof(type)) = (b); \
        }                                                      \
    } while (0)

/* n in [16, 32]: a broadcast and two stores, where 8-byte pieces take four. */
static SEC_ALWAYS_INLINE void SecFillHalfBlocks(unsigned char* d, unsigned char v, size_t n) {
    const SecHalfBlock b = (SecHalfBlock){0} + v;
    *(SecHalfBlock*)(void*)d = b;
    *(SecHalfBlock*)(void*)(d + n - 16) = b;
}

/* n in [32, 256]. */
static SEC_ALWAYS_INLINE void SecFillBlocks(unsigned char* d, unsigned char v, size_t n) {
    const SecBlock b = (SecBlock){0} + v;
    SEC_FILL_UP_TO_FOUR(SecBlock, d, b, n);
    if (n > 128) {
        SEC_STORE(d + 64, b);
        SEC_STORE(d + 96, b);
        SEC_STORE(d + n - 128, b);
        SEC_STORE(d + n - 96, b);
    }
}

typedef unsigned char SecWideBlock __attribute__((vector_size(64), aligned(1), may_alias));

/* n in (64, 256], in 64-byte blocks: only for builds with 64-byte vectors. */
static SEC_ALWAYS_INLINE void SecMoveWideBlocks(unsigned char* d, const unsigned char* s, size_t n) {
    if (n <= 128) {
        SEC_MOVE_PAIR(SecWideBlock, d, s, n);
    } else {
        SEC_MOVE_TWO_PAIRS(SecWideBlock, d, s, n);
    }
}

/* n in (64, 256], in 64-byte blocks: only for builds with 64-byte vectors. */
static SEC_ALWAYS_INLINE void SecFillWideBlocks(unsigned char* d, unsigned char v, size_t n) {
    const SecWideBlock b = (SecWideBlock){0} + v;
    SEC_FILL_UP_TO_FOUR(SecWideBlock, d, b, n);
}
#else
static inline void SecMoveBlocks(unsigned char* d, const unsigned char* s, size_t n) {
    memmove(d, s, n);
}

static inline void SecMoveWideBlocks(unsigned char* d, const unsigned char* s, size_t n) {
    memmove(d, s, n);
}

static inline void SecFillWideBlocks(unsigned char* d, unsigned char v, size_t n) {
    memset(d, v, n);
}

static inline void SecFillHalfBlocks(unsigned char* d, unsigned char v, size_t n) {
    memset(d, v, n);
}

static inline void SecFillBlocks(unsigned char* d, unsigned char v, size_t n) {
    memset(d, v, n);
}
#endif

typedef struct {
    uint64_t lo;
    uint64_t hi;
} SecPair16;

/* n < 16; source and destination may overlap. */
static SEC_ALWAYS_INLINE void SecMoveUnder16(unsigned char* d, const unsigned char* s, size_t n) {
    if (n >= 8) {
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

/* n <= SEC_INLINE_MAX; source and destination may overlap. wide (a constant)
 * only in builds with 64-byte vectors. */
static SEC_ALWAYS_INLINE void SecMoveInlineAs(unsigned char* d, const unsigned char* s, size_t n, int wide) {
    if (wide && n > 64) {
        SecMoveWideBlocks(d, s, n);
    } else if (n >= 32) {
        SecMoveBlocks(d, s, n);
    } else if (n >= 16) {
        SEC_MOVE_PAIR(SecPair16, d, s, n);
    } else {
        SecMoveUnder16(d, s, n);
    }
}

static SEC_ALWAYS_INLINE void SecMoveInline(unsigned char* d, const unsigned char* s, size_t n) {
    SecMoveInlineAs(d, s, n, 0);
}

#endif
