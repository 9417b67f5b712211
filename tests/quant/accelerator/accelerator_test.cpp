/*
 * Tests the arithmetic of the VexaTfOp functors: quantizing, removing weight offsets, dequantizing
 * with packed scales, anti-quantizing and computing dequantization scales. Small wrappers turn
 * vectors and a layout row into parameter structures, and the Ref functions compute the expected
 * values one element at a time. Results are mostly compared bit for bit, in the larger tests with
 * 1 and with 3 threads. Outputs are filled with a sentinel beforehand, so rejected calls can be
 * shown to write nothing. The ComputeDeqScale tests share one process-wide semaphore, whose count
 * has to be taken and returned in a fixed order.
 */
#include <gtest/gtest.h>
#include <semaphore.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kalibro/kalibro.h"
#include "support/test_support.h"

namespace {

using kalibro_test::Bits;
using kalibro_test::OutputCapture;
using kalibro_test::WithThreads;
using util::ThreadPoolDevice;

// Exactly representable in float, so an untouched element can be compared with it directly.
constexpr float kSentinel = -777.25f;
const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Comparing bits lets a NaN match the same NaN and tells -0 from +0, neither of which == would do.
// The assertions stop at the first difference, but they leave just this helper and not the test
// that called it.
void ExpectSameBits(const std::vector<float>& expected, const std::vector<float>& actual, const std::string& what) {
    ASSERT_EQ(expected.size(), actual.size()) << what;
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(Bits(expected[i]), Bits(actual[i]))
            << what << " at " << i << ": " << expected[i] << " vs " << actual[i];
    }
}

// ------------------------------------------------------------ references
// Straightforward transcriptions of the accelerator arithmetic, element by
// element, with the channel formula taken literally.

int64_t ChannelOf(int64_t i, bool channelWise, bool useInnerSize, int64_t c, int64_t inner) {
    // Returns before any division, so a per-tensor layout may carry 0 channels and an inner size
    // of 0.
    if (!channelWise) {
        return 0;
    }
    // With c = 2 and inner = 3, i = 4 gives 4 / 3 = channel 1, and i = 7 wraps to 1 and gives
    // channel 0. Without slabs the channel changes with each element.
    return useInnerSize ? (i % (c * inner)) / inner : i % c;
}

float RefQuant(float x, float scale, float offset, int numBits) {
    // Half the number of levels: 8 bits give 128 and a range of -128 to 127.
    const int p = static_cast<int>(std::pow(2.0, numBits - 1));
    // std::round takes halves away from zero. The offset is added in double and the sum is rounded
    // to float once, a step that can affect the last bit.
    const float q = static_cast<float>(static_cast<double>(std::round(x * scale)) + static_cast<double>(offset));
    // The offset comes off again after the clamp, so results may lie outside the integer range: x
    // = -20 with scale 10 and offset 3 clamps -197 to -128 and returns -131.
    if (q < static_cast<float>(-p)) {
        return static_cast<float>(-p) - offset;
    }
    // std::min returns its first argument unless the second is smaller, so a NaN in q passes
    // through. With the arguments swapped it would become p - 1.
    return std::min(q, static_cast<float>(p - 1)) - offset;
}

// Builds the packed scale: the bits of m in 0 to 31, the shift in 32 to 39 and high from bit 40
// up. Pack(0.5f, 4) is 0x3F000000 with a 4 above it, 0x43F000000.
uint64_t Pack(float m, unsigned shift, uint32_t high = 0) {
    uint32_t bits;
    std::memcpy(&bits, &m, sizeof(bits));
    return static_cast<uint64_t>(bits) | (static_cast<uint64_t>(shift & 0xFFu) << 32) |
           (static_cast<uint64_t>(high) << 40);
}

