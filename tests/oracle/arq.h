/*
 * Finds the minimum and maximum of each channel, derives a scale and offset from them, and rounds
 * values to that integer grid and back. Calibrate comes first, and its Result feeds FakeQuantAll,
 * while Code takes one scale and offset directly. Both mappings clamp to the Lo..Hi range. Float
 * and double inputs take separate arithmetic paths, because the point at which a value is narrowed
 * or rounded decides its last bits.
 */
#ifndef KALIBRO_TESTS_ORACLE_ARQ_H
#define KALIBRO_TESTS_ORACLE_ARQ_H

// The plain scalar definition of ARQ, written straight from the algorithm with
// its int conversions: valid for inputs where those conversions are defined,
// which is every input the oracle is used on.

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

namespace arq_oracle {

// Lo and Hi bound the signed codes: 8 bits give -128 and 127.
inline int Lo(unsigned bits) {
    return static_cast<int>(-std::pow(2.0, bits - 1.0));
}
inline int Hi(unsigned bits) {
    return static_cast<int>(std::pow(2.0, bits - 1.0) - 1.0);
}

// After a failed Calibrate, scale holds one entry more than offset, since the rejected scale is
// already stored.
struct Result {
    bool ok = true;
    std::vector<float> scale;
    std::vector<int> offset;
};

// May rewrite its argument: anything below FLT_EPSILON, zero and negatives included, becomes 1.
// The second limit rejects scales whose reciprocal is under FLT_EPSILON, that is above 8388608.
inline bool LegalScale(float& s) {
    if (s < FLT_EPSILON) {
        s = 1.0f;
        return true;
    }
    return !(std::fabs(s) > FLT_MAX) && !(1.0f / s < FLT_EPSILON);
}

// Channel by channel; for KH_KW_CI_CO the whole array once per channel.
template <typename T>
Result Calibrate(const std::vector<T>& data, unsigned channels, unsigned bits, bool withOffset, bool khkwcico) {
    Result res;
    const double p = std::pow(2.0, bits - 1.0);
    const float pf = static_cast<float>(p);
    const float mf = static_cast<float>(p - 1.0);
    const size_t n = data.size() / channels;
    for (unsigned c = 0; c < channels; ++c) {
        T mn = static_cast<T>(FLT_MAX);
        T mx = static_cast<T>(-FLT_MAX);
        for (size_t j = 0; j < data.size(); ++j) {
            // Interleaved data picks every channels-th element; otherwise channel c owns the block
            // [c*n, (c+1)*n). The size must be a multiple of channels.
            const bool taken = khkwcico ? (j % channels == c) : (j >= c * n && j < (c + 1) * n);
            if (!taken) {
                continue;
            }
            if (data[j] < mn)
                mn = data[j];
            if (data[j] > mx)
                mx = data[j];
        }
        float s;
        if (!withOffset) {
            T v = std::fabs(mx) > std::fabs(mn) ? mx : mn;
            const float vf = static_cast<float>(v);
            // The end with the larger magnitude sets the scale, and a tie goes to the minimum.
            // With 8 bits, -2 gives -2 / -128 = 0.015625, while +2 is divided by 127.
            s = vf > 0 ? vf / mf : vf / (-pf);
        } else {
            // Widening the range to include zero keeps zero exactly representable.
            const T maxc = mx >= 0 ? mx : 0;
            const T minc = mn <= 0 ? mn : 0;
            const float d = pf + mf;
            if (sizeof(T) == sizeof(float)) {
                s = static_cast<float>(maxc - minc) / d;
            } else {
                s = static_cast<float>(static_cast<double>(maxc - minc) / static_cast<double>(d));
            }
        }
        res.scale.push_back(s);
        if (!LegalScale(res.scale.back())) {
            res.ok = false;
            return res;
        }
        // Reads back the value LegalScale may have replaced, so the offset matches the stored
        // scale.
        s = res.scale.back();
        int o = 0;
        if (withOffset) {
            const T minc = mn <= 0 ? mn : 0;
            if (sizeof(T) == sizeof(float)) {
                // Maps the minimum to the lowest code. For the range -1..3 at 8 bits, s = 4/255,
                // so round(63.75) - 128 = -64.
                o = static_cast<int>(static_cast<double>(std::round(static_cast<float>(-minc) / s)) +
                                     static_cast<double>(-pf));
            } else {
                o = static_cast<int>(static_cast<double>(-pf) + std::round(-static_cast<double>(minc) / s));
            }
        }
        res.offset.push_back(o);
    }
    return res;
}

inline float FakeQuant(float x, float s, int o, unsigned bits) {
    int q = static_cast<int>(static_cast<double>(o) + static_cast<double>(std::round(x / s)));
    if (q < Lo(bits))
        q = Lo(bits);
    if (q > Hi(bits))
        q = Hi(bits);
    return static_cast<float>(q - o) * s;
}
inline double FakeQuant(double x, float s, int o, unsigned bits) {
    int q = static_cast<int>(std::round(x / static_cast<double>(s)) + static_cast<double>(o));
    if (q < Lo(bits))
        q = Lo(bits);
    if (q > Hi(bits))
        q = Hi(bits);
    // The product is formed in float even for double data, then widened.
    return static_cast<double>(static_cast<float>(q - o) * s);
}

template <typename T>
std::vector<T> FakeQuantAll(const std::vector<T>& data, const Result& r, unsigned bits, bool khkwcico) {
    const size_t channels = r.scale.size();
    const size_t n = data.size() / channels;
    std::vector<T> out(data.size());
    for (size_t j = 0; j < data.size(); ++j) {
        const size_t c = khkwcico ? j % channels : j / n;
        out[j] = FakeQuant(data[j], r.scale[c], r.offset[c], bits);
    }
    return out;
}

template <typename T>
signed char Code(T x, float s, int o, unsigned bits) {
    double r = sizeof(T) == sizeof(float) ? static_cast<double>(std::round(static_cast<float>(x) / s))
                                          : std::round(static_cast<double>(x) / static_cast<double>(s));
    int q = static_cast<int>(r + static_cast<double>(o));
    if (q < Lo(bits))
        q = Lo(bits);
    if (q > Hi(bits))
        q = Hi(bits);
    // Keeps the low byte, so -128 passes through 0x80 and returns as -128.
    return static_cast<signed char>(static_cast<uint8_t>(q & 0xFF));
}

}  // namespace arq_oracle

#endif
