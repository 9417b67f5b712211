#ifndef KALIBRO_RECORD_RECORD_INTERNAL_H
#define KALIBRO_RECORD_RECORD_INTERNAL_H

// Library-internal; not part of the public interface.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "kalibro/record/record_model.h"

namespace vexa_tf {
namespace internal {

// ParseRecordFile that also says whether the file existed but could not be
// read (it then parses as empty). The read-modify-write writers must not
// replace such a file with their own view of it.
int ParseRecordFileChecked(const std::string& path, InnerData& data, bool& unreadable);

// One field of a message's text as the record reader splits it: its name and
// its value (a block's inner text, or a single value's token), both views into
// that text, and the index just after the value.
struct FieldText {
    std::string_view name;
    std::string_view value;
    bool block = false;
    size_t next = 0;
};

enum class FieldScan { kEnd, kField, kMalformed };

// Reads the field that starts at the first non-whitespace at or after `pos`,
// which is left there: kEnd when only whitespace is left, kMalformed when the
// name has no value (no colon, nothing after it, or a block never closed).
// The reader parses every message level with this; the patcher uses it to see
// a record file as the reader sees it.
FieldScan NextField(std::string_view text, size_t& pos, FieldText& field);

// The string a string field's value text holds, as the reader takes it; false
// when the reader rejects it.
bool ReadStringValue(const std::string& text, std::string& out);

// Replaces the whole content of a record file (creating it if absent) the way
// every record writer does. SUCCESS or RECORD_OPEN_ERROR; on failure the old
// content is kept, except in the in-place write below.
//
// Atomic replacement: the text goes to an unnamed temporary file beside the
// target (O_TMPFILE), given the old file's owner, group and permission bits,
// synced, named only just before it is renamed over the target. Where the file
// system has no unnamed files, the temporary is named from the start. Either
// way a temporary is locked (flock) while its writer lives, and every call
// first removes unlocked temporaries of its own naming pattern
// (".<name>.tmp" and six letters or digits) that a killed writer left.
//
// In-place write, for files that a rename would not replace faithfully: more
// than one hard link, an owner or group the caller cannot give the new file,
// a directory that allows no temporary, a file mounted over its path, and
// files that are not regular. The new text goes over the old one before the
// file is cut to the new length, so an interrupted write leaves the new text's
// prefix over the old text at no less than the old length, never an empty or
// shortened file.
int ReplaceRecordText(const std::string& path, const std::string& text);

// Index of the first character of `text` that a string field cannot carry
// (space, tab, line feed, carriage return, vertical tab, form feed, double
// quote, backslash), or npos. The writer prints such text between double
// quotes without escapes; other tools reading the file treat a backslash as
// an escape.
size_t FindUncarriable(const std::string& text);

// How an error line names such a character: "a space", "a double quote", ...
const char* DescribeUncarriable(char c);

// Whether `text`, printed between a block's braces, reads back as that same
// block text: braces outside double quotes balance and never close more than
// they opened, and the text does not end inside quotes.
bool IsBlockText(const std::string& text);

// Advisory lock that excludes every other cooperating writer, in this or any
// other process, for the whole read-modify-write cycle of a record file.
//
// It is flock(LOCK_EX) on the record file itself (through a symbolic link, on
// its target); no lock file is created. Because a writer replaces the file by
// renaming a new one over it, a waiter may be granted the lock on a file that
// is no longer at the path: it then drops that lock and locks the file that is
// there now, until the file it holds is the one at the path. A path that does
// not name a regular file it can open leaves the lock not held; the cycle then
// fails on its own (missing or unreadable file) or runs with the process-wide
// semaphore alone (a file system without flock).
class RecordFileLock {
public:
    explicit RecordFileLock(const std::string& recordPath);
    ~RecordFileLock();
    RecordFileLock(const RecordFileLock&) = delete;
    RecordFileLock& operator=(const RecordFileLock&) = delete;

    bool Held() const;

private:
    int fd_ = -1;
};

// The same, with inPlace() called instead of the library's in-place write
// where the file cannot be replaced by a rename; its status is returned.
int ReplaceRecordText(const std::string& path, const std::string& text, const std::function<int()>& inPlace);

}  // namespace internal
}  // namespace vexa_tf

#endif
