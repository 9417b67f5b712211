// HFMG kernels with AVX2 and FMA; bit-identical to the scalar definitions.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <utility>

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

template void HfmgAddLossAvx2<float>(const HfmgLossContext<float>&, unsigned int, unsigned int, unsigned int, float&);
template void HfmgAddLossAvx2<double>(const HfmgLossContext<double>&, unsigned int, unsigned int, unsigned int, float&);

namespace {

// The cube parts of 4 lanes, (x1 - cube(a)) / 3 and (cube(b) - negHalfCube) / 3
// as floats, where x1 is cube(b) in same-bin lanes and halfCube elsewhere, and
// cube() is pow(v, 3.0). h = (v*v)*v rounds the exact cube once and pow lies
// within 0.54 ulp of the exact cube, so pow's value is within 2^-50 |h| of h
// (exactly h at zero; not finite where h is not). A part computed from h is
// pow's wherever every cube in those intervals gives the same float; the
// other lanes are flagged for pow itself.
struct CubeParts {
    __m128 first;
    __m128 third;
    int unresolved;  // lane bits
};

struct CubeBound {
    __m256d value;   // (v*v)*v
    __m256d spread;  // pow's value lies within value +- spread
};

__attribute__((target("avx2,fma"), always_inline)) inline CubeBound BoundCube(__m128 v) {
    const __m256d x = _mm256_cvtps_pd(v);
    const __m256d hi = _mm256_mul_pd(_mm256_mul_pd(x, x), x);
    return {hi, _mm256_mul_pd(_mm256_andnot_pd(_mm256_set1_pd(-0.0), hi), _mm256_set1_pd(0x1p-50))};
}

// The part (minuend - subtrahend) / 3 as a float, and whether operands moved by
// up to spread in all may round it to another float. Such moves shift the
// quotient by at most spread / 3 plus a few roundings (each within 2^-52 of the
// quotient); rounding to float is monotonic, so the two ends decide.
struct Part {
    __m128 value;
    __m128 unstable;
};

__attribute__((target("avx2,fma"), always_inline)) inline Part CubePart(__m256d minuend, __m256d subtrahend,
                                                                        __m256d spread) {
    const __m256d q = _mm256_div_pd(_mm256_sub_pd(minuend, subtrahend), _mm256_set1_pd(3.0));
    const __m256d magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), q);
    const __m256d slack =
        _mm256_add_pd(_mm256_mul_pd(spread, _mm256_set1_pd(0.5)), _mm256_mul_pd(magnitude, _mm256_set1_pd(0x1p-48)));
    const __m128 value = _mm256_cvtpd_ps(q);
    const __m128 below = _mm256_cvtpd_ps(_mm256_sub_pd(q, slack));
    const __m128 above = _mm256_cvtpd_ps(_mm256_add_pd(q, slack));
    return {value, _mm_or_ps(_mm_cmp_ps(value, below, _CMP_NEQ_UQ), _mm_cmp_ps(value, above, _CMP_NEQ_UQ))};
}

__attribute__((target("avx2,fma"), always_inline)) inline CubeParts Parts(__m128 a, __m128 b, __m128 same,
                                                                          __m256d halfCube, __m256d negHalfCube) {
    const CubeBound ca = BoundCube(a);
    const CubeBound cb = BoundCube(b);
    const __m256d sameD = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm_castps_si128(same)));
    const Part first = CubePart(_mm256_blendv_pd(halfCube, cb.value, sameD), ca.value,
                                _mm256_add_pd(ca.spread, _mm256_and_pd(cb.spread, sameD)));
    const Part third = CubePart(cb.value, negHalfCube, cb.spread);
    const __m128 unresolved = _mm_or_ps(first.unstable, _mm_andnot_ps(same, third.unstable));
    return {first.value, third.value, _mm_movemask_ps(unresolved)};
}

}  // namespace

