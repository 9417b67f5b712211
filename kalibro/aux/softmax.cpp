#include "kalibro/aux/softmax.h"

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "kalibro/aux/softmax_internal.h"
#include "kalibro/common/log.h"
#include "kalibro/common/parallel.h"
#include "kalibro/common/status.h"

namespace VexaTfOp {

namespace {

// The negative of the largest float, also for double groups.
constexpr double kLowestStart = -3.4028234663852886e38;

// The order of the tests matters: axis must be valid before it indexes shape, and groupLength must
// be positive before it divides length. A length of 0 passes and yields zero groups.
int CheckSoftmaxParam(const SoftmaxParam& param) {
    const int dims = static_cast<int>(param.shape.size());
    if (param.axis < 0 || param.axis >= dims) {
        KALIBRO_LOG(ERROR, "axis: %d not support, should be in [0, %d)!\n", param.axis, dims);
        return BAD_PARAMETERS_ERROR;
    }
    const int groupLength = param.shape[static_cast<size_t>(param.axis)];
    if (groupLength <= 0) {
        KALIBRO_LOG(ERROR, "shape[axis]: %d not support, should be greater than 0!\n", groupLength);
        return BAD_PARAMETERS_ERROR;
    }
    if (param.length < 0 || param.length % groupLength != 0) {
        KALIBRO_LOG(ERROR, "length: %d not support, should be a non-negative multiple of shape[axis]: %d!\n",
                    param.length, groupLength);
        return BAD_PARAMETERS_ERROR;
    }
    // The group maximum has d = 0, so a threshold of 0 or more would cut even that element and
    // leave a sum of 0 to divide by.
    if (param.threshold >= 0.0f) {
        KALIBRO_LOG(ERROR, "threshold: %f not support, should be less than 0!\n", static_cast<double>(param.threshold));
        return BAD_PARAMETERS_ERROR;
    }
    return SUCCESS;
}

// Returned as int64_t so that products such as (group + 1) * groupLength are not formed in int.
int64_t GroupLength(const SoftmaxParam& param) {
    return param.shape[static_cast<size_t>(param.axis)];
}

size_t GroupCount(const SoftmaxParam& param) {
    return static_cast<size_t>(param.length / GroupLength(param));
}

// body(group, begin, end) for the runs of one group inside each thread's
// static block of [0, length).
template <typename Body>
void ForGroupRuns(const SoftmaxParam& param, Body&& body) {
    const int64_t groupLength = GroupLength(param);
    util::ParallelForBlocks(param.length, [&](int64_t begin, int64_t end) {
        // A block can straddle groups: with groupLength 4, the block [6, 13) is handed on as [6,
        // 8) of group 1, [8, 12) of group 2 and [12, 13) of group 3.
        for (int64_t i = begin; i < end;) {
            const int64_t group = i / groupLength;
            const int64_t runEnd = std::min(end, (group + 1) * groupLength);
            body(static_cast<size_t>(group), i, runEnd);
            i = runEnd;
        }
    });
}

// The constexpr test drops the vector branch for double, whose pointer the float kernel could not
// take. In the scalar loop the strict comparison keeps the first of equal values, so index order
// decides the sign of a zero maximum.
template <typename T>
T RunMax(const T* p, int64_t n, T start) {
#if KALIBRO_X86
    if constexpr (std::is_same<T, float>::value) {
        if (util::internal::ActiveIsa() == util::internal::Isa::kAvx2) {
            return internal::RunMaxAvx2(p, static_cast<size_t>(n), start);
        }
    }
#endif
    T result = start;
    for (int64_t i = 0; i < n; ++i) {
        if (p[i] > result) {
            result = p[i];
        }
    }
    return result;
}

template <typename T>
void ApproximateExpRun(const T* in, T* out, int64_t n, T maxValue, T threshold, double a, double b, bool vector) {
#if KALIBRO_X86
    if constexpr (std::is_same<T, float>::value) {
        if (vector) {
            internal::ApproximateExpRunsAvx2(in, out, static_cast<size_t>(n), 1, &maxValue, threshold, a, b);
            return;
        }
    }
#endif
    (void)vector;
    for (int64_t i = 0; i < n; ++i) {
        const T d = in[i] - maxValue;
        out[i] = d <= threshold ? static_cast<T>(0) : internal::Polynomial(d, a, b);
    }
}

// Groups summed side by side: each sum is still its own chain in index order,
// but the additions of neighbouring groups overlap instead of waiting on one
// another.
constexpr size_t kSumLanes = 8;

// sums[k] += p[k * n + i] for i = 0 ... n - 1 in order, for k < kLanes.
template <size_t kLanes, typename T>
void SumGroups(const T* p, int64_t n, T* sums) {
    T acc[kLanes];
    for (size_t k = 0; k < kLanes; ++k) {
        acc[k] = sums[k];
    }
    for (int64_t i = 0; i < n; ++i) {
        for (size_t k = 0; k < kLanes; ++k) {
            acc[k] += p[static_cast<int64_t>(k) * n + i];
        }
    }
    for (size_t k = 0; k < kLanes; ++k) {
        sums[k] = acc[k];
    }
}

// sums[g] += the values of group g in index order, for the `groups` groups of
// n values from p on.
template <typename T>
void SumRuns(const T* p, size_t groups, int64_t n, T* sums) {
    size_t g = 0;
#if KALIBRO_X86
    if constexpr (std::is_same<T, float>::value) {
        if (util::internal::ActiveIsa() == util::internal::Isa::kAvx2) {
            for (; g + 8 <= groups; g += 8) {
                internal::SumEightGroupsAvx2(p + static_cast<int64_t>(g) * n, n, &sums[g]);
            }
        }
    }
#endif
    for (; g + kSumLanes <= groups; g += kSumLanes) {
        SumGroups<kSumLanes>(p + static_cast<int64_t>(g) * n, n, &sums[g]);
    }
    for (; g < groups; ++g) {
        SumGroups<1>(p + static_cast<int64_t>(g) * n, n, &sums[g]);
    }
}

// ApproximateExpRun for `groups` whole groups of n values each.
template <typename T>
void ApproximateExpGroups(const T* in, T* out, int64_t n, int64_t groups, const T* maxima, T threshold, double a,
                          double b, bool vector) {
#if KALIBRO_X86
    if constexpr (std::is_same<T, float>::value) {
        if (vector) {
            internal::ApproximateExpRunsAvx2(in, out, static_cast<size_t>(n), static_cast<size_t>(groups), maxima,
                                             threshold, a, b);
            return;
        }
    }
#endif
    for (int64_t g = 0; g < groups; ++g) {
        ApproximateExpRun(in + g * n, out + g * n, n, maxima[g], threshold, a, b, vector);
    }
}

template <typename T>
void DivideRun(T* p, int64_t n, T sum, bool vector) {
#if KALIBRO_X86
    if constexpr (std::is_same<T, float>::value) {
        if (vector) {
            internal::DivideRunAvx2(p, static_cast<size_t>(n), sum);
            return;
        }
    }
#endif
    (void)vector;
    for (int64_t i = 0; i < n; ++i) {
        p[i] = p[i] / sum;
    }
}

bool UseAvx2() {
#if KALIBRO_X86
    return util::internal::ActiveIsa() == util::internal::Isa::kAvx2;
#else
    return false;
#endif
}

// About this many elements of input and output are worked on at once, so the
// four steps of a tile of groups find it in the first-level cache.
constexpr int64_t kTileElements = 4096;
constexpr int64_t kMaxTileGroups = 256;

// The four steps a tile of whole groups at a time, parallel over the groups.
// Each group's maximum, values, sum and quotients are those of the separate
// steps: the same scans and chains, in the same order, whichever thread.
template <typename T>
void SoftmaxByTiles(const T* input, T* output, const SoftmaxParam& param) {
    const int64_t groupLength = GroupLength(param);
    const int64_t groups = static_cast<int64_t>(GroupCount(param));
    // At least the groups whose sums are formed side by side.
    const int64_t tileGroups =
        std::min(std::max(kTileElements / groupLength, static_cast<int64_t>(kSumLanes)), kMaxTileGroups);
    const double a = static_cast<double>(param.quadraticCoef);
    const double b = static_cast<double>(param.cubicCoef);
    const T threshold = static_cast<T>(param.threshold);
    const bool vector = UseAvx2();
    util::ParallelForBlocks(groups, [&](int64_t begin, int64_t end) {
        T maxima[kMaxTileGroups];
        T sums[kMaxTileGroups];
        for (int64_t g0 = begin; g0 < end; g0 += tileGroups) {
            const int64_t count = std::min(tileGroups, end - g0);
            const T* in = input + g0 * groupLength;
            T* out = output + g0 * groupLength;
            for (int64_t k = 0; k < count; ++k) {
                maxima[k] = RunMax(in + k * groupLength, groupLength, static_cast<T>(kLowestStart));
                sums[k] = static_cast<T>(0);
            }
            ApproximateExpGroups(in, out, groupLength, count, maxima, threshold, a, b, vector);
            SumRuns(out, static_cast<size_t>(count), groupLength, sums);
            for (int64_t k = 0; k < count; ++k) {
                DivideRun(out + k * groupLength, groupLength, sums[k], vector);
            }
        }
    });
}

}  // namespace

template <typename T>
void FindMaxAlongAxis(const T* input, std::vector<T>& maxValues, SoftmaxParam& param) {
    const int64_t groupLength = GroupLength(param);
    const size_t groups = GroupCount(param);
    for (size_t g = 0; g < groups; ++g) {
        // The slot's value is the start of the scan, so a larger value left there from earlier use
        // would win. With groupLength 2, {1, 3, 2, 5} gives {3, 5}.
        maxValues[g] = RunMax(input + static_cast<int64_t>(g) * groupLength, groupLength, maxValues[g]);
    }
}

template <typename T>
void ApproximateExp(const T* input, std::vector<T>& maxValues, T* output, SoftmaxParam& param) {
    const double a = static_cast<double>(param.quadraticCoef);
    const double b = static_cast<double>(param.cubicCoef);
    const T threshold = static_cast<T>(param.threshold);
    const bool vector = UseAvx2();
    ForGroupRuns(param, [&](size_t group, int64_t begin, int64_t end) {
        ApproximateExpRun(input + begin, output + begin, end - begin, maxValues[group], threshold, a, b, vector);
    });
}

template <typename T>
void ApproximateSoftmax(T* output, std::vector<T>& sums, SoftmaxParam& param) {
    SumRuns(output, GroupCount(param), GroupLength(param), sums.data());
    const bool vector = UseAvx2();
    ForGroupRuns(param, [&](size_t group, int64_t begin, int64_t end) {
        DivideRun(output + begin, end - begin, sums[group], vector);
    });
}

template <typename T>
int FastSoftmaxFunctor<util::ThreadPoolDevice, T>::operator()(const T* input, T* output, SoftmaxParam& param) const {
    const int ret = CheckSoftmaxParam(param);
    if (ret != SUCCESS) {
        return ret;
    }
    // With a group for every thread, whole groups go to the threads; fewer,
    // longer groups share out their elements step by step.
    if (GroupCount(param) >= static_cast<size_t>(omp_get_max_threads())) {
        SoftmaxByTiles(input, output, param);
        return SUCCESS;
    }
    std::vector<T> values(GroupCount(param), static_cast<T>(kLowestStart));
    FindMaxAlongAxis(input, values, param);
    ApproximateExp(input, values, output, param);
    std::fill(values.begin(), values.end(), static_cast<T>(0));
    ApproximateSoftmax(output, values, param);
    return SUCCESS;
}

// The template bodies live here, so these instantiations supply the definitions that the header's
// extern template declarations promise.
template KALIBRO_API void FindMaxAlongAxis<float>(const float*, std::vector<float>&, SoftmaxParam&);
template KALIBRO_API void FindMaxAlongAxis<double>(const double*, std::vector<double>&, SoftmaxParam&);
template KALIBRO_API void ApproximateExp<float>(const float*, std::vector<float>&, float*, SoftmaxParam&);
template KALIBRO_API void ApproximateExp<double>(const double*, std::vector<double>&, double*, SoftmaxParam&);
template KALIBRO_API void ApproximateSoftmax<float>(float*, std::vector<float>&, SoftmaxParam&);
template KALIBRO_API void ApproximateSoftmax<double>(double*, std::vector<double>&, SoftmaxParam&);
template struct FastSoftmaxFunctor<util::ThreadPoolDevice, float>;
template struct FastSoftmaxFunctor<util::ThreadPoolDevice, double>;

}  // namespace VexaTfOp
