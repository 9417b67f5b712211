// The native half of the `kalibro` package: argument checks shared by the
// binding files and the module definition.

#include <semaphore.h>

#include "binding.h"
#include "kalibro/record/record_ops.h"

namespace kalibro_py {

// Compares by object identity, which works because numpy keeps one descriptor object for each
// built-in native type. A byte-swapped float32 has a different descriptor, so it comes out as
// kOther and the dtype checks refuse it.
Dtype DtypeOf(const py::array& a) {
    const py::dtype d = a.dtype();
    if (d.is(py::dtype::of<float>())) {
        return Dtype::kFloat32;
    }
    if (d.is(py::dtype::of<double>())) {
        return Dtype::kFloat64;
    }
    if (d.is(py::dtype::of<int32_t>())) {
        return Dtype::kInt32;
    }
    return Dtype::kOther;
}

const char* DtypeName(Dtype d) {
    switch (d) {
        case Dtype::kFloat32:
            return "float32";
        case Dtype::kFloat64:
            return "float64";
        case Dtype::kInt32:
            return "int32";
        default:
            return "another dtype";
    }
}

namespace {

// Uses numpy's own spelling, so a refused byte-swapped array shows up as, say, ">f4" where
// DtypeName could only say "another dtype".
std::string Describe(const py::array& a) {
    return py::str(a.dtype()).cast<std::string>();
}

}  // namespace

// An ndarray comes back as the same object with one more reference. For other objects the first
// protocol found decides the numpy function, in the order DLPack, array interface, buffer; a
// failure there is reported and no later protocol is tried.
py::array AsArray(const py::handle& obj, const char* what) {
    if (py::isinstance<py::array>(obj)) {
        return py::reinterpret_borrow<py::array>(obj);
    }
    // Only protocols numpy turns into a view: a nested list or anything it
    // would have to copy is refused, so inplace=True always writes the
    // caller's memory (or refuses a read-only view).
    const char* entry = nullptr;
    // Holds its own reference, because the buffer branch below replaces it with a memoryview.
    py::object source = py::reinterpret_borrow<py::object>(obj);
    if (py::hasattr(obj, "__dlpack__")) {
        entry = "from_dlpack";
    } else if (py::hasattr(obj, "__array_interface__") || py::hasattr(obj, "__array_struct__")) {
        entry = "asarray";
    } else if (PyObject_CheckBuffer(obj.ptr()) != 0) {
        // Through a memoryview, so bytes become uint8 elements rather than one string.
        entry = "asarray";
        source = py::memoryview(source);
    }
    // Fetched before the checks below because both error messages name the type.
    const std::string type = py::str(py::type::of(obj).attr("__name__")).cast<std::string>();
    if (entry == nullptr) {
        throw py::type_error(std::string(what) +
                             " must be a numpy.ndarray or an object numpy can view without a copy (buffer protocol, "
                             "__array_interface__, DLPack), not " +
                             type);
    }
    // Whatever Python exception numpy raises, its text is kept but its type becomes TypeError, so
    // callers see one kind of error for an argument that cannot be viewed.
    try {
        return py::module_::import("numpy").attr(entry)(source).cast<py::array>();
    } catch (py::error_already_set& e) {
        throw py::type_error(std::string(what) + ": numpy cannot view this " + type + " without a copy (" +
                             py::str(e.value()).cast<std::string>() + ")");
    }
}

void RequireDtype(const py::array& a, Dtype want, const char* what) {
    if (DtypeOf(a) != want) {
        throw py::type_error(std::string(what) + " must have dtype " + DtypeName(want) + " (native byte order), not " +
                             Describe(a));
    }
}

Dtype RequireFloat(const py::array& a, const char* what) {
    const Dtype d = DtypeOf(a);
    if (d != Dtype::kFloat32 && d != Dtype::kFloat64) {
        throw py::type_error(std::string(what) + " must have dtype float32 or float64 (native byte order), not " +
                             Describe(a));
    }
    return d;
}

// The native code gets a bare pointer and a length, so elements must lie back to back in C order.
// A step slice such as a[::2] or the transpose of a 2-D array with both extents above one fails
// the first flag. Alignment is tested separately, since a view that starts at an odd byte offset
// can still be contiguous.
void RequireContiguous(const py::array& a, const char* what) {
    const int flags = py::detail::array_proxy(a.ptr())->flags;
    if ((flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) == 0 ||
        (flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_) == 0) {
        throw py::value_error(std::string(what) + " must be C-contiguous and aligned (use numpy.ascontiguousarray)");
    }
}

void RequireWriteable(const py::array& a, const char* what) {
    if (!a.writeable()) {
        throw py::value_error(std::string(what) + " is read-only and cannot be changed in place");
    }
}

void RequireNdim(const py::array& a, py::ssize_t lo, py::ssize_t hi, const char* what) {
    const py::ssize_t n = a.ndim();
    if (n < lo || n > hi) {
        std::string want = lo == hi ? std::to_string(lo) : std::to_string(lo) + " to " + std::to_string(hi);
        // The largest ssize_t as `hi` stands for no upper limit, so the text becomes "at least 2"
        // instead of a range ending in a huge number.
        if (hi == std::numeric_limits<py::ssize_t>::max()) {
            want = "at least " + std::to_string(lo);
        }
        throw py::value_error(std::string(what) + " must have " + want + " dimensions, not " + std::to_string(n));
    }
}

// The dtype is checked before shape and layout, so an argument wrong in several ways raises
// TypeError first. The result may share the caller's memory; keep it alive for as long as its data
// pointer is in use.
py::array Vector(const py::handle& obj, Dtype want, const char* what) {
    py::array a = AsArray(obj, what);
    RequireDtype(a, want, what);
    RequireNdim(a, 1, 1, what);
    RequireContiguous(a, what);
    return a;
}

std::vector<py::ssize_t> ShapeOf(const py::array& a) {
    return std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim());
}

