#ifndef KALIBRO_RECORD_RECORD_OPS_H
#define KALIBRO_RECORD_RECORD_OPS_H

// Operator-side writers of the record file. Each call is one read-modify-write
// cycle under the process-wide record semaphore and an advisory lock on the
// record file (flock on the file itself, which also excludes writers in other
// processes and any tool that takes the same lock): wait, lock, parse the
// whole file, find the layer's record (the first whose key equals `layerName`
// byte for byte) or append a new one after all existing records, change this
// writer's fields, rewrite the whole file in canonical form, unlock, post.
// Exactly one post follows the one wait on every path. The only line a writer
// prints is the rejection of a name.
//
// Common results:
//   SUCCESS
//   RECORD_PATH_ERROR   the record file does not exist (nothing is created)
//   UNKNOWN_KEY_ERROR   the file holds a name the reader does not know, for
//                       example an op_data_type line (file untouched)
//   INVALID_DATA_ERROR  a null factor pointer, or the model cannot be
//                       allocated, or the file holds text the writer could
//                       not give back (file untouched)
//   BAD_PARAMETERS_ERROR  an empty layer name, or a layer name or dstType
//                       the file cannot carry (white space, double quote,
//                       backslash); one error line names the character and
//                       nothing is read or written
//   RECORD_OPEN_ERROR   the file could not be read or rewritten; the old file
//                       is left as it was
//
// A count of zero or less empties the list and appends nothing, which removes
// that field from the written record; pointers may then be null.

#include <semaphore.h>

#include <string>

#include "kalibro/common/export.h"
#include "kalibro/record/record_model.h"

namespace VexaTfOp {

// Holder of the record-file semaphore, one object for the whole process and
// shared with the host. The host initialises `sem` (count one) before the
// first writer runs; this library never initialises or destroys it.
class KALIBRO_API Initializer {
public:
    static Initializer& GetInstance();

    sem_t sem;
    bool initialized;

private:
    Initializer();
    Initializer(const Initializer&) = delete;
    Initializer& operator=(const Initializer&) = delete;
};

// scale_d[0] and offset_d[0] become the layer's scale_d and offset_d. A record
// created by this call also gets dst_type = dstType unless dstType is "hide"
// (an empty dstType prints nothing); an existing record keeps its dst_type.
KALIBRO_API int WriteDataToRecordFile(const float* scale_d, const int* offset_d, const std::string& layerName,
                                      const std::string& recordFile, std::string dstType);

// tensor_balance_factor becomes factors[0..count).
KALIBRO_API int WriteTensorBalanceFactorToRecordFile(const float* factors, int count, const std::string& layerName,
                                                     const std::string& recordFile);

// scale_w becomes scale_w[0..count) and offset_w becomes offset_w[0..count).
KALIBRO_API int WriteWeightToRecordFile(const float* scale_w, const int* offset_w, int count,
                                        const std::string& layerName, const std::string& recordFile);

// scale_w and offset_w become [0..count), cluster becomes cluster[0..clusterCount).
KALIBRO_API int WriteNuqRecordToFile(const float* scale_w, const int* offset_w, const int* cluster, int count,
                                     int clusterCount, const std::string& layerName, const std::string& recordFile);

// shift_bit becomes the `count` shift bits, each sign-extended to 64 bits (-1
// is written 18446744073709551615). A layer missing from the file is not
// created: the file is rewritten in canonical form without it, and SUCCESS.
KALIBRO_API int WriteShiftNToRecordFile(const int* shiftBits, int count, const std::string& layerName,
                                        const std::string& recordFile);

// Replaces value's scale_w and offset_w with [0..count) and its cluster with
// cluster[0..clusterCount).
KALIBRO_API void AddScaleOffsetCluster(const vexa_tf::ValueData& value, const float* scaleW, const int* offsetW,
                                       const int* cluster, int count, int clusterCount);

// Replaces every occurrence of `from` in `name` by `to`, left to right; text
// produced by a replacement is not searched again. An empty `from` leaves
// `name` unchanged.
KALIBRO_API void ConvertLayerName(std::string& name, const std::string& from, const std::string& to);

}  // namespace VexaTfOp

#endif
