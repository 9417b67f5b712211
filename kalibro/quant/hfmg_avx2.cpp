// HFMG kernels with AVX2 and FMA; bit-identical to the scalar definitions.

#include <cstdint>

#include "kalibro/common/quant_math_internal.h"
#include "kalibro/quant/hfmg_internal.h"

#if KALIBRO_X86

namespace VexaCommon {
namespace internal {

template <typename T>
__attribute__((target("avx2,fma"))) void HfmgAddLossAvx2(const HfmgLossContext<T>& context, unsigned int dstBinNum,
                                                        unsigned int startBin, unsigned int endBin, float& loss) {
    context.AddLossBody(dstBinNum, startBin, endBin, loss);
}

template void HfmgAddLossAvx2<float>(const HfmgLossContext<float>&, unsigned int, unsigned int, unsigned int,
                                     float&);
template void HfmgAddLossAvx2<double>(const HfmgLossContext<double>&, unsigned int, unsigned int, unsigned int,
                                      float&);

// Equal values have equal bits except for zeros, where the element-order scan
// keeps the first zero it meets (every value before it lies on the extreme's
// far side): looked up.
void HfmgScanMinMaxAvx2(const float* data, uint32_t length, float& minValue, float& maxValue) {
    float mn = data[0];
    float mx = data[0];
    util::internal::avx2::ScanMinMax(data, length, mn, mx);
    if (mn == 0.0f || mx == 0.0f) {
        uint32_t first = 0;
        while (data[first] != 0.0f) {
            ++first;
        }
        mn = mn == 0.0f ? data[first] : mn;
        mx = mx == 0.0f ? data[first] : mx;
    }
    minValue = mn;
    maxValue = mx;
}

// Bin indices of 8 values at a time: floor, NaN and negatives to 0, above the
// last bin to the last bin (exact while the last index fits a float mantissa).
__attribute__((target("avx2"))) void HfmgCountBinsAvx2(const float* data, uint32_t length, float minValue,
                                                       float binWidth, uint32_t last, DataBin<float>* bins) {
    const __m256 vmin = _mm256_set1_ps(minValue);
    const __m256 vwidth = _mm256_set1_ps(binWidth);
    const __m256 vlast = _mm256_set1_ps(static_cast<float>(last));
    const __m256 zero = _mm256_setzero_ps();
    alignas(32) int32_t idx[8];
    uint32_t j = 0;
    for (; j + 8 <= length; j += 8) {
        __m256 v = _mm256_floor_ps(_mm256_div_ps(_mm256_sub_ps(_mm256_loadu_ps(data + j), vmin), vwidth));
        v = _mm256_min_ps(_mm256_max_ps(v, zero), vlast);
        _mm256_store_si256(reinterpret_cast<__m256i*>(idx), _mm256_cvttps_epi32(v));
        for (int k = 0; k < 8; ++k) {
            ++bins[idx[k]].count;
        }
    }
    for (; j < length; ++j) {
        ++bins[BinIndex(data[j], minValue, binWidth, last)].count;
    }
}

}  // namespace internal
}  // namespace VexaCommon

#endif
