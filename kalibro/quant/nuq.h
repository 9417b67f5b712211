#ifndef KALIBRO_QUANT_NUQ_H
#define KALIBRO_QUANT_NUQ_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kalibro/common/export.h"
#include "kalibro/common/types.h"

// NUQ: non-uniform 8-bit weight levels. Starting from 8-bit ARQ factors, the
// weights are mapped into the code domain [-128, 127] without rounding (code =
// x / s + o, the ARQ convention), clustered by a weighted 1-D k-means with
// integer centres, and each channel's scale (and offset) is refitted by least
// squares, x ~ s * (level - o), for a number of steps. Layout CO_CI_KH_KW:
// channel c owns the contiguous block of length / scale.length elements.
// Sequential; every buffer belongs to the caller.
namespace VexaCommon {

// Passed by value to NuqQuantPython: member order, types and size are binary
// interface with the Python caller.
struct NuqParam {
    uint32_t numClusters;  // K, the number of levels; at least 1
    bool withOffset;       // asymmetric: ARQ init with offset, offsets refitted each step
    uint32_t numSteps;     // least-squares refinement steps
};

static_assert(sizeof(NuqParam) == 12 && offsetof(NuqParam, numClusters) == 0 && offsetof(NuqParam, withOffset) == 4 &&
                  offsetof(NuqParam, numSteps) == 8,
              "NuqParam layout is binary interface");

// Calibrates and fake-quantizes float weights in place: NuqKernel<float>.
KALIBRO_API int NuqQuant(float* data, unsigned int length, const NuqParam& nuqParam, const util::FloatData& scale,
                         const util::IntData& offset);

// Calibrates, then rewrites data[i] = (level - offset[c]) * scale[c]. data is
// unchanged on every failure.
template <typename T>
KALIBRO_API int NuqKernel(T* data, unsigned int length, const NuqParam& nuqParam, const util::FloatData& scale,
                          const util::IntData& offset);

// Validates the inputs (nothing is read or written before), then fills work
// with each weight's level in the code domain (length values), centers with
// the K integer levels, and scale / offset with the fitted factors. work and
// centers are resized as needed.
template <typename T>
KALIBRO_API int NuqCalibrationCpuKernel(const T* data, std::vector<T>& work, std::vector<T>& centers,
                                        unsigned int length, const NuqParam& nuqParam, const util::FloatData& scale,
                                        const util::IntData& offset);

// count k-means weights: element i gets its channel's (scale[c] / min scale)^2,
// normalised to sum 1 over the channels, with c = i / group.
KALIBRO_API std::vector<double> Weight(unsigned int count, const util::FloatData& scale, unsigned int group);

// Median of a non-empty copy; the mean of the two middle values for even sizes.
template <typename T>
KALIBRO_API T Median(std::vector<T> values);

// Deterministic greedy seeding of centers.size() centres from values.
template <typename T>
KALIBRO_API void KmeansInit(std::vector<T>& values, std::vector<T>& centers);

// Weighted Lloyd iterations (at most 200) with K centres rounded to integers at
// the end; replaces every value by its nearest centre and writes the K centres
// into centersOut (resized to K). weights holds one weight per value. With K
// 0 or no values nothing is clustered and centersOut becomes K zeros.
template <typename T>
KALIBRO_API void Kmeans(std::vector<T>& values, unsigned int K, std::vector<double>& weights,
                        std::vector<T>& centersOut);

// Low 8 bits of offset[c] + round(data[i] / scale[c]) into out[i]; no clamping.
KALIBRO_API int NuqReal(double* data, unsigned int length, const util::FloatData& scale, const util::IntData& offset,
                        char* out);

extern template KALIBRO_API int NuqKernel<float>(float*, unsigned int, const NuqParam&, const util::FloatData&,
                                                 const util::IntData&);
extern template KALIBRO_API int NuqKernel<double>(double*, unsigned int, const NuqParam&, const util::FloatData&,
                                                  const util::IntData&);
extern template KALIBRO_API int NuqCalibrationCpuKernel<float>(const float*, std::vector<float>&, std::vector<float>&,
                                                               unsigned int, const NuqParam&, const util::FloatData&,
                                                               const util::IntData&);
extern template KALIBRO_API int NuqCalibrationCpuKernel<double>(const double*, std::vector<double>&,
                                                                std::vector<double>&, unsigned int, const NuqParam&,
                                                                const util::FloatData&, const util::IntData&);
extern template KALIBRO_API float Median<float>(std::vector<float>);
extern template KALIBRO_API double Median<double>(std::vector<double>);
extern template KALIBRO_API void KmeansInit<float>(std::vector<float>&, std::vector<float>&);
extern template KALIBRO_API void KmeansInit<double>(std::vector<double>&, std::vector<double>&);
extern template KALIBRO_API void Kmeans<float>(std::vector<float>&, unsigned int, std::vector<double>&,
                                               std::vector<float>&);
extern template KALIBRO_API void Kmeans<double>(std::vector<double>&, unsigned int, std::vector<double>&,
                                                std::vector<double>&);

}  // namespace VexaCommon

// C entry points for the Python layer; structures arrive by value.
extern "C" {
KALIBRO_API int NuqQuantPython(double* data, unsigned int length, VexaCommon::NuqParam nuqParam, util::FloatData scale,
                               util::IntData offset);
KALIBRO_API int NuqQuantRealPython(double* data, unsigned int length, util::FloatData scale, util::IntData offset,
                                   char* out);
}

#endif
