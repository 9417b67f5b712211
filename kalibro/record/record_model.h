#ifndef KALIBRO_RECORD_RECORD_MODEL_H
#define KALIBRO_RECORD_RECORD_MODEL_H

// In-memory model of the record file: one node per message, single field and
// repeated field. The parser fills it, the operator-side writers change one
// record, and Dump() turns it back into text.
//
// Nodes are allocated with the non-throwing allocator: a failed node
// allocation is INVALID_DATA_ERROR (or a null AddRecord), never an exception.
// Names passed to AddData are forwarded to children by composite nodes; leaves
// ignore them.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kalibro/common/export.h"

namespace vexa_tf {

enum FieldType : int32_t {
    FIELD_MESSAGE = 1,           // `value`; the whole-file object
    FIELD_REPEATED_MESSAGE = 2,  // `record`, `prune_record`
    FIELD_STRING = 3,            // key, dst_type
    FIELD_FLOAT = 4,             // scale_d
    FIELD_FLOAT_LIST = 5,        // scale_w, tensor_balance_factor
    FIELD_INT = 6,               // offset_d
    FIELD_INT_LIST = 7,          // offset_w, cluster
    FIELD_UINT64_LIST = 8,       // shift_bit
    FIELD_BOOL = 9,              // skip_fusion
};

class KALIBRO_API Data {
public:
    Data(std::string name, FieldType type, uint64_t depth);
    Data(const Data&) = delete;
    Data& operator=(const Data&) = delete;

    // Virtual slots, in this order.
    virtual ~Data();
    // Runs Init on every child in order; first non-zero result, else 0.
    virtual int Init();
    // Builds this node's children as deep copies of the source's (appends).
    virtual int Copy(Data& source);
    // Typed stores: scalars replace and mark present, lists append.
    virtual void AddData(std::string name, float& v);
    virtual void AddData(std::string name, int& v);
    virtual void AddData(std::string name, uint64_t& v);
    virtual void AddData(std::string name, std::string& v);
    virtual void AddData(std::string name, bool& v);
    // Copies or merges a node of the same shape; INVALID_DATA_ERROR on a null
    // or mismatched source.
    virtual int AddData(std::string name, Data* source);
    // Marks the node and its children absent; stored scalars and texts stay.
    virtual void ClearData();
    // The node's text in the canonical layout (empty when it holds no value).
    virtual std::string Dump();

    // True when this node or any child holds a value.
    bool HasValue() const;
    // The first child called `childName`, or null.
    Data* FindChild(const std::string& childName) const;

    std::string name;
    FieldType type;
    uint64_t depth;
    bool hasValue;
    std::vector<std::pair<std::string, std::unique_ptr<Data>>> children;

protected:
    // Appends a child; false (nothing appended) when `child` is null or the
    // list cannot grow.
    bool AppendChild(std::unique_ptr<Data> child);
};

class KALIBRO_API BoolData : public Data {
public:
    BoolData(std::string name, FieldType type, uint64_t depth);
    using Data::AddData;
    void AddData(std::string name, bool& v) override;
    int AddData(std::string name, Data* source) override;
    std::string Dump() override;

    bool value;
};

class KALIBRO_API FloatData : public Data {
public:
    FloatData(std::string name, FieldType type, uint64_t depth);
    using Data::AddData;
    void AddData(std::string name, float& v) override;
    int AddData(std::string name, Data* source) override;
    std::string Dump() override;

    float value;
};

class KALIBRO_API IntData : public Data {
public:
    IntData(std::string name, FieldType type, uint64_t depth);
    using Data::AddData;
    void AddData(std::string name, int& v) override;
    int AddData(std::string name, Data* source) override;
    std::string Dump() override;

    int value;
};

class KALIBRO_API StringData : public Data {
public:
    StringData(std::string name, FieldType type, uint64_t depth);
    using Data::AddData;
    void AddData(std::string name, std::string& v) override;
    int AddData(std::string name, Data* source) override;
    std::string Dump() override;

