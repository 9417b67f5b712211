#ifndef KALIBRO_PYTHON_BINDING_H
#define KALIBRO_PYTHON_BINDING_H

// Shared by every binding file: argument checks that run before any native
// call, and the one way a native call is made (GIL released, the library's
// report lines collected on the calling thread, a non-SUCCESS status raised as
// KalibroError).

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "kalibro/common/status.h"

namespace kalibro_py {

namespace py = pybind11;

// What the libraries reported during one call (the bytes their log lines
// would have printed), and its status.
struct CallResult {
    int status;
    std::string output;
};

// Runs `call` with the GIL released and both libraries' message sinks of this
// thread pointed at a collector of its own, so the lines of this call (its
// OpenMP workers' included) and of no other are kept. Nothing is redirected
// and nothing is locked: calls on other threads run at the same time.
CallResult RunCaptured(const std::function<int()>& call);

// Hands what a successful call reported on: warning lines as KalibroWarning,
// the rest to sys.stdout (bytes that are not UTF-8 as U+FFFD).
void PassOn(const std::string& output);

// Raises KalibroError(function, status, output, context) for a non-SUCCESS
// status; passes the output on otherwise.
void RaiseOnFailure(const char* function, const std::string& context, const CallResult& result);

// `context` says what the call was about, for the error's message and its
// `context` attribute even when the library printed nothing (RecordContext).
template <typename F>
void CallChecked(const char* function, const std::string& context, F&& call) {
    RaiseOnFailure(function, context, RunCaptured(std::forward<F>(call)));
}

template <typename F>
void CallChecked(const char* function, F&& call) {
    CallChecked(function, std::string(), std::forward<F>(call));
}

// "record file '<file>'" and "record file '<file>', layer '<layer>'".
std::string RecordContext(const std::string& file);
std::string RecordContext(const std::string& file, const std::string& layer);

// Registers KalibroError's native side and the status table.
void InitErrors(py::module_& m);

// ---- argument checks (TypeError / ValueError, never a native call) --------

enum class Dtype { kFloat32, kFloat64, kInt32, kOther };

Dtype DtypeOf(const py::array& a);
const char* DtypeName(Dtype d);

// The argument as a numpy array without a copy: an ndarray itself, or a view
// of an object exposing the buffer protocol, __array_interface__ or
// __array_struct__, or DLPack (numpy.from_dlpack); TypeError for anything else.
py::array AsArray(const py::handle& obj, const char* what);

// TypeError unless the array's dtype is exactly `want` (native byte order).
void RequireDtype(const py::array& a, Dtype want, const char* what);
// TypeError unless float32 or float64; returns which.
Dtype RequireFloat(const py::array& a, const char* what);
// ValueError unless C-contiguous (and aligned).
void RequireContiguous(const py::array& a, const char* what);
// ValueError unless writeable (for the in-place variants).
void RequireWriteable(const py::array& a, const char* what);
// ValueError unless ndim is in [lo, hi].
void RequireNdim(const py::array& a, py::ssize_t lo, py::ssize_t hi, const char* what);
// ValueError when the element count does not fit `Limit` (the library's
// length type).
template <typename Limit>
Limit CheckedCount(py::ssize_t n, const char* what) {
    if (n < 0 || static_cast<uint64_t>(n) > static_cast<uint64_t>(std::numeric_limits<Limit>::max())) {
        throw py::value_error(std::string(what) + " has " + std::to_string(n) + " elements, more than the library's " +
                              std::to_string(std::numeric_limits<Limit>::max()));
    }
    return static_cast<Limit>(n);
}
// A contiguous 1-D array of `want` (TypeError / ValueError as above).
py::array Vector(const py::handle& obj, Dtype want, const char* what);

// A fresh C-contiguous array of the given shape and dtype of `like`.
py::array EmptyLike(const py::array& like);
std::vector<py::ssize_t> ShapeOf(const py::array& a);

// os.fspath(path) as a byte string; TypeError for anything else.
std::string FsPath(const py::handle& path);

// ---- values and parameters (ValueError, never a native call) -------------

// ValueError naming the first NaN or infinite element of a float array in C
// order, as "batch[3, 1] is nan; the values must be finite".
void RequireFinite(const py::array& a, const char* what);
// ValueError unless lo <= value <= hi (NaN never is): "what must lie in
// [lo, hi], not value", numbers as Python writes them.
double RequireInRange(double value, double lo, double hi, const char* what);
long long RequireInRange(long long value, long long lo, long long hi, const char* what);
// ValueError unless the value is finite and above zero.
double RequirePositive(double value, const char* what);
// The C-order index of flat element `flat` of `a`, as "3, 1".
std::string IndexText(const py::array& a, py::ssize_t flat);
// A float as Python's repr writes it (0.7, nan, -inf).
std::string Repr(double value);

// A docstring for a def made with py::options::disable_function_signatures():
// "name(a: T, b: int = 1) -> R" (a method starts with self: pybind11's methods
// are plain functions to inspect, so self stays a named parameter) becomes the plain
// signature CPython reads for inspect.signature, the typed one, then `body`.
std::string Doc(const std::string& typedSignature, const std::string& body);

// Registration of each family.
void BindWeights(py::module_& m);
void BindActivations(py::module_& m);
void BindSearch(py::module_& m);
void BindPrune(py::module_& m);
void BindRecord(py::module_& m);
void BindRank(py::module_& m);
void BindBalance(py::module_& m);

}  // namespace kalibro_py

#endif
