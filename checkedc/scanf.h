#ifndef CHECKEDC_SCANF_H
#define CHECKEDC_SCANF_H

/* Bounds-checked formatted input; usable from C and C++.
 *
 * Every %c, %s and %[ destination (and %C, %S, %lc, %ls, ...) is followed by
 * its capacity as an unsigned int, counted in elements of the destination
 * (char or wchar_t). A suppressed conversion (%*s) takes no arguments.
 * Results: the number of assigned fields, or -1 (see the engines). */

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <wchar.h>

#include "checkedc/export.h"
#include "checkedc/mem.h"

/* Kinds of input source an engine reads from. */
#define SEC_INPUT_STRING 1 /* characters in memory, `length` of them */
#define SEC_INPUT_STDIN 2  /* a stream read character by character, with push-back */
#define SEC_INPUT_FILE 3   /* a stream read through its buffer, unconsumed bytes pushed back */

/* Source descriptor of SecInputS / SecInputSW. For SEC_INPUT_STRING, `string`
 * points at `length` characters (char for SecInputS, wchar_t for SecInputSW);
 * otherwise `file` is the stream. */
typedef struct SecInputSource {
    int kind;
    const void* string;
    size_t length;
    FILE* file;
} SecInputSource;

#ifdef __cplusplus
extern "C" {
#endif

CHECKEDC_API int scanf_s(const char* format, ...);
CHECKEDC_API int vscanf_s(const char* format, va_list args);
CHECKEDC_API int fscanf_s(FILE* stream, const char* format, ...);
CHECKEDC_API int vfscanf_s(FILE* stream, const char* format, va_list args);
CHECKEDC_API int sscanf_s(const char* buffer, const char* format, ...);
CHECKEDC_API int vsscanf_s(const char* buffer, const char* format, va_list args);

CHECKEDC_API int wscanf_s(const wchar_t* format, ...);
CHECKEDC_API int vwscanf_s(const wchar_t* format, va_list args);
CHECKEDC_API int fwscanf_s(FILE* stream, const wchar_t* format, ...);
CHECKEDC_API int vfwscanf_s(FILE* stream, const wchar_t* format, va_list args);
CHECKEDC_API int swscanf_s(const wchar_t* buffer, const wchar_t* format, ...);
CHECKEDC_API int vswscanf_s(const wchar_t* buffer, const wchar_t* format, va_list args);

/* The scanning engines. They return the number of assigned fields, or a
 * negative value when the input ended before any conversion completed or the
 * scan failed on a null destination, an invalid width or a mismatch right
 * after a percent sign. A null source or format yields -1. */
CHECKEDC_API int SecInputS(SecInputSource* source, const char* format, va_list args);
CHECKEDC_API int SecInputSW(SecInputSource* source, const wchar_t* format, va_list args);

/* For an unusable input string (empty or too long): set the first element of
 * the first string destination of the format to NUL where that is safe. */
CHECKEDC_API void SecClearDestBuf(const char* buffer, const char* format, va_list args);
CHECKEDC_API void SecClearDestBufW(const wchar_t* buffer, const wchar_t* format, va_list args);

#ifdef __cplusplus
}
#endif

#endif
