#ifndef CHECKEDC_STR_INTERNAL_H
#define CHECKEDC_STR_INTERNAL_H

// What only the string functions and their tests see.

#include <cstddef>

#include "kalibro/common/cpu_internal.h"

namespace checkedc {
namespace internal {

#if KALIBRO_X86
// strncpy_s for a count k (>= 1) that cannot fail: copies the string at src,
// cut at k characters, and its terminator to dest in the same pass that finds
// its length n within k, and returns SEC_EOK. The k + 1 characters at src and
// at dest must not overlap. Writes dest[0, n] only; reads src in aligned
// blocks, never one that holds no character of the string before its
// terminator or k. In 32-byte blocks (AVX2) and in 64-byte blocks
// (AVX-512BW).
int CopyBoundedAvx2(char* dest, const char* src, size_t k);
int CopyBoundedWide(char* dest, const char* src, size_t k);
#endif

}  // namespace internal
}  // namespace checkedc

#endif
