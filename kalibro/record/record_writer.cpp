/*
 * Renders the in-memory record model as text and replaces a record file with the result. Rendering
 * recurses: InnerData dumps its records, each node dumps its children, and every node indents
 * itself from its own depth and returns a string that its parent appends. Nothing is escaped while
 * rendering, so WriteToRecordFile first checks the keys, dst_type values and prune texts that
 * would be printed raw. Code calling Dump directly gets no such check. The complete text exists in
 * memory before ReplaceRecordText is called.
 */
#include "kalibro/record/record_writer.h"

#include <charconv>
#include <new>

#include "kalibro/common/log.h"
#include "kalibro/common/status.h"
#include "kalibro/record/record_internal.h"

namespace vexa_tf {

namespace {

// to_chars is locale-independent and gives exactly what printf gives in the
// C locale, so a host that changes LC_NUMERIC cannot change the file.
template <typename T>
void AppendNumber(std::string& out, T v) {
    // The longest value printed here, a 64-bit unsigned, has 20 digits, so the buffer suffices and
    // res.ec is not consulted. to_chars adds no terminating zero; res.ptr marks the end.
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof(buf), v);
    out.append(buf, res.ptr);
}

// printf "%.9g" of the float widened to double.
void AppendFloat9(std::string& out, float v) {
    // Nine significant digits are enough to read back the same float: 0.1f becomes 0.100000001.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof(buf), static_cast<double>(v), std::chars_format::general, 9);
    out.append(buf, res.ptr);
}

// printf "%f".
void AppendFloatFixed6(std::string& out, float v) {
    char buf[384];  // FLT_MAX in fixed notation is 39 digits plus six decimals
    auto res = std::to_chars(buf, buf + sizeof(buf), static_cast<double>(v), std::chars_format::fixed, 6);
    out.append(buf, res.ptr);
}

// Two spaces per level, so depth 2 indents by four.
void AppendIndent(std::string& out, uint64_t depth) {
    out.append(static_cast<size_t>(depth) * 2, ' ');
}

// "<indent><name>: " shared by every line of a field.
std::string LinePrefix(const Data& node) {
    std::string prefix;
    AppendIndent(prefix, node.depth);
    prefix += node.name;
    prefix += ": ";
    return prefix;
}

// The prefix is built once and repeated for each element. The 16 bytes reserved per element are an
// estimate; longer numbers just make the string grow. An empty list gives empty text, so the field
// leaves no line at all.
template <typename T, typename Format>
std::string DumpList(const ListData<T>& list, Format format) {
    std::string out;
    if (!list.HasValue() || list.values.empty()) {
        return out;
    }
    const std::string prefix = LinePrefix(list);
    out.reserve(list.values.size() * (prefix.size() + 16));
    for (T v : list.values) {
        out += prefix;
        format(out, v);
        out += '\n';
    }
    return out;
}

// ListData<T>::Dump picks among these overloads by element type. They must be declared above it:
// for built-in types such as float, the call inside the template finds only functions already
// visible there.
void AppendElement(std::string& out, float v) {
    AppendFloatFixed6(out, v);
}
void AppendElement(std::string& out, int v) {
    AppendNumber(out, v);
}
void AppendElement(std::string& out, uint64_t v) {
    AppendNumber(out, v);
}

}  // namespace

// ---- what the text can carry ------------------------------------------------

namespace internal {

// Returns the offset of the first offending character, or npos when there is none: "conv 1" gives
// 4.
size_t FindUncarriable(const std::string& text) {
    return text.find_first_of(" \t\n\r\v\f\"\\");
}

// The cases mirror the set in FindUncarriable; a character added there needs a case here, or the
// message falls back to the default wording.
const char* DescribeUncarriable(char c) {
    switch (c) {
        case ' ':
            return "a space";
        case '\t':
            return "a tab";
        case '\n':
            return "a line feed";
        case '\r':
            return "a carriage return";
        case '\v':
            return "a vertical tab";
        case '\f':
            return "a form feed";
        case '"':
            return "a double quote";
        case '\\':
            return "a backslash";
        default:
            return "a character";
    }
}

// Braces inside quotes do not count, so a { b: "}" } passes with depth going 1, 0. Each double
// quote toggles the quoted state, even after a backslash.
bool IsBlockText(const std::string& text) {
    bool inQuotes = false;
    size_t depth = 0;
    for (char c : text) {
        if (c == '"') {
            inQuotes = !inQuotes;
        } else if (!inQuotes && c == '{') {
            ++depth;
        } else if (!inQuotes && c == '}') {
            // A closing brace at depth 0 would end the surrounding prune_record block early, so "}
            // {" fails although its counts match.
            if (depth == 0) {
                return false;
            }
            --depth;
        }
    }
    return !inQuotes && depth == 0;
}

}  // namespace internal

