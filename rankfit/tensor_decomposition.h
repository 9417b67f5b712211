#ifndef RANKFIT_TENSOR_DECOMPOSITION_H
#define RANKFIT_TENSOR_DECOMPOSITION_H

#include <cstdint>

#include "rankfit/export.h"
#include "rankfit/vector.h"

namespace TensorDecompose {

// Geometry of one convolution, as the outside caller fills it (nine int32).
struct ConvInfo {
    int32_t channels0;
    int32_t channels1;
    int32_t kernel0;
    int32_t kernel1;
    int32_t stride0;
    int32_t stride1;
    int32_t dilation0;
    int32_t dilation1;
    int32_t groups;
};

// EVBMF rank estimation on the singular values of a layer's weight matrix.
class RANKFIT_API TensorDecomposition {
public:
    // Rank for a layer: never above the length of s; the length on failure.
    static int Estimation(const ConvInfo& info, const Vector& s, unsigned int count);
    // EVBMF rank clamped to [n / (ratio + 1), n / ratio] and rounded to a multiple of 16.
    static TdError EstimateRanks(unsigned int& rank, const Vector& s, int expectedLength, int M, int ratio);
    // Raw EVBMF rank: singular values above the threshold of the estimated noise variance.
    static TdError EVBMF(unsigned int& rank, int L, int M, const Vector& s);

    // Bounded Brent minimisation of Sigma2 over [lower, upper].
    static TdError ArgMin(double& sigma2, double lower, double upper, unsigned int L, unsigned int M, const Vector& s,
                          double xatol, unsigned int maxfun);

    // Working state of the ArgMin iteration, shared by its split steps.
    struct BrentState {
        double a;
        double b;
        double xf;
        double fx;
        double nfc;
        double fnfc;
        double fulc;
        double ffulc;
        double xm;
        double tol1;
        double tol2;
        double rat;
        double e;
        double x;
        double fu;
        double si;
        unsigned int num;
    };
    // One iteration: parabolic or golden step, one evaluation, bracket update.
    static TdError LoopCalculation(BrentState& st, unsigned int L, unsigned int M, const Vector& s, double xatol);
    // Tries the parabolic step; true when it was accepted (st.rat holds the step).
    static bool Calculation1(BrentState& st, double p, double q, double r);
    // Golden-section step.
    static void Calculation2(BrentState& st);
    // Bracket update when the new point is no worse (fu <= fx).
    static void Calculation3(BrentState& st);
    // Bracket update when the new point is worse.
    static void Calculation4(BrentState& st);
    // Sign convention of the parabola numerator: p = -p when q > 0.
    static double UpdateP(double p, double q);
    // -1 when v < 0, +1 otherwise.
    static double UpdateSI(double v);

    // EVBMF objective for noise variance sigma2.
    static TdError Sigma2(double& objective, double sigma2, unsigned int L, unsigned int M, const Vector& s);
    // out = 0.5 * ((z - (alpha + 1)) + sqrt((z - (alpha + 1))^2 - 4 alpha)), element-wise.
    static TdError Tau(Vector& out, const Vector& z, double alpha);
    // value rounded to a multiple of divisor, at least minValue, at most one step below 0.9 * value.
    static TdError MakeDivisible(unsigned int& out, int value, int divisor, int minValue);
    // min(length, rank) on success, length otherwise.
    static int Check(TdError status, int rank, int length);
    static bool CheckScalar(int v, bool nonNegative);
    static bool CheckScalar(double v, bool nonNegative);
    static bool CheckScalar(unsigned int v);
};

}  // namespace TensorDecompose

extern "C" {
// Number of components to keep. count 0 gives 0; input the estimate cannot
// use (null info or values, negative count, values NaN, infinite or negative,
// count not min(channels) * min(kernels)) gives count, i.e. no reduction.
RANKFIT_API int GetRank(TensorDecompose::ConvInfo* info, const double* singularValues, int count);
// 0 when the layer does not qualify for the fast filter decomposition, else 1..4.
RANKFIT_API int FastFilterConv(const TensorDecompose::ConvInfo* info);
}

#endif
