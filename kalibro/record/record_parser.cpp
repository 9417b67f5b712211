#include "kalibro/record/record_parser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale>
#include <new>
#include <sstream>
#include <string_view>

#include "kalibro/common/status.h"
#include "kalibro/record/record_internal.h"

namespace vexa_tf {

namespace {

inline bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The extractors skip leading whitespace of the C locale, which also counts
// vertical tab and form feed; a block handed to a leaf may start with any.
size_t SkipStreamSpace(const std::string& token) {
    size_t i = 0;
    while (i < token.size() && (IsSpace(token[i]) || token[i] == '\v' || token[i] == '\f')) {
        ++i;
    }
    return i;
}

// ---- leaf conversions -----------------------------------------------------
// The stream extractors first collect the longest prefix that fits the number
// grammar and then convert it; a collected text that is not a complete number
// (no digits, or an exponent without digits) reads as 0. The same steps here,
// without a stream per token.

float SlowReadFloat(const std::string& token) {
    std::istringstream in(token);
    in.imbue(std::locale::classic());
    float v = 0.0F;
    in >> v;
    return v;
}

float ReadFloat(const std::string& token) {
    const char* s = token.data();
    const size_t n = token.size();
    size_t i = SkipStreamSpace(token);
    size_t numBegin = i;
    if (i < n && (s[i] == '+' || s[i] == '-')) {
        numBegin = s[i] == '+' ? i + 1 : i;  // from_chars takes no plus sign
        ++i;
    }
    bool mantissa = false;
    bool dot = false;
    bool sci = false;
    bool expDigits = false;
    while (i < n) {
        const char c = s[i];
        if (c == '.' && !dot && !sci) {
            dot = true;
        } else if (IsDigit(c)) {
            if (sci) {
                expDigits = true;
            } else {
                mantissa = true;
            }
        } else if ((c == 'e' || c == 'E') && !sci && mantissa) {
            sci = true;
            if (i + 1 < n && (s[i + 1] == '+' || s[i + 1] == '-')) {
                ++i;
            }
        } else {
            break;
        }
        ++i;
    }
    if (!mantissa || (sci && !expDigits)) {
        return 0.0F;
    }
    float v = 0.0F;
    auto res = std::from_chars(s + numBegin, s + i, v, std::chars_format::general);
    if (res.ec == std::errc() && res.ptr == s + i) {
        return v;
    }
    // Out of range: let the stream decide between saturation and underflow.
    return SlowReadFloat(token);
}

// Magnitude of the leading decimal integer, saturated at `limit`; false when
// the token has no digits after the optional sign.
bool ReadMagnitude(const std::string& token, bool& negative, unsigned long long limit, unsigned long long& out,
                   bool& overflow) {
    const char* s = token.data();
    const size_t n = token.size();
    size_t i = SkipStreamSpace(token);
    negative = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    unsigned long long v = 0;
    overflow = false;
    bool digits = false;
    for (; i < n && IsDigit(s[i]); ++i) {
        digits = true;
        const unsigned long long d = static_cast<unsigned long long>(s[i] - '0');
        if (overflow || v > (limit - d) / 10) {
            overflow = true;
        } else {
            v = v * 10 + d;
        }
    }
    out = v;
    return digits;
}

int ReadInt(const std::string& token) {
    bool negative = false;
    bool overflow = false;
    unsigned long long mag = 0;
    // Stream extraction of an int reads a long and saturates it to int.
    const unsigned long long limit = static_cast<unsigned long long>(LLONG_MAX) + 1;
    if (!ReadMagnitude(token, negative, limit, mag, overflow)) {
        return 0;
    }
    if (negative) {
        return (overflow || mag > static_cast<unsigned long long>(INT_MAX) + 1)
                   ? INT_MIN
                   : static_cast<int>(-static_cast<long long>(mag));
    }
    return (overflow || mag > static_cast<unsigned long long>(INT_MAX)) ? INT_MAX : static_cast<int>(mag);
}

uint64_t ReadUint64(const std::string& token) {
    bool negative = false;
    bool overflow = false;
    unsigned long long mag = 0;
    if (!ReadMagnitude(token, negative, std::numeric_limits<uint64_t>::max(), mag, overflow)) {
        return 0;
    }
    if (overflow) {
        return std::numeric_limits<uint64_t>::max();
    }
    return negative ? static_cast<uint64_t>(0) - static_cast<uint64_t>(mag) : static_cast<uint64_t>(mag);
}

// ---- whole-file read ------------------------------------------------------

// False when the file cannot be opened or read; `text` is then empty.
bool ReadWholeFile(const char* path, std::string& text) {
    text.clear();
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        text.reserve(static_cast<size_t>(st.st_size));
    }
    char buf[1 << 16];
    bool ok = true;
    while (true) {
        ssize_t got = ::read(fd, buf, sizeof(buf));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            ok = false;
            break;
        }
        if (got == 0) {
            break;
        }
        text.append(buf, static_cast<size_t>(got));
    }
    ::close(fd);
    if (!ok) {
        text.clear();
    }
    return ok;
}

