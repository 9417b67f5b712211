// The libraries hand a thread's report lines to the sink it installed
// (kalibro/common/message_sink.h, rankfit/message_sink.h) instead of printing
// them, including lines from the OpenMP workers of its calls. Each native call
// installs a collector of its own on its thread for the call's length, with
// the GIL released: no descriptor is redirected and no lock is shared between
// calls, so calls on several threads run at once and nothing other threads or
// processes write is touched. What a successful call reported is passed on
// afterwards: warning lines as Python warnings (KalibroWarning), anything else
// to sys.stdout.

#include <mutex>
#include <new>
#include <string>

#include "binding.h"
#include "kalibro/common/message_sink.h"
#include "rankfit/message_sink.h"

namespace kalibro_py {
namespace {

// The reports of one call; the workers of a parallel region report at once.
struct Collector {
    std::mutex lock;
    std::string text;

    static void Receive(void* context, const char* text, size_t length) {
        auto* self = static_cast<Collector*>(context);
        const std::lock_guard<std::mutex> guard(self->lock);
        try {
            self->text.append(text, length);
        } catch (const std::bad_alloc&) {
            // A line lost rather than an exception inside the library.
        }
    }
};

// Points both libraries' sinks of this thread at `collector` while alive.
class CollectingScope {
public:
    explicit CollectingScope(Collector& collector)
        : kalibro_(KalibroExchangeMessageSink({&Collector::Receive, &collector})),
          rankfit_(RankfitExchangeMessageSink({&Collector::Receive, &collector})) {}
    ~CollectingScope() {
        RankfitExchangeMessageSink(rankfit_);
        KalibroExchangeMessageSink(kalibro_);
    }
    CollectingScope(const CollectingScope&) = delete;
    CollectingScope& operator=(const CollectingScope&) = delete;

private:
    KalibroMessageSink kalibro_;
    RankfitMessageSink rankfit_;
};

// Never destroyed: the interpreter may be gone when statics are.
py::object& ErrorModule() {
    static py::object* module = new py::object();
    return *module;
}

py::object& ErrorType() {
    static py::object* type = new py::object();
    return *type;
}

// The library's bytes as text; bytes that are not UTF-8 become U+FFFD.
py::str Decoded(const std::string& bytes) {
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
    if (text == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(text);
}

struct StatusName {
    int code;
    const char* name;
};

constexpr StatusName kStatusNames[] = {
    {SUCCESS, "SUCCESS"},
    {GENERIC_ERROR, "GENERIC_ERROR"},
    {BAD_PARAMETERS_ERROR, "BAD_PARAMETERS_ERROR"},
    {OPEN_FILE_ERROR, "OPEN_FILE_ERROR"},
    {RECORD_FILE_ERROR, "RECORD_FILE_ERROR"},
    {NUMERICAL_ERROR, "NUMERICAL_ERROR"},
    {DEQ_SCALE_ERROR, "DEQ_SCALE_ERROR"},
    {RECORD_PATH_ERROR, "RECORD_PATH_ERROR"},
    {RECORD_OPEN_ERROR, "RECORD_OPEN_ERROR"},
    {ZERO_SIZE_ERROR, "ZERO_SIZE_ERROR"},
    {FUSE_SCALE_ERROR, "FUSE_SCALE_ERROR"},
    {COPY_SCALE_ERROR, "COPY_SCALE_ERROR"},
    {INVALID_DATA_ERROR, "INVALID_DATA_ERROR"},
    {UNKNOWN_KEY_ERROR, "UNKNOWN_KEY_ERROR"},
    {EMPTY_CONTAINER_ERROR, "EMPTY_CONTAINER_ERROR"},
    {FACTOR_RANGE_ERROR, "FACTOR_RANGE_ERROR"},
};

}  // namespace

CallResult RunCaptured(const std::function<int()>& call) {
    Collector collector;
    CallResult result{SUCCESS, {}};
    {
        py::gil_scoped_release release;
        const CollectingScope scope(collector);
        result.status = call();
    }
    result.output = std::move(collector.text);
    return result;
}

void PassOn(const std::string& output) {
    if (output.empty()) {
        return;
    }
    py::list reports = ErrorModule().attr("split_reports")(Decoded(output));
    for (const py::handle& report : reports) {
        const py::str line = py::reinterpret_borrow<py::str>(report);
        if (py::cast<bool>(line.attr("startswith")("[WARNING]["))) {
            if (PyErr_WarnEx(ErrorModule().attr("KalibroWarning").ptr(), py::cast<std::string>(line).c_str(), 1) !=
                0) {
                throw py::error_already_set();
            }
        } else {
            py::object out = py::module_::import("sys").attr("stdout");
            if (!out.is_none()) {
                out.attr("write")(line + py::str("\n"));
            }
        }
    }
}

void RaiseOnFailure(const char* function, const std::string& context, const CallResult& result) {
    if (result.status == SUCCESS) {
        PassOn(result.output);
        return;
    }
    py::object error = ErrorType()(function, result.status, Decoded(result.output), Decoded(context));
    PyErr_SetObject(ErrorType().ptr(), error.ptr());
    throw py::error_already_set();
}

std::string RecordContext(const std::string& file) {
    return "record file '" + file + "'";
}

std::string RecordContext(const std::string& file, const std::string& layer) {
    return RecordContext(file) + ", layer '" + layer + "'";
}

void InitErrors(py::module_& m) {
    py::dict codes;
    for (const StatusName& s : kStatusNames) {
        codes[py::str(s.name)] = s.code;
    }
    m.attr("STATUS_CODES") = codes;
    ErrorModule() = py::module_::import("kalibro._errors");
    ErrorType() = ErrorModule().attr("KalibroError");
}

}  // namespace kalibro_py
