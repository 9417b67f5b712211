// EVBMF rank estimation: the worked examples, the objective and the bounded
// search against reference numbers (tests/rankfit/make_fixtures.py), the
// scale invariance of the estimate and the C entry points' edge cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "rankfit/evbmf_fixtures.h"
#include "rankfit/rankfit.h"
#include "support/test_support.h"

namespace {

using namespace TensorDecompose;
using rankfit_fixtures::Spectra;
using rankfit_fixtures::Spectrum;

using TD = TensorDecomposition;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

void Fill(Vector& v, const std::vector<double>& values) {
    ASSERT_EQ(v.Create(values.data(), static_cast<unsigned int>(values.size())), TD_SUCCESS);
}

ConvInfo Conv(int c0, int c1, int k0, int k1, int s0 = 1, int s1 = 1, int d0 = 1, int d1 = 1, int groups = 1) {
    return ConvInfo{c0, c1, k0, k1, s0, s1, d0, d1, groups};
}

ConvInfo ConvOf(const Spectrum& fx) {
    return Conv(fx.channels0, fx.channels1, fx.kernel0, fx.kernel1);
}

// Whole-line check of the warning; the source line number may be anything.
void ExpectWarningLine(const std::string& out) {
    static const std::regex kLine(
        R"(\[WARNING\]\[EstimateRanks\]\[-?[0-9]+\] Warning: estimate rank is 0, please check if )"
        R"(pretrained weight is correct\.\n)");
    EXPECT_TRUE(std::regex_match(out, kLine)) << out;
}

TEST(RankfitMakeDivisible, WorkedExamples) {
    struct Row {
        int value, divisor, minValue;
        TdError status;
        unsigned int out;
    };
    const Row rows[] = {
        {20, 16, 16, TD_SUCCESS, 32},  // 16 < 0.9 * 20 = 18: one step up
        {40, 16, 16, TD_SUCCESS, 48},
        {5, 16, 16, TD_SUCCESS, 16},  // 0 raised to the minimum
        {27, 16, 16, TD_SUCCESS, 32},
        {32, 16, 16, TD_SUCCESS, 32},
        {51, 16, 16, TD_SUCCESS, 48},  // 48 >= 45.9 stays
        {55, 16, 16, TD_SUCCESS, 64},  // 48 < 49.5
        {0, 16, 16, TD_SUCCESS, 16},
        {0, 16, 0, TD_SUCCESS, 0},
        {2147483647, 16, 16, TD_SUCCESS, 2147483648U},  // no 32-bit overflow
        {-1, 16, 16, TD_INVALID_PARAM, 7},
        {20, -16, 16, TD_INVALID_PARAM, 7},
        {20, 16, -1, TD_INVALID_PARAM, 7},
        {20, 0, 16, TD_INVALID_PARAM, 7},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.value << " " << r.divisor << " " << r.minValue);
        unsigned int out = 7;
        EXPECT_EQ(TD::MakeDivisible(out, r.value, r.divisor, r.minValue), r.status);
        EXPECT_EQ(out, r.out);
    }
}

TEST(RankfitChecks, CheckAndCheckScalar) {
    EXPECT_EQ(TD::Check(TD_SUCCESS, 32, 192), 32);
    EXPECT_EQ(TD::Check(TD_SUCCESS, 32, 20), 20);
    EXPECT_EQ(TD::Check(TD_INVALID_PARAM, 32, 192), 192);
    EXPECT_EQ(TD::Check(TD_NULL_DATA, 0, 5), 5);

    EXPECT_TRUE(TD::CheckScalar(-1, false));
    EXPECT_FALSE(TD::CheckScalar(-1, true));
    EXPECT_TRUE(TD::CheckScalar(0, true));
    EXPECT_TRUE(TD::CheckScalar(-1.0, false));
    EXPECT_FALSE(TD::CheckScalar(-1.0, true));
    EXPECT_TRUE(TD::CheckScalar(-0.0, true));
    EXPECT_FALSE(TD::CheckScalar(kNaN, false));
    EXPECT_FALSE(TD::CheckScalar(kInf, false));
    EXPECT_TRUE(TD::CheckScalar(1.7976931348623157e308, true));
    EXPECT_TRUE(TD::CheckScalar(0U));
}

