/*
 * Finds, for each channel or for the whole tensor, the shift N from 1 to 16 whose factor 2^N gives
 * the smallest sum of squared errors. Integer lists go straight to SearchShiftBitsInternal. Float
 * input arrives in batches through the functor, which plans the grouping, appends each batch to
 * the caller's channel lists and, on the last batch alone, has SearchNInternelCpu scale, round and
 * search them. Both routes sum errors per (group, shift) pair in parallel blocks and take the
 * minimum afterwards. The lists and the batch counter carry the state between calls.
 */
#include "kalibro/quant/search_n.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "kalibro/common/log.h"
#include "kalibro/common/parallel.h"
#include "kalibro/common/status.h"
#include "kalibro/quant/search_n_internal.h"

namespace VexaCommon {

std::vector<int> GetShiftFactor() {
    std::vector<int> factors(internal::kNumShifts + 1);
    for (int k = 0; k <= internal::kNumShifts; ++k) {
        factors[k] = static_cast<int>(std::pow(2, k));
    }
    return factors;
}

namespace internal {

const std::vector<int>& ShiftFactorTable() {
    // Built once on first use (thread-safe static initialisation), read-only after.
    static const std::vector<int> table = GetShiftFactor();
    return table;
}

}  // namespace internal

namespace {

// Counts up to the first shift whose power reaches the argument, so 8 gives 3 and 1 gives 0. The
// caller has already tested for a power of two.
int Log2(int powerOfTwo) {
    int shift = 0;
    while ((1 << shift) < powerOfTwo) {
        ++shift;
    }
    return shift;
}

// Writes one squared error per element of [begin, end), so parallel blocks touch separate entries
// of errors. Squaring happens in double because an int product could overflow.
void EvaluateBlock(int64_t begin, int64_t end, const int* data, double* errors, int shiftFactor) {
    if (internal::IsPowerOfTwo(shiftFactor)) {
        const int shift = Log2(shiftFactor);
        for (int64_t j = begin; j < end; ++j) {
            const double e = static_cast<double>(internal::ShiftErrorIntPow2(data[j], shift, shiftFactor));
            errors[j] = e * e;
        }
        return;
    }
    for (int64_t j = begin; j < end; ++j) {
        // Integer division truncates toward zero: with factor 3, both 7 and -7 end up 1 away from
        // their value, at 6 and -6.
        int q = data[j] / shiftFactor;
        Clip(q, internal::kInt16Low, internal::kInt16High);
        const double e = static_cast<double>(q * shiftFactor - data[j]);
        errors[j] = e * e;
    }
}

void EvaluateBlock(int64_t begin, int64_t end, const float* data, double* errors, int shiftFactor) {
    const float factor = static_cast<float>(shiftFactor);
    if (internal::IsPowerOfTwo(shiftFactor)) {
        // The reciprocal of a power of two is exact in float, so multiplying by it can stand in
        // for the division.
        const float inverse = 1.0f / factor;
        for (int64_t j = begin; j < end; ++j) {
            const double e = static_cast<double>(internal::ShiftErrorPow2(data[j], factor, inverse));
            errors[j] = e * e;
        }
        return;
    }
    for (int64_t j = begin; j < end; ++j) {
        // Floor differs from the truncation of the int version: with factor 3, -7 becomes q = -3
        // and an error of -2, where the int version has q = -2 and an error of 1.
        float q = std::floor(data[j] / factor);
        Clip(q, internal::kInt16Low, internal::kInt16High);
        // fma rounds once, after the subtraction, so the difference is not blurred by rounding q *
        // factor first. For 7.5 and factor 3, q = 2 and e = -1.5.
        const double e = static_cast<double>(std::fma(q, factor, -data[j]));
        errors[j] = e * e;
    }
}

// Scores shifts [n0, n1) (0-based: N = k + 1) of one integer list; the 16 sums
// are independent chains, each added in double in element order from 0.
void SumIntErrors(const int* x, size_t n, int n0, int n1, double* sums) {
    const std::vector<int>& table = internal::ShiftFactorTable();
    double acc[internal::kNumShifts] = {};
    for (size_t j = 0; j < n; ++j) {
        const int v = x[j];
        for (int k = n0; k < n1; ++k) {
            const double e = static_cast<double>(internal::ShiftErrorIntPow2(v, k + 1, table[k + 1]));
            acc[k] += e * e;
        }
    }
    // Just [n0, n1) is written back, as another block may be filling the remaining shifts of the
    // same group.
    for (int k = n0; k < n1; ++k) {
        sums[k] = acc[k];
    }
}

// The dispatch point of the integer search: one choice per call.
internal::SumIntErrorsFn SelectSumIntErrors() {
#if KALIBRO_X86
    if (util::internal::ActiveIsa() == util::internal::Isa::kAvx2) {
        return internal::SumIntErrorsAvx2;
    }
#endif
    return SumIntErrors;
}

void SumSearchNErrors(const float* x, int64_t n, int n0, int n1, float* sums) {
    internal::SumShiftErrors<internal::SearchNSums>(x, n, n0, n1, sums);
}

// The dispatch point of the float search.
internal::SumSearchNErrorsFn SelectSumSearchNErrors() {
#if KALIBRO_X86
    if (util::internal::ActiveIsa() == util::internal::Isa::kAvx2) {
        return internal::SumSearchNErrorsAvx2;
    }
#endif
    return SumSearchNErrors;
}

// Work items are (group, shift) pairs in group-major order, split by the static
// schedule: many groups spread over channels, a single group over its shifts.
// Every pair's sum is the same chain whichever thread forms it.
template <typename Body>
void ForGroupShiftBlocks(int64_t groups, Body&& body) {
    util::ParallelForBlocks(groups * internal::kNumShifts, [&body](int64_t begin, int64_t end) {
        // A block may begin and end inside a group. Items 10 to 39 give group 0 the shifts [10,
        // 16), group 1 the full [0, 16) and group 2 the shifts [0, 8), so each pair is visited
        // exactly once over all blocks.
        for (int64_t g = begin / internal::kNumShifts; g * internal::kNumShifts < end; ++g) {
            const int64_t first = g * internal::kNumShifts;
            const int n0 = static_cast<int>(std::max(begin, first) - first);
            const int n1 = static_cast<int>(std::min(end, first + internal::kNumShifts) - first);
            body(g, n0, n1);
        }
    });
}

// 1 + index of the first strictly smallest of the 16 sums.
template <typename S>
int BestShift(const S* sums) {
    int best = 0;
    for (int k = 1; k < internal::kNumShifts; ++k) {
        // The strict comparison keeps the smaller shift on a tie; an empty list, with sixteen zero
        // sums, therefore gives 1.
        if (sums[k] < sums[best]) {
            best = k;
        }
    }
    return best + 1;
}

}  // namespace

template <typename T>
void EvaluateShiftNErrorCpu(int length, const T* data, double* errors, int shiftFactor) {
    util::ParallelForBlocks(length,
                            [&](int64_t begin, int64_t end) { EvaluateBlock(begin, end, data, errors, shiftFactor); });
}

template KALIBRO_API void EvaluateShiftNErrorCpu<int>(int, const int*, double*, int);
template KALIBRO_API void EvaluateShiftNErrorCpu<float>(int, const float*, double*, int);

// Lists may differ in length here, since each is summed over its own size. The values are used as
// they are, without scaling or rounding.
void SearchShiftBitsInternal(const std::vector<std::vector<int>>& data, std::vector<int>& shiftBits) {
    (void)internal::ShiftFactorTable();
    const int64_t channels = static_cast<int64_t>(data.size());
    std::vector<double> errors(static_cast<size_t>(channels) * internal::kNumShifts, 0.0);
    const internal::SumIntErrorsFn sum = SelectSumIntErrors();
    ForGroupShiftBlocks(channels, [&](int64_t c, int n0, int n1) {
        sum(data[c].data(), data[c].size(), n0, n1, &errors[c * internal::kNumShifts]);
    });
    std::vector<int> result(static_cast<size_t>(channels), 0);
    for (int64_t c = 0; c < channels; ++c) {
        result[c] = BestShift(&errors[c * internal::kNumShifts]);
    }
    // Results are appended in channel order after whatever shiftBits already holds, so a caller
    // who indexes by channel has to start from an empty vector.
    shiftBits.insert(shiftBits.end(), result.begin(), result.end());
}

void SearchShiftBits(const std::vector<std::vector<int>>& data, std::vector<int>& shiftBits) {
    SearchShiftBitsInternal(data, shiftBits);
}

}  // namespace VexaCommon

