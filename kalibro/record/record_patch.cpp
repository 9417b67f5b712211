#include "kalibro/record/record_patch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "kalibro/common/helpers.h"
#include "kalibro/common/log.h"
#include "kalibro/common/status.h"
#include "kalibro/record/record_internal.h"

namespace util {

namespace {

constexpr size_t kMaxPathLength = 4096;
constexpr size_t kNotFound = static_cast<size_t>(-1);

// The kernel a failure is reported under. The repeated-value kernel has its
// own words for a failed positioning; the scale-and-offset kernel calls every
// failure of the write phase a failed write.
enum class Kernel { kScaleOffset, kRepeat };

const char* KernelName(Kernel kernel) {
    return kernel == Kernel::kScaleOffset ? "RecordScaleOffsetData" : "RecordRepeatDataKernel";
}

// The fields a patch writes and therefore removes first.
struct FieldSet {
    const char* names[3];
    size_t count;

    bool Contains(std::string_view name) const {
        for (size_t i = 0; i < count; ++i) {
            if (name == names[i]) {
                return true;
            }
        }
        return false;
    }
};

struct Span {
    size_t begin;
    size_t end;
};

// Locale-independent printf "%.<precision>g" of a float widened to double.
void AppendGeneral(std::string& out, float v, int precision) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof(buf), static_cast<double>(v), std::chars_format::general, precision);
    out.append(buf, res.ptr);
}

void AppendValue(std::string& out, int v) {
    char buf[16];
    auto res = std::to_chars(buf, buf + sizeof(buf), v);
    out.append(buf, res.ptr);
}

// "%16g": every line of one float field has the same length.
void AppendValue(std::string& out, float v) {
    constexpr size_t kWidth = 16;
    std::string text;
    AppendGeneral(text, v, 6);
    if (text.size() < kWidth) {
        out.append(kWidth - text.size(), ' ');
    }
    out += text;
}

std::string ScaleOffsetLines(const QuantizeFactor<int>& factor) {
    const bool data = factor.name == "data";
    std::string out = data ? "    scale_d: " : "    scale_w: ";
    AppendGeneral(out, factor.scale, 10);
    out += data ? "\n    offset_d: " : "\n    offset_w: ";
    AppendValue(out, factor.offset);
    out += '\n';
    if (factor.dataType != 0) {
        out += "    op_data_type: '";
        out += OnnxTypeToString(factor.dataType);
        out += "'\n";
    }
    return out;
}

template <typename T>
std::string RepeatLines(const QuantizeFactor<T>& factor) {
    std::string out;
    for (T v : factor.values) {
        out += "    ";
        out += factor.name;
        out += ": ";
        AppendValue(out, v);
        out += '\n';
    }
    return out;
}

std::string RecordHead(const char* layerName) {
    return std::string("key: \"") + layerName + "\"\n  value {\n";
}

using vexa_tf::internal::FieldScan;
using vexa_tf::internal::FieldText;
using vexa_tf::internal::NextField;

// The record the reader takes for a layer: the first record whose key it
// reads as the layer name, with the last value field of that record, and
// where the record's field starts (the text before it reads the same
// whatever follows). Where the reader would stop at a name it does not know
// (an op_data_type line, another tool's field), that field is stepped over:
// such a file is seen as the reader would see it if it knew the name.
struct ReaderRecord {
    bool found = false;
    bool hasValue = false;
    size_t start = 0;
    FieldText value;
};

ReaderRecord FindReaderRecord(std::string_view text, size_t from, const char* layerName) {
    const std::string_view layer(layerName);
    size_t pos = from;
    FieldText top;
    while (NextField(text, pos, top) == FieldScan::kField) {
        const size_t start = pos;
        pos = top.next;
        // A key is a piece of the record's text: most records need no closer look.
        if (top.name != "record" || top.value.find(layer) == std::string_view::npos) {
            continue;
        }
        ReaderRecord record;
        record.start = start;
        size_t inner = 0;
        FieldText field;
        std::string key;
        while (NextField(top.value, inner, field) == FieldScan::kField) {
            inner = field.next;
            if (field.name == "key") {
                // A key the reader rejects leaves the one before it.
                if (vexa_tf::internal::ReadStringValue(std::string(field.value), key)) {
                    record.found = key == layer;
                }
            } else if (field.name == "value") {
                record.hasValue = true;
                record.value = field;
            }
        }
        if (record.found) {
            return record;
        }
    }
    return ReaderRecord{};
}