TEST(RankfitFastFilterConv, Table) {
    struct Row {
        const char* what;
        ConvInfo info;
        int expected;
    };
    const Row rows[] = {
        {"channels1 < channels0", Conv(128, 64, 3, 3), 1},
        {"wider kernel0", Conv(128, 64, 5, 3), 2},
        {"channels1 >= channels0", Conv(64, 128, 3, 3), 3},
        {"channels1 >= channels0, wider kernel0", Conv(64, 128, 5, 3), 4},
        {"equal channels", Conv(64, 64, 3, 3), 3},
        {"cmin 32 and kmin <= 6", Conv(64, 32, 3, 3), 0},
        {"small channels, kernel 7", Conv(8, 8, 7, 7), 3},
        {"cmin * kmin = 15", Conv(5, 5, 3, 3), 0},
        {"kmin 2", Conv(128, 128, 2, 3), 0},
        {"stride 3", Conv(128, 64, 3, 3, 3, 1), 0},
        {"stride 2", Conv(128, 64, 3, 3, 1, 2), 1},
        {"groups 2", Conv(128, 64, 3, 3, 1, 1, 1, 1, 2), 0},
        {"dilation 2", Conv(128, 64, 3, 3, 1, 1, 1, 2), 0},
        {"zero dilation and groups accepted", Conv(128, 64, 3, 3, 1, 1, 0, 0, 0), 1},
        {"negative dilation accepted (signed)", Conv(128, 64, 3, 3, 1, 1, -1, 1, 1), 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(FastFilterConv(&r.info), r.expected);
    }
    EXPECT_EQ(FastFilterConv(nullptr), 0);
}

TEST(RankfitTau, ElementWise) {
    Vector z;
    Fill(z, {5.0, 10.0});
    Vector t;
    ASSERT_EQ(TD::Tau(t, z, 1.0), TD_SUCCESS);
    ASSERT_EQ(t.GetLength(), 2U);
    EXPECT_EQ(t.data[0], 0.5 * (3.0 + std::sqrt(5.0)));
    EXPECT_EQ(t.data[1], 0.5 * (8.0 + std::sqrt(60.0)));
    Vector empty;
    ASSERT_EQ(TD::Tau(t, empty, 0.5), TD_SUCCESS);
    EXPECT_EQ(t.GetLength(), 0U);
}

TEST(RankfitSigma2, ObjectiveMatchesReferenceBitForBit) {
    for (const Spectrum& fx : Spectra()) {
        SCOPED_TRACE(fx.name);
        Vector s;
        Fill(s, fx.values);
        Vector normalised;  // the search runs on the spectrum scaled to upper = 1
        ASSERT_EQ(s.Mul(normalised, 1.0 / std::sqrt(fx.scale), false), TD_SUCCESS);
        for (const auto& probe : fx.probes) {
            double objective = 0.0;
            ASSERT_EQ(TD::Sigma2(objective, probe.sigma2, fx.L, fx.M, normalised), TD_SUCCESS);
            EXPECT_EQ(objective, probe.objective) << "sigma2 " << probe.sigma2;
        }
    }
    double objective = 1.0;
    Vector s;
    Fill(s, {1.0});
    EXPECT_EQ(TD::Sigma2(objective, 1.0, 0, 4, s), TD_INVALID_PARAM);
    EXPECT_EQ(TD::Sigma2(objective, 1.0, 1, 0, s), TD_INVALID_PARAM);
    Vector empty;
    EXPECT_EQ(TD::Sigma2(objective, 1.0, 1, 4, empty), TD_INVALID_PARAM);
    EXPECT_EQ(objective, 1.0);
}

TEST(RankfitArgMin, MatchesScipyBoundedBrent) {
    for (const Spectrum& fx : Spectra()) {
        SCOPED_TRACE(fx.name);
        Vector s;
        Fill(s, fx.values);
        Vector normalised;
        ASSERT_EQ(s.Mul(normalised, 1.0 / std::sqrt(fx.scale), false), TD_SUCCESS);
        double sigma2 = -1.0;
        ASSERT_EQ(TD::ArgMin(sigma2, fx.lower, fx.upper, fx.L, fx.M, normalised, 1e-5, 500), TD_SUCCESS);
        // Same iteration and arithmetic as the reference: identical bits.
        EXPECT_EQ(sigma2, fx.sigma2Normalised);
        // The evaluation limit ends the search early and still succeeds.
        ASSERT_EQ(TD::ArgMin(sigma2, fx.lower, fx.upper, fx.L, fx.M, normalised, 1e-5, 3), TD_SUCCESS);
        EXPECT_EQ(sigma2, fx.sigma2Maxfun3);
    }
}

TEST(RankfitArgMin, SplitSteps) {
    EXPECT_EQ(TD::UpdateP(2.0, 1.0), -2.0);
    EXPECT_EQ(TD::UpdateP(2.0, -1.0), 2.0);
    EXPECT_EQ(TD::UpdateP(2.0, 0.0), 2.0);
    EXPECT_EQ(TD::UpdateSI(-0.5), -1.0);
    EXPECT_EQ(TD::UpdateSI(0.0), 1.0);
    EXPECT_EQ(TD::UpdateSI(-0.0), 1.0);

    TD::BrentState st{};
    st.a = 0.0;
    st.b = 1.0;
    st.xf = 0.5;
    st.xm = 0.5;
    st.tol1 = 0.01;
    st.tol2 = 0.02;
    st.rat = 7.0;
    EXPECT_FALSE(TD::Calculation1(st, 0.5, 1.0, 1.0));    // |p| >= |q r / 2|
    EXPECT_FALSE(TD::Calculation1(st, -0.6, 1.0, 10.0));  // step leaves [a, b]
    EXPECT_EQ(st.rat, 7.0);
    EXPECT_TRUE(TD::Calculation1(st, 0.125, 1.0, 10.0));
    EXPECT_EQ(st.rat, 0.125);
    EXPECT_TRUE(TD::Calculation1(st, 0.49, 1.0, 10.0));  // lands within tol2 of b: a tol1 step toward xm
    EXPECT_EQ(st.rat, 0.01);
    st.xm = 0.25;
    EXPECT_TRUE(TD::Calculation1(st, -0.49, 1.0, 10.0));
    EXPECT_EQ(st.rat, -0.01);

    st.xm = 0.5;
    TD::Calculation2(st);  // xf >= xm: toward a
    EXPECT_EQ(st.e, -0.5);
    EXPECT_EQ(st.rat, 0.3819660112501051 * -0.5);

    // Worse point left of xf: it becomes a and, being better than fnfc, the new nfc.
    st = TD::BrentState{};
    st.a = 0.0;
    st.b = 1.0;
    st.xf = 0.5;
    st.fx = 1.0;
    st.nfc = 0.7;
    st.fnfc = 3.0;
    st.fulc = 0.9;
    st.ffulc = 4.0;
    st.x = 0.4;
    st.fu = 2.0;
    TD::Calculation4(st);
    EXPECT_EQ(st.a, 0.4);
    EXPECT_EQ(st.nfc, 0.4);
    EXPECT_EQ(st.fnfc, 2.0);
    EXPECT_EQ(st.fulc, 0.7);
    EXPECT_EQ(st.ffulc, 3.0);
    // Better point right of xf: xf becomes a and everything shifts.
    st.x = 0.6;
    st.fu = 0.5;
    TD::Calculation3(st);
    EXPECT_EQ(st.a, 0.5);
    EXPECT_EQ(st.xf, 0.6);
    EXPECT_EQ(st.fx, 0.5);
    EXPECT_EQ(st.nfc, 0.5);
    EXPECT_EQ(st.fnfc, 1.0);
    EXPECT_EQ(st.fulc, 0.4);
    EXPECT_EQ(st.ffulc, 2.0);
}

TEST(RankfitArgMin, RejectsBadBoundsAndKeepsOutput) {
    Vector s;
    Fill(s, {3.0, 1.0});
    struct Row {
        double lower, upper, xatol;
    };
    const Row rows[] = {
        {2.0, 1.0, 1e-5},  {-1.0, 1.0, 1e-5}, {kNaN, 1.0, 1e-5}, {0.0, kInf, 1e-5},
        {0.0, kNaN, 1e-5}, {0.0, 1.0, kNaN},  {0.0, 1.0, kInf},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.lower << " " << r.upper << " " << r.xatol);
        double sigma2 = 42.0;
        EXPECT_EQ(TD::ArgMin(sigma2, r.lower, r.upper, 2, 4, s, r.xatol, 500), TD_INVALID_PARAM);
        EXPECT_EQ(sigma2, 42.0);
    }
    // A failing objective (empty spectrum) is returned, the output untouched.
    Vector empty;
    double sigma2 = 42.0;
    EXPECT_EQ(TD::ArgMin(sigma2, 0.0, 1.0, 2, 4, empty, 1e-5, 500), TD_INVALID_PARAM);
    EXPECT_EQ(sigma2, 42.0);
    // Equal bounds: no iteration, the bound itself.
    EXPECT_EQ(TD::ArgMin(sigma2, 0.25, 0.25, 2, 4, s, 1e-5, 500), TD_SUCCESS);
    EXPECT_EQ(sigma2, 0.25);
}

