#include "kalibro/prune/selective_mask.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "kalibro/common/log.h"
#include "kalibro/common/parallel.h"
#include "kalibro/common/quant_math.h"
#include "kalibro/common/status.h"
#include "kalibro/prune/prune_internal.h"
#include "kalibro/prune/selective_mask_internal.h"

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
        KALIBRO_LOG_AS(ERROR, operator(), "selective_mask_gen op: input tensor shape is 0.");
        return ZERO_SIZE_ERROR;
    }
    if (param.groupSize == 0) {
        KALIBRO_LOG_AS(ERROR, operator(), "selective_mask_gen op: groupSize is 0.");
        return ZERO_SIZE_ERROR;
    }
    if (param.axis >= shape.size()) {
        KALIBRO_LOG_AS(ERROR, operator(),
                       "selective_mask_gen op: axis %u is not below the rank %zu of input tensor shape.", param.axis,
                       shape.size());
        return BAD_PARAMETERS_ERROR;
    }
    if (param.keepNum > param.groupSize) {
        KALIBRO_LOG_AS(ERROR, operator(), "selective_mask_gen op: keepNum %u is greater than groupSize %u.",
                       param.keepNum, param.groupSize);
        return BAD_PARAMETERS_ERROR;
    }
    uint64_t total = 1;
    for (size_t d = 0; d < shape.size(); ++d) {
        total *= shape[d];
        if (total > kMax32) {
            KALIBRO_LOG_AS(ERROR, operator(),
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
    if (total > static_cast<double>(kMax32) || static_cast<uint64_t>(total) * g.groupSize * g.inner > kMax32) {
        KALIBRO_LOG_AS(ERROR, operator(), "selective_mask_gen op: workspace size is more than 4294967295 elements.");
        return BAD_PARAMETERS_ERROR;
    }
    g.totalGroups = static_cast<uint64_t>(total);
    g.groupsPerOuter = g.totalGroups / g.outer;
    return SUCCESS;
}

// Positions ranked together, and the longest group ranked by counting
// (quadratic in the group length) rather than sorted.
constexpr uint64_t kChunk = 256;
constexpr uint64_t kRankMax = 16;

// Positions [i0, i0 + len) of one group: its compacted rows in the workspace
// and the mask rows of its real channels.
template <typename T>
struct Piece {
    const T* ws;
    T* const* rows;
    uint64_t real;
    uint64_t i0;
    uint64_t len;
};

// Working storage of one thread, taken before the parallel region: nothing is
// allocated per group or position.
template <typename T>
struct GroupScratch {
    std::vector<uint32_t> order;
    std::vector<uint32_t> merge;
    std::vector<T> mag;  // m x kChunk magnitudes of a batch, or m of one position
    std::vector<unsigned char> keep;
    std::vector<uint32_t> before;
    std::vector<T*> rows;  // m mask rows per piece of a batch
    std::vector<Piece<T>> pieces;
    // Only groups short enough to rank are batched.
    static size_t Batch(size_t m) { return m <= kRankMax ? kChunk : 1; }
    explicit GroupScratch(size_t m)
        : order(m), merge(m), mag(m * Batch(m)), keep(m), before(kChunk), rows(m * Batch(m)), pieces(Batch(m)) {}
};

// The stable order itself, for long groups and for NaN magnitudes (whose
// order is the sort's): marks the first n of m in buf.keep.
template <typename T>
void KeepBySort(GroupScratch<T>& buf, uint64_t m, uint64_t n) {
    const T* mag = buf.mag.data();
    for (uint64_t k = 0; k < m; ++k) {
        buf.order[k] = static_cast<uint32_t>(k);
        buf.keep[k] = 0;
    }
    VexaCommon::internal::StableOrder(
        buf.order.data(), m, [mag](uint32_t a, uint32_t b) { return mag[a] > mag[b]; }, buf.merge.data());
    for (uint64_t r = 0; r < n; ++r) {
        buf.keep[buf.order[r]] = 1;
    }
}

template <typename T>
void SelectBySort(const Piece<T>& p, uint64_t m, uint64_t inner, uint64_t n, GroupScratch<T>& buf) {
    for (uint64_t i = p.i0; i < p.i0 + p.len; ++i) {
        for (uint64_t k = 0; k < m; ++k) {
            buf.mag[k] = std::fabs(p.ws[k * inner + i]);
        }
        KeepBySort(buf, m, n);
        for (uint64_t k = 0; k < p.real; ++k) {
            p.rows[k][i] = buf.keep[k] != 0 ? static_cast<T>(1) : static_cast<T>(0);
        }
    }
}

// Without NaN the magnitudes are totally ordered, and an entry's place in the
// stable order is the number of entries before it: larger ones, and equal ones
// at lower positions. The pieces' magnitudes are laid side by side, entry k of
// every position in row k, and counted with no branch on the data. Returns
// false, having written nothing, when a magnitude is NaN.
template <typename T>
bool SelectByRank(const Piece<T>* pieces, size_t count, uint64_t m, uint64_t inner, uint64_t n, GroupScratch<T>& buf) {
    T* mag = buf.mag.data();
    uint32_t* before = buf.before.data();
    uint64_t total = 0;
    for (size_t q = 0; q < count; ++q) {
        const Piece<T>& p = pieces[q];
        for (uint64_t k = 0; k < m; ++k) {
            const T* src = p.ws + k * inner + p.i0;
            T* dst = mag + k * kChunk + total;
            for (uint64_t x = 0; x < p.len; ++x) {
                dst[x] = std::fabs(src[x]);
            }
        }
        total += p.len;
    }
    uint32_t nan = 0;
    for (uint64_t k = 0; k < m; ++k) {
        const T* row = mag + k * kChunk;
        for (uint64_t x = 0; x < total; ++x) {
            nan |= util::IsNan(row[x]) ? 1u : 0u;
        }
    }
    if (nan != 0) {
        return false;
    }
    const uint32_t keepNum = static_cast<uint32_t>(n);
    for (uint64_t k = 0; k < m; ++k) {
        const T* b = mag + k * kChunk;
        // Starts from the first comparison: a zeroing loop would become a
        // memset call.
        const uint64_t j0 = k == 0 ? 1 : 0;
        const T* a0 = mag + j0 * kChunk;
        if (j0 < k) {
            for (uint64_t x = 0; x < total; ++x) {
                before[x] = a0[x] >= b[x] ? 1u : 0u;
            }
        } else {
            for (uint64_t x = 0; x < total; ++x) {
                before[x] = a0[x] > b[x] ? 1u : 0u;
            }
        }
        for (uint64_t j = j0 + 1; j < m; ++j) {
            const T* a = mag + j * kChunk;
            if (j < k) {
                for (uint64_t x = 0; x < total; ++x) {
                    before[x] += a[x] >= b[x] ? 1u : 0u;
                }
            } else if (j > k) {
                for (uint64_t x = 0; x < total; ++x) {
                    before[x] += a[x] > b[x] ? 1u : 0u;
                }
            }
        }
        uint64_t off = 0;
        for (size_t q = 0; q < count; ++q) {
            const Piece<T>& p = pieces[q];
            if (k < p.real) {
                T* out = p.rows[k] + p.i0;
                for (uint64_t x = 0; x < p.len; ++x) {
                    out[x] = static_cast<T>(before[off + x] < keepNum);
                }
            }
            off += p.len;
        }
    }
    return true;
}

template <typename T>
void SelectPieces(const Piece<T>* pieces, size_t count, uint64_t m, uint64_t inner, uint64_t n, GroupScratch<T>& buf) {
    if (m >= 2 && m <= kRankMax && SelectByRank(pieces, count, m, inner, n, buf)) {
        return;
    }
    for (size_t q = 0; q < count; ++q) {
        SelectBySort(pieces[q], m, inner, n, buf);
    }
}

// Walks the groups in order: the outer index of each and its first compacted
// channel.
struct GroupCursor {
    uint64_t o;
    uint64_t jBase;
    GroupCursor(const Geometry& g, uint64_t grp)
        : o(grp / g.groupsPerOuter), jBase((grp % g.groupsPerOuter) * g.groupSize) {}
    // Real channels of the group; the rest of its entries are filler.
    uint64_t Real(const Geometry& g, uint64_t count) const {
        return jBase >= count ? 0 : std::min(g.groupSize, count - jBase);
    }
    // Offset of the weight and mask row of the group's entry k < Real().
    uint64_t RowAt(const Geometry& g, const std::vector<uint32_t>& kept, uint64_t k) const {
        return (o * g.axisLen + uint64_t{kept[jBase + k]}) * g.inner;
    }
    void Next(const Geometry& g) {
        jBase += g.groupSize;
        if (jBase == g.groupsPerOuter * g.groupSize) {
            jBase = 0;
            ++o;
        }
    }
};

// Gathers group grp into its compacted rows of the workspace (filler rows
// zero) and points rows[k] at the mask row of each real channel. Returns the
// number of real channels.
template <typename T>
uint64_t GatherGroup(const T* weight, const std::vector<uint32_t>& kept, T* workspace, T* mask, const Geometry& g,
                     const GroupCursor& at, uint64_t grp, T** rows) {
    const uint64_t m = g.groupSize;
    const uint64_t inner = g.inner;
    const uint64_t real = at.Real(g, kept.size());
    T* ws = workspace + grp * m * inner;
    for (uint64_t k = 0; k < m; ++k) {
        T* dst = ws + k * inner;
        if (k < real) {
            const uint64_t row = at.RowAt(g, kept, k);
            rows[k] = mask + row;
            std::memcpy(dst, weight + row, inner * sizeof(T));
        } else {
            std::fill(dst, dst + inner, static_cast<T>(0));
        }
    }
    return real;
}

// Groups [gBegin, gEnd): gather each group's rows into the workspace, then
// select N of M at every inner position, a batch of up to kChunk positions
// (several short groups, or a slice of a long one) at a time, and write the
// marks of the real channels.
template <typename T>
void SelectGroups(const T* weight, const std::vector<uint32_t>& kept, T* workspace, T* mask, const Geometry& g,
                  GroupScratch<T>& buf, uint64_t gBegin, uint64_t gEnd) {
    const uint64_t m = g.groupSize;
    const uint64_t inner = g.inner;
    Piece<T>* pieces = buf.pieces.data();
    size_t batch = 0;
    uint64_t batchLen = 0;
    GroupCursor at(g, gBegin);
    for (uint64_t grp = gBegin; grp < gEnd; ++grp, at.Next(g)) {
        if (batch != 0 && (batchLen + inner > kChunk || batch == buf.pieces.size())) {
            SelectPieces(pieces, batch, m, inner, g.keepNum, buf);
            batch = 0;
            batchLen = 0;
        }
        T** rows = buf.rows.data() + batch * m;
        const uint64_t real = GatherGroup(weight, kept, workspace, mask, g, at, grp, rows);
        T* ws = workspace + grp * m * inner;
        if (real != 0 && inner > kChunk) {
            for (uint64_t i0 = 0; i0 < inner; i0 += kChunk) {
                const Piece<T> slice{ws, rows, real, i0, std::min(kChunk, inner - i0)};
                SelectPieces(&slice, 1, m, inner, g.keepNum, buf);
            }
        } else if (real != 0) {
            pieces[batch++] = Piece<T>{ws, rows, real, 0, inner};
            batchLen += inner;
        }
    }
    if (batch != 0) {
        SelectPieces(pieces, batch, m, inner, g.keepNum, buf);
    }
}

#if KALIBRO_X86
// Float groups of 2 to 16 entries with at least eight inner positions: each
// group is gathered, then ranked eight positions at a time (the last eight
// overlap the previous ones when inner is not a multiple of eight).
bool UseEightLanes(const Geometry& g) {
    return g.inner >= internal::kSelectLanes && g.groupSize >= 2 && g.groupSize <= internal::kSelectMaxGroup &&
           util::internal::ActiveIsa() == util::internal::Isa::kAvx2;
}

void SelectGroupsEight(const float* weight, const std::vector<uint32_t>& kept, float* workspace, float* mask,
                       const Geometry& g, GroupScratch<float>& buf, uint64_t gBegin, uint64_t gEnd) {
    const uint64_t m = g.groupSize;
    const uint64_t inner = g.inner;
    uint64_t rowAt[internal::kSelectMaxGroup];
    GroupCursor at(g, gBegin);
    for (uint64_t grp = gBegin; grp < gEnd; ++grp, at.Next(g)) {
        const uint64_t real = at.Real(g, kept.size());
        for (uint64_t k = 0; k < real; ++k) {
            rowAt[k] = at.RowAt(g, kept, k);
        }
        float* ws = workspace + grp * m * inner;
        if (!internal::SelectGroupAvx2(weight, mask, rowAt, static_cast<uint32_t>(real), ws, inner,
                                       static_cast<uint32_t>(m), static_cast<uint32_t>(g.keepNum))) {
            // A NaN magnitude: the sort's own order, over the gathered group.
            float** rows = buf.rows.data();
            for (uint64_t k = 0; k < real; ++k) {
                rows[k] = mask + rowAt[k];
            }
            SelectBySort(Piece<float>{ws, rows, real, 0, inner}, m, inner, g.keepNum, buf);
        }
    }
}
#endif

template <typename T>
void SelectRange(const T* weight, const std::vector<uint32_t>& kept, T* workspace, T* mask, const Geometry& g,
                 GroupScratch<T>& buf, uint64_t gBegin, uint64_t gEnd) {
#if KALIBRO_X86
    if constexpr (std::is_same<T, float>::value) {
        if (UseEightLanes(g)) {
            SelectGroupsEight(weight, kept, workspace, mask, g, buf, gBegin, gEnd);
            return;
        }
    }
#endif
    SelectGroups(weight, kept, workspace, mask, g, buf, gBegin, gEnd);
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
    std::vector<GroupScratch<T>> scratch(static_cast<size_t>(std::max(1, omp_get_max_threads())),
                                         GroupScratch<T>(g.groupSize));
    util::ParallelForBlocks(static_cast<int64_t>(g.totalGroups), [&](int64_t begin, int64_t end) {
        GroupScratch<T>& own = scratch[static_cast<size_t>(omp_get_thread_num()) % scratch.size()];
        SelectRange(weight, kept, workspace, mask, g, own, static_cast<uint64_t>(begin), static_cast<uint64_t>(end));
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