// Offset of the first line inside the value block of `record` when that
// block is the one opened by the record head, or kNotFound.
size_t HeadedValueBlock(std::string_view text, const ReaderRecord& record, const std::string& head) {
    if (!record.hasValue || !record.value.block || record.value.value.empty()) {
        return kNotFound;
    }
    // The block's inner text starts with the head's final line feed.
    const size_t at = static_cast<size_t>(record.value.value.data() - text.data()) + 1;
    return at >= head.size() && text.compare(at - head.size(), head.size(), head) == 0 ? at : kNotFound;
}

// Whether the reader still pairs every other brace as before once the text
// [begin, end) is cut out. Its brace matching toggles on every double quote,
// and the enclosing blocks' matching may be inside quotes where the text
// starts: a text with quotes must hold an even number of them and no brace,
// one without quotes braces that balance.
bool CutIsNeutral(std::string_view cut) {
    size_t quotes = 0;
    size_t braces = 0;
    size_t depth = 0;
    for (char c : cut) {
        if (c == '"') {
            ++quotes;
        } else if (c == '{') {
            ++braces;
            ++depth;
        } else if (c == '}') {
            ++braces;
            if (depth == 0) {
                return false;
            }
            --depth;
        }
    }
    return quotes == 0 ? depth == 0 : quotes % 2 == 0 && braces == 0;
}

// The fields of `names` in `block` (the inner text of the value block whose
// first line starts at `at`), as the reader splits it, as byte spans of `text`
// to cut out: the whole line (indentation and line feed included) when the
// field stands alone on it. False, with the field's name in `stuck`, when a
// field cannot be cut without changing how the reader reads the text around
// it. The scan ends where the reader stops reading the block.
bool FieldSpans(std::string_view text, std::string_view block, size_t at, const FieldSet& names,
                std::vector<Span>& spans, std::string_view& stuck) {
    const size_t base = static_cast<size_t>(block.data() - text.data());
    size_t pos = 0;
    FieldText field;
    while (names.count > 0 && NextField(block, pos, field) == FieldScan::kField) {
        pos = field.next;
        if (!names.Contains(field.name)) {
            continue;
        }
        Span span{static_cast<size_t>(field.name.data() - text.data()), base + field.next};
        if (!CutIsNeutral(text.substr(span.begin, span.end - span.begin))) {
            stuck = field.name;
            return false;
        }
        size_t lineStart = span.begin;
        while (lineStart > at && (text[lineStart - 1] == ' ' || text[lineStart - 1] == '\t')) {
            --lineStart;
        }
        size_t lineEnd = span.end;
        while (lineEnd < text.size() && (text[lineEnd] == ' ' || text[lineEnd] == '\t' || text[lineEnd] == '\r')) {
            ++lineEnd;
        }
        if ((lineStart == at || text[lineStart - 1] == '\n') && lineEnd < text.size() && text[lineEnd] == '\n') {
            span = Span{lineStart, lineEnd + 1};
        }
        spans.push_back(span);
    }
    return true;
}

// The values of the fields named `name` in `block`, in reading order.
std::vector<FieldText> FieldsNamed(std::string_view block, std::string_view name) {
    std::vector<FieldText> out;
    size_t pos = 0;
    FieldText field;
    while (NextField(block, pos, field) == FieldScan::kField) {
        pos = field.next;
        if (field.name == name) {
            out.push_back(field);
        }
    }
    return out;
}

// Whether the reader, on the patched text, takes the layer's record from the
// value block the insertion opens and reads there every inserted field with
// its inserted value: a replaced field with nothing else, any other field
// with its older values after the new ones.
bool ReadsBack(std::string_view patched, const char* layerName, const std::string& head, size_t at,
               std::string_view insertion, const FieldSet& replaced, size_t recordStart) {
    // The text before the record is unchanged and so read as before.
    const ReaderRecord record = FindReaderRecord(patched, recordStart, layerName);
    if (!record.found || record.start != recordStart || HeadedValueBlock(patched, record, head) != at) {
        return false;
    }
    size_t pos = 0;
    FieldText line;
    while (NextField(insertion, pos, line) == FieldScan::kField) {
        pos = line.next;
        const std::vector<FieldText> wanted = FieldsNamed(insertion, line.name);
        const std::vector<FieldText> read = FieldsNamed(record.value.value, line.name);
        if (read.size() < wanted.size() || (replaced.Contains(line.name) && read.size() != wanted.size())) {
            return false;
        }
        for (size_t i = 0; i < wanted.size(); ++i) {
            if (read[i].block || read[i].value != wanted[i].value) {
                return false;
            }
        }
    }
    return true;
}

