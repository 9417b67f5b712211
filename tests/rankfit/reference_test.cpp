// The fused objective and the allocation-free estimate against the estimator
// as first written (tests/oracle/evbmf.h) on a few hundred seeded random spectra:
// every point the search evaluates gives the same objective bits, the search
// ends on the same bits, and the raw rank and GetRank are the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "oracle/evbmf.h"
#include "rankfit/rankfit.h"
#include "support/test_support.h"

namespace {

using namespace TensorDecompose;
using TD = TensorDecomposition;
using kalibro_test::Bits;

struct Case {
    int L;
    int M;
    std::vector<double> values;  // at least L of them
};

// Spectra of several shapes: a planted rank over a noise bulk, a smooth decay,
// ties and trailing zeros, unsorted values (whose bounds the search may
// refuse), extreme units, and more values than L.
std::vector<Case> RandomCases() {
    std::mt19937_64 rng(0x5EED2026);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const int widths[] = {1, 2, 3, 5, 8, 9, 16, 17, 33, 64, 100, 192, 256, 300};
    std::vector<Case> cases;
    for (int round = 0; round < 25; ++round) {
        for (int L : widths) {
            const int kind = static_cast<int>(cases.size() % 6);
            const int M = (kind == 5 && L > 2) ? std::max(1, L / 2) : L * (1 + static_cast<int>(rng() % 4));
            const int length = kind == 5 ? L + 1 + static_cast<int>(rng() % 7) : L;
            std::vector<double> s(static_cast<size_t>(length));
            const int rank = static_cast<int>(rng() % static_cast<uint64_t>(L + 1));
            const double noise = 0.05 + unit(rng);
            for (int i = 0; i < length; ++i) {
                const double bulk = noise * std::sqrt(static_cast<double>(M)) * (1.0 + std::sqrt(unit(rng)));
                switch (kind) {
                    case 0:  // planted rank
                        s[i] = bulk +
                               (i < rank ? 5.0 * noise * std::sqrt(static_cast<double>(M)) * (1.0 + unit(rng)) : 0.0);
                        break;
                    case 1:  // smooth decay, no gap
                        s[i] = 30.0 * std::exp(-i / (1.0 + 20.0 * unit(rng))) + bulk;
                        break;
                    case 2:  // ties and zeros
                        s[i] = i >= length - rank / 2 ? 0.0 : std::round(4.0 * bulk) / 4.0;
                        break;
                    case 3:  // unsorted
                        s[i] = bulk * (1.0 + 10.0 * unit(rng) * unit(rng));
                        break;
                    case 4:  // extreme units
                        s[i] = bulk * (round % 2 == 0 ? 1e-150 : 1e150);
                        break;
                    default:  // M < L or more values than L
                        s[i] = bulk + (i < rank ? 3.0 * bulk : 0.0);
                        break;
                }
            }
            if (kind != 3) {
                std::sort(s.begin(), s.end(), [](double a, double b) { return a > b; });
            }
            cases.push_back(Case{L, M, std::move(s)});
        }
    }
    return cases;
}

void Fill(Vector& v, const std::vector<double>& values) {
    ASSERT_EQ(v.Create(values.data(), static_cast<unsigned int>(values.size())), TD_SUCCESS);
}

TEST(RankfitReference, SameObjectiveBitsSearchAndRankOnRandomSpectra) {
    const std::vector<Case> cases = RandomCases();
    ASSERT_GE(cases.size(), 300U);
    size_t evaluations = 0;
    for (size_t c = 0; c < cases.size(); ++c) {
        const Case& k = cases[c];
        SCOPED_TRACE(testing::Message() << "case " << c << " L " << k.L << " M " << k.M);
        std::vector<evbmf_reference::Evaluation> trace;
        evbmf_reference::Search search{};
        const unsigned int expectedRank = evbmf_reference::Evbmf(k.L, k.M, k.values, &search, &trace);

        Vector searched;
        Fill(searched, search.searched);
        for (const evbmf_reference::Evaluation& e : trace) {
            double f = 0.0;
            ASSERT_EQ(TD::Sigma2(f, e.x, k.L, k.M, searched), TD_SUCCESS);
            ASSERT_EQ(Bits(f), Bits(e.f)) << "sigma2 " << e.x << ": " << f << " vs " << e.f;
        }
        evaluations += trace.size();
        if (!trace.empty()) {
            double sigma2 = -1.0;
            ASSERT_EQ(TD::ArgMin(sigma2, search.lower, search.upper, k.L, k.M, searched, 1e-5, 500), TD_SUCCESS);
            const double expected =
                evbmf_reference::ArgMin(search.lower, search.upper, k.L, k.M, search.searched, 1e-5, 500);
            ASSERT_EQ(Bits(sigma2), Bits(expected));
        }

        Vector s;
        Fill(s, k.values);
        unsigned int rank = 0xDEAD;
        ASSERT_EQ(TD::EVBMF(rank, k.L, k.M, s), TD_SUCCESS);
        EXPECT_EQ(rank, expectedRank);

        // GetRank as the layer (L x 1, M x 1) whose matrix has this spectrum.
        if (k.L <= k.M && static_cast<int>(k.values.size()) == k.L) {
            ConvInfo info{k.L, k.M, 1, 1, 1, 1, 1, 1, 1};
            const int ratio = k.L < 256 ? 6 : 4;
            const int clamped = std::max(k.L / (ratio + 1), std::min(static_cast<int>(expectedRank), k.L / ratio));
            unsigned int rounded = 0;
            ASSERT_EQ(TD::MakeDivisible(rounded, clamped, 16, 16), TD_SUCCESS);
            testing::internal::CaptureStdout();  // a raw rank of 0 prints its warning
            const int got = GetRank(&info, k.values.data(), k.L);
            testing::internal::GetCapturedStdout();
            EXPECT_EQ(got, std::min(k.L, static_cast<int>(rounded)));
        }
    }
    EXPECT_GT(evaluations, 3000U);
}

// The objective on hand-picked values that take every branch: z above and
// below x̄, z exactly x̄, z = 0 (ln 0 = -inf) and sigma2 = 0 (NaN values, in
// neither group).
TEST(RankfitReference, ObjectiveEdgeValues) {
    const double alpha = 0.5;
    const double tauBar = 2.5129 * std::sqrt(alpha);
    const double xBar = (tauBar + 1.0) * (alpha / tauBar + 1.0);
    const std::vector<double> s = {std::sqrt(xBar * 8.0), 7.0, 3.0, 1.0, 0.25, 0.0};
    Vector v;
    Fill(v, s);
    for (double sigma2 : {1.0, 0.125, 1e-300, 1e300, 0.0}) {
        SCOPED_TRACE(sigma2);
        double f = 0.0;
        ASSERT_EQ(TD::Sigma2(f, sigma2, 4, 8, v), TD_SUCCESS);
        const double expected = evbmf_reference::Sigma2(sigma2, 4, 8, s);
        EXPECT_TRUE(Bits(f) == Bits(expected) || (std::isnan(f) && std::isnan(expected))) << f << " vs " << expected;
    }
}

}  // namespace
