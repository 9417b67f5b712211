// Record patcher on random record files: a patch never turns a file the parser
// reads into one it cannot read, and a failed patch leaves the file byte for
// byte as it was. The first input byte picks the patch, the rest is the file.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kalibro/common/status.h"
#include "kalibro/record/record_model.h"
#include "kalibro/record/record_parser.h"
#include "kalibro/record/record_patch.h"

namespace {

const std::string& ScratchFile() {
    static const std::string path = [] {
        char dir[] = "/tmp/fuzz_record_patch_XXXXXX";
        if (::mkdtemp(dir) == nullptr) {
            std::abort();
        }
        return std::string(dir) + "/record.txt";
    }();
    return path;
}

int Parse(std::string text) {
    vexa_tf::InnerProto proto("InnerScaleOffsetRecord", 0);
    if (proto.Init() != SUCCESS) {
        std::abort();
    }
    vexa_tf::InnerData data("InnerScaleOffsetRecord", vexa_tf::FIELD_MESSAGE, 0);
    return proto.Parse(text, data);
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

[[noreturn]] void Fail(const char* what, const std::string& before, const std::string& after) {
    std::fprintf(stderr, "%s\n--- before:\n%s\n--- after:\n%s\n", what, before.c_str(), after.c_str());
    std::abort();
}

int Patch(uint8_t op, const std::string& path) {
    const std::string layer = "conv1";
    switch (op % 4) {
        case 0:
            return util::RecordScaleOffsetKernel<int>(path, layer, {0.125F, -3, {}, "data", 0});
        case 1:
            return util::RecordScaleOffsetKernel<int>(path, layer, {2.5e-3F, 7, {}, "weight", 0});
        case 2:
            return util::RecordRepeatData<float>(path, layer, {1.5F, -0.25F, 3e7F}, "tensor_balance_factor");
        default:
            return util::RecordRepeatData<int>(path, layer, {4, -1}, "tensor_balance_factor");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size == 0) {
        return 0;
    }
    // Any bytes: zero bytes included, which end the patcher's search for the
    // record head but not the parser's reading.
    const std::string before(reinterpret_cast<const char*>(bytes) + 1, size - 1);
    const std::string& path = ScratchFile();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << before;
    }
    const bool readable = Parse(before) == SUCCESS;
    std::fflush(stdout);
    const int ret = Patch(bytes[0], path);
    const std::string after = ReadAll(path);
    if (ret != SUCCESS) {
        if (after != before) {
            Fail("a failed patch changed the file", before, after);
        }
        return 0;
    }
    if (readable && Parse(after) != SUCCESS) {
        Fail("a patch made a readable record file unreadable", before, after);
    }
    return 0;
}
