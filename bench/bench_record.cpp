// Record file: parse and dump throughput over files of 200 to 2000 layers
// (each with scale_d, offset_d and 64 scale_w, offset_w and shift_bit
// entries), and one operator-side writer call against its baseline, one parse
// plus one dump of the same file, on the wall clock since the writer waits on
// the disk (bench_support.h RunPaired): ratio = writer time / parse + dump time.

#include <benchmark/benchmark.h>
#include <semaphore.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "bench_support.h"
#include "kalibro/kalibro.h"

namespace {

std::string MakeRecordText(int layers) {
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> scale(1e-4F, 1.0F);
    std::uniform_int_distribution<int> offset(-128, 127);
    std::uniform_int_distribution<int> shift(0, 15);
    vexa_tf::InnerData data("InnerScaleOffsetRecord", vexa_tf::FIELD_MESSAGE, 0);
    for (int l = 0; l < layers; ++l) {
        vexa_tf::RecordData* record = data.AddRecord();
        record->SetKey("model/block_" + std::to_string(l) + "/conv2d");
        vexa_tf::ValueData* value = record->Value();
        value->SetScaleD(scale(rng));
        value->SetOffsetD(offset(rng));
        vexa_tf::Data* shifts = value->FindChild("shift_bit");
        for (int c = 0; c < 64; ++c) {
            value->AddScaleW(scale(rng));
            value->AddOffsetW(offset(rng));
            uint64_t s = static_cast<uint64_t>(shift(rng));
            shifts->AddData("shift_bit", s);
        }
    }
    return data.Dump();
}

// A record file in a private temporary directory, removed at the end.
class RecordFile {
public:
    explicit RecordFile(int layers) {
        char tmpl[] = "/tmp/kalibro_bench_record_XXXXXX";
        dir_ = mkdtemp(tmpl);
        path_ = dir_ + "/record.txt";
        text_ = MakeRecordText(layers);
        Reset();
    }
    ~RecordFile() {
        std::remove(path_.c_str());
        rmdir(dir_.c_str());
    }
    void Reset() const {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out << text_;
    }
    const std::string& path() const { return path_; }
    size_t size() const { return text_.size(); }

private:
    std::string dir_;
    std::string path_;
    std::string text_;
};

void BM_Parse(benchmark::State& state) {
    RecordFile file(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        vexa_tf::InnerData data("InnerScaleOffsetRecord", vexa_tf::FIELD_MESSAGE, 0);
        if (vexa_tf::ParseRecordFile(file.path(), data) != 0) {
            state.SkipWithError("parse failed");
        }
        benchmark::DoNotOptimize(data.records.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(file.size()));
    state.counters["file_bytes"] = static_cast<double>(file.size());
}
BENCHMARK(BM_Parse)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_Dump(benchmark::State& state) {
    RecordFile file(static_cast<int>(state.range(0)));
    vexa_tf::InnerData data("InnerScaleOffsetRecord", vexa_tf::FIELD_MESSAGE, 0);
    vexa_tf::ParseRecordFile(file.path(), data);
    for (auto _ : state) {
        std::string text = data.Dump();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(file.size()));
}
BENCHMARK(BM_Dump)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond);

// One full writer cycle: wait, parse, update one layer, replace the file
// (write, fsync, rename), post.
void BM_WriterCall(benchmark::State& state) {
    static bool semReady = false;
    if (!semReady) {
        sem_init(&VexaTfOp::Initializer::GetInstance().sem, 0, 1);
        semReady = true;
    }
    RecordFile file(static_cast<int>(state.range(0)));
    float scales[64];
    int offsets[64];
    for (int c = 0; c < 64; ++c) {
        scales[c] = 0.001F * static_cast<float>(c + 1);
        offsets[c] = c - 32;
    }
    bool failed = false;
    kalibro_bench::RunPaired(
        state, {1, 1.0, kalibro_bench::Clock::kWall},
        [&] {
            failed |= VexaTfOp::WriteWeightToRecordFile(scales, offsets, 64, "model/block_7/conv2d", file.path()) != 0;
        },
        [&] {
            vexa_tf::InnerData data("InnerScaleOffsetRecord", vexa_tf::FIELD_MESSAGE, 0);
            vexa_tf::ParseRecordFile(file.path(), data);
            std::string text = data.Dump();
            benchmark::DoNotOptimize(text.data());
        });
    if (failed) {
        state.SkipWithError("writer failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(file.size()));
}
BENCHMARK(BM_WriterCall)->Arg(200)->Arg(2000)->Apply(kalibro_bench::Paired)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