float RefDequant(float acc, int multiplier, uint64_t packed) {
    // The narrowing cast keeps the low 32 bits, and memcpy reads them as a float without
    // converting the value.
    const uint32_t mBits = static_cast<uint32_t>(packed);
    float m;
    std::memcpy(&m, &mBits, sizeof(m));
    const unsigned n = static_cast<unsigned>((packed >> 32) & 0xFF);
    const float p = static_cast<float>(std::pow(2.0, n));
    // The grouping of the operations is part of the expected result: p * m first, then x times
    // that, then the division by a. Another grouping can round differently and fail the bit
    // comparison.
    const float mp = p * m;
    const float a = static_cast<float>(multiplier);
    float x = a * acc;
    // A non-zero shift divides by 2^n, rounds down and saturates to the 16-bit range: 100 with
    // shift 4 gives floor(6.25) = 6, and times 16 * 0.5 that is 48. Shift 0 skips both steps, so
    // large values pass unclamped. A NaN fails both comparisons and stays NaN.
    if (n != 0) {
        const float t = std::floor(x / p);
        x = t > 32767.0f ? 32767.0f : (t < -32768.0f ? -32768.0f : t);
    }
    return x * mp / a;
}

// A fixed seed repeats the same values in each run. They lie in [-range, range).
std::vector<float> RandomFloats(size_t n, float range, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-range, range);
    std::vector<float> v(n);
    for (float& x : v) {
        x = dist(rng);
    }
    return v;
}

// ------------------------------------------------------------ quantize

std::vector<float> Quantize(const std::vector<float>& in, float scale, float offset, int numBits) {
    // The status is checked with EXPECT because ASSERT needs a function that returns void.
    std::vector<float> out(in.size(), kSentinel);
    const VexaTfOp::QuantInputParam<float> param{static_cast<int>(in.size()), in.data(), scale, offset, numBits};
    EXPECT_EQ((VexaTfOp::LumoraQuantFunctor<ThreadPoolDevice, float>()(param, out.data())), SUCCESS);
    return out;
}

TEST(AcceleratorQuant, WorkedExamples) {
    struct Case {
        float x, scale, offset;
        int numBits;
        float expected;
    } const cases[] = {
        {12.85f, 10.0f, 0.0f, 8, 127.0f},   // 128.5 rounds to 129, clamped
        {-0.25f, 10.0f, 0.0f, 8, -3.0f},    // -2.5 rounds away from zero
        {-20.0f, 10.0f, 0.0f, 8, -128.0f},  //
        {20.0f, 10.0f, 3.0f, 8, 124.0f},    // 200 + 3 clamps to 127, minus 3
        {-20.0f, 10.0f, 3.0f, 8, -131.0f},  // -200 + 3 clamps to -128, minus 3
        {0.25f, 10.0f, 0.0f, 8, 3.0f},      // 2.5 rounds up
        {0.7f, 1.0f, 0.0f, 2, 1.0f},        // b = 2: range [-2, 1]
        {-9.0f, 1.0f, 0.0f, 2, -2.0f},      //
        {-0.3f, 1.0f, 0.0f, 8, 0.0f},       // -0 plus the offset 0 is +0
    };
    // Comparing bits matters for the last row, where a result of -0 would be equal to the expected
    // +0 under ==.
    for (const Case& c : cases) {
        const std::vector<float> out = Quantize({c.x}, c.scale, c.offset, c.numBits);
        EXPECT_EQ(Bits(out[0]), Bits(c.expected)) << c.x << " offset " << c.offset << ": " << out[0];
    }
}

