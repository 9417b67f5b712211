// Auxiliary kernels against plain baselines (bench_support.h RunPaired, ratio =
// kernel time / baseline time):
// - fast softmax (float) against a plain exact softmax with std::exp, single
//   thread, on the thread's CPU clock (goal: ratio <= 2); against
//   torch.softmax on the same shapes: bench/bench_softmax_torch.py;
// - DMQ balancing of 4096 channels x 4096 activations and weights against one
//   read of both tensors;
// - a 64 MiB dump against open + write + close of the same bytes, on the wall
//   clock (goal: ratio <= 1.5).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <omp.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "kalibro/kalibro.h"

namespace {

// Warms both sides up (first touches of buffers and files are not timed),
// then runs them paired.
template <typename K, typename B>
void RunWarm(benchmark::State& state, kalibro_bench::Clock clock, K&& kernel, B&& baseline) {
    kernel();
    baseline();
    kalibro_bench::RunPaired(state, {1, 1.0, clock}, kernel, baseline);
}

// ---------------------------------------------------------------- softmax

std::vector<float> Logits(size_t n) {
    std::vector<float> v(n);
    std::mt19937 rng(42);
    std::normal_distribution<float> dist(0.0f, 2.0f);
    for (float& x : v)
        x = dist(rng);
    return v;
}

// A plain exact softmax over consecutive groups: max, std::exp, sum and
// division, each a simple loop the compiler vectorises where it may (the
// in-order sum and the maximum stay sequential without fast-math, and std::exp
// has no vector variant then).
void ExactSoftmax(const float* in, float* out, int groups, int groupLength) {
    for (int g = 0; g < groups; ++g) {
        const float* x = in + static_cast<size_t>(g) * groupLength;
        float* y = out + static_cast<size_t>(g) * groupLength;
        float m = -FLT_MAX;
        for (int i = 0; i < groupLength; ++i)
            m = x[i] > m ? x[i] : m;
        for (int i = 0; i < groupLength; ++i)
            y[i] = std::exp(x[i] - m);
        float s = 0.0f;
        for (int i = 0; i < groupLength; ++i)
            s += y[i];
        for (int i = 0; i < groupLength; ++i)
            y[i] = y[i] / s;
    }
}

void BM_FastSoftmax(benchmark::State& state) {
    const int groups = static_cast<int>(state.range(0));
    const int groupLength = static_cast<int>(state.range(1));
    const int length = groups * groupLength;
    const std::vector<float> in = Logits(static_cast<size_t>(length));
    std::vector<float> out(in.size());
    std::vector<float> exact(in.size());
    VexaTfOp::SoftmaxParam param{0.5f, 1.0f / 6.0f, -4.0f, 1, length, {groups, groupLength}};
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    RunWarm(
        state, kalibro_bench::Clock::kThreadCpu,
        [&] {
            benchmark::DoNotOptimize(
                VexaTfOp::FastSoftmaxFunctor<util::ThreadPoolDevice, float>()(in.data(), out.data(), param));
            benchmark::ClobberMemory();
        },
        [&] {
            ExactSoftmax(in.data(), exact.data(), groups, groupLength);
            benchmark::ClobberMemory();
        });
    omp_set_num_threads(threads);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * length);
}
BENCHMARK(BM_FastSoftmax)
    ->Args({64, 1000})
    ->Args({8 * 4096, 64})
    ->Apply(kalibro_bench::Paired)
    ->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------- DMQ

void BM_DmqBalance(benchmark::State& state) {
    constexpr unsigned kChannels = 4096;
    constexpr size_t kLength = size_t{kChannels} * 4096;
    std::vector<float> act = Logits(kLength);
    std::vector<float> wts(act.rbegin(), act.rend());
    std::vector<float> factors(kChannels);
    const util::FloatData a{static_cast<uint32_t>(kLength), act.data()};
    const util::FloatData w{static_cast<uint32_t>(kLength), wts.data()};
    RunWarm(
        state, kalibro_bench::TeamClock(),
        [&] {
            benchmark::DoNotOptimize(VexaCommon::DMQBalance(a, w, 0.5f, kChannels, factors.data()));
            benchmark::ClobberMemory();
        },
        [&] {
            // One read of each tensor: an OR of the bit patterns.
            uint32_t acc = 0;
            for (const std::vector<float>* t : {&act, &wts}) {
                const uint32_t* bits = reinterpret_cast<const uint32_t*>(t->data());
                for (size_t i = 0; i < kLength; ++i)
                    acc |= bits[i];
            }
            benchmark::DoNotOptimize(acc);
        });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * kLength * sizeof(float));
}
BENCHMARK(BM_DmqBalance)->Apply(kalibro_bench::Paired)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- dump

std::string DumpDir() {
    const char* base = std::getenv("TMPDIR");
    return base != nullptr && *base != '\0' ? base : "/tmp";
}

void BM_Dump64MiB(benchmark::State& state) {
    constexpr size_t kCount = (size_t{64} << 20) / sizeof(float);
    const std::vector<float> data = Logits(kCount);
    const std::string dir = DumpDir();
    const std::string name = "kalibro_bench_dump";
    const std::string file = VexaCommon::ConcatName(dir, name, 0u);
    const std::string plain = dir + "/kalibro_bench_plain.bin";
    RunWarm(
        state, kalibro_bench::Clock::kWall,
        [&] {
            vexa_tf::DumpFunctor<util::ThreadPoolDevice, float>()(data.data(), static_cast<unsigned>(kCount),
                                                                  {dir, name, 0u, {4096.0f, 4096.0f}, 2});
        },
        [&] {
            const int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            const std::vector<float> header = {0.0f, 4096.0f, 4096.0f};
            bool ok = fd >= 0 && ::write(fd, header.data(), 12) == 12 &&
                      ::write(fd, data.data(), kCount * sizeof(float)) == static_cast<ssize_t>(kCount * sizeof(float));
            ok = fd >= 0 && ::close(fd) == 0 && ok;
            benchmark::DoNotOptimize(ok);
        });
    ::unlink(file.c_str());
    ::unlink(plain.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kCount * sizeof(float));
}
BENCHMARK(BM_Dump64MiB)->Iterations(8)->Apply(kalibro_bench::Paired)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
