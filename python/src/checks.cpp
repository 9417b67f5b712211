// Value and parameter checks shared by the binding files.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "binding.h"

namespace kalibro_py {
namespace {

// NaN and the infinities are the values whose exponent bits are all set. The
// test on the bits is an integer reduction without an early exit inside a
// block, so it vectorises; only a block that holds one is searched again.
template <typename T, typename Bits>
py::ssize_t FirstNonFinite(const T* p, py::ssize_t n, Bits exponent) {
    // Working in blocks limits the second search: with 5000 elements and a NaN at 4500, the first
    // pass clears 0 to 4095, finds a hit in 4096 to 4999, and only that block is walked again.
    constexpr py::ssize_t kBlock = 4096;
    for (py::ssize_t start = 0; start < n; start += kBlock) {
        const py::ssize_t end = std::min(n, start + kBlock);
        Bits any = 0;
        for (py::ssize_t i = start; i < end; ++i) {
            Bits bits;
            // Copying the bytes reads the bit pattern without breaking the aliasing rules, as a
            // pointer cast would.
            std::memcpy(&bits, p + i, sizeof bits);
            any |= static_cast<Bits>((bits & exponent) == exponent);
        }
        if (any != 0) {
            for (py::ssize_t i = start; i < end; ++i) {
                if (!std::isfinite(p[i])) {
                    return i;
                }
            }
        }
    }
    // Also the answer for an empty array, whose outer loop never runs.
    return -1;
}

}  // namespace

// Peels off the last axis first, since it varies fastest in C order. For shape (4, 3) and flat 10:
// 10 % 3 = 1 and 10 / 3 = 3, then 3 % 4 = 3, giving "3, 1". `flat` must name an existing element,
// so no extent is zero here.
std::string IndexText(const py::array& a, py::ssize_t flat) {
    std::vector<py::ssize_t> index(static_cast<size_t>(a.ndim()));
    for (py::ssize_t d = a.ndim() - 1; d >= 0; --d) {
        index[static_cast<size_t>(d)] = flat % a.shape(d);
        flat /= a.shape(d);
    }
    std::string text;
    for (size_t d = 0; d < index.size(); ++d) {
        text += (d == 0 ? "" : ", ") + std::to_string(index[d]);
    }
    return text;
}

// Reads a.size() consecutive elements from a.data(), so the array must already have passed
// RequireContiguous; a strided view would be read at the wrong places. Dtypes other than float32
// and float64 pass unexamined.
void RequireFinite(const py::array& a, const char* what) {
    const Dtype d = DtypeOf(a);
    py::ssize_t bad = -1;
    double value = 0.0;
    if (d == Dtype::kFloat32) {
        const float* p = static_cast<const float*>(a.data());
        bad = FirstNonFinite(p, a.size(), uint32_t{0x7F800000u});
        value = bad >= 0 ? static_cast<double>(p[bad]) : 0.0;
    } else if (d == Dtype::kFloat64) {
        const double* p = static_cast<const double*>(a.data());
        bad = FirstNonFinite(p, a.size(), uint64_t{0x7FF0000000000000u});
        value = bad >= 0 ? p[bad] : 0.0;
    }
    if (bad >= 0) {
        // A 0-d array has no index, so its message leaves out the brackets.
        const std::string where = a.ndim() == 0 ? std::string(what) : std::string(what) + "[" + IndexText(a, bad) + "]";
        throw py::value_error(where + " is " + Repr(value) + "; the values must be finite");
    }
}

std::string Repr(double value) {
    return py::repr(py::float_(value)).cast<std::string>();
}

double RequireInRange(double value, double lo, double hi, const char* what) {
    // Written as a negated conjunction because comparisons with NaN are false: testing value < lo
    // || value > hi would let NaN through.
    if (!(value >= lo && value <= hi)) {
        throw py::value_error(std::string(what) + " must lie in [" + Repr(lo) + ", " + Repr(hi) + "], not " +
                              Repr(value));
    }
    return value;
}

long long RequireInRange(long long value, long long lo, long long hi, const char* what) {
    if (value < lo || value > hi) {
        throw py::value_error(std::string(what) + " must lie in [" + std::to_string(lo) + ", " + std::to_string(hi) +
                              "], not " + std::to_string(value));
    }
    return value;
}

double RequirePositive(double value, const char* what) {
    // The negated comparison catches NaN along with zero and negatives; positive infinity passes
    // it and is stopped by isfinite.
    if (!(value > 0.0) || !std::isfinite(value)) {
        throw py::value_error(std::string(what) + " must be positive and finite, not " + Repr(value));
    }
    return value;
}

}  // namespace kalibro_py
