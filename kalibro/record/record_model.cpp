/*
 * Builds, fills and deep-copies the tree that a record file is parsed into: InnerData holds the
 * records, and a record has a key and a value block of typed leaves. A new record or value block
 * gets its children from Init (empty leaves) or from Copy (clones of another node's leaves). Both
 * append, so a node takes one of them, once; after a second call FindChild would still return the
 * first set. Sources passed to AddData as Data* are copied, so the caller keeps its own node.
 * Presence is tracked by hasValue on each node and read through HasValue, which also looks below
 * the node.
 */
#include "kalibro/record/record_model.h"

#include <iostream>
#include <new>
#include <type_traits>
#include <typeinfo>

#include "kalibro/common/log.h"
#include "kalibro/common/status.h"

namespace vexa_tf {

namespace {

// Returns null when memory runs out. Callers can hand the result straight to AppendChild, which
// refuses null, so one check covers both steps.
template <typename T>
std::unique_ptr<T> NewNode(const std::string& name, FieldType type, uint64_t depth) {
    // std::string copies of short field names may still throw; keep the
    // "allocation failure is a status" promise for them too.
    try {
        return std::unique_ptr<T>(new (std::nothrow) T(name, type, depth));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// The cast is unchecked, so the caller must already know that source is a T. CloneLeaf proves it
// with typeid and CopyKey with dynamic_cast.
template <typename T>
std::unique_ptr<Data> CloneAs(const Data& source) {
    const T& src = static_cast<const T&>(source);
    std::unique_ptr<T> copy = NewNode<T>(src.name, src.type, src.depth);
    if (copy == nullptr) {
        return nullptr;
    }
    try {
        // List classes keep their payload in values, scalars in value. The choice has to be made
        // at compile time because the other member does not exist in T. is_base_of also holds for
        // ListData<float> itself, so plain lists and their named subclasses take the same branch.
        if constexpr (std::is_base_of_v<ListData<float>, T> || std::is_base_of_v<ListData<int>, T> ||
                      std::is_base_of_v<ListData<uint64_t>, T>) {
            copy->values = src.values;
        } else {
            copy->value = src.value;
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    // Carries presence over as it is: an unset leaf stays unset in the copy, whereas AddData with
    // a Data* source marks its target as set.
    copy->hasValue = src.HasValue();
    return copy;
}

// Deep copy of one leaf of a value block: same class, name, kind, depth and
// payload, present exactly when the source is.
std::unique_ptr<Data> CloneLeaf(const Data& source) {
    // typeid compares the exact dynamic type, so a FloatListData is not mistaken for its base
    // ListData<float> and the order of the tests does not matter. Another class, such as a nested
    // message, gives null, which makes ValueData::Copy fail.
    const std::type_info& t = typeid(source);
    if (t == typeid(FloatData))
        return CloneAs<FloatData>(source);
    if (t == typeid(IntData))
        return CloneAs<IntData>(source);
    if (t == typeid(BoolData))
        return CloneAs<BoolData>(source);
    if (t == typeid(StringData))
        return CloneAs<StringData>(source);
    if (t == typeid(FloatListData))
        return CloneAs<FloatListData>(source);
    if (t == typeid(IntListData))
        return CloneAs<IntListData>(source);
    if (t == typeid(UnsignedIntListData))
        return CloneAs<UnsignedIntListData>(source);
    if (t == typeid(ListData<float>))
        return CloneAs<ListData<float>>(source);
    if (t == typeid(ListData<int>))
        return CloneAs<ListData<int>>(source);
    if (t == typeid(ListData<uint64_t>))
        return CloneAs<ListData<uint64_t>>(source);
    return nullptr;
}

// The leaves ValueData::Copy requires and clones, in the order ValueData::Init creates them. Keep
// the two in step: a name only in Init would be dropped from copies, and a name only here would
// make copying an initialised block fail.
const char* const kValueFields[] = {"scale_d",     "offset_d",  "scale_w",
                                    "offset_w",    "shift_bit", "cluster",
                                    "skip_fusion", "dst_type",  "tensor_balance_factor"};

// The replacement `key` child of RecordData::AddData and Copy.
std::unique_ptr<Data> CopyKey(const Data* source) {
    // dynamic_cast of a null pointer is null, so a missing key and a key of the wrong class end
    // the same way.
    const StringData* src = dynamic_cast<const StringData*>(source);
    if (src == nullptr) {
        return nullptr;
    }
    return CloneAs<StringData>(*src);
}

// A fresh ValueData filled by ValueData::Copy; the status says why not.
int CopyValue(Data* source, std::unique_ptr<Data>& out) {
    ValueData* src = dynamic_cast<ValueData*>(source);
    if (src == nullptr) {
        return INVALID_DATA_ERROR;
    }
    // The new block is deliberately not initialised: Copy appends all the leaves itself, and empty
    // ones from Init would come first and hide them from FindChild.
    std::unique_ptr<ValueData> copy = NewNode<ValueData>(src->name, src->type, src->depth);
    if (copy == nullptr) {
        return INVALID_DATA_ERROR;
    }
    int ret = copy->Copy(*src);
    if (ret != SUCCESS) {
        return ret;
    }
    // out is assigned only after a complete copy. A half-filled block is freed with the local
    // pointer.
    out = std::move(copy);
    return SUCCESS;
}

// Replaces the first child called `name`; false when there is none.
bool ReplaceChild(Data& parent, const std::string& name, std::unique_ptr<Data> child) {
    for (auto& entry : parent.children) {
        if (entry.first == name) {
            // The entry keeps its place and its name in the child list; the old subtree is
            // destroyed here, so pointers into it become invalid.
            entry.second = std::move(child);
            return true;
        }
    }
    return false;
}

}  // namespace

// ---- Data -----------------------------------------------------------------

Data::Data(std::string nodeName, FieldType nodeType, uint64_t nodeDepth)
    : name(std::move(nodeName)), type(nodeType), depth(nodeDepth), hasValue(false) {}

Data::~Data() = default;

// Initialises the subtree depth first and stops at the first failure. Subclasses append their
// children before calling it, so that the new nodes are reached too.
int Data::Init() {
    for (auto& child : children) {
        if (child.second != nullptr) {
            int ret = child.second->Init();
            if (ret != SUCCESS) {
                return ret;
            }
        }
    }
    return SUCCESS;
}

// Defaults for nodes that do not support an operation: the call has no effect, and those that
// return a status report SUCCESS. A value of a type the node does not override is thus dropped
// silently.
int Data::Copy(Data&) {
    return SUCCESS;
}
void Data::AddData(std::string, float&) {}
void Data::AddData(std::string, int&) {}
void Data::AddData(std::string, uint64_t&) {}
void Data::AddData(std::string, std::string&) {}
void Data::AddData(std::string, bool&) {}
int Data::AddData(std::string, Data*) {
    return SUCCESS;
}

// Resets presence through the subtree but keeps the nodes, so the tree can be refilled without
// another Init. This version leaves stored scalar values in place; only the flags say they no
// longer count.
void Data::ClearData() {
    hasValue = false;
    for (auto& child : children) {
        if (child.second != nullptr) {
            child.second->ClearData();
        }
    }
}

// A node also counts as present when something below it is. The setters rely on this:
// SetScaleD(0.5F) flags only the scale_d leaf, yet the value block and its record then report
// true.
bool Data::HasValue() const {
    if (hasValue) {
        return true;
    }
    for (const auto& child : children) {
        if (child.second != nullptr && child.second->HasValue()) {
            return true;
        }
    }
    return false;
}

// Linear search; with duplicate names the first one wins. The pointer is borrowed from the tree,
// and it is non-const even from a const node, which is what lets the const setters below change
// leaves.
Data* Data::FindChild(const std::string& childName) const {
    for (const auto& child : children) {
        if (child.first == childName) {
            return child.second.get();
        }
    }
    return nullptr;
}

bool Data::AppendChild(std::unique_ptr<Data> child) {
    if (child == nullptr) {
        return false;
    }
    try {
        // The entry is made with an empty pointer first because only this step can throw. If it
        // does, the list is unchanged and the child is freed on return; the move that follows
        // cannot fail.
        children.emplace_back(child->name, nullptr);
    } catch (const std::bad_alloc&) {
        return false;
    }
    children.back().second = std::move(child);
    return true;
}

// ---- scalar leaves --------------------------------------------------------

BoolData::BoolData(std::string nodeName, FieldType nodeType, uint64_t nodeDepth)
    : Data(std::move(nodeName), nodeType, nodeDepth), value(false) {}

void BoolData::AddData(std::string, bool& v) {
    value = v;
    hasValue = true;
}

// The field name is ignored, as in the other leaves, since the node is already the target. A null
// source or one of another class is an error and leaves the old value and flag alone.
int BoolData::AddData(std::string, Data* source) {
    const BoolData* src = dynamic_cast<const BoolData*>(source);
    if (src == nullptr) {
        return INVALID_DATA_ERROR;
    }
    value = src->value;
    hasValue = true;
    return SUCCESS;
}

FloatData::FloatData(std::string nodeName, FieldType nodeType, uint64_t nodeDepth)
    : Data(std::move(nodeName), nodeType, nodeDepth), value(0.0F) {}

void FloatData::AddData(std::string, float& v) {
    value = v;
    hasValue = true;
}

int FloatData::AddData(std::string, Data* source) {
    const FloatData* src = dynamic_cast<const FloatData*>(source);
    if (src == nullptr) {
        return INVALID_DATA_ERROR;
    }
    value = src->value;
    hasValue = true;
    return SUCCESS;
}

IntData::IntData(std::string nodeName, FieldType nodeType, uint64_t nodeDepth)
    : Data(std::move(nodeName), nodeType, nodeDepth), value(0) {}

void IntData::AddData(std::string, int& v) {
    value = v;
    hasValue = true;
}

int IntData::AddData(std::string, Data* source) {
    const IntData* src = dynamic_cast<const IntData*>(source);
    if (src == nullptr) {
        return INVALID_DATA_ERROR;
    }
    value = src->value;
    hasValue = true;
    return SUCCESS;
}

StringData::StringData(std::string nodeName, FieldType nodeType, uint64_t nodeDepth)
    : Data(std::move(nodeName), nodeType, nodeDepth) {}

void StringData::AddData(std::string, std::string& v) {
    value = v;
    hasValue = true;
}

int StringData::AddData(std::string, Data* source) {
    const StringData* src = dynamic_cast<const StringData*>(source);
    if (src == nullptr) {
        return INVALID_DATA_ERROR;
    }
    // Copying a string may allocate, so running out of memory becomes a status here; hasValue is
    // set only after the copy succeeds.
    try {
        value = src->value;
    } catch (const std::bad_alloc&) {
        return INVALID_DATA_ERROR;
    }
    hasValue = true;
    return SUCCESS;
}

// ---- lists ----------------------------------------------------------------

template <typename T>
ListData<T>::ListData(std::string nodeName, FieldType nodeType, uint64_t nodeDepth)
    : Data(std::move(nodeName), nodeType, nodeDepth) {}

// Adds one element to the end, where a scalar leaf would overwrite. To replace a list, call
// ClearData first, as ClearScaleW followed by AddScaleW does.
template <typename T>
void ListData<T>::AddData(std::string, T& v) {
    values.push_back(v);
    hasValue = true;
}

template <typename T>
int ListData<T>::AddData(std::string, Data* source) {
    // Casting to the base list accepts both ListData<T> and its named subclasses. Elements are
    // appended: a list holding 1, 2 given a source holding 3 becomes 1, 2, 3.
    const ListData<T>* src = dynamic_cast<const ListData<T>*>(source);
    if (src == nullptr) {
        return INVALID_DATA_ERROR;
    }
    try {
        values.insert(values.end(), src->values.begin(), src->values.end());
    } catch (const std::bad_alloc&) {
        return INVALID_DATA_ERROR;
    }
    hasValue = true;
    return SUCCESS;
}

// Unlike the base version this drops the payload as well; otherwise later AddData calls would
// append to the old elements.
template <typename T>
void ListData<T>::ClearData() {
    hasValue = false;
    values.clear();
}

template <typename T>
uint64_t ListData<T>::GetSize() {
    return values.size();
}

template <typename T>
T ListData<T>::GetData(uint64_t index) {
    // An index past the end yields zero, which looks the same as a stored zero; compare with
    // GetSize to tell them apart.
    return index < values.size() ? values[index] : T(0);
}

// The member templates are defined in this source file, so other sources can link only against the
// element types instantiated here. CloneAs and CloneLeaf list the same types and need extending
// along with them.
template class ListData<float>;
template class ListData<int>;
template class ListData<uint64_t>;

FloatListData::FloatListData(std::string nodeName, FieldType nodeType, uint64_t nodeDepth)
    : ListData<float>(std::move(nodeName), nodeType, nodeDepth) {}

IntListData::IntListData(std::string nodeName, FieldType nodeType, uint64_t nodeDepth)
    : ListData<int>(std::move(nodeName), nodeType, nodeDepth) {}

UnsignedIntListData::UnsignedIntListData(std::string nodeName, FieldType nodeType, uint64_t nodeDepth)
    : ListData<uint64_t>(std::move(nodeName), nodeType, nodeDepth) {}

// ---- ValueData ------------------------------------------------------------

ValueData::ValueData(std::string nodeName, FieldType nodeType, uint64_t nodeDepth)
    : Data(std::move(nodeName), nodeType, nodeDepth) {}

int ValueData::Init() {
    const uint64_t d = depth + 1;
    // The chain stops at the first node that cannot be made or appended. Leaves already added
    // stay, so a block whose Init failed should be discarded, not initialised again.
    bool ok = AppendChild(NewNode<FloatData>("scale_d", FIELD_FLOAT, d)) &&
              AppendChild(NewNode<IntData>("offset_d", FIELD_INT, d)) &&
              AppendChild(NewNode<FloatListData>("scale_w", FIELD_FLOAT_LIST, d)) &&
              AppendChild(NewNode<IntListData>("offset_w", FIELD_INT_LIST, d)) &&
              AppendChild(NewNode<UnsignedIntListData>("shift_bit", FIELD_UINT64_LIST, d)) &&
              AppendChild(NewNode<IntListData>("cluster", FIELD_INT_LIST, d)) &&
              AppendChild(NewNode<BoolData>("skip_fusion", FIELD_BOOL, d)) &&
              AppendChild(NewNode<StringData>("dst_type", FIELD_STRING, d)) &&
              AppendChild(NewNode<FloatListData>("tensor_balance_factor", FIELD_FLOAT_LIST, d));
    if (!ok) {
        return INVALID_DATA_ERROR;
    }
    return Data::Init();
}

// Expects a node without children and a source that has every listed leaf, set or not. On failure
// the leaves cloned so far remain, which is why callers discard the node.
int ValueData::Copy(Data& source) {
    for (const char* field : kValueFields) {
        const Data* src = source.FindChild(field);
        if (src == nullptr) {
            return INVALID_DATA_ERROR;
        }
        if (!AppendChild(CloneLeaf(*src))) {
            return INVALID_DATA_ERROR;
        }
    }
    // The copied block itself counts as present even if none of its leaves is set.
    hasValue = true;
    return SUCCESS;
}

// Merges one field into the block by passing the source to the leaf of that name: a scalar is
// overwritten and a list grows. The leaf checks the source's class, and the block is marked
// present only if the leaf accepted it.
int ValueData::AddData(std::string fieldName, Data* source) {
    if (source == nullptr) {
        return INVALID_DATA_ERROR;
    }
    Data* child = FindChild(fieldName);
    if (child == nullptr) {
        return INVALID_DATA_ERROR;
    }
    int ret = child->AddData(std::move(fieldName), source);
    if (ret == SUCCESS) {
        hasValue = true;
    }
    return ret;
}

// This and the setters below do nothing when the leaf does not exist, as before Init. AddData
// takes a non-const reference, so the parameter's exact type selects the overload.
void ValueData::SetScaleD(float v) const {
    if (Data* child = FindChild("scale_d")) {
        child->AddData("scale_d", v);
    }
}

void ValueData::SetOffsetD(int v) const {
    if (Data* child = FindChild("offset_d")) {
        child->AddData("offset_d", v);
    }
}

void ValueData::ClearScaleW() const {
    if (Data* child = FindChild("scale_w")) {
        child->ClearData();
    }
}

void ValueData::ClearOffsetW() const {
    if (Data* child = FindChild("offset_w")) {
        child->ClearData();
    }
}

void ValueData::AddScaleW(float v) const {
    if (Data* child = FindChild("scale_w")) {
        child->AddData("scale_w", v);
    }
}

void ValueData::AddOffsetW(int v) const {
    if (Data* child = FindChild("offset_w")) {
        child->AddData("offset_w", v);
    }
}

// ---- RecordData -----------------------------------------------------------

RecordData::RecordData(std::string nodeName, FieldType nodeType, uint64_t nodeDepth)
    : Data(std::move(nodeName), nodeType, nodeDepth) {}

int RecordData::Init() {
    const uint64_t d = depth + 1;
    if (!AppendChild(NewNode<StringData>("key", FIELD_STRING, d)) ||
        !AppendChild(NewNode<ValueData>("value", FIELD_MESSAGE, d))) {
        return INVALID_DATA_ERROR;
    }
    // Builds the leaves of the value block just appended, through ValueData::Init. With a record
    // at depth 0, key and value are at depth 1 and those leaves at depth 2.
    return Data::Init();
}

// The source is judged by its children, not its class: it needs a StringData called key and a
// ValueData called value. If the value fails, the key is already appended, so the caller has to
// drop this record.
int RecordData::Copy(Data& source) {
    std::unique_ptr<Data> key = CopyKey(source.FindChild("key"));
    if (key == nullptr || !AppendChild(std::move(key))) {
        return INVALID_DATA_ERROR;
    }
    std::unique_ptr<Data> value;
    int ret = CopyValue(source.FindChild("value"), value);
    if (ret != SUCCESS) {
        return ret;
    }
    if (!AppendChild(std::move(value))) {
        return INVALID_DATA_ERROR;
    }
    hasValue = true;
    return SUCCESS;
}

// Replaces the whole child, whereas ValueData::AddData merges into one. The copy is finished
// before the swap, so a failure leaves the old child intact. The child must already exist, so this
// needs an earlier Init or Copy.
int RecordData::AddData(std::string fieldName, Data* source) {
    if (source == nullptr || FindChild(fieldName) == nullptr) {
        return INVALID_DATA_ERROR;
    }
    if (fieldName == "key") {
        std::unique_ptr<Data> key = CopyKey(source);
        if (key == nullptr) {
            return INVALID_DATA_ERROR;
        }
        ReplaceChild(*this, fieldName, std::move(key));
    } else if (fieldName == "value") {
        std::unique_ptr<Data> value;
        int ret = CopyValue(source, value);
        if (ret != SUCCESS) {
            return ret;
        }
        ReplaceChild(*this, fieldName, std::move(value));
    }
    hasValue = true;
    return SUCCESS;
}

void RecordData::SetKey(std::string key) const {
    if (Data* child = FindChild("key")) {
        child->AddData("key", key);
    }
}

// Null until Init or Copy has added the block. The pointer is borrowed and dangles once AddData
// replaces the value.
ValueData* RecordData::Value() const {
    return dynamic_cast<ValueData*>(FindChild("value"));
}

// ---- RecordDataPrune ------------------------------------------------------

RecordDataPrune::RecordDataPrune(std::string nodeName, FieldType nodeType, uint64_t nodeDepth)
    : Data(std::move(nodeName), nodeType, nodeDepth) {}

int RecordDataPrune::Init() {
    text.clear();
    return Data::Init();
}

// The content is one text member, not children, so only another RecordDataPrune can be the source.
int RecordDataPrune::Copy(Data& source) {
    const RecordDataPrune* src = dynamic_cast<const RecordDataPrune*>(&source);
    if (src == nullptr) {
        return INVALID_DATA_ERROR;
    }
    try {
        text = src->text;
    } catch (const std::bad_alloc&) {
        return INVALID_DATA_ERROR;
    }
    hasValue = true;
    return SUCCESS;
}

void RecordDataPrune::AddData(std::string, std::string& v) {
    text = v;
}

// ---- InnerData ------------------------------------------------------------

InnerData::InnerData(std::string nodeName, FieldType nodeType, uint64_t nodeDepth)
    : Data(std::move(nodeName), nodeType, nodeDepth) {}

// Stores a deep copy in the list for its kind. The order within each list is kept, but not the
// order between records and prune records.
int InnerData::AddData(std::string fieldName, Data* source) {
    if (source == nullptr) {
        return INVALID_DATA_ERROR;
    }
    if (fieldName == "record") {
        RecordData* src = dynamic_cast<RecordData*>(source);
        if (src == nullptr) {
            return INVALID_DATA_ERROR;
        }
        std::unique_ptr<RecordData> copy = NewNode<RecordData>(src->name, src->type, src->depth);
        if (copy == nullptr) {
            return INVALID_DATA_ERROR;
        }
        // Copy supplies the children, so Init is not called on the new record. A failure returns
        // before the list is touched.
        int ret = copy->Copy(*src);
        if (ret != SUCCESS) {
            return ret;
        }
        try {
            records.push_back(std::move(copy));
        } catch (const std::bad_alloc&) {
            return INVALID_DATA_ERROR;
        }
    } else if (fieldName == "prune_record") {
        RecordDataPrune* src = dynamic_cast<RecordDataPrune*>(source);
        if (src == nullptr) {
            return INVALID_DATA_ERROR;
        }
        std::unique_ptr<RecordDataPrune> copy = NewNode<RecordDataPrune>(src->name, src->type, src->depth);
        if (copy == nullptr || copy->Copy(*src) != SUCCESS) {
            return INVALID_DATA_ERROR;
        }
        try {
            pruneRecords.push_back(std::move(copy));
        } catch (const std::bad_alloc&) {
            return INVALID_DATA_ERROR;
        }
    } else {
        static const char kUnknownField[] = "Error raised from proto_simulator\n";
        // The length leaves out the terminating null character. The message goes to standard
        // output only when ToSink returns false.
        if (!util::log_internal::ToSink(kUnknownField, sizeof(kUnknownField) - 1)) {
            std::cout << "Error raised from proto_simulator" << std::endl;
        }
        return UNKNOWN_KEY_ERROR;
    }
    hasValue = true;
    return SUCCESS;
}

// Records live in their own lists, not in children, so the base version would not reach them.
// Clearing destroys them, and with them whatever pointers AddRecord returned.
void InnerData::ClearData() {
    records.clear();
    pruneRecords.clear();
    hasValue = false;
}

// Appends an empty, initialised record for the caller to fill in place, for example with SetKey
// and Value. Returns null on failure, with nothing added. InnerData keeps ownership.
RecordData* InnerData::AddRecord() {
    std::unique_ptr<RecordData> record = NewNode<RecordData>("record", FIELD_REPEATED_MESSAGE, 0);
    if (record == nullptr || record->Init() != SUCCESS) {
        return nullptr;
    }
    // Taken before the move, which empties the smart pointer. It stays valid as the list grows,
    // because growth moves the owning pointers and not the record.
    RecordData* raw = record.get();
    try {
        records.push_back(std::move(record));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    // HasValue searches only children, so the lists do not show up there and presence has to be
    // flagged here.
    hasValue = true;
    return raw;
}

}  // namespace vexa_tf
