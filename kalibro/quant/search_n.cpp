#include "kalibro/quant/search_n.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>

#include "kalibro/common/log.h"
#include "kalibro/common/parallel.h"
#include "kalibro/common/status.h"
#include "kalibro/quant/search_detail.h"

namespace VexaCommon {

std::vector<int> GetShiftFactor() {
    std::vector<int> factors(detail::kNumShifts + 1);
    for (int k = 0; k <= detail::kNumShifts; ++k) {
        factors[k] = static_cast<int>(std::pow(2, k));
    }
    return factors;
}

namespace detail {

const std::vector<int>& ShiftFactorTable() {
    // Built once on first use (thread-safe static initialisation), read-only after.
    static const std::vector<int> table = GetShiftFactor();
    return table;
}

}  // namespace detail

namespace {

int Log2(int powerOfTwo) {
    int shift = 0;
    while ((1 << shift) < powerOfTwo) {
        ++shift;
    }
    return shift;
}

void EvaluateBlock(int64_t begin, int64_t end, const int* data, double* errors, int shiftFactor) {
    if (detail::IsPowerOfTwo(shiftFactor)) {
        const int shift = Log2(shiftFactor);
        for (int64_t j = begin; j < end; ++j) {
            const double e = static_cast<double>(detail::ShiftErrorIntPow2(data[j], shift, shiftFactor));
            errors[j] = e * e;
        }
        return;
    }
    for (int64_t j = begin; j < end; ++j) {
        int q = data[j] / shiftFactor;
        Clip(q, detail::kInt16Low, detail::kInt16High);
        const double e = static_cast<double>(q * shiftFactor - data[j]);
        errors[j] = e * e;
    }
}

void EvaluateBlock(int64_t begin, int64_t end, const float* data, double* errors, int shiftFactor) {
    const float factor = static_cast<float>(shiftFactor);
    if (detail::IsPowerOfTwo(shiftFactor)) {
        const float inverse = 1.0f / factor;
        for (int64_t j = begin; j < end; ++j) {
            const double e = static_cast<double>(detail::ShiftErrorPow2(data[j], factor, inverse));
            errors[j] = e * e;
        }
        return;
    }
    for (int64_t j = begin; j < end; ++j) {
        float q = std::floor(data[j] / factor);
        Clip(q, detail::kInt16Low, detail::kInt16High);
        const double e = static_cast<double>(std::fma(q, factor, -data[j]));
        errors[j] = e * e;
    }
}

// Scores shifts [n0, n1) (0-based: N = k + 1) of one integer list; the 16 sums
// are independent chains, each added in double in element order from 0.
void SumIntErrors(const std::vector<int>& list, int n0, int n1, double* sums) {
    const std::vector<int>& table = detail::ShiftFactorTable();
    double acc[detail::kNumShifts] = {};
    const int* x = list.data();
    const size_t n = list.size();
    for (size_t j = 0; j < n; ++j) {
        const int v = x[j];
        for (int k = n0; k < n1; ++k) {
            const double e = static_cast<double>(detail::ShiftErrorIntPow2(v, k + 1, table[k + 1]));
            acc[k] += e * e;
        }
    }
    for (int k = n0; k < n1; ++k) {
        sums[k] = acc[k];
    }
}

// Work items are (group, shift) pairs in group-major order, split by the static
// schedule: many groups spread over channels, a single group over its shifts.
// Every pair's sum is the same chain whichever thread forms it.
template <typename Body>
void ForGroupShiftBlocks(int64_t groups, Body&& body) {
    util::ParallelForBlocks(groups * detail::kNumShifts, [&body](int64_t begin, int64_t end) {
        for (int64_t g = begin / detail::kNumShifts; g * detail::kNumShifts < end; ++g) {
            const int64_t first = g * detail::kNumShifts;
            const int n0 = static_cast<int>(std::max(begin, first) - first);
            const int n1 = static_cast<int>(std::min(end, first + detail::kNumShifts) - first);
            body(g, n0, n1);
        }
    });
}

// 1 + index of the first strictly smallest of the 16 sums.
template <typename S>
int BestShift(const S* sums) {
    int best = 0;
    for (int k = 1; k < detail::kNumShifts; ++k) {
        if (sums[k] < sums[best]) {
            best = k;
        }
    }
    return best + 1;
}

}  // namespace

template <typename T>
void EvaluateShiftNErrorCpu(int length, const T* data, double* errors, int shiftFactor) {
    util::ParallelForBlocks(length, [&](int64_t begin, int64_t end) {
        EvaluateBlock(begin, end, data, errors, shiftFactor);
    });
}

template KALIBRO_API void EvaluateShiftNErrorCpu<int>(int, const int*, double*, int);
template KALIBRO_API void EvaluateShiftNErrorCpu<float>(int, const float*, double*, int);

void SearchShiftBitsInternal(const std::vector<std::vector<int>>& data, std::vector<int>& shiftBits) {
    (void)detail::ShiftFactorTable();
    const int64_t channels = static_cast<int64_t>(data.size());
    std::vector<double> errors(static_cast<size_t>(channels) * detail::kNumShifts, 0.0);
    ForGroupShiftBlocks(channels, [&](int64_t c, int n0, int n1) {
        SumIntErrors(data[c], n0, n1, &errors[c * detail::kNumShifts]);
    });
    std::vector<int> result(static_cast<size_t>(channels), 0);
    for (int64_t c = 0; c < channels; ++c) {
        result[c] = BestShift(&errors[c * detail::kNumShifts]);
    }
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
        if (static_cast<int64_t>(channelData[c].size()) != perList) {
            LOG_ERROR("Channel list %" PRId64 " has %zu values, list 0 has %" PRId64 ".\n", c, channelData[c].size(),
                      perList);
            return BAD_PARAMETERS_ERROR;
        }
    }
    const int64_t total = perList * lists;
    float* quant = quantParam.quantBuffer;
    const float* scales = quantParam.scales;
    util::ParallelForBlocks(total, [&](int64_t begin, int64_t end) {
        for (int64_t c = begin / perList, i = begin; i < end; ++c) {
            const int64_t listEnd = std::min(end, (c + 1) * perList);
            const float* in = channelData[c].data();
            const float scale = scales[c];
            for (int64_t j = i - c * perList; i < listEnd; ++i, ++j) {
                quant[i] = util::RoundHalfAway(static_cast<float>(in[j] / scale));
            }
        }
    });

