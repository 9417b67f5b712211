/*
 * Keeps marked symbols exported even when building with -fvisibility=hidden.
 */
#ifndef CHECKEDC_EXPORT_H
#define CHECKEDC_EXPORT_H

#define CHECKEDC_API __attribute__((visibility("default")))

#endif