TEST(RankfitEvbmf, FixturesGiveReferenceRanks) {
    for (const Spectrum& fx : Spectra()) {
        SCOPED_TRACE(fx.name);
        Vector s;
        Fill(s, fx.values);
        unsigned int rank = 12345;
        ASSERT_EQ(TD::EVBMF(rank, fx.L, fx.M, s), TD_SUCCESS);
        EXPECT_EQ(static_cast<int>(rank), fx.rawRank);
        if (std::string(fx.name).find("rank") != std::string::npos) {
            EXPECT_EQ(static_cast<int>(rank), fx.trueRank);  // clean gap: the planted rank
        }
    }
}

// The estimate must not depend on the unit of the weights; the last fixture
// has no clean gap, where a search with an absolute tolerance on the raw
// scale drifts (rank 31 instead of 55 at a scale of 1e-3).
TEST(RankfitEvbmf, ScaleInvariant) {
    const double factors[] = {1e-6, 3.7e-6, 1e-5, 1e-4, 1e-3, 0.37, 1.0, 3.0, 1e2, 1e3, 7.1e4, 1e6};
    for (const Spectrum& fx : Spectra()) {
        for (double k : factors) {
            SCOPED_TRACE(testing::Message() << fx.name << " x " << k);
            std::vector<double> scaled(fx.values);
            for (double& x : scaled) {
                x *= k;
            }
            Vector s;
            Fill(s, scaled);
            unsigned int rank = 0;
            ASSERT_EQ(TD::EVBMF(rank, fx.L, fx.M, s), TD_SUCCESS);
            EXPECT_EQ(static_cast<int>(rank), fx.rawRank);
            ConvInfo info = ConvOf(fx);
            EXPECT_EQ(GetRank(&info, scaled.data(), static_cast<int>(scaled.size())), fx.getRank);
        }
    }
}

