// The library reports failures as printf lines on standard output. To hand the
// line to Python with the exception, file descriptor 1 is pointed at an
// in-memory file for the length of each native call. The descriptor is
// process-wide, so the windows are serialised by one lock; the GIL is released
// first, so Python threads that do not call the library keep running. What a
// successful call printed is passed on afterwards: warning lines as Python
// warnings (KalibroWarning), anything else to sys.stdout.

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <mutex>

#include "binding.h"

namespace kalibro_py {
namespace {

std::mutex& CaptureLock() {
    static std::mutex lock;
    return lock;
}

// Created once, reused by every window (truncated before each), kept open.
int CaptureFile() {
    static int fd = [] {
        int f = memfd_create("kalibro-stdout", MFD_CLOEXEC);
        if (f < 0) {
            std::FILE* tmp = std::tmpfile();
            f = tmp != nullptr ? dup(fileno(tmp)) : -1;
            if (tmp != nullptr) {
                std::fclose(tmp);
            }
        }
        return f;
    }();
    return fd;
}

// Redirects descriptor 1 while alive; Finish() restores it and returns what
// was written. Restores on unwinding too (a container's bad_alloc).
class Redirect {
public:
    Redirect() {
        std::fflush(stdout);
        file_ = CaptureFile();
        if (file_ < 0 || ftruncate(file_, 0) != 0 || lseek(file_, 0, SEEK_SET) != 0) {
            return;
        }
        saved_ = dup(STDOUT_FILENO);
        if (saved_ >= 0 && dup2(file_, STDOUT_FILENO) < 0) {
            close(saved_);
            saved_ = -1;
        }
    }
    Redirect(const Redirect&) = delete;
    Redirect& operator=(const Redirect&) = delete;
    ~Redirect() { Restore(); }

    std::string Finish() {
        if (saved_ < 0) {
            return {};
        }
        Restore();
        const off_t size = lseek(file_, 0, SEEK_END);
        std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = pread(file_, &text[done], text.size() - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            done += static_cast<size_t>(n);
        }
        text.resize(done);
        return text;
    }

private:
    void Restore() {
        if (saved_ >= 0) {
            std::fflush(stdout);
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
            saved_ = -1;
        }
    }

    int file_ = -1;
    int saved_ = -1;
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
    CallResult result{SUCCESS, {}};
    {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(CaptureLock());
        Redirect redirect;
        result.status = call();
        result.output = redirect.Finish();
    }
    return result;
}

void PassOn(const std::string& output) {
    if (output.empty()) {
        return;
    }
    py::list reports = ErrorModule().attr("split_reports")(output);
    for (const py::handle& report : reports) {
        const std::string line = report.cast<std::string>();
        if (line.rfind("[WARNING][", 0) == 0) {
            if (PyErr_WarnEx(ErrorModule().attr("KalibroWarning").ptr(), line.c_str(), 1) != 0) {
                throw py::error_already_set();
            }
        } else {
            py::module_::import("sys").attr("stdout").attr("write")(line + "\n");
        }
    }
}

void RaiseOnFailure(const char* function, const CallResult& result) {
    if (result.status == SUCCESS) {
        PassOn(result.output);
        return;
    }
    py::object error = ErrorType()(function, result.status, result.output);
    PyErr_SetObject(ErrorType().ptr(), error.ptr());
    throw py::error_already_set();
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
