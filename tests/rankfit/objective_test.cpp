// The prepared objective and its logarithms against the plain definition:
// every kept logarithm is std::log to the bit, every lane it cannot vouch for
// is handed back, and the objective over a prepared spectrum is the same bits
// as the one-pass objective on seeded random spectra and awkward values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "kalibro/common/cpu_internal.h"
#include "rankfit/objective_internal.h"
#include "support/test_support.h"

#if KALIBRO_X86

namespace {

using namespace TensorDecompose::internal;
using kalibro_test::Bits;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

#define REQUIRE_AVX2()                                                       \
    if (!util::internal::IsAvailable(util::internal::Isa::kAvx2)) {          \
        GTEST_SKIP() << "no AVX2 with FMA on this processor";                \
    }

struct BlockResult {
    std::vector<double> z;
    std::vector<double> lz;
    std::vector<uint32_t> redo;
    std::vector<uint32_t> signal;
};

BlockResult RunBlock(const std::vector<double>& s, double factor, double k, double xBar) {
    const uint32_t n = static_cast<uint32_t>(s.size());
    std::vector<double> scratch(2 * n + 1);
    for (uint32_t i = 0; i < n; ++i) {
        const double x = s[i] * factor;
        scratch[i] = x * x;
    }
    if (n != 0) {
        LogHiLoAvx2(scratch.data(), scratch.data(), scratch.data() + n, n);
    }
    ScaledLogsInput in{s.data(), factor, scratch.data(), scratch.data() + n, k, 0.0, 0.0, xBar};
    LogHiLoAvx2(&in.k, &in.lkHi, &in.lkLo, 1);
    BlockResult r{std::vector<double>(n), std::vector<double>(n), std::vector<uint32_t>(n + 1),
                  std::vector<uint32_t>(n + 1)};
    ScaledLogsBlock out{r.z.data(), r.lz.data(), r.redo.data(), r.signal.data(), 0, 0};
    ScaledLogsAvx2(in, 0, n, out);
    r.redo.resize(out.redoCount);
    r.signal.resize(out.signalCount);
    return r;
}

// Checks the block contract against the plain arithmetic; returns the share
// of lanes whose logarithm was kept.
double CheckBlock(const std::vector<double>& s, double factor, double k, double xBar) {
    const BlockResult r = RunBlock(s, factor, k, xBar);
    std::vector<bool> redo(s.size(), false);
    for (size_t j = 0; j < r.redo.size(); ++j) {
        EXPECT_LT(r.redo[j], s.size());
        if (j > 0) {
            EXPECT_LT(r.redo[j - 1], r.redo[j]);
        }
        redo[r.redo[j]] = true;
    }
    std::vector<uint32_t> signal;
    size_t kept = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const double x = s[i] * factor;
        const double z = (x * x) * k;
        EXPECT_EQ(Bits(r.z[i]), Bits(z)) << "s " << s[i];
        if (z > xBar) {
            signal.push_back(static_cast<uint32_t>(i));
        }
        if (!redo[i]) {
            ++kept;
            EXPECT_EQ(Bits(r.lz[i]), Bits(std::log(z))) << "z " << z;
        }
    }
    EXPECT_EQ(r.signal, signal);
    return s.empty() ? 1.0 : static_cast<double>(kept) / static_cast<double>(s.size());
}

TEST(RankfitExactLog, KeptLogarithmsAreTheLibraryLogBitForBit) {
    REQUIRE_AVX2();
    std::mt19937_64 gen(20261215);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        std::vector<double> s(1000);
        double k = 1.0;
        switch (round % 4) {
            case 0:  // a spectrum and a variance as the search sees them
                for (double& v : s) {
                    v = 3.0 * unit(gen);
                }
                k = std::exp(4.0 * (unit(gen) - 0.5));
                break;
            case 1:  // values over many binades
                for (double& v : s) {
                    v = std::exp(300.0 * (unit(gen) - 0.5));
                }
                k = std::exp(200.0 * (unit(gen) - 0.5));
                break;
            case 2:  // z close to 1, where ln z is small
                for (double& v : s) {
                    v = std::sqrt(1.0 + (unit(gen) - 0.5) * std::ldexp(1.0, -static_cast<int>(gen() % 50)));
                }
                k = 1.0;
                break;
            default:  // z close to powers of two, where ulps change
                for (double& v : s) {
                    v = std::sqrt(std::ldexp(1.0 + (unit(gen) - 0.5) * 1e-12, static_cast<int>(gen() % 40) - 20));
                }
                k = 1.0;
                break;
        }
        const double keptShare = CheckBlock(s, 1.0 + unit(gen), k, 2.0);
        if (round % 4 == 0) {
            EXPECT_GT(keptShare, 0.8);  // the fast path is not silently off
        }
    }
}

