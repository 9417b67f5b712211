/*
 * Exercises the quantization functors by calling them on small inputs and comparing results,
 * mostly bit for bit, with reference formulas written out here or with values worked by hand.
 * Output buffers start out filled with sentinel values, so a test can tell which elements a call
 * wrote and which it left alone. The ARQ and NUQ groups also follow state across calls: a
 * calibration call stores scales, offsets and, for NUQ, cluster levels, and later calls take these
 * from the saved buffers instead of deriving them again. Failure cases check the status together
 * with the exact captured log text and the outputs that must stay unwritten.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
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

// A value that float represents exactly and that the expected results here do not contain, so
// plain equality is enough to recognise an element nobody wrote.
constexpr float kSentinel = -777.25f;
constexpr int kIntSentinel = 0x5A5A5A5A;
const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Compares bit patterns, so a result that is off by one rounding step fails and NaN inputs can
// still be compared. The size check comes first because the loop indexes both vectors by the
// expected length. ASSERT leaves only this helper: the calling test carries on after a mismatch.
void ExpectSameBits(const std::vector<float>& expected, const std::vector<float>& actual, const std::string& what) {
    ASSERT_EQ(expected.size(), actual.size()) << what;
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(Bits(expected[i]), Bits(actual[i]))
            << what << " at " << i << ": " << expected[i] << " vs " << actual[i];
    }
}

// The fixed seed makes a run repeatable, with values from lo up to but not including hi. The
// distribution's algorithm is left to the standard library, so the numbers may differ between
// platforms; expected results must be computed from the returned vector and not hard-coded.
std::vector<float> RandomFloats(size_t n, float lo, float hi, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (float& x : v) {
        x = dist(rng);
    }
    return v;
}

// ------------------------------------------------------------ ULQ and clip bounds

// The ULQ forward pass written out: per-tensor fake quantization between
// lowest * s and (lowest + 255) * s at 8 bits.
float RefUlq(float x, float s, int lowest) {
    // The upper bound is computed in double and then narrowed, while the lower bound is a plain
    // float product. Since results are compared by bits, the precision of each operation must stay
    // as it is. With lowest = -127 and s = 0.0078441 the bounds are about 1.0040 and -0.9962.
    const float clipMax = static_cast<float>((static_cast<double>(lowest) + 255.0) * static_cast<double>(s));
    const float clipMin = static_cast<float>(lowest) * s;
    const float c = x < clipMin ? clipMin : (x > clipMax ? clipMax : x);
    // std::round takes halves away from zero. For x = 0.5 and s = 0.0078441 the quotient is 63.74,
    // which rounds to 64 and returns about 0.5020.
    return static_cast<float>(static_cast<double>(std::round(c / s)) * static_cast<double>(s));
}

TEST(UlqFunctor, WorkedExampleAndArqOffset) {
    // The values cover both clipped ends, zero and a near tie: 0.0039 / 0.0078441 is 0.497, just
    // under half a step, so it must round to code 0.
    const std::vector<float> in{-2.0f, -1.0f, -0.3f, 0.0f, 0.0039f, 0.5f, 1.0f, 3.0f};
    float clipMax = 1.0f;
    float clipMin = -1.0f;
    std::vector<float> out(in.size(), kSentinel);
    float scale = kSentinel;
    int offset = kIntSentinel;
    float maxOut = kSentinel;
    float minOut = kSentinel;
    const VexaTfOp::Input<float> input{in.data(), static_cast<int>(in.size()), &clipMax, &clipMin};
    const VexaTfOp::Output<float> output{out.data(), &scale, &offset, &maxOut, &minOut};
    for (int threads : {1, 3}) {
        // The extra parentheses around the functor call keep the comma in its template argument
        // list from being read as a macro argument separator. The ASSERT inside the lambda returns
        // from the lambda only, so the checks below still run after a failure.
        WithThreads(threads,
                    [&] { ASSERT_EQ((VexaTfOp::UlqFunctor<ThreadPoolDevice, float>()(input, output, 8)), SUCCESS); });
        // The clip range 1 - (-1) = 2 spread over the 255 steps of 8 bits, plus a small constant.
        // It is written in float arithmetic throughout because the next line compares bits.
        const float s = 2.0f / 255.0f + 1e-6f;  // about 0.0078441
        EXPECT_EQ(Bits(scale), Bits(s));
        EXPECT_EQ(offset, -1) << "lowest code round(-127.48) = -127 becomes -128 - (-127)";
        // The reported bounds are the ones passed in, not the slightly shifted ends that the codes
        // can reach, about -0.9962 and 1.0040.
        EXPECT_EQ(maxOut, 1.0f);
        EXPECT_EQ(minOut, -1.0f);
        for (size_t i = 0; i < in.size(); ++i) {
            EXPECT_EQ(Bits(out[i]), Bits(RefUlq(in[i], s, -127))) << in[i];
        }
    }
}

// Goes the opposite way from the previous test: the lowest code is -128 - offset, and the highest
// lies 255 steps above it. With a scale of 0.5 the two bounds must therefore be 127.5 apart.
TEST(ClipCalculate, InvertsTheOffsetConversion) {
    const float scale = 0.5f;
    const int offset = -1;
    float clipMax = kSentinel;
    float clipMin = kSentinel;
    ASSERT_EQ((VexaTfOp::ClipCalculate<ThreadPoolDevice, float>()(&scale, &offset, &clipMax, &clipMin, 8)), SUCCESS);
    EXPECT_EQ(clipMin, -63.5f);  // lowest code 1 - 128 = -127
    EXPECT_EQ(clipMax, 64.0f);   // (255 - 127) * 0.5
}

TEST(ClipCheckFunctor, PinsTheMinimumThenKeepsBoundsLegal) {
    // The expected columns follow from an order of steps. A pinned minimum becomes 0 first; then a
    // maximum below the minimum restores both last bounds; otherwise a negative maximum or a
    // positive minimum is replaced on its own. Hence {-1, -3} with pinning ends at {5, -5}: after
    // pinning, -1 is below 0, and the restored minimum is -5, not 0.
    struct Case {
        const char* name;
        float clipMax, clipMin;
        bool zeroMin;
        float expMax, expMin, expLastMax, expLastMin;
    } const cases[] = {
        // last bounds start at 5 / -5
        {"both rejected", 2.0f, 3.0f, false, 5.0f, -5.0f, 5.0f, -5.0f},
        {"negative maximum", -1.0f, -3.0f, false, 5.0f, -3.0f, 5.0f, -3.0f},
        {"positive minimum", 2.0f, 1.0f, false, 2.0f, -5.0f, 2.0f, -5.0f},
        {"legal", 2.0f, -1.0f, false, 2.0f, -1.0f, 2.0f, -1.0f},
        {"minimum pinned to 0", 2.0f, 1.0f, true, 2.0f, 0.0f, 2.0f, 0.0f},
        {"pinned, maximum negative", -1.0f, -3.0f, true, 5.0f, -5.0f, 5.0f, -5.0f},
    };
    for (const Case& c : cases) {
        float clipMax = c.clipMax;
        float clipMin = c.clipMin;
        // The last bounds are both input and output: they supply the fallback and afterwards hold
        // the accepted pair. They are set again for each case so that one case cannot feed the
        // next.
        float lastMax = 5.0f;
        float lastMin = -5.0f;
        EXPECT_EQ(
            (VexaTfOp::ClipCheckFunctor<ThreadPoolDevice, float>()(&clipMax, &clipMin, lastMax, lastMin, c.zeroMin)),
            SUCCESS);
        EXPECT_EQ(clipMax, c.expMax) << c.name;
        EXPECT_EQ(clipMin, c.expMin) << c.name;
        EXPECT_EQ(lastMax, c.expLastMax) << c.name;
        EXPECT_EQ(lastMin, c.expLastMin) << c.name;
    }
    // ClipRecord stores the current bounds without choosing between them. Starting the last bounds
    // at 0 makes both writes visible.
    float clipMax = 7.0f;
    float clipMin = -2.0f;
    float lastMax = 0.0f;
    float lastMin = 0.0f;
    EXPECT_EQ((VexaTfOp::ClipRecord<ThreadPoolDevice, float>()(&clipMax, &clipMin, lastMax, lastMin)), SUCCESS);
    EXPECT_EQ(lastMax, 7.0f);
    EXPECT_EQ(lastMin, -2.0f);
}

// Runs the same cases for both counter types. Fractions are cut toward zero, so -2.7 gives -2 and
// not -3. A counter of 1e12 exceeds the int range, where a bare C++ conversion would be undefined,
// so the expected result is the largest int.
template <typename T>
void CheckBatchCounter() {
    struct Case {
        T counter;
        int batchNum;
    } const cases[] = {{T(3.9), 3}, {T(0), 0}, {T(-2.7), -2}, {T(1e12), INT32_MAX}};
    for (const Case& c : cases) {
        int batchNum = kIntSentinel;
        EXPECT_EQ((VexaTfOp::GetBatchNum<ThreadPoolDevice, T>()(c.counter, batchNum)), SUCCESS);
        EXPECT_EQ(batchNum, c.batchNum) << c.counter;
    }
    // The increment happens in place. 3 and 4 are exact in both types, so plain equality is
    // enough.
    T counter = T(3.0);
    EXPECT_EQ((VexaTfOp::UpdateBatchNum<ThreadPoolDevice, T>()(counter)), SUCCESS);
    EXPECT_EQ(counter, T(4.0));
}

TEST(BatchCounter, TruncatesAndIncrements) {
    CheckBatchCounter<float>();
    CheckBatchCounter<double>();
}

// ------------------------------------------------------------ ARQ functors

// Symmetric per-channel ARQ of a KH_KW_CI_CO weight at 8 bits, written out.
struct ArqReference {
    // One scale per channel, while out has one fake-quantized value per weight, already multiplied
    // back by its scale.
    std::vector<float> scale;
    std::vector<float> out;
};

// The channel is the innermost dimension, so the weights of channel c lie at c, c + channels, c +
// 2 * channels and so on. The weight count should be a multiple of channels. The scales are
// finished in a first pass because a channel's minimum and maximum must be known before any of its
// weights can be quantized.
ArqReference RefArqKhKwCiCo(const std::vector<float>& w, int channels) {
    ArqReference r{std::vector<float>(static_cast<size_t>(channels)), std::vector<float>(w.size())};
    for (int c = 0; c < channels; ++c) {
        float mn = FLT_MAX;
        float mx = -FLT_MAX;
        for (size_t j = static_cast<size_t>(c); j < w.size(); j += static_cast<size_t>(channels)) {
            mn = std::min(mn, w[j]);
            mx = std::max(mx, w[j]);
        }
        // The end with the larger magnitude sets the scale: a positive one is divided by 127, a
        // negative one by -128, so the scale is not negative. A range of -2 to 1.5 gives 2 / 128 =
        // 0.015625. When both magnitudes are equal the minimum wins, so {-1, 1} gives 1 / 128.
        const float v = std::fabs(mx) > std::fabs(mn) ? mx : mn;
        float s = v > 0 ? v / 127.0f : v / -128.0f;
        // A channel of zeros would give scale 0 and a division by zero in the second pass. Scale 1
        // avoids that and still maps zero to zero.
        if (s < FLT_EPSILON) {
            s = 1.0f;
        }
        r.scale[static_cast<size_t>(c)] = s;
    }
    for (size_t j = 0; j < w.size(); ++j) {
        const float s = r.scale[j % static_cast<size_t>(channels)];
        // The clamp matters on the positive side when the minimum set the scale. For a range of -2
        // to 1.999 the scale is 0.015625, 1.999 / 0.015625 rounds to 128, and the code must drop
        // to 127.
        const int q = std::min(127, std::max(-128, static_cast<int>(std::round(w[j] / s))));
        r.out[j] = static_cast<float>(q) * s;
    }
    return r;
}

// Owns the current and saved factors of one weight, filled with sentinels. Separate buffers let a
// test check that calibration writes both sets and that a later batch restores the current set
// from the saved one.
struct ArqBuffers {
    std::vector<float> scale, savedScale;
    std::vector<int> offset, savedOffset;
    explicit ArqBuffers(size_t c)
        : scale(c, kSentinel), savedScale(c, kSentinel), offset(c, kIntSentinel), savedOffset(c, kIntSentinel) {}
    // The returned struct holds raw pointers into the vectors, so this object must outlive the
    // call and the vectors must not be resized in between. The channel count is passed separately
    // and need not match the buffer size, which the rejection test relies on. The last value is
    // the bit count.
    VexaTfOp::WeightQuantParam Param(int channels) {
        return {scale.data(), offset.data(), savedScale.data(), savedOffset.data(), channels, 8};
    }
};

TEST(FindMaxMin, FirstBatchCalibratesLaterBatchesUseTheSavedFactors) {
    const int channels = 5;
    const std::vector<float> batch1 = RandomFloats(5 * 40, -2.0f, 1.5f, 11);
    const ArqReference ref = RefArqKhKwCiCo(batch1, channels);
    ArqBuffers b(channels);
    ASSERT_EQ((VexaTfOp::FindMaxMin<ThreadPoolDevice, float>()(static_cast<int>(batch1.size()), batch1.data(),
                                                               b.Param(channels))),
              SUCCESS);
    ExpectSameBits(ref.scale, b.scale, "scale");
    ExpectSameBits(ref.scale, b.savedScale, "saved scale");
    EXPECT_EQ(b.offset, std::vector<int>(channels, 0));
    EXPECT_EQ(b.savedOffset, std::vector<int>(channels, 0));

    // Batch 2: the operator's output buffers are refilled from the saved state.
    std::fill(b.scale.begin(), b.scale.end(), kSentinel);
    std::fill(b.offset.begin(), b.offset.end(), kIntSentinel);
    // No weights are passed here, so the saved buffers are the only source for the values that
    // replace the sentinels.
    ASSERT_EQ((VexaTfOp::IdentityScaleOffset<ThreadPoolDevice, float>()(b.Param(channels))), SUCCESS);
    ExpectSameBits(ref.scale, b.scale, "identity scale");
    EXPECT_EQ(b.offset, std::vector<int>(channels, 0));
}

TEST(FindMaxMin, FailingCalibrationLeavesTheSavedFactors) {
    // With two interleaved channels, channel 0 holds {1, +inf} and channel 1 holds {2, 3}. The
    // infinite maximum makes the scale of channel 0 infinite, which fails the whole calibration
    // although channel 1 is valid.
    std::vector<float> w{1.0f, 2.0f, kInf, 3.0f};
    ArqBuffers b(2);
    OutputCapture capture;
    EXPECT_EQ((VexaTfOp::FindMaxMin<ThreadPoolDevice, float>()(4, w.data(), b.Param(2))), NUMERICAL_ERROR);
    EXPECT_EQ(capture.Lines(),
              "[ERROR][ProcessScale][N] Not support scale is +inf.\n"
              "[ERROR][WtsArqCalibrationCpuKernel][N] ArqQuantCPU scale is illegal.\n");
    // A failed calibration must not leave factors that later batches would read back. The test
    // makes no claim about the current scale and offset buffers after the failure.
    EXPECT_EQ(b.savedScale, std::vector<float>(2, kSentinel));
    EXPECT_EQ(b.savedOffset, std::vector<int>(2, kIntSentinel));
}

TEST(ArqQuantFunctor, PerChannelSymmetricInnermostLayout) {
    // 7 * 33 values divide evenly by both channel counts used below. With one channel the same
    // data is quantized with a single scale for the whole weight.
    const std::vector<float> w = RandomFloats(7 * 33, -3.0f, 2.0f, 12);
    for (int channels : {1, 7}) {
        const ArqReference ref = RefArqKhKwCiCo(w, channels);
        std::vector<float> out(w.size(), kSentinel);
        std::vector<float> scale(static_cast<size_t>(channels), kSentinel);
        std::vector<int> offset(static_cast<size_t>(channels), kIntSentinel);
        const VexaCommon::Input<float> in{w.data(), static_cast<int>(w.size()), channels};
        ASSERT_EQ((VexaTfOp::ArqQuantFunctor<ThreadPoolDevice, float>()(
                      in, VexaCommon::Output<float>{out.data(), scale.data(), offset.data()}, 8)),
                  SUCCESS);
        ExpectSameBits(ref.scale, scale, "scale, C = " + std::to_string(channels));
        ExpectSameBits(ref.out, out, "weights, C = " + std::to_string(channels));
        EXPECT_EQ(offset, std::vector<int>(static_cast<size_t>(channels), 0));
    }
}

// Both entry points must reject the same arguments with the same log line before they touch any
// buffer. The weight vector itself is valid, so only the counts can cause the rejection.
TEST(ArqFunctors, NoChannelOrNegativeLengthIsRejected) {
    const std::vector<float> w(6, 1.0f);
    struct Case {
        int length, channels;
        const char* line;
    } const cases[] = {
        {6, 0,
         "[ERROR][operator()][N] length = 6, channelNum = 0: a weight needs a length of 0 or more and at least one "
         "channel.\n"},
        {6, -3,
         "[ERROR][operator()][N] length = 6, channelNum = -3: a weight needs a length of 0 or more and at least one "
         "channel.\n"},
        {-1, 2,
         "[ERROR][operator()][N] length = -1, channelNum = 2: a weight needs a length of 0 or more and at least one "
         "channel.\n"},
    };
    for (const Case& c : cases) {
        std::vector<float> out(w.size(), kSentinel);
        // The buffers have room for three channels whatever count the case passes, so an unwanted
        // write shows up as a changed sentinel.
        ArqBuffers b(3);
        {
            // Each capture gets its own scope, so it ends before the next begins and the two
            // calls' log lines stay apart.
            OutputCapture capture;
            const VexaCommon::Input<float> in{w.data(), c.length, c.channels};
            EXPECT_EQ((VexaTfOp::ArqQuantFunctor<ThreadPoolDevice, float>()(
                          in, VexaCommon::Output<float>{out.data(), b.scale.data(), b.offset.data()}, 8)),
                      BAD_PARAMETERS_ERROR);
            EXPECT_EQ(capture.Lines(), c.line);
        }
        {
            OutputCapture capture;
            EXPECT_EQ((VexaTfOp::FindMaxMin<ThreadPoolDevice, float>()(c.length, w.data(), b.Param(c.channels))),
                      BAD_PARAMETERS_ERROR);
            EXPECT_EQ(capture.Lines(), c.line);
        }
        EXPECT_EQ(out, std::vector<float>(w.size(), kSentinel));
        EXPECT_EQ(b.scale, std::vector<float>(3, kSentinel));
        EXPECT_EQ(b.savedScale, std::vector<float>(3, kSentinel));
    }
}

// ------------------------------------------------------------ NUQ functors

struct NuqBuffers {
    // The current factors, the factors saved for later batches and the cluster levels are kept
    // apart so that each can be refilled or checked on its own.
    std::vector<float> scale, savedScale;
    std::vector<int> offset, savedOffset, clusters;
    // These counts are what Param passes on. They are independent of the vector sizes, so an error
    // test can set them to invalid values while the buffers stay allocated.
    int channels, k;
    NuqBuffers(int c, int clusterCount)
        : scale(static_cast<size_t>(c), kSentinel),
          savedScale(static_cast<size_t>(c), kSentinel),
          offset(static_cast<size_t>(c), kIntSentinel),
          savedOffset(static_cast<size_t>(c), kIntSentinel),
          clusters(static_cast<size_t>(clusterCount), kIntSentinel),
          channels(c),
          k(clusterCount) {}
    // Fills the struct by position, so the order must match its declaration; the MemberOrder test
    // below guards that. The host context is null and the host flags are 0. The pointers stay
    // valid only while this object lives and its vectors keep their size.
    VexaTfOp::WeightNuqQuantParam Param(int steps, bool withOffset, int numBits = 8) {
        return {scale.data(),    offset.data(), nullptr, savedScale.data(), savedOffset.data(),
                clusters.data(), channels,      0,       numBits,           k,
                steps,           withOffset};
    }
    // True while all five buffers still hold only sentinels, which means that neither the current
    // nor the saved state nor the levels were written.
    bool Untouched() const {
        return scale == std::vector<float>(scale.size(), kSentinel) &&
               savedScale == std::vector<float>(scale.size(), kSentinel) &&
               offset == std::vector<int>(offset.size(), kIntSentinel) &&
               savedOffset == std::vector<int>(offset.size(), kIntSentinel) &&
               clusters == std::vector<int>(clusters.size(), kIntSentinel);
    }
};

// FakeQuantWithNuq written out: first-to-last scan over the levels.
std::vector<float> RefFakeQuantNuq(const std::vector<float>& in, const std::vector<float>& scale,
                                   const std::vector<int>& offset, const std::vector<int>& levels, int numBits) {
    // For 8 bits the codes run from -128 to 127.
    const float lo = static_cast<float>(static_cast<int>(-std::pow(2.0, numBits - 1)));
    const float hi = static_cast<float>(static_cast<int>(std::pow(2.0, numBits - 1) - 1.0));
    // Here each channel is one contiguous block of n values, unlike the interleaved layout of the
    // ARQ reference, so the channel of element i is i / n. The input size must be a multiple of
    // the channel count.
    const size_t n = in.size() / scale.size();
    std::vector<float> out(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        const size_t c = i / n;
        const float s = scale[c];
        // Below this threshold the raw value is used as the code: it is neither divided nor
        // shifted by the offset. The final step still subtracts the offset and multiplies by the
        // tiny scale.
        float code = s < 2.220446e-16f ? in[i] : in[i] / s + static_cast<float>(offset[c]);
        // Clamping also turns an infinite input into 127 or -128, so the distances computed below
        // stay finite.
        code = code < lo ? lo : (code > hi ? hi : code);
        float best = FLT_MAX;
        float level = 0.0f;
        for (int l : levels) {
            const float d = std::fabs(code - static_cast<float>(l));
            // The strict comparison keeps the first of several equally near levels. Both ties and
            // duplicate levels therefore go to the lower index.
            if (d < best) {
                best = d;
                level = static_cast<float>(l);
            }
        }
        // With level 4, offset -7 and scale 0.011 the result is 11 * 0.011 = 0.121.
        out[i] = (level - static_cast<float>(offset[c])) * s;
    }
    return out;
}

TEST(NuqFunctor, MatchesTheKernelAndSavesLevelsAndFactors) {
    const int channels = 4;
    const std::vector<float> w = RandomFloats(4 * 64, -0.8f, 1.1f, 21);
    for (bool withOffset : {false, true}) {
        // Covers calibration without refinement steps and with three of them.
        for (int steps : {0, 3}) {
            const std::string what =
                std::string(withOffset ? "offset" : "symmetric") + " steps " + std::to_string(steps);
            // The functor overwrites its input with the fake-quantized weights, so each run starts
            // from a fresh copy.
            std::vector<float> data = w;
            NuqBuffers b(channels, 16);
            VexaCommon::ThrustParam<float> thrust;
            ASSERT_EQ((VexaTfOp::NuqFunctor<ThreadPoolDevice, float>()(data.data(), static_cast<int>(data.size()),
                                                                       b.Param(steps, withOffset), thrust)),
                      SUCCESS)
                << what;
            // The same calibration through the kernel entry.
            std::vector<float> expected = w;
            std::vector<float> scale(channels);
            std::vector<int> offset(channels);
            ASSERT_EQ(VexaCommon::NuqKernel<float>(expected.data(), static_cast<unsigned>(w.size()),
                                                   {16u, withOffset, static_cast<uint32_t>(steps)},
                                                   {channels, scale.data()}, {channels, offset.data()}),
                      SUCCESS);
            ExpectSameBits(expected, data, what);
            ExpectSameBits(scale, b.scale, what + " scale");
            ExpectSameBits(scale, b.savedScale, what + " saved scale");
            EXPECT_EQ(offset, b.offset) << what;
            EXPECT_EQ(offset, b.savedOffset) << what;
            // Every fake-quantized weight is (level - o) * s for a stored level.
            const size_t n = w.size() / channels;
            for (size_t i = 0; i < w.size(); ++i) {
                const size_t c = i / n;
                bool found = false;
                // The kernel call above hands back no levels to compare with. The stored ones are
                // checked indirectly instead: each weight must be reproduced exactly by one of
                // them with its channel's scale and offset.
                for (int l : b.clusters) {
                    found = found || Bits((static_cast<float>(l) - static_cast<float>(b.offset[c])) * b.scale[c]) ==
                                         Bits(data[i]);
                }
                ASSERT_TRUE(found) << what << " at " << i;
            }
        }
    }
}

TEST(NuqFunctor, PersistenceFlowWithFakeQuantWithNuq) {
    const int channels = 3;
    const std::vector<float> batch1 = RandomFloats(3 * 50, -1.0f, 0.6f, 22);
    for (bool withOffset : {false, true}) {
        std::vector<float> calibrated = batch1;
        NuqBuffers b(channels, 8);
        VexaCommon::ThrustParam<float> thrust;
        ASSERT_EQ((VexaTfOp::NuqFunctor<ThreadPoolDevice, float>()(
                      calibrated.data(), static_cast<int>(calibrated.size()), b.Param(0, withOffset), thrust)),
                  SUCCESS);
        // Without refinement steps the saved factors and levels reproduce the
        // calibrated weights exactly.
        std::vector<float> out(batch1.size(), kSentinel);
        // This call reads the saved factors and the levels, and takes the original weights, not
        // the calibrated ones, as input.
        VexaTfOp::FakeQuantWithNuq<ThreadPoolDevice, float>()(b.Param(0, withOffset), batch1.data(), out.data(),
                                                              static_cast<int>(batch1.size()));
        ExpectSameBits(calibrated, out, "batch 1 again");

        // A later batch (weights moved by training) uses the saved state only.
        std::fill(b.scale.begin(), b.scale.end(), kSentinel);
        std::fill(b.offset.begin(), b.offset.end(), kIntSentinel);
        // Refills the current factors from the saved ones. The sentinels written just before prove
        // that the values do not remain from calibration.
        ASSERT_EQ((VexaTfOp::IdentityScaleOffsetNuq<ThreadPoolDevice, float>()(b.Param(0, withOffset))), SUCCESS);
        EXPECT_EQ(b.scale, b.savedScale);
        EXPECT_EQ(b.offset, b.savedOffset);
        std::vector<float> batch2 = batch1;
        for (size_t i = 0; i < batch2.size(); ++i) {
            // Shifts the weights by -0.03 to +0.03 in steps of 0.01, repeating every seven
            // elements, so some may move to a different level while the saved factors stay fixed.
            batch2[i] += 0.01f * static_cast<float>(i % 7) - 0.03f;
        }
        VexaTfOp::FakeQuantWithNuq<ThreadPoolDevice, float>()(b.Param(0, withOffset), batch2.data(), out.data(),
                                                              static_cast<int>(batch2.size()));
        // The expected values come from the saved state alone, which shows that the second batch
        // was not calibrated again.
        ExpectSameBits(RefFakeQuantNuq(batch2, b.savedScale, b.savedOffset, b.clusters, 8), out, "batch 2");
        // The identity form passes the weights through without quantizing them, so the copy must
        // equal the moved batch.
        std::vector<float> copy(batch2.size(), kSentinel);
        ASSERT_EQ((VexaTfOp::IdentityWeightNuq<ThreadPoolDevice, float>()(batch2.data(), copy.data(),
                                                                          static_cast<int>(batch2.size()))),
                  SUCCESS);
        EXPECT_EQ(copy, batch2);
    }
}

TEST(NuqFunctor, ScalesBelowOneMillionthAreSavedAsOne) {
    // A channel whose largest magnitude is 1e-4 gets the 8-bit scale 1e-4 / 127.
    std::vector<float> data{1e-4f, -5e-5f, 2e-5f, 0.0f, 1.0f, -0.5f, 0.25f, 0.75f};
    // Two channels of four consecutive weights share four cluster levels.
    NuqBuffers b(2, 4);
    VexaCommon::ThrustParam<float> thrust;
    ASSERT_EQ((VexaTfOp::NuqFunctor<ThreadPoolDevice, float>()(data.data(), 8, b.Param(0, false), thrust)), SUCCESS);
    // 1e-4 / 127 is about 7.9e-7 and falls under the limit, so 1 is stored. Channel 1 has 1 / 127,
    // about 0.0079, and keeps its own scale.
    EXPECT_EQ(b.scale[0], 1.0f);
    EXPECT_EQ(b.savedScale[0], 1.0f);
    EXPECT_EQ(b.scale[1], 1.0f / 127.0f);
    // The weights were quantized with the small scale itself.
    EXPECT_NEAR(data[0], 1e-4f, 1e-6f);
}

TEST(NuqFunctor, ErrorsWriteNothing) {
    // The NaN is present in all cases. In the negative-count cases only the argument message is
    // expected, so the counts must be checked before the data is examined.
    const std::vector<float> w{0.1f, kNan, 0.3f, 0.4f};
    struct Case {
        const char* name;
        int length, channels, clusters, steps;
        int status;
        const char* lines;
    } const cases[] = {
        {"negative length", -4, 2, 4, 1, BAD_PARAMETERS_ERROR,
         "[ERROR][operator()][N] length = -4, channelNum = 2, numClusters = 4, numSteps = 1: none may be "
         "negative.\n"},
        {"negative steps", 4, 2, 4, -1, BAD_PARAMETERS_ERROR,
         "[ERROR][operator()][N] length = 4, channelNum = 2, numClusters = 4, numSteps = -1: none may be "
         "negative.\n"},
        {"negative clusters", 4, 2, -4, 1, BAD_PARAMETERS_ERROR,
         "[ERROR][operator()][N] length = 4, channelNum = 2, numClusters = -4, numSteps = 1: none may be "
         "negative.\n"},
        {"NaN weight", 4, 2, 4, 1, BAD_PARAMETERS_ERROR,
         "[ERROR][CheckNuqQuantParams][N] The data contains invalid values!\n"
         "[ERROR][NuqCalibrationCpuKernel][N] Check NUQ parameters failed!\n"},
    };
    for (const Case& c : cases) {
        std::vector<float> data = w;
        NuqBuffers b(2, 4);
        // Only the counts handed to the functor change; the vectors keep room for two channels and
        // four levels.
        b.channels = c.channels;
        b.k = c.clusters;
        VexaCommon::ThrustParam<float> thrust;
        OutputCapture capture;
        EXPECT_EQ(
            (VexaTfOp::NuqFunctor<ThreadPoolDevice, float>()(data.data(), c.length, b.Param(c.steps, true), thrust)),
            c.status)
            << c.name;
        EXPECT_EQ(capture.Lines(), c.lines) << c.name;
        // The input contains NaN, which never equals itself, so the unchanged weights have to be
        // compared by bits.
        ExpectSameBits(w, data, c.name);
        EXPECT_TRUE(b.Untouched()) << c.name;
    }
}

TEST(FakeQuantWithNuq, NearestLevelWorkedExamples) {
    // Levels {3, 4} in this order, s = 1, o = 0: 3.7 selects 4; 3.5 (equal
    // distances) selects 3, the lower index.
    float scale = 1.0f;
    int offset = 0;
    std::vector<int> levels{3, 4};
    // The current scale and offset pointers are null because this functor needs only the saved
    // factors and the levels. The remaining values give one channel, host flags 0, 8 bits, two
    // levels, no steps and no offset.
    VexaTfOp::WeightNuqQuantParam p{nullptr, nullptr, nullptr, &scale, &offset, levels.data(), 1, 0, 8, 2, 0, false};
    const std::vector<float> in{3.7f, 3.5f, -500.0f, 200.0f};
    std::vector<float> out(in.size(), kSentinel);
    VexaTfOp::FakeQuantWithNuq<ThreadPoolDevice, float>()(p, in.data(), out.data(), 4);
    // -500 is clamped to -128, which is nearer to 3 than to 4 (131 against 132). 200 is clamped to
    // 127, which is nearer to 4.
    EXPECT_EQ(out, (std::vector<float>{4.0f, 3.0f, 3.0f, 4.0f}));
    // Reversed order: the tie goes to 4, now the lower index.
    levels = {4, 3};
    VexaTfOp::FakeQuantWithNuq<ThreadPoolDevice, float>()(p, in.data(), out.data(), 2);
    EXPECT_EQ(out[1], 4.0f);
}

TEST(FakeQuantWithNuq, MatchesAFirstToLastScan) {
    std::mt19937 rng(23);
    // The levels reach past both ends of the 8-bit code range, so the search is also tested with
    // levels that no clamped code can equal.
    std::uniform_int_distribution<int> levelDist(-140, 140);
    for (int k : {1, 2, 5, 16, 64, 256}) {
        std::vector<int> levels(static_cast<size_t>(k));
        for (int& l : levels) {
            l = levelDist(rng);
        }
        // Index 3 exists only for larger level counts. The repeated value must not change the
        // result, whichever copy the search finds.
        if (k > 4) {
            levels[3] = levels[1];  // duplicate levels
        }
        const int channels = 4;
        std::vector<float> in = RandomFloats(4 * 301, -3.0f, 3.0f, 24 + static_cast<unsigned>(k));
        std::vector<float> scale{0.02f, 1e-20f, 0.011f, 0.5f};  // channel 1: the code is not divided
        std::vector<int> offset{0, 3, -7, 12};
        // Midpoints between levels and the levels themselves, in the code domain.
        for (size_t j = 0; j < 100 && j < static_cast<size_t>(k); ++j) {
            // Channel 0 has offset 0, so dividing by its scale gives about level + 0.5, halfway to
            // the next integer. Channel 2 has offset -7, so adding 7 first makes its code come out
            // at about the level itself.
            in[j] = (static_cast<float>(levels[j]) + 0.5f) * scale[0];
            in[2 * 301 + j] = (static_cast<float>(levels[j]) + 7.0f) * scale[2];
        }
        // Both infinities lie in channel 0 and must end up at the levels nearest to 127 and -128.
        in[5] = kInf;
        in[6] = -kInf;
        std::vector<float> savedScale = scale;
        VexaTfOp::WeightNuqQuantParam p{
            nullptr, nullptr, nullptr, savedScale.data(), offset.data(), levels.data(), channels, 0, 8, k, 0, false};
        std::vector<float> out(in.size(), kSentinel);
        VexaTfOp::FakeQuantWithNuq<ThreadPoolDevice, float>()(p, in.data(), out.data(), static_cast<int>(in.size()));
        ExpectSameBits(RefFakeQuantNuq(in, scale, offset, levels, 8), out, "K = " + std::to_string(k));
    }
}

TEST(FakeQuantWithNuq, NoLevelCopiesNoChannelWritesNothing) {
    const std::vector<float> in{0.5f, -1.5f, 2.0f};
    float scale = 0.1f;
    int offset = 0;
    int level = 1;
    VexaTfOp::WeightNuqQuantParam p{nullptr, nullptr, nullptr, &scale, &offset, &level, 1, 0, 8, 0, 0, false};
    std::vector<float> out(3, kSentinel);
    VexaTfOp::FakeQuantWithNuq<ThreadPoolDevice, float>()(p, in.data(), out.data(), 3);
    EXPECT_EQ(out, in) << "K = 0 passes the weights through";
    // The same struct is reused with one level but no channel. The output is reset because the
    // previous call filled it, and otherwise a call that writes nothing could not be recognised.
    p.numClusters = 1;
    p.channelNum = 0;
    std::fill(out.begin(), out.end(), kSentinel);
    VexaTfOp::FakeQuantWithNuq<ThreadPoolDevice, float>()(p, in.data(), out.data(), 3);
    EXPECT_EQ(out, std::vector<float>(3, kSentinel)) << "C = 0 writes nothing";
}

TEST(WeightNuqQuantParam, MemberOrder) {
    using P = VexaTfOp::WeightNuqQuantParam;
    // The struct is initialised by position in this file, and several neighbouring members share a
    // type. Swapping two of them would still compile and silently exchange their values, so the
    // declared order is pinned here.
    const size_t offsets[] = {offsetof(P, scale),       offsetof(P, offset),      offsetof(P, hostContext),
                              offsetof(P, savedScale),  offsetof(P, savedOffset), offsetof(P, clusters),
                              offsetof(P, channelNum),  offsetof(P, hostFlags),   offsetof(P, numBits),
                              offsetof(P, numClusters), offsetof(P, numSteps),    offsetof(P, withOffset)};
    for (size_t i = 1; i < sizeof(offsets) / sizeof(offsets[0]); ++i) {
        EXPECT_LT(offsets[i - 1], offsets[i]) << i;
    }
}

// ------------------------------------------------------------ scale hand-over

struct FuseCase {
    const char* name;
    // The three vectors have one entry per channel and must be equally long, because the test
    // takes the channel count from scale alone.
    std::vector<float> scale, gamma, variance;
    float epsilon, factor;
    int status;
    std::vector<float> fused;  // expected written values; the rest stay sentinels
};

// The expected values follow |scale * gamma / sqrt(|variance + epsilon|)| * factor, with a result
// of 0 replaced by 1. For scale 0.25, gamma -4, variance -5, epsilon 1 and factor 3 this is 0.25 *
// 4 / 2 * 3 = 1.5. A NaN or infinite result ends the loop with an error after that value has been
// written.
TEST(FuseScaleWCpu, FoldsBatchNormAndStopsAtTheFirstIllegalScale) {
    const FuseCase cases[] = {
        {"worked example", {0.5f}, {2.0f}, {3.0f}, 1.0f, 1.0f, SUCCESS, {0.5f}},  // |0.5 * 2 / 2|
        {"zero gamma gives 1", {0.5f}, {0.0f}, {3.0f}, 1.0f, 1.0f, SUCCESS, {1.0f}},
        {"negative variance sum, factor 3",
         {0.25f, 1.0f},
         {-4.0f, 1.0f},
         {-5.0f, 15.0f},
         1.0f,
         3.0f,
         SUCCESS,
         {1.5f, 0.75f}},
        {"0 / 0 is NaN",
         {0.5f, 1.0f, 1.0f},
         {0.0f, 0.0f, 1.0f},
         {3.0f, -1.0f, 1.0f},
         1.0f,
         1.0f,
         FUSE_SCALE_ERROR,
         {1.0f, kNan}},
        {"infinite", {1e30f, 1.0f}, {1e30f, 1.0f}, {0.0f, 0.0f}, 1.0f, 1.0f, FUSE_SCALE_ERROR, {kInf}},
        {"NaN factor", {1.0f}, {1.0f}, {0.0f}, 1.0f, kNan, FUSE_SCALE_ERROR, {kNan}},
        {"no channel", {}, {}, {}, 1.0f, 1.0f, SUCCESS, {}},
    };
    for (const FuseCase& c : cases) {
        const size_t channels = c.scale.size();
        std::vector<float> scale = c.scale;
        std::vector<float> gamma = c.gamma;
        std::vector<float> variance = c.variance;
        std::vector<int> offset(channels);
        for (size_t i = 0; i < channels; ++i) {
            // Gives the channels the offsets -1, 2, 5 and so on, so an offset copied to the wrong
            // position is noticed.
            offset[i] = static_cast<int>(i) * 3 - 1;
        }
        float epsilon = c.epsilon;
        float factor = c.factor;
        std::vector<float> scaleOut(channels, kSentinel);
        std::vector<int> offsetOut(channels, kIntSentinel);
        std::vector<float> fused(channels, kSentinel);
        const VexaTfOp::RetrainWeightQuantParam w{scale.data(), offset.data(), scaleOut.data(), offsetOut.data(),
                                                  static_cast<int>(channels)};
        OutputCapture capture;
        EXPECT_EQ(VexaTfOp::FuseScaleWCpu(w, {gamma.data(), variance.data(), &epsilon, &factor}, fused.data()),
                  c.status)
            << c.name;
        // An illegal scale is reported through the status alone; no log line is expected even in
        // the failing cases.
        EXPECT_EQ(capture.Lines(), "") << c.name;
        for (size_t i = 0; i < channels; ++i) {
            // The length of fused marks how far the loop got, including the channel that failed.
            // For that channel the illegal scale and the offset are both written, and the channels
            // after it keep their sentinels.
            const bool written = i < c.fused.size();
            const float expected = written ? c.fused[i] : kSentinel;
            EXPECT_EQ(Bits(fused[i]), Bits(expected)) << c.name << " at " << i;
            EXPECT_EQ(Bits(scaleOut[i]), Bits(expected)) << c.name << " at " << i;
            EXPECT_EQ(offsetOut[i], written ? offset[i] : kIntSentinel) << c.name << " at " << i;
        }
    }
}

TEST(CopyDataToHost, ActivationFactorsAreCopiedThenVetted) {
    // Besides zero, NaN and infinity, 1e-39 is rejected. It is positive but below the smallest
    // normal float, about 1.18e-38, so testing only for zero would let it pass.
    struct Case {
        float scale;
        int status;
    } const cases[] = {{0.25f, SUCCESS},
                       {0.0f, COPY_SCALE_ERROR},
                       {kNan, COPY_SCALE_ERROR},
                       {kInf, COPY_SCALE_ERROR},
                       {1e-39f, COPY_SCALE_ERROR}};
    const VexaTfOp::CopyDataToHost<ThreadPoolDevice, float> copy;
    for (const Case& c : cases) {
        float scale = c.scale;
        int offset = -9;
        float scaleOut = kSentinel;
        int offsetOut = kIntSentinel;
        EXPECT_EQ(copy(VexaTfOp::DataQuantFactors{&scale, &offset, &scaleOut, &offsetOut}), c.status) << c.scale;
        EXPECT_EQ(Bits(scaleOut), Bits(c.scale)) << "copied before the check";
        EXPECT_EQ(offsetOut, -9);

        // The retrain form copies the same way and folds the weight scales only
        // after a legal activation scale.
        float dataScale = kSentinel;
        // The first call has already written these two, so they are reset to show that the retrain
        // form copies them itself.
        scaleOut = kSentinel;
        offsetOut = kIntSentinel;
        float wScale = 0.5f;
        int wOffset = 4;
        float wScaleOut = kSentinel;
        int wOffsetOut = kIntSentinel;
        float gamma = 2.0f;
        float variance = 3.0f;
        float epsilon = 1.0f;
        float factor = 1.0f;
        // Holds |0.5 * 2 / sqrt(3 + 1)| * 1 = 0.5 after a successful fold.
        float fused = kSentinel;
        EXPECT_EQ(copy(VexaTfOp::RetrainDataQuantParam{&scale, &offset, &scaleOut, &offsetOut},
                       VexaTfOp::RetrainWeightQuantParam{&wScale, &wOffset, &wScaleOut, &wOffsetOut, 1},
                       VexaTfOp::BnParam{&gamma, &variance, &epsilon, &factor}, &dataScale, &fused),
                  c.status)
            << c.scale;
        EXPECT_EQ(Bits(dataScale), Bits(c.scale));
        EXPECT_EQ(Bits(scaleOut), Bits(c.scale));
        EXPECT_EQ(offsetOut, -9);
        // An illegal activation scale must stop the call before the weight side is touched, so the
        // fused scale and both weight outputs keep their sentinels.
        const bool folded = c.status == SUCCESS;
        EXPECT_EQ(fused, folded ? 0.5f : kSentinel) << c.scale;
        EXPECT_EQ(wScaleOut, folded ? 0.5f : kSentinel) << c.scale;
        EXPECT_EQ(wOffsetOut, folded ? 4 : kIntSentinel) << c.scale;
    }
    // A legal activation scale hands on the folding's failure.
    float scale = 1.0f;
    int offset = 0;
    // The outputs are left uninitialised because only the returned status is checked below.
    float scaleOut;
    int offsetOut;
    float dataScale;
    float wScale = 0.5f;
    int wOffset = 0;
    float wScaleOut;
    int wOffsetOut;
    // With gamma, variance and epsilon all 0 the fold computes 0 / 0. The NaN is illegal, so the
    // call returns the fold's error and not the one for the activation scale.
    float gamma = 0.0f;
    float variance = 0.0f;
    float epsilon = 0.0f;
    float factor = 1.0f;
    float fused;
    EXPECT_EQ(copy(VexaTfOp::RetrainDataQuantParam{&scale, &offset, &scaleOut, &offsetOut},
                   VexaTfOp::RetrainWeightQuantParam{&wScale, &wOffset, &wScaleOut, &wOffsetOut, 1},
                   VexaTfOp::BnParam{&gamma, &variance, &epsilon, &factor}, &dataScale, &fused),
              FUSE_SCALE_ERROR);
}

TEST(FetchScaleFunctor, CopiesAtAnyThreadCount) {
    // 10001 elements do not divide evenly among three threads, so a remainder has to be handled as
    // well.
    const std::vector<float> src = RandomFloats(10001, -1.0f, 1.0f, 31);
    for (int threads : {1, 3}) {
        WithThreads(threads, [&] {
            // The extra element at the end catches a write past the requested length.
            std::vector<float> dst(src.size() + 1, kSentinel);
            ASSERT_EQ((VexaTfOp::FetchScaleFunctor<ThreadPoolDevice, float>()(dst.data(), src.data(),
                                                                              static_cast<int>(src.size()))),
                      SUCCESS);
            ExpectSameBits(src, std::vector<float>(dst.begin(), dst.end() - 1), "threads " + std::to_string(threads));
            EXPECT_EQ(dst.back(), kSentinel);
        });
    }
    float dst = kSentinel;
    // With length 0 a null source is accepted, and the destination must stay untouched.
    EXPECT_EQ((VexaTfOp::FetchScaleFunctor<ThreadPoolDevice, float>()(&dst, nullptr, 0)), SUCCESS);
    EXPECT_EQ(dst, kSentinel);
}

// ------------------------------------------------------------ retrain wrappers

TEST(RetrainWrappers, ForwardToTheKernels) {
    // ScaleArqInit: channel 0 {-1, 0.5} gives 1/128, stored as 128 reciprocal;
    // channel 1 {-1, 1} gives 1/127; channel 2 of zeros gives 1.
    const std::vector<float> data{-1.0f, -1.0f, 0.0f, 0.5f, 1.0f, 0.0f};
    std::vector<float> maxOut(3), minOut(3), scale(3, kSentinel);
    const VexaTfOp::ScaleArqInit<ThreadPoolDevice, float> init;
    ASSERT_EQ(init(6, data.data(), maxOut.data(), minOut.data(), VexaCommon::WeightUlqParam{scale.data(), 3, 8, false}),
              SUCCESS);
    // These values fit the larger of max / 127 and -min / 128: 1 / 128 exceeds 0.5 / 127, and 1 /
    // 127 exceeds 1 / 128. The ARQ reference above would give 1 / 128 for {-1, 1}, so it cannot
    // supply the expected scales here.
    EXPECT_EQ(scale, (std::vector<float>{1.0f / 128.0f, 1.0f / 127.0f, 1.0f}));
    EXPECT_EQ(maxOut, (std::vector<float>{0.5f, 1.0f, 0.0f}));
    EXPECT_EQ(minOut, (std::vector<float>{-1.0f, -1.0f, 0.0f}));
    ASSERT_EQ(init(6, data.data(), maxOut.data(), minOut.data(), VexaCommon::WeightUlqParam{scale.data(), 3, 8, true}),
              SUCCESS);
    // 1 / 128 is a power of two, so its reciprocal is exact and plain equality holds.
    EXPECT_EQ(scale[0], 128.0f);

    // WtsFakeQuant: a zero scale is taken as 1e-6 (1/1e-6 as reciprocal).
    const std::vector<float> w{3e-6f, -1.0f};
    const float zero[1] = {0.0f};
    std::vector<float> out(2, kSentinel);
    const VexaTfOp::WtsFakeQuantFunctor<ThreadPoolDevice, float> fake;
    ASSERT_EQ(fake(VexaCommon::Input<float>{w.data(), 2, 1}, out.data(), zero, 8, false), SUCCESS);
    EXPECT_EQ(out[0], 3.0f * 1e-6f);
    // -1 / 1e-6 is far below the lowest code, so it is clamped to -128 before being multiplied
    // back.
    EXPECT_EQ(out[1], -128.0f * 1e-6f);
    const float quarter[1] = {4.0f};  // reciprocal of 0.25
    // The flag says that the scale is given as a reciprocal: -1 * 4 = -4 is within range, and -4 /
    // 4 gives the weight back exactly.
    ASSERT_EQ(fake(VexaCommon::Input<float>{w.data(), 2, 1}, out.data(), quarter, 8, true), SUCCESS);
    EXPECT_EQ(out[1], -1.0f);

    // ProcessScale: {0, -2} becomes {1e-6, 2}, reciprocal {1e6, 0.5}; offsets 0.
    const std::vector<float> in{0.0f, -2.0f};
    std::vector<float> s(2);
    // The sentinels show that the offsets are actually set to 0 and not merely left alone.
    std::vector<int> o(2, kIntSentinel);
    const VexaTfOp::ProcessScale<ThreadPoolDevice, float> process;
    process(in.data(), s.data(), o.data(), 2, false);
    EXPECT_EQ(s, (std::vector<float>{1e-6f, 2.0f}));
    EXPECT_EQ(o, (std::vector<int>{0, 0}));
    // The input is a separate buffer that the first call did not change, so both forms start from
    // {0, -2}.
    process(in.data(), s.data(), o.data(), 2, true);
    EXPECT_EQ(s, (std::vector<float>{1.0f / 1e-6f, 0.5f}));
}

}  // namespace
