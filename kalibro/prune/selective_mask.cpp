#include "kalibro/prune/selective_mask.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kalibro/common/log.h"
#include "kalibro/common/parallel.h"
#include "kalibro/common/status.h"
#include "kalibro/prune/prune_internal.h"

namespace SelectiveMaskGenKernel {
namespace {

constexpr uint64_t kMax32 = UINT32_MAX;

// Derived sizes of one call; every one fits 32 bits once the checks passed.
struct Geometry {
    uint64_t outer = 1;
    uint64_t axisLen = 0;
    uint64_t inner = 1;
    uint64_t groupSize = 0;
    uint64_t keepNum = 0;
    uint64_t groupsPerOuter = 0;
    uint64_t totalGroups = 0;
};

// A flag keeps its channel when its truncation toward zero is non-zero, i.e.
// |flag| >= 1. A NaN flag drops the channel (no integer to truncate to).
template <typename T>
bool Survives(T flag) {
    return std::fabs(flag) >= static_cast<T>(1);
}

int CheckShape(const SelectivePruneParam& param, Geometry& g) {
    const std::vector<uint32_t>& shape = param.shape;
    if (shape.empty() || std::find(shape.begin(), shape.end(), 0u) != shape.end()) {
        KALIBRO_LOG_AS("ERROR", "operator()", "selective_mask_gen op: input tensor shape is 0.");
        return ZERO_SIZE_ERROR;
    }
    if (param.groupSize == 0) {
        KALIBRO_LOG_AS("ERROR", "operator()", "selective_mask_gen op: groupSize is 0.");
        return ZERO_SIZE_ERROR;
    }
    if (param.axis >= shape.size()) {
        KALIBRO_LOG_AS("ERROR", "operator()", "selective_mask_gen op: axis %u is not below the rank %zu of input tensor shape.",
                       param.axis, shape.size());
        return BAD_PARAMETERS_ERROR;
    }
    if (param.keepNum > param.groupSize) {
        KALIBRO_LOG_AS("ERROR", "operator()", "selective_mask_gen op: keepNum %u is greater than groupSize %u.",
                       param.keepNum, param.groupSize);
        return BAD_PARAMETERS_ERROR;
    }
    uint64_t total = 1;
    for (size_t d = 0; d < shape.size(); ++d) {
        total *= shape[d];
        if (total > kMax32) {
            KALIBRO_LOG_AS("ERROR", "operator()",
                           "selective_mask_gen op: input tensor shape has more than 4294967295 elements.");
            return BAD_PARAMETERS_ERROR;
        }
        if (d < param.axis) {
            g.outer *= shape[d];
        } else if (d > param.axis) {
            g.inner *= shape[d];
        }
    }
    g.axisLen = shape[param.axis];
    g.groupSize = param.groupSize;
    g.keepNum = param.keepNum;
    return SUCCESS;
}

// Group counts in single precision, as the operator layer sizes the workspace
// with them.
int ComputeGroups(uint64_t count, Geometry& g) {
    const float perOuter = std::ceil(static_cast<float>(count) / static_cast<float>(g.groupSize));
    const double total = static_cast<double>(perOuter) * static_cast<double>(g.outer);
    if (total > static_cast<double>(kMax32) ||
        static_cast<uint64_t>(total) * g.groupSize * g.inner > kMax32) {
        KALIBRO_LOG_AS("ERROR", "operator()",
                       "selective_mask_gen op: workspace size is more than 4294967295 elements.");
        return BAD_PARAMETERS_ERROR;
    }
    g.totalGroups = static_cast<uint64_t>(total);
    g.groupsPerOuter = g.totalGroups / g.outer;
    return SUCCESS;
}

// Per-thread order buffers for groups longer than the stack ones.
template <typename T>
struct GroupBuffers {
    static constexpr size_t kStack = VexaCommon::internal::kInsertionOrderMax;
    uint32_t stackOrder[kStack];
    uint32_t stackScratch[kStack];
    T stackMag[kStack];
    unsigned char stackKeep[kStack];
    uint32_t* order;
    uint32_t* scratch;
    T* mag;
    unsigned char* keep;

