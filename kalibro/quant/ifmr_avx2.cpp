// The IFMR candidate losses with AVX2: the candidates of a pass sit in the
// lanes of vector registers, each lane's sum in element order as the portable
// path forms it.

#include <algorithm>

#include "kalibro/common/quant_math_internal.h"
#include "kalibro/quant/ifmr_internal.h"

#if KALIBRO_X86

namespace VexaCommon {
namespace internal {
namespace {

// V vectors of 8 candidates. Per lane: the clamp as util::Clamp (NaN passes),
// the IEEE quotient, round half away from zero, and q * s in single precision,
// which equals the double product rounded to float because that product is
// exact.
template <int V>
__attribute__((target("avx2"))) void LossGroup(const float* data, unsigned int length, const float* lo, const float* hi,
                                               const float* s, float* out) {
    __m256 vlo[V];
    __m256 vhi[V];
    __m256 vs[V];
    __m256 acc[V];
    for (int v = 0; v < V; ++v) {
        vlo[v] = _mm256_loadu_ps(lo + 8 * v);
        vhi[v] = _mm256_loadu_ps(hi + 8 * v);
        vs[v] = _mm256_loadu_ps(s + 8 * v);
        acc[v] = _mm256_setzero_ps();
    }
    const __m256 len = _mm256_set1_ps(static_cast<float>(length));
    for (unsigned int j = 0; j < length; ++j) {
        const __m256 x = _mm256_set1_ps(data[j]);
        for (int v = 0; v < V; ++v) {
            const __m256 below = _mm256_cmp_ps(x, vlo[v], _CMP_LT_OQ);
            const __m256 above = _mm256_cmp_ps(x, vhi[v], _CMP_GT_OQ);
            __m256 c = _mm256_blendv_ps(x, vhi[v], above);
            c = _mm256_blendv_ps(c, vlo[v], below);
            const __m256 q = util::internal::avx2::RoundHalfAway(_mm256_div_ps(c, vs[v]));
            const __m256 diff = _mm256_sub_ps(_mm256_mul_ps(q, vs[v]), x);
            acc[v] = _mm256_add_ps(acc[v], _mm256_div_ps(_mm256_mul_ps(diff, diff), len));
        }
    }
    for (int v = 0; v < V; ++v) {
        _mm256_storeu_ps(out + 8 * v, acc[v]);
    }
}

}  // namespace

// Unused lanes get a harmless candidate and are dropped.
void IfmrLossGroupAvx2(const float* data, unsigned int length, const float* lo, const float* hi, const float* s,
                       unsigned int m, float* out) {
    float plo[kIfmrAvx2Group];
    float phi[kIfmrAvx2Group];
    float ps[kIfmrAvx2Group];
    float pout[kIfmrAvx2Group];
    for (unsigned int k = 0; k < kIfmrAvx2Group; ++k) {
        plo[k] = k < m ? lo[k] : 0.0f;
        phi[k] = k < m ? hi[k] : 0.0f;
        ps[k] = k < m ? s[k] : 1.0f;
    }
    switch ((m + 7) / 8) {
        case 1:
            LossGroup<1>(data, length, plo, phi, ps, pout);
            break;
        case 2:
            LossGroup<2>(data, length, plo, phi, ps, pout);
            break;
        case 3:
            LossGroup<3>(data, length, plo, phi, ps, pout);
            break;
        default:
            LossGroup<4>(data, length, plo, phi, ps, pout);
            break;
    }
    std::copy(pout, pout + m, out);
}

}  // namespace internal
}  // namespace VexaCommon

#endif