    std::string value;
};

// Repeated field of T (float, int or uint64_t).
template <typename T>
class KALIBRO_API ListData : public Data {
public:
    ListData(std::string name, FieldType type, uint64_t depth);
    using Data::AddData;
    void AddData(std::string name, T& v) override;
    // Appends every element of a list of the same element type.
    int AddData(std::string name, Data* source) override;
    // Marks absent and empties the list.
    void ClearData() override;
    // One line per element; the bare float list prints "%f".
    std::string Dump() override;
    virtual uint64_t GetSize();
    // The element at `index`, or 0 past the end.
    virtual T GetData(uint64_t index);

    std::vector<T> values;
};

extern template class ListData<float>;
extern template class ListData<int>;
extern template class ListData<uint64_t>;

// Floats printed with nine significant digits so they read back exactly.
class KALIBRO_API FloatListData : public ListData<float> {
public:
    FloatListData(std::string name, FieldType type, uint64_t depth);
    std::string Dump() override;
};

class KALIBRO_API IntListData : public ListData<int> {
public:
    IntListData(std::string name, FieldType type, uint64_t depth);
};

class KALIBRO_API UnsignedIntListData : public ListData<uint64_t> {
public:
    UnsignedIntListData(std::string name, FieldType type, uint64_t depth);
};

// A layer's factors: the nine fields, in the order the writer prints them.
class KALIBRO_API ValueData : public Data {
public:
    ValueData(std::string name, FieldType type, uint64_t depth);
    // Appends scale_d, offset_d, scale_w, offset_w, shift_bit, cluster,
    // skip_fusion, dst_type, tensor_balance_factor at depth + 1.
    int Init() override;
    // Deep-copies the nine fields of `source`; the copy always counts as
    // present, even when no field does.
    int Copy(Data& source) override;
    using Data::AddData;
    // Forwards to the child called `name`; marks this node present on success.
    int AddData(std::string name, Data* source) override;

    void SetScaleD(float v) const;
    void SetOffsetD(int v) const;
    void ClearScaleW() const;
    void ClearOffsetW() const;
    void AddScaleW(float v) const;
    void AddOffsetW(int v) const;
};

// One layer: `key` and `value`.
class KALIBRO_API RecordData : public Data {
public:
    RecordData(std::string name, FieldType type, uint64_t depth);
    int Init() override;
    int Copy(Data& source) override;
    using Data::AddData;
    // "key" and "value" replace the child with a copy of `source`.
    int AddData(std::string name, Data* source) override;

    void SetKey(std::string key) const;
    ValueData* Value() const;
};

// A prune_record block, kept as the raw text between its braces.
class KALIBRO_API RecordDataPrune : public Data {
public:
    RecordDataPrune(std::string name, FieldType type, uint64_t depth);
    int Init() override;
    int Copy(Data& source) override;
    using Data::AddData;
    // Replaces the text; does not mark the node present.
    void AddData(std::string name, std::string& v) override;
    std::string Dump() override;

    std::string text;
};

// The whole file: records in file order, then prune blocks in file order.
class KALIBRO_API InnerData : public Data {
public:
    InnerData(std::string name, FieldType type, uint64_t depth);
    using Data::AddData;
    // "record" and "prune_record" append a deep copy of `source`; any other
    // name prints "Error raised from proto_simulator" and is UNKNOWN_KEY_ERROR.
    int AddData(std::string name, Data* source) override;
    // Destroys every record and prune block.
    void ClearData() override;
    std::string Dump() override;

    // Appends an initialised record named "record" at depth 0; null on failure.
    RecordData* AddRecord();

    std::vector<std::unique_ptr<RecordData>> records;
    std::vector<std::unique_ptr<RecordDataPrune>> pruneRecords;
};

}  // namespace vexa_tf

#endif
