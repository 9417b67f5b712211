#ifndef RANKFIT_RANKFIT_H
#define RANKFIT_RANKFIT_H

// The public interface of librankfit.

// Bounds-checked C library.
#include "checkedc/checkedc.h"

// Checked vectors and EVBMF rank estimation; where its log lines go.
// (rankfit)
#include "rankfit/message_sink.h"
#include "rankfit/tensor_decomposition.h"
#include "rankfit/vector.h"

#endif