std::string Patched(const char* content, size_t size, size_t at, const std::string& insertion,
                    const std::vector<Span>& spans) {
    std::string out;
    out.reserve(size + insertion.size());
    out.append(content, at);
    out += insertion;
    size_t pos = at;
    for (const Span& span : spans) {
        out.append(content + pos, span.begin - pos);
        pos = span.end;
    }
    out.append(content + pos, size - pos);
    return out;
}

// Moves all `left` bytes with a read or write call, retrying on interruption
// and after partial transfers; false on an error or an early end of file.
template <typename Io, typename Byte>
bool TransferAll(Io io, int fd, Byte* p, uint64_t left) {
    while (left > 0) {
        const ssize_t n = io(fd, p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        left -= static_cast<uint64_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const char* p, size_t size) {
    return TransferAll(::write, fd, p, size);
}
bool ReadAll(int fd, unsigned char* p, uint64_t size) {
    return TransferAll(::read, fd, p, size);
}

// Only the descriptor is known: write the bytes that change, from the head on,
// and cut the file when the patch made it shorter.
int WriteInPlace(Kernel kernel, int fd, const unsigned char* old, uint64_t oldSize, const std::string& text,
                 size_t at) {
    const char* name = KernelName(kernel);
    // The repeated-value kernel positions at the record head before anything
    // else, so a descriptor that cannot seek fails here, as a read would.
    if (kernel == Kernel::kRepeat && ::lseek(fd, static_cast<off_t>(at), SEEK_SET) != static_cast<off_t>(at)) {
        KALIBRO_LOG_NAMED(ERROR, name, "Failed to reposition read file offset.");
        return RECORD_FILE_ERROR;
    }
    const size_t common = std::min<uint64_t>(oldSize, text.size());
    size_t first = at;
    while (first < common && old[first] == static_cast<unsigned char>(text[first])) {
        ++first;
    }
    size_t end = text.size();
    if (oldSize == text.size()) {
        while (end > first && old[end - 1] == static_cast<unsigned char>(text[end - 1])) {
            --end;
        }
    }
    if (first < end) {
        if (::lseek(fd, static_cast<off_t>(first), SEEK_SET) != static_cast<off_t>(first)) {
            if (kernel == Kernel::kRepeat) {
                KALIBRO_LOG_NAMED(ERROR, name, "Failed to reposition write file offset.");
            } else {
                KALIBRO_LOG_NAMED(ERROR, name, "Failed to write file.");
            }
            return RECORD_FILE_ERROR;
        }
        if (!WriteAll(fd, text.data() + first, end - first)) {
            KALIBRO_LOG_NAMED(ERROR, name, "Failed to write file.");
            return RECORD_FILE_ERROR;
        }
    }
    if (text.size() < oldSize && ::ftruncate(fd, static_cast<off_t>(text.size())) != 0) {
        KALIBRO_LOG_NAMED(ERROR, name, "Failed to write file.");
        return RECORD_FILE_ERROR;
    }
    return SUCCESS;
}

// Both kernels: find the record, build the patched file in memory, then
// replace the file at `replacePath` crash-safely, or, with no path, write the
// descriptor in place.
int ApplyPatch(Kernel kernel, int fd, const unsigned char* content, uint64_t size, const char* layerName,
               const std::string& insertion, const FieldSet& replaced, const char* replacePath) {
    const char* name = KernelName(kernel);
    const char* text = reinterpret_cast<const char*>(content);
    const void* zero = size == 0 ? nullptr : std::memchr(content, 0, size);
    const size_t searchable = zero == nullptr ? size : static_cast<size_t>(static_cast<const char*>(zero) - text);
    try {
        const std::string head = RecordHead(layerName);
        if (std::string_view(text, searchable).find(head) == std::string_view::npos) {
            KALIBRO_LOG_NAMED(ERROR, name, "Cannot find \"%s\" in record file.\n", layerName);
            return RECORD_FILE_ERROR;
        }
        // The reader takes a zero byte as an ordinary character: the file is
        // read as a whole, only the head must stand before the first one.
        const std::string_view all(text, size);
        const ReaderRecord record = FindReaderRecord(all, 0, layerName);
        const size_t at = HeadedValueBlock(all, record, head);
        if (at == kNotFound || at > searchable) {
            if (record.hasValue && at == kNotFound) {
                KALIBRO_LOG_NAMED(ERROR, name, "The record reader reads \"%s\" from another value block.\n", layerName);
            } else {
                KALIBRO_LOG_NAMED(ERROR, name, "The record head of \"%s\" stands where the record reader skips it.\n",
                                  layerName);
            }
            return RECORD_FILE_ERROR;
        }
        std::vector<Span> spans;
        std::string_view stuck;
        if (!FieldSpans(all, record.value.value, at, replaced, spans, stuck)) {
            const std::string field(stuck);
            KALIBRO_LOG_NAMED(ERROR, name,
                              "Cannot replace the %s field of \"%s\": cutting it would change how the rest reads.\n",
                              field.c_str(), layerName);
            return RECORD_FILE_ERROR;
        }
        const std::string patched = Patched(text, size, at, insertion, spans);
        if (!ReadsBack(patched, layerName, head, at, insertion, replaced, record.start)) {
            KALIBRO_LOG_NAMED(ERROR, name, "The patched record of \"%s\" would not read back as written.\n", layerName);
            return RECORD_FILE_ERROR;
        }
        if (replacePath == nullptr) {
            return WriteInPlace(kernel, fd, content, size, patched, at);
        }
        // Where no rename can replace the file, it is written in place through
        // the descriptor, from the record head on, rather than truncated first.
        bool wroteInPlace = false;
        const int ret = vexa_tf::internal::ReplaceRecordText(replacePath, patched, [&]() {
            wroteInPlace = true;
            return WriteInPlace(kernel, fd, content, size, patched, at);
        });
        if (wroteInPlace) {
            return ret;
        }
        if (ret != SUCCESS) {
            KALIBRO_LOG_NAMED(ERROR, name, "Failed to write file.");
            return RECORD_FILE_ERROR;
        }
        return SUCCESS;
    } catch (const std::bad_alloc&) {
        KALIBRO_LOG_NAMED(ERROR, name, "Failed to allocate memory.");
        return RECORD_FILE_ERROR;
    }
}

int ScaleOffsetPatch(int fd, const unsigned char* content, uint64_t size, const char* layerName,
                     const QuantizeFactor<int>& factor, const char* replacePath) {
    std::string insertion;
    FieldSet replaced{{"scale_w", "offset_w", "op_data_type"}, factor.dataType != 0 ? 3U : 2U};
    try {
        insertion = ScaleOffsetLines(factor);
    } catch (const std::bad_alloc&) {
        KALIBRO_LOG_AS(ERROR, RecordScaleOffsetData, "Failed to allocate memory.");
        return RECORD_FILE_ERROR;
    }
    if (factor.name == "data") {
        replaced.names[0] = "scale_d";
        replaced.names[1] = "offset_d";
    }
    return ApplyPatch(Kernel::kScaleOffset, fd, content, size, layerName, insertion, replaced, replacePath);
}

// A repeated-value patch writes its field name verbatim: anything but a plain
// identifier could end the line, open or close a block, or start a string.
bool FieldNameOk(const char* reporter, const std::string& name) {
    const auto plain = [](char c, bool first) {
        return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (!first && c >= '0' && c <= '9');
    };
    size_t bad = 0;
    while (bad < name.size() && plain(name[bad], bad == 0)) {
        ++bad;
    }
    if (!name.empty() && bad == name.size()) {
        return true;
    }
    const char* what = "field name is empty";
    char at[64];
    if (!name.empty()) {
        const unsigned char c = static_cast<unsigned char>(name[bad]);
        if (c >= '0' && c <= '9') {
            what = "field name starts with a digit";
        } else if (c > ' ' && c < 0x7F && c != '"' && c != '\\') {
            std::snprintf(at, sizeof(at), "field name has '%c' at offset %zu", c, bad);
            what = at;
        } else if (vexa_tf::internal::FindUncarriable(std::string(1, static_cast<char>(c))) == 0) {
            std::snprintf(at, sizeof(at), "field name has %s at offset %zu",
                          vexa_tf::internal::DescribeUncarriable(static_cast<char>(c)), bad);
            what = at;
        } else {
            std::snprintf(at, sizeof(at), "field name has byte 0x%02x at offset %zu", c, bad);
            what = at;
        }
    }
    KALIBRO_LOG_NAMED(ERROR, reporter,
                      "%s; a field name is letters, digits and underscores, not starting with a digit\n", what);
    return false;
}

// Fields the reader keeps one value of: a later old line would win over the
// patched one, so they are replaced like tensor_balance_factor. Other
// repeated fields are only ever inserted.
bool ReplacedOnRepeat(const std::string& name) {
    return name == "tensor_balance_factor" || name == "scale_d" || name == "offset_d" || name == "skip_fusion" ||
           name == "dst_type";
}

template <typename T>
int RepeatPatch(int fd, const unsigned char* content, uint64_t size, const char* layerName,
                const QuantizeFactor<T>& factor, const char* replacePath) {
    if (!FieldNameOk("RecordRepeatDataKernel", factor.name)) {
        return BAD_PARAMETERS_ERROR;
    }
    std::string insertion;
    try {
        insertion = RepeatLines(factor);
    } catch (const std::bad_alloc&) {
        KALIBRO_LOG_AS(ERROR, RecordRepeatDataKernel, "Failed to allocate memory.");
        return RECORD_FILE_ERROR;
    }
    const FieldSet replaced{{factor.name.c_str()}, ReplacedOnRepeat(factor.name) ? 1U : 0U};
    return ApplyPatch(Kernel::kRepeat, fd, content, size, layerName, insertion, replaced, replacePath);
}

// Resolves, opens and reads the record file, runs patch(fd, content, size,
// resolvedPath), closes the file and has report(status) log the outcome.
// Failures before and after the patch are reported under `reporter`.
template <typename Patch, typename Report>
int PatchRecordFile(const char* reporter, const std::string& recordFile, bool emptyIsError, Patch&& patch,
                    Report&& report) {
    char resolved[kMaxPathLength + 1] = {};
    if (recordFile.size() > kMaxPathLength || ::realpath(recordFile.c_str(), resolved) == nullptr) {
        KALIBRO_LOG_NAMED(ERROR, reporter, "Invalid record file path.\n");
        return OPEN_FILE_ERROR;
    }

    // Held to the end of the call, so an operator-side writer in another
    // process cannot interleave its read-modify-write with this patch. Where
    // no lock can be taken the patch goes on, as the writers do.
    const vexa_tf::internal::RecordFileLock lock(resolved);

    const int fd = ::open(resolved, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        KALIBRO_LOG_NAMED(ERROR, reporter, "Failed to open file.\n");
        return OPEN_FILE_ERROR;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        KALIBRO_LOG_NAMED(ERROR, reporter, "Failed to stat file.\n");
        ::close(fd);
        return OPEN_FILE_ERROR;
    }
    if (emptyIsError && st.st_size == 0) {
        KALIBRO_LOG_NAMED(ERROR, reporter, "file(%s) size is zero.\n", recordFile.c_str());
        ::close(fd);
        return OPEN_FILE_ERROR;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    std::unique_ptr<unsigned char[]> content(new (std::nothrow) unsigned char[size + 1]);
    if (content == nullptr) {
        KALIBRO_LOG_NAMED(ERROR, reporter, "Failed to allocate memory.");
        ::close(fd);
        return RECORD_FILE_ERROR;
    }
    content[size] = 0;
    if (!ReadAll(fd, content.get(), size)) {
        KALIBRO_LOG_NAMED(ERROR, reporter, "Failed to read file.\n");
        ::close(fd);
        return OPEN_FILE_ERROR;
    }
    // A rename would leave the file's other names with the old content: a file
    // with several hard links is written in place.
    const int ret = patch(fd, content.get(), size, st.st_nlink > 1 ? nullptr : resolved);
    if (::close(fd) != 0) {
        KALIBRO_LOG_NAMED(ERROR, reporter, "Failed to close file.\n");
        return OPEN_FILE_ERROR;
    }
    report(ret);
    return ret;
}

}  // namespace

template <typename T>
int RecordScaleOffsetKernel(const std::string& recordFile, const std::string& layerName,
                            const QuantizeFactor<T>& factor) {
    const char* layer = layerName.c_str();
    return PatchRecordFile(
        "RecordScaleOffsetKernel", recordFile, true,
        [&](int fd, unsigned char* content, uint64_t size, const char* resolved) {
            return ScaleOffsetPatch(fd, content, size, layer, factor, resolved);
        },
        [&](int ret) {
            // Weight factors are reported in the same words.
            if (ret == SUCCESS) {
                KALIBRO_LOG_AS(INFO, RecordScaleOffsetKernel, "Write scale_d and offset_d to \"%s\" success.\n", layer);
            } else {
                KALIBRO_LOG_AS(ERROR, RecordScaleOffsetKernel, "Write scale_d and offset_d to \"%s\" failed.\n", layer);
            }
        });
}

template <typename T>
int RecordScaleOffsetData(int fd, unsigned char* content, uint64_t size, const char* layerName,
                          const QuantizeFactor<T>& factor) {
    return ScaleOffsetPatch(fd, content, size, layerName, factor, nullptr);
}

template <typename T>
int RecordRepeatData(std::string recordFile, std::string layerName, const std::vector<T>& values, std::string name) {
    if (!FieldNameOk("RecordRepeatData", name)) {
        return BAD_PARAMETERS_ERROR;
    }
    QuantizeFactor<T> factor;
    try {
        factor.values = values;
    } catch (const std::bad_alloc&) {
        KALIBRO_LOG_AS(ERROR, RecordRepeatData, "Failed to allocate memory.");
        return RECORD_FILE_ERROR;
    }
    factor.name.swap(name);
    const char* layer = layerName.c_str();
    return PatchRecordFile(
        "RecordRepeatData", recordFile, false,
        [&](int fd, unsigned char* content, uint64_t size, const char* resolved) {
            return RepeatPatch(fd, content, size, layer, factor, resolved);
        },
        [&](int ret) {
            if (ret == SUCCESS) {
                KALIBRO_LOG_AS(INFO, RecordRepeatData, "Write %s to \"%s\" success.\n", factor.name.c_str(), layer);
            } else {
                KALIBRO_LOG_AS(ERROR, RecordRepeatData, "Write %s to \"%s\" failed.\n", factor.name.c_str(), layer);
            }
        });
}

template <typename T>
int RecordRepeatDataKernel(int fd, const unsigned char* content, uint64_t size, const char* layerName,
                           const QuantizeFactor<T>& factor) {
    return RepeatPatch(fd, content, size, layerName, factor, nullptr);
}

template KALIBRO_API int RecordScaleOffsetKernel<int>(const std::string&, const std::string&,
                                                      const QuantizeFactor<int>&);
template KALIBRO_API int RecordScaleOffsetData<int>(int, unsigned char*, uint64_t, const char*,
                                                    const QuantizeFactor<int>&);
template KALIBRO_API int RecordRepeatData<int>(std::string, std::string, const std::vector<int>&, std::string);
template KALIBRO_API int RecordRepeatData<float>(std::string, std::string, const std::vector<float>&, std::string);
template KALIBRO_API int RecordRepeatDataKernel<int>(int, const unsigned char*, uint64_t, const char*,
                                                     const QuantizeFactor<int>&);
template KALIBRO_API int RecordRepeatDataKernel<float>(int, const unsigned char*, uint64_t, const char*,
                                                       const QuantizeFactor<float>&);

}  // namespace util

namespace {

bool HoldsAnElement(const util::FloatData& scale, const util::IntData& offset) {
    return scale.length != 0 && scale.data != nullptr && offset.length != 0 && offset.data != nullptr;
}

int RecordFirstScaleOffset(const std::string& recordFile, const std::string& layerName, const util::FloatData& scale,
                           const util::IntData& offset, const char* name, int dataType) {
    util::QuantizeFactor<int> factor;
    factor.scale = scale.data[0];
    factor.offset = offset.data[0];
    factor.name = name;  // short enough never to allocate
    factor.dataType = dataType;
    return util::RecordScaleOffsetKernel<int>(recordFile, layerName, factor);
}

}  // namespace

extern "C" {

int RecordScaleOffset(const std::string& recordFile, const std::string& layerName, const util::FloatData& scale,
                      const util::IntData& offset, int dataType) {
    if (!HoldsAnElement(scale, offset)) {
        KALIBRO_LOG_AS(ERROR, RecordScaleOffset, "Empty scale or offset view.\n");
        return BAD_PARAMETERS_ERROR;
    }
    return RecordFirstScaleOffset(recordFile, layerName, scale, offset, "data", dataType);
}

int RecordScaleOffsetWeight(const std::string& recordFile, const std::string& layerName, const util::FloatData& scale,
                            const util::IntData& offset) {
    if (!HoldsAnElement(scale, offset)) {
        KALIBRO_LOG_AS(ERROR, RecordScaleOffsetWeight, "Empty scale or offset view.\n");
        return BAD_PARAMETERS_ERROR;
    }
    return RecordFirstScaleOffset(recordFile, layerName, scale, offset, "weight", 0);
}

}  // extern "C"
