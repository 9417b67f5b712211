#ifndef KALIBRO_COMMON_QUANT_MATH_H
#define KALIBRO_COMMON_QUANT_MATH_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// 2^(b-1) in double: the half range of b-bit codes, exact for every b
// (b = 0 gives 0.5). The one place the power is formed.
inline double HalfRange(unsigned int numBits) {
    return std::pow(2.0, static_cast<double>(numBits) - 1.0);
}

// Truncating conversions with defined results out of range: NaN gives 0,
// values beyond the type's range give its nearest limit (as the reference
// target's conversion does).
__attribute__((always_inline)) inline int32_t SaturateToInt32(double value) {
    if (!(value == value)) {
        return 0;
    }
    if (value <= -2147483648.0) {
        return INT32_MIN;
    }
    if (value >= 2147483647.0) {
        return INT32_MAX;
    }
    return static_cast<int32_t>(value);
}

inline uint32_t SaturateToUint32(double value) {
    if (!(value > 0.0)) {
        return 0;
    }
    if (value >= 4294967295.0) {
        return UINT32_MAX;
    }
    return static_cast<uint32_t>(value);
}

// Signed b-bit range [-2^(b-1), 2^(b-1) - 1] truncated to 32-bit integers.
// Beyond 32 bits the bounds saturate to the int limits instead of overflowing.
struct QuantBounds {
    int lo;
    int hi;
};

inline QuantBounds GetQuantBounds(unsigned int numBits) {
    const double half = HalfRange(numBits);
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

// Strict updates: a NaN never replaces an extreme, and of equal values
// (zeros of either sign) the one met first stays.
template <typename T>
inline void UpdateMinMax(T x, T& minV, T& maxV) {
    if (x < minV) {
        minV = x;
    }
    if (x > maxV) {
        maxV = x;
    }
}

// Folds a partial pair (a lane's extremes) into the running pair.
template <typename T>
inline void FoldMinMax(T partMin, T partMax, T& minV, T& maxV) {
    if (partMin < minV) {
        minV = partMin;
    }
    if (partMax > maxV) {
        maxV = partMax;
    }
}

// Element-order scan of p[0, n) into the running pair.
template <typename T>
inline void ScanMinMax(const T* p, size_t n, T& minV, T& maxV) {
    for (size_t i = 0; i < n; ++i) {
        UpdateMinMax(p[i], minV, maxV);
    }
}

// pow(v, 3.0) of a float v widened to double, bit for bit, mostly without
// calling pow. The exact cube is hi + lo: v*v is exact in double (48 bits) and
// the fused multiply-add gives the rounding error lo of hi = (v*v)*v. glibc's
// pow (2.28 on) is not correctly rounded but stays within 0.54 ulp of the exact
// value. Where hi is not a power of two and
// |lo| < kCubeMargin * ulp(hi), every other double lies more than
// (1 - kCubeMargin) > 0.54 ulp from the exact cube, so pow returns hi. Near the
// rounding boundary, at powers of two, zero, infinity and NaN pow is called.
constexpr double kCubeMargin = 0.4375;
constexpr uint64_t kDoubleExponentMask = 0x7FF0000000000000ull;
constexpr uint64_t kDoubleMantissaMask = 0x000FFFFFFFFFFFFFull;

inline bool CubeIsRounded(double hi, double lo) {
    uint64_t bits;
    std::memcpy(&bits, &hi, sizeof(bits));
    const uint64_t exponent = bits & kDoubleExponentMask;
    if ((bits & kDoubleMantissaMask) == 0 || exponent == 0 || exponent == kDoubleExponentMask) {
        return false;
    }
    // ulp(hi) = 2^(e - 52): the exponent field lowered by 52 (hi is at least
    // 2^-447 for a float argument, far above the subnormal range).
    const uint64_t ulpBits = exponent - (52ull << 52);
    double ulp;
    std::memcpy(&ulp, &ulpBits, sizeof(ulp));
    return std::fabs(lo) < kCubeMargin * ulp;
}

__attribute__((always_inline)) inline double PowCube(float value) {
    const double v = static_cast<double>(value);
    const double square = v * v;
    const double hi = square * v;
    const double lo = std::fma(square, v, -hi);
    return CubeIsRounded(hi, lo) ? hi : std::pow(v, 3.0);
}

}  // namespace util

#endif
