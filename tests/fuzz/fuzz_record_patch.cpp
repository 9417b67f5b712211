// Record patcher on random record files: a failed patch leaves the file byte
// for byte as it was; a successful one never turns a file the parser reads
// into one it cannot read, and the parser then reads the first conv1 record
// with the patched values and everything else as before. The first input byte
// picks the patch, the rest is the file.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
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

int Parse(std::string text, vexa_tf::InnerData& data) {
    vexa_tf::InnerProto proto("InnerScaleOffsetRecord", 0);
    if (proto.Init() != SUCCESS) {
        std::abort();
    }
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

const char* const kLayer = "conv1";

// The record the operator-side writers and the patcher act on: the first one
// keyed conv1.
vexa_tf::ValueData* LayerValue(vexa_tf::InnerData& data) {
    for (const auto& record : data.records) {
        const auto* key = static_cast<const vexa_tf::StringData*>(record->FindChild("key"));
        if (key != nullptr && key->hasValue && key->value == kLayer) {
            return record->Value();
        }
    }
    return nullptr;
}

template <typename T>
void SetList(vexa_tf::ValueData& value, const char* field, const std::vector<T>& values, bool replace) {
    auto* list = static_cast<vexa_tf::ListData<T>*>(value.FindChild(field));
    std::vector<T> all = values;
    if (!replace) {
        all.insert(all.end(), list->values.begin(), list->values.end());
    }
    list->ClearData();
    for (T v : all) {
        list->AddData(field, v);
    }
}

// One patch: what it writes, as the file, and as the parser's model sees it.
struct PatchOp {
    std::function<int(const std::string& path)> apply;
    std::function<void(vexa_tf::ValueData& value)> model;
};

const PatchOp& Op(uint8_t byte) {
    static const PatchOp ops[] = {
        {[](const std::string& p) {
             return util::RecordScaleOffsetKernel<int>(p, kLayer, {0.125F, -3, {}, "data", 0});
         },
         [](vexa_tf::ValueData& v) {
             v.SetScaleD(0.125F);
             v.SetOffsetD(-3);
         }},
        {[](const std::string& p) {
             return util::RecordScaleOffsetKernel<int>(p, kLayer, {2.5e-3F, 7, {}, "weight", 0});
         },
         [](vexa_tf::ValueData& v) {
             SetList<float>(v, "scale_w", {2.5e-3F}, true);
             SetList<int>(v, "offset_w", {7}, true);
         }},
        {[](const std::string& p) {
             return util::RecordRepeatData<float>(p, kLayer, {1.5F, -0.25F, 3e7F}, "tensor_balance_factor");
         },
         [](vexa_tf::ValueData& v) {
             SetList<float>(v, "tensor_balance_factor", {1.5F, -0.25F, 3e7F}, true);
         }},
        {[](const std::string& p) {
             return util::RecordRepeatData<int>(p, kLayer, {4, -1}, "tensor_balance_factor");
         },
         [](vexa_tf::ValueData& v) {
             SetList<float>(v, "tensor_balance_factor", {4.0F, -1.0F}, true);
         }},
        {[](const std::string& p) {
             return util::RecordRepeatData<int>(p, kLayer, {2, 3}, "shift_bit");
         },
         [](vexa_tf::ValueData& v) {
             SetList<uint64_t>(v, "shift_bit", {2, 3}, false);
         }},
        {[](const std::string& p) { return util::RecordRepeatData<float>(p, kLayer, {0.75F}, "scale_d"); },
         [](vexa_tf::ValueData& v) { v.SetScaleD(0.75F); }},
    };
    return ops[byte % (sizeof(ops) / sizeof(ops[0]))];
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
    vexa_tf::InnerData expected("InnerScaleOffsetRecord", vexa_tf::FIELD_MESSAGE, 0);
    const bool readable = Parse(before, expected) == SUCCESS;
    const PatchOp& op = Op(bytes[0]);
    std::fflush(stdout);
    const int ret = op.apply(path);
    const std::string after = ReadAll(path);
    if (ret != SUCCESS) {
        if (after != before) {
            Fail("a failed patch changed the file", before, after);
        }
        return 0;
    }
    vexa_tf::InnerData read("InnerScaleOffsetRecord", vexa_tf::FIELD_MESSAGE, 0);
    if (Parse(after, read) != SUCCESS) {
        if (readable) {
            Fail("a patch made a readable record file unreadable", before, after);
        }
        return 0;
    }
    if (LayerValue(read) == nullptr) {
        Fail("a successful patch left no conv1 record the parser reads", before, after);
    }
    if (readable) {
        // The patched fields of the first conv1 record change, nothing else.
        vexa_tf::ValueData* value = LayerValue(expected);
        if (value == nullptr) {
            Fail("a successful patch of a file without a conv1 record", before, after);
        }
        op.model(*value);
        if (expected.Dump() != read.Dump()) {
            Fail("the parser does not read back the patched values alone", before, after);
        }
    }
    return 0;
}