void HfmgRangeLossesAvx2(const HfmgLossContext<float>& context, unsigned int dstBinNum,
                         const std::pair<unsigned int, unsigned int>* ranges, size_t count, float* losses) {
    constexpr int kLanes = 8;
    const float srcWidth = context.SrcWidth();
    alignas(32) int32_t start[kLanes];
    alignas(32) float dstWidth[kLanes];
    alignas(32) float half[kLanes];
    alignas(32) float midPart[kLanes];
    alignas(32) double halfCube[kLanes];
    alignas(32) double negHalfCube[kLanes];
    bool degenerate[kLanes];
    double farthest = 0.0;  // over the lanes: start + range length + 1, in source bins
    for (int l = 0; l < kLanes; ++l) {
        // Spare lanes repeat the first range; their results are dropped.
        const std::pair<unsigned int, unsigned int>& r = ranges[static_cast<size_t>(l) < count ? l : 0];
        start[l] = static_cast<int32_t>(r.first);
        const float width = static_cast<float>(r.second - r.first + 1u) * srcWidth / static_cast<float>(dstBinNum);
        // A degenerate width scores 0; any valid width keeps that lane's
        // arithmetic quiet.
        degenerate[l] = width < FLT_EPSILON;
        dstWidth[l] = degenerate[l] ? 1.0f : width;
        half[l] = dstWidth[l] * 0.5f;
        halfCube[l] = HfmgLossContext<float>::CubeOf(half[l]);
        negHalfCube[l] = HfmgLossContext<float>::CubeOf(-half[l]);
        midPart[l] = static_cast<float>((halfCube[l] - negHalfCube[l]) / 3.0);
        farthest = std::max(farthest, static_cast<double>(r.first) + static_cast<double>(r.second) + 2.0);
    }
    const __m256i vstart = _mm256_load_si256(reinterpret_cast<const __m256i*>(start));
    const __m256 vwidth = _mm256_load_ps(dstWidth);
    const __m256 vhalf = _mm256_load_ps(half);
    const __m256 vmid = _mm256_load_ps(midPart);
    const __m256d halfCubeLo = _mm256_load_pd(halfCube);
    const __m256d halfCubeHi = _mm256_load_pd(halfCube + 4);
    const __m256d negHalfCubeLo = _mm256_load_pd(negHalfCube);
    const __m256d negHalfCubeHi = _mm256_load_pd(negHalfCube + 4);
    const __m256 vsrc = _mm256_set1_ps(srcWidth);
    const __m256 zero = _mm256_setzero_ps();
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 last = _mm256_set1_ps(static_cast<float>(dstBinNum - 1u));
    const float* density = context.Density();
    const unsigned int n = context.BinCount();
    // An empty bin adds density 0 times finite parts, which leaves the loss as
    // it is (it starts at +0 and so never becomes -0): skipped where every
    // position, hence every part, is bounded. A source edge lies within
    // max(n, start) widths of 0, a centre within the range's length.
    const double reach = (static_cast<double>(n) + farthest + 2.0) * std::fabs(static_cast<double>(srcWidth));
    bool skipEmpty = reach * reach * reach < 1e37;
    for (int l = 0; l < kLanes; ++l) {
        skipEmpty = skipEmpty && std::isfinite(midPart[l]);
    }
    __m256 acc = zero;
    for (unsigned int i = 0; i < n; ++i) {
        if (skipEmpty && density[i] == 0.0f) {
            continue;
        }
        const __m256 srcBegin = _mm256_mul_ps(
            _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_set1_epi32(static_cast<int32_t>(i)), vstart)), vsrc);
        const __m256 srcEnd = _mm256_add_ps(srcBegin, vsrc);
        // floor, saturated to [0, last] (NaN to 0): the destination index as a float.
        const __m256 b = _mm256_min_ps(_mm256_max_ps(_mm256_floor_ps(_mm256_div_ps(srcBegin, vwidth)), zero), last);
        const __m256 e = _mm256_min_ps(_mm256_max_ps(_mm256_floor_ps(_mm256_div_ps(srcEnd, vwidth)), zero), last);
        const __m256 a = _mm256_sub_ps(srcBegin, _mm256_add_ps(_mm256_mul_ps(b, vwidth), vhalf));
        // centerE equals centerB where b == e.
        const __m256 z = _mm256_sub_ps(srcEnd, _mm256_add_ps(_mm256_mul_ps(e, vwidth), vhalf));
        const __m256 same = _mm256_cmp_ps(b, e, _CMP_EQ_OQ);
        CubeParts lo = Parts(_mm256_castps256_ps128(a), _mm256_castps256_ps128(z), _mm256_castps256_ps128(same),
                             halfCubeLo, negHalfCubeLo);
        CubeParts hi = Parts(_mm256_extractf128_ps(a, 1), _mm256_extractf128_ps(z, 1), _mm256_extractf128_ps(same, 1),
                             halfCubeHi, negHalfCubeHi);
        __m256 first = _mm256_set_m128(hi.first, lo.first);
        __m256 third = _mm256_set_m128(hi.third, lo.third);
        const int unresolved = lo.unresolved | (hi.unresolved << 4);
        if (unresolved != 0) {
            const int sameBits = _mm256_movemask_ps(same);
            alignas(32) float av[kLanes];
            alignas(32) float zv[kLanes];
            alignas(32) float fv[kLanes];
            alignas(32) float tv[kLanes];
            _mm256_store_ps(av, a);
            _mm256_store_ps(zv, z);
            _mm256_store_ps(fv, first);
            _mm256_store_ps(tv, third);
            for (int l = 0; l < kLanes; ++l) {
                if ((unresolved >> l & 1) == 0) {
                    continue;
                }
                const double ca = HfmgLossContext<float>::CubeOf(av[l]);
                const double cz = HfmgLossContext<float>::CubeOf(zv[l]);
                fv[l] = static_cast<float>((((sameBits >> l & 1) != 0 ? cz : halfCube[l]) - ca) / 3.0);
                tv[l] = static_cast<float>((cz - negHalfCube[l]) / 3.0);
            }
            first = _mm256_load_ps(fv);
            third = _mm256_load_ps(tv);
        }
        const __m256 d = _mm256_set1_ps(density[i]);
        const __m256 acc1 = _mm256_fmadd_ps(d, first, acc);
        const __m256 middle = _mm256_fmadd_ps(_mm256_sub_ps(_mm256_sub_ps(e, b), one), _mm256_mul_ps(d, vmid), acc1);
        const __m256 acc3 = _mm256_fmadd_ps(d, third, middle);
        acc = _mm256_blendv_ps(acc3, acc1, same);
    }
    alignas(32) float result[kLanes];
    _mm256_store_ps(result, acc);
    for (size_t l = 0; l < count; ++l) {
        losses[l] = degenerate[l] ? 0.0f : result[l];
    }
}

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
