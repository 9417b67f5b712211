/*
 * Turns the singular values of a convolution's weights into a number of components to keep, and
 * separately classifies layers for the fast filter decomposition. GetRank checks its raw
 * arguments, views the caller's array as a Vector and calls Estimation, which derives L and M from
 * the geometry. EstimateRanks clamps and rounds the count that EVBMF finds by minimising an
 * objective over the noise variance. The minimiser keeps its state in one BrentState that the
 * Calculation steps change in turn, so their order matters. Failures travel up as TdError until
 * Check turns them into the full length.
 */
#include "rankfit/tensor_decomposition.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>
#include <optional>

// Header-only: librankfit shares the log line, not the library.
#include "kalibro/common/log.h"
#include "rankfit/objective_internal.h"

namespace TensorDecompose {

namespace {

// (3 - √5) / 2, the share of the longer side of the bracket that a golden-section step covers.
constexpr double kGoldenRatio = 0.3819660112501051;
// About √2.2e-16. Near a minimum the objective is flat to rounding, so steps smaller than this
// fraction of x tell nothing.
constexpr double kSqrtEps = 1.4832396974191326e-08;
constexpr double kXatol = 1e-05;
constexpr unsigned int kMaxFun = 500;
constexpr int kRankDivisor = 16;
constexpr int kRankMin = 16;
constexpr double kGrowthFactor = 0.9;
constexpr int kRatioSmall = 6;
constexpr int kRatioLarge = 4;
constexpr int kLargeChannels = 256;

bool IsFinite(double x) {
    return x == x && std::fabs(x) <= DBL_MAX;
}

// Leaves the enclosing function with the first failing status, so it fits only functions that
// return TdError. The expression is evaluated once, and do/while makes the macro a single
// statement.
#define RANKFIT_RETURN_IF_FAIL(expr)        \
    do {                                    \
        const TdError rankfitRet_ = (expr); \
        if (rankfitRet_ != TD_SUCCESS) {    \
            return rankfitRet_;             \
        }                                   \
    } while (0)

}  // namespace

bool TensorDecomposition::CheckScalar(int v, bool nonNegative) {
    return !(nonNegative && v < 0);
}

// NaN and the infinities fail whatever the flag; -0.0 passes as non-negative because it does not
// compare below zero.
bool TensorDecomposition::CheckScalar(double v, bool nonNegative) {
    if (!IsFinite(v)) {
        return false;
    }
    return !(nonNegative && v < 0.0);
}

bool TensorDecomposition::CheckScalar(unsigned int /*v*/) {
    return true;
}

// The cap matters for small layers: with 8 values MakeDivisible still returns at least 16, and min
// brings that back to 8.
int TensorDecomposition::Check(TdError status, int rank, int length) {
    if (status != TD_SUCCESS) {
        return length;
    }
    return std::min(length, rank);
}

TdError TensorDecomposition::MakeDivisible(unsigned int& out, int value, int divisor, int minValue) {
    if (!CheckScalar(value, true) || !CheckScalar(divisor, true) || !CheckScalar(minValue, true)) {
        return TD_INVALID_PARAM;
    }
    if (divisor == 0) {  // nothing to round to
        return TD_INVALID_PARAM;
    }
    // 64-bit so value + divisor / 2 cannot overflow near INT_MAX.
    int64_t r = (static_cast<int64_t>(value) + divisor / 2) / divisor * divisor;
    // Rounding to nearest may drop the value too far. With divisor 16 and minimum 16, 23 becomes
    // 16, which is below 0.9 * 23 = 20.7, so one more step gives 32; 40 becomes 48 and stays.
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

// Larger root of t² - (z - alpha - 1) t + alpha = 0. For alpha = 1 and z = 6, d is 4, the root √12
// is about 3.464 and the result about 3.732. Validation is off, so an element whose discriminant
// is negative becomes NaN instead of failing the call.
TdError TensorDecomposition::Tau(Vector& out, const Vector& z, double alpha) {
    Vector d;
    RANKFIT_RETURN_IF_FAIL(z.Sub(d, alpha + 1.0, false));
    Vector root;
    RANKFIT_RETURN_IF_FAIL(d.Mul(root, d, false));
    // In-place use is allowed here because the element kernels read a slot before writing it; d
    // must stay intact until the final Add.
    RANKFIT_RETURN_IF_FAIL(root.Sub(root, 4.0 * alpha, false));
    RANKFIT_RETURN_IF_FAIL(root.Sqrt(root, false));
    RANKFIT_RETURN_IF_FAIL(d.Add(d, root, false));
    return d.Mul(out, 0.5, false);
}

TdError TensorDecomposition::Sigma2(double& objective, double sigma2, unsigned int L, unsigned int M, const Vector& s) {
    if (L == 0 || M == 0 || s.GetLength() == 0) {
        return TD_INVALID_PARAM;
    }
    if (s.data == nullptr) {
        return TD_NULL_DATA;
    }
    objective = internal::Objective(s.data, s.length, 1.0, false, sigma2, L, M);
    return TD_SUCCESS;
}

// Moves the sign of q into p. BrentStep then takes |q|, so p / q is the signed step and
// Calculation1 can multiply its bounds by a positive q.
double TensorDecomposition::UpdateP(double p, double q) {
    return q > 0.0 ? -p : p;
}

// Zero maps to +1, so a zero step still gets a direction when BrentStep widens it to tol1.
double TensorDecomposition::UpdateSI(double v) {
    return v < 0.0 ? -1.0 : 1.0;
}

bool TensorDecomposition::Calculation1(BrentState& st, double p, double q, double r) {
    // The parabola's step must be under half of the step before last (r) and land strictly inside
    // (a, b). With q = 0 the first test is false, so the division below is not reached; NaN
    // operands are rejected too.
    if (!(std::fabs(p) < std::fabs(0.5 * q * r) && p > q * (st.a - st.xf) && p < q * (st.b - st.xf))) {
        return false;
    }
    st.rat = p / q;
    st.x = st.xf + st.rat;
    // Never evaluate closer to a bound than tol2.
    if ((st.x - st.a) < st.tol2 || (st.b - st.x) < st.tol2) {
        // Too near an end, so take the smallest useful step towards the midpoint instead.
        st.si = st.xm < st.xf ? -1.0 : 1.0;
        st.rat = st.tol1 * st.si;
    }
    return true;
}

// Steps into the longer side of the bracket. With a = 0, b = 1 and xf = 0.4, e is 0.6 and rat
// about 0.229, so the next point is about 0.629.
void TensorDecomposition::Calculation2(BrentState& st) {
    st.e = (st.xf >= st.xm ? st.a : st.b) - st.xf;
    st.rat = kGoldenRatio * st.e;
}

void TensorDecomposition::Calculation3(BrentState& st) {
    // The old best point becomes a bound, on the side facing away from x. This has to read xf
    // before it is replaced below.
    if (st.x >= st.xf) {
        st.a = st.xf;
    } else {
        st.b = st.xf;
    }
    // Shift the history from oldest to newest: third best takes second, second takes best, best
    // takes the new point. Another order would overwrite a value still needed.
    st.fulc = st.nfc;
    st.ffulc = st.fnfc;
    st.nfc = st.xf;
    st.fnfc = st.fx;
    st.xf = st.x;
    st.fx = st.fu;
}

void TensorDecomposition::Calculation4(BrentState& st) {
    // The best point stays, and the worse x closes the bracket on its own side.
    if (st.x < st.xf) {
        st.a = st.x;
    } else {
        st.b = st.x;
    }
    // The equality tests catch history slots that still duplicate a better point, as at the start,
    // when xf, nfc and fulc coincide; such a slot is filled even by a poor value so that later
    // parabolas get distinct points.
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

namespace {

// One iteration of the bounded Brent search; evaluate(f, x) stores the
// objective at x in f.
template <typename Evaluate>
TdError BrentStep(TensorDecomposition::BrentState& st, double xatol, Evaluate&& evaluate) {
    using TD = TensorDecomposition;
    bool golden = true;
    // e holds the step before last. It starts at 0, so the first iteration is a golden step; a
    // parabola is tried only once steps exceed the tolerance.
    if (std::fabs(st.e) > st.tol1) {
        golden = false;
        double r = (st.xf - st.nfc) * (st.fx - st.ffulc);
        double q = (st.xf - st.fulc) * (st.fx - st.fnfc);
        double p = (st.xf - st.fulc) * q - (st.xf - st.nfc) * r;
        q = 2.0 * (q - r);
        p = TD::UpdateP(p, q);
        q = std::fabs(q);
        // Save the older step for the acceptance test before e takes the latest one. A rejected
        // parabola sends both through Calculation2, which sets them afresh.
        r = st.e;
        st.e = st.rat;
        if (!TD::Calculation1(st, p, q, r)) {
            golden = true;
        }
    }
    if (golden) {
        TD::Calculation2(st);
    }
    st.si = TD::UpdateSI(st.rat);
    const double absRat = std::fabs(st.rat);
    // Move by at least tol1, since a closer evaluation could not be told apart from xf. This also
    // replaces the x that Calculation1 set provisionally.
    st.x = st.xf + st.si * (absRat > st.tol1 ? absRat : st.tol1);
    RANKFIT_RETURN_IF_FAIL(evaluate(st.fu, st.x));
    // Ties count as improvement. A NaN objective fails the comparison and is handled as a worse
    // point.
    if (st.fu <= st.fx) {
        TD::Calculation3(st);
    } else {
        TD::Calculation4(st);
    }
    // The midpoint and tolerances must follow the bracket update: the caller's stopping test and
    // the next step both read them.
    st.xm = 0.5 * (st.a + st.b);
    st.tol1 = std::fma(kSqrtEps, std::fabs(st.xf), xatol / 3.0);
    st.tol2 = 2.0 * st.tol1;
    st.num += 1;
    return TD_SUCCESS;
}

// Writes sigma2 only on success, so a caller may preset a fallback. Hitting maxfun also counts as
// success and yields the best point so far.
template <typename Evaluate>
TdError BrentMinimise(double& sigma2, double lower, double upper, double xatol, unsigned int maxfun,
                      Evaluate&& evaluate) {
    using TD = TensorDecomposition;
    if (!TD::CheckScalar(lower, true) || !TD::CheckScalar(upper, true) || lower > upper ||
        !TD::CheckScalar(xatol, false)) {
        return TD_INVALID_PARAM;
    }
    TD::BrentState st{};
    st.a = lower;
    st.b = upper;
    // For the bracket [0, 1] the first evaluation is at about 0.382. All three remembered points
    // start there.
    st.xf = st.a + kGoldenRatio * (st.b - st.a);
    st.nfc = st.xf;
    st.fulc = st.xf;
    st.rat = 0.0;
    st.e = 0.0;
    st.x = st.xf;
    RANKFIT_RETURN_IF_FAIL(evaluate(st.fx, st.xf));
    st.ffulc = st.fx;
    st.fnfc = st.fx;
    st.num = 1;
    st.xm = 0.5 * (st.a + st.b);
    st.tol1 = kSqrtEps * std::fabs(st.xf) + xatol / 3.0;
    st.tol2 = 2.0 * st.tol1;

    // |xf - xm| plus half the width is the distance from xf to the farther bound, so the loop ends
    // once both bounds lie within tol2 of the best point.
    while (std::fabs(st.xf - st.xm) > (st.tol2 - 0.5 * (st.b - st.a))) {
        RANKFIT_RETURN_IF_FAIL(BrentStep(st, xatol, evaluate));
        if (st.num >= maxfun) {
            break;
        }
    }
    sigma2 = st.xf;
    return TD_SUCCESS;
}

}  // namespace

// The caller must supply a state already filled as BrentMinimise does before its loop, including
// fx, the midpoint and both tolerances.
TdError TensorDecomposition::LoopCalculation(BrentState& st, unsigned int L, unsigned int M, const Vector& s,
                                             double xatol) {
    return BrentStep(st, xatol, [&](double& f, double x) { return Sigma2(f, x, L, M, s); });
}

TdError TensorDecomposition::ArgMin(double& sigma2, double lower, double upper, unsigned int L, unsigned int M,
                                    const Vector& s, double xatol, unsigned int maxfun) {
    return BrentMinimise(sigma2, lower, upper, xatol, maxfun,
                         [&](double& f, double x) { return Sigma2(f, x, L, M, s); });
}

TdError TensorDecomposition::EVBMF(unsigned int& rank, int L, int M, const Vector& s) {
    if (L <= 0 || M <= 0 || s.GetLength() == 0) {
        return TD_INVALID_PARAM;
    }
    if (s.data == nullptr) {
        return TD_NULL_DATA;
    }
    const double dL = static_cast<double>(L);
    const double dM = static_cast<double>(M);
    const double alpha = dL / dM;

    // v = the first L values, read in place.
    const double* v = s.data;
    const uint32_t n = std::min<uint32_t>(s.length, static_cast<uint32_t>(L));
    double total = 0.0;
    for (uint32_t i = 0; i < n; ++i) {
        total += v[i] * v[i];
    }
    // L * M in 64 bits: 32-bit overflows from about 46341 x 46341 onwards.
    const double upper = total / static_cast<double>(static_cast<int64_t>(L) * M);

    // L / (alpha + 1) is positive, so its ceiling is at least 1 and g cannot be negative. For L =
    // 64 and M = 128, alpha is 0.5, 64 / 1.5 rounds up to 43 and g is 42.
    const int g = std::min(static_cast<int>(std::ceil(dL / (alpha + 1.0))) - 1, L);
    if (static_cast<uint32_t>(g) >= n) {
        return TD_INDEX_OUT_OF_RANGE;
    }
    const double sg = v[g];
    // g = 0 leaves the tail empty: a NaN mean, which the comparison below ignores.
    double tail = std::numeric_limits<double>::quiet_NaN();
    if (g >= 1) {
        double acc = 0.0;
        // The mean starts one place before g. Treating these values as the tail presumes a
        // spectrum in descending order; nothing here sorts it.
        for (uint32_t i = static_cast<uint32_t>(g - 1); i < n; ++i) {
            acc += v[i] * v[i];
        }
        tail = acc / static_cast<double>(n - static_cast<uint32_t>(g - 1));
    }

    const double xBar = internal::ThresholdFactor(alpha);
    double lower = sg * sg / (xBar * dM);
    if (lower < tail / dM) {
        lower = tail / dM;
    }

    // The search tolerance is absolute, so search on the spectrum scaled to
    // upper = 1 and scale the variance back: the rank then does not depend
    // on the unit of the weights. The scaled values are formed on the fly.
    double scale = 1.0;
    double factor = 1.0;
    // An all-zero spectrum, or one whose squares overflow, has no usable scale and is searched
    // unscaled.
    const bool normalise = upper > 0.0 && IsFinite(upper);
    if (normalise) {
        scale = upper;
        factor = 1.0 / std::sqrt(upper);
    }
    const unsigned int uL = static_cast<unsigned int>(L);
    const unsigned int uM = static_cast<unsigned int>(M);
    // Midpoint of the bracket, kept when the search refuses its bounds, for example when lower
    // exceeds upper.
    double sigma2 = (lower / scale + upper / scale) / 2.0;
#if KALIBRO_X86
    // Scratch for the prepared spectrum: on the stack up to the widest
    // common layer (512 channels, 3x3), so that a call touches no fresh
    // memory after the allocator has returned its pages to the system.
    constexpr uint32_t kPreparedOnStack = 4608;
    alignas(32) double local[2 * kPreparedOnStack];
    // Declared before prepared, so it is destroyed after it; the prepared spectrum keeps pointing
    // into this scratch.
    std::unique_ptr<double[]> heap;
    std::optional<internal::PreparedSpectrum> prepared;
    if (util::internal::ActiveIsa() == util::internal::Isa::kAvx2) {
        double* scratch = local;
        if (s.length > kPreparedOnStack) {
            heap.reset(new (std::nothrow) double[2 * static_cast<size_t>(s.length)]);
            scratch = heap.get();
        }
        if (scratch != nullptr) {  // else the one-pass objective below
            prepared.emplace(s.data, s.length, factor, normalise, scratch);
        }
    }
#endif
    // A failed search leaves the starting value; the estimate still stands.
    (void)BrentMinimise(sigma2, lower / scale, upper / scale, kXatol, kMaxFun, [&](double& f, double x) {
#if KALIBRO_X86
        if (prepared) {
            f = prepared->Objective(x, uL, uM);
            return TD_SUCCESS;
        }
#endif
        f = internal::Objective(s.data, s.length, factor, normalise, x, uL, uM);
        return TD_SUCCESS;
    });
    sigma2 *= scale;

    // The same split as z > x̄ in the objective, solved for the singular value. For M = 64,
    // variance 0.01 and x̄ = 4.91 the threshold is about 1.77.
    const double threshold = std::sqrt(dM * sigma2 * xBar);
    unsigned int above = 0;
    for (uint32_t i = 0; i < n; ++i) {
        above += v[i] > threshold ? 1U : 0U;
    }
    rank = above;
    return TD_SUCCESS;
}

TdError TensorDecomposition::EstimateRanks(unsigned int& rank, const Vector& s, int expectedLength, int M, int ratio) {
    const unsigned int n = s.GetLength();
    // Compared in 64 bits, so a length above INT_MAX cannot wrap into a match; the casts of n to
    // int below rely on this.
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
    // With 512 values and ratio 4 the range is 102 to 128: a raw 200 gives 128, a raw 50 gives
    // 102, which then rounds to 96. A raw 0 ends at the lower limit.
    const int r = std::max(len / (ratio + 1), std::min(static_cast<int>(raw), len / ratio));
    return MakeDivisible(rank, r, kRankDivisor, kRankMin);
}

int TensorDecomposition::Estimation(const ConvInfo& info, const Vector& s, unsigned int count) {
    const int ratio = std::min(info.channels0, info.channels1) < kLargeChannels ? kRatioSmall : kRatioLarge;
    unsigned int rank = count;
    // Channels 64 and 128 with a 3x3 kernel give L = 192 and M = 384, so s must hold 192 values.
    // The 64-bit products are range-checked before narrowing to int.
    const int64_t L =
        static_cast<int64_t>(std::min(info.channels0, info.channels1)) * std::min(info.kernel0, info.kernel1);
    const int64_t M =
        static_cast<int64_t>(std::max(info.channels0, info.channels1)) * std::max(info.kernel0, info.kernel1);
    TdError status = TD_INVALID_PARAM;
    if (L >= 0 && L <= INT_MAX && M >= 0 && M <= INT_MAX) {
        status = EstimateRanks(rank, s, static_cast<int>(L), static_cast<int>(M), ratio);
    }
    return Check(status, static_cast<int>(rank), static_cast<int>(s.GetLength()));
}

}  // namespace TensorDecompose

namespace {

// The caller's array seen as a Vector without a copy: an estimate then
// allocates nothing, so it costs no page faults after the allocator has given
// memory back to the system. Nothing on the estimate's path writes s.
struct BorrowedVector {
    BorrowedVector(const double* data, unsigned int length) {
        view.data = const_cast<double*>(data);
        view.length = length;
    }
    // This body runs before the destructor of view, which would otherwise delete[] the caller's
    // array.
    ~BorrowedVector() {
        view.data = nullptr;  // not ours to free
        view.length = 0;
    }
    BorrowedVector(const BorrowedVector&) = delete;
    BorrowedVector& operator=(const BorrowedVector&) = delete;

    TensorDecompose::Vector view;
};

}  // namespace

using TensorDecompose::ConvInfo;
using TensorDecompose::TensorDecomposition;
using TensorDecompose::Vector;

extern "C" int GetRank(ConvInfo* info, const double* singularValues, int count) {
    // Tested before the pointers, so an empty spectrum gives 0 even with null arguments.
    if (count == 0) {
        return 0;
    }
    // Nothing here may size an allocation from a negative count, and a
    // spectrum that is not finite and non-negative has no meaningful estimate.
    if (info == nullptr || singularValues == nullptr || count < 0) {
        return count;
    }
    if (static_cast<unsigned int>(count) > Vector::kMaxLength) {  // more than a vector may hold
        return count;
    }
    const BorrowedVector s(singularValues, static_cast<unsigned int>(count));
    if (!Vector::CheckValidDataGTE(s.view)) {
        return count;
    }
    return TensorDecomposition::Estimation(*info, s.view, static_cast<unsigned int>(count));
}

extern "C" int FastFilterConv(const ConvInfo* info) {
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
    // Decides only for kernels above 6, because 64 channels with a kernel of 3 already reach 192:
    // a smaller kernel side of 7 fails with 2 channels (14) and passes with 3 (21).
    if (static_cast<int64_t>(cmin) * kmin <= 15) {
        return 0;
    }
    if (!(cmin >= 64 || kmin > 6)) {
        return 0;
    }
    // The result packs two choices: 1 or 2 when channels1 is smaller, 3 or 4 otherwise, the even
    // number meaning kernel0 > kernel1. Equal channels and a square kernel give 3.
    const int kernelWider = info->kernel0 > info->kernel1 ? 1 : 0;
    return info->channels1 < info->channels0 ? 1 + kernelWider : 3 + kernelWider;
}
