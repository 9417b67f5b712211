// sscanf_s / fscanf_s against the C library's sscanf / fscanf on typical
// lines: layer records, hex words and key=value pairs.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "checkedc/checkedc.h"

namespace {

struct Corpus {
    std::vector<std::string> layers, hex, pairs;
    size_t bytes(const std::vector<std::string>& v) const {
        size_t n = 0;
        for (const auto& s : v) n += s.size();
        return n;
    }
};

const Corpus& GetCorpus() {
    static const Corpus corpus = [] {
        Corpus c;
        std::mt19937 rng(7);
        char line[128];
        for (int i = 0; i < 1024; ++i) {
            snprintf(line, sizeof(line), "conv%d %d %d %d %.6g %d", static_cast<int>(rng() % 200),
                     static_cast<int>(16 << (rng() % 6)), static_cast<int>(1 + rng() % 7),
                     static_cast<int>(1 + rng() % 7), static_cast<double>(rng() % 100000) / 1e6,
                     static_cast<int>(rng() % 16) - 8);
            c.layers.push_back(line);
            snprintf(line, sizeof(line), "0x%08x 0x%x 0x%04X", static_cast<unsigned>(rng()),
                     static_cast<unsigned>(rng() % 65536), static_cast<unsigned>(rng() % 65536));
            c.hex.push_back(line);
            snprintf(line, sizeof(line), "scale_d=%.8g offset_d=%d", static_cast<double>(rng() % 1000000) / 3e8,
                     static_cast<int>(rng() % 256) - 128);
            c.pairs.push_back(line);
        }
        return c;
    }();
    return corpus;
}

void BM_Layers_sscanf_s(benchmark::State& state) {
    const Corpus& c = GetCorpus();
    char name[32];
    int co = 0, ci = 0, kh = 0, shift = 0;
    float scale = 0;
    for (auto _ : state) {
        for (const auto& l : c.layers) {
            int r = sscanf_s(l.c_str(), "%s %d %d %d %f %d", name, 32u, &co, &ci, &kh, &scale, &shift);
            benchmark::DoNotOptimize(r);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.layers.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes(c.layers)));
}

void BM_Layers_sscanf(benchmark::State& state) {
    const Corpus& c = GetCorpus();
    char name[32];
    int co = 0, ci = 0, kh = 0, shift = 0;
    float scale = 0;
    for (auto _ : state) {
        for (const auto& l : c.layers) {
            int r = sscanf(l.c_str(), "%31s %d %d %d %f %d", name, &co, &ci, &kh, &scale, &shift);
            benchmark::DoNotOptimize(r);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.layers.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes(c.layers)));
}

void BM_Hex_sscanf_s(benchmark::State& state) {
    const Corpus& c = GetCorpus();
    unsigned a = 0, b = 0, d = 0;
    for (auto _ : state) {
        for (const auto& l : c.hex) {
            int r = sscanf_s(l.c_str(), "%x %x %x", &a, &b, &d);
            benchmark::DoNotOptimize(r);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.hex.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes(c.hex)));
}

void BM_Hex_sscanf(benchmark::State& state) {
    const Corpus& c = GetCorpus();
    unsigned a = 0, b = 0, d = 0;
    for (auto _ : state) {
        for (const auto& l : c.hex) {
            int r = sscanf(l.c_str(), "%x %x %x", &a, &b, &d);
            benchmark::DoNotOptimize(r);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.hex.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes(c.hex)));
}

void BM_Pairs_sscanf_s(benchmark::State& state) {
    const Corpus& c = GetCorpus();
    char k1[32], k2[32];
    double v = 0;
    int off = 0;
    for (auto _ : state) {
        for (const auto& l : c.pairs) {
            int r = sscanf_s(l.c_str(), "%[^=]=%lf %[^=]=%d", k1, 32u, &v, k2, 32u, &off);
            benchmark::DoNotOptimize(r);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.pairs.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes(c.pairs)));
}

void BM_Pairs_sscanf(benchmark::State& state) {
    const Corpus& c = GetCorpus();
    char k1[32], k2[32];
    double v = 0;
    int off = 0;
    for (auto _ : state) {
        for (const auto& l : c.pairs) {
            int r = sscanf(l.c_str(), "%31[^=]=%lf %31[^=]=%d", k1, &v, k2, &off);
            benchmark::DoNotOptimize(r);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.pairs.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes(c.pairs)));
}

// A 10 MB file of layer lines, written once and removed at exit.
struct LayerFileHolder {
    std::string path;
    LayerFileHolder() : path("/tmp/bench_checkedc_scanf_" + std::to_string(getpid()) + ".txt") {
        FILE* f = fopen(path.c_str(), "wb");
        const Corpus& c = GetCorpus();
        size_t written = 0;
        for (size_t i = 0; written < 10u * 1024 * 1024; ++i) {
            const std::string& l = c.layers[i % c.layers.size()];
            fputs(l.c_str(), f);
            fputc('\n', f);
            written += l.size() + 1;
        }
        fclose(f);
    }
    ~LayerFileHolder() { unlink(path.c_str()); }
};

const std::string& LayerFile() {
    static const LayerFileHolder holder;
    return holder.path;
}

int ScanChars(FILE* f, const char* format, ...) {
    va_list args;
    va_start(args, format);
    SecInputSource src = {SEC_INPUT_STDIN, nullptr, 0, f};
    int r = SecInputS(&src, format, args);
    va_end(args);
    return r;
}

// kMode 0: fscanf_s (1024-byte blocks, file repositioned after each call);
// 1: the C library's fscanf; 2: the same engine reading the file character by
// character, for comparison.
template <int kMode>
void FileLoop(benchmark::State& state) {
    const std::string& path = LayerFile();
    char name[32];
    int co = 0, ci = 0, kh = 0, shift = 0;
    float scale = 0;
    int64_t lines = 0;
    long bytes = 0;
    for (auto _ : state) {
        FILE* f = fopen(path.c_str(), "rb");
        for (;;) {
            int r = kMode == 0   ? fscanf_s(f, "%s %d %d %d %f %d", name, 32u, &co, &ci, &kh, &scale, &shift)
                    : kMode == 1 ? fscanf(f, "%31s %d %d %d %f %d", name, &co, &ci, &kh, &scale, &shift)
                                 : ScanChars(f, "%s %d %d %d %f %d", name, 32u, &co, &ci, &kh, &scale, &shift);
            if (r != 6) break;
            ++lines;
        }
        bytes += ftell(f);
        fclose(f);
    }
    state.SetItemsProcessed(lines);
    state.SetBytesProcessed(bytes);
}

void BM_File_fscanf_s(benchmark::State& state) { FileLoop<0>(state); }
void BM_File_fscanf(benchmark::State& state) { FileLoop<1>(state); }
void BM_File_chars_SecInputS(benchmark::State& state) { FileLoop<2>(state); }

}  // namespace

BENCHMARK(BM_Layers_sscanf_s);
BENCHMARK(BM_Layers_sscanf);
BENCHMARK(BM_Hex_sscanf_s);
BENCHMARK(BM_Hex_sscanf);
BENCHMARK(BM_Pairs_sscanf_s);
BENCHMARK(BM_Pairs_sscanf);
BENCHMARK(BM_File_fscanf_s)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_File_fscanf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_File_chars_SecInputS)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
