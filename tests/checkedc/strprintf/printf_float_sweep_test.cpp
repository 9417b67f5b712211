// Floating conversions of sprintf_s / swprintf_s against the C library's
// snprintf / swprintf over large random sweeps and the values where decimal
// rounding is hardest: halfway cases, neighbours of powers of ten, subnormals
// and the extremes. Every output must be identical.

#include <gtest/gtest.h>

#include <cfenv>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <random>
#include <string>
#include <vector>

#include "checkedc/checkedc.h"

namespace {

constexpr size_t kBuf = 512;

// Counts cases and keeps the first few mismatches for the failure message.
class Sweep {
public:
    void Check(const char* format, double v) {
        char ours[kBuf];
        char ref[kBuf];
        const int r = sprintf_s(ours, kBuf, format, v);
        const int n = std::snprintf(ref, kBuf, format, v);
        ++cases_;
        if (r != n || std::strcmp(ours, ref) != 0) {
            Fail(format, v, ours, ref);
        }
    }

    void CheckWide(const wchar_t* format, double v) {
        wchar_t ours[kBuf];
        wchar_t ref[kBuf];
        const int r = swprintf_s(ours, kBuf, format, v);
        const int n = std::swprintf(ref, kBuf, format, v);
        ++cases_;
        if (r != n || std::wcscmp(ours, ref) != 0) {
            Fail("(wide)", v, "", "");
        }
    }

    std::string Report() const { return std::to_string(failures_) + " of " + std::to_string(cases_) + first_; }
    size_t failures() const { return failures_; }

private:
    void Fail(const char* format, double v, const char* ours, const char* ref) {
        if (++failures_ <= 5) {
            uint64_t bits;
            std::memcpy(&bits, &v, sizeof(bits));
            char line[kBuf * 3];
            std::snprintf(line, sizeof(line), "\n%s of 0x%016llx: [%s] expected [%s]", format,
                          static_cast<unsigned long long>(bits), ours, ref);
            first_ += line;
        }
    }