TEST(RankfitEvbmf, EdgeCases) {
    Vector s;
    unsigned int rank = 77;
    EXPECT_EQ(TD::EVBMF(rank, 0, 4, s), TD_INVALID_PARAM);
    Fill(s, {1.0, 0.5});
    EXPECT_EQ(TD::EVBMF(rank, 0, 4, s), TD_INVALID_PARAM);
    EXPECT_EQ(TD::EVBMF(rank, 2, 0, s), TD_INVALID_PARAM);
    EXPECT_EQ(TD::EVBMF(rank, -2, 4, s), TD_INVALID_PARAM);
    EXPECT_EQ(rank, 77U);

    // One value: g = 0, NaN tail, lower = 9 / (x_bar * 9); the search ends
    // near the upper bound 1 (reference 0.99999580618705), threshold > 3.
    Fill(s, {3.0});
    ASSERT_EQ(TD::EVBMF(rank, 1, 9, s), TD_SUCCESS);
    EXPECT_EQ(rank, 0U);
    const double alpha = 1.0 / 9.0;
    const double tauBar = 2.5129 * std::sqrt(alpha);
    const double xBar = (tauBar + 1.0) * (alpha / tauBar + 1.0);
    double sigma2 = 0.0;
    ASSERT_EQ(TD::ArgMin(sigma2, 9.0 / (xBar * 9.0), 1.0, 1, 9, s, 1e-5, 500), TD_SUCCESS);
    EXPECT_NEAR(sigma2, 0.99999580618705, 1e-14);
    EXPECT_EQ(9.0 / (xBar * 9.0), 0.4804473980826482);

    // All zeros: upper = lower = 0, sigma2 = 0, threshold 0, nothing above it.
    Fill(s, std::vector<double>(8, 0.0));
    rank = 77;
    ASSERT_EQ(TD::EVBMF(rank, 8, 16, s), TD_SUCCESS);
    EXPECT_EQ(rank, 0U);
    sigma2 = 5.0;
    ASSERT_EQ(TD::ArgMin(sigma2, 0.0, 0.0, 8, 16, s, 1e-5, 500), TD_SUCCESS);
    EXPECT_EQ(sigma2, 0.0);

    // L beyond the values: g indexes past the slice.
    Fill(s, {3.0, 2.0});
    EXPECT_EQ(TD::EVBMF(rank, 10, 20, s), TD_INDEX_OUT_OF_RANGE);
}

