// sscanf_s / fscanf_s / fwscanf_s against the C library's sscanf / fscanf /
// fwscanf (bench_support.h RunPaired, times per line): typical lines
// (layer records, hex words, key=value pairs), single %s and %[ fields, and
// files read one short line per call.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "checkedc/checkedc.h"

namespace {

// Times checked scanning against the C library on identical text. GetCorpus builds 1024 lines of
// each kind once from a fixed seed, and the string benchmarks scan every line of one kind through
// EachLine. The file benchmarks read layer lines back from temporary files, which LayerFiles
// writes on first use and deletes when the program ends. Both paths meet in RunAgainstPeer, which
// reports time per line. Scanned values land in locals that are never compared; only the file path
// checks field counts.
struct Corpus {
    std::vector<std::string> layers, hex, pairs, words, keys;
};

const Corpus& GetCorpus() {
    static const Corpus corpus = [] {
        Corpus c;
        std::mt19937 rng(7);
        char line[128];
        for (int i = 0; i < 1024; ++i) {
            // Writes six fields separated by spaces, such as "conv17 64 3 3 0.01234 -5". The
            // second is a power of two from 16 to 512, and the last lies between -8 and 7. The
            // cast to int comes before the subtraction because the generator's result is unsigned
            // and would wrap below zero.
            snprintf(line, sizeof(line), "conv%d %d %d %d %.6g %d", static_cast<int>(rng() % 200),
                     static_cast<int>(16 << (rng() % 6)), static_cast<int>(1 + rng() % 7),
                     static_cast<int>(1 + rng() % 7), static_cast<double>(rng() % 100000) / 1e6,
                     static_cast<int>(rng() % 16) - 8);
            c.layers.push_back(line);
            // Mixes padded, unpadded and upper-case words. The 0x prefixes are left for the
            // scanner, whose %x accepts them.
            snprintf(line, sizeof(line), "0x%08x 0x%x 0x%04X", static_cast<unsigned>(rng()),
                     static_cast<unsigned>(rng() % 65536), static_cast<unsigned>(rng() % 65536));
            c.hex.push_back(line);
            // The first number stays below 0.0034 and its smallest values print with an exponent,
            // so the float scan meets both notations. The second covers -128 to 127.
            snprintf(line, sizeof(line), "scale_d=%.8g offset_d=%d", static_cast<double>(rng() % 1000000) / 3e8,
                     static_cast<int>(rng() % 256) - 128);
            c.pairs.push_back(line);
            // Identifiers of 1 to 40 characters, some followed by more text.
            std::string w;
            const size_t len = 1 + rng() % 40;
            for (size_t k = 0; k < len; ++k)
                w.push_back("abcdefghijklmnopqrstuvwxyz_0123456789"[rng() % 37]);
            c.keys.push_back(w + "=" + std::to_string(rng() % 1000));
            // About half the words are followed by a space and more text, so %s has to stop at the
            // blank as well as at the end of the string.
            c.words.push_back(w + (rng() % 2 == 0 ? "" : " tail"));
        }
        return c;
    }();
    return corpus;
}

using kalibro_bench::Paired;

// ours and peer each scan `lines` lines per call.
template <typename Ours, typename PeerFn>
void RunAgainstPeer(benchmark::State& state, size_t lines, Ours ours, PeerFn peer) {
    // One call scans all the lines, so a batch holds a single call and the line count scales the
    // result to time per line.
    kalibro_bench::RunPaired(state, {1, static_cast<double>(lines)}, ours, peer);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines));
}

// Runs fn over every line of a corpus.
template <typename Fn>
void EachLine(const std::vector<std::string>& lines, Fn fn) {
    for (const auto& l : lines)
        benchmark::DoNotOptimize(fn(l.c_str()));
}

void BM_Layers(benchmark::State& state) {
    const Corpus& c = GetCorpus();
    char name[32];
    int co = 0, ci = 0, kh = 0, shift = 0;
    float scale = 0;
    RunAgainstPeer(
        state, c.layers.size(),
        [&] {
            EachLine(c.layers, [&](const char* l) {
                // The checked call takes the buffer size as an extra unsigned argument right after
                // the pointer, terminator included. The peer states its limit in the format
                // without the terminator, hence 32u here and %31s there.
                return sscanf_s(l, "%s %d %d %d %f %d", name, 32u, &co, &ci, &kh, &scale, &shift);
            });
        },
        [&] {
            EachLine(c.layers, [&](const char* l) {
                return sscanf(l, "%31s %d %d %d %f %d", name, &co, &ci, &kh, &scale, &shift);
            });
        });
}

void BM_Hex(benchmark::State& state) {
    const Corpus& c = GetCorpus();
    unsigned a = 0, b = 0, d = 0;
    RunAgainstPeer(
        state, c.hex.size(),
        [&] { EachLine(c.hex, [&](const char* l) { return sscanf_s(l, "%x %x %x", &a, &b, &d); }); },
        [&] { EachLine(c.hex, [&](const char* l) { return sscanf(l, "%x %x %x", &a, &b, &d); }); });
}

void BM_Pairs(benchmark::State& state) {
    const Corpus& c = GetCorpus();
    char k1[32], k2[32];
    double v = 0;
    int off = 0;
    RunAgainstPeer(
        state, c.pairs.size(),
        [&] {
            EachLine(c.pairs,
                     [&](const char* l) { return sscanf_s(l, "%[^=]=%lf %[^=]=%d", k1, 32u, &v, k2, 32u, &off); });
        },
        [&] {
            EachLine(c.pairs, [&](const char* l) { return sscanf(l, "%31[^=]=%lf %31[^=]=%d", k1, &v, k2, &off); });
        });
}