template <typename T>
std::unique_ptr<T> NewNode(const std::string& name, uint64_t depth) {
    return std::unique_ptr<T>(new (std::nothrow) T(name, depth));
}

template <typename T>
std::unique_ptr<Data> NewData(const std::string& name, FieldType type, uint64_t depth) {
    return std::unique_ptr<Data>(new (std::nothrow) T(name, type, depth));
}

}  // namespace

// ---- Proto ----------------------------------------------------------------

Proto::Proto(std::string nodeName, uint64_t nodeDepth) : name(std::move(nodeName)), depth(nodeDepth) {}

Proto::~Proto() = default;

int Proto::Init() {
    for (auto& field : fields) {
        if (field.second.first == nullptr || field.second.second == nullptr) {
            return INVALID_DATA_ERROR;
        }
        int ret = field.second.first->Init();
        if (ret != SUCCESS) {
            return ret;
        }
        ret = field.second.second->Init();
        if (ret != SUCCESS) {
            return ret;
        }
    }
    return SUCCESS;
}

int Proto::Register(const std::string& fieldName, std::unique_ptr<Proto> node, std::unique_ptr<Data> scratch) {
    if (node == nullptr || scratch == nullptr) {
        fields.clear();
        return INVALID_DATA_ERROR;
    }
    try {
        fields[fieldName] = Field(std::move(node), std::move(scratch));
    } catch (const std::bad_alloc&) {
        fields.clear();
        return INVALID_DATA_ERROR;
    }
    return SUCCESS;
}

namespace {

size_t SkipSpace(std::string_view text, size_t pos) {
    while (pos < text.size() && IsSpace(text[pos])) {
        ++pos;
    }
    return pos;
}

// A field name runs up to the first whitespace, ":" or "{"; its end index.
size_t NameEnd(std::string_view text, size_t pos) {
    while (pos < text.size() && !IsSpace(text[pos]) && text[pos] != ':' && text[pos] != '{') {
        ++pos;
    }
    return pos;
}

// The block that opens at the first "{" from `from`, up to the "}" that
// balances it; braces between double quotes do not count. Its inner text goes
// to `value`, `next` is the index after the closing brace. False when the
// closing brace is missing.
// Index of the first double quote or brace at or after `i`, or the text's
// size: eight bytes at a time while none of them is one.
size_t NextQuoteOrBrace(std::string_view text, size_t i) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    const auto anyZeroByte = [](uint64_t x) { return ((x - kOnes) & ~x & kHigh) != 0; };
    const size_t n = text.size();
    for (; i + 8 <= n; i += 8) {
        uint64_t w = 0;
        std::memcpy(&w, text.data() + i, 8);
        if (anyZeroByte(w ^ (kOnes * '"')) || anyZeroByte(w ^ (kOnes * '{')) || anyZeroByte(w ^ (kOnes * '}'))) {
            break;
        }
    }
    while (i < n && text[i] != '"' && text[i] != '{' && text[i] != '}') {
        ++i;
    }
    return i;
}

bool ReadBlock(std::string_view text, size_t from, std::string_view& value, size_t& next) {
    bool inQuotes = false;
    size_t opened = 0;
    size_t closed = 0;
    size_t first = 0;
    for (size_t i = NextQuoteOrBrace(text, from); i < text.size(); i = NextQuoteOrBrace(text, i + 1)) {
        const char c = text[i];
        if (c == '"') {
            inQuotes = !inQuotes;
        } else if (!inQuotes && c == '{') {
            if (opened++ == 0) {
                first = i;
            }
        } else if (!inQuotes && c == '}' && ++closed == opened) {
            value = text.substr(first + 1, i - first - 1);
            next = i + 1;
            return true;
        }
    }
    return false;
}

// A single value: everything up to and including the first ":" from `from`
// is skipped, then whitespace; the token is the run of non-whitespace that
// follows, `next` the index just after it. False when there is no colon or
// nothing but whitespace after it.
bool ReadToken(std::string_view text, size_t from, std::string_view& value, size_t& next) {
    const size_t colon = text.find(':', from);
    if (colon == std::string_view::npos) {
        return false;
    }
    const size_t begin = SkipSpace(text, colon + 1);
    if (begin == text.size()) {
        return false;
    }
    size_t end = begin;
    while (end < text.size() && !IsSpace(text[end])) {
        ++end;
    }
    value = text.substr(begin, end - begin);
    next = end;
    return true;
}

