#ifndef KALIBRO_COMMON_LOG_H
#define KALIBRO_COMMON_LOG_H

// The log line of both libraries (not installed): one report per call,
// "[LEVEL][function][line] message".
//   KALIBRO_LOG(ERROR, "fmt", ...)               reports under __func__
//   KALIBRO_LOG_AS(ERROR, FunctionName, "fmt", ...) reports under FunctionName
//   KALIBRO_LOG_NAMED(ERROR, name, "fmt", ...)    reports under the string
//     `name`, for shared helpers that report under their caller's name
// The level is one of ERROR, WARNING, INFO (anything else does not compile);
// the message is a literal format whose placeholders take the trailing
// arguments, which may be none.
//
// Where a report goes is decided per thread. A thread without a message sink
// prints it with one printf on standard output, as it always did. A thread
// that installed one (KalibroExchangeMessageSink, RankfitExchangeMessageSink)
// gets the exact bytes printf would have written handed to its sink instead,
// and nothing is printed; util::ParallelForBlocks carries the caller's sink
// into its workers for the region's length. Each library has its own sink per
// thread (log.cpp is compiled into both).

#include <cstddef>
#include <cstdio>

#define KALIBRO_LOG_LEVEL_ERROR "ERROR"
#define KALIBRO_LOG_LEVEL_WARNING "WARNING"
#define KALIBRO_LOG_LEVEL_INFO "INFO"

#define KALIBRO_LOG(level, fmt, ...) \
    ::util::log_internal::Report("[" KALIBRO_LOG_LEVEL_##level "][%s][%d] " fmt, __func__, __LINE__, ##__VA_ARGS__)
#define KALIBRO_LOG_AS(level, name, fmt, ...) \
    ::util::log_internal::Report("[" KALIBRO_LOG_LEVEL_##level "][%s][%d] " fmt, #name, __LINE__, ##__VA_ARGS__)
#define KALIBRO_LOG_NAMED(level, name, fmt, ...)                                                           \
    ::util::log_internal::Report("[" KALIBRO_LOG_LEVEL_##level "][%s][%d] " fmt, static_cast<const char*>(name), \
                                 __LINE__, ##__VA_ARGS__)

namespace util {
namespace log_internal {

// The calling thread's destination; receive == nullptr means standard output.
struct Sink {
    void (*receive)(void* context, const char* text, size_t length);
    void* context;
};

// Installs `sink` on the calling thread and returns the one it replaces.
Sink ExchangeSink(Sink sink);
Sink CurrentSink();

// The same two under a library's exported sink type (same members).
template <typename Exported>
Exported ExchangeSinkAs(Exported sink) {
    const Sink previous = ExchangeSink({sink.receive, sink.context});
    return {previous.receive, previous.context};
}
template <typename Exported>
Exported CurrentSinkAs() {
    const Sink current = CurrentSink();
    return {current.receive, current.context};
}

// Formats one report; to the thread's sink, or vprintf when it has none.
void Report(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Hands a finished text to the thread's sink and returns true; returns false,
// doing nothing, when the thread has none (the caller prints it its own way).
bool ToSink(const char* text, size_t length);

}  // namespace log_internal
}  // namespace util

#endif
