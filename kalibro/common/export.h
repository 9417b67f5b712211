#ifndef KALIBRO_COMMON_EXPORT_H
#define KALIBRO_COMMON_EXPORT_H

// The library is built with hidden visibility; only names marked here are exported.
#define KALIBRO_API __attribute__((visibility("default")))

#endif
