/*
 * Dumps arrays to binary files made of a float shape header followed by the raw elements, and
 * copies arrays in memory. The DumpDataWithType overloads put a type code in front of the shape
 * and pass on to DumpData, which writes the header and the elements through two separate opens of
 * the same file. DumpFunctor builds the file name and enters through those overloads. The dump
 * functions return nothing, so their failures show up only in the log.
 */
#include "kalibro/aux/dump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>

#include "kalibro/common/file_io_internal.h"
#include "kalibro/common/log.h"
#include "kalibro/common/status.h"

namespace VexaCommon {

namespace {

// The codes are floats because they are stored as an extra entry of the float shape header. The
// primary template gives 0, so a further element type needs its own specialization or it would be
// labelled as float.
template <typename T>
constexpr float kTypeCode = 0.0f;
template <>
constexpr float kTypeCode<double> = 1.0f;
template <>
constexpr float kTypeCode<int> = 2.0f;
template <>
constexpr float kTypeCode<unsigned short> = 3.0f;

// Writes bytes to an open descriptor and closes it; false if either failed.
// regular tells whether the descriptor is a regular file (only those are
// removed after a failure: never a device such as /dev/full).
bool WriteAndClose(int fd, const void* data, size_t bytes, bool& regular) {
    // Must run while the descriptor is still open; after the close there is nothing left to query.
    struct stat st;
    regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const bool written = util::internal::WriteAll(fd, data, bytes);
    // Kept as its own statement so that a failed write cannot skip the close and leak the
    // descriptor. A close can also report a write error that surfaced late.
    const bool closed = ::close(fd) == 0;
    return written && closed;
}

// Drops a partly written file so that it cannot be mistaken for a complete dump.
void RemoveIncomplete(const std::string& fileName, bool regular) {
    if (regular) {
        ::unlink(fileName.c_str());
    }
}

// Changes param in place, which is the by-value copy held by the DumpDataWithType overload, so the
// caller's shape stays as it was. A float array with shape {2, 3} and shapeSize 2 goes on as {0,
// 2, 3} with shapeSize 3.
template <typename T>
void DumpDataWithTypeCode(const T* data, int length, DumpParam& param) {
    param.shape.insert(param.shape.begin(), kTypeCode<T>);
    // Saturating, so an impossible shapeSize stays impossible and is rejected.
    if (param.shapeSize != std::numeric_limits<uint32_t>::max()) {
        ++param.shapeSize;
    }
    DumpData<T>(data, length, param);
}

}  // namespace

DumpParam::~DumpParam() = default;

// For example "out", "conv" and 3 give "out/conv_batch3.bin". The directory is not created here.
std::string ConcatName(const std::string& dumpDir, const std::string& name, const unsigned int& batchNum) {
    return dumpDir + "/" + name + "_batch" + std::to_string(batchNum) + ".bin";
}

void DumpDataWithType(const float* data, int length, DumpParam param) {
    DumpDataWithTypeCode(data, length, param);
}
void DumpDataWithType(const double* data, int length, DumpParam param) {
    DumpDataWithTypeCode(data, length, param);
}
void DumpDataWithType(const int* data, int length, DumpParam param) {
    DumpDataWithTypeCode(data, length, param);
}
void DumpDataWithType(const unsigned short* data, int length, DumpParam param) {
    DumpDataWithTypeCode(data, length, param);
}

template <typename T>
void DumpData(const T* data, int length, DumpParam param) {
    const char* fileName = param.fileName.c_str();
    // The header write takes shapeSize floats straight from the vector, so a larger count would
    // read past its end. This and the length check come before the truncating open, so a rejected
    // call leaves an existing file alone.
    if (param.shapeSize > param.shape.size()) {
        KALIBRO_LOG(ERROR, "VexaCommon::dump_data shapeSize: %u exceeds the %zu shape entries, nothing written.\n",
                    param.shapeSize, param.shape.size());
        return;
    }
    // Converted to size_t, a negative length would become an enormous byte count.
    if (length < 0) {
        KALIBRO_LOG(ERROR, "VexaCommon::dump_data length: %d is negative, nothing written.\n", length);
        return;
    }
    bool regular = false;
    int fd = ::open(fileName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        KALIBRO_LOG(ERROR, "VexaCommon::dump_data write outShape fail to open file.\n");
        return;
    }
    if (!WriteAndClose(fd, param.shape.data(), sizeof(float) * param.shapeSize, regular)) {
        KALIBRO_LOG(ERROR, "VexaCommon::dump_data write outShape fail to write file %s.\n", fileName);
        RemoveIncomplete(param.fileName, regular);
        return;
    }
    // Appending puts the elements right behind the header; truncating again would erase it. A
    // header {0, 2, 3} takes 12 bytes, and six floats after it bring the file to 36.
    fd = ::open(fileName, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
        KALIBRO_LOG(ERROR, "VexaCommon::dump_data write outData fail to open file.\n");
        return;
    }
    if (!WriteAndClose(fd, data, sizeof(T) * static_cast<size_t>(length), regular)) {
        KALIBRO_LOG(ERROR, "VexaCommon::dump_data write outData fail to write file %s.\n", fileName);
        RemoveIncomplete(param.fileName, regular);
    }
}

// The template body lives in this source file, so other translation units can link only against
// the element types instantiated here.
template KALIBRO_API void DumpData<float>(const float*, int, DumpParam);
template KALIBRO_API void DumpData<double>(const double*, int, DumpParam);
template KALIBRO_API void DumpData<int>(const int*, int, DumpParam);
template KALIBRO_API void DumpData<unsigned short>(const unsigned short*, int, DumpParam);

}  // namespace VexaCommon

namespace vexa_tf {

template <typename T>
int DumpFunctor<util::ThreadPoolDevice, T>::operator()(const T* data, unsigned int length, DumpParam param) const {
    // Moving the shape out is fine because param is this call's own copy, and shapeSize is a
    // separate field that the move does not change.
    VexaCommon::DumpParam dump{VexaCommon::ConcatName(param.dumpDir, param.name, param.batchNum),
                               std::move(param.shape), param.shapeSize};
    // Overload resolution on T selects the matching type code.
    VexaCommon::DumpDataWithType(data, static_cast<int>(length), dump);
    return SUCCESS;
}

// The output needs room for length elements and must not start inside the input range, as
// std::copy requires.
template <typename T>
int CopyDataFunctor<util::ThreadPoolDevice, T>::operator()(const T* in, unsigned int length, T* out) const {
    std::copy(in, in + length, out);
    return SUCCESS;
}

template struct DumpFunctor<util::ThreadPoolDevice, float>;
template struct DumpFunctor<util::ThreadPoolDevice, double>;
template struct DumpFunctor<util::ThreadPoolDevice, int>;
template struct DumpFunctor<util::ThreadPoolDevice, unsigned short>;
template struct CopyDataFunctor<util::ThreadPoolDevice, float>;
template struct CopyDataFunctor<util::ThreadPoolDevice, double>;
template struct CopyDataFunctor<util::ThreadPoolDevice, int>;
template struct CopyDataFunctor<util::ThreadPoolDevice, unsigned short>;

}  // namespace vexa_tf
