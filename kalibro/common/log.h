#ifndef KALIBRO_COMMON_LOG_H
#define KALIBRO_COMMON_LOG_H

#include <cstdio>

// One printf per report, on standard output: "[LEVEL][function][line] message".
// The message is a literal format; its placeholders take the trailing arguments.
// KALIBRO_LOG_AS reports under a given function name instead of __func__.
#define KALIBRO_LOG_AS(level, name, fmt, ...) \
    std::printf("[" level "][%s][%d] " fmt, name, __LINE__, ##__VA_ARGS__)
#define KALIBRO_LOG(level, fmt, ...) KALIBRO_LOG_AS(level, __func__, fmt, ##__VA_ARGS__)

#define LOG_ERROR(fmt, ...) KALIBRO_LOG("ERROR", fmt, ##__VA_ARGS__)
#define LOG_INFO(fmt, ...) KALIBRO_LOG("INFO", fmt, ##__VA_ARGS__)
#define LOG_WARNING(fmt, ...) KALIBRO_LOG("WARNING", fmt, ##__VA_ARGS__)

#endif
