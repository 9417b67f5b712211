/* Placeholder: the bounds-checked memory functions land here. */
#include "checkedc/securec_mem.h"
