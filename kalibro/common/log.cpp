// The per-thread message sink behind KALIBRO_LOG. Compiled into each library,
// so each keeps its own; nothing here is exported.

#include "kalibro/common/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace util {
namespace log_internal {
namespace {

thread_local Sink tCurrent = {nullptr, nullptr};

}  // namespace

Sink ExchangeSink(Sink sink) {
    const Sink previous = tCurrent;
    tCurrent = sink;
    return previous;
}

Sink CurrentSink() {
    return tCurrent;
}

void Report(const char* format, ...) {
    const Sink sink = tCurrent;
    va_list args;
    va_start(args, format);
    if (sink.receive == nullptr) {
        std::vprintf(format, args);
        va_end(args);
        return;
    }
    va_list again;
    va_copy(again, args);
    char local[512];
    const int length = std::vsnprintf(local, sizeof(local), format, args);
    va_end(args);
    if (length >= 0) {
        const size_t size = static_cast<size_t>(length);
        if (size < sizeof(local)) {
            sink.receive(sink.context, local, size);
        } else if (char* whole = static_cast<char*>(std::malloc(size + 1))) {
            std::vsnprintf(whole, size + 1, format, again);
            sink.receive(sink.context, whole, size);
            std::free(whole);
        } else {
            // Out of memory: the beginning of the line rather than nothing.
            sink.receive(sink.context, local, sizeof(local) - 1);
        }
    }
    va_end(again);
}

bool ToSink(const char* text, size_t length) {
    const Sink sink = tCurrent;
    if (sink.receive == nullptr) {
        return false;
    }
    sink.receive(sink.context, text, length);
    return true;
}

}  // namespace log_internal
}  // namespace util
