// Patching one layer of a 10 MB record file against one read plus one write
// of the same file. The patch reads the file, builds the patched text and
// replaces the file crash-safely (temporary file, fsync, rename, directory
// fsync), so it has two baselines: a plain read plus truncating write
// (fsync:0), and the same write followed by fsync (fsync:1). Each is paired
// with the patch on the wall clock (bench_support.h RunPaired): ratio = patch
// time / baseline time.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "kalibro/kalibro.h"

namespace {

// Records with scale_d, offset_d and 64 scale_w, offset_w and shift_bit lines
// each, as the record writer formats them, until the text reaches `bytes`.
std::string MakeRecordText(size_t bytes) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> scale(1e-4F, 1.0F);
    std::uniform_int_distribution<int> offset(-128, 127);
    vexa_tf::InnerData data("InnerScaleOffsetRecord", vexa_tf::FIELD_MESSAGE, 0);
    size_t approx = 0;
    for (int l = 0; approx < bytes; ++l) {
        vexa_tf::RecordData* record = data.AddRecord();
        record->SetKey("model/block_" + std::to_string(l) + "/conv2d");
        vexa_tf::ValueData* value = record->Value();
        value->SetScaleD(scale(rng));
        value->SetOffsetD(offset(rng));
        vexa_tf::Data* shifts = value->FindChild("shift_bit");
        for (int c = 0; c < 64; ++c) {
            value->AddScaleW(scale(rng));
            value->AddOffsetW(offset(rng));
            uint64_t s = static_cast<uint64_t>(c % 16);
            shifts->AddData("shift_bit", s);
        }
        approx += 3900;  // about the bytes of one such record
    }
    return data.Dump();
}

bool WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w <= 0) {
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// One read of the whole file plus one truncating write of it, optionally
// flushed to disk.
bool ReadThenWrite(const std::string& path, std::vector<char>& buf, bool sync) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return false;
    }
    size_t got = 0;
    for (ssize_t n; (n = ::read(fd, buf.data() + got, buf.size() - got)) > 0;) {
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0) {
        return false;
    }
    bool ok = WriteAll(fd, buf.data(), got) && (!sync || ::fsync(fd) == 0);
    return ::close(fd) == 0 && ok;
}

void BM_PatchOneLayer(benchmark::State& state) {
    const bool sync = state.range(0) != 0;
    char tmpl[] = "/tmp/kalibro_bench_patch_XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const std::string path = dir + "/record.txt";
    const std::string baselinePath = dir + "/baseline.txt";
    const std::string text = MakeRecordText(10u << 20);
    for (const std::string* p : {&path, &baselinePath}) {
        FILE* f = std::fopen(p->c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    std::vector<char> buf(text.size() + 4096);
    const std::string layer = "model/block_1000/conv2d";
    util::QuantizeFactor<int> factor;
    factor.name = "data";
    factor.offset = 3;

    // The patcher reports every success on standard output.
    std::fflush(stdout);
    const int savedStdout = ::dup(1);
    const int devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(devNull, 1);

    bool failed = false;
    int patches = 0;
    kalibro_bench::RunPaired(
        state, {1, 1.0, kalibro_bench::Clock::kWall},
        [&] { failed |= util::RecordScaleOffsetKernel<int>(path, layer, factor) != 0; },
        [&] { factor.scale = 0.001F * static_cast<float>(++patches % 7 + 1); },
        [&] { failed |= !ReadThenWrite(baselinePath, buf, sync); }, [] {});

    std::fflush(stdout);
    ::dup2(savedStdout, 1);
    ::close(savedStdout);
    ::close(devNull);
    if (failed) {
        state.SkipWithError("patch or baseline failed");
    }
    state.counters["file_bytes"] = static_cast<double>(text.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    std::remove(path.c_str());
    std::remove(baselinePath.c_str());
    ::rmdir(dir.c_str());
}
BENCHMARK(BM_PatchOneLayer)
    ->ArgName("fsync")
    ->Arg(0)
    ->Arg(1)
    ->Apply(kalibro_bench::Paired)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
