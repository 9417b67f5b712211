/*
 * Declares copy, move and fill calls that check a count against the destination's capacity and
 * return 0, a plain error that leaves the destination untouched, or an error plus 128 after
 * overwriting its whole capacity.
 */
#ifndef CHECKEDC_MEM_H
#define CHECKEDC_MEM_H

/* Bounds-checked memory functions; usable from C and C++. */

#include <stddef.h>
#include <wchar.h>

#include "checkedc/export.h"

#ifndef EINVAL
#define EINVAL 22
#endif
#ifndef ERANGE
#define ERANGE 34
#endif
#define SEC_EOK 0
#define SEC_CLEARED_FLAG 128
#define SEC_EINVAL_CLEARED (EINVAL + SEC_CLEARED_FLAG) /* 150 */
#define SEC_ERANGE_CLEARED (ERANGE + SEC_CLEARED_FLAG) /* 162 */
#define SEC_EOVERLAP_CLEARED (54 + SEC_CLEARED_FLAG)   /* 182 */

#define SEC_MEM_MAX_LEN 0x7FFFFFFFUL
/* Counted in elements: with a 4-byte wchar_t, 0x1FFFFFFF * 4 = 0x7FFFFFFC, just within the byte
   limit. */
#define SEC_WMEM_MAX_LEN 0x1FFFFFFFUL

#ifdef __cplusplus
extern "C" {
#endif

/* With otherwise valid arguments, partly overlapping ranges zero the destination and return 182,
   while dest == src returns 0. */
CHECKEDC_API int memcpy_s(void* dest, size_t destMax, const void* src, size_t count);
CHECKEDC_API int memmove_s(void* dest, size_t destMax, const void* src, size_t count);
/* A count above destMax fills all destMax bytes with c, not zero, and returns 162. */
CHECKEDC_API int memset_s(void* dest, size_t destMax, int c, size_t count);
CHECKEDC_API int wmemcpy_s(wchar_t* dest, size_t destMax, const wchar_t* src, size_t count);
CHECKEDC_API int wmemmove_s(wchar_t* dest, size_t destMax, const wchar_t* src, size_t count);
CHECKEDC_API int memcpy_sOptAsm(void* dest, size_t destMax, const void* src, size_t count);
CHECKEDC_API int memcpy_sOptTc(void* dest, size_t destMax, const void* src, size_t count);
CHECKEDC_API int memset_sOptAsm(void* dest, size_t destMax, int c, size_t count);
CHECKEDC_API int memset_sOptTc(void* dest, size_t destMax, int c, size_t count);

#ifdef __cplusplus
}
#endif

#endif
