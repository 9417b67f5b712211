#ifndef KALIBRO_QUANT_HFMG_DETAIL_H
#define KALIBRO_QUANT_HFMG_DETAIL_H

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "kalibro/common/quant_math.h"
#include "kalibro/quant/hfmg.h"
#include "kalibro/quant/ifmr_detail.h"

namespace VexaCommon {
namespace detail {

// The loss of one candidate range, with what does not depend on the candidate
// (source width, per-bin densities) formed once per histogram.
template <typename T>
class HfmgLossContext {
public:
    explicit HfmgLossContext(const std::vector<DataBin<T>>& bins)
        : n_(static_cast<unsigned int>(bins.size())),
          srcWidth_((bins.back().upperBound - bins.front().lowerBound) / static_cast<T>(bins.size())),
          density_(bins.size()) {
        for (size_t i = 0; i < bins.size(); ++i) {
            density_[i] = static_cast<T>(bins[i].count) / srcWidth_;
        }
    }

    T SrcWidth() const { return srcWidth_; }

    // dstBinNum > 0. loss is added to, not reset (set to 0 for a degenerate
    // destination width). Where the processor has them, the same steps run
    // with fused multiply-add and rounding instructions in place of library
    // calls (identical results: both are exact IEEE operations).
    void AddLoss(unsigned int dstBinNum, unsigned int startBin, unsigned int endBin, float& loss) const {
#if defined(__x86_64__)
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
            AddLossFma(dstBinNum, startBin, endBin, loss);
            return;
        }
#endif
        AddLossBody(dstBinNum, startBin, endBin, loss);
    }

private:
#if defined(__x86_64__)
    __attribute__((target("avx2,fma"))) void AddLossFma(unsigned int dstBinNum, unsigned int startBin,
                                                       unsigned int endBin, float& loss) const {
        AddLossBody(dstBinNum, startBin, endBin, loss);
    }
#endif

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
        const int64_t idx = SaturateToInt32(static_cast<double>(std::floor(position / dstWidth)));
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

    unsigned int n_;
    T srcWidth_;
    std::vector<T> density_;
};

}  // namespace detail
}  // namespace VexaCommon

#endif
