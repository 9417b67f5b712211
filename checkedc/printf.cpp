// The public sprintf_s family: argument checks and the mapping of the
// engines' results onto each function's return contract.

#include "checkedc/printf.h"

namespace {

constexpr int kEngineTruncated = -2;

inline bool NarrowCapacityValid(size_t destMax) {
    return destMax != 0 && destMax <= SEC_MEM_MAX_LEN;
}

inline bool WideCapacityValid(size_t destMax) {
    return destMax != 0 && destMax <= SEC_WMEM_MAX_LEN;
}

// True when the call cannot run: a null pointer, an invalid capacity or a bad
// extra argument. A usable destination still gets its first character cleared.
template <typename CharT>
bool RejectArguments(CharT* dest, bool capacityValid, const CharT* format, bool badExtra = false) {
    if (format != nullptr && dest != nullptr && capacityValid && !badExtra) {
        return false;
    }
    if (dest != nullptr && capacityValid) {
        dest[0] = 0;
    }
    return true;
}

// An engine failure leaves the destination an empty string.
template <typename CharT>
int ClearedOnFailure(CharT* dest, int engineResult) {
    if (engineResult < 0) {
        dest[0] = 0;
        return -1;
    }
    return engineResult;
}

// vsprintf_s and vswprintf_s: the whole output or nothing.
template <typename CharT, int (*Engine)(CharT*, size_t, const CharT*, va_list)>
int FormatWhole(CharT* dest, size_t destMax, bool capacityValid, const CharT* format, va_list args) {
    if (RejectArguments(dest, capacityValid, format)) {
        return -1;
    }
    return ClearedOnFailure(dest, Engine(dest, destMax, format, args));
}

}  // namespace

extern "C" {

CHECKEDC_API int vsprintf_s(char* dest, size_t destMax, const char* format, va_list args) {
    return FormatWhole<char, SecVsnprintfImpl>(dest, destMax, NarrowCapacityValid(destMax), format, args);
}

CHECKEDC_API int sprintf_s(char* dest, size_t destMax, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int ret = vsprintf_s(dest, destMax, format, args);
    va_end(args);
    return ret;
}

CHECKEDC_API int vsnprintf_s(char* dest, size_t destMax, size_t count, const char* format, va_list args) {
    if (RejectArguments(dest, NarrowCapacityValid(destMax), format, count > SEC_PRINTF_MAX_COUNT)) {
        return -1;
    }
    const bool cut = count < destMax;
    const int ret = SecVsnprintfImpl(dest, cut ? count + 1 : destMax, format, args);
    if (ret == kEngineTruncated && cut) {
        return -1;  // the first count characters stay, terminated
    }
    return ClearedOnFailure(dest, ret);
}

CHECKEDC_API int snprintf_s(char* dest, size_t destMax, size_t count, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int ret = vsnprintf_s(dest, destMax, count, format, args);
    va_end(args);
    return ret;
}

CHECKEDC_API int vsnprintf_truncated_s(char* dest, size_t destMax, const char* format, va_list args) {
    if (RejectArguments(dest, NarrowCapacityValid(destMax), format)) {
        return -1;
    }
    const int ret = SecVsnprintfImpl(dest, destMax, format, args);
    if (ret == kEngineTruncated) {
        return static_cast<int>(destMax - 1);
    }
    return ClearedOnFailure(dest, ret);
}

CHECKEDC_API int snprintf_truncated_s(char* dest, size_t destMax, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int ret = vsnprintf_truncated_s(dest, destMax, format, args);
    va_end(args);
    return ret;
}

CHECKEDC_API int vswprintf_s(wchar_t* dest, size_t destMax, const wchar_t* format, va_list args) {
    return FormatWhole<wchar_t, SecVswprintfImpl>(dest, destMax, WideCapacityValid(destMax), format, args);
}

CHECKEDC_API int swprintf_s(wchar_t* dest, size_t destMax, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    const int ret = vswprintf_s(dest, destMax, format, args);
    va_end(args);
    return ret;
}

}  // extern "C"
