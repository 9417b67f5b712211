// The IFMR candidate search: count x length quantize-dequantize errors.
//
// Several candidates are evaluated per pass over the data, each with its own
// running single-precision sum in element order, so no candidates x length
// error buffer is needed and every loss is bit-identical to the plain
// per-candidate loop. On x86-64 with AVX2 the candidates of a pass sit in the
// lanes of vector registers (the element order of each sum is untouched).

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "kalibro/common/export.h"
#include "kalibro/common/parallel.h"
#include "kalibro/common/quant_math.h"
#include "kalibro/quant/ifmr_detail.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define KALIBRO_IFMR_AVX2 1
#endif

namespace VexaCommon {
namespace detail {
namespace {

// Candidates per pass of the portable path.
constexpr unsigned int kPortableGroup = 8;

inline float ElementError(float x, float lo, float hi, float s, float len) {
    const float c = util::Clamp(x, lo, hi);
    const float q = util::RoundHalfAway(c / s);
    const float d = static_cast<float>(static_cast<double>(q) * static_cast<double>(s));
    const float diff = d - x;
    return diff * diff / len;
}

inline float ElementError(double x, double lo, double hi, double s, double len) {
    const double c = util::Clamp(x, lo, hi);
    const double q = util::RoundHalfAway(c / s);
    const double diff = x - s * q;
    return static_cast<float>(diff * diff / len);
}

template <typename T>
void LossGroupPortable(const T* data, unsigned int length, const T* lo, const T* hi, const T* s, unsigned int m,
                       float* out) {
    float sums[kPortableGroup] = {};
    const T len = static_cast<T>(length);
    for (unsigned int j = 0; j < length; ++j) {
        const T x = data[j];
        for (unsigned int k = 0; k < m; ++k) {
            sums[k] += ElementError(x, lo[k], hi[k], s[k], len);
        }
    }
    std::copy(sums, sums + m, out);
}

#if KALIBRO_IFMR_AVX2
// V vectors of 8 candidates. Per lane: the clamp as util::Clamp (NaN passes),
// the IEEE quotient, round half away from zero as trunc(v + copysign(0.5 - 2^-25, v))
// (exact for every float), and q * s in single precision, which equals the
// double product rounded to float because that product is exact.
template <int V>
__attribute__((target("avx2"))) void LossGroupAvx2(const float* data, unsigned int length, const float* lo,
                                                   const float* hi, const float* s, float* out) {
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
    const __m256 half = _mm256_set1_ps(0.49999997f);
    const __m256 sign = _mm256_set1_ps(-0.0f);
    for (unsigned int j = 0; j < length; ++j) {
        const __m256 x = _mm256_set1_ps(data[j]);
        for (int v = 0; v < V; ++v) {
            const __m256 below = _mm256_cmp_ps(x, vlo[v], _CMP_LT_OQ);
            const __m256 above = _mm256_cmp_ps(x, vhi[v], _CMP_GT_OQ);
            __m256 c = _mm256_blendv_ps(x, vhi[v], above);
            c = _mm256_blendv_ps(c, vlo[v], below);
            const __m256 quotient = _mm256_div_ps(c, vs[v]);
            const __m256 bias = _mm256_or_ps(_mm256_and_ps(quotient, sign), half);
            const __m256 q =
                _mm256_round_ps(_mm256_add_ps(quotient, bias), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
            const __m256 diff = _mm256_sub_ps(_mm256_mul_ps(q, vs[v]), x);
            acc[v] = _mm256_add_ps(acc[v], _mm256_div_ps(_mm256_mul_ps(diff, diff), len));
        }
    }
    for (int v = 0; v < V; ++v) {
        _mm256_storeu_ps(out + 8 * v, acc[v]);
    }
}

constexpr unsigned int kAvx2Group = 32;

// One pass over the data for up to 32 candidates; unused lanes get a harmless
// candidate and are dropped.
void LossGroupAvx2Dispatch(const float* data, unsigned int length, const float* lo, const float* hi, const float* s,
                           unsigned int m, float* out) {
    float plo[kAvx2Group];
    float phi[kAvx2Group];
    float ps[kAvx2Group];
    float pout[kAvx2Group];
    for (unsigned int k = 0; k < kAvx2Group; ++k) {
        plo[k] = k < m ? lo[k] : 0.0f;
        phi[k] = k < m ? hi[k] : 0.0f;
        ps[k] = k < m ? s[k] : 1.0f;
    }
    switch ((m + 7) / 8) {
        case 1:
            LossGroupAvx2<1>(data, length, plo, phi, ps, pout);
            break;
        case 2:
            LossGroupAvx2<2>(data, length, plo, phi, ps, pout);
            break;
        case 3:
            LossGroupAvx2<3>(data, length, plo, phi, ps, pout);
            break;
        default:
            LossGroupAvx2<4>(data, length, plo, phi, ps, pout);
            break;
    }
    std::copy(pout, pout + m, out);
}

bool HasAvx2() {
    return __builtin_cpu_supports("avx2") != 0;
}
#endif

}  // namespace

template <typename T>
void CandidateLosses(const T* data, unsigned int length, const IfmrCandidates<T>& candidates, float* losses,
                     bool allowSimd) {
    const int64_t n = static_cast<int64_t>(candidates.Size());
    bool simd = false;
#if KALIBRO_IFMR_AVX2
    simd = allowSimd && std::is_same<T, float>::value && HasAvx2();
#else
    (void)allowSimd;
#endif
    const T* lo = candidates.lo.data();
    const T* hi = candidates.hi.data();
    const T* s = candidates.scale.data();
    util::ParallelForBlocks(n, [&](int64_t begin, int64_t end) {
        if (length == 0) {
            std::fill(losses + begin, losses + end, 0.0f);
            return;
        }
#if KALIBRO_IFMR_AVX2
        if constexpr (std::is_same<T, float>::value) {
            if (simd) {
                for (int64_t g = begin; g < end; g += kAvx2Group) {
                    const unsigned int m = static_cast<unsigned int>(std::min<int64_t>(kAvx2Group, end - g));
                    LossGroupAvx2Dispatch(data, length, lo + g, hi + g, s + g, m, losses + g);
                }
                return;
            }
        }
#endif
        for (int64_t g = begin; g < end; g += kPortableGroup) {
            const unsigned int m = static_cast<unsigned int>(std::min<int64_t>(kPortableGroup, end - g));
            LossGroupPortable(data, length, lo + g, hi + g, s + g, m, losses + g);
        }
    });
    (void)simd;
}

template <typename T>
unsigned int EvaluateCandidates(const T* data, unsigned int length, const IfmrCandidates<T>& candidates) {
    if (candidates.Size() == 0) {
        return 0;
    }
    std::vector<float> losses(candidates.Size());
    CandidateLosses(data, length, candidates, losses.data());
    size_t best = candidates.Size();
    for (size_t k = 0; k < losses.size(); ++k) {
        if (util::IsNan(losses[k])) {
            continue;
        }
        if (best == candidates.Size() || losses[k] < losses[best]) {
            best = k;
        }
    }
    return best == candidates.Size() ? 0u : candidates.index[best];
}

template void CandidateLosses<float>(const float*, unsigned int, const IfmrCandidates<float>&, float*, bool);
template void CandidateLosses<double>(const double*, unsigned int, const IfmrCandidates<double>&, float*, bool);
template unsigned int EvaluateCandidates<float>(const float*, unsigned int, const IfmrCandidates<float>&);
template unsigned int EvaluateCandidates<double>(const double*, unsigned int, const IfmrCandidates<double>&);

}  // namespace detail
}  // namespace VexaCommon