TEST(AcceleratorQuant, MatchesReferenceBitForBitAtAnyThreadCount) {
    std::vector<float> in = RandomFloats(10007, 20.0f, 1);
    // Ties at every scale, signed zeros, the clamp edges, non-finite values.
    const float specials[] = {0.05f,   -0.05f, 0.15f,  -0.15f, 0.0f,  -0.0f, 12.7f,        -12.8f,     12.75f,
                              -12.85f, 1e30f,  -1e30f, kInf,   -kInf, kNan,  0.049999997f, 8388609.0f, -8388609.0f};
    // Spreads the 18 values over the indices 0 to 629, well clear of the ties written from 4000
    // on.
    for (size_t k = 0; k < sizeof(specials) / sizeof(specials[0]); ++k) {
        in[k * 37] = specials[k];
    }
    // Whole-number ties of every magnitude: x * 10 = j + 0.5.
    for (int j = -300; j < 300; ++j) {
        // Fills the indices 4000 to 4599. With scale 10 the products lie at about -299.5 to 299.5,
        // so there are ties inside the 8-bit range as well as beyond both clamp limits.
        in[4000 + static_cast<size_t>(j + 300)] = (static_cast<float>(j) + 0.5f) / 10.0f;
    }
    struct Setting {
        float scale, offset;
        int numBits;
    } const settings[] = {{10.0f, 0.0f, 8}, {10.0f, 3.0f, 8}, {7.3f, -2.5f, 4}, {1000.0f, 17.0f, 16}, {0.01f, 0.0f, 2}};
    for (const Setting& s : settings) {
        std::vector<float> expected(in.size());
        // The reference depends on the setting alone, so both thread counts are held to the same
        // values.
        for (size_t i = 0; i < in.size(); ++i) {
            expected[i] = RefQuant(in[i], s.scale, s.offset, s.numBits);
        }
        for (int threads : {1, 3}) {
            WithThreads(threads, [&] {
                ExpectSameBits(expected, Quantize(in, s.scale, s.offset, s.numBits),
                               "scale " + std::to_string(s.scale) + " threads " + std::to_string(threads));
            });
        }
    }
}

TEST(AcceleratorQuant, EmptyInputWritesNothing) {
    float out = kSentinel;
    // A length of 0 goes with a null data pointer, which must not be read.
    const VexaTfOp::QuantInputParam<float> param{0, nullptr, 1.0f, 0.0f, 8};
    EXPECT_EQ((VexaTfOp::LumoraQuantFunctor<ThreadPoolDevice, float>()(param, &out)), SUCCESS);
    EXPECT_EQ(out, kSentinel);
}

// ------------------------------------------------------------ weight offset removal

struct LayoutCase {
    const char* name;
    // When this is false one scale or offset serves the whole tensor, and useInnerSize has no
    // effect.
    bool channelWise;
    bool useInnerSize;
    int channels;
    int inner;
};

// Tests refer to rows by index: 0 as the per-tensor layout and 4 as the one with C = 2 and inner
// 3. New rows belong at the end. A larger channel count than 1000 would also need longer offset
// and scale vectors in the layout tests.
const LayoutCase kLayouts[] = {
    {"per tensor", false, false, 1, 1},
    {"per tensor ignores useInnerSize", false, true, 0, 0},
    {"channel innermost, C = 3", true, false, 3, 1},
    {"channel innermost, C = 300", true, false, 300, 1},
    {"channel in the middle, C = 2, inner 3", true, true, 2, 3},
    {"channel in the middle, C = 5, inner 37", true, true, 5, 37},
    {"channel in the middle, C = 1000, inner 1", true, true, 1000, 1},
};

std::vector<int8_t> RandomInt8(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    // Draws int because the standard distribution does not accept 8-bit types; the bounds keep the
    // cast below lossless.
    std::uniform_int_distribution<int> dist(-128, 127);
    std::vector<int8_t> v(n);
    for (int8_t& x : v) {
        x = static_cast<int8_t>(dist(rng));
    }
    return v;
}

int WeightQuant(const std::vector<int8_t>& w, const std::vector<int8_t>& offset, const LayoutCase& l,
                std::vector<float>& out) {
    // The inner size comes before the channel count here, the reverse of LayoutCase. Both are
    // ints, so swapping them would compile without an error.
    const VexaTfOp::WeightQuantInputParam<float> param{
        static_cast<int>(w.size()), w.data(), offset.data(), l.inner, l.channels, l.channelWise, l.useInnerSize};
    return VexaTfOp::LumoraWeightQuantFunctor<ThreadPoolDevice, float>()(param, out.data());
}

