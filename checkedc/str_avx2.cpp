// The one-pass bounded copy of strncpy_s, in 32-byte blocks.

#include "checkedc/str_internal.h"

#if KALIBRO_X86
#include <immintrin.h>

#include <cstdint>

#include "checkedc/mem.h"
#include "checkedc/mem_internal.h"

#define CHECKEDC_AVX2 __attribute__((target("avx2")))

namespace checkedc {
namespace internal {
namespace {

constexpr size_t kBlock = 32;

CHECKEDC_AVX2 SEC_ALWAYS_INLINE __m256i LoadAligned(uintptr_t addr) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(addr));
}

CHECKEDC_AVX2 SEC_ALWAYS_INLINE __m256i LoadUnaligned(const char* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

CHECKEDC_AVX2 SEC_ALWAYS_INLINE void StoreUnaligned(char* p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

CHECKEDC_AVX2 SEC_ALWAYS_INLINE uint32_t ZeroMask(__m256i v) {
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_setzero_si256())));
}

// The positions of a block at or past `room` characters from its start.
SEC_ALWAYS_INLINE uint32_t PastBound(size_t room) {
    return room >= kBlock ? 0U : static_cast<uint32_t>(~uint64_t{0} << room);
}

SEC_ALWAYS_INLINE size_t Ctz(uint32_t mask) {
    return static_cast<unsigned>(__builtin_ctz(mask));
}

// The aligned block at off (all before it copied, none a stop): true with n
// when it holds a stop (or off is k), else copied and off moved past it.
CHECKEDC_AVX2 SEC_ALWAYS_INLINE bool OneBlock(char* dest, uintptr_t s, size_t k, size_t& off, size_t& n,
                                              bool& terminated) {
    if (off >= k) {
        n = k;
        return true;
    }
    const __m256i v = LoadAligned(s + off);
    const uint32_t zeros = ZeroMask(v);
    const uint32_t stops = zeros | PastBound(k - off);
    if (stops != 0) {
        n = off + Ctz(stops);
        terminated = ((zeros >> (n - off)) & 1U) != 0;
        return true;
    }
    StoreUnaligned(dest + off, v);
    off += kBlock;
    return false;
}

}  // namespace

// Loads are aligned, so none crosses into a page the string does not reach;
// the address sanitizer must not instrument them. (GCC 12 fails to compile
// the function with the null and pointer-overflow checks but not the
// address checks, so those go too.)
CHECKEDC_AVX2 __attribute__((no_sanitize("address", "null", "pointer-overflow"))) int CopyBoundedAvx2(char* dest,
                                                                                                      const char* src,
                                                                                                      size_t k) {
    const uintptr_t s = reinterpret_cast<uintptr_t>(src);
    const size_t lead = s & (kBlock - 1);  // bytes of the first aligned block before src
    // The stops of a block are its terminators and its positions past k.
    uint32_t stops = (ZeroMask(LoadAligned(s - lead)) | PastBound(k + lead)) >> lead;
    size_t off = kBlock - lead;  // of the next aligned block from src
    size_t n;
    if (stops != 0) {
        n = Ctz(stops);
    } else if (off >= k) {
        n = k;
    } else {
        // The first store, of src[0, 32), waits until that range is known to
        // hold no stop: it reaches into this second block.
        const __m256i second = LoadAligned(s + off);
        stops = ZeroMask(second) | PastBound(k - off);
        if (stops != 0) {
            n = off + Ctz(stops);
        } else {
            StoreUnaligned(dest, LoadUnaligned(src));
            StoreUnaligned(dest + off, second);
            off += kBlock;
            // Blocks one at a time up to a 128-byte boundary, then four at a
            // time (all in the page of the first) while they lie within k; a
            // group with a terminator is left to the blocks one at a time.
            bool terminated = false;  // src[n] is the terminator
            bool found = false;
            while (!found && ((s + off) & (4 * kBlock - 1)) != 0) {
                found = OneBlock(dest, s, k, off, n, terminated);
            }
            if (!found) {
                for (; off + 4 * kBlock <= k; off += 4 * kBlock) {
                    const __m256i a = LoadAligned(s + off);
                    const __m256i b = LoadAligned(s + off + kBlock);
                    const __m256i c = LoadAligned(s + off + 2 * kBlock);
                    const __m256i d = LoadAligned(s + off + 3 * kBlock);
                    const __m256i least = _mm256_min_epu8(_mm256_min_epu8(a, b), _mm256_min_epu8(c, d));
                    if (ZeroMask(least) != 0) {
                        break;
                    }
                    StoreUnaligned(dest + off, a);
                    StoreUnaligned(dest + off + kBlock, b);
                    StoreUnaligned(dest + off + 2 * kBlock, c);
                    StoreUnaligned(dest + off + 3 * kBlock, d);
                }
                while (!OneBlock(dest, s, k, off, n, terminated)) {
                }
            }
            // n > 32: the last characters over what the blocks stored, with
            // the terminator when the scan saw it at n (a separate store
            // after a vector store costs more than the copy of a block).
            if (terminated) {
                StoreUnaligned(dest + n + 1 - kBlock, LoadUnaligned(src + n + 1 - kBlock));
            } else {
                StoreUnaligned(dest + n - kBlock, LoadUnaligned(src + n - kBlock));
                dest[n] = '\0';
            }
            return SEC_EOK;
        }
    }
    // n < 64 and nothing stored yet.
    SecMoveInline(reinterpret_cast<unsigned char*>(dest), reinterpret_cast<const unsigned char*>(src), n);
    dest[n] = '\0';
    return SEC_EOK;
}

}  // namespace internal
}  // namespace checkedc

#endif