    GroupBuffers(size_t m, uint32_t* heapIdx, T* heapMag, unsigned char* heapKeep)
        : order(m <= kStack ? stackOrder : heapIdx),
          scratch(m <= kStack ? stackScratch : heapIdx + m),
          mag(m <= kStack ? stackMag : heapMag),
          keep(m <= kStack ? stackKeep : heapKeep) {}
};

// Groups [gBegin, gEnd): gather each group's rows into the workspace, select
// N of M at every inner position, and write the marks of its real channels.
template <typename T>
void SelectGroups(const T* weight, const std::vector<uint32_t>& kept, T* workspace, T* mask, const Geometry& g,
                  GroupBuffers<T>& buf, uint64_t gBegin, uint64_t gEnd) {
    const uint64_t m = g.groupSize;
    const uint64_t inner = g.inner;
    const uint64_t count = kept.size();
    const T one = static_cast<T>(1);
    const T zero = static_cast<T>(0);
    for (uint64_t grp = gBegin; grp < gEnd; ++grp) {
        const uint64_t o = grp / g.groupsPerOuter;
        const uint64_t jBase = (grp % g.groupsPerOuter) * m;
        const uint64_t real = jBase >= count ? 0 : std::min(m, count - jBase);
        T* ws = workspace + grp * m * inner;
        const uint64_t outerBase = o * g.axisLen * inner;
        for (uint64_t k = 0; k < m; ++k) {
            T* dst = ws + k * inner;
            if (k < real) {
                std::memcpy(dst, weight + outerBase + kept[jBase + k] * inner, inner * sizeof(T));
            } else {
                std::fill(dst, dst + inner, zero);
            }
        }
        if (real == 0) {
            continue;
        }
        const T* mag = buf.mag;
        for (uint64_t i = 0; i < inner; ++i) {
            for (uint64_t k = 0; k < m; ++k) {
                buf.order[k] = static_cast<uint32_t>(k);
                buf.mag[k] = std::fabs(ws[k * inner + i]);
                buf.keep[k] = 0;
            }
            VexaCommon::internal::StableOrder(
                buf.order, m, [mag](uint32_t a, uint32_t b) { return mag[a] > mag[b]; }, buf.scratch);
            for (uint64_t r = 0; r < g.keepNum; ++r) {
                buf.keep[buf.order[r]] = 1;
            }
            for (uint64_t k = 0; k < real; ++k) {
                mask[outerBase + kept[jBase + k] * inner + i] = buf.keep[k] != 0 ? one : zero;
            }
        }
    }
}

}  // namespace

unsigned int ComputeProduct(const std::vector<unsigned int>& dims, unsigned int begin, unsigned int end) {
    unsigned int p = 1;
    for (unsigned int d = begin; d < end; ++d) {
        p *= dims[d];
    }
    return p;
}

template <typename T>
void GetNOutOfM(unsigned int n, std::vector<unsigned int>& candidates, const T* data) {
    std::vector<unsigned int> scratch(candidates.size() > VexaCommon::internal::kInsertionOrderMax ? candidates.size()
                                                                                                  : 0);
    VexaCommon::internal::StableOrder(
        candidates.data(), candidates.size(),
        [data](unsigned int a, unsigned int b) { return std::fabs(data[a]) > std::fabs(data[b]); }, scratch.data());
    if (n < candidates.size()) {
        candidates.resize(n);
    }
}

template <typename T>
int ComputeMask<util::ThreadPoolDevice, T>::operator()(const T* weight, const T* channelFlags, T* workspace,
                                                       SelectivePruneParam param, T* mask) const {
    Geometry g;
    int ret = CheckShape(param, g);
    if (ret != SUCCESS) {
        return ret;
    }
    std::vector<uint32_t> kept;
    for (uint64_t c = 0; c < g.axisLen; ++c) {
        if (Survives(channelFlags[c])) {
            kept.push_back(static_cast<uint32_t>(c));
        }
    }
    ret = ComputeGroups(kept.size(), g);
    if (ret != SUCCESS) {
        return ret;
    }
    // Groups longer than the stack buffers get one heap block per thread, all
    // taken here: nothing is allocated per group or position.
    const size_t m = g.groupSize;
    const bool heap = m > GroupBuffers<T>::kStack;
    const size_t threads = heap ? static_cast<size_t>(std::max(1, omp_get_max_threads())) : 0;
    std::vector<uint32_t> heapIdx(threads * 2 * m);
    std::vector<T> heapMag(threads * m);
    std::vector<unsigned char> heapKeep(threads * m);
    util::ParallelForBlocks(static_cast<int64_t>(g.totalGroups), [&](int64_t begin, int64_t end) {
        const size_t t = heap ? static_cast<size_t>(omp_get_thread_num()) % threads : 0;
        GroupBuffers<T> buf(m, heapIdx.data() + t * 2 * m, heapMag.data() + t * m, heapKeep.data() + t * m);
        SelectGroups(weight, kept, workspace, mask, g, buf, static_cast<uint64_t>(begin), static_cast<uint64_t>(end));
    });
    return SUCCESS;
}

template <typename T>
int IdentityMask<util::ThreadPoolDevice, T>::operator()(unsigned int length, const T* input, T* output) const {
    util::ParallelForBlocks(length, [&](int64_t begin, int64_t end) {
        std::memcpy(output + begin, input + begin, static_cast<size_t>(end - begin) * sizeof(T));
    });
    return SUCCESS;
}

template void GetNOutOfM<float>(unsigned int, std::vector<unsigned int>&, const float*);
template void GetNOutOfM<double>(unsigned int, std::vector<unsigned int>&, const double*);
template struct ComputeMask<util::ThreadPoolDevice, float>;
template struct ComputeMask<util::ThreadPoolDevice, double>;
template struct IdentityMask<util::ThreadPoolDevice, float>;
template struct IdentityMask<util::ThreadPoolDevice, double>;

}  // namespace SelectiveMaskGenKernel