TEST(AcceleratorWeightQuant, WorkedExample) {
    std::vector<float> out(1, kSentinel);
    // The result -128 - 5 = -133 does not fit into int8_t, so the subtraction has to happen in a
    // wider type.
    EXPECT_EQ(WeightQuant({-128}, {5}, kLayouts[0], out), SUCCESS);
    EXPECT_EQ(out[0], -133.0f);
}

TEST(AcceleratorWeightQuant, ThreeLayoutsMatchReferenceAtAnyThreadCount) {
    // 9001 is no multiple of a full channel cycle in the channel-wise layouts, so the data ends
    // inside one. For C = 5 with inner 37 a cycle is 185 elements, and the last 121 end in channel
    // 3.
    const std::vector<int8_t> w = RandomInt8(9001, 2);
    // As many offsets as the largest layout has channels; smaller layouts read a prefix.
    const std::vector<int8_t> offset = RandomInt8(1000, 3);
    for (const LayoutCase& l : kLayouts) {
        std::vector<float> expected(w.size());
        for (size_t i = 0; i < w.size(); ++i) {
            const int64_t c = ChannelOf(static_cast<int64_t>(i), l.channelWise, l.useInnerSize, l.channels, l.inner);
            expected[i] = static_cast<float>(w[i]) - static_cast<float>(offset[static_cast<size_t>(c)]);
        }
        for (int threads : {1, 3}) {
            WithThreads(threads, [&] {
                std::vector<float> out(w.size(), kSentinel);
                ASSERT_EQ(WeightQuant(w, offset, l, out), SUCCESS) << l.name;
                ExpectSameBits(expected, out, std::string(l.name) + " threads " + std::to_string(threads));
            });
        }
    }
}

// One row for the weight functor. The layout is always made channel-wise, since the channel count
// and slab size are not needed otherwise.
struct ChannelError {
    const char* name;
    bool useInnerSize;
    int channels;
    int inner;
    const char* message;  // after "[ERROR][<function>][N] "
};

// Each row breaks one rule, so the expected message does not depend on which check runs first. The
// newline is part of the compared text.
const ChannelError kChannelErrors[] = {
    {"no channel", false, 0, 1, "channelNum = 0 should be positive for a channel-wise layout.\n"},
    {"negative channels", true, -2, 3, "channelNum = -2 should be positive for a channel-wise layout.\n"},
    {"no slab", true, 2, 0, "innerSize = 0 should be positive when useInnerSize is set.\n"},
};

TEST(AcceleratorWeightQuant, ChannelWiseWithoutChannelsIsRejected) {
    const std::vector<int8_t> w = RandomInt8(12, 4);
    const std::vector<int8_t> offset = RandomInt8(4, 5);
    for (const ChannelError& e : kChannelErrors) {
        std::vector<float> out(w.size(), kSentinel);
        // A new capture for each row keeps the message of one row out of the next comparison.
        OutputCapture capture;
        EXPECT_EQ(WeightQuant(w, offset, {e.name, true, e.useInnerSize, e.channels, e.inner}, out),
                  BAD_PARAMETERS_ERROR)
            << e.name;
        EXPECT_EQ(capture.Lines(), std::string("[ERROR][operator()][N] ") + e.message) << e.name;
        EXPECT_EQ(out, std::vector<float>(w.size(), kSentinel)) << e.name;
    }
    // Nothing to compute: the empty tensor is not an error.
    std::vector<float> out(1, kSentinel);
    OutputCapture capture;
    // Channel-wise with 0 channels would be an error for a tensor with elements. The length of 0
    // has to win, without a message and without reading the null pointers.
    const VexaTfOp::WeightQuantInputParam<float> empty{0, nullptr, nullptr, 0, 0, true, true};
    EXPECT_EQ((VexaTfOp::LumoraWeightQuantFunctor<ThreadPoolDevice, float>()(empty, out.data())), SUCCESS);
    EXPECT_EQ(capture.Lines(), "");
}

