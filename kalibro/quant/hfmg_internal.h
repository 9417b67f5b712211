#ifndef KALIBRO_QUANT_HFMG_INTERNAL_H
#define KALIBRO_QUANT_HFMG_INTERNAL_H

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "kalibro/common/cpu_internal.h"
#include "kalibro/common/quant_math.h"
#include "kalibro/quant/hfmg.h"

// Internal to the HFMG kernels (not exported).
namespace VexaCommon {
namespace internal {

// Index of value's bin (floor, saturated to [0, last]).
template <typename T>
uint32_t BinIndex(T value, T minValue, T binWidth, uint32_t last) {
    const uint32_t idx = util::SaturateToUint32(static_cast<double>(std::floor((value - minValue) / binWidth)));
    return idx < last ? idx : last;
}

template <typename T>
class HfmgLossContext;

#if KALIBRO_X86
// hfmg_avx2.cpp. The same steps as the scalar code, compiled with fused
// multiply-add and rounding instructions in place of library calls (identical
// results: both are exact IEEE operations).
template <typename T>
__attribute__((target("avx2,fma"))) void HfmgAddLossAvx2(const HfmgLossContext<T>& context, unsigned int dstBinNum,
                                                         unsigned int startBin, unsigned int endBin, float& loss);
// Losses of up to 8 candidate ranges at once (one per float lane), each summed
// in the order of HfmgLossContext::AddLossBody from a loss of 0. Needs
// dstBinNum in [1, 2^24].
__attribute__((target("avx2,fma"))) void HfmgRangeLossesAvx2(const HfmgLossContext<float>& context,
                                                             unsigned int dstBinNum,
                                                             const std::pair<unsigned int, unsigned int>* ranges,
                                                             size_t count, float* losses);
// util::ScanMinMax from data[0] (not NaN) over data[0, length).
void HfmgScanMinMaxAvx2(const float* data, uint32_t length, float& minValue, float& maxValue);
// Counts data into bins[BinIndex(...)]; exact while last fits a float mantissa.
void HfmgCountBinsAvx2(const float* data, uint32_t length, float minValue, float binWidth, uint32_t last,
                       DataBin<float>* bins);
#endif

// The loss of one candidate range, with what does not depend on the candidate
// (source width, per-bin densities) formed once per histogram.
template <typename T>
class HfmgLossContext {
public:
    // The dispatch point of the loss: the instruction set is chosen here, once
    // per histogram.
    explicit HfmgLossContext(const std::vector<DataBin<T>>& bins)
        : avx2_(util::internal::ActiveIsa() == util::internal::Isa::kAvx2),
          n_(static_cast<unsigned int>(bins.size())),
          srcWidth_((bins.back().upperBound - bins.front().lowerBound) / static_cast<T>(bins.size())),
          density_(bins.size()) {
        for (size_t i = 0; i < bins.size(); ++i) {
            density_[i] = static_cast<T>(bins[i].count) / srcWidth_;
        }
    }

    T SrcWidth() const { return srcWidth_; }
    unsigned int BinCount() const { return n_; }
    const T* Density() const { return density_.data(); }

    // losses[k] = the loss of ranges[k] from 0 (0 for every range when
    // dstBinNum is 0).
    void RangeLosses(unsigned int dstBinNum, const std::vector<std::pair<unsigned int, unsigned int>>& ranges,
                     float* losses) const {
        size_t k = 0;
#if KALIBRO_X86
        if constexpr (std::is_same<T, float>::value) {
            if (avx2_ && dstBinNum != 0 && dstBinNum <= (1u << 24)) {
                for (; k < ranges.size(); k += 8) {
                    const size_t count = ranges.size() - k < 8 ? ranges.size() - k : 8;
                    HfmgRangeLossesAvx2(*this, dstBinNum, ranges.data() + k, count, losses + k);
                }
                return;
            }
        }
#endif
        for (; k < ranges.size(); ++k) {
            losses[k] = 0.0f;
            if (dstBinNum != 0) {
                AddLoss(dstBinNum, ranges[k].first, ranges[k].second, losses[k]);
            }
        }
    }

    // Exact pow(v, 3.0) of a T value.
    static double CubeOf(T value) {
        return Cube(value);
    }

