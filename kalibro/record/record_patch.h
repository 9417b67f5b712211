#ifndef KALIBRO_RECORD_RECORD_PATCH_H
#define KALIBRO_RECORD_RECORD_PATCH_H

// Patching one record of an existing record file without parsing the rest of
// it into a model. The record is found by the exact text the record writer
// puts at a record's head:
//
//   key: "<layer>"\n  value {\n
//
// and must be the one the record reader takes for the layer: the first record
// whose key it reads as the layer name, in that record's last value block.
// The head must stand before the file's first zero byte; the rest is read as
// the reader reads it. New lines go directly after that head, at the top of
// the record's value block. A patch replaces what it writes rather than piling
// up: before inserting, the fields it writes are removed from that value block
// (scale_d, offset_d or scale_w, offset_w; op_data_type when one is written;
// for a repeated-value patch, every line of tensor_balance_factor or of a
// field the reader keeps one value of). Those fields are found as the reader
// splits the block, so each is cut out whole. Everything else in the file
// keeps its bytes, and a patch succeeds only when the reader would read the
// patched values back.
//
// The path-taking functions never leave a half-patched file: the patched text
// is built in memory and replaces the file the way the record writer does (a
// temporary file beside it, flushed and renamed over it); on failure the old
// file is left as it was. A file with more than one hard link, or one that no
// rename can replace (no temporary file can be made beside it), is written in
// place instead, like the descriptor-taking kernels, which only have the
// descriptor: the patched bytes are written from the head on, checking every
// write; a failure there can leave the file partly written.
//
// Statuses: SUCCESS; OPEN_FILE_ERROR when the path is longer than 4096 bytes or
// cannot be resolved, or opening, querying, reading or closing the file fails
// (and for an empty file, scale and offset only); RECORD_FILE_ERROR when the
// record head is not in the file or not where the reader reads the layer, a
// field to replace cannot be cut without changing how the rest reads, memory
// runs out, or the patched file cannot be written; BAD_PARAMETERS_ERROR for a
// repeated-value field name that is not a plain identifier. Each failure prints one "[ERROR][function][line] " line; a
// successful path-taking call prints an "[INFO]" line.
//
// The parser of this library does not know op_data_type: a file holding such
// a line is rejected by the reader and by the operator-side writers.

#include <cstdint>
#include <string>
#include <vector>

#include "kalibro/common/export.h"
#include "kalibro/common/types.h"

namespace util {

template <typename T>
struct QuantizeFactor {
    float scale = 0.0F;     // scale-and-offset patch
    int offset = 0;         // scale-and-offset patch
    std::vector<T> values;  // repeated-value patch, one line per element
    std::string name;       // "data" (else weight) for scale and offset; the field name for repeated values
    int dataType = 0;       // code for an op_data_type line; 0 writes none
};

// Writes "scale_d: <%.10g>" and "offset_d: <%d>" (name "data") or
// "scale_w"/"offset_w" (any other name), then op_data_type when dataType is
// not 0, into the layer's record of the file.
template <typename T>
KALIBRO_API int RecordScaleOffsetKernel(const std::string& recordFile, const std::string& layerName,
                                        const QuantizeFactor<T>& factor);

// The same patch on an open descriptor whose content is content[0..size),
// written in place. The file must be open for writing and positionable.
template <typename T>
KALIBRO_API int RecordScaleOffsetData(int fd, unsigned char* content, uint64_t size, const char* layerName,
                                      const QuantizeFactor<T>& factor);

// Writes one "name: value" line per element (int in decimal, float as %16g so
// that every line of a field has the same length) into the layer's record.
// `name` must be letters, digits and underscores, not starting with a digit;
// it is checked before the file is opened. A zero-byte file is searched like
// any other and gives RECORD_FILE_ERROR.
template <typename T>
KALIBRO_API int RecordRepeatData(std::string recordFile, std::string layerName, const std::vector<T>& values,
                                 std::string name);

// The same patch on an open descriptor, written in place.
template <typename T>
KALIBRO_API int RecordRepeatDataKernel(int fd, const unsigned char* content, uint64_t size, const char* layerName,
                                       const QuantizeFactor<T>& factor);

extern template KALIBRO_API int RecordScaleOffsetKernel<int>(const std::string&, const std::string&,
                                                             const QuantizeFactor<int>&);
extern template KALIBRO_API int RecordScaleOffsetData<int>(int, unsigned char*, uint64_t, const char*,
                                                           const QuantizeFactor<int>&);
extern template KALIBRO_API int RecordRepeatData<int>(std::string, std::string, const std::vector<int>&, std::string);
extern template KALIBRO_API int RecordRepeatData<float>(std::string, std::string, const std::vector<float>&,
                                                        std::string);
extern template KALIBRO_API int RecordRepeatDataKernel<int>(int, const unsigned char*, uint64_t, const char*,
                                                            const QuantizeFactor<int>&);
extern template KALIBRO_API int RecordRepeatDataKernel<float>(int, const unsigned char*, uint64_t, const char*,
                                                              const QuantizeFactor<float>&);

}  // namespace util

// C entry points for the Python layer. Unlike the other entry points these
// take every argument by address. Element 0 of each view is written; an empty
// view (length 0 or null data) is BAD_PARAMETERS_ERROR before the file is
// touched.
extern "C" {
// scale_d and offset_d, plus op_data_type when dataType is not 0.
KALIBRO_API int RecordScaleOffset(const std::string& recordFile, const std::string& layerName,
                                  const util::FloatData& scale, const util::IntData& offset, int dataType);
// scale_w and offset_w.
KALIBRO_API int RecordScaleOffsetWeight(const std::string& recordFile, const std::string& layerName,
                                        const util::FloatData& scale, const util::IntData& offset);
}

#endif