// ------------------------------------------------------------ dequantize

VexaTfOp::DequantInputParam<float> DeqParam(const std::vector<float>& acc, const std::vector<uint64_t>& scales,
                                            int multiplier, const LayoutCase& l) {
    // Filled by position, so the order must follow the structure. channelNum comes from the number
    // of scales and not from l.channels. The structure holds raw pointers into acc and scales, so
    // both vectors must outlive its use.
    return {multiplier,
            static_cast<int>(acc.size()),
            acc.data(),
            scales.data(),
            static_cast<int>(scales.size()),
            l.inner,
            l.channelWise,
            l.useInnerSize,
            "layer"};
}

std::vector<float> Dequantize(const std::vector<float>& acc, const std::vector<uint64_t>& scales, int multiplier,
                              const LayoutCase& l) {
    // One sentinel per accumulator, so an element the functor skips shows up in the comparison.
    std::vector<float> out(acc.size(), kSentinel);
    EXPECT_EQ(
        (VexaTfOp::LumoraDequantFunctor<ThreadPoolDevice, float>()(DeqParam(acc, scales, multiplier, l), out.data())),
        SUCCESS);
    return out;
}

TEST(AcceleratorDequant, WorkedExamples) {
    struct Case {
        const char* name;
        float acc;
        int multiplier;
        unsigned shift;
        float m;
        float expected;
    } const cases[] = {
        {"shift 4", 100.0f, 1, 4, 0.5f, 48.0f},                         // floor(6.25) = 6, 6 * 8
        {"shift 4, saturated high", 1e7f, 1, 4, 0.5f, 262136.0f},       // 32767 * 8
        {"shift 4, saturated low", -1e7f, 1, 4, 0.5f, -262144.0f},      // -32768 * 8
        {"shift 4, floor of a negative", -100.0f, 1, 4, 0.5f, -56.0f},  // floor(-6.25) = -7
        {"shift 0", 100.0f, 1, 0, 0.5f, 50.0f},                         // no floor, no saturation
        {"shift 0 does not saturate", 1e7f, 1, 0, 0.5f, 5e6f},          //
        {"multiplier 4, shift 1", 3.0f, 4, 1, 0.25f, 0.75f},            // floor(12 / 2) = 6; 6 * 0.5 / 4
        {"multiplier 3, shift 2", 5.0f, 3, 2, 1.0f, 4.0f},              // floor(15 / 4) = 3; 3 * 4 / 3
    };
    // The multiplier is applied before the floor and divided out at the end: 5 with multiplier 3
    // and shift 2 gives floor(15 / 4) = 3, then 3 * 4 / 3 = 4. Taking the floor first would give 1
    // * 4 = 4 here, but 0 instead of 0.75 in the row with multiplier 4.
    for (const Case& c : cases) {
        const std::vector<float> out = Dequantize({c.acc}, {Pack(c.m, c.shift)}, c.multiplier, kLayouts[0]);
        EXPECT_EQ(Bits(out[0]), Bits(c.expected)) << c.name << ": " << out[0];
    }
}

TEST(AcceleratorDequant, HighBitsOfThePackedScaleAreNotRead) {
    const std::vector<float> acc{100.0f, -37.0f};
    // Both words share the float 0.5 and shift 4 and differ from bit 40 up, so equal results show
    // that those bits have no influence.
    EXPECT_EQ(Dequantize(acc, {Pack(0.5f, 4, 0xABCDEFu)}, 1, kLayouts[0]),
              Dequantize(acc, {Pack(0.5f, 4)}, 1, kLayouts[0]));
}