    const int64_t groups = quantParam.perTensor ? 1 : lists;
    const int64_t groupLength = quantParam.perTensor ? total : perList;
    std::vector<float> sums(static_cast<size_t>(groups) * VexaCommon::detail::kNumShifts, 0.0f);
    VexaCommon::ForGroupShiftBlocks(groups, [&](int64_t g, int n0, int n1) {
        VexaCommon::detail::SumShiftErrors<VexaCommon::detail::SearchNSums>(
            quant + g * groupLength, groupLength, n0, n1, &sums[g * VexaCommon::detail::kNumShifts]);
    });
    for (int64_t g = 0; g < groups; ++g) {
        shiftBits[g] = VexaCommon::BestShift(&sums[g * VexaCommon::detail::kNumShifts]);
    }
    return SUCCESS;
}

template KALIBRO_API int SearchNInternelCpu<float>(std::vector<std::vector<float>>&, int*, SearchnQuantParam<float>&);

int SearchNFunctor<util::ThreadPoolDevice, float>::operator()(Param& param, int& batchCounter, int& batchNum,
                                                              SearchnInputParam<float>& input,
                                                              SearchnQuantParam<float>& quantParam) const {
    ++batchCounter;
    if (batchCounter > batchNum) {
        return SUCCESS;
    }
    if (input.length > 0 && input.data == nullptr) {
        LOG_ERROR("Empty pointer, input.data is null with input.length = %d.\n", input.length);
        return BAD_PARAMETERS_ERROR;
    }
    std::vector<std::vector<float>>& lists = input.channelData;
    detail::GroupPlan plan;
    int ret = detail::MakeGroupPlan(param.shape, param.channelWise, param.format,
                                    static_cast<int64_t>(lists.size()), plan);
    if (ret != SUCCESS) {
        return ret;
    }
    // Lists may differ in length between batches; only the search needs them equal.
    if (batchCounter == batchNum) {
        std::vector<int64_t> sizes(lists.size());
        for (size_t c = 0; c < lists.size(); ++c) {
            sizes[c] = static_cast<int64_t>(lists[c].size());
        }
        ret = detail::CheckEqualLengths(plan, input.length, sizes);
        if (ret != SUCCESS) {
            return ret;
        }
    }
    detail::AppendGrouped(plan, input.data, input.length, lists);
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
