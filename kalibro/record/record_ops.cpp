/*
 * Edits one layer's fields in the record file by running a small callback inside a shared
 * read-modify-write cycle. A writer checks its pointers and names first, so a bad argument returns
 * before the semaphore is taken. RecordCycle then parses the file into an InnerData, finds or
 * appends the record, lets the callback change its ValueData and writes the model back. Callbacks
 * touch memory only, so a return before the final write leaves the file alone. The semaphore in
 * the Initializer singleton is not recursive: a callback that called another writer would wait on
 * a count its own thread holds.
 */
#include "kalibro/record/record_ops.h"

#include <cerrno>
#include <cstdint>
#include <new>

#include "kalibro/common/log.h"
#include "kalibro/common/status.h"
#include "kalibro/record/record_internal.h"
#include "kalibro/record/record_parser.h"
#include "kalibro/record/record_writer.h"

namespace VexaTfOp {

namespace {

using vexa_tf::Data;
using vexa_tf::InnerData;
using vexa_tf::RecordData;
using vexa_tf::StringData;
using vexa_tf::ValueData;

// Holds the record semaphore for one cycle: one wait, one post, on every path.
class SemaphoreHold {
public:
    SemaphoreHold() : sem_(&Initializer::GetInstance().sem) {
        // A signal must not let the cycle start without the semaphore.
        while (sem_wait(sem_) != 0 && errno == EINTR) {
        }
    }
    ~SemaphoreHold() { (void)sem_post(sem_); }
    SemaphoreHold(const SemaphoreHold&) = delete;
    SemaphoreHold& operator=(const SemaphoreHold&) = delete;

private:
    sem_t* sem_;
};

// Linear search in file order. The returned pointer stays owned by `data.records` and is valid
// only while that model lives.
RecordData* FindRecord(const InnerData& data, const std::string& layerName) {
    for (const auto& record : data.records) {
        if (record == nullptr) {
            continue;
        }
        const StringData* key = dynamic_cast<const StringData*>(record->FindChild("key"));
        // HasValue is tested as well as the text because clearing a string node marks it absent
        // but keeps its old text, which must not match.
        if (key != nullptr && key->HasValue() && key->value == layerName) {
            return record.get();
        }
    }
    return nullptr;
}

// Clears a list field of `value` and appends data[0..count).
template <typename From, typename To>
void ReplaceList(const ValueData& value, const char* field, const From* data, int count) {
    // `value` can be const and still be edited: the child is reached through an owning pointer,
    // and constness does not extend to what it points at.
    Data* child = value.FindChild(field);
    if (child == nullptr) {
        return;
    }
    // List stores append, so the old elements must go first: 3 stored values and a count of 2
    // would otherwise give 5. With a count of zero or less the loop is skipped and the field stays
    // absent.
    child->ClearData();
    for (int i = 0; i < count; ++i) {
        // AddData takes a non-const reference and is overloaded by type, so the element is copied
        // into a local whose type `To` selects the overload the list node implements.
        To v = static_cast<To>(data[i]);
        child->AddData(field, v);
    }
}

// A null pointer passes only when no element will be read: (null, 0) is accepted, (null, 3) is
// not.
bool ListArgOk(const void* data, int count) {
    return count <= 0 || data != nullptr;
}

// A name the record file cannot carry would be written so that every later
// cycle on the file fails; one error line under the writer's name instead.
bool NameOk(const char* function, const char* what, const std::string& name) {
    // The search yields the index of the first offending character, or npos if there is none. For
    // "conv 1" it is 4, the space, and that offset goes into the message.
    const size_t bad = vexa_tf::internal::FindUncarriable(name);
    if (bad == std::string::npos) {
        return true;
    }
    KALIBRO_LOG_NAMED(ERROR, function, "%s has %s at offset %zu; the record file cannot carry it\n", what,
                      vexa_tf::internal::DescribeUncarriable(name[bad]), bad);
    return false;
}

// An empty layer name is written without a key line, so the layer would
// never be found again and every call would add another record.
bool LayerNameOk(const char* function, const std::string& layerName) {
    if (layerName.empty()) {
        KALIBRO_LOG_NAMED(ERROR, function, "layer name is empty; the record file cannot carry it\n");
        return false;
    }
    return NameOk(function, "layer name", layerName);
}

// The read-modify-write cycle shared by every writer. `update(value, created)`
// changes the layer's fields; with `create` false a missing layer is left out.
template <typename Update>
int RecordCycle(const std::string& layerName, const std::string& recordFile, bool create, Update update) {
    // Declared before the file lock and so destroyed after it: the file is unlocked first, then
    // the semaphore is posted. Both sit outside the try block, so they are still held while the
    // model is destroyed and a caught exception is turned into a result.
    SemaphoreHold hold;
    // The semaphore excludes this process's writers, the lock those of every
    // process (one per calibration worker, for example).
    vexa_tf::internal::RecordFileLock lock(recordFile);
    try {
        InnerData data("InnerScaleOffsetRecord", vexa_tf::FIELD_MESSAGE, 0);
        bool unreadable = false;
        int ret = vexa_tf::internal::ParseRecordFileChecked(recordFile, data, unreadable);
        if (ret != SUCCESS) {
            return ret;
        }
        // An unreadable file is parsed as empty text, which succeeds. This flag is therefore the
        // only thing that tells it from a file that really is empty.
        if (unreadable) {
            // Rewriting a file we could not read would drop every other layer.
            return RECORD_OPEN_ERROR;
        }
        RecordData* record = FindRecord(data, layerName);
        bool created = false;
        if (record == nullptr && create) {
            record = data.AddRecord();
            if (record == nullptr) {
                return INVALID_DATA_ERROR;
            }
            // The key is set before the callback runs; without it the new record would be written
            // with no name to find it by.
            record->SetKey(layerName);
            created = true;
        }
        if (record != nullptr) {
            ValueData* value = record->Value();
            if (value == nullptr) {
                return INVALID_DATA_ERROR;
            }
            update(*value, created);
        }
        // Reached even when no record was found and none was created, so the file is rewritten in
        // that case too.
        return vexa_tf::WriteToRecordFile(data, recordFile);
    } catch (const std::bad_alloc&) {
        // Node allocations report null, but strings and vectors inside the cycle can still throw;
        // this keeps the exception from reaching the caller.
        return INVALID_DATA_ERROR;
    }
}

}  // namespace

Initializer::Initializer() : initialized(false) {}

// The function-local static is built once, on first use, and gives every SemaphoreHold the same
// semaphore address.
Initializer& Initializer::GetInstance() {
    static Initializer instance;
    return instance;
}

int WriteDataToRecordFile(const float* scale_d, const int* offset_d, const std::string& layerName,
                          const std::string& recordFile, std::string dstType) {
    if (scale_d == nullptr || offset_d == nullptr) {
        return INVALID_DATA_ERROR;
    }
    // `__func__` is expanded here, so the log names this writer and not the helper. The checks
    // short-circuit, giving one error line at most, and dstType is checked even if the layer
    // already exists and its dst_type will not be used.
    if (!LayerNameOk(__func__, layerName) || !NameOk(__func__, "dst_type", dstType)) {
        return BAD_PARAMETERS_ERROR;
    }
    // Capturing by reference works because RecordCycle runs the callback before it returns and
    // does not keep it.
    return RecordCycle(layerName, recordFile, true, [&](const ValueData& value, bool created) {
        if (created && dstType != "hide") {
            if (Data* child = value.FindChild("dst_type")) {
                // dstType is a by-value parameter, which gives AddData the modifiable string its
                // reference needs.
                child->AddData("dst_type", dstType);
            }
        }
        // Scalar stores replace the old value, so unlike the list fields these need no clearing
        // first.
        value.SetScaleD(scale_d[0]);
        value.SetOffsetD(offset_d[0]);
    });
}

int WriteTensorBalanceFactorToRecordFile(const float* factors, int count, const std::string& layerName,
                                         const std::string& recordFile) {
    if (!ListArgOk(factors, count)) {
        return INVALID_DATA_ERROR;
    }
    if (!LayerNameOk(__func__, layerName)) {
        return BAD_PARAMETERS_ERROR;
    }
    return RecordCycle(layerName, recordFile, true, [&](const ValueData& value, bool) {
        ReplaceList<float, float>(value, "tensor_balance_factor", factors, count);
    });
}

int WriteWeightToRecordFile(const float* scale_w, const int* offset_w, int count, const std::string& layerName,
                            const std::string& recordFile) {
    if (!ListArgOk(scale_w, count) || !ListArgOk(offset_w, count)) {
        return INVALID_DATA_ERROR;
    }
    if (!LayerNameOk(__func__, layerName)) {
        return BAD_PARAMETERS_ERROR;
    }
    return RecordCycle(layerName, recordFile, true, [&](const ValueData& value, bool) {
        // Each list is cleared before its own loop because the Add calls append. Both loops use
        // the same `count`, which keeps scales and offsets paired by index.
        value.ClearScaleW();
        for (int i = 0; i < count; ++i) {
            value.AddScaleW(scale_w[i]);
        }
        value.ClearOffsetW();
        for (int i = 0; i < count; ++i) {
            value.AddOffsetW(offset_w[i]);
        }
    });
}

int WriteNuqRecordToFile(const float* scale_w, const int* offset_w, const int* cluster, int count, int clusterCount,
                         const std::string& layerName, const std::string& recordFile) {
    if (!ListArgOk(scale_w, count) || !ListArgOk(offset_w, count) || !ListArgOk(cluster, clusterCount)) {
        return INVALID_DATA_ERROR;
    }
    if (!LayerNameOk(__func__, layerName)) {
        return BAD_PARAMETERS_ERROR;
    }
    return RecordCycle(layerName, recordFile, true, [&](const ValueData& value, bool) {
        // `cluster` has its own length: with count 2 and clusterCount 8, two scales, two offsets
        // and eight cluster entries are stored.
        AddScaleOffsetCluster(value, scale_w, offset_w, cluster, count, clusterCount);
    });
}

int WriteShiftNToRecordFile(const int* shiftBits, int count, const std::string& layerName,
                            const std::string& recordFile) {
    if (!ListArgOk(shiftBits, count)) {
        return INVALID_DATA_ERROR;
    }
    if (!LayerNameOk(__func__, layerName)) {
        return BAD_PARAMETERS_ERROR;
    }
    return RecordCycle(layerName, recordFile, false, [&](const ValueData& value, bool) {
        // Sign extension first: -1 is stored as 2^64 - 1.
        Data* child = value.FindChild("shift_bit");
        if (child == nullptr) {
            return;
        }
        child->ClearData();
        for (int i = 0; i < count; ++i) {
            // The local must be uint64_t to reach the overload that the shift_bit list stores. For
            // example, 3 stays 3 and -2 becomes 18446744073709551614.
            uint64_t v = static_cast<uint64_t>(static_cast<int64_t>(shiftBits[i]));
            child->AddData("shift_bit", v);
        }
    });
}

// Changes the model only, taking no lock and writing no file. It does not check its pointers, so a
// caller must pass arrays that cover any positive count.
void AddScaleOffsetCluster(const ValueData& value, const float* scaleW, const int* offsetW, const int* cluster,
                           int count, int clusterCount) {
    ReplaceList<float, float>(value, "scale_w", scaleW, count);
    ReplaceList<int, int>(value, "offset_w", offsetW, count);
    ReplaceList<int, int>(value, "cluster", cluster, clusterCount);
}

void ConvertLayerName(std::string& name, const std::string& from, const std::string& to) {
    // An empty pattern matches at every position, so the loop below would never end.
    if (from.empty()) {
        return;
    }
    size_t pos = 0;
    while ((pos = name.find(from, pos)) != std::string::npos) {
        name.replace(pos, from.size(), to);
        // Steps over the inserted text. With "/" replaced by "__", "a/b/c" matches at 1, resumes
        // at 3, matches at 4 and ends as "a__b__c". Resuming at the match itself would loop
        // forever when `to` contains `from`, as with "a" to "aa".
        pos += to.size();
    }
}

}  // namespace VexaTfOp