TEST(AcceleratorDequant, MiddleChannelAxisTakesSlabsOfInnerSize) {
    // C = 2, innerSize = 3: elements 0-2 channel 0, 3-5 channel 1, 6-8 channel 0.
    const std::vector<float> acc(9, 10.0f);
    // The scales 1 and 2 with shift 0 turn the channel number into the output value, 10 or 20.
    // After element 5 the channels start again at 0.
    const std::vector<float> out = Dequantize(acc, {Pack(1.0f, 0), Pack(2.0f, 0)}, 1, kLayouts[4]);
    EXPECT_EQ(out, (std::vector<float>{10, 10, 10, 20, 20, 20, 10, 10, 10}));
}

TEST(AcceleratorDequant, ThreeLayoutsMatchReferenceAtAnyThreadCount) {
    std::vector<float> acc = RandomFloats(12011, 2e6f, 6);
    for (size_t i = 0; i < acc.size(); i += 3) {
        acc[i] = std::round(acc[i]);  // accumulators are integers in practice
    }
    // A NaN stays NaN on each path, while the infinities saturate when the shift is not 0. These
    // four indices are not among the rounded ones.
    acc[5] = kNan;
    acc[11] = kInf;
    acc[17] = -kInf;
    acc[23] = -0.0f;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> mDist(-0.01f, 0.01f);
    std::uniform_int_distribution<unsigned> shiftDist(0, 12);
    std::vector<uint64_t> scales(1000);
    for (uint64_t& s : scales) {
        // Random bits above the shift, so a functor that reads more than the low 40 bits would
        // differ from the reference.
        s = Pack(mDist(rng), shiftDist(rng), static_cast<uint32_t>(rng()) & 0xFFFFFFu);
    }
    // Fixes the two extremes: shift 0 skips the floor, and shift 31 divides by so much that finite
    // values here end up as 0 or -1. Layouts with three or more channels use both.
    scales[1] = Pack(0.5f, 0);
    scales[2] = Pack(0.5f, 31);
    for (const LayoutCase& l : kLayouts) {
        // The vector is cut to the channel count because DeqParam passes its size as channelNum. A
        // per-tensor layout needs one scale even where its row says 0 channels.
        const std::vector<uint64_t> used(scales.begin(), scales.begin() + std::max(l.channels, 1));
        // A negative multiplier changes the sign before the floor: 3 times -2 with shift 2 gives
        // floor(-1.5) = -2, where multiplier 2 would give 1.
        for (int multiplier : {1, 3, -2}) {
            std::vector<float> expected(acc.size());
            for (size_t i = 0; i < acc.size(); ++i) {
                const int64_t c =
                    ChannelOf(static_cast<int64_t>(i), l.channelWise, l.useInnerSize, l.channels, l.inner);
                expected[i] = RefDequant(acc[i], multiplier, used[static_cast<size_t>(c)]);
            }
            for (int threads : {1, 3}) {
                WithThreads(threads, [&] {
                    ExpectSameBits(expected, Dequantize(acc, used, multiplier, l),
                                   std::string(l.name) + " multiplier " + std::to_string(multiplier) + " threads " +
                                       std::to_string(threads));
                });
            }
        }
    }
}