namespace VexaTfOp {

template <typename T>
int SearchNInternelCpu(std::vector<std::vector<T>>& channelData, int* shiftBits, SearchnQuantParam<T>& quantParam) {
    const int64_t lists = static_cast<int64_t>(channelData.size());
    const int64_t perList = lists == 0 ? 0 : static_cast<int64_t>(channelData[0].size());
    for (int64_t c = 1; c < lists; ++c) {
        // The flat buffer finds list c at c * perList, which holds only for equal lengths. The
        // check runs first, so a mismatch returns with quantBuffer and shiftBits untouched.
        if (static_cast<int64_t>(channelData[c].size()) != perList) {
            KALIBRO_LOG(ERROR, "Channel list %" PRId64 " has %zu values, list 0 has %" PRId64 ".\n", c,
                        channelData[c].size(), perList);
            return BAD_PARAMETERS_ERROR;
        }
    }
    const int64_t total = perList * lists;
    float* quant = quantParam.quantBuffer;
    const float* scales = quantParam.scales;
    util::ParallelForBlocks(total, [&](int64_t begin, int64_t end) {
        // A block can begin in the middle of a list: with perList = 100, begin = 250 starts in
        // list 2 at j = 50. listEnd stops at the end of the list or of the block, whichever comes
        // first, so each value is divided by its own list's scale.
        for (int64_t c = begin / perList, i = begin; i < end; ++c) {
            const int64_t listEnd = std::min(end, (c + 1) * perList);
            const float* in = channelData[c].data();
            const float scale = scales[c];
            for (int64_t j = i - c * perList; i < listEnd; ++i, ++j) {
                quant[i] = util::RoundHalfAway(static_cast<float>(in[j] / scale));
            }
        }
    });

    // Per tensor, the whole buffer is a single group, although each part was divided by its own
    // scale. Only shiftBits[0] is set then, and the functor copies it to the other channels.
    const int64_t groups = quantParam.perTensor ? 1 : lists;
    const int64_t groupLength = quantParam.perTensor ? total : perList;
    std::vector<float> sums(static_cast<size_t>(groups) * VexaCommon::internal::kNumShifts, 0.0f);
    const VexaCommon::internal::SumSearchNErrorsFn sum = VexaCommon::SelectSumSearchNErrors();
    VexaCommon::ForGroupShiftBlocks(groups, [&](int64_t g, int n0, int n1) {
        sum(quant + g * groupLength, groupLength, n0, n1, &sums[g * VexaCommon::internal::kNumShifts]);
    });
    for (int64_t g = 0; g < groups; ++g) {
        shiftBits[g] = VexaCommon::BestShift(&sums[g * VexaCommon::internal::kNumShifts]);
    }
    return SUCCESS;
}

template KALIBRO_API int SearchNInternelCpu<float>(std::vector<std::vector<float>>&, int*, SearchnQuantParam<float>&);

// batchNum calls make up one search. With batchNum = 3, calls 1 and 2 append their values, call 3
// appends and searches, and call 4 returns SUCCESS without reading the input. The counter moves
// before the checks, so a rejected call counts as well.
int SearchNFunctor<util::ThreadPoolDevice, float>::operator()(Param& param, int& batchCounter, int& batchNum,
                                                              SearchnInputParam<float>& input,
                                                              SearchnQuantParam<float>& quantParam) const {
    ++batchCounter;
    if (batchCounter > batchNum) {
        return SUCCESS;
    }
    if (input.length > 0 && input.data == nullptr) {
        KALIBRO_LOG(ERROR, "Empty pointer, input.data is null with input.length = %d.\n", input.length);
        return BAD_PARAMETERS_ERROR;
    }
    std::vector<std::vector<float>>& lists = input.channelData;
    internal::GroupPlan plan;
    int ret =
        internal::MakeGroupPlan(param.shape, param.channelWise, param.format, static_cast<int64_t>(lists.size()), plan);
    if (ret != SUCCESS) {
        return ret;
    }
    // Lists may differ in length between batches; only the search needs them equal.
    if (batchCounter == batchNum) {
        std::vector<int64_t> sizes(lists.size());
        for (size_t c = 0; c < lists.size(); ++c) {
            sizes[c] = static_cast<int64_t>(lists[c].size());
        }
        // Sizes are predicted before anything is appended, so a last batch rejected here leaves
        // the lists as they were.
        ret = internal::CheckEqualLengths(plan, input.length, sizes);
        if (ret != SUCCESS) {
            return ret;
        }
    }
    internal::AppendGrouped(plan, input.data, input.length, lists);
    if (batchCounter != batchNum) {
        return SUCCESS;
    }
    ret = SearchNInternelCpu(lists, quantParam.shiftBits, quantParam);
    if (ret != SUCCESS) {
        return ret;
    }
    for (size_t c = 0; c < lists.size(); ++c) {
        if (quantParam.perTensor) {
            quantParam.shiftBits[c] = quantParam.shiftBits[0];
        }
        quantParam.output[c] = static_cast<float>(quantParam.shiftBits[c]);
    }
    return SUCCESS;
}

}  // namespace VexaTfOp

