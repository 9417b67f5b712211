#ifndef KALIBRO_QUANT_SEARCH_N_H
#define KALIBRO_QUANT_SEARCH_N_H

// SearchN: the right shift N (1 ... 16) whose shift-and-saturate-to-int16 round
// trip loses least on calibration data, per channel or per tensor.
//
// For f = 2^N the error of a value x is e = f * clip(s(x / f)) - x, clip to
// [-32768, 32767], with s = truncation toward zero for int data and floor for
// float data (so the two differ for negative values). The score of N is the
// sum of e^2 over the values; the smallest N among equal minima wins.

#include <vector>

#include "kalibro/common/export.h"
#include "kalibro/common/quant_math.h"
#include "kalibro/common/types.h"

namespace VexaCommon {

// {1, 2, 4, ..., 65536}: entry k = 2^k for k = 0 ... 16.
KALIBRO_API std::vector<int> GetShiftFactor();

// errors[j] = e(data[j])^2 in double for j < length, for one shift factor f
// (a power of two up to 65536 in the search). int: quotient truncated, e in
// 32-bit integers; float: quotient floored in float, e = fma(q, f, -x) in float.
// Parallel over the elements; each element is independent.
template <typename T>
KALIBRO_API void EvaluateShiftNErrorCpu(int length, const T* data, double* errors, int shiftFactor);

// value < low becomes low, value > high becomes high (bounds converted to T).
template <typename T>
inline void Clip(T& value, int low, int high) {
    value = util::Clamp(value, static_cast<T>(low), static_cast<T>(high));
}

// Appends one shift per channel list of integer values to shiftBits, in
// channel order; entries already there stay in front. An empty list gets 1.
// Error sums are formed in double in element order; parallel over channels.
KALIBRO_API void SearchShiftBitsInternal(const std::vector<std::vector<int>>& data, std::vector<int>& shiftBits);
KALIBRO_API void SearchShiftBits(const std::vector<std::vector<int>>& data, std::vector<int>& shiftBits);

}  // namespace VexaCommon

namespace VexaTfOp {

// Layout of the activation tensor.
struct Param {
    std::vector<int> shape;
    bool channelWise;    // group values by channel
    const char* format;  // "NCHW", "NCDHW", "NHWC" or "NDHWC" (exact, case-sensitive)
};

// Caller-owned batch state of SearchNFunctor. channelData holds one list of
// accumulated values per channel (a single list when not channel-wise) and
// keeps growing across batches: the caller sizes the outer vector once, keeps
// it alive between calls and clears it before a new calibration.
template <typename T>
struct SearchnInputParam {
    std::vector<std::vector<T>> channelData;
    int length;     // values in this batch
    const T* data;  // this batch
};

// All buffers are caller-owned. quantBuffer must hold (lists x values per list)
// floats; errorBuffer the same number of doubles (kept for the interface: the
// search scores every shift without per-element error storage). shiftBits and
// output need one entry per channel list.
template <typename T>
struct SearchnQuantParam {
    bool perTensor;       // one shift for all values instead of one per list
    int* shiftBits;       // output
    float* quantBuffer;   // scratch: the values divided by their scale and rounded
    double* errorBuffer;  // scratch
    void* reserved;       // not read
    const float* scales;  // one per channel list
    float* output;        // output: the shifts as floats
};

// Rounds channelData[c][j] / scales[c] half away from zero into quantBuffer and
// writes one shift per group to shiftBits (shiftBits[0] only when perTensor).
// Per-group error sums are single-precision, in element order. Every list must
// have the length of the first (BAD_PARAMETERS_ERROR otherwise); returns SUCCESS.
template <typename T>
KALIBRO_API int SearchNInternelCpu(std::vector<std::vector<T>>& channelData, int* shiftBits,
                                   SearchnQuantParam<T>& quantParam);

template <typename Device, typename T>
struct SearchNFunctor;

// Called once per batch. batchCounter and input.channelData are the caller's
// state across calls: the counter is incremented on every call; batches
// 1 ... batchNum are appended to the channel lists, and the call for batch
// batchNum searches and writes shiftBits and output (with perTensor every entry
// gets the one shift). Calls beyond batchNum return SUCCESS and change nothing.
// Channel of value i: NCHW (i / (H * W)) mod C, NCDHW (i / (D * H * W)) mod C,
// NHWC/NDHWC i mod shape[n-1] (i mod shape[1] below four dimensions); another
// format appends nothing. A batch whose grouping would leave the lists
// unequal or index outside them is rejected with BAD_PARAMETERS_ERROR before
// anything is appended.
template <>
struct KALIBRO_API SearchNFunctor<util::ThreadPoolDevice, float> {
    int operator()(Param& param, int& batchCounter, int& batchNum, SearchnInputParam<float>& input,
                   SearchnQuantParam<float>& quantParam) const;
};

}  // namespace VexaTfOp

#endif
