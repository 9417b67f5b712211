#include "rankfit/tensor_decomposition.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>

// Header-only: librankfit shares the log line, not the library.
#include "kalibro/common/log.h"

namespace TensorDecompose {

namespace {

constexpr double kTauFactor = 2.5129;
constexpr double kGoldenRatio = 0.3819660112501051;
constexpr double kSqrtEps = 1.4832396974191326e-08;
constexpr double kXatol = 1e-05;
constexpr unsigned int kMaxFun = 500;
constexpr int kRankDivisor = 16;
constexpr int kRankMin = 16;
constexpr double kGrowthFactor = 0.9;
constexpr int kRatioSmall = 6;
constexpr int kRatioLarge = 4;
constexpr int kLargeChannels = 256;

bool IsFinite(double x)
{
    return x == x && std::fabs(x) <= DBL_MAX;
}

// τ̄ = 2.5129·√α and x̄ = (τ̄ + 1)(α/τ̄ + 1), shared by EVBMF and its objective.
double ThresholdFactor(double alpha)
{
    const double tauBar = kTauFactor * std::sqrt(alpha);
    return (tauBar + 1.0) * (alpha / tauBar + 1.0);
}

#define RANKFIT_RETURN_IF_FAIL(expr)       \
    do {                                   \
        const TdError rankfitRet_ = (expr); \
        if (rankfitRet_ != TD_SUCCESS) {   \
            return rankfitRet_;            \
        }                                  \
    } while (0)

}  // namespace

bool TensorDecomposition::CheckScalar(int v, bool nonNegative)
{
    return !(nonNegative && v < 0);
}

bool TensorDecomposition::CheckScalar(double v, bool nonNegative)
{
    if (!IsFinite(v)) {
        return false;
    }
    return !(nonNegative && v < 0.0);
}

bool TensorDecomposition::CheckScalar(unsigned int /*v*/)
{
    return true;
}

int TensorDecomposition::Check(TdError status, int rank, int length)
{
    if (status != TD_SUCCESS) {
        return length;
    }
    return std::min(length, rank);
}

TdError TensorDecomposition::MakeDivisible(unsigned int& out, int value, int divisor, int minValue)
{
    if (!CheckScalar(value, true) || !CheckScalar(divisor, true) || !CheckScalar(minValue, true)) {
        return TD_INVALID_PARAM;
    }
    if (divisor == 0) {  // nothing to round to
        return TD_INVALID_PARAM;
    }
    // 64-bit so value + divisor / 2 cannot overflow near INT_MAX.
    int64_t r = (static_cast<int64_t>(value) + divisor / 2) / divisor * divisor;
    r = std::max<int64_t>(r, minValue);
    if (static_cast<double>(r) < kGrowthFactor * static_cast<double>(value)) {
        r += divisor;
    }
    if (r > static_cast<int64_t>(UINT_MAX)) {
        return TD_INVALID_PARAM;
    }
    out = static_cast<unsigned int>(r);
    return TD_SUCCESS;
}

TdError TensorDecomposition::Tau(Vector& out, const Vector& z, double alpha)
{
    Vector d;
    RANKFIT_RETURN_IF_FAIL(z.Sub(d, alpha + 1.0, false));
    Vector root;
    RANKFIT_RETURN_IF_FAIL(d.Mul(root, d, false));
    RANKFIT_RETURN_IF_FAIL(root.Sub(root, 4.0 * alpha, false));
    RANKFIT_RETURN_IF_FAIL(root.Sqrt(root, false));
    RANKFIT_RETURN_IF_FAIL(d.Add(d, root, false));
    return d.Mul(out, 0.5, false);
}

TdError TensorDecomposition::Sigma2(double& objective, double sigma2, unsigned int L, unsigned int M,
                                    const Vector& s)
{
    if (L == 0 || M == 0 || s.GetLength() == 0) {
        return TD_INVALID_PARAM;
    }
    const double alpha = static_cast<double>(L) / static_cast<double>(M);
    const double xBar = ThresholdFactor(alpha);

    Vector z;
    RANKFIT_RETURN_IF_FAIL(s.Mul(z, s, false));
    RANKFIT_RETURN_IF_FAIL(z.Mul(z, 1.0 / (static_cast<double>(M) * sigma2), false));
    Vector z1;
    Vector z2;
    RANKFIT_RETURN_IF_FAIL(z.Select(z1, xBar, true, false));
    RANKFIT_RETURN_IF_FAIL(z.Select(z2, xBar, false, true));
    Vector t;
    RANKFIT_RETURN_IF_FAIL(Tau(t, z1, alpha));

    // term1 = Σ (z2 − ln z2)
    Vector work;
    double term1 = 0.0;
    RANKFIT_RETURN_IF_FAIL(z2.Log(work, false));
    RANKFIT_RETURN_IF_FAIL(z2.Sub(work, work, false));
    RANKFIT_RETURN_IF_FAIL(work.Sum(term1, false));
    // term2 = Σ (z1 − t)
    double term2 = 0.0;
    RANKFIT_RETURN_IF_FAIL(z1.Sub(work, t, false));
    RANKFIT_RETURN_IF_FAIL(work.Sum(term2, false));
    // term3 = Σ ln((t + 1) / z1)
    double term3 = 0.0;
    RANKFIT_RETURN_IF_FAIL(t.Add(work, 1.0, false));
    RANKFIT_RETURN_IF_FAIL(work.Div(work, z1, false));
    RANKFIT_RETURN_IF_FAIL(work.Log(work, false));
    RANKFIT_RETURN_IF_FAIL(work.Sum(term3, false));
    // term4 = Σ ln(t · (1/α) + 1)
    double term4 = 0.0;
    RANKFIT_RETURN_IF_FAIL(t.Mul(work, 1.0 / alpha, false));
    RANKFIT_RETURN_IF_FAIL(work.Add(work, 1.0, false));
    RANKFIT_RETURN_IF_FAIL(work.Log(work, false));
    RANKFIT_RETURN_IF_FAIL(work.Sum(term4, false));

    objective = std::fma(alpha, term4, term1 + term2 + term3);
    return TD_SUCCESS;
}

double TensorDecomposition::UpdateP(double p, double q)
{
    return q > 0.0 ? -p : p;
}

double TensorDecomposition::UpdateSI(double v)
{
    return v < 0.0 ? -1.0 : 1.0;
}

bool TensorDecomposition::Calculation1(BrentState& st, double p, double q, double r)
{
    if (!(std::fabs(p) < std::fabs(0.5 * q * r) && p > q * (st.a - st.xf) && p < q * (st.b - st.xf))) {
        return false;
    }
    st.rat = p / q;
    st.x = st.xf + st.rat;
    // Never evaluate closer to a bound than tol2.
    if ((st.x - st.a) < st.tol2 || (st.b - st.x) < st.tol2) {
        st.si = st.xm < st.xf ? -1.0 : 1.0;
        st.rat = st.tol1 * st.si;
    }
    return true;
}

void TensorDecomposition::Calculation2(BrentState& st)
{
    st.e = (st.xf >= st.xm ? st.a : st.b) - st.xf;
    st.rat = kGoldenRatio * st.e;
}

void TensorDecomposition::Calculation3(BrentState& st)
{
    if (st.x >= st.xf) {
        st.a = st.xf;
    } else {
        st.b = st.xf;
    }
    st.fulc = st.nfc;
    st.ffulc = st.fnfc;
    st.nfc = st.xf;
    st.fnfc = st.fx;
    st.xf = st.x;
    st.fx = st.fu;
}

void TensorDecomposition::Calculation4(BrentState& st)
{
    if (st.x < st.xf) {
        st.a = st.x;
    } else {
        st.b = st.x;
    }
    if (st.fu <= st.fnfc || st.nfc == st.xf) {
        st.fulc = st.nfc;
        st.ffulc = st.fnfc;
        st.nfc = st.x;
        st.fnfc = st.fu;
    } else if (st.fu <= st.ffulc || st.fulc == st.xf || st.fulc == st.nfc) {
        st.fulc = st.x;
        st.ffulc = st.fu;
    }
}

TdError TensorDecomposition::LoopCalculation(BrentState& st, unsigned int L, unsigned int M, const Vector& s,
                                             double xatol)
{
    bool golden = true;
    if (std::fabs(st.e) > st.tol1) {
        golden = false;
        double r = (st.xf - st.nfc) * (st.fx - st.ffulc);
        double q = (st.xf - st.fulc) * (st.fx - st.fnfc);
        double p = (st.xf - st.fulc) * q - (st.xf - st.nfc) * r;
        q = 2.0 * (q - r);
        p = UpdateP(p, q);
        q = std::fabs(q);
        r = st.e;
        st.e = st.rat;
        if (!Calculation1(st, p, q, r)) {
            golden = true;
        }
    }
    if (golden) {
        Calculation2(st);
    }
    st.si = UpdateSI(st.rat);
    const double absRat = std::fabs(st.rat);
    st.x = st.xf + st.si * (absRat > st.tol1 ? absRat : st.tol1);
    RANKFIT_RETURN_IF_FAIL(Sigma2(st.fu, st.x, L, M, s));
    if (st.fu <= st.fx) {
        Calculation3(st);
    } else {
        Calculation4(st);
    }
    st.xm = 0.5 * (st.a + st.b);
    st.tol1 = std::fma(kSqrtEps, std::fabs(st.xf), xatol / 3.0);
    st.tol2 = 2.0 * st.tol1;
    st.num += 1;
    return TD_SUCCESS;
}

TdError TensorDecomposition::ArgMin(double& sigma2, double lower, double upper, unsigned int L, unsigned int M,
                                    const Vector& s, double xatol, unsigned int maxfun)
{
    if (!CheckScalar(lower, true) || !CheckScalar(upper, true) || lower > upper || !CheckScalar(xatol, false)) {
        return TD_INVALID_PARAM;
    }
    BrentState st{};
    st.a = lower;
    st.b = upper;
    st.xf = st.a + kGoldenRatio * (st.b - st.a);
    st.nfc = st.xf;
    st.fulc = st.xf;
    st.rat = 0.0;
    st.e = 0.0;
    st.x = st.xf;
    RANKFIT_RETURN_IF_FAIL(Sigma2(st.fx, st.xf, L, M, s));
    st.ffulc = st.fx;
    st.fnfc = st.fx;
    st.num = 1;
    st.xm = 0.5 * (st.a + st.b);
    st.tol1 = kSqrtEps * std::fabs(st.xf) + xatol / 3.0;
    st.tol2 = 2.0 * st.tol1;

    while (std::fabs(st.xf - st.xm) > (st.tol2 - 0.5 * (st.b - st.a))) {
        RANKFIT_RETURN_IF_FAIL(LoopCalculation(st, L, M, s, xatol));
        if (st.num >= maxfun) {
            break;
        }
    }
    sigma2 = st.xf;
    return TD_SUCCESS;
}

TdError TensorDecomposition::EVBMF(unsigned int& rank, int L, int M, const Vector& s)
{
    if (L <= 0 || M <= 0 || s.GetLength() == 0) {
        return TD_INVALID_PARAM;
    }
    const double dL = static_cast<double>(L);
    const double dM = static_cast<double>(M);
    const double alpha = dL / dM;

    Vector v;
    RANKFIT_RETURN_IF_FAIL(s.Slice(v, 0, static_cast<unsigned int>(L)));
    Vector squares;
    RANKFIT_RETURN_IF_FAIL(v.Mul(squares, v, false));
    double total = 0.0;
    RANKFIT_RETURN_IF_FAIL(squares.Sum(total, false));
    // L * M in 64 bits: 32-bit overflows from about 46341 x 46341 onwards.
    const double upper = total / static_cast<double>(static_cast<int64_t>(L) * M);

    const int g = std::min(static_cast<int>(std::ceil(dL / (alpha + 1.0))) - 1, L);
    double sg = 0.0;
    RANKFIT_RETURN_IF_FAIL(v.GetValue(sg, static_cast<unsigned int>(g)));
    Vector tailValues;  // g = 0 wraps to an out-of-range start: an empty slice, NaN mean
    RANKFIT_RETURN_IF_FAIL(v.Slice(tailValues, static_cast<unsigned int>(g - 1), v.GetLength()));
    RANKFIT_RETURN_IF_FAIL(tailValues.Mul(tailValues, tailValues, false));
    double tail = 0.0;
    RANKFIT_RETURN_IF_FAIL(tailValues.Mean(tail, false));

    const double xBar = ThresholdFactor(alpha);
    double lower = sg * sg / (xBar * dM);
    if (lower < tail / dM) {
        lower = tail / dM;
    }

    // The search tolerance is absolute, so search on the spectrum scaled to
    // upper = 1 and scale the variance back: the rank then does not depend
    // on the unit of the weights.
    double scale = 1.0;
    const Vector* searched = &s;
    Vector normalised;
    if (upper > 0.0 && IsFinite(upper)) {
        scale = upper;
        RANKFIT_RETURN_IF_FAIL(s.Mul(normalised, 1.0 / std::sqrt(upper), false));
        searched = &normalised;
    }
    double sigma2 = (lower / scale + upper / scale) / 2.0;
    // A failed search leaves the starting value; the estimate still stands.
    (void)ArgMin(sigma2, lower / scale, upper / scale, static_cast<unsigned int>(L), static_cast<unsigned int>(M),
                 *searched, kXatol, kMaxFun);
    sigma2 *= scale;

    const double threshold = std::sqrt(dM * sigma2 * xBar);
    Vector above;
    RANKFIT_RETURN_IF_FAIL(v.Select(above, threshold, true, false));
    rank = above.GetLength();
    return TD_SUCCESS;
}

TdError TensorDecomposition::EstimateRanks(unsigned int& rank, const Vector& s, int expectedLength, int M,
                                           int ratio)
{
    const unsigned int n = s.GetLength();
    if (static_cast<int64_t>(n) != expectedLength) {
        return TD_INVALID_PARAM;
    }
    if (ratio <= 0) {  // the clamp divides by ratio
        return TD_INVALID_PARAM;
    }
    unsigned int raw = 0;
    RANKFIT_RETURN_IF_FAIL(EVBMF(raw, static_cast<int>(n), M, s));
    if (raw == 0) {
        KALIBRO_LOG(WARNING, "Warning: estimate rank is %u, please check if pretrained weight is correct.\n", raw);
    }
    const int len = static_cast<int>(n);
    const int r = std::max(len / (ratio + 1), std::min(static_cast<int>(raw), len / ratio));
    return MakeDivisible(rank, r, kRankDivisor, kRankMin);
}

int TensorDecomposition::Estimation(const ConvInfo& info, const Vector& s, unsigned int count)
{
    const int ratio = std::min(info.channels0, info.channels1) < kLargeChannels ? kRatioSmall : kRatioLarge;
    unsigned int rank = count;
    const int64_t L = static_cast<int64_t>(std::min(info.channels0, info.channels1)) *
                      std::min(info.kernel0, info.kernel1);
    const int64_t M = static_cast<int64_t>(std::max(info.channels0, info.channels1)) *
                      std::max(info.kernel0, info.kernel1);
    TdError status = TD_INVALID_PARAM;
    if (L >= 0 && L <= INT_MAX && M >= 0 && M <= INT_MAX) {
        status = EstimateRanks(rank, s, static_cast<int>(L), static_cast<int>(M), ratio);
    }
    return Check(status, static_cast<int>(rank), static_cast<int>(s.GetLength()));
}

}  // namespace TensorDecompose

