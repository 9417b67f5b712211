// Public members of the scanf_s family: argument checks, the choice of input
// source, and the mapping of engine results.

#include <string.h>
#include <wchar.h>

#include "checkedc/scanf.h"

namespace {

// The engines report failure with negative values that need not be -1, so all of them collapse to
// the one public code. A count of 0 is not a failure: -2 becomes -1, while 0 and 3 pass unchanged.
inline int PublicResult(int r) {
    return r < 0 ? -1 : r;
}

// The standard input stream is read character by character even when it is
// redirected from a file: other readers may share it.
inline int StreamKind(FILE* stream) {
    return stream == stdin ? SEC_INPUT_STDIN : SEC_INPUT_FILE;
}

}  // namespace

extern "C" {

// A null buffer or format returns before args is read, so the destinations keep their old
// contents. An unusable string goes through SecClearDestBuf first.
CHECKEDC_API int vsscanf_s(const char* buffer, const char* format, va_list args) {
    if (buffer == nullptr || format == nullptr)
        return -1;
    // Scanning one character past the limit separates a string of exactly SEC_MEM_MAX_LEN, which
    // is accepted, from a longer one, and bounds the read when no terminator turns up.
    size_t len = strnlen(buffer, SEC_MEM_MAX_LEN + 1);
    if (len == 0 || len > SEC_MEM_MAX_LEN) {
        // This call takes over args, whose value is indeterminate afterwards, so the function
        // returns without reading another argument from it.
        SecClearDestBuf(buffer, format, args);
        return -1;
    }
    SecInputSource src = {SEC_INPUT_STRING, buffer, len, nullptr};
    return PublicResult(SecInputS(&src, format, args));
}

// After the v-form has used args, the caller may do nothing with it but va_end, which is why the
// result is held in r until then.
CHECKEDC_API int sscanf_s(const char* buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int r = vsscanf_s(buffer, format, args);
    va_end(args);
    return r;
}

CHECKEDC_API int vfscanf_s(FILE* stream, const char* format, va_list args) {
    if (stream == nullptr || format == nullptr)
        return -1;
    // The stream is the source here, so string and length stay empty.
    SecInputSource src = {StreamKind(stream), nullptr, 0, stream};
    return PublicResult(SecInputS(&src, format, args));
}

CHECKEDC_API int fscanf_s(FILE* stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int r = vfscanf_s(stream, format, args);
    va_end(args);
    return r;
}

CHECKEDC_API int vscanf_s(const char* format, va_list args) {
    if (format == nullptr)
        return -1;
    SecInputSource src = {SEC_INPUT_STDIN, nullptr, 0, stdin};
    return PublicResult(SecInputS(&src, format, args));
}

CHECKEDC_API int scanf_s(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int r = vscanf_s(format, args);
    va_end(args);
    return r;
}

CHECKEDC_API int vswscanf_s(const wchar_t* buffer, const wchar_t* format, va_list args) {
    if (buffer == nullptr || format == nullptr)
        return -1;
    // The length and its limit count wchar_t elements, not bytes, to match the length field that
    // SecInputSW reads.
    size_t len = wcsnlen(buffer, SEC_WMEM_MAX_LEN + 1);
    if (len == 0 || len > SEC_WMEM_MAX_LEN) {
        SecClearDestBufW(buffer, format, args);
        return -1;
    }
    SecInputSource src = {SEC_INPUT_STRING, buffer, len, nullptr};
    return PublicResult(SecInputSW(&src, format, args));
}

CHECKEDC_API int swscanf_s(const wchar_t* buffer, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    int r = vswscanf_s(buffer, format, args);
    va_end(args);
    return r;
}

CHECKEDC_API int vfwscanf_s(FILE* stream, const wchar_t* format, va_list args) {
    if (stream == nullptr || format == nullptr)
        return -1;
    // The descriptor is the same as for narrow input; the choice of SecInputSW is what makes the
    // scan wide.
    SecInputSource src = {StreamKind(stream), nullptr, 0, stream};
    return PublicResult(SecInputSW(&src, format, args));
}

CHECKEDC_API int fwscanf_s(FILE* stream, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    int r = vfwscanf_s(stream, format, args);
    va_end(args);
    return r;
}

CHECKEDC_API int vwscanf_s(const wchar_t* format, va_list args) {
    if (format == nullptr)
        return -1;
    SecInputSource src = {SEC_INPUT_STDIN, nullptr, 0, stdin};
    return PublicResult(SecInputSW(&src, format, args));
}

CHECKEDC_API int wscanf_s(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    int r = vwscanf_s(format, args);
    va_end(args);
    return r;
}

}  // extern "C"
