#ifndef CHECKEDC_CHECKEDC_H
#define CHECKEDC_CHECKEDC_H

/* The bounds-checked C library: memory, string, formatted output and input. */

#include "checkedc/mem.h"
/* (checkedc-str) */
#include "checkedc/str.h"
/* (checkedc-printf) */
#include "checkedc/printf.h"
/* (checkedc-scanf) */
#include "checkedc/scanf.h"

#endif