namespace {

// A key or dst_type the writer would print: one that holds a value and is not
// empty. True when it can be printed; otherwise one error line.
bool CheckString(const Data* node, const char* field, size_t recordNumber) {
    // The cast gives null both for a missing child and for one that is not a StringData, so either
    // passes as nothing to check.
    const StringData* str = dynamic_cast<const StringData*>(node);
    if (str == nullptr || !str->HasValue()) {
        return true;
    }
    const size_t bad = internal::FindUncarriable(str->value);
    if (bad == std::string::npos) {
        return true;
    }
    KALIBRO_LOG_AS(ERROR, WriteToRecordFile, "%s of record %zu has %s at offset %zu; the record file cannot carry it\n",
                   field, recordNumber, internal::DescribeUncarriable(str->value[bad]), bad);
    return false;
}

// Whether the parser would read the printed model back the same; one error
// line for the first thing it could not.
bool CheckPrintable(const InnerData& data) {
    // Null entries are skipped as in InnerData::Dump, but still count towards the 1-based number
    // in the message.
    for (size_t i = 0; i < data.records.size(); ++i) {
        const RecordData* record = data.records[i].get();
        if (record == nullptr) {
            continue;
        }
        const ValueData* value = record->Value();
        if (!CheckString(record->FindChild("key"), "key", i + 1) ||
            (value != nullptr && !CheckString(value->FindChild("dst_type"), "dst_type", i + 1))) {
            return false;
        }
    }
    for (size_t i = 0; i < data.pruneRecords.size(); ++i) {
        if (data.pruneRecords[i] != nullptr && !internal::IsBlockText(data.pruneRecords[i]->text)) {
            KALIBRO_LOG_AS(ERROR, WriteToRecordFile,
                           "prune_record %zu has an unbalanced brace or quote; the record file cannot carry it\n",
                           i + 1);
            return false;
        }
    }
    return true;
}

}  // namespace

// ---- Dump -----------------------------------------------------------------

std::string Data::Dump() {
    // Children are rendered in the container's iteration order, which fixes the order of lines in
    // the file. A child that renders as empty text leaves no trace, while the block keeps its head
    // and closing brace.
    std::string out;
    if (type > FIELD_REPEATED_MESSAGE || !HasValue()) {
        return out;
    }
    AppendIndent(out, depth);
    out += name;
    out += " {\n";
    for (auto& child : children) {
        if (child.second != nullptr) {
            out += child.second->Dump();
        }
    }
    AppendIndent(out, depth);
    out += "}\n";
    return out;
}

std::string BoolData::Dump() {
    if (!HasValue()) {
        return std::string();
    }
    std::string out = LinePrefix(*this);
    out += value ? "true" : "false";
    out += '\n';
    return out;
}

std::string IntData::Dump() {
    if (!HasValue()) {
        return std::string();
    }
    std::string out = LinePrefix(*this);
    AppendNumber(out, value);
    out += '\n';
    return out;
}

std::string FloatData::Dump() {
    if (!HasValue()) {
        return std::string();
    }
    std::string out = LinePrefix(*this);
    AppendFloat9(out, value);
    out += '\n';
    return out;
}

// An empty string counts as no value and prints no line, which is why CheckString can let it pass.
std::string StringData::Dump() {
    if (!HasValue() || value.empty()) {
        return std::string();
    }
    std::string out;
    AppendIndent(out, depth);
    out += name;
    out += ": \"";
    out += value;
    out += "\"\n";
    return out;
}

template <typename T>
std::string ListData<T>::Dump() {
    return DumpList(*this, [](std::string& out, T v) { AppendElement(out, v); });
}

// The template body is defined in this file, so other translation units can link only against the
// element types instantiated here.
template std::string ListData<float>::Dump();
template std::string ListData<int>::Dump();
template std::string ListData<uint64_t>::Dump();

// Nine significant digits instead of the six decimals of ListData<float>: 0.1f prints as
// 0.100000001 rather than 0.100000.
std::string FloatListData::Dump() {
    return DumpList(*this, AppendFloat9);
}

// The text goes between the braces verbatim, with no indent or line break added. The extra 16
// bytes are exactly the 14 of the opening and the 2 of the closing.
std::string RecordDataPrune::Dump() {
    std::string out;
    out.reserve(text.size() + 16);
    out += "prune_record {";
    out += text;
    out += "}\n";
    return out;
}

// Ordinary records come first, then prune records, each group in vector order.
std::string InnerData::Dump() {
    std::string out;
    for (auto& record : records) {
        if (record != nullptr) {
            out += record->Dump();
        }
    }
    for (auto& prune : pruneRecords) {
        if (prune != nullptr) {
            out += prune->Dump();
        }
    }
    return out;
}

// ---- WriteToRecordFile ----------------------------------------------------

int WriteToRecordFile(InnerData& data, const std::string& path) {
    // Checking and rendering both finish before the file is touched, so a refusal or running out
    // of memory up to that point changes nothing on disk.
    try {
        if (!CheckPrintable(data)) {
            return BAD_PARAMETERS_ERROR;
        }
        const std::string text = data.Dump();
        return internal::ReplaceRecordText(path, text);
    } catch (const std::bad_alloc&) {
        return RECORD_OPEN_ERROR;
    }
}

}  // namespace vexa_tf