// One %s field with its size: identifiers of 1 to 40 characters.
void BM_StringField(benchmark::State& state) {
    const Corpus& c = GetCorpus();
    // The longest word has 40 characters, 41 bytes with its terminator, so no field reaches the
    // limit on either side and both do the full copy.
    char w[64];
    RunAgainstPeer(
        state, c.words.size(), [&] { EachLine(c.words, [&](const char* l) { return sscanf_s(l, "%s", w, 64u); }); },
        [&] { EachLine(c.words, [&](const char* l) { return sscanf(l, "%63s", w); }); });
}

// %[ fields with sizes: a key up to '=' and the digits after it.
void BM_ScansetField(benchmark::State& state) {
    const Corpus& c = GetCorpus();
    char k[64], d[16];
    RunAgainstPeer(
        state, c.keys.size(),
        [&] { EachLine(c.keys, [&](const char* l) { return sscanf_s(l, "%[^=]=%[0-9]", k, 64u, d, 16u); }); },
        [&] { EachLine(c.keys, [&](const char* l) { return sscanf(l, "%63[^=]=%15[0-9]", k, d); }); });
}

// Files of layer lines (narrow text, and the same text as native wide
// characters), written once and removed at exit.
struct LayerFiles {
    std::string narrow, wide;
    size_t lines = 0;
    LayerFiles()
        : narrow("/tmp/bench_checkedc_scanf_" + std::to_string(getpid()) + ".txt"),
          wide("/tmp/bench_checkedc_scanf_" + std::to_string(getpid()) + ".wtxt") {
        FILE* n = fopen(narrow.c_str(), "wb");
        FILE* w = fopen(wide.c_str(), "wb");
        const Corpus& c = GetCorpus();
        // Writes at least 256 KiB of narrow text, counting lines as it goes. A layer line has at
        // most 28 bytes with its newline, so the 1024 corpus lines are repeated at least nine
        // times through the modulo.
        for (size_t written = 0; written < 256u * 1024; ++lines) {
            const std::string l = c.layers[lines % c.layers.size()] + "\n";
            fputs(l.c_str(), n);
            for (char ch : l) {
                // Going through unsigned char prevents sign extension. The raw wchar_t is written
                // without conversion, so with a 4-byte wchar_t the wide file is four times the
                // size of the narrow one.
                const wchar_t wc = static_cast<unsigned char>(ch);
                fwrite(&wc, sizeof(wc), 1, w);
            }
            written += l.size();
        }
        fclose(n);
        fclose(w);
    }
    ~LayerFiles() {
        unlink(narrow.c_str());
        unlink(wide.c_str());
    }
};

const LayerFiles& Files() {
    static const LayerFiles files;
    return files;
}

// Reads a file to its end, one line per call; fails the benchmark unless
// every line gave six fields.
template <typename Scan>
void ReadFile(benchmark::State& state, const std::string& path, Scan scan) {
    // Opening and closing are part of the timed work on both sides. A fresh stream also starts
    // without an orientation, so the first scan can make it narrow or wide.
    FILE* f = fopen(path.c_str(), "rb");
    size_t lines = 0;
    // A scan leaves the newline unread and the leading %s of the next one skips it. After the last
    // line the scan finds only the end of the file, returns something other than 6 and ends the
    // loop.
    while (scan(f) == 6)
        ++lines;
    fclose(f);
    // A line that gives fewer than six fields also ends the loop, so the count falls short of the
    // lines written and the run is marked as failed.
    if (lines != Files().lines)
        state.SkipWithError("a line did not scan");
}

void BM_FileLines(benchmark::State& state) {
    const LayerFiles& files = Files();
    char name[32];
    int co = 0, ci = 0, kh = 0, shift = 0;
    float scale = 0;
    RunAgainstPeer(
        state, files.lines,
        [&] {
            ReadFile(state, files.narrow, [&](FILE* f) {
                return fscanf_s(f, "%s %d %d %d %f %d", name, 32u, &co, &ci, &kh, &scale, &shift);
            });
        },
        [&] {
            ReadFile(state, files.narrow,
                     [&](FILE* f) { return fscanf(f, "%31s %d %d %d %f %d", name, &co, &ci, &kh, &scale, &shift); });
        });
}

// The peer reads the narrow text through a wide-oriented stream (C locale):
// the same characters.
void BM_WideFileLines(benchmark::State& state) {
    const LayerFiles& files = Files();
    wchar_t name[32];
    int co = 0, ci = 0, kh = 0, shift = 0;
    float scale = 0;
    RunAgainstPeer(
        state, files.lines,
        [&] {
            ReadFile(state, files.wide, [&](FILE* f) {
                // The size 32u counts wide characters, the length of name, not its bytes. Plain %s
                // stores wide characters here, while the C library's fwscanf needs %ls to fill a
                // wchar_t array.
                return fwscanf_s(f, L"%s %d %d %d %f %d", name, 32u, &co, &ci, &kh, &scale, &shift);
            });
        },
        [&] {
            ReadFile(state, files.narrow,
                     [&](FILE* f) { return fwscanf(f, L"%31ls %d %d %d %f %d", name, &co, &ci, &kh, &scale, &shift); });
        });
}

}  // namespace

BENCHMARK(BM_Layers)->Apply(Paired);
BENCHMARK(BM_Hex)->Apply(Paired);
BENCHMARK(BM_Pairs)->Apply(Paired);
BENCHMARK(BM_StringField)->Apply(Paired);
BENCHMARK(BM_ScansetField)->Apply(Paired);
// The file benchmarks report in milliseconds, as one call reads a whole file of several thousand
// lines.
BENCHMARK(BM_FileLines)->Apply(Paired)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WideFileLines)->Apply(Paired)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
