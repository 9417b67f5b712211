#ifndef KALIBRO_AUX_DUMP_H
#define KALIBRO_AUX_DUMP_H

#include <cstdint>
#include <string>
#include <vector>

#include "kalibro/common/export.h"
#include "kalibro/common/types.h"

// Tensor dumps for offline comparison, one binary file per tensor and batch:
// the element type code as a float (float 0, double 1, int 2, unsigned short 3),
// the caller's shape entries as floats, then the raw elements, all in native
// byte order. No magic, count or padding: a reader derives the element count
// from the file size, so a file that could not be written completely is
// removed (with an ERROR line naming it) rather than left short.
namespace VexaCommon {

struct KALIBRO_API DumpParam {
    std::string fileName;      // full path
    std::vector<float> shape;  // header entries after the type code is inserted
    uint32_t shapeSize;        // entries of shape to write, at most shape.size()
    ~DumpParam();
};

// dumpDir + "/" + name + "_batch" + batchNum + ".bin"; nothing is trimmed.
KALIBRO_API std::string ConcatName(const std::string& dumpDir, const std::string& name, const unsigned int& batchNum);

// Insert the element type code as the first shape entry, then DumpData.
KALIBRO_API void DumpDataWithType(const float* data, int length, DumpParam param);
KALIBRO_API void DumpDataWithType(const double* data, int length, DumpParam param);
KALIBRO_API void DumpDataWithType(const int* data, int length, DumpParam param);
KALIBRO_API void DumpDataWithType(const unsigned short* data, int length, DumpParam param);

// Writes the first shapeSize shape entries, then length elements, to fileName
// (created or truncated). A shapeSize beyond the shape entries or a negative
// length writes nothing. Every failure prints one ERROR line; a write or close
// failure also removes the incomplete file (when it is a regular file).
template <typename T>
KALIBRO_API void DumpData(const T* data, int length, DumpParam param);

extern template KALIBRO_API void DumpData<float>(const float*, int, DumpParam);
extern template KALIBRO_API void DumpData<double>(const double*, int, DumpParam);
extern template KALIBRO_API void DumpData<int>(const int*, int, DumpParam);
extern template KALIBRO_API void DumpData<unsigned short>(const unsigned short*, int, DumpParam);

}  // namespace VexaCommon

namespace vexa_tf {

struct DumpParam {
    std::string dumpDir;
    std::string name;
    uint32_t batchNum;
    std::vector<float> shape;  // whatever the caller stores, copied unchanged
    uint32_t shapeSize;        // entries of shape to write
};

template <typename Device, typename T>
struct DumpFunctor;
template <typename Device, typename T>
struct CopyDataFunctor;

// Dumps data to ConcatName(dumpDir, name, batchNum). Returns SUCCESS whatever
// happened to the file (failures are reported by their ERROR line). length is
// handed on as an int.
template <typename T>
struct KALIBRO_API DumpFunctor<util::ThreadPoolDevice, T> {
    int operator()(const T* data, unsigned int length, DumpParam param) const;
};

// out[i] = in[i] for i < length; SUCCESS.
template <typename T>
struct KALIBRO_API CopyDataFunctor<util::ThreadPoolDevice, T> {
    int operator()(const T* in, unsigned int length, T* out) const;
};

extern template struct KALIBRO_API DumpFunctor<util::ThreadPoolDevice, float>;
extern template struct KALIBRO_API DumpFunctor<util::ThreadPoolDevice, double>;
extern template struct KALIBRO_API DumpFunctor<util::ThreadPoolDevice, int>;
extern template struct KALIBRO_API DumpFunctor<util::ThreadPoolDevice, unsigned short>;
extern template struct KALIBRO_API CopyDataFunctor<util::ThreadPoolDevice, float>;
extern template struct KALIBRO_API CopyDataFunctor<util::ThreadPoolDevice, double>;
extern template struct KALIBRO_API CopyDataFunctor<util::ThreadPoolDevice, int>;
extern template struct KALIBRO_API CopyDataFunctor<util::ThreadPoolDevice, unsigned short>;

}  // namespace vexa_tf

#endif
