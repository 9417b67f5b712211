#ifndef KALIBRO_COMMON_FILE_IO_INTERNAL_H
#define KALIBRO_COMMON_FILE_IO_INTERNAL_H

// Descriptor helpers the library's file writers share; not exported.

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace util {
namespace internal {

// Writes all bytes, resuming after partial writes and interruptions; false on
// the first failing write.
inline bool WriteAll(int fd, const void* data, size_t bytes) {
    const char* p = static_cast<const char*>(data);
    while (bytes > 0) {
        const ssize_t n = ::write(fd, p, bytes);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += n;
        bytes -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace internal
}  // namespace util

#endif
