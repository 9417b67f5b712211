/*
 * Builds, copies and applies two-dimensional channel masks, each operator working on the element
 * blocks that ParallelForBlocks hands out. Applying a mask positions two channel walks at the
 * start of a block by division, then steps them run by run, so the inner loops only multiply.
 * Building a mask steps a row and column pair in a similar way and writes each value to two
 * arrays; the stored one can later be copied to the output in place of a rebuild.
 */
#include "kalibro/prune/mask.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "kalibro/common/log.h"
#include "kalibro/common/parallel.h"
#include "kalibro/common/status.h"

namespace VexaTfOp {
namespace {

// One of the two channel walks of a mask index: channel (idx / stride) mod
// count, contributing channel * weight. Stepping it avoids two divisions per
// element.
struct ChannelWalk {
    int64_t stride;
    int64_t count;
    int64_t weight;
    int64_t rem = 0;  // idx mod stride
    int64_t pos = 0;  // the channel

    // Holds the walk's only divisions, so stride and count must be positive. With stride 4 and
    // count 3, idx 30 gives rem 2 and pos 7 mod 3 = 1.
    void Start(int64_t idx) {
        rem = idx % stride;
        pos = (idx / stride) % count;
    }
    int64_t Left() const { return stride - rem; }
    // n must not exceed Left().
    void Advance(int64_t n) {
        rem += n;
        // A step of at most Left() elements can reach the channel's end but not pass it, so
        // testing for equality is enough and pos moves by one at most.
        if (rem == stride) {
            rem = 0;
            if (++pos == count) {
                pos = 0;
            }
        }
    }
};

// Elements [idx, idx + n) with the slow channel fixed; `m` points at the mask
// entries of that channel.
template <typename T>
void MaskRun(const T* m, ChannelWalk& fast, const T* input, T* output, int64_t idx, int64_t n) {
    // The fast walk is advanced in place and ends at idx + n, so the caller's next run continues
    // from there without another Start.
    const int64_t stop = idx + n;
    while (idx < stop) {
        if (fast.stride == 1) {
            // The mask index moves with every element: a gather of stride weight.
            const int64_t len = std::min(stop - idx, fast.count - fast.pos);
            const T* mf = m + fast.pos * fast.weight;
            // The column walk has weight 1 and reads consecutive mask entries; the row walk has
            // weight cols, so its entries lie cols apart.
            if (fast.weight == 1) {
                for (int64_t k = 0; k < len; ++k) {
                    output[idx + k] = mf[k] * input[idx + k];
                }
            } else {
                for (int64_t k = 0; k < len; ++k) {
                    output[idx + k] = mf[k * fast.weight] * input[idx + k];
                }
            }
            // With stride 1 rem stays 0, so only pos moves.
            fast.pos += len;
            if (fast.pos == fast.count) {
                fast.pos = 0;
            }
            idx += len;
        } else {
            const int64_t len = std::min(stop - idx, fast.Left());
            const T v = m[fast.pos * fast.weight];
            for (int64_t k = 0; k < len; ++k) {
                output[idx + k] = v * input[idx + k];
            }
            fast.Advance(len);
            idx += len;
        }
    }
}

// ZERO_SIZE_ERROR for 0, BAD_PARAMETERS_ERROR for a negative value, each with
// its line under the caller's name.
int CheckPositive(const char* func, const char* op, const char* field, int32_t value) {
    if (value == 0) {
        KALIBRO_LOG_NAMED(ERROR, func, "%s op: %s is 0.\n", op, field);
        return ZERO_SIZE_ERROR;
    }
    if (value < 0) {
        KALIBRO_LOG_NAMED(ERROR, func, "%s op: %s is negative: %d.\n", op, field, value);
        return BAD_PARAMETERS_ERROR;
    }
    return SUCCESS;
}

}  // namespace

template <typename T>
int MaskOut<util::ThreadPoolDevice, T>::operator()(MaskParam param, const T* mask, const T* input, T* output) const {
    const struct {
        const char* name;
        int32_t value;
    } fields[] = {
        {"rowStride", param.rowStride}, {"colStride", param.colStride}, {"rows", param.rows}, {"cols", param.cols}};
    // Checked before any block starts, because Start would divide by a zero. The first bad field
    // in this order decides the status.
    for (const auto& f : fields) {
        const int ret = CheckPositive(__func__, "mask_out", f.name, f.value);
        if (ret != SUCCESS) {
            return ret;
        }
    }
    ChannelWalk row{param.rowStride, param.rows, param.cols};
    ChannelWalk col{param.colStride, param.cols, 1};
    // Taking the larger stride as the outer walk keeps the runs long; the mask index is the same
    // either way. With rowStride 12, colStride 4, rows 2 and cols 3, element 17 has row 1 and
    // column 1, hence mask entry 4.
    const bool rowSlow = param.rowStride >= param.colStride;
    util::ParallelForBlocks(param.length, [&](int64_t begin, int64_t end) {
        // Each block steps its own copies, since the captured walks are shared between threads.
        ChannelWalk slow = rowSlow ? row : col;
        ChannelWalk fast = rowSlow ? col : row;
        slow.Start(begin);
        fast.Start(begin);
        for (int64_t idx = begin; idx < end;) {
            const int64_t n = std::min(end - idx, slow.Left());
            MaskRun(mask + slow.pos * slow.weight, fast, input, output, idx, n);
            slow.Advance(n);
            idx += n;
        }
    });
    return SUCCESS;
}

template <typename T>
int GenerateMask<util::ThreadPoolDevice, T>::operator()(const T* rowFlags, const T* colFlags,
                                                        MaskGenParam<T> param) const {
    const int ret = CheckPositive(__func__, "generate_mask", "cols", param.cols);
    if (ret != SUCCESS) {
        return ret;
    }
    const int64_t cols = param.cols;
    util::ParallelForBlocks(param.length, [&](int64_t begin, int64_t end) {
        // The row is not wrapped, so rowFlags needs an entry for every row that length reaches.
        // With cols 3, a block starting at 7 begins at row 2, column 1.
        int64_t r = begin / cols;
        int64_t c = begin % cols;
        for (int64_t idx = begin; idx < end; ++idx) {
            const T v = (rowFlags[r] == static_cast<T>(0) || colFlags[c] == static_cast<T>(0)) ? static_cast<T>(0)
                                                                                               : static_cast<T>(1);
            param.outMask[idx] = v;
            param.savedMask[idx] = v;
            if (++c == cols) {
                c = 0;
                ++r;
            }
        }
    });
    return SUCCESS;
}

template <typename T>
int IdentityMask<util::ThreadPoolDevice, T>::operator()(MaskGenParam<T> param) const {
    util::ParallelForBlocks(param.length, [&](int64_t begin, int64_t end) {
        // The two arrays must not overlap, as memcpy requires.
        std::memcpy(param.outMask + begin, param.savedMask + begin, static_cast<size_t>(end - begin) * sizeof(T));
    });
    return SUCCESS;
}

// The operator bodies are defined in this source file, so another element type needs its own
// instantiation here to link.
template struct MaskOut<util::ThreadPoolDevice, float>;
template struct MaskOut<util::ThreadPoolDevice, double>;
template struct GenerateMask<util::ThreadPoolDevice, float>;
template struct GenerateMask<util::ThreadPoolDevice, double>;
template struct IdentityMask<util::ThreadPoolDevice, float>;
template struct IdentityMask<util::ThreadPoolDevice, double>;

}  // namespace VexaTfOp
