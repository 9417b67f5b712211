#ifndef RANKFIT_EXPORT_H
#define RANKFIT_EXPORT_H

// librankfit is built with hidden visibility; only names marked here are exported.
#define RANKFIT_API __attribute__((visibility("default")))

#endif
