// Record parser, parse-print-parse: any text the parser accepts prints to a
// text that parses to the same model (the same canonical text), and the writer
// accepts every model the parser builds.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kalibro/common/status.h"
#include "kalibro/record/record_model.h"
#include "kalibro/record/record_parser.h"
#include "kalibro/record/record_writer.h"

namespace {

vexa_tf::InnerData NewModel() {
    return vexa_tf::InnerData("InnerScaleOffsetRecord", vexa_tf::FIELD_MESSAGE, 0);
}

int Parse(std::string text, vexa_tf::InnerData& data) {
    vexa_tf::InnerProto proto("InnerScaleOffsetRecord", 0);
    if (proto.Init() != SUCCESS) {
        std::abort();
    }
    return proto.Parse(text, data);
}

[[noreturn]] void Fail(const char* what, const std::string& printed) {
    std::fprintf(stderr, "%s; printed text:\n%s\n", what, printed.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    vexa_tf::InnerData first = NewModel();
    if (Parse(std::string(reinterpret_cast<const char*>(bytes), size), first) != SUCCESS) {
        return 0;
    }
    const std::string printed = first.Dump();
    vexa_tf::InnerData second = NewModel();
    if (Parse(printed, second) != SUCCESS) {
        Fail("the printed text does not parse", printed);
    }
    if (second.records.size() != first.records.size() || second.pruneRecords.size() != first.pruneRecords.size() ||
        second.Dump() != printed) {
        Fail("the printed text parses to another model", printed);
    }
    // The writer's own checks (a character device: nothing is stored).
    if (vexa_tf::WriteToRecordFile(first, "/dev/null") != SUCCESS) {
        Fail("the writer refuses a model the parser built", printed);
    }
    return 0;
}
