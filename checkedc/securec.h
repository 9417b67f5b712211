#ifndef CHECKEDC_SECUREC_H
#define CHECKEDC_SECUREC_H

/* The bounds-checked C library: memory, string, formatted output and input. */

#include "checkedc/securec_mem.h"
/* (checkedc-str) */
#include "checkedc/securec_str.h"
/* (checkedc-printf) */
#include "checkedc/securec_printf.h"
/* (checkedc-scanf) */
#include "checkedc/securec_scanf.h"

#endif
