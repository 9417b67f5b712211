#ifndef TESTS_SUPPORT_TEST_SUPPORT_H
#define TESTS_SUPPORT_TEST_SUPPORT_H

// Helpers every kernel test shares: whole-line log comparison, thread-count
// sweeps and bit patterns of floats.

#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace kalibro_test {

// Replaces the source-line number of every "[LEVEL][function][line] " prefix by
// N, so whole log lines can be compared.
inline std::string MaskLineNumbers(const std::string& text) {
    static const std::regex line(R"(\]\[-?[0-9]+\] )");
    return std::regex_replace(text, line, "][N] ");
}

// Captures standard output from construction until Lines().
class OutputCapture {
public:
    OutputCapture() { testing::internal::CaptureStdout(); }
    std::string Lines() { return MaskLineNumbers(testing::internal::GetCapturedStdout()); }
};

// Runs the body with the given OpenMP team size and restores the previous one.
template <typename Body>
void WithThreads(int threads, Body&& body) {
    const int previous = omp_get_max_threads();
    omp_set_num_threads(threads);
    body();
    omp_set_num_threads(previous);
}

inline uint32_t Bits(float v) {
    uint32_t u;
    std::memcpy(&u, &v, sizeof(u));
    return u;
}

inline uint64_t Bits(double v) {
    uint64_t u;
    std::memcpy(&u, &v, sizeof(u));
    return u;
}

// Element-wise equality of bit patterns; stops at the first difference and
// names its index.
template <typename T>
void ExpectBitsEqual(const std::vector<T>& expected, const std::vector<T>& actual, const std::string& what) {
    ASSERT_EQ(expected.size(), actual.size()) << what;
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(Bits(expected[i]), Bits(actual[i])) << what << " at " << i << ": " << expected[i] << " vs "
                                                       << actual[i];
    }
}

}  // namespace kalibro_test

#endif