    // dstBinNum > 0. loss is added to, not reset (set to 0 for a degenerate
    // destination width).
    void AddLoss(unsigned int dstBinNum, unsigned int startBin, unsigned int endBin, float& loss) const {
#if KALIBRO_X86
        if (avx2_) {
            HfmgAddLossAvx2(*this, dstBinNum, startBin, endBin, loss);
            return;
        }
#endif
        AddLossBody(dstBinNum, startBin, endBin, loss);
    }

    // The steps of AddLoss, inlined into each instruction set's kernel.
    __attribute__((always_inline)) inline void AddLossBody(unsigned int dstBinNum, unsigned int startBin,
                                                           unsigned int endBin, float& loss) const {
        const T dstWidth = static_cast<T>(endBin - startBin + 1u) * srcWidth_ / static_cast<T>(dstBinNum);
        if (dstWidth < static_cast<T>(FLT_EPSILON)) {
            loss = 0.0f;
            return;
        }
        const T half = dstWidth * static_cast<T>(0.5);
        const double halfCube = Cube(half);
        const double negHalfCube = Cube(-half);
        const int64_t lastDst = static_cast<int64_t>(dstBinNum) - 1;
        // pow of the same argument twice in a row (a bin's end is often the
        // next bin's begin) is looked up, not recomputed.
        CubeMemo memo;
        float acc = loss;
        for (unsigned int i = 0; i < n_; ++i) {
            const T density = density_[i];
            const T srcBegin = static_cast<T>(static_cast<int32_t>(i - startBin)) * srcWidth_;
            const T srcEnd = srcBegin + srcWidth_;
            const int64_t b = DstIndex(srcBegin, dstWidth, lastDst);
            const int64_t e = DstIndex(srcEnd, dstWidth, lastDst);
            const T centerB = static_cast<T>(b) * dstWidth + half;
            if (b == e) {
                const double beginCube = memo.Cube(srcBegin - centerB);
                AddTerm(acc, density, memo.Cube(srcEnd - centerB) - beginCube);
                continue;
            }
            AddTerm(acc, density, halfCube - memo.Cube(srcBegin - centerB));
            AddMiddle(acc, static_cast<float>(e - b - 1), density, halfCube - negHalfCube);
            const T centerE = static_cast<T>(e) * dstWidth + half;
            AddTerm(acc, density, memo.Cube(srcEnd - centerE) - negHalfCube);
        }
        loss = acc;
    }

private:
    // pow(v, 3.0) of a T value; for float values util::PowCube gives pow's
    // bits without calling it away from rounding boundaries.
    __attribute__((always_inline)) static double Cube(T value) {
        if constexpr (std::is_same<T, float>::value) {
            return util::PowCube(value);
        }
        return std::pow(static_cast<double>(value), 3.0);
    }

    struct CubeMemo {
        T arg = 0;
        double cube = 0.0;
        bool valid = false;
        __attribute__((always_inline)) double Cube(T value) {
            if (!(valid && std::memcmp(&value, &arg, sizeof(T)) == 0)) {
                arg = value;
                cube = HfmgLossContext::Cube(value);
                valid = true;
            }
            return cube;
        }
    };

    __attribute__((always_inline)) static int64_t DstIndex(T position, T dstWidth, int64_t lastDst) {
        const int64_t idx = util::SaturateToInt32(static_cast<double>(std::floor(position / dstWidth)));
        return idx < 0 ? 0 : (idx > lastDst ? lastDst : idx);
    }

    // density * (difference of cubes) / 3 added to the float loss.
    __attribute__((always_inline)) static void AddTerm(float& loss, T density, double cubeDiff) {
        const double part = cubeDiff / 3.0;
        if constexpr (std::is_same<T, float>::value) {
            loss = std::fma(density, static_cast<float>(part), loss);
        } else {
            loss = loss + static_cast<float>(density * part);
        }
    }

    __attribute__((always_inline)) static void AddMiddle(float& loss, float bins, T density, double cubeDiff) {
        const double part = cubeDiff / 3.0;
        if constexpr (std::is_same<T, float>::value) {
            loss = std::fma(bins, density * static_cast<float>(part), loss);
        } else {
            loss = std::fma(bins, static_cast<float>(density * part), loss);
        }
    }

    bool avx2_;
    unsigned int n_;
    T srcWidth_;
    std::vector<T> density_;
};

}  // namespace internal
}  // namespace VexaCommon

#endif
