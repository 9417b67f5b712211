#ifndef KALIBRO_COMMON_COMMON_H
#define KALIBRO_COMMON_COMMON_H

#include "kalibro/common/export.h"
#include "kalibro/common/helpers.h"
#include "kalibro/common/message_sink.h"
#include "kalibro/common/quant_math.h"
#include "kalibro/common/status.h"
#include "kalibro/common/types.h"

#endif