TEST(AcceleratorDequant, MissingChannelsAreRejected) {
    const std::vector<float> acc(12, 5.0f);
    const std::vector<uint64_t> scales{Pack(1.0f, 0), Pack(1.0f, 0)};
    struct Case {
        const char* name;
        int channels;
        int inner;
        bool channelWise;
        bool useInnerSize;
        const char* message;
    } const cases[] = {
        {"per tensor without a scale", 0, 1, false, false,
         "channelNum = 0, there is no packed dequantization scale.\n"},
        {"channel-wise without a scale", 0, 1, true, false,
         "channelNum = 0, there is no packed dequantization scale.\n"},
        {"negative channel count", -1, 1, true, true, "channelNum = -1, there is no packed dequantization scale.\n"},
        {"no slab", 2, 0, true, true, "innerSize = 0 should be positive when useInnerSize is set.\n"},
        {"negative slab", 2, -3, true, true, "innerSize = -3 should be positive when useInnerSize is set.\n"},
    };
    for (const Case& c : cases) {
        VexaTfOp::DequantInputParam<float> param =
            DeqParam(acc, scales, 1, {c.name, c.channelWise, c.useInnerSize, 0, c.inner});
        // Replaces the 2 that DeqParam took from the scales. The 0 given as the layout's channel
        // count above is not used.
        param.channelNum = c.channels;
        std::vector<float> out(acc.size(), kSentinel);
        OutputCapture capture;
        EXPECT_EQ((VexaTfOp::LumoraDequantFunctor<ThreadPoolDevice, float>()(param, out.data())), BAD_PARAMETERS_ERROR)
            << c.name;
        // The message names LumoraDequantInternelCpu and not operator(), unlike the one from the
        // weight functor.
        EXPECT_EQ(capture.Lines(), std::string("[ERROR][LumoraDequantInternelCpu][N] ") + c.message) << c.name;
        EXPECT_EQ(out, std::vector<float>(acc.size(), kSentinel)) << c.name;
    }
}

TEST(AcceleratorDequant, ParameterLayout) {
    // The string member closes the structure; innerSize follows channelNum.
    using P = VexaTfOp::DequantInputParam<float>;
    // DeqParam and WeightQuant fill these structures by position, so moving a member could send a
    // value to the wrong one without a compile error. The checks cover the order and not exact
    // offsets.
    EXPECT_LT(offsetof(P, multiplier), offsetof(P, length));
    EXPECT_LT(offsetof(P, data), offsetof(P, deqScale));
    EXPECT_LT(offsetof(P, channelNum), offsetof(P, innerSize));
    EXPECT_LT(offsetof(P, useInnerSize), offsetof(P, layerName));
    using W = VexaTfOp::WeightQuantInputParam<float>;
    EXPECT_LT(offsetof(W, innerSize), offsetof(W, channelNum));
}

// ------------------------------------------------------------ anti-quantize

TEST(AcceleratorAntiQuant, ScalesEveryElement) {
    const std::vector<float> in = RandomFloats(1001, 128.0f, 8);
    for (int threads : {1, 3}) {
        WithThreads(threads, [&] {
            std::vector<float> out(in.size(), kSentinel);
            const VexaTfOp::AntiQuantInputParam<float> param{static_cast<int>(in.size()), in.data(), 0.037f};
            ASSERT_EQ((VexaTfOp::LumoraAntiQuantFunctor<ThreadPoolDevice, float>()(param, out.data())), SUCCESS);
            for (size_t i = 0; i < in.size(); ++i) {
                // The expected value is a single float multiplication, so the result has to match
                // to the last bit.
                ASSERT_EQ(Bits(out[i]), Bits(in[i] * 0.037f)) << i;
            }
        });
    }
}

// ------------------------------------------------------------ ComputeDeqScale

int SemValue() {
    // Stays -1 if the count cannot be read, a value that matches neither 0 nor 1 in the checks.
    int v = -1;
    sem_getvalue(&VexaTfOp::Initializer::GetInstance().sem, &v);
    return v;
}

