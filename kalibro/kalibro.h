#ifndef KALIBRO_KALIBRO_H
#define KALIBRO_KALIBRO_H

// The public interface of libkalibro, one include per kernel family.

// Foundation: status codes, views, quantisation math, scale checks,
// shape helpers and half precision.
#include "kalibro/common/common.h"

// Weight quantization.
// (quant-arq)
#include "kalibro/quant/arq.h"
// (quant-nuq-ulq)
#include "kalibro/quant/nuq.h"
#include "kalibro/quant/ulq.h"
// (quant-weight-functors)
#include "kalibro/quant/accelerator.h"
#include "kalibro/quant/weight_functors.h"

// Activation calibration.
// (quant-act)
#include "kalibro/quant/act_functors.h"
#include "kalibro/quant/hfmg.h"
#include "kalibro/quant/ifmr.h"

// Shift-bit search.
// (quant-search)
#include "kalibro/quant/search_n.h"
#include "kalibro/quant/search_n_v2.h"

// Record file.
// (record)
#include "kalibro/record/record_model.h"
#include "kalibro/record/record_ops.h"
#include "kalibro/record/record_parser.h"
#include "kalibro/record/record_patch.h"
#include "kalibro/record/record_writer.h"

// Pruning and sparsity: channel masks, N-out-of-M masks, BCP channel pruning.
// (prune)
#include "kalibro/prune/bcp.h"
#include "kalibro/prune/mask.h"
#include "kalibro/prune/selective_mask.h"

// Auxiliary kernels: DMQ balancing, fast softmax, tensor dumps.
// (aux)
#include "kalibro/aux/dmq.h"
#include "kalibro/aux/dump.h"
#include "kalibro/aux/softmax.h"

#endif
