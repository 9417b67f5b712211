#ifndef KALIBRO_AUX_SOFTMAX_H
#define KALIBRO_AUX_SOFTMAX_H

#include <vector>

#include "kalibro/common/export.h"
#include "kalibro/common/types.h"

// Fast softmax: a softmax whose exponential is the caller's cubic
// p(d) = b*d^3 + a*d^2 + d + 1, cut to 0 at or below a threshold, as an
// accelerator that approximates so computes it.
//
// Every run of shape[axis] consecutive elements is one softmax group, so the
// softmax axis must be the innermost one (or the caller lays the data out so).
namespace VexaTfOp {

struct SoftmaxParam {
    float quadraticCoef;     // a
    float cubicCoef;         // b
    float threshold;         // differences d <= threshold give exactly 0; must be < 0
    int axis;                // index into shape
    int length;              // elements of the tensor, a multiple of shape[axis]
    std::vector<int> shape;  // only shape[axis] is read
};

// The three steps assume a valid param (the functor checks it): shape[axis] > 0
// and length a non-negative multiple of it; maxValues and sums hold
// length / shape[axis] values.

// maxValues[g] = the largest element of group g, in index order; an element
// replaces the running value only when strictly greater (NaN never does).
// maxValues must be preset (the functor uses -FLT_MAX).
template <typename T>
KALIBRO_API void FindMaxAlongAxis(const T* input, std::vector<T>& maxValues, SoftmaxParam& param);

// output[i] = p(d) with d = input[i] - maxValues[group], or 0 where
// d <= threshold. In double: t = fma(a, d*d, d + 1), then fma(b, pow(d, 3.0), t)
// (for float, d + 1 is formed in float and d widened; the result is rounded to
// float). Parallel over the elements.
template <typename T>
KALIBRO_API void ApproximateExp(const T* input, std::vector<T>& maxValues, T* output, SoftmaxParam& param);

// sums[g] += output[i] in index order, in T (sums preset to 0); then
// output[i] /= sums[group], parallel over the elements.
template <typename T>
KALIBRO_API void ApproximateSoftmax(T* output, std::vector<T>& sums, SoftmaxParam& param);

template <typename Device, typename T>
struct FastSoftmaxFunctor;

// Checks param, then runs the three steps. BAD_PARAMETERS_ERROR with nothing
// written for: axis outside shape, shape[axis] <= 0, a length that is not a
// non-negative multiple of shape[axis], a threshold >= 0 (every value of a
// group would become 0 and the division NaN). Otherwise SUCCESS. Results do
// not depend on the thread count.
template <typename T>
struct KALIBRO_API FastSoftmaxFunctor<util::ThreadPoolDevice, T> {
    int operator()(const T* input, T* output, SoftmaxParam& param) const;
};

extern template KALIBRO_API void FindMaxAlongAxis<float>(const float*, std::vector<float>&, SoftmaxParam&);
extern template KALIBRO_API void FindMaxAlongAxis<double>(const double*, std::vector<double>&, SoftmaxParam&);
extern template KALIBRO_API void ApproximateExp<float>(const float*, std::vector<float>&, float*, SoftmaxParam&);
extern template KALIBRO_API void ApproximateExp<double>(const double*, std::vector<double>&, double*, SoftmaxParam&);
extern template KALIBRO_API void ApproximateSoftmax<float>(float*, std::vector<float>&, SoftmaxParam&);
extern template KALIBRO_API void ApproximateSoftmax<double>(double*, std::vector<double>&, SoftmaxParam&);
extern template struct KALIBRO_API FastSoftmaxFunctor<util::ThreadPoolDevice, float>;
extern template struct KALIBRO_API FastSoftmaxFunctor<util::ThreadPoolDevice, double>;

}  // namespace VexaTfOp

#endif
