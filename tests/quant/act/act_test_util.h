#ifndef TESTS_QUANT_ACT_ACT_TEST_UTIL_H
#define TESTS_QUANT_ACT_ACT_TEST_UTIL_H

#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <cstring>
#include <regex>
#include <string>

namespace act_test {

// Captured standard output with every source-line number replaced by N, so
// whole log lines can be compared.
class OutputCapture {
public:
    OutputCapture() { testing::internal::CaptureStdout(); }
    std::string Lines() {
        const std::string out = testing::internal::GetCapturedStdout();
        return std::regex_replace(out, std::regex(R"(\]\[-?[0-9]+\] )"), "][N] ");
    }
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

}  // namespace act_test

#endif