// Parses one field's value into its cleared scratch node and hands that to
// the target.
int ParseInto(const std::string& fieldName, Proto::Field& field, std::string& value, Data& target) {
    Proto* node = field.first.get();
    Data* scratch = field.second.get();
    if (node == nullptr || scratch == nullptr) {
        return INVALID_DATA_ERROR;
    }
    scratch->ClearData();
    const int ret = node->Parse(value, *scratch);
    return ret != SUCCESS ? ret : target.AddData(fieldName, scratch);
}

}  // namespace

namespace internal {

FieldScan NextField(std::string_view text, size_t& pos, FieldText& field) {
    pos = SkipSpace(text, pos);
    if (pos >= text.size()) {
        return FieldScan::kEnd;
    }
    const size_t nameEnd = NameEnd(text, pos);
    field.name = text.substr(pos, nameEnd - pos);
    const size_t valueStart = SkipSpace(text, nameEnd);
    field.block = valueStart < text.size() && text[valueStart] == '{';
    const bool read = field.block ? ReadBlock(text, nameEnd, field.value, field.next)
                                  : ReadToken(text, nameEnd, field.value, field.next);
    return read ? FieldScan::kField : FieldScan::kMalformed;
}

bool ReadStringValue(const std::string& text, std::string& out) {
    const size_t first = text.find('"');
    if (first == std::string::npos) {
        out = text;
    } else {
        const size_t last = text.rfind('"');
        if (last == first) {
            return false;  // a lone quote: no text the writer could give back
        }
        out.assign(text, first + 1, last - first - 1);
    }
    // The writer prints the text between quotes, unescaped: it must not
    // hold what would end or split the token.
    return FindUncarriable(out) == std::string::npos;
}

}  // namespace internal

int Proto::Parse(std::string& text, Data& target) {
    std::string value;
    size_t pos = 0;
    internal::FieldText field;
    // A string the writer could not give back fails the block, but only once
    // the block is read: a lone quote usually means a quoted text split by
    // white space, whose rest then reads as an unknown name, the error
    // reported in that case.
    int badString = SUCCESS;
    internal::FieldScan scan;
    while ((scan = internal::NextField(text, pos, field)) != internal::FieldScan::kEnd) {
        auto it = fields.find(field.name);
        // A known name without a value is malformed; an unknown one is
        // reported as unknown, whatever follows it.
        if (it == fields.end()) {
            return UNKNOWN_KEY_ERROR;
        }
        if (scan == internal::FieldScan::kMalformed) {
            return INVALID_DATA_ERROR;
        }
        value.assign(field.value);
        const int ret = ParseInto(it->first, it->second, value, target);
        if (ret == INVALID_DATA_ERROR && dynamic_cast<const StringProto*>(it->second.first.get()) != nullptr) {
            badString = ret;
        } else if (ret != SUCCESS) {
            return ret;
        }
        pos = field.next;
    }
    return badString;
}

// ---- composite nodes ------------------------------------------------------

InnerProto::InnerProto(std::string nodeName, uint64_t nodeDepth) : Proto(std::move(nodeName), nodeDepth) {}

int InnerProto::Init() {
    int ret = Register("record", NewNode<RecordProto>("record", 0),
                       NewData<RecordData>("record", FIELD_REPEATED_MESSAGE, depth));
    if (ret == SUCCESS) {
        ret = Register("prune_record", NewNode<PruneRecord>("prune_record", 0),
                       NewData<RecordDataPrune>("prune_record", FIELD_REPEATED_MESSAGE, 0));
    }
    return ret == SUCCESS ? Proto::Init() : ret;
}

RecordProto::RecordProto(std::string nodeName, uint64_t nodeDepth) : Proto(std::move(nodeName), nodeDepth) {}

int RecordProto::Init() {
    const uint64_t d = depth + 1;
    int ret = Register("key", NewNode<StringProto>("key", d), NewData<StringData>("key", FIELD_STRING, d));
    if (ret == SUCCESS) {
        ret = Register("value", NewNode<ValueProto>("value", d), NewData<ValueData>("value", FIELD_MESSAGE, d));
    }
    return ret == SUCCESS ? Proto::Init() : ret;
}

ValueProto::ValueProto(std::string nodeName, uint64_t nodeDepth) : Proto(std::move(nodeName), nodeDepth) {}