    size_t cases_ = 0;
    size_t failures_ = 0;
    std::string first_;
};

double FromBits(uint64_t bits) {
    double v;
    std::memcpy(&v, &bits, sizeof(v));
    return v;
}

// A random finite float, uniform over bit patterns, widened to double: what
// the record file prints.
double RandomFloat(std::mt19937_64& rng) {
    for (;;) {
        const uint32_t bits = static_cast<uint32_t>(rng());
        float f;
        std::memcpy(&f, &bits, sizeof(f));
        if (std::isfinite(f)) {
            return f;
        }
    }
}

// Values where rounding to a few digits is hardest.
std::vector<double> HardValues(std::mt19937_64& rng) {
    std::vector<double> v = {0.0,   -0.0, 0.5,   1.5,       2.5,     0.125,      0.375,   9.5,      99.5,
                             999.5, 0.95, 0.995, 9.9999995, 1e-4,    9.99995e-5, 1e-5,    999999.5, 1e16,
                             1e17,  1e22, 1e23,  DBL_MAX,   DBL_MIN, 5e-324,     FLT_MAX, FLT_MIN,  1.17549421e-38,
                             1e-45, 0.1,  0.2,   0.3};
    // Neighbours of every power of ten in range.
    for (int k = -323; k <= 308; ++k) {
        const double p = std::pow(10.0, k);
        v.push_back(p);
        v.push_back(std::nextafter(p, 0.0));
        v.push_back(std::nextafter(p, INFINITY));
    }
    // Dyadic fractions a * 2^-j: exact decimal expansions ending in 5, so
    // many are ties at some precision.
    for (int j = 1; j <= 70; ++j) {
        for (int i = 0; i < 40; ++i) {
            v.push_back(std::ldexp(static_cast<double>(rng() % (1u << 24)), -j));
        }
    }
    // Integers ending in 5 and 50..0: ties for %e and %g at fewer digits.
    for (int i = 0; i < 2000; ++i) {
        uint64_t a = rng() % (1ULL << 53);
        a = a - a % 10 + 5;
        v.push_back(static_cast<double>(a));
        v.push_back(static_cast<double>(a / 100 * 100 + 50));
    }
    // Subnormals, and doubles uniform over bit patterns.
    for (int i = 0; i < 2000; ++i) {
        v.push_back(FromBits(rng() % (1ULL << 52)));
    }
    const size_t n = v.size();
    for (size_t i = 0; i < n; ++i) {
        v.push_back(-v[i]);
    }
    return v;
}

TEST(PrintfFloatSweep, RecordFormatsOnRandomFloats) {
    Sweep sweep;
    std::mt19937_64 rng(20240611);
    for (int i = 0; i < 600000; ++i) {
        const double v = RandomFloat(rng);
        sweep.Check("%.9g", v);
        if (i % 3 == 0) {
            sweep.Check("%e", v);
            sweep.Check("%f", v);
        }
    }
    EXPECT_EQ(sweep.failures(), 0u) << sweep.Report();
}

TEST(PrintfFloatSweep, EveryPrecisionOnHardValues) {
    Sweep sweep;
    std::mt19937_64 rng(7);
    const std::vector<double> values = HardValues(rng);
    char format[16];
    for (const char* t : {"e", "E", "f", "g", "G"}) {
        for (int p = 0; p <= 18; ++p) {
            std::snprintf(format, sizeof(format), "%%.%d%s", p, t);
            for (double v : values) {
                sweep.Check(format, v);
            }
        }
    }
    EXPECT_EQ(sweep.failures(), 0u) << sweep.Report();
}

TEST(PrintfFloatSweep, FlagsAndWidthsOnRandomDoubles) {
    Sweep sweep;
    std::mt19937_64 rng(99);
    const char* formats[] = {"%g",         "%.17g",   "%+.3e",     "% .5g", "%12.4f", "%-12.4e|", "%012.3f",
                             "%-+014.6g|", "%0+9.2e", "% 020.10f", "%.0f",  "%.0e",   "%#g",      "%3.1G"};
    for (int i = 0; i < 60000; ++i) {
        // Magnitudes spread over the whole range, and near 1 where %f is exact.
        const double v = i % 2 == 0 ? FromBits(rng()) : (static_cast<double>(rng() % 2000001) - 1e6) / 997.0;
        if (!std::isfinite(v)) {
            continue;
        }
        for (const char* f : formats) {
            sweep.Check(f, v);
        }
    }
    for (double v : {double{INFINITY}, -double{INFINITY}, double{NAN}, -double{NAN}}) {
        for (const char* f : formats) {
            sweep.Check(f, v);
        }
    }
    EXPECT_EQ(sweep.failures(), 0u) << sweep.Report();
}

TEST(PrintfFloatSweep, WideEngine) {
    Sweep sweep;
    std::mt19937_64 rng(5);
    for (int i = 0; i < 50000; ++i) {
        const double v = RandomFloat(rng);
        for (const wchar_t* f : {L"%.9g", L"%e", L"%-14f|", L"%+010.3E"}) {
            sweep.CheckWide(f, v);
        }
    }
    EXPECT_EQ(sweep.failures(), 0u) << sweep.Report();
}

// Another rounding mode changes the C library's digits; the output still
// follows it.
TEST(PrintfFloatSweep, FollowsTheRoundingMode) {
    Sweep sweep;
    std::mt19937_64 rng(3);
    for (int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
        ASSERT_EQ(std::fesetround(mode), 0);
        for (int i = 0; i < 2000; ++i) {
            const double v = RandomFloat(rng);
            sweep.Check("%.9g", v);
            sweep.Check("%.2e", v);
            sweep.Check("%.1f", v);
        }
    }
    std::fesetround(FE_TONEAREST);
    char buf[32];
    ASSERT_EQ(std::fesetround(FE_UPWARD), 0);
    EXPECT_EQ(sprintf_s(buf, sizeof(buf), "%.1f", 0.25), 3);
    std::fesetround(FE_TONEAREST);
    EXPECT_STREQ(buf, "0.3");
    EXPECT_EQ(sweep.failures(), 0u) << sweep.Report();
}

}  // namespace
