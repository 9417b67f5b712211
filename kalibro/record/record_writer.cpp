#include "kalibro/record/record_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <new>

#include "kalibro/common/file_io.h"
#include "kalibro/common/status.h"
#include "kalibro/record/record_internal.h"

namespace vexa_tf {

namespace {

// to_chars is locale-independent and gives exactly what printf gives in the
// C locale, so a host that changes LC_NUMERIC cannot change the file.
template <typename T>
void AppendNumber(std::string& out, T v) {
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof(buf), v);
    out.append(buf, res.ptr);
}

// printf "%.9g" of the float widened to double.
void AppendFloat9(std::string& out, float v) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof(buf), static_cast<double>(v), std::chars_format::general, 9);
    out.append(buf, res.ptr);
}

// printf "%f".
void AppendFloatFixed6(std::string& out, float v) {
    char buf[384];  // FLT_MAX in fixed notation is 39 digits plus six decimals
    auto res = std::to_chars(buf, buf + sizeof(buf), static_cast<double>(v), std::chars_format::fixed, 6);
    out.append(buf, res.ptr);
}

void AppendIndent(std::string& out, uint64_t depth) { out.append(static_cast<size_t>(depth) * 2, ' '); }

// "<indent><name>: " shared by every line of a field.
std::string LinePrefix(const Data& node) {
    std::string prefix;
    AppendIndent(prefix, node.depth);
    prefix += node.name;
    prefix += ": ";
    return prefix;
}

template <typename T, typename Format>
std::string DumpList(const ListData<T>& list, Format format) {
    std::string out;
    if (!list.HasValue() || list.values.empty()) {
        return out;
    }
    const std::string prefix = LinePrefix(list);
    out.reserve(list.values.size() * (prefix.size() + 16));
    for (T v : list.values) {
        out += prefix;
        format(out, v);
        out += '\n';
    }
    return out;
}

void AppendElement(std::string& out, float v) { AppendFloatFixed6(out, v); }
void AppendElement(std::string& out, int v) { AppendNumber(out, v); }
void AppendElement(std::string& out, uint64_t v) { AppendNumber(out, v); }

// ---- file replacement -----------------------------------------------------

// Writes `text` into an open descriptor and closes it; false on any failure.
// Character devices and pipes cannot be synced; only a failing sync of a file
// that supports it counts.
bool WriteSyncClose(int fd, const std::string& text) {
    bool ok = util::internal::WriteAll(fd, text.data(), text.size());
    if (ok && ::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
        ok = false;
    }
    if (::close(fd) != 0) {
        ok = false;
    }
    return ok;
}

// The truncating in-place write: for files that are not regular files, and
// for directories where no temporary file can be made.
int WriteInPlace(const std::string& path, const std::string& text, bool create) {
    int flags = O_WRONLY | O_TRUNC | O_CLOEXEC | (create ? O_CREAT : 0);
    int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) {
        return RECORD_OPEN_ERROR;
    }
    return WriteSyncClose(fd, text) ? SUCCESS : RECORD_OPEN_ERROR;
}

// A file that did not exist: create it exclusively so a failure can remove it
// without touching anyone else's file.
int WriteNewFile(const std::string& path, const std::string& text, bool& raced) {
    raced = false;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        raced = (errno == EEXIST);
        return RECORD_OPEN_ERROR;
    }
    if (!WriteSyncClose(fd, text)) {
        ::unlink(path.c_str());
        return RECORD_OPEN_ERROR;
    }
    return SUCCESS;
}

void SyncDirectory(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        // The rename already happened; a failed directory sync changes nothing
        // the caller could act on.
        (void)::fsync(fd);
        ::close(fd);
    }
}

