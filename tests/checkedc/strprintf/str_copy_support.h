#ifndef TESTS_CHECKEDC_STRPRINTF_STR_COPY_SUPPORT_H
#define TESTS_CHECKEDC_STRPRINTF_STR_COPY_SUPPORT_H

// What the strcpy_s / strncpy_s tests share: a page that ends where memory
// stops being readable, and the plain definition of the two copies.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "checkedc/checkedc.h"

namespace strprintf_test {

// A readable page followed by an unreadable one.
struct GuardedPage {
    size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    char* start = nullptr;
    GuardedPage() {
        void* map = mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) {
            return;
        }
        start = static_cast<char*>(map);
        if (mprotect(start + size, size, PROT_NONE) != 0) {
            munmap(start, 2 * size);
            start = nullptr;
        }
    }
    ~GuardedPage() {
        if (start != nullptr) {
            munmap(start, 2 * size);
        }
    }
    GuardedPage(const GuardedPage&) = delete;
    GuardedPage& operator=(const GuardedPage&) = delete;
    bool ok() const { return start != nullptr; }
};

// Plain strcpy_s / strncpy_s (bounded: count given) for valid capacities and
// pointers: what the checked calls must return and write, overlap included.
inline int ReferenceCopy(char* dest, size_t destMax, const char* src, bool bounded, size_t count) {
    const size_t k = bounded && count < destMax ? count : destMax;
    size_t n = 0;
    while (n < k && src[n] != '\0') {
        ++n;
    }
    if (n == destMax) {
        dest[0] = '\0';
        return SEC_ERANGE_CLEARED;
    }
    if (dest == src) {
        if (bounded) {
            dest[n] = '\0';
        }
        return SEC_EOK;
    }
    const uintptr_t d = reinterpret_cast<uintptr_t>(dest);
    const uintptr_t s = reinterpret_cast<uintptr_t>(src);
    if (d < s + n + 1 && s < d + n + 1) {
        dest[0] = '\0';
        return SEC_EOVERLAP_CLEARED;
    }
    for (size_t i = 0; i < n; ++i) {
        dest[i] = src[i];
    }
    dest[n] = '\0';
    return SEC_EOK;
}

}  // namespace strprintf_test

#endif
