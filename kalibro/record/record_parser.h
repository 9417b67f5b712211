#ifndef KALIBRO_RECORD_RECORD_PARSER_H
#define KALIBRO_RECORD_RECORD_PARSER_H

// Reader of the record file: a schema tree of Proto nodes, one per message
// level and leaf kind. Each composite node knows its field names, the node
// that parses each field and a scratch model node that receives it; the scratch
// node is cleared and reused for every occurrence, then merged into (or copied
// under) the target.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "kalibro/common/export.h"
#include "kalibro/record/record_model.h"

namespace vexa_tf {

class KALIBRO_API Proto {
public:
    Proto(std::string name, uint64_t depth);
    Proto(const Proto&) = delete;
    Proto& operator=(const Proto&) = delete;

    // Virtual slots, in this order.
    // Runs Init on every child node, then on its scratch node, in name order.
    virtual int Init();
    virtual ~Proto();
    // The generic loop: reads `name value` and `name { block }` fields until
    // the text is consumed and hands each to `target`'s AddData.
    //   UNKNOWN_KEY_ERROR   a name this level does not list (also an empty one)
    //   INVALID_DATA_ERROR  a known name with no value (nothing or only a colon
    //                       up to the end of the text, a block whose closing
    //                       brace is missing); a prune_record text the
    //                       writer could not give back; a string it could not
    //                       give back, reported once the rest of its block
    //                       read without error; a model copy that fails
    // A value token that runs to the very end of the text is accepted.
    virtual int Parse(std::string& text, Data& target);

    using Field = std::pair<std::unique_ptr<Proto>, std::unique_ptr<Data>>;

    std::string name;
    uint64_t depth;
    std::map<std::string, Field, std::less<>> fields;

protected:
    // Registers a field; INVALID_DATA_ERROR when either node is null (failed
    // allocation) or the map cannot grow.
    int Register(const std::string& fieldName, std::unique_ptr<Proto> node, std::unique_ptr<Data> scratch);
};

// The whole file: "record" and "prune_record".
class KALIBRO_API InnerProto : public Proto {
public:
    InnerProto(std::string name, uint64_t depth);
    int Init() override;
};

// A record block: "key" and "value".
class KALIBRO_API RecordProto : public Proto {
public:
    RecordProto(std::string name, uint64_t depth);
    int Init() override;
};

// A value block: the nine factor fields.
class KALIBRO_API ValueProto : public Proto {
public:
    ValueProto(std::string name, uint64_t depth);
    int Init() override;
};

// Leaves convert one token with the rules of the standard stream extractors
// (C locale whatever the process locale): optional sign, digits, decimal point
// and exponent as the type allows, trailing characters ignored, a token that
// is not a number gives 0, nan and inf are not numbers. Out-of-range values
// saturate: floats to +-FLT_MAX, int to INT_MIN/INT_MAX, the unsigned 64-bit
// field to 2^64 - 1; a minus sign on the unsigned field negates modulo 2^64.
class KALIBRO_API FloatProto : public Proto {
public:
    FloatProto(std::string name, uint64_t depth);
    int Parse(std::string& text, Data& target) override;
};

class KALIBRO_API IntProto : public Proto {
public:
    IntProto(std::string name, uint64_t depth);
    int Parse(std::string& text, Data& target) override;
};

class KALIBRO_API UnsignedIntProto : public Proto {
public:
    UnsignedIntProto(std::string name, uint64_t depth);
    int Parse(std::string& text, Data& target) override;
};

// True exactly for the token "true".
class KALIBRO_API BoolProto : public Proto {
public:
    BoolProto(std::string name, uint64_t depth);
    int Parse(std::string& text, Data& target) override;
};

// The text between the first and the last double quote; the whole token when
// it has none. There are no escapes. INVALID_DATA_ERROR, nothing stored, for
// what the writer could not give back: a token with a single double quote, or
// a text holding white space (also vertical tab and form feed), a double quote
// or a backslash.
class KALIBRO_API StringProto : public Proto {
public:
    StringProto(std::string name, uint64_t depth);
    int Parse(std::string& text, Data& target) override;
};

// A prune_record block's inner text, stored verbatim. INVALID_DATA_ERROR,
// nothing stored, when its braces and double quotes do not balance (possible
// only for a prune_record given as a single value such as "prune_record: }"),
// since it could not be written back between braces.
class KALIBRO_API PruneRecord : public Proto {
public:
    PruneRecord(std::string name, uint64_t depth);
    int Parse(std::string& text, Data& target) override;
};

// Appends the records and prune blocks of the file at `path` to `data` (which
// is not cleared first).
//   SUCCESS             also for an empty file, or one that exists but cannot
//                       be read (parsed as empty)
//   RECORD_PATH_ERROR   the path cannot be resolved (missing file); `data`
//                       unchanged
//   UNKNOWN_KEY_ERROR, INVALID_DATA_ERROR  as Proto::Parse; what was appended
//                       before the failing block stays in `data`
// Writes no log line.
KALIBRO_API int ParseRecordFile(std::string path, InnerData& data);

}  // namespace vexa_tf

#endif
