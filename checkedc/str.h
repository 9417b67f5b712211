#ifndef CHECKEDC_STR_H
#define CHECKEDC_STR_H

/* Bounds-checked string functions; usable from C and C++.
 * Error codes and capacity limits are those of mem.h. On any failure
 * after the null-destination test only the destination's first character is
 * written (set to NUL). */

#include <stddef.h>
#include <wchar.h>

#include "checkedc/export.h"
#include "checkedc/mem.h"

#ifdef __cplusplus
extern "C" {
#endif

CHECKEDC_API int strcpy_s(char* dest, size_t destMax, const char* src);
CHECKEDC_API int strncpy_s(char* dest, size_t destMax, const char* src, size_t count);
CHECKEDC_API int strcat_s(char* dest, size_t destMax, const char* src);
CHECKEDC_API int strncat_s(char* dest, size_t destMax, const char* src, size_t count);
CHECKEDC_API char* strtok_s(char* token, const char* delimiters, char** context);

CHECKEDC_API int wcscpy_s(wchar_t* dest, size_t destMax, const wchar_t* src);
CHECKEDC_API int wcsncpy_s(wchar_t* dest, size_t destMax, const wchar_t* src, size_t count);
CHECKEDC_API int wcscat_s(wchar_t* dest, size_t destMax, const wchar_t* src);
CHECKEDC_API int wcsncat_s(wchar_t* dest, size_t destMax, const wchar_t* src, size_t count);
CHECKEDC_API wchar_t* wcstok_s(wchar_t* token, const wchar_t* delimiters, wchar_t** context);

/* Reads one line from standard input (at most size - 1 bytes) and strips the
 * trailing carriage returns and line feeds. */
CHECKEDC_API char* gets_s(char* buffer, size_t size);

/* The full validation paths of strcpy_s / strncpy_s, taken whenever their
 * fast path does not apply; same contract as the callers. */
CHECKEDC_API int strcpy_error(char* dest, size_t destMax, const char* src);
CHECKEDC_API int strncpy_error(char* dest, size_t destMax, const char* src, size_t count);

/* Stores the version number (0x050B) when versionNumber is non-null and
 * returns a constant banner. */
CHECKEDC_API const char* GetOviTesselVersion(unsigned short* versionNumber);

#ifdef __cplusplus
}
#endif

#endif
