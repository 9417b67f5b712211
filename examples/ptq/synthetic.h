#ifndef KALIBRO_EXAMPLES_PTQ_SYNTHETIC_H
#define KALIBRO_EXAMPLES_PTQ_SYNTHETIC_H

// A deterministic stand-in for a trained convolution layer, so the example
// runs without any files. Only integer and exactly rounded float arithmetic is
// used (no libm), so every platform produces the same tensors bit for bit.

#include <cstdint>
#include <vector>

namespace ptq {

// Default synthetic shapes: weights [Co, Ci, Kh, Kw], activations [N, Ci, H, W].
constexpr uint64_t kSynthOutChannels = 16;
constexpr uint64_t kSynthInChannels = 32;
constexpr uint64_t kSynthKernel = 3;
constexpr uint64_t kSynthSamples = 8;
constexpr uint64_t kSynthSpatial = 16;

namespace internal {

class SplitMix64 {
public:
    explicit SplitMix64(uint64_t seed) : state_(seed) {}
    uint64_t Next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, 1) with 53 random bits.
    double Uniform() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }
    // Bell-shaped, mean 0, variance 1: the sum of four uniforms (Irwin-Hall),
    // centred and scaled by sqrt(3).
    double Bell() {
        const double sum = Uniform() + Uniform() + Uniform() + Uniform();
        return (sum - 2.0) * 1.7320508075688772;
    }

private:
    uint64_t state_;
};

}  // namespace internal

// Weights whose spread grows eightfold from the first output channel to the
// last, as trained layers often show (per-channel quantization pays off), and
// whose mean shifts from channel to channel, so that the layer's output
// channels differ in range and get different shift bits.
inline std::vector<double> SyntheticWeights(uint64_t co, uint64_t ci, uint64_t kh, uint64_t kw) {
    internal::SplitMix64 rng(0x5eed0001ull);
    std::vector<double> w(co * ci * kh * kw);
    const uint64_t perChannel = ci * kh * kw;
    for (uint64_t c = 0; c < co; ++c) {
        // 0.01 * 2^(3c/(Co-1)) piecewise linearly: 0.01 .. 0.08.
        const double t = co > 1 ? static_cast<double>(c) / static_cast<double>(co - 1) : 0.0;
        const double spread = 0.01 * (1.0 + 7.0 * t);
        const double mean = spread * 0.5 * static_cast<double>(c % 4);
        for (uint64_t j = 0; j < perChannel; ++j) {
            w[c * perChannel + j] = static_cast<double>(static_cast<float>(mean + spread * rng.Bell()));
        }
    }
    return w;
}

// Activations shaped like post-ReLU feature maps: a bell-shaped response per
// channel with its own gain and bias, cut at zero, plus one outlier in about
// 1500 values at five to ten times the channel's typical size.
inline std::vector<double> SyntheticActivations(uint64_t n, uint64_t ci, uint64_t h, uint64_t w) {
    internal::SplitMix64 rng(0x5eed0002ull);
    std::vector<double> a(n * ci * h * w);
    const uint64_t plane = h * w;
    for (uint64_t s = 0; s < n; ++s) {
        for (uint64_t c = 0; c < ci; ++c) {
            const double gain = 0.5 + 0.25 * static_cast<double>(c % 5);
            const double bias = 0.1 * static_cast<double>(c % 3) - 0.1;
            for (uint64_t j = 0; j < plane; ++j) {
                double v = gain * rng.Bell() + bias;
                if (rng.Next() % 1500 == 0) {
                    v = gain * (5.0 + 5.0 * rng.Uniform());
                }
                a[(s * ci + c) * plane + j] = v > 0.0 ? static_cast<double>(static_cast<float>(v)) : 0.0;
            }
        }
    }
    return a;
}

}  // namespace ptq

#endif