using TensorDecompose::ConvInfo;
using TensorDecompose::TensorDecomposition;
using TensorDecompose::Vector;

extern "C" int GetRank(ConvInfo* info, const double* singularValues, int count)
{
    if (count == 0) {
        return 0;
    }
    // Nothing here may size an allocation from a negative count, and a
    // spectrum that is not finite and non-negative has no meaningful estimate.
    if (info == nullptr || singularValues == nullptr || count < 0) {
        return count;
    }
    Vector s;
    if (s.Create(singularValues, static_cast<unsigned int>(count)) != TensorDecompose::TD_SUCCESS) {
        return count;
    }
    if (!Vector::CheckValidDataGTE(s)) {
        return count;
    }
    return TensorDecomposition::Estimation(*info, s, static_cast<unsigned int>(count));
}

extern "C" int FastFilterConv(const ConvInfo* info)
{
    if (info == nullptr) {
        return 0;
    }
    if (info->dilation0 > 1 || info->dilation1 > 1 || info->groups > 1) {
        return 0;
    }
    const int kmin = std::min(info->kernel0, info->kernel1);
    if (kmin <= 2) {
        return 0;
    }
    if (std::max(info->stride0, info->stride1) > 2) {
        return 0;
    }
    const int cmin = std::min(info->channels0, info->channels1);
    if (static_cast<int64_t>(cmin) * kmin <= 15) {
        return 0;
    }
    if (!(cmin >= 64 || kmin > 6)) {
        return 0;
    }
    const int kernelWider = info->kernel0 > info->kernel1 ? 1 : 0;
    return info->channels1 < info->channels0 ? 1 + kernelWider : 3 + kernelWider;
}