// Lanes the fast path cannot vouch for go back to the caller, whatever the
// block length (vector body and remainder).
TEST(RankfitExactLog, AwkwardValuesAndLengthsAreHandedBack) {
    REQUIRE_AVX2();
    const double subnormal = std::numeric_limits<double>::denorm_min();
    const std::vector<double> awkward = {0.0, -0.0, subnormal, 1e-160, 1e160, kInf, -kInf, kNan, -2.0, 1.0, 2.0, 0.5};
    for (size_t n = 0; n <= awkward.size(); ++n) {
        SCOPED_TRACE(n);
        const std::vector<double> s(awkward.begin(), awkward.begin() + static_cast<long>(n));
        CheckBlock(s, 1.0, 1.0, 2.0);
        CheckBlock(s, 1.0, 0.0, 2.0);   // k = 0: ln k is -inf
        CheckBlock(s, 1.0, kInf, 2.0);  // k = inf
        CheckBlock(s, 1.0, kNan, kNan);
    }
}

TEST(RankfitExactLog, HighAndLowPartsCarryTheLogarithm) {
    REQUIRE_AVX2();
    const std::vector<double> a = {1.0, 2.0, 0.1, 1e-300, 1e300, 1.0 + 0x1p-52, 0.99999999, 7.5, 0.0, kInf, kNan, -1.0};
    std::vector<double> hi(a.size());
    std::vector<double> lo(a.size());
    LogHiLoAvx2(a.data(), hi.data(), lo.data(), static_cast<uint32_t>(a.size()));
    for (size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(a[i]);
        if (a[i] > 0.0 && a[i] < kInf) {
            const double expected = std::log(a[i]);
            EXPECT_LE(std::fabs(hi[i] - expected), std::fabs(std::nextafter(expected, kInf) - expected));
            EXPECT_LE(std::fabs(lo[i]), std::fabs(hi[i]) * 0x1p-52);
        } else {
            EXPECT_TRUE(std::isnan(hi[i]));
        }
    }
    EXPECT_EQ(hi[0], 0.0);
    EXPECT_EQ(lo[0], 0.0);
}

// Seeded random spectra of the shapes the estimator meets, with zeros,
// infinities and NaN mixed in, both scalings, variances over eight decades.
TEST(RankfitPreparedObjective, SameBitsAsTheOnePassObjective) {
    REQUIRE_AVX2();
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    size_t evaluations = 0;
    for (int c = 0; c < 600; ++c) {
        const uint32_t n = 1 + static_cast<uint32_t>(gen() % 1300);
        const unsigned int L = n;
        const unsigned int M = n + static_cast<unsigned int>(gen() % 900);
        const double unitScale = std::pow(10.0, static_cast<double>(gen() % 40) - 20.0);
        std::vector<double> s(n);
        for (uint32_t i = 0; i < n; ++i) {
            s[i] = unitScale * (unit(gen) + (i < n / 10 ? 5.0 * unit(gen) : 0.0));
            const uint64_t pick = gen() % 400;
            s[i] = pick == 0 ? 0.0 : pick == 1 ? kInf : pick == 2 ? kNan : s[i];
        }
        if (c % 2 == 1) {
            std::sort(s.begin(), s.end(), [](double x, double y) { return x > y; });
        }
        const bool scaled = c % 3 != 0;
        const double factor = scaled ? 1.0 / (unitScale * std::sqrt(2.0)) : 1.0;
        std::vector<double> scratch(2 * static_cast<size_t>(n));
        const PreparedSpectrum prepared(s.data(), n, factor, scaled, scratch.data());
        for (int e = 0; e < 12; ++e) {
            SCOPED_TRACE(testing::Message() << "case " << c << " evaluation " << e);
            double sigma2 = std::pow(10.0, 8.0 * unit(gen) - 4.0) * (scaled ? 1.0 : unitScale * unitScale);
            sigma2 = e == 0 ? 0.0 : sigma2;
            const double expected = Objective(s.data(), n, factor, scaled, sigma2, L, M);
            ASSERT_EQ(Bits(prepared.Objective(sigma2, L, M)), Bits(expected)) << expected;
            ++evaluations;
        }
    }
    EXPECT_EQ(evaluations, 7200U);
}

}  // namespace

#endif