// ---- channel grouping of the functors ---------------------------------------

namespace VexaTfOp {
namespace internal {

namespace {

// Larger than any signed 32-bit length, so a capped block still sends such a batch entirely to
// channel 0. With a channel count taken from an int dimension, block * channels stays below 2^62.
constexpr int64_t kBlockCap = int64_t{1} << 31;

bool IsFormat(const char* format, const char* name) {
    return format != nullptr && std::strcmp(format, name) == 0;
}

// Values appended to list c when `length` values are spread as (i / block) mod channels.
int64_t CountForList(const GroupPlan& plan, int64_t length, int64_t c) {
    if (length <= 0 || c >= plan.channels) {
        return 0;
    }
    // Each whole cycle gives every channel one block, and the rest fills the channels in order.
    // With block 4, 3 channels and length 30, two cycles give 8 each and the remaining 6 split as
    // 4, 2 and 0, so the lists grow by 12, 10 and 8.
    const int64_t cycle = plan.block * plan.channels;
    const int64_t rest = length % cycle;
    return (length / cycle) * plan.block + std::min(std::max<int64_t>(rest - c * plan.block, 0), plan.block);
}

}  // namespace

int MakeGroupPlan(const std::vector<int>& shape, bool channelWise, const char* format, int64_t lists, GroupPlan& plan) {
    plan = GroupPlan{};
    if (lists == 0) {
        KALIBRO_LOG_AS(ERROR, operator(), "There is no channel list to group the values into.\n");
        return BAD_PARAMETERS_ERROR;
    }
    // Without channelWise, shape and format are ignored. With it, an unknown or null format is not
    // an error: the plan becomes kNothing and AppendGrouped adds no values.
    if (!channelWise) {
        plan.kind = GroupPlan::kFirstList;
    } else if (IsFormat(format, "NCHW") || IsFormat(format, "NCDHW") || IsFormat(format, "NHWC") ||
               IsFormat(format, "NDHWC")) {
        const size_t dims = shape.size();
        if (dims < 2) {
            KALIBRO_LOG_AS(ERROR, operator(), "Channel-wise search needs a shape of at least 2 dimensions, got %zu.\n",
                           dims);
            return BAD_PARAMETERS_ERROR;
        }
        plan.kind = GroupPlan::kByChannel;
        // NCHW divides by the last two dimensions; NCDHW by every dimension
        // after the channel axis, so one channel's D*H*W block stays together.
        size_t spatialBegin = dims;
        // Shape {2, 3, 4, 5} in NCHW gives 3 channels and blocks of 20; {2, 3, 4, 5, 6} in NCDHW
        // gives 3 channels and blocks of 120.
        if (IsFormat(format, "NCHW")) {
            plan.channels = shape[1];
            spatialBegin = dims - 2;
        } else if (IsFormat(format, "NCDHW")) {
            plan.channels = shape[1];
            spatialBegin = 2;
        } else {
            // Channels-last formats leave spatialBegin at dims, so the loop below does not run and
            // block stays 1: neighbouring values go to successive channels.
            plan.channels = dims >= 4 ? shape[dims - 1] : shape[1];
        }
        plan.block = 1;
        for (size_t d = spatialBegin; d < dims; ++d) {
            // Stopping at the first non-positive dimension matters, as two negative ones would
            // multiply to a positive block.
            if (shape[d] <= 0) {
                plan.block = 0;
                break;
            }
            // Any block beyond the largest batch groups the same way; the cap
            // keeps block * channels inside 64 bits.
            plan.block = std::min<int64_t>(plan.block * shape[d], kBlockCap);
        }
        if (plan.block <= 0) {
            KALIBRO_LOG_AS(ERROR, operator(), "Channel-wise search needs positive spatial dimensions.\n");
            return BAD_PARAMETERS_ERROR;
        }
        // AppendGrouped indexes the lists by channel, so channels must not exceed their number.
        // Fewer channels than lists is accepted here; the surplus lists receive nothing.
        if (plan.channels <= 0 || plan.channels > lists) {
            KALIBRO_LOG_AS(ERROR, operator(),
                           "Channel dimension %" PRId64 " does not fit the %" PRId64 " channel lists.\n", plan.channels,
                           lists);
            return BAD_PARAMETERS_ERROR;
        }
    } else {
        plan.kind = GroupPlan::kNothing;
    }
    return SUCCESS;
}

// Adds what this batch would bring to the current sizes and compares each list with list 0. sizes
// must not be empty; MakeGroupPlan has already refused zero lists.
int CheckEqualLengths(const GroupPlan& plan, int64_t length, const std::vector<int64_t>& sizes) {
    const int64_t lists = static_cast<int64_t>(sizes.size());
    const auto finalSize = [&](int64_t c) {
        switch (plan.kind) {
            case GroupPlan::kFirstList:
                return sizes[c] + (c == 0 ? std::max<int64_t>(length, 0) : 0);
            case GroupPlan::kByChannel:
                return sizes[c] + CountForList(plan, length, c);
            default:
                return sizes[c];
        }
    };
    const int64_t first = finalSize(0);
    for (int64_t c = 1; c < lists; ++c) {
        const int64_t size = finalSize(c);
        if (size != first) {
            KALIBRO_LOG_AS(ERROR, operator(),
                           "Channel lists would have unequal lengths: list 0 has %" PRId64 ", list %" PRId64
                           " has %" PRId64 ".\n",
                           first, c, size);
            return BAD_PARAMETERS_ERROR;
        }
    }
    return SUCCESS;
}

// Has to spread values exactly as CountForList counts them, since the length check relies on those
// figures. Each call starts again at channel 0; the position reached in the previous batch is not
// carried over.
void AppendGrouped(const GroupPlan& plan, const float* data, int64_t length, std::vector<std::vector<float>>& lists) {
    if (length <= 0 || plan.kind == GroupPlan::kNothing) {
        return;
    }
    if (plan.kind == GroupPlan::kFirstList) {
        lists[0].insert(lists[0].end(), data, data + length);
        return;
    }
    if (plan.block == 1) {
        int64_t c = 0;
        for (int64_t i = 0; i < length; ++i) {
            lists[c].push_back(data[i]);
            c = (c + 1 == plan.channels) ? 0 : c + 1;
        }
        return;
    }
    // Runs of `block` consecutive values share a channel.
    int64_t c = 0;
    for (int64_t begin = 0; begin < length; begin += plan.block) {
        // The last run may be short: with length 30, block 4 and 3 channels it starts at 28 and
        // adds 2 values to channel 1.
        const int64_t end = std::min(begin + plan.block, length);
        lists[c].insert(lists[c].end(), data + begin, data + end);
        c = (c + 1 == plan.channels) ? 0 : c + 1;
    }
}

}  // namespace internal
}  // namespace VexaTfOp
