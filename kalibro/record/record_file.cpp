// Replacing a record file and locking it across a read-modify-write cycle.

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "kalibro/common/file_io_internal.h"
#include "kalibro/common/status.h"
#include "kalibro/record/record_internal.h"

namespace vexa_tf {
namespace internal {

namespace {

bool WriteAll(int fd, const std::string& text) {
    return util::internal::WriteAll(fd, text.data(), text.size());
}

// Character devices and pipes cannot be synced; only a failing sync of a file
// that supports it counts.
bool Sync(int fd) {
    return ::fsync(fd) == 0 || errno == EINVAL || errno == EROFS;
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The in-place write. The new text goes over the old before the file is cut
// to its new length: a write stopped part way leaves the old length with a
// new prefix, never an empty file.
int WriteInPlace(const std::string& path, const std::string& text, bool create) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | (create ? O_CREAT : 0), 0666);
    if (fd < 0) {
        return RECORD_OPEN_ERROR;
    }
    struct stat st {};
    bool ok = WriteAll(fd, text);
    if (ok && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        ok = ::ftruncate(fd, static_cast<off_t>(text.size())) == 0;
    }
    ok = ok && Sync(fd);
    if (::close(fd) != 0) {
        ok = false;
    }
    return ok ? SUCCESS : RECORD_OPEN_ERROR;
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
    bool ok = WriteAll(fd, text) && Sync(fd);
    if (::close(fd) != 0) {
        ok = false;
    }
    if (!ok) {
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

// ---- temporaries ---------------------------------------------------------------

constexpr size_t kSuffixLength = 6;

bool IsSuffixChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string RandomSuffix() {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[kSuffixLength] = {};
    if (::getrandom(bytes, sizeof(bytes), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(bytes))) {
        struct timespec ts {};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        unsigned long long x = static_cast<unsigned long long>(ts.tv_nsec) ^
                               (static_cast<unsigned long long>(::getpid()) << 32) ^
                               reinterpret_cast<unsigned long long>(&ts);
        for (unsigned char& b : bytes) {
            x = x * 6364136223846793005ULL + 1442695040888963407ULL;
            b = static_cast<unsigned char>(x >> 56);
        }
    }
    std::string out(kSuffixLength, 'A');
    for (size_t i = 0; i < kSuffixLength; ++i) {
        out[i] = kChars[bytes[i] % (sizeof(kChars) - 1)];
    }
    return out;
}

// Where a record file's temporaries go and what they are called: the file's
// directory, ".<name>.tmp" and kSuffixLength letters or digits.
struct TempPlace {
    std::string dir;     // for opening the directory
    std::string prefix;  // the path of a temporary without its suffix
    std::string entry;   // the directory entry of a temporary without its suffix
};

TempPlace PlaceFor(const std::string& target) {
    const size_t slash = target.rfind('/');
    TempPlace place;
    place.dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    place.entry = "." + (slash == std::string::npos ? target : target.substr(slash + 1)) + ".tmp";
    place.prefix = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + place.entry;
    return place;
}

bool IsTempEntry(const char* name, const std::string& entry) {
    const size_t n = std::strlen(name);
    if (n != entry.size() + kSuffixLength || entry.compare(0, entry.size(), name, entry.size()) != 0) {
        return false;
    }
    for (size_t i = entry.size(); i < n; ++i) {
        if (!IsSuffixChar(name[i])) {
            return false;
        }
    }
    return true;
}

// Removes the temporaries that killed writers left: those of our naming
// pattern that no living writer holds locked.
void RemoveStaleTemps(const TempPlace& place) {
    DIR* dir = ::opendir(place.dir.c_str());
    if (dir == nullptr) {
        return;
    }
    const int dirFd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (!IsTempEntry(entry->d_name, place.entry)) {
            continue;
        }
        int fd = ::openat(dirFd, entry->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) {
            continue;
        }
        struct stat held {};
        struct stat now {};
        // Still the file we locked: nobody renamed it away in between.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
            ::fstatat(dirFd, entry->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(held, now)) {
            ::unlinkat(dirFd, entry->d_name, 0);
        }
        ::close(fd);
    }
    ::closedir(dir);
}

// A temporary being written: unnamed (name empty) until just before the
// rename, or named from the start where the file system has no unnamed files.
struct Temp {
    int fd = -1;
    std::string name;

    Temp() = default;
    Temp(const Temp&) = delete;
    Temp& operator=(const Temp&) = delete;
    ~Temp() { Discard(); }

