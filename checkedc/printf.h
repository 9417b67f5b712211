#ifndef CHECKEDC_PRINTF_H
#define CHECKEDC_PRINTF_H

/* Bounds-checked formatted output; usable from C and C++.
 * The public functions return the number of characters written (without the
 * terminator) or -1. The engines return the count, -1 for a format or
 * character-conversion error (dest[0] = NUL) or -2 when the output was cut
 * off (the first size - 1 characters stay, dest[size - 1] = NUL). */

#include <stdarg.h>
#include <stddef.h>
#include <wchar.h>

#include "checkedc/export.h"
#include "checkedc/mem.h"

/* Largest count accepted by snprintf_s / vsnprintf_s. */
#define SEC_PRINTF_MAX_COUNT 0x7FFFFFFEUL

#ifdef __cplusplus
extern "C" {
#endif

CHECKEDC_API int sprintf_s(char* dest, size_t destMax, const char* format, ...);
CHECKEDC_API int vsprintf_s(char* dest, size_t destMax, const char* format, va_list args);
CHECKEDC_API int snprintf_s(char* dest, size_t destMax, size_t count, const char* format, ...);
CHECKEDC_API int vsnprintf_s(char* dest, size_t destMax, size_t count, const char* format, va_list args);
CHECKEDC_API int snprintf_truncated_s(char* dest, size_t destMax, const char* format, ...);
CHECKEDC_API int vsnprintf_truncated_s(char* dest, size_t destMax, const char* format, va_list args);
CHECKEDC_API int swprintf_s(wchar_t* dest, size_t destMax, const wchar_t* format, ...);
CHECKEDC_API int vswprintf_s(wchar_t* dest, size_t destMax, const wchar_t* format, va_list args);

CHECKEDC_API int SecVsnprintfImpl(char* dest, size_t size, const char* format, va_list args);
CHECKEDC_API int SecVswprintfImpl(wchar_t* dest, size_t size, const wchar_t* format, va_list args);

#ifdef __cplusplus
}
#endif

#endif
