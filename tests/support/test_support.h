#ifndef TESTS_SUPPORT_TEST_SUPPORT_H
#define TESTS_SUPPORT_TEST_SUPPORT_H

// Helpers every test shares: captured log lines, the OpenMP team size, bit
// patterns of floats and guarded buffers.

#include <gtest/gtest.h>
#include <omp.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace kalibro_test {

// ---- captured standard output ----------------------------------------------

// Replaces the source-line number of every "[LEVEL][function][line] " prefix by
// N, so whole log lines can be compared.
inline std::string MaskLineNumbers(const std::string& text) {
    static const std::regex line(R"(\]\[-?[0-9]+\] )");
    return std::regex_replace(text, line, "][N] ");
}

inline void StartCapture() {
    testing::internal::CaptureStdout();
}
// What was printed since StartCapture, as printed.
inline std::string CapturedText() {
    return testing::internal::GetCapturedStdout();
}
// The same with line numbers masked.
inline std::string CapturedLines() {
    return MaskLineNumbers(CapturedText());
}

// Captures standard output from construction until Lines().
class OutputCapture {
public:
    OutputCapture() { StartCapture(); }
    std::string Lines() { return CapturedLines(); }
};

// ---- OpenMP team size --------------------------------------------------------

// Sets the team size for its lifetime and restores the previous one.
class ScopedThreads {
public:
    explicit ScopedThreads(int threads) : previous_(omp_get_max_threads()) { omp_set_num_threads(threads); }
    ~ScopedThreads() { omp_set_num_threads(previous_); }
    ScopedThreads(const ScopedThreads&) = delete;
    ScopedThreads& operator=(const ScopedThreads&) = delete;

private:
    int previous_;
};

// Runs the body with the given team size.
template <typename Body>
void WithThreads(int threads, Body&& body) {
    const ScopedThreads scope(threads);
    body();
}

// ---- bit patterns ------------------------------------------------------------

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
        ASSERT_EQ(Bits(expected[i]), Bits(actual[i]))
            << what << " at " << i << ": " << expected[i] << " vs " << actual[i];
    }
}

// ---- guarded buffers -----------------------------------------------------------

// n elements of T between two regions of canary bytes. The elements start as
// `fill` bytes so untouched ones are visible; CanariesIntact tells whether
// anything was written outside [data(), data() + n).
template <typename T>
class GuardedBuffer {
public:
    static constexpr size_t kGuardBytes = 32;
    static constexpr unsigned char kCanary = 0xCC;

    explicit GuardedBuffer(size_t n, unsigned char fill = 0xA5)
        : n_(n), raw_(kGuardBytes + n * sizeof(T) + kGuardBytes, kCanary) {
        std::memset(raw_.data() + kGuardBytes, fill, n * sizeof(T));
    }
    T* data() { return reinterpret_cast<T*>(raw_.data() + kGuardBytes); }
    // unsigned: the scanf_s family reads buffer sizes from its variadic
    // arguments as unsigned int.
    unsigned size() const { return static_cast<unsigned>(n_); }
    bool CanariesIntact() const {
        for (size_t i = 0; i < kGuardBytes; ++i) {
            if (raw_[i] != kCanary || raw_[kGuardBytes + n_ * sizeof(T) + i] != kCanary) {
                return false;
            }
        }
        return true;
    }
    // The n elements as bytes.
    std::string Bytes() const {
        return std::string(reinterpret_cast<const char*>(raw_.data() + kGuardBytes), n_ * sizeof(T));
    }

private:
    size_t n_;
    std::vector<unsigned char> raw_;
};

}  // namespace kalibro_test

#endif
