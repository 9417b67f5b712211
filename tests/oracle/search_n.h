#ifndef TESTS_QUANT_SEARCH_SEARCH_ORACLE_H
#define TESTS_QUANT_SEARCH_SEARCH_ORACLE_H

// The shift-bit searches written out plainly, one step after another, as the
// reference the library's fused and parallel paths must match bit for bit.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace oracle {

inline int ClipInt(int q) {
    return q < -32768 ? -32768 : (q > 32767 ? 32767 : q);
}

template <typename T>
inline T ClipReal(T q) {
    if (q < static_cast<T>(-32768)) {
        return static_cast<T>(-32768);
    }
    if (q > static_cast<T>(32767)) {
        return static_cast<T>(32767);
    }
    return q;
}

// Integer form: truncating division, e in 32 bits, squared in double.
inline double IntError(int x, int f) {
    const int q = ClipInt(x / f);
    const double e = static_cast<double>(q * f - x);
    return e * e;
}

// Float form: floor in float, one fused multiply-add in float, squared in double.
inline double FloatError(float x, int f) {
    const float ff = static_cast<float>(f);
    const float q = ClipReal(std::floor(x / ff));
    const double e = static_cast<double>(std::fma(q, ff, -x));
    return e * e;
}

inline int FirstMin(const std::vector<double>& sums) {  // sums[0 .. 15] for N = 1 .. 16
    int best = 0;
    for (int k = 1; k < 16; ++k) {
        if (sums[k] < sums[best]) {
            best = k;
        }
    }
    return best + 1;
}

inline std::vector<int> ShiftBits(const std::vector<std::vector<int>>& lists) {
    std::vector<int> result;
    for (const auto& list : lists) {
        std::vector<double> sums(16, 0.0);
        for (int n = 1; n <= 16; ++n) {
            double sum = 0.0;
            for (int x : list) {
                sum += IntError(x, 1 << n);
            }
            sums[n - 1] = sum;
        }
        result.push_back(FirstMin(sums));
    }
    return result;
}

// SearchNInternelCpu step by step: round into quant, one error pass per shift,
// then float-accumulated group sums. doubleSums switches the accumulator to
// double (only to show a case depends on the precision).
inline std::vector<int> SearchN(const std::vector<std::vector<float>>& lists, const std::vector<float>& scales,
                                bool perTensor, std::vector<float>* quantOut = nullptr, bool doubleSums = false) {
    const int count = static_cast<int>(lists.size());
    const int perList = count == 0 ? 0 : static_cast<int>(lists[0].size());
    const int total = perList * count;
    std::vector<float> quant(total);
    for (int i = 0; i < total; ++i) {
        const int c = i / perList;
        quant[i] = std::round(lists[c][i - c * perList] / scales[c]);
    }
    std::vector<double> errors(total);
    const int groups = perTensor ? 1 : count;
    const int groupLength = perTensor ? total : perList;
    std::vector<std::vector<double>> sums(groups);
    for (int n = 1; n <= 16; ++n) {
        for (int i = 0; i < total; ++i) {
            errors[i] = FloatError(quant[i], 1 << n);
        }
        for (int g = 0; g < groups; ++g) {
            float acc = 0.0f;
            double accD = 0.0;
            for (int i = g * groupLength; i < (g + 1) * groupLength; ++i) {
                acc = static_cast<float>(static_cast<double>(acc) + errors[i]);
                accD += errors[i];
            }
            sums[g].push_back(doubleSums ? accD : static_cast<double>(acc));
        }
    }
    std::vector<int> bits;
    for (int g = 0; g < groups; ++g) {
        bits.push_back(FirstMin(sums[g]));
    }
    if (quantOut != nullptr) {
        *quantOut = quant;
    }
    return bits;
}

// SearchNV2AccumulateError step by step in T.
template <typename T>
inline T V2Error(T v, int f) {
    const T ff = static_cast<T>(f);
    const T q = ClipReal(std::floor(v / ff));
    const T e = std::fma(ff, q, -v);
    if (sizeof(T) == sizeof(float)) {
        return static_cast<T>(static_cast<double>(e) * static_cast<double>(e));
    }
    return e * e;
}

template <typename T>
inline void V2Accumulate(const std::vector<std::vector<T>>& data, std::vector<std::vector<T>>& acc,
                         const std::vector<float>& scales, bool perTensor) {
    const size_t perList = data[0].size();
    const size_t total = data.size() * perList;
    std::vector<T> v(total);
    for (size_t i = 0; i < total; ++i) {
        const size_t c = i / perList;
        v[i] = std::round(data[c][i % perList] / static_cast<T>(scales[c]));
    }
    std::vector<T> err(total);
    for (int n = 1; n <= 16; ++n) {
        for (size_t i = 0; i < total; ++i) {
            err[i] = V2Error(v[i], 1 << n);
        }
        const size_t groups = perTensor ? 1 : acc.size();
        const size_t length = perTensor ? total : perList;
        for (size_t g = 0; g < groups; ++g) {
            T sum = 0;
            for (size_t i = g * length; i < (g + 1) * length; ++i) {
                sum += err[i];
            }
            acc[g][n - 1] += sum;
        }
    }
}

template <typename T>
inline bool SameBits(const T& a, const T& b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Bit-identical, except that any NaN matches any NaN (NaN signs and payloads
// are not part of the definition).
template <typename T>
inline bool SameValue(T a, T b) {
    return (std::isnan(a) && std::isnan(b)) || SameBits(a, b);
}

}  // namespace oracle

// One captured ERROR line: "[ERROR][func][<digits>] " + message, and nothing else.
inline ::testing::AssertionResult IsOneErrorLine(const std::string& out, const std::string& func,
                                                 const std::string& message) {
    const std::string head = "[ERROR][" + func + "][";
    const std::string tail = "] " + message;
    if (out.size() < head.size() + tail.size() + 1 || out.compare(0, head.size(), head) != 0 ||
        out.compare(out.size() - tail.size(), tail.size(), tail) != 0) {
        return ::testing::AssertionFailure() << "got \"" << out << "\"";
    }
    const std::string line = out.substr(head.size(), out.size() - head.size() - tail.size());
    for (char ch : line) {
        if (ch < '0' || ch > '9') {
            return ::testing::AssertionFailure() << "got \"" << out << "\"";
        }
    }
    return ::testing::AssertionSuccess();
}

#endif
