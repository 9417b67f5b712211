#ifndef KALIBRO_COMMON_LOG_H
#define KALIBRO_COMMON_LOG_H

// The log line of both libraries (header-only, not installed): one printf per
// report on standard output, "[LEVEL][function][line] message".
//   KALIBRO_LOG(ERROR, "fmt", ...)               reports under __func__
//   KALIBRO_LOG_AS(ERROR, FunctionName, "fmt", ...) reports under FunctionName
//   KALIBRO_LOG_NAMED(ERROR, name, "fmt", ...)    reports under the string
//     `name`, for shared helpers that report under their caller's name
// The level is one of ERROR, WARNING, INFO (anything else does not compile);
// the message is a literal format whose placeholders take the trailing
// arguments, which may be none.

#include <cstdio>

#define KALIBRO_LOG_LEVEL_ERROR "ERROR"
#define KALIBRO_LOG_LEVEL_WARNING "WARNING"
#define KALIBRO_LOG_LEVEL_INFO "INFO"

#define KALIBRO_LOG(level, fmt, ...) \
    std::printf("[" KALIBRO_LOG_LEVEL_##level "][%s][%d] " fmt, __func__, __LINE__, ##__VA_ARGS__)
#define KALIBRO_LOG_AS(level, name, fmt, ...) \
    std::printf("[" KALIBRO_LOG_LEVEL_##level "][%s][%d] " fmt, #name, __LINE__, ##__VA_ARGS__)
#define KALIBRO_LOG_NAMED(level, name, fmt, ...) \
    std::printf("[" KALIBRO_LOG_LEVEL_##level "][%s][%d] " fmt, static_cast<const char*>(name), __LINE__, ##__VA_ARGS__)

#endif