TEST(RankfitEstimateRanks, WindowAndWarning) {
    const Spectrum& fx = Spectra()[0];  // channels (64, 128), kernels (3, 3): L 192, M 384
    ASSERT_EQ(fx.L, 192);
    Vector s;
    Fill(s, fx.values);
    unsigned int rank = 0;
    // Raw rank 20 is raised to 192 / 7 = 27, rounded to 32.
    ASSERT_EQ(TD::EstimateRanks(rank, s, 192, 384, 6), TD_SUCCESS);
    EXPECT_EQ(rank, 32U);
    // With ratio 4 the window is [38, 48]: 38 rounds to 32, below 0.9 * 38, so 48.
    ASSERT_EQ(TD::EstimateRanks(rank, s, 192, 384, 4), TD_SUCCESS);
    EXPECT_EQ(rank, 48U);

    rank = 5;
    EXPECT_EQ(TD::EstimateRanks(rank, s, 191, 384, 6), TD_INVALID_PARAM);
    EXPECT_EQ(TD::EstimateRanks(rank, s, 192, 384, 0), TD_INVALID_PARAM);
    EXPECT_EQ(TD::EstimateRanks(rank, s, 192, 0, 6), TD_INVALID_PARAM);
    EXPECT_EQ(rank, 5U);

    // All zeros: raw rank 0 prints the warning once; the window still gives 32.
    Fill(s, std::vector<double>(192, 0.0));
    kalibro_test::StartCapture();
    const TdError status = TD::EstimateRanks(rank, s, 192, 384, 6);
    const std::string out = kalibro_test::CapturedText();
    ASSERT_EQ(status, TD_SUCCESS);
    EXPECT_EQ(rank, 32U);
    ExpectWarningLine(out);

    // Nothing is printed when the raw rank is not 0.
    Fill(s, fx.values);
    kalibro_test::StartCapture();
    ASSERT_EQ(TD::EstimateRanks(rank, s, 192, 384, 6), TD_SUCCESS);
    EXPECT_EQ(kalibro_test::CapturedText(), "");
}

TEST(RankfitGetRank, ReferenceAndFailureInputs) {
    for (const Spectrum& fx : Spectra()) {
        SCOPED_TRACE(fx.name);
        ConvInfo info = ConvOf(fx);
        EXPECT_EQ(GetRank(&info, fx.values.data(), static_cast<int>(fx.values.size())), fx.getRank);
        Vector s;
        Fill(s, fx.values);
        EXPECT_EQ(TD::Estimation(info, s, static_cast<unsigned int>(fx.values.size())), fx.getRank);
    }

    const Spectrum& fx = Spectra()[0];
    ConvInfo info = ConvOf(fx);
    std::vector<double> v = fx.values;
    const int n = static_cast<int>(v.size());
    EXPECT_EQ(GetRank(&info, v.data(), 0), 0);
    EXPECT_EQ(GetRank(nullptr, v.data(), 0), 0);
    EXPECT_EQ(GetRank(&info, nullptr, 5), 5);
    EXPECT_EQ(GetRank(nullptr, v.data(), n), n);
    EXPECT_EQ(GetRank(&info, v.data(), -3), -3);
    EXPECT_EQ(GetRank(&info, v.data(), n - 1), n - 1);  // count is not min(channels) * min(kernels)
    for (double bad : {kNaN, kInf, -kInf, -1e-300}) {
        SCOPED_TRACE(bad);
        std::vector<double> w = v;
        w[100] = bad;
        EXPECT_EQ(GetRank(&info, w.data(), n), n);
    }
    // All zeros: the warning, and the window's rank.
    std::vector<double> zeros(192, 0.0);
    kalibro_test::StartCapture();
    EXPECT_EQ(GetRank(&info, zeros.data(), 192), 32);
    ExpectWarningLine(kalibro_test::CapturedText());
    // Never above count: 4 values, kernel 1 x 1 and 4 channels: MakeDivisible gives 16.
    ConvInfo tiny = Conv(4, 4, 1, 1);
    const double four[4] = {4.0, 3.0, 2.0, 1.0};
    kalibro_test::StartCapture();
    EXPECT_EQ(GetRank(&tiny, four, 4), 4);
    ExpectWarningLine(kalibro_test::CapturedText());  // a flat spectrum of 4: raw rank 0
    // Geometry whose M overflows 32 bits is refused, not wrapped.
    ConvInfo huge = Conv(1, 2000000, 1, 2000000);
    const double one[1] = {1.0};
    EXPECT_EQ(GetRank(&huge, one, 1), 1);
}

}  // namespace
