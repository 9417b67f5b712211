#ifndef KALIBRO_COMMON_QUANT_MATH_H
#define KALIBRO_COMMON_QUANT_MATH_H

#include <cmath>
#include <cstdint>
#include <limits>

// The quantisation arithmetic every kernel shares; no kernel re-implements a
// rounding, a clamp or a range.
namespace util {

// NaN is the only value unequal to itself.
template <typename T>
inline bool IsNan(T value) {
    return value != value;
}

// Invalid: NaN, or a magnitude beyond the largest finite value of the type.
template <typename T>
inline bool IsInvalid(T value) {
    return IsNan(value) || std::fabs(value) > std::numeric_limits<T>::max();
}

// Signed b-bit range [-2^(b-1), 2^(b-1) - 1], formed from pow(2.0, b - 1)
// truncated to 32-bit integers. Beyond 32 bits the bounds saturate to the int
// limits (as the reference target's conversion does) instead of overflowing.
struct QuantBounds {
    int lo;
    int hi;
};

inline QuantBounds GetQuantBounds(unsigned int numBits) {
    const double half = std::pow(2.0, static_cast<double>(numBits) - 1.0);
    constexpr double kIntLimit = 2147483648.0;
    if (half >= kIntLimit) {
        return {std::numeric_limits<int>::min(), std::numeric_limits<int>::max()};
    }
    return {static_cast<int>(-half), static_cast<int>(half - 1.0)};
}

// Round to nearest, ties away from zero, in the precision of the argument.
inline float RoundHalfAway(float value) {
    return std::round(value);
}
inline double RoundHalfAway(double value) {
    return std::round(value);
}

template <typename T>
inline T Clamp(T value, T lo, T hi) {
    return value < lo ? lo : (value > hi ? hi : value);
}

// Truncation to int that saturates at the int limits and maps NaN to 0, where
// a plain conversion of an out-of-range value would be undefined.
inline int ToIntSaturated(double value) {
    if (IsNan(value)) {
        return 0;
    }
    if (value >= 2147483647.0) {
        return std::numeric_limits<int>::max();
    }
    if (value <= -2147483648.0) {
        return std::numeric_limits<int>::min();
    }
    return static_cast<int>(value);
}

}  // namespace util

#endif