    void Discard() {
        if (fd >= 0) {
            if (!name.empty()) {
                ::unlink(name.c_str());
            }
            ::close(fd);
        }
        fd = -1;
        name.clear();
    }
};

bool OpenUnnamed(const TempPlace& place, Temp& temp) {
#ifdef O_TMPFILE
    temp.fd = ::open(place.dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    return temp.fd >= 0;
#else
    (void)place;
    (void)temp;
    return false;
#endif
}

// Locked before anything else can see it, so a cleaner never takes it for a
// killed writer's.
bool OpenNamed(const TempPlace& place, Temp& temp) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = place.prefix + RandomSuffix();
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            (void)::flock(fd, LOCK_EX);
            temp.fd = fd;
            temp.name = std::move(name);
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

// Gives an unnamed temporary a name, locked first. Linking through /proc
// needs no privilege; AT_EMPTY_PATH works without /proc for privileged callers.
bool NameTemp(const TempPlace& place, Temp& temp) {
    if (!temp.name.empty()) {
        return true;
    }
    (void)::flock(temp.fd, LOCK_EX);
    char self[64];
    std::snprintf(self, sizeof(self), "/proc/self/fd/%d", temp.fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = place.prefix + RandomSuffix();
        if (::linkat(AT_FDCWD, self, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
            (errno != EEXIST && ::linkat(temp.fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0)) {
            temp.name = std::move(name);
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

enum class Outcome { kDone, kFailed, kRetryNamed, kInPlace };

// Fills a temporary as a faithful stand-in for the old file: same owner and
// group (else kInPlace: the rename would give the file away), same
// permission bits (after the owner, which may clear set-id bits), the text,
// synced.
Outcome FillTemp(Temp& temp, const struct stat& old, const std::string& text) {
    struct stat st {};
    if (::fstat(temp.fd, &st) != 0) {
        return Outcome::kFailed;
    }
    if ((st.st_uid != old.st_uid || st.st_gid != old.st_gid) && ::fchown(temp.fd, old.st_uid, old.st_gid) != 0) {
        return Outcome::kInPlace;
    }
    const bool ok = ::fchmod(temp.fd, old.st_mode & 07777) == 0 && WriteAll(temp.fd, text) && Sync(temp.fd);
    return ok ? Outcome::kDone : Outcome::kFailed;
}

Outcome ReplaceThroughTemp(const std::string& target, const TempPlace& place, const struct stat& old,
                           const std::string& text, bool unnamed) {
    Temp temp;
    if (!(unnamed ? OpenUnnamed(place, temp) : OpenNamed(place, temp))) {
        // No unnamed files here: try a named one. No temporary at all (an
        // unwritable directory, a name too long to extend): in place.
        return unnamed ? Outcome::kRetryNamed : Outcome::kInPlace;
    }
    const Outcome filled = FillTemp(temp, old, text);
    if (filled != Outcome::kDone) {
        return filled;
    }
    if (!NameTemp(place, temp)) {
        // Without /proc and privilege an unnamed file cannot be linked; a name
        // too long to extend fails the named way too and ends in place.
        return Outcome::kRetryNamed;
    }
    if (::rename(temp.name.c_str(), target.c_str()) != 0) {
        // A file mounted over its path (a container volume) cannot be renamed
        // over: write it in place as if no temporary could be made.
        return (errno == EBUSY || errno == EXDEV) ? Outcome::kInPlace : Outcome::kFailed;
    }
    temp.name.clear();  // it is the record file now
    return Outcome::kDone;
}

// The write used where a rename cannot replace the file: the caller's, or
// else the library's in-place write.
int Fallback(const std::string& target, const std::string& text, const std::function<int()>& inPlace) {
    return inPlace ? inPlace() : WriteInPlace(target, text, false);
}

int ReplaceFile(const std::string& target, const struct stat& old, const std::string& text,
                const std::function<int()>& inPlace) {
    const TempPlace place = PlaceFor(target);
    RemoveStaleTemps(place);
    // A rename would leave other links with the old text.
    Outcome outcome = old.st_nlink > 1 ? Outcome::kInPlace : ReplaceThroughTemp(target, place, old, text, true);
    if (outcome == Outcome::kRetryNamed) {
        outcome = ReplaceThroughTemp(target, place, old, text, false);
    }
    switch (outcome) {
        case Outcome::kDone:
            SyncDirectory(place.dir);
            return SUCCESS;
        case Outcome::kInPlace:
        case Outcome::kRetryNamed:
            return Fallback(target, text, inPlace);
        case Outcome::kFailed:
            break;
    }
    return RECORD_OPEN_ERROR;
}

}  // namespace

int ReplaceRecordText(const std::string& path, const std::string& text) {
    return ReplaceRecordText(path, text, std::function<int()>());
}

int ReplaceRecordText(const std::string& path, const std::string& text, const std::function<int()>& inPlace) {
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
                return Fallback(target, text, inPlace);
            }
            // Renaming over the file needs only the directory's permission; a
            // record file its owner made read-only must still stop the write.
            if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
                return RECORD_OPEN_ERROR;
            }
            return ReplaceFile(target, st, text, inPlace);
        }
        bool raced = false;
        int ret = WriteNewFile(target, text, raced);
        if (!raced) {
            return ret;
        }
    }
    return RECORD_OPEN_ERROR;
}

// ---- RecordFileLock ------------------------------------------------------------

RecordFileLock::RecordFileLock(const std::string& recordPath) {
    while (true) {
        int fd = ::open(recordPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            return;
        }
        struct stat held {};
        if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
            ::close(fd);
            return;
        }
        int ret;
        while ((ret = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        struct stat now {};
        if (ret != 0 || ::stat(recordPath.c_str(), &now) != 0) {
            ::close(fd);
            return;
        }
        if (SameFile(held, now)) {
            fd_ = fd;
            return;
        }
        // Replaced while we waited: lock the file that is there now.
        ::close(fd);
    }
}

RecordFileLock::~RecordFileLock() {
    if (fd_ >= 0) {
        ::close(fd_);  // releases the lock
    }
}

bool RecordFileLock::Held() const {
    return fd_ >= 0;
}

}  // namespace internal
}  // namespace vexa_tf
