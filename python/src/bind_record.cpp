// The record file: read into a dict, and the operator-side writers.

#include "binding.h"
#include "kalibro/record/record_ops.h"
#include "kalibro/record/record_parser.h"

namespace kalibro_py {
namespace {

// Copies a parsed list into a new NumPy array that owns its memory, so the result outlives the
// parsed tree. T chooses the NumPy element type, and an empty list gives an array of length 0.
template <typename T, typename List>
py::array_t<T> ListArray(const List& list) {
    py::array_t<T> out(static_cast<py::ssize_t>(list.values.size()));
    std::copy(list.values.begin(), list.values.end(), out.mutable_data());
    return out;
}

// A value block's present fields, under their record-file names.
py::dict ValueDict(const vexa_tf::ValueData& value) {
    py::dict out;
    for (const auto& child : value.children) {
        const vexa_tf::Data& field = *child.second;
        // A field without a value gets no key at all, so Python callers test for presence with
        // "in" and do not look for None.
        if (!field.HasValue()) {
            continue;
        }
        const char* name = child.first.c_str();
        // The type tag decides which concrete class the static_cast below may assume. The casts
        // are unchecked, so a new case must pair its tag with the matching class.
        switch (field.type) {
            case vexa_tf::FIELD_FLOAT:
                // Widened to a Python float without rounding back to the short decimal: a stored
                // 0.1 shows up as 0.10000000149011612.
                out[name] = static_cast<double>(static_cast<const vexa_tf::FloatData&>(field).value);
                break;
            case vexa_tf::FIELD_INT:
                out[name] = static_cast<const vexa_tf::IntData&>(field).value;
                break;
            case vexa_tf::FIELD_BOOL:
                out[name] = static_cast<const vexa_tf::BoolData&>(field).value;
                break;
            case vexa_tf::FIELD_STRING:
                // Decoded by hand because pybind11's own string conversion raises on bytes that
                // are not valid UTF-8. With surrogateescape such a byte survives, for example 0xFF
                // becomes U+DCFF, and encoding the same way gives it back.
                out[name] = py::bytes(static_cast<const vexa_tf::StringData&>(field).value)
                                .attr("decode")("utf-8", "surrogateescape");
                break;
            case vexa_tf::FIELD_FLOAT_LIST:
                out[name] = ListArray<float>(static_cast<const vexa_tf::ListData<float>&>(field));
                break;
            case vexa_tf::FIELD_INT_LIST:
                out[name] = ListArray<int32_t>(static_cast<const vexa_tf::ListData<int>&>(field));
                break;
            case vexa_tf::FIELD_UINT64_LIST:
                out[name] = ListArray<uint64_t>(static_cast<const vexa_tf::ListData<uint64_t>&>(field));
                break;
            // Other field types, such as nested messages, are left out of the dict without an
            // error.
            default:
                break;
        }
    }
    return out;
}

// Parses the whole file into a local tree first and then copies keys and fields into Python
// objects, so nothing returned points into the tree.
py::dict ReadRecords(const py::object& path) {
    const std::string file = FsPath(path);
    vexa_tf::InnerData data("InnerScaleOffsetRecord", vexa_tf::FIELD_MESSAGE, 0);
    CallChecked("read_records", RecordContext(file), [&] { return vexa_tf::ParseRecordFile(file, data); });
    py::dict out;
    for (const auto& record : data.records) {
        const auto* key = static_cast<const vexa_tf::StringData*>(record->FindChild("key"));
        const vexa_tf::ValueData* value = record->Value();
        // A record without a usable key has no name to be listed under, so it is skipped. The null
        // test must come first, since HasValue is called through the pointer.
        if (key == nullptr || !key->HasValue()) {
            continue;
        }
        py::object name = py::bytes(key->value).attr("decode")("utf-8", "surrogateescape");
        // Writers act on the first record of a name; so does the dict.
        if (!out.contains(name)) {
            // A record that has a key but no value block still gets an entry, an empty dict, and
            // so takes the name. If "conv1" occurs twice with scale_d 0.5 and then 0.25, the dict
            // holds 0.5.
            out[name] = value != nullptr ? ValueDict(*value) : py::dict();
        }
    }
    return out;
}

// The place a writer writes to, held as owned strings so that the error context and the lambda in
// each writer can refer to them during the call.
struct Target {
    std::string file;
    std::string layer;
};

// Converts the path argument to a file name and copies the layer name as given. Each writer calls
// it first, so a bad path is reported before a bad array.
Target CheckTarget(const py::object& path, const std::string& layer) {
    return {FsPath(path), layer};
}

// Returns the array together with its length as an int, the count type passed to the record
// writers. The pair holds a reference to the array, which keeps the pointer taken later by Ptr
// valid for the duration of the call.
template <typename T>
std::pair<py::array, int> Counted(const py::object& obj, Dtype dtype, const char* what) {
    py::array a = Vector(obj, dtype, what);
    return {a, CheckedCount<int>(a.size(), what)};
}

// An unchecked cast: the array must already have the element type T, which the dtype given to
// Counted establishes. Arrays of int32 are read through an int pointer.
template <typename T>
const T* Ptr(const py::array& a) {
    return static_cast<const T*>(a.data());
}

// The scale and offset are single values, so the addresses of the by-value parameters are passed;
// they stay valid until the call returns.
void WriteActivation(const py::object& path, const std::string& layer, float scale, int offset,
                     const std::string& dstType) {
    const Target t = CheckTarget(path, layer);
    CallChecked("write_activation_factors", RecordContext(t.file, t.layer),
                [&] { return VexaTfOp::WriteDataToRecordFile(&scale, &offset, t.layer, t.file, dstType); });
}

void WriteWeights(const py::object& path, const std::string& layer, const py::object& scale, const py::object& offset) {
    const Target t = CheckTarget(path, layer);
    const auto s = Counted<float>(scale, Dtype::kFloat32, "scale");
    const auto o = Counted<int32_t>(offset, Dtype::kInt32, "offset");
    // The writer receives one count for both arrays. With 3 scales and 2 offsets that count would
    // be 3, one more than the offsets hold, so the lengths are compared before the file is
    // touched.
    if (s.second != o.second) {
        throw py::value_error("scale and offset must have the same length");
    }
    CallChecked("write_weight_factors", RecordContext(t.file, t.layer), [&] {
        return VexaTfOp::WriteWeightToRecordFile(Ptr<float>(s.first), Ptr<int>(o.first), s.second, t.layer, t.file);
    });
}

// The bits go in as int32, while ReadRecords hands integer lists of the uint64 kind back as
// uint64. Code that reads shift bits and writes them again has to mind the difference in type.
void WriteShiftBits(const py::object& path, const std::string& layer, const py::object& bits) {
    const Target t = CheckTarget(path, layer);
    const auto b = Counted<int32_t>(bits, Dtype::kInt32, "shift_bits");
    CallChecked("write_shift_bits", RecordContext(t.file, t.layer),
                [&] { return VexaTfOp::WriteShiftNToRecordFile(Ptr<int>(b.first), b.second, t.layer, t.file); });
}

void WriteNuq(const py::object& path, const std::string& layer, const py::object& scale, const py::object& offset,
              const py::object& clusters) {
    const Target t = CheckTarget(path, layer);
    const auto s = Counted<float>(scale, Dtype::kFloat32, "scale");
    const auto o = Counted<int32_t>(offset, Dtype::kInt32, "offset");
    const auto c = Counted<int32_t>(clusters, Dtype::kInt32, "clusters");
    // Scale and offset share one count, as in WriteWeights. The clusters carry their own, because
    // the number of levels is independent of the number of channels: 64 channels may go with 16
    // levels.
    if (s.second != o.second) {
        throw py::value_error("scale and offset must have the same length");
    }
    CallChecked("write_nuq_record", RecordContext(t.file, t.layer), [&] {
        return VexaTfOp::WriteNuqRecordToFile(Ptr<float>(s.first), Ptr<int>(o.first), Ptr<int>(c.first), s.second,
                                              c.second, t.layer, t.file);
    });
}

// One factor array and one count, so there is no second length to compare; the Vector and count
// checks in Counted are enough to form the call.
void WriteBalance(const py::object& path, const std::string& layer, const py::object& factors) {
    const Target t = CheckTarget(path, layer);
    const auto f = Counted<float>(factors, Dtype::kFloat32, "factors");
    CallChecked("write_balance_factors", RecordContext(t.file, t.layer), [&] {
        return VexaTfOp::WriteTensorBalanceFactorToRecordFile(Ptr<float>(f.first), f.second, t.layer, t.file);
    });
}

}  // namespace

void BindRecord(py::module_& m) {
    py::options options;
    // Each Doc call below supplies the signature line, so the generated one is switched off to
    // avoid showing two.
    options.disable_function_signatures();
    using namespace pybind11::literals;
    m.def("read_records", &ReadRecords, "path"_a,
          Doc("read_records(path: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> dict[str, dict[str, "
              "typing.Any]]",
              R"(Parse a record file into {layer: {field: value}}.

Only fields that hold a value appear, under their file names: scale_d
(float), offset_d (int), scale_w (float32 array), offset_w (int32 array),
shift_bit (uint64 array), cluster (int32 array), skip_fusion (bool), dst_type
(str), tensor_balance_factor (float32 array). Records without a key and
prune_record blocks are not listed; of two records with one key the first
counts (as for the writers). A missing file (RECORD_PATH_ERROR) or text the
parser rejects (UNKNOWN_KEY_ERROR, INVALID_DATA_ERROR) raises KalibroError.
)")
              .c_str());
    // Where every writer writes: the record file and the layer's name.
    const std::string target = "path: str | bytes | os.PathLike[str] | os.PathLike[bytes], layer: str";
    // Appended to the summary of each writer. It begins with an empty line so that it forms a
    // paragraph of its own in help(). Being a plain char pointer, it can be added only to a
    // std::string, which is why the summaries are wrapped in one.
    const char* common = R"(

The record file must exist (an empty file is a valid record file); the whole
file is parsed, the layer's record found (or appended) and the file rewritten
in canonical form, under the process-wide record lock. A file the parser
rejects is left untouched and raises KalibroError.)";
    // The argument names given here are the Python keyword names, and the text in Doc repeats them
    // by hand; a renamed argument has to be changed in both places.
    m.def("write_activation_factors", &WriteActivation, "path"_a, "layer"_a, "scale"_a, "offset"_a,
          "dst_type"_a = "INT8",
          Doc(std::string("write_activation_factors(") + target +
                  ", scale: float, offset: int, dst_type: str = 'INT8') -> None",
              (std::string("Store an activation scale (float) and offset (int) as scale_d / offset_d.\n"
                           "A record created here also gets dst_type (unless dst_type is 'hide').") +
               common))
              .c_str());
    m.def("write_weight_factors", &WriteWeights, "path"_a, "layer"_a, "scale"_a, "offset"_a,
          Doc(std::string("write_weight_factors(") + target + ", scale: numpy.ndarray, offset: numpy.ndarray) -> None",
              (std::string("Store weight scales (float32 (C,)) and offsets (int32 (C,)) as scale_w / offset_w.") +
               common))
              .c_str());
    m.def("write_shift_bits", &WriteShiftBits, "path"_a, "layer"_a, "shift_bits"_a,
          Doc(std::string("write_shift_bits(") + target + ", shift_bits: numpy.ndarray) -> None",
              (std::string("Store shift bits (int32 (C,)) as shift_bit. A layer that is not in the file yet is\n"
                           "not created: write its weight or activation factors first.") +
               common))
              .c_str());
    // Scale, offset and clusters are three arguments in a row of the same Python type, so their
    // order here must match the parameter order of WriteNuq.
    m.def("write_nuq_record", &WriteNuq, "path"_a, "layer"_a, "scale"_a, "offset"_a, "clusters"_a,
          Doc(std::string("write_nuq_record(") + target +
                  ", scale: numpy.ndarray, offset: numpy.ndarray, clusters: numpy.ndarray) -> None",
              (std::string("Store NUQ factors: scale_w (float32 (C,)), offset_w (int32 (C,)) and the levels\n"
                           "as cluster (int32 (K,)).") +
               common))
              .c_str());
    m.def("write_balance_factors", &WriteBalance, "path"_a, "layer"_a, "factors"_a,
          Doc(std::string("write_balance_factors(") + target + ", factors: numpy.ndarray) -> None",
              (std::string("Store DMQ balance factors (float32 (C,)) as tensor_balance_factor.") + common))
              .c_str());
}

}  // namespace kalibro_py
