// SearchNV2 throughput (items/s = values x 16 shifts) and memory: the peak
// heap in use during a calibration of many batches must stay at one batch plus
// 16 sums per list, whatever the batch count. The accumulation is paired with
// its baseline, the plain error loop (per value: round, then the 16 shift
// errors added to their sums), single-threaded on the thread's CPU clock
// (bench_support.h RunPaired): ratio = kernel time / baseline time, identical
// = 1 when the sums agree bit for bit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <vector>

#include "bench_support.h"
#include "kalibro/common/quant_math.h"
#include "kalibro/kalibro.h"

namespace {

std::atomic<int64_t> g_inUse{0};
std::atomic<int64_t> g_peak{0};

void Track(int64_t delta) {
    const int64_t now = g_inUse.fetch_add(delta) + delta;
    int64_t peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}

}  // namespace

// Sized bookkeeping: every block carries its size in a 16-byte header.
void* operator new(size_t size) {
    void* raw = std::malloc(size + 16);
    if (raw == nullptr) {
        throw std::bad_alloc();
    }
    *static_cast<size_t*>(raw) = size;
    Track(static_cast<int64_t>(size));
    return static_cast<char*>(raw) + 16;
}
void operator delete(void* p) noexcept {
    if (p != nullptr) {
        void* raw = static_cast<char*>(p) - 16;
        Track(-static_cast<int64_t>(*static_cast<size_t*>(raw)));
        std::free(raw);
    }
}
void operator delete(void* p, size_t) noexcept {
    operator delete(p);
}

namespace {

constexpr int kValues = 1000000;

std::vector<float> MakeBatch(int length, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 3000.0f);
    std::vector<float> batch(length);
    for (float& v : batch) {
        v = dist(rng);
    }
    return batch;
}

// The definition, one value at a time: r = round(x / s) half away from zero,
// e = 2^N clip16(floor(r / 2^N)) - r, sums[N - 1] += e * e in T.
template <typename T>
void PlainAccumulate(const std::vector<std::vector<T>>& data, std::vector<std::vector<T>>& acc,
                     const std::vector<float>& scales, bool perTensor) {
    for (size_t c = 0; c < data.size(); ++c) {
        std::vector<T>& sums = acc[perTensor ? 0 : c];
        const T s = static_cast<T>(scales[c]);
        for (T x : data[c]) {
            const T r = util::RoundHalfAway(static_cast<T>(x / s));
            for (int k = 0; k < 16; ++k) {
                const T f = static_cast<T>(1 << (k + 1));
                const T q = util::Clamp(std::floor(r / f), static_cast<T>(-32768), static_cast<T>(32767));
                const T e = q * f - r;
                sums[k] += e * e;
            }
        }
    }
}

template <typename T>
void BM_SearchNV2AccumulateError(benchmark::State& state) {
    const int lists = static_cast<int>(state.range(0));
    const bool perTensor = lists == 1;
    const std::vector<float> batch = MakeBatch(kValues, 3);
    std::vector<std::vector<T>> data(lists, std::vector<T>(kValues / lists));
    for (int c = 0; c < lists; ++c) {
        for (size_t j = 0; j < data[c].size(); ++j) {
            data[c][j] = batch[c * data[c].size() + j];
        }
    }
    std::vector<float> scales(lists, 0.5f);
    const util::FloatData scale{static_cast<uint32_t>(lists), scales.data()};
    std::vector<std::vector<T>> acc(lists, std::vector<T>(16, 0));
    std::vector<std::vector<T>> plain = acc;
    bool identical = true;
    kalibro_bench::RunPaired(
        state, {},
        [&] {
            for (auto& list : acc) {
                std::fill(list.begin(), list.end(), T(0));
            }
            VexaCommon::SearchNV2AccumulateError<T>(data, acc, scale, perTensor);
            benchmark::DoNotOptimize(acc[0].data());
        },
        [&] {
            for (auto& list : plain) {
                std::fill(list.begin(), list.end(), T(0));
            }
            PlainAccumulate(data, plain, scales, perTensor);
            benchmark::DoNotOptimize(plain[0].data());
        });
    for (int c = 0; c < (perTensor ? 1 : lists); ++c) {
        identical = identical && std::memcmp(acc[c].data(), plain[c].data(), 16 * sizeof(T)) == 0;
    }
    state.counters["identical"] = identical ? 1 : 0;
    state.SetItemsProcessed(state.iterations() * int64_t{kValues} * 16);
}
BENCHMARK_TEMPLATE(BM_SearchNV2AccumulateError, float)
    ->Arg(1)
    ->Arg(256)
    ->Apply(kalibro_bench::Paired)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_SearchNV2AccumulateError, double)
    ->Arg(1)
    ->Arg(256)
    ->Apply(kalibro_bench::Paired)
    ->Unit(benchmark::kMillisecond);

// Whole functor over `batches` batches of 65536 NCHW values in 64 channels;
// peak_bytes is the largest heap in use during the calibration (the batch
// buffer itself included).
void BM_SearchNV2Functor_Memory(benchmark::State& state) {
    const int batches = static_cast<int>(state.range(0));
    const int channels = 64;
    const std::vector<float> batch = MakeBatch(65536, 5);
    std::vector<float> scales(channels, 0.25f);
    std::vector<int> shiftBits(channels);
    std::vector<float> output(channels);
    VexaTfOp::SearchNV2Functor<util::ThreadPoolDevice, float> functor;
    int64_t peak = 0;
    for (auto _ : state) {
        VexaTfOp::DataParam param{{4, channels, 16, 16}, true, "NCHW", output.data()};
        VexaCommon::SearchnV2InputParam<float> input{{}, static_cast<int>(batch.size()), batch.data()};
        VexaTfOp::SearchnV2QuantParam<float> quant{false,   shiftBits.data(), nullptr, nullptr,
                                                   nullptr, scales.data(),    0,       static_cast<unsigned>(channels)};
        int counter = 0;
        int batchNum = batches;
        g_peak = g_inUse.load();
        const int64_t base = g_inUse.load();
        for (int b = 0; b < batches; ++b) {
            functor(param, counter, batchNum, input, quant);
        }
        peak = g_peak.load() - base;
    }
    state.counters["peak_bytes"] = static_cast<double>(peak);
    state.counters["batch_bytes"] = static_cast<double>(batch.size() * sizeof(float));
    state.SetItemsProcessed(state.iterations() * batches * int64_t{65536} * 16);
}
BENCHMARK(BM_SearchNV2Functor_Memory)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