int ReplaceFile(const std::string& target, const struct stat& old, const std::string& text) {
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string tmpl = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + "." + base +
                       ".tmpXXXXXX";

    int fd = ::mkostemp(&tmpl[0], O_CLOEXEC);
    if (fd < 0) {
        return WriteInPlace(target, text, false);
    }
    bool ok = util::internal::WriteAll(fd, text.data(), text.size()) && ::fchmod(fd, old.st_mode & 07777) == 0;
    if (ok) {
        // Keep the owner when rewriting someone else's file; only possible
        // with the privilege to do so, and harmless to skip otherwise.
        (void)::fchown(fd, old.st_uid, old.st_gid);
        ok = ::fsync(fd) == 0;
    }
    if (::close(fd) != 0) {
        ok = false;
    }
    if (ok && ::rename(tmpl.c_str(), target.c_str()) != 0) {
        // A file bind-mounted into place (a container volume) cannot be
        // renamed over: write it in place as if no temporary could be made.
        const int err = errno;
        ::unlink(tmpl.c_str());
        return (err == EBUSY || err == EXDEV) ? WriteInPlace(target, text, false) : RECORD_OPEN_ERROR;
    }
    if (!ok) {
        ::unlink(tmpl.c_str());
        return RECORD_OPEN_ERROR;
    }
    SyncDirectory(dir);
    return SUCCESS;
}

}  // namespace

namespace internal {

int ReplaceRecordText(const std::string& path, const std::string& text) {
    std::string target = path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char resolved[PATH_MAX] = {};
        if (::realpath(path.c_str(), resolved) == nullptr) {
            // Dangling link: write through it, creating its target.
            return WriteInPlace(path, text, true);
        }
        target = resolved;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (::stat(target.c_str(), &st) == 0) {
            if (!S_ISREG(st.st_mode)) {
                return WriteInPlace(target, text, false);
            }
            // Renaming over the file needs only the directory's permission; a
            // record file its owner made read-only must still stop the write.
            if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
                return RECORD_OPEN_ERROR;
            }
            return ReplaceFile(target, st, text);
        }
        bool raced = false;
        int ret = WriteNewFile(target, text, raced);
        if (!raced) {
            return ret;
        }
    }
    return RECORD_OPEN_ERROR;
}

}  // namespace internal

// ---- Dump -----------------------------------------------------------------

std::string Data::Dump() {
    std::string out;
    if (type > FIELD_REPEATED_MESSAGE || !HasValue()) {
        return out;
    }
    AppendIndent(out, depth);
    out += name;
    out += " {\n";
    for (auto& child : children) {
        if (child.second != nullptr) {
            out += child.second->Dump();
        }
    }
    AppendIndent(out, depth);
    out += "}\n";
    return out;
}

std::string BoolData::Dump() {
    if (!HasValue()) {
        return std::string();
    }
    std::string out = LinePrefix(*this);
    out += value ? "true" : "false";
    out += '\n';
    return out;
}

std::string IntData::Dump() {
    if (!HasValue()) {
        return std::string();
    }
    std::string out = LinePrefix(*this);
    AppendNumber(out, value);
    out += '\n';
    return out;
}

std::string FloatData::Dump() {
    if (!HasValue()) {
        return std::string();
    }
    std::string out = LinePrefix(*this);
    AppendFloat9(out, value);
    out += '\n';
    return out;
}

std::string StringData::Dump() {
    if (!HasValue() || value.empty()) {
        return std::string();
    }
    std::string out;
    AppendIndent(out, depth);
    out += name;
    out += ": \"";
    out += value;
    out += "\"\n";
    return out;
}

template <typename T>
std::string ListData<T>::Dump() {
    return DumpList(*this, [](std::string& out, T v) { AppendElement(out, v); });
}

template std::string ListData<float>::Dump();
template std::string ListData<int>::Dump();
template std::string ListData<uint64_t>::Dump();

std::string FloatListData::Dump() { return DumpList(*this, AppendFloat9); }

std::string RecordDataPrune::Dump() {
    std::string out;
    out.reserve(text.size() + 16);
    out += "prune_record {";
    out += text;
    out += "}\n";
    return out;
}

std::string InnerData::Dump() {
    std::string out;
    for (auto& record : records) {
        if (record != nullptr) {
            out += record->Dump();
        }
    }
    for (auto& prune : pruneRecords) {
        if (prune != nullptr) {
            out += prune->Dump();
        }
    }
    return out;
}

// ---- WriteToRecordFile ----------------------------------------------------

int WriteToRecordFile(InnerData& data, const std::string& path) {
    try {
        const std::string text = data.Dump();
        return internal::ReplaceRecordText(path, text);
    } catch (const std::bad_alloc&) {
        return RECORD_OPEN_ERROR;
    }
}

}  // namespace vexa_tf