// The host initialises the semaphore with count one and holds it (count 0)
// around ComputeDeqScale.
class ComputeDeqScaleTest : public testing::Test {
protected:
    // Runs once before the tests of this suite. The 0 keeps the semaphore inside the process, and
    // the 1 is its starting count.
    static void SetUpTestSuite() { ASSERT_EQ(sem_init(&VexaTfOp::Initializer::GetInstance().sem, 0, 1), 0); }
    void SetUp() override {
        // Takes the single count, so each test body starts in the state ComputeDeqScale expects
        // from its caller.
        ASSERT_EQ(sem_wait(&VexaTfOp::Initializer::GetInstance().sem), 0);
        ASSERT_EQ(SemValue(), 0);
    }
    void TearDown() override {
        // Posts only if the test still holds the semaphore. The check after it then catches a
        // surplus post, which would leave 2, and makes sure the next SetUp does not block.
        if (SemValue() == 0) {
            sem_post(&VexaTfOp::Initializer::GetInstance().sem);
        }
        EXPECT_EQ(SemValue(), 1);
    }
};

TEST_F(ComputeDeqScaleTest, SuccessLeavesTheSemaphoreToTheCaller) {
    const std::vector<float> w{0.5f, 2.0f, 1e-3f};
    std::vector<float> deq(3, kSentinel);
    OutputCapture capture;
    EXPECT_EQ(VexaTfOp::ComputeDeqScale<float>(deq.data(), w.data(), 0.25f, 3), SUCCESS);
    EXPECT_EQ(capture.Lines(), "");
    EXPECT_EQ(deq, (std::vector<float>{0.125f, 0.5f, 1e-3f * 0.25f}));
    EXPECT_EQ(SemValue(), 0) << "not posted on success";
    // A length of 0 succeeds even with null pointers and a data scale of 0, which is an error as
    // soon as there is an element.
    EXPECT_EQ(VexaTfOp::ComputeDeqScale<float>(nullptr, nullptr, 0.0f, 0), SUCCESS);
    EXPECT_EQ(SemValue(), 0);
}

TEST_F(ComputeDeqScaleTest, FailurePostsOnceAndStopsAtTheFailingElement) {
    struct Case {
        const char* name;
        float dataScale;
        std::vector<float> weight;
        // Index of the first product that is not a normal number. In the subnormal row 1e-20 * 1
        // still passes, while 1e-20 * 1e-20 = 1e-40 lies below the smallest normal float. In the
        // overflow row 1e30 * 1e10 exceeds the largest float.
        size_t failing;
    } const cases[] = {
        {"zero data scale", 0.0f, {1.0f, 2.0f}, 0},
        {"overflow to infinity", 1e30f, {1e-30f, 1e10f, 1.0f}, 1},
        {"subnormal product", 1e-20f, {1.0f, 1e-20f, 1.0f}, 1},
        {"NaN weight scale", 1.0f, {1.0f, 1.0f, kNan, 1.0f}, 2},
        {"zero times infinity", 0.0f, {kInf}, 0},
    };
    for (const Case& c : cases) {
        std::vector<float> deq(c.weight.size(), kSentinel);
        OutputCapture capture;
        EXPECT_EQ(VexaTfOp::ComputeDeqScale<float>(deq.data(), c.weight.data(), c.dataScale,
                                                   static_cast<int>(c.weight.size())),
                  DEQ_SCALE_ERROR)
            << c.name;
        // The failure is reported through the status and the semaphore alone; nothing is printed.
        EXPECT_EQ(capture.Lines(), "") << c.name;
        EXPECT_EQ(SemValue(), 1) << c.name << ": posted exactly once";
        for (size_t i = 0; i < deq.size(); ++i) {
            // The failing product itself is still written, and the elements after it keep the
            // sentinel. For the NaN row this means that indices 0 to 2 are written and 3 is not.
            const float expected = i <= c.failing ? c.dataScale * c.weight[i] : kSentinel;
            EXPECT_EQ(Bits(deq[i]), Bits(expected)) << c.name << " at " << i;
        }
        // Takes back the count that the failing call posted. The next row then starts at 0 again,
        // and after the last row TearDown finds the semaphore held.
        ASSERT_EQ(sem_wait(&VexaTfOp::Initializer::GetInstance().sem), 0);  // hold it again
    }
}

}  // namespace
