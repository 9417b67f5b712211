/*
 * Applies the quantization arithmetic through util::ParallelForBlocks, which hands out ranges
 * [begin, end) of the flat arrays. The per-channel operations validate the channel counts first,
 * since the layout code divides by them, and build lookup tables once that the blocks share
 * read-only. Each block recovers its channel position from begin alone, so where the blocks are
 * cut does not change the channel an element gets. Activation quantization and dequantization
 * choose between AVX2 and scalar kernels once per call, before the loop starts. ComputeDeqScale
 * stands apart as a serial loop that takes part in a semaphore protocol with its caller.
 */
#include "kalibro/quant/accelerator.h"

#include <semaphore.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "kalibro/common/log.h"
#include "kalibro/common/parallel.h"
#include "kalibro/common/status.h"
#include "kalibro/quant/accelerator_internal.h"
#include "kalibro/record/record_ops.h"

namespace VexaTfOp {
namespace {

using internal::DequantElement;
using internal::QuantElement;

// The innermost-channel layout runs over per-channel tables repeated up to at
// least this many entries, so that short channel rows still form long runs.
constexpr int64_t kMinTableRun = 256;

// (int)pow(2.0, numBits - 1), saturated to the int limits beyond 31 bits as
// the target's conversion does.
int HalfRange(int numBits) {
    // For numBits = 8 this is 128, from which the quantizer forms the bounds -128 and 127.
    // Saturating to 2^31 - 1 also means that negating the result cannot overflow.
    return util::SaturateToInt32(std::pow(2.0, static_cast<double>(numBits) - 1.0));
}

// How the channel changes along the flat array: not at all, at each element, or once per slab.
enum class Layout { kTensor, kInnermost, kMiddle };

// Fields that a layout does not use are set to 1. The members are 64-bit so that products of two
// int sizes do not overflow.
struct ChannelWalk {
    Layout layout;
    int64_t channels;  // C
    int64_t inner;     // slab size in the middle layout
    int64_t period;    // table length in the innermost layout, a multiple of C
};

// Expects arguments that CheckChannels has accepted: zero channels would divide by zero in the
// period computation.
ChannelWalk MakeWalk(bool channelWise, bool useInnerSize, int channels, int innerSize) {
    if (!channelWise) {
        return {Layout::kTensor, 1, 1, 1};
    }
    if (useInnerSize) {
        return {Layout::kMiddle, channels, innerSize, 1};
    }
    const int64_t c = channels;
    // Rounds the minimum run up to a multiple of C: C = 3 gives 3 * 86 = 258, while C = 300 gives
    // 300. Only a multiple of C lets the table wrap from its last entry to its first without
    // breaking the channel sequence.
    return {Layout::kInnermost, c, 1, c * ((kMinTableRun + c - 1) / c)};
}

// Splits [begin, end) into runs: constRun(start, count, channel) where one
// channel serves the run, tableRun(start, count, k) in the innermost layout
// where element start + j takes table entry k + j (channel (k + j) mod C).
template <typename ConstRun, typename TableRun>
void ForEachRun(const ChannelWalk& walk, int64_t begin, int64_t end, ConstRun constRun, TableRun tableRun) {
    switch (walk.layout) {
        case Layout::kTensor:
            constRun(begin, end - begin, 0);
            return;
        case Layout::kMiddle: {
            // Locates the start of the block inside the repeating pattern. With C = 3, inner = 4
            // and begin = 18, pos is 6, so c = 1 and r = 2: the first run covers elements 18 and
            // 19, and the next one starts channel 2.
            const int64_t pos = begin % (walk.channels * walk.inner);
            int64_t c = pos / walk.inner;
            int64_t r = pos % walk.inner;
            for (int64_t i = begin; i < end;) {
                const int64_t count = std::min(walk.inner - r, end - i);
                constRun(i, count, c);
                i += count;
                // Only the first run can begin in the middle of a slab.
                r = 0;
                c = (c + 1 == walk.channels) ? 0 : c + 1;
            }
            return;
        }
        case Layout::kInnermost: {
            // Because the period is a multiple of C, k mod C equals begin mod C, so entry k
            // already belongs to the right channel.
            int64_t k = begin % walk.period;
            for (int64_t i = begin; i < end;) {
                const int64_t count = std::min(walk.period - k, end - i);
                tableRun(i, count, k);
                i += count;
                k = 0;
            }
            return;
        }
    }
}

// Per-channel values repeated to the walk's table length.
template <typename Value>
std::vector<float> RepeatedTable(const ChannelWalk& walk, Value value) {
    // Stays empty in the other layouts, where ForEachRun never calls tableRun.
    std::vector<float> table;
    if (walk.layout == Layout::kInnermost) {
        table.resize(static_cast<size_t>(walk.period));
        for (int64_t k = 0; k < walk.period; ++k) {
            table[static_cast<size_t>(k)] = value(k % walk.channels);
        }
    }
    return table;
}

// A channel-wise layout needs at least one channel (and a positive slab);
// otherwise the channel index would be taken modulo zero.
int CheckChannels(bool channelWise, bool useInnerSize, int channels, int innerSize, const char* name) {
    if (!channelWise) {
        return SUCCESS;
    }
    if (channels < 1) {
        KALIBRO_LOG_NAMED(ERROR, name, "channelNum = %d should be positive for a channel-wise layout.\n", channels);
        return BAD_PARAMETERS_ERROR;
    }
    if (useInnerSize && innerSize < 1) {
        KALIBRO_LOG_NAMED(ERROR, name, "innerSize = %d should be positive when useInnerSize is set.\n", innerSize);
        return BAD_PARAMETERS_ERROR;
    }
    return SUCCESS;
}

bool UseAvx2() {
#if KALIBRO_ACCEL_X86
    return internal::HasAvx2();
#else
    return false;
#endif
}

// One channel serves the whole run, so its scale values arrive as scalars. Pass avx2 as true only
// when UseAvx2 returned true, because the vector kernel executes AVX2 instructions without
// checking the CPU.
void DequantRun(const float* in, float* out, int64_t n, float a, float pow2, float fused, bool avx2) {
#if KALIBRO_ACCEL_X86
    if (avx2) {
        internal::DequantRunAvx2(in, out, n, a, pow2, fused);
        return;
    }
#endif
    (void)avx2;
    for (int64_t j = 0; j < n; ++j) {
        out[j] = DequantElement(in[j], a, pow2, fused);
    }
}

// Element j uses entry j of both tables, so pow2 and fused must each have n readable entries from
// where they point.
void DequantTable(const float* in, float* out, int64_t n, float a, const float* pow2, const float* fused, bool avx2) {
#if KALIBRO_ACCEL_X86
    if (avx2) {
        internal::DequantTableAvx2(in, out, n, a, pow2, fused);
        return;
    }
#endif
    (void)avx2;
    for (int64_t j = 0; j < n; ++j) {
        out[j] = DequantElement(in[j], a, pow2[j], fused[j]);
    }
}

}  // namespace

int LumoraQuantFunctor<util::ThreadPoolDevice, float>::operator()(QuantInputParam<float> param, float* out) const {
    const int p = HalfRange(param.numBits);
    const float lo = static_cast<float>(-p);
    const float hi = static_cast<float>(p - 1);
    const float* in = param.data;
    const float scale = param.scale;
    const float offset = param.offset;
    const bool avx2 = UseAvx2();
    util::ParallelForBlocks(param.length, [&](int64_t begin, int64_t end) {
#if KALIBRO_ACCEL_X86
        if (avx2) {
            internal::QuantBlockAvx2(in + begin, out + begin, end - begin, scale, offset, lo, hi);
            return;
        }
#endif
        (void)avx2;
        for (int64_t i = begin; i < end; ++i) {
            out[i] = QuantElement(in[i], scale, offset, lo, hi);
        }
    });
    return SUCCESS;
}

int LumoraWeightQuantFunctor<util::ThreadPoolDevice, float>::operator()(WeightQuantInputParam<float> param,
                                                                        float* out) const {
    // An empty input succeeds before the channel check, so bad channel counts are reported only
    // when there are elements to process.
    if (param.length <= 0) {
        return SUCCESS;
    }
    const int ret =
        CheckChannels(param.channelWise, param.useInnerSize, param.channelNum, param.innerSize, "operator()");
    if (ret != SUCCESS) {
        return ret;
    }
    const ChannelWalk walk = MakeWalk(param.channelWise, param.useInnerSize, param.channelNum, param.innerSize);
    const int8_t* offset = param.offset;
    const std::vector<float> table = RepeatedTable(walk, [offset](int64_t c) { return static_cast<float>(offset[c]); });
    const int8_t* weight = param.weight;
    util::ParallelForBlocks(param.length, [&](int64_t begin, int64_t end) {
        ForEachRun(
            walk, begin, end,
            [&](int64_t start, int64_t count, int64_t c) {
                // Both operands are int8 values, so the difference lies in [-255, 255] and is
                // exact in float.
                const float o = static_cast<float>(offset[c]);
                for (int64_t j = start; j < start + count; ++j) {
                    out[j] = static_cast<float>(weight[j]) - o;
                }
            },
            [&](int64_t start, int64_t count, int64_t k) {
                const float* o = table.data() + k - start;
                for (int64_t j = start; j < start + count; ++j) {
                    out[j] = static_cast<float>(weight[j]) - o[j];
                }
            });
    });
    return SUCCESS;
}

template <typename T>
int LumoraDequantInternelCpu(DequantInputParam<T> param, T* out) {
    if (param.length <= 0) {
        return SUCCESS;
    }
    // Checked even without channelWise, because the per-tensor form still reads packed scale 0.
    // CheckChannels can then fail only on innerSize.
    if (param.channelNum < 1) {
        KALIBRO_LOG(ERROR, "channelNum = %d, there is no packed dequantization scale.\n", param.channelNum);
        return BAD_PARAMETERS_ERROR;
    }
    const int ret = CheckChannels(param.channelWise, param.useInnerSize, param.channelNum, param.innerSize, __func__);
    if (ret != SUCCESS) {
        return ret;
    }
    // Unpack: pow2[c] = 2^N[c] as float, fused[c] = pow2[c] * m[c].
    const size_t channels = static_cast<size_t>(param.channelNum);
    std::vector<float> pow2(channels);
    std::vector<float> fused(channels);
    // Reads all channelNum words whatever the layout, so deqScale must hold that many even when
    // channel 0 alone is used.
    for (size_t c = 0; c < channels; ++c) {
        const uint64_t word = param.deqScale[c];
        const uint32_t mBits = static_cast<uint32_t>(word & 0xFFFFFFFFu);
        const unsigned shift = static_cast<unsigned>((word >> 32) & 0xFFu);
        // The bits are copied, not cast: a value cast would convert the integer to a number
        // instead of reinterpreting its pattern.
        float m;
        std::memcpy(&m, &mBits, sizeof(m));
        // A shift count of 0 gives exactly 1, the value by which Dequant8 recognises that no shift
        // applies. With a count of 3 and m = 0.5, pow2 is 8 and fused is 4.
        pow2[c] = static_cast<float>(std::pow(2.0, static_cast<double>(shift)));
        fused[c] = pow2[c] * m;
    }
    const ChannelWalk walk = MakeWalk(param.channelWise, param.useInnerSize, param.channelNum, param.innerSize);
    // Both tables have the same period, so a single k from ForEachRun indexes either.
    const std::vector<float> pow2Table = RepeatedTable(walk, [&pow2](int64_t c) { return pow2[c]; });
    const std::vector<float> fusedTable = RepeatedTable(walk, [&fused](int64_t c) { return fused[c]; });
    const float a = static_cast<float>(param.multiplier);
    const T* in = param.data;
    const bool avx2 = UseAvx2();
    util::ParallelForBlocks(param.length, [&](int64_t begin, int64_t end) {
        ForEachRun(
            walk, begin, end,
            [&](int64_t start, int64_t count, int64_t c) {
                DequantRun(in + start, out + start, count, a, pow2[c], fused[c], avx2);
            },
            [&](int64_t start, int64_t count, int64_t k) {
                DequantTable(in + start, out + start, count, a, pow2Table.data() + k, fusedTable.data() + k, avx2);
            });
    });
    return SUCCESS;
}

int LumoraDequantFunctor<util::ThreadPoolDevice, float>::operator()(DequantInputParam<float> param, float* out) const {
    return LumoraDequantInternelCpu<float>(param, out);
}

int LumoraAntiQuantFunctor<util::ThreadPoolDevice, float>::operator()(AntiQuantInputParam<float> param,
                                                                      float* out) const {
    const float* in = param.data;
    const float scale = param.scale;
    util::ParallelForBlocks(param.length, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            out[i] = in[i] * scale;
        }
    });
    return SUCCESS;
}

// Works serially, so the failure reported is the one at the lowest index and the semaphore is
// posted at most once. On failure the earlier entries hold checked products and the later ones are
// untouched. A count of zero or less returns SUCCESS with nothing written or posted.
template <typename T>
int ComputeDeqScale(T* deqScale, const T* weightScale, T dataScale, int count) {
    for (int i = 0; i < count; ++i) {
        deqScale[i] = dataScale * weightScale[i];
        if (!ValueCheck(deqScale[i])) {
            // The caller holds the record-file semaphore; on failure it is released here.
            sem_post(&Initializer::GetInstance().sem);
            // A caller that also posted on this error would raise the semaphore count twice.
            return DEQ_SCALE_ERROR;
        }
    }
    return SUCCESS;
}

// The template bodies are defined in this source file, so these lines supply the symbols that the
// header declares extern. Dequantization hands its data to kernels taking const float*, so another
// T would need kernels of its own.
template KALIBRO_API int LumoraDequantInternelCpu<float>(DequantInputParam<float>, float*);
template KALIBRO_API int ComputeDeqScale<float>(float*, const float*, float, int);

}  // namespace VexaTfOp