// Only dtype and shape are taken over, not strides or data, so the result is C-contiguous even
// when `like` is not. The elements are uninitialised, and the caller must write all of them before
// handing the array out.
py::array EmptyLike(const py::array& like) {
    return py::array(like.dtype(), ShapeOf(like));
}

// os.fspath returns str or bytes and raises TypeError itself for other objects. Bytes are used
// unchanged, while str still needs encoding.
std::string FsPath(const py::handle& path) {
    py::object s = py::module_::import("os").attr("fspath")(path);
    if (py::isinstance<py::bytes>(s)) {
        return s.cast<std::string>();
    }
    // With surrogateescape, file names that are not valid in the filesystem encoding survive the
    // round trip: under UTF-8, a byte 0xFF that Python decoded to U+DCFF is turned back into 0xFF.
    return py::str(s)
        .attr("encode")(py::module_::import("sys").attr("getfilesystemencoding")(), "surrogateescape")
        .cast<std::string>();
}

}  // namespace kalibro_py

PYBIND11_MODULE(_kalibro, m) {
    namespace kp = kalibro_py;
    m.doc() = "Native part of the kalibro package; use `import kalibro`.";
    // Comes first because RaiseOnFailure and PassOn use the error module and type stored here. If
    // importing kalibro._errors fails, the exception leaves this function and the import of the
    // module fails with it.
    kp::InitErrors(m);

    // The record writers wait on the process-wide record semaphore, which the
    // host initialises once with count one; this package is the host here.
    VexaTfOp::Initializer& holder = VexaTfOp::Initializer::GetInstance();
    // The flag prevents a second sem_init, which POSIX leaves undefined on a semaphore that is
    // already initialised.
    if (!holder.initialized) {
        // The 0 shares the semaphore among the threads of this process only; the 1 lets a single
        // holder in at a time.
        if (sem_init(&holder.sem, 0, 1) != 0) {
            throw std::runtime_error("kalibro: cannot initialise the record-file semaphore");
        }
        // Set only after sem_init succeeded, so a failed attempt does not leave the semaphore
        // marked as ready.
        holder.initialized = true;
    }

    kp::BindWeights(m);
    kp::BindActivations(m);
    kp::BindSearch(m);
    kp::BindPrune(m);
    kp::BindRecord(m);
    kp::BindRank(m);
    kp::BindBalance(m);
}