int ValueProto::Init() {
    const uint64_t d = depth + 1;
    struct Entry {
        const char* field;
        std::unique_ptr<Proto> node;
        std::unique_ptr<Data> scratch;
    };
    Entry entries[] = {
        {"scale_d", NewNode<FloatProto>("scale_d", d), NewData<FloatData>("scale_d", FIELD_FLOAT, d)},
        {"offset_d", NewNode<IntProto>("offset_d", d), NewData<IntData>("offset_d", FIELD_INT, d)},
        {"scale_w", NewNode<FloatProto>("scale_w", d), NewData<FloatListData>("scale_w", FIELD_FLOAT_LIST, d)},
        {"offset_w", NewNode<IntProto>("offset_w", d), NewData<IntListData>("offset_w", FIELD_INT_LIST, d)},
        {"shift_bit", NewNode<UnsignedIntProto>("shift_bit", d),
         NewData<UnsignedIntListData>("shift_bit", FIELD_UINT64_LIST, d)},
        {"cluster", NewNode<IntProto>("cluster", d), NewData<IntListData>("cluster", FIELD_INT_LIST, d)},
        {"skip_fusion", NewNode<BoolProto>("skip_fusion", d), NewData<BoolData>("skip_fusion", FIELD_BOOL, d)},
        {"dst_type", NewNode<StringProto>("dst_type", d), NewData<StringData>("dst_type", FIELD_STRING, d)},
        {"tensor_balance_factor", NewNode<FloatProto>("tensor_balance_factor", d),
         NewData<FloatListData>("tensor_balance_factor", FIELD_FLOAT_LIST, d)},
    };
    for (Entry& entry : entries) {
        int ret = Register(entry.field, std::move(entry.node), std::move(entry.scratch));
        if (ret != SUCCESS) {
            return ret;
        }
    }
    return Proto::Init();
}

// ---- leaves ---------------------------------------------------------------

FloatProto::FloatProto(std::string nodeName, uint64_t nodeDepth) : Proto(std::move(nodeName), nodeDepth) {}

int FloatProto::Parse(std::string& text, Data& target) {
    float v = ReadFloat(text);
    target.AddData(name, v);
    return SUCCESS;
}

IntProto::IntProto(std::string nodeName, uint64_t nodeDepth) : Proto(std::move(nodeName), nodeDepth) {}

int IntProto::Parse(std::string& text, Data& target) {
    int v = ReadInt(text);
    target.AddData(name, v);
    return SUCCESS;
}

UnsignedIntProto::UnsignedIntProto(std::string nodeName, uint64_t nodeDepth) : Proto(std::move(nodeName), nodeDepth) {}

int UnsignedIntProto::Parse(std::string& text, Data& target) {
    uint64_t v = ReadUint64(text);
    target.AddData(name, v);
    return SUCCESS;
}

BoolProto::BoolProto(std::string nodeName, uint64_t nodeDepth) : Proto(std::move(nodeName), nodeDepth) {}

int BoolProto::Parse(std::string& text, Data& target) {
    bool v = text == "true";
    target.AddData(name, v);
    return SUCCESS;
}

StringProto::StringProto(std::string nodeName, uint64_t nodeDepth) : Proto(std::move(nodeName), nodeDepth) {}

int StringProto::Parse(std::string& text, Data& target) {
    std::string v;
    if (!internal::ReadStringValue(text, v)) {
        return INVALID_DATA_ERROR;
    }
    target.AddData(name, v);
    return SUCCESS;
}

PruneRecord::PruneRecord(std::string nodeName, uint64_t nodeDepth) : Proto(std::move(nodeName), nodeDepth) {}

// The text is printed back between braces; a single value such as "}" would
// not read back as the same block.
int PruneRecord::Parse(std::string& text, Data& target) {
    if (!internal::IsBlockText(text)) {
        return INVALID_DATA_ERROR;
    }
    target.AddData(name, text);
    return SUCCESS;
}

// ---- entry points ---------------------------------------------------------

namespace internal {

int ParseRecordFileChecked(const std::string& path, InnerData& data, bool& unreadable) {
    unreadable = false;
    try {
        InnerProto proto("InnerScaleOffsetRecord", 0);
        int ret = proto.Init();
        if (ret != SUCCESS) {
            return ret;
        }
        char resolved[PATH_MAX] = {};
        if (::realpath(path.c_str(), resolved) == nullptr) {
            return RECORD_PATH_ERROR;
        }
        std::string text;
        unreadable = !ReadWholeFile(resolved, text);
        return proto.Parse(text, data);
    } catch (const std::bad_alloc&) {
        return INVALID_DATA_ERROR;
    }
}

}  // namespace internal

int ParseRecordFile(std::string path, InnerData& data) {
    bool unreadable = false;
    return internal::ParseRecordFileChecked(path, data, unreadable);
}

}  // namespace vexa_tf
