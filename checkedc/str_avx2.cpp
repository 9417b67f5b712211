// The one-pass bounded copy of strncpy_s, in 32-byte blocks (AVX2) and in
// 64-byte blocks (processors with 64-byte vectors): one body,
// checkedc/str_copy_blocks.inc, built for each width.

#include "checkedc/str_internal.h"

#if KALIBRO_X86
#include <immintrin.h>

#include <cstdint>

#include "checkedc/mem.h"
#include "checkedc/mem_internal.h"

namespace checkedc {
namespace internal {
namespace {

// The positions of a block of `bytes` at or past `room` characters from its
// start.
template <typename Mask, size_t bytes>
SEC_ALWAYS_INLINE Mask PastBoundOf(size_t room) {
    // The guard also keeps the shift defined, since shifting a uint64_t by 64 or more is
    // undefined. With bytes = 32 and room = 5 the result is 0xFFFFFFE0: bits 0 to 4 clear, 5 to 31
    // set.
    return room >= bytes ? Mask{0} : static_cast<Mask>(~uint64_t{0} << room);
}

namespace blocks32 {

#define CHECKEDC_BLOCK_TARGET __attribute__((target("avx2")))
using Block = __m256i;
using Mask = uint32_t;
constexpr size_t kBlock = 32;

// addr must be a multiple of 32 or the load faults. An aligned block never crosses a page, so its
// bytes outside the string can be read too.
CHECKEDC_BLOCK_TARGET SEC_ALWAYS_INLINE Block LoadAligned(uintptr_t addr) {
    return _mm256_load_si256(reinterpret_cast<const Block*>(addr));
}

CHECKEDC_BLOCK_TARGET SEC_ALWAYS_INLINE Block LoadUnaligned(const char* p) {
    return _mm256_loadu_si256(reinterpret_cast<const Block*>(p));
}

CHECKEDC_BLOCK_TARGET SEC_ALWAYS_INLINE void StoreUnaligned(char* p, Block v) {
    _mm256_storeu_si256(reinterpret_cast<Block*>(p), v);
}

// Bit i is set when byte i is zero, so the lowest set bit marks the first terminator.
CHECKEDC_BLOCK_TARGET SEC_ALWAYS_INLINE Mask ZeroMask(Block v) {
    return static_cast<Mask>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_setzero_si256())));
}

// A result byte is zero exactly when one of the four is zero there, so one ZeroMask covers 128
// bytes. A signed minimum would let bytes from 0x80 up hide a zero.
CHECKEDC_BLOCK_TARGET SEC_ALWAYS_INLINE Block Least(Block a, Block b, Block c, Block d) {
    return _mm256_min_epu8(_mm256_min_epu8(a, b), _mm256_min_epu8(c, d));
}

SEC_ALWAYS_INLINE Mask PastBound(size_t room) {
    return PastBoundOf<Mask, kBlock>(room);
}

// mask must be nonzero; the builtin is undefined for 0.
SEC_ALWAYS_INLINE size_t Ctz(Mask mask) {
    return static_cast<unsigned>(__builtin_ctz(mask));
}

#include "checkedc/str_copy_blocks.inc"
#undef CHECKEDC_BLOCK_TARGET

}  // namespace blocks32

namespace blocks64 {

// The byte-wise minimum and zero test need AVX-512BW; the loads and stores need only AVX-512F.
#define CHECKEDC_BLOCK_TARGET __attribute__((target("avx512f,avx512bw")))
using Block = __m512i;
using Mask = uint64_t;
constexpr size_t kBlock = 64;

CHECKEDC_BLOCK_TARGET SEC_ALWAYS_INLINE Block LoadAligned(uintptr_t addr) {
    return _mm512_load_si512(reinterpret_cast<const void*>(addr));
}

CHECKEDC_BLOCK_TARGET SEC_ALWAYS_INLINE Block LoadUnaligned(const char* p) {
    return _mm512_loadu_si512(p);
}

CHECKEDC_BLOCK_TARGET SEC_ALWAYS_INLINE void StoreUnaligned(char* p, Block v) {
    _mm512_storeu_si512(p, v);
}

// v AND v is zero only for a zero byte, so the test yields the mask directly.
CHECKEDC_BLOCK_TARGET SEC_ALWAYS_INLINE Mask ZeroMask(Block v) {
    return _mm512_testn_epi8_mask(v, v);
}

CHECKEDC_BLOCK_TARGET SEC_ALWAYS_INLINE Block Least(Block a, Block b, Block c, Block d) {
    return _mm512_min_epu8(_mm512_min_epu8(a, b), _mm512_min_epu8(c, d));
}

SEC_ALWAYS_INLINE Mask PastBound(size_t room) {
    return PastBoundOf<Mask, kBlock>(room);
}

// The 64-bit builtin is needed: a terminator at byte 40 lies beyond an unsigned int.
SEC_ALWAYS_INLINE size_t Ctz(Mask mask) {
    return static_cast<unsigned>(__builtin_ctzll(mask));
}

#include "checkedc/str_copy_blocks.inc"
#undef CHECKEDC_BLOCK_TARGET

}  // namespace blocks64
}  // namespace

int CopyBoundedAvx2(char* dest, const char* src, size_t k) {
    return blocks32::CopyBounded(dest, src, k);
}

// Does not test the processor; the caller must have established AVX-512F and AVX-512BW support.
int CopyBoundedWide(char* dest, const char* src, size_t k) {
    return blocks64::CopyBounded(dest, src, k);
}

}  // namespace internal
}  // namespace checkedc

#endif
