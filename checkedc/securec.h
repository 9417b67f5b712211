#ifndef CHECKEDC_SECUREC_H
#define CHECKEDC_SECUREC_H

/* The bounds-checked C library: memory, string, formatted output and input. */

#include "checkedc/securec_mem.h"
/* (checkedc-str) */
/* (checkedc-printf) */
/* (checkedc-scanf) */

#endif
