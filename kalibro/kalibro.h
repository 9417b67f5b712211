#ifndef KALIBRO_KALIBRO_H
#define KALIBRO_KALIBRO_H

// The public interface of libkalibro, one include per kernel family.

// Foundation: status codes, log lines, views, parallel loops, scale checks,
// shape helpers and half precision.
#include "kalibro/common/common.h"

// Weight quantization.
// (quant-arq)

// Activation calibration.
// (quant-act)

// Shift-bit search.
// (quant-search)

// Record file.
// (record)

#endif
